// SPDX-License-Identifier: MIT
// A command-line option parser driven by one declaration per option: long and
// short names, defaults, an environment fallback, a built-in -h/--help with a
// help text laid out for the terminal, and one optional positional argument.
// A Parser and the fields it fills belong to the thread that parses.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"
#include "util/status.h"

namespace flags {

// How an option's text becomes its field. Build one with BoolValue, TextValue,
// DurationValue or ConvertedValue; the members may be adjusted afterwards.
struct Value {
  // False for a boolean, which never takes a value; its set gets "".
  bool takesValue = true;
  // Stores a value given on the command line, or fails with the cause.
  std::function<util::Status(std::string_view)> set;
  // Stores a default or environment text; null: defaults are not applied.
  std::function<util::Status(std::string_view)> setDefault;
  // Names the expected type in "invalid argument for flag ... (expected %s)".
  std::string typeName;
  // Lets a value taken from the next word start with "-" and a digit.
  bool signedNumber = false;
};

// Set to true by each occurrence.
Value BoolValue(bool* field);
// The text unchanged; type name "text".
Value TextValue(std::string* field);
// Read by util::ParseDuration; type name "duration".
Value DurationValue(util::Duration* field);

// A field whose type converts itself with
//   util::Status UnmarshalFlag(std::string_view)
// which either stores the value or leaves the field and returns the refusal.
// Defaults go through the converter as well unless setDefault is replaced.
template <typename T>
Value ConvertedValue(T* field, std::string typeName,
                     bool signedNumber = false) {
  Value v;
  v.set = [field](std::string_view text) { return field->UnmarshalFlag(text); };
  v.setDefault = v.set;
  v.typeName = std::move(typeName);
  v.signedNumber = signedNumber;
  return v;
}

// One option's declaration, written as a chain:
//   Option("interface", TextValue(&iface)).Short('i').ValueName("IFACE")
struct Option {
  Option(std::string longName, Value value);

  Option& Short(char name);
  Option& ValueName(std::string name);
  // Without one, the help line shows only the names: no default, no variable.
  Option& Description(std::string text);
  // Applied through value.setDefault when the option is absent.
  Option& Default(std::string text);
  // Consulted before the default when the option is absent.
  Option& Env(std::string name);

  char shortName = 0;  // 0: none
  std::string longName;
  std::string valueName;
  std::string description;
  std::string defaultText;  // "": none
  std::string env;          // "": none
  Value value;
};

// What a parse reads from and writes to. The defaults are the process's own.
struct Io {
  // nullopt when the variable is not set; a set but empty one gives "".
  std::function<std::optional<std::string>(const std::string&)> lookupEnv;
  // Columns for the help text; 0 or less asks the terminal on standard input.
  int width = 0;
  // Receives the help text (standard output, flushed).
  std::function<void(std::string_view)> writeOut;
  // Receives every other message (standard error).
  std::function<void(std::string_view)> writeErr;

  Io();
};

class Parser {
 public:
  // Options added later are listed in the help text under title.
  explicit Parser(std::string title = "Application Options");

  // The field that option.value refers to must outlive the parser.
  void Add(Option option);
  // The one optional positional argument; later positional words are dropped.
  void SetArgument(std::string name, std::string description,
                   std::string* field);

  // Reads words, argument zero first (it only names the program in the help
  // text). On failure, including a request for help, the message has already
  // been written, followed by a line break, and the Status carries it: the
  // whole help text for -h/--help, else one of the parser's messages.
  util::Status Parse(std::span<const std::string> words, const Io& io = Io());

  // The help text for the program name (a path; its last component is shown)
  // laid out for width columns.
  std::string Help(std::string_view program, int width) const;

 private:
  struct Argument {
    std::string name;
    std::string description;
    std::string* field = nullptr;
  };
  struct Outcome;
  struct Reading;

  // The steps of a parse, each reading on from where the last left off; the
  // first failure, or help, ends it.
  Outcome read(std::span<const std::string> words, const Io& io);
  Outcome readWord(Reading& r);
  Outcome readLong(Reading& r, std::string_view body);
  Outcome readShort(Reading& r, std::string_view body);
  Outcome readCluster(Reading& r, std::string_view body);
  Outcome apply(Reading& r, const Option& o,
                std::optional<std::string_view> inWord, bool mayTakeNext);
  Outcome help(const Reading& r) const;
  util::Status applyDefaults(const Reading& r) const;
  const Option* findLong(std::string_view name) const;
  const Option* findShort(std::string_view name) const;

  std::string title;
  std::vector<Option> options;
  Option builtinHelp;
  std::optional<Argument> argument;
};

// The columns of the terminal on fd, or 80 when fd is no terminal or the
// terminal reports 0 columns.
int TerminalWidth(int fd);

// The last component of a path: trailing slashes dropped, then the text after
// the last slash; "" gives "." and a path of slashes only gives "/".
std::string BaseName(std::string_view path);

// Wraps text to width characters (at least 10), starting each continuation
// line with indent spaces. A word longer than the width is cut and hyphenated.
std::string Wrap(std::string_view text, int width, int indent);

// Decodes a double-quoted literal with backslash escapes (\a \b \f \n \r \t
// \v \\ \" \xHH \OOO \uHHHH \UHHHHHHHH); fails with "invalid syntax".
util::Result<std::string> Unquote(std::string_view text);

}  // namespace flags
