// SPDX-License-Identifier: MIT
#include "flags/flags.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace flags {
namespace {

// Used by TerminalWidth when the descriptor is no terminal or reports zero columns.
constexpr int DEFAULT_WIDTH = 80;
// Narrower than this, wrapping would cut nearly every word.
constexpr int MIN_WRAP_WIDTH = 10;
// Both paddings count characters, and Help adds them into the column where descriptions start.
constexpr size_t PADDING_BEFORE_OPTION = 2;
constexpr size_t DISTANCE_TO_DESCRIPTION = 2;
constexpr std::string_view WHITESPACE = " \t\n\v\f\r";
// Unquote refuses code points above this limit and the surrogates below, so appendUtf8 gets values
// that fit in four bytes.
constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;
constexpr uint32_t SURROGATE_FIRST = 0xD800;
constexpr uint32_t SURROGATE_LAST = 0xDFFF;

// Counts in the help layout are in characters, so UTF-8 continuation bytes
// belong to the character before them.
bool isContinuation(char c) {
  // Continuation bytes have the bit pattern 10xxxxxx, so the top two bits decide.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Index 0 counts as a start even when it holds a stray continuation byte, so non-empty text has at
// least one character.
bool startsChar(std::string_view s, size_t i) {
  return i == 0 || !isContinuation(s[i]);
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (startsChar(s, i)) ++n;
  }
  return n;
}

// The byte offset where character n starts, or s.size() when s is shorter.
size_t charOffset(std::string_view s, size_t n) {
  // For the three bytes of "éa", n = 1 gives offset 2 and n = 2 gives 3, the size.
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!startsChar(s, i)) continue;
    if (seen == n) return i;
    ++seen;
  }
  return s.size();
}

// Requires: !s.empty().
size_t firstCharSize(std::string_view s) {
  // The first byte is taken unchecked, so the result is at least 1 and loops that step by it make
  // progress.
  size_t n = 1;
  while (n < s.size() && isContinuation(s[n])) ++n;
  return n;
}

// The result is a view into s, so it must not outlive the text behind s. Text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  size_t first = s.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(WHITESPACE);
  return s.substr(first, last - first + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A lone "-", "--" and words starting with three dashes are not options, so readWord can treat "-"
// as a positional word. "-5" does count as one, which is why takeNextWord has an exception for
// numbers.
bool isOptionWord(std::string_view w) {
  if (w.size() >= 2 && w[0] == '-' && w[1] != '-') return true;
  return w.size() >= 3 && w[0] == '-' && w[1] == '-' && w[2] != '-';
}

// Gives "-h, --help", or just the one name the option has; used in error messages.
std::string display(const Option& o) {
  std::string s;
  if (o.shortName != 0) {
    s = "-";
    s += o.shortName;
    if (!o.longName.empty()) s += ", ";
  }
  if (!o.longName.empty()) s += "--" + o.longName;
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digits hex digits of s from i on; false when there are not enough.
bool readHex(std::string_view s, size_t i, size_t digits, uint32_t* value) {
  // Needs i <= s.size(), or the unsigned subtraction wraps. Subtracting also avoids an overflow
  // that i + digits could have.
  if (s.size() - i < digits) return false;
  // The largest request is 8 digits, which just fills 32 bits, so v cannot overflow.
  uint32_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// Each continuation byte carries six bits, the leading byte the rest: 0x20AC becomes E2 82 AC. The
// caller must have ruled out surrogates and values over MAX_CODE_POINT, as nothing is checked
// here.
void appendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Wraps one piece that holds no line break. The first output line gets no prefix, because the
// caller has already placed the cursor or adds the prefix itself.
std::string wrapPiece(std::string_view piece, size_t width,
                      const std::string& prefix) {
  std::string_view line = trim(piece);
  std::string out;
  // line is trimmed before each round, so it starts with a non-space and the cut falls after
  // offset 0. With width at least MIN_WRAP_WIDTH each round therefore shortens line and the loop
  // ends.
  while (charCount(line) > width) {
    size_t head = charOffset(line, width);
    size_t cut = line.substr(0, head).rfind(' ');
    std::string_view suffix;
    if (cut == std::string_view::npos) {
      // No space to break at, so the word is split one character early, leaving room for the
      // hyphen within width.
      cut = charOffset(line, width - 1);
      suffix = "-\n";
    }
    if (!out.empty()) out += "\n" + prefix;
    out += trim(line.substr(0, cut));
    out += suffix;
    line = trim(line.substr(cut));
  }
  if (!line.empty()) {
    if (!out.empty()) out += "\n" + prefix;
    out += line;
  }
  return out;
}

// The help option has no field: reaching it ends the parse.
Option helpOption() {
  // No set function is given: apply recognises this option by its address and returns before it
  // would call one.
  Value v;
  v.takesValue = false;
  v.typeName = "bool";
  Option o("help", std::move(v));
  o.Short('h').Description("Show this help message");
  return o;
}

}  // namespace

// Result of one parsing step. A help request travels as an error status whose message is the help
// text, so it stops the parse like a failure does; help then tells Parse which writer to use.
struct Parser::Outcome {
  util::Status status;
  bool help = false;
};

// Occurrence alone turns the field on; the text passed in is ignored. setDefault is not assigned,
// so applyDefaults, which tests for it, passes over such options. The field pointer is kept and
// must stay valid until parsing is done.
Value BoolValue(bool* field) {
  Value v;
  v.takesValue = false;
  v.set = [field](std::string_view) {
    *field = true;
    return util::Status();
  };
  v.typeName = "bool";
  return v;
}

// Assigning setDefault makes the option open to environment variables and default text, which go
// through the same setter as the command line.
Value TextValue(std::string* field) {
  Value v;
  v.set = [field](std::string_view text) {
    *field = std::string(text);
    return util::Status();
  };
  v.setDefault = v.set;
  v.typeName = "text";
  return v;
}

// On a parse error the field keeps its old value.
Value DurationValue(util::Duration* field) {
  Value v;
  v.set = [field](std::string_view text) {
    util::Result<util::Duration> d = util::ParseDuration(text);
    if (!d.ok()) return d.status();
    *field = *d;
    return util::Status();
  };
  v.setDefault = v.set;
  v.typeName = "duration";
  // Lets takeNextWord accept a following word such as "-5s", which would otherwise read as an
  // option.
  v.signedNumber = true;
  return v;
}

Io::Io()
    : lookupEnv([](const std::string& name) -> std::optional<std::string> {
        // A variable that is set but empty yields an empty string, not nullopt, and so still takes
        // precedence over the default text in applyDefaults.
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      }),
      writeOut([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The program may end with _exit, which flushes nothing.
        std::fflush(stdout);
      }),
      writeErr([](std::string_view text) {
        // No flush is needed here, as stderr is not fully buffered.
        std::fwrite(text.data(), 1, text.size(), stderr);
      }) {}

Option::Option(std::string longName, Value value)
    : longName(std::move(longName)), value(std::move(value)) {}

// This and the setters below return the option itself so calls can be chained, as helpOption does.
Option& Option::Short(char name) {
  shortName = name;
  return *this;
}

Option& Option::ValueName(std::string name) {
  valueName = std::move(name);
  return *this;
}

Option& Option::Description(std::string text) {
  description = std::move(text);
  return *this;
}

// Empty text means no default, both in applyDefaults and in Help.
Option& Option::Default(std::string text) {
  defaultText = std::move(text);
  return *this;
}

Option& Option::Env(std::string name) {
  env = std::move(name);
  return *this;
}

Parser::Parser(std::string title)
    : title(std::move(title)), builtinHelp(helpOption()) {}

// Order matters: lookups return the first match, and both the help listing and the defaults follow
// it.
void Parser::Add(Option option) { options.push_back(std::move(option)); }

// A second call replaces the first argument. The field pointer is stored and written during Parse,
// so it must still be valid then.
void Parser::SetArgument(std::string name, std::string description,
                         std::string* field) {
  argument = Argument{std::move(name), std::move(description), field};
}

// Added options are searched before the built-in one, so a program can define its own "help".
// Options without a long name are skipped, or the empty name in "--=x" would match them. The
// pointer refers into options and is invalidated if that vector grows.
const Option* Parser::findLong(std::string_view name) const {
  for (const Option& o : options) {
    if (!o.longName.empty() && o.longName == name) return &o;
  }
  return name == builtinHelp.longName ? &builtinHelp : nullptr;
}

const Option* Parser::findShort(std::string_view name) const {
  // Short names are a single char, so a multi-byte character cannot match and ends up reported as
  // unknown.
  if (name.size() != 1) return nullptr;
  for (const Option& o : options) {
    if (o.shortName != 0 && o.shortName == name[0]) return &o;
  }
  return name[0] == builtinHelp.shortName ? &builtinHelp : nullptr;
}

namespace {

util::Status unknownFlag(std::string_view name) {
  return util::Status::Error("unknown flag `" + std::string(name) + "'");
}

util::Status conversionError(const Option& o, std::string_view cause) {
  return util::Status::Error("invalid argument for flag `" + display(o) +
                             "' (expected " + o.value.typeName +
                             "): " + std::string(cause));
}

util::Status missingValue(const Option& o, std::string_view why = "") {
  return util::Status::Error("expected argument for flag `" + display(o) + "'" +
                             std::string(why));
}

// The word after words[*i] as o's value, which moves *i past it. Refused when
// o may not take it, when there is none, and when it reads as an option
// (except a negative number for a signed value) or ends option processing.
util::Status takeNextWord(std::span<const std::string> words, size_t* i,
                          const Option& o, bool mayTakeNext,
                          std::string_view* text) {
  // *i is the current word, so at least two must remain for a next one to exist.
  if (!mayTakeNext || words.size() - *i < 2) return missingValue(o);
  const std::string& next = words[*i + 1];
  // isOptionWord does not accept "--", so it needs its own test.
  if (next == "--") return missingValue(o, ", but got double dash `--'");
  bool number = o.value.signedNumber && next.size() >= 2 && next[0] == '-' &&
                isDigit(next[1]);
  if (isOptionWord(next) && !number) {
    return missingValue(o, ", but got option `" + next + "'");
  }
  // Moves onto the value; the increment in read's loop then steps past it.
  ++*i;
  *text = next;
  return util::Status();
}

// Stores a command-line value: a double-quoted one is unquoted first.
util::Status convert(const Option& o, std::string_view text) {
  // Declared out here because text may point into it until set has run.
  std::string unquoted;
  // An opening quote commits to the quoted form, so a missing closing quote is an error.
  // Environment and default texts do not pass through here and keep their quotes.
  if (!text.empty() && text[0] == '"') {
    util::Result<std::string> u = Unquote(text);
    if (!u.ok()) return conversionError(o, u.status().message());
    unquoted = std::move(*u);
    text = unquoted;
  }
  util::Status set = o.value.set(text);
  if (!set.ok()) return conversionError(o, set.message());
  return util::Status();
}

}  // namespace

// One parse under way: the words, the one being read, the state of option
// processing, and which options occurred (the defaults skip those).
struct Parser::Reading {
  // A view of the caller's words; the string views cut from them while reading depend on it
  // staying valid.
  std::span<const std::string> words;
  const Io& io;
  // Word 0 is the program name.
  size_t i = 1;
  // Indexed like Parser::options.
  std::vector<bool> present;
  bool positionalOnly = false;
  bool sawPositional = false;
};

Parser::Outcome Parser::read(std::span<const std::string> words, const Io& io) {
  Reading r{words, io, 1, std::vector<bool>(options.size(), false)};
  // r.i is shared with takeNextWord, which advances it when an option consumes the following word.
  for (; r.i < words.size(); ++r.i) {
    Outcome out = readWord(r);
    // Help leaves here too, so no defaults are applied after it.
    if (!out.status.ok()) return out;
  }
  // Defaults must wait until all words are read, since present is complete only then.
  return Outcome{applyDefaults(r)};
}

// Tells what the word is: the end of options, a positional word, or an
// option in its long or short form.
Parser::Outcome Parser::readWord(Reading& r) {
  std::string_view w = r.words[r.i];
  // After the first "--" a second one is an ordinary positional word.
  if (!r.positionalOnly && w == "--") {
    r.positionalOnly = true;
    return {};
  }
  if (r.positionalOnly || !isOptionWord(w)) {
    // The first positional word fills the argument; later ones are accepted without being stored.
    if (!r.sawPositional && argument) *argument->field = std::string(w);
    r.sawPositional = true;
    return {};
  }
  if (w[1] == '-') return readLong(r, w.substr(2));
  return readShort(r, w.substr(1));
}

// "name" or "name=value", after the "--".
Parser::Outcome Parser::readLong(Reading& r, std::string_view body) {
  // Splits at the first '=', so "a=b=c" is name "a" with value "b=c". Without one, eq is npos and
  // substr takes the whole body.
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  const Option* o = findLong(name);
  if (o == nullptr) return Outcome{unknownFlag(name)};
  // Keeps "--name=", an empty value, distinct from "--name", which has no value and may use the
  // next word.
  std::optional<std::string_view> inWord;
  if (eq != std::string_view::npos) inWord = body.substr(eq + 1);
  return apply(r, *o, inWord, true);
}

// After the "-": "i=value"; "ivalue" when i takes a value; else a cluster.
Parser::Outcome Parser::readShort(Reading& r, std::string_view body) {
  // body is not empty here, because isOptionWord demands a character after the dash.
  size_t first = firstCharSize(body);
  std::string_view head = body.substr(0, first);
  if (body.size() > first && body[first] == '=') {
    const Option* o = findShort(head);
    if (o == nullptr) return Outcome{unknownFlag(head)};
    return apply(r, *o, body.substr(first + 1), true);
  }
  // With an option t that takes a value, "-t5s" gives it "5s". If t takes none, the same word is
  // read as the cluster t, 5, s.
  if (body.size() > first) {
    const Option* o = findShort(head);
    if (o != nullptr && o->value.takesValue) {
      return apply(r, *o, body.substr(first), true);
    }
  }
  return readCluster(r, body);
}

// Each character an option of its own, in order; only the last may take a
// value, from the next word.
Parser::Outcome Parser::readCluster(Reading& r, std::string_view body) {
  for (size_t k = 0; k < body.size();) {
    size_t n = firstCharSize(body.substr(k));
    std::string_view c = body.substr(k, n);
    const Option* o = findShort(c);
    if (o == nullptr) return Outcome{unknownFlag(c)};
    // Advanced before apply, so that k == body.size() holds exactly for the last character. A
    // value-taking option earlier in the cluster gets neither a value nor the next word and fails
    // with missingValue.
    k += n;
    Outcome out = apply(r, *o, std::nullopt, k == body.size());
    if (!out.status.ok()) return out;
  }
  return {};
}

// Applies one occurrence of o, with the value from its own word if any;
// mayTakeNext allows taking the next word as the value.
Parser::Outcome Parser::apply(Reading& r, const Option& o,
                              std::optional<std::string_view> inWord,
                              bool mayTakeNext) {
  // Tested ahead of the help check, so "--help=x" is an error and does not print help.
  if (!o.value.takesValue && inWord) {
    return Outcome{util::Status::Error("bool flag `" + display(o) +
                                       "' cannot have an argument")};
  }
  // Must come before the index computation below: builtinHelp is not an element of options, so its
  // address gives no valid index.
  if (&o == &builtinHelp) return help(r);
  // o refers to an element of options, so the pointer difference is its index.
  r.present[static_cast<size_t>(&o - options.data())] = true;
  if (!o.value.takesValue) return Outcome{o.value.set("")};
  std::string_view text;
  if (inWord) {
    text = *inWord;
  } else {
    util::Status took = takeNextWord(r.words, &r.i, o, mayTakeNext, &text);
    if (!took.ok()) return Outcome{std::move(took)};
  }
  return Outcome{convert(o, text)};
}

// Ends the parse with the help text for argument zero as its message.
Parser::Outcome Parser::help(const Reading& r) const {
  std::string program = r.words.empty() ? "" : r.words[0];
  // A positive width in Io overrides the terminal's, which makes the output independent of where
  // it runs.
  int width = r.io.width > 0 ? r.io.width : TerminalWidth(STDIN_FILENO);
  return Outcome{util::Status::Error(Help(program, width)), true};
}

// For each option that did not occur, in declaration order: its environment
// variable, else its default, else nothing.
util::Status Parser::applyDefaults(const Reading& r) const {
  for (size_t k = 0; k < options.size(); ++k) {
    const Option& o = options[k];
    // Options without setDefault, such as those from BoolValue, are left alone even if they name
    // an environment variable.
    if (r.present[k] || !o.value.setDefault) continue;
    std::optional<std::string> text;
    if (!o.env.empty() && r.io.lookupEnv) text = r.io.lookupEnv(o.env);
    // Tests whether the variable was found, not whether it has content. The first text that fails
    // to convert ends the loop, with earlier fields already set.
    if (!text && !o.defaultText.empty()) text = o.defaultText;
    if (!text) continue;
    util::Status set = o.value.setDefault(*text);
    if (!set.ok()) return conversionError(o, set.message());
  }
  return util::Status();
}

// Writes the message and also returns it. A help request comes back as a non-ok status too, so a
// caller that stops on errors stops after help as well.
util::Status Parser::Parse(std::span<const std::string> words, const Io& io) {
  Outcome out = read(words, io);
  if (out.status.ok()) return util::Status();
  const auto& write = out.help ? io.writeOut : io.writeErr;
  // An empty writer suppresses the output; the status is still returned.
  if (write) write(out.status.message() + "\n");
  return std::move(out.status);
}

// Works in two passes: measure finds the widest entry over all options, then optionLine prints
// each one padded to the shared column.
std::string Parser::Help(std::string_view program, int width) const {
  std::string out = "Usage:\n  " + BaseName(program) + " [OPTIONS]";
  if (argument) out += " [" + argument->name + "]";
  out += "\n";

  size_t longest = 0;
  bool hasShort = false;
  bool hasValueName = false;
  auto measure = [&](const Option& o) {
    if (o.shortName != 0) hasShort = true;
    if (!o.valueName.empty()) hasValueName = true;
    longest = std::max(longest, charCount(o.longName) + charCount(o.valueName));
  };
  for (const Option& o : options) measure(o);
  measure(builtinHelp);
  if (argument) longest = std::max(longest, charCount(argument->name));
  // With just the built-in option, longest is 4 for "help". 4 + 2 + 2, plus 2 for "-h" and 4 for
  // ", --", gives 14: "  -h, --help" takes 12 characters and two spaces follow.
  size_t column = longest + PADDING_BEFORE_OPTION + DISTANCE_TO_DESCRIPTION;
  if (hasShort) column += 2;
  if (longest > 0) column += 4;
  if (hasValueName) column += 3;
  int indent = static_cast<int>(column);

  auto optionLine = [&](const Option& o) {
    std::string line(PADDING_BEFORE_OPTION, ' ');
    if (o.shortName != 0) {
      line += '-';
      line += o.shortName;
    } else if (hasShort) {
      // Blanks stand in for "-h" here and for ", " below, so long names line up whether or not an
      // option has a short one.
      line += "  ";
    }
    if (!o.longName.empty()) {
      if (o.shortName != 0) {
        line += ", ";
      } else if (hasShort) {
        line += "  ";
      }
      line += "--" + o.longName;
    }
    if (o.value.takesValue) line += "=" + o.valueName;
    if (!o.description.empty()) {
      size_t written = charCount(line);
      // The test keeps the unsigned subtraction from wrapping around.
      if (written < column) line.append(column - written, ' ');
      std::string env = o.env.empty() ? "" : " [$" + o.env + "]";
      std::string text =
          o.defaultText.empty()
              ? o.description + env
              : o.description + " (default: " + o.defaultText + ")" + env;
      // The text starts at column indent and later lines are indented by the same amount, which
      // leaves width - indent for it. On a narrow terminal this can go negative; Wrap raises it to
      // its minimum.
      line += Wrap(text, width - indent, indent);
    }
    out += line + "\n";
  };

  if (!options.empty()) {
    out += "\n" + title + ":\n";
    for (const Option& o : options) optionLine(o);
  }
  out += "\nHelp Options:\n";
  optionLine(builtinHelp);

  if (argument) {
    out += "\nArguments:\n";
    std::string line = std::string(PADDING_BEFORE_OPTION, ' ') + argument->name;
    if (!argument->description.empty()) {
      line += ":";
      size_t written = charCount(line);
      if (written < column) line.append(column - written, ' ');
      line += Wrap(argument->description, width - indent - 1, indent);
    }
    out += line + "\n";
  }
  return out;
}

int TerminalWidth(int fd) {
  winsize size{};
  // A successful call can still report zero columns, which would be useless for layout.
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
    return DEFAULT_WIDTH;
  return size.ws_col;
}

// "/usr/bin/tool/" gives "tool", an empty path "." and a path of slashes alone "/". Trailing
// slashes have to go before the search for the last slash, or the result would be empty.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Each line of text is wrapped by itself, so existing line breaks survive. The first line is not
// indented, as the caller appends it to a line already begun.
std::string Wrap(std::string_view text, int width, int indent) {
  size_t n = static_cast<size_t>(std::max(width, MIN_WRAP_WIDTH));
  std::string prefix(static_cast<size_t>(std::max(indent, 0)), ' ');
  std::string out;
  size_t start = 0;
  for (bool first = true;; first = false) {
    // start may equal text.size() after a final line break; substr permits that and yields one
    // last empty piece.
    size_t nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string part = wrapPiece(piece, n, prefix);
    if (!first) {
      out += '\n';
      // Blank lines get no prefix, which avoids trailing spaces.
      if (!part.empty()) out += prefix;
    }
    out += part;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Decodes a double-quoted literal with backslash escapes. Any malformed part rejects the whole
// text, so no partly decoded string is returned.
util::Result<std::string> Unquote(std::string_view text) {
  util::Status invalid = util::Status::Error("invalid syntax");
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    return invalid;
  std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // An inner quote would end the literal early; a line break cannot stand
    // in a literal.
    if (c == '"' || c == '\n') return invalid;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escape character; a backslash at the very end of the body has none.
    if (++i == body.size()) return invalid;
    switch (body[i]) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        uint32_t v = 0;
        if (!readHex(body, i + 1, 2, &v)) return invalid;
        out += static_cast<char>(v);
        // Stops on the last digit, since the loop's own increment moves past it. The cases below
        // do the same.
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t digits = body[i] == 'u' ? 4 : 8;
        uint32_t cp = 0;
        if (!readHex(body, i + 1, digits, &cp)) return invalid;
        // These values have no valid UTF-8 encoding.
        if (cp > MAX_CODE_POINT ||
            (cp >= SURROGATE_FIRST && cp <= SURROGATE_LAST)) {
          return invalid;
        }
        appendUtf8(cp, &out);
        i += digits;
        break;
      }
      // Unknown escapes such as \q land here as well and fail the length or digit test.
      default: {
        // Three octal digits, at most 377.
        if (body.size() - i < 3) return invalid;
        // Here i is already on the first digit, so k starts at 0 and only two more are skipped
        // afterwards. \101 gives 1 * 64 + 0 * 8 + 1 = 65, the letter A.
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return invalid;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        // Three octal digits reach 511, so \400, which is 256, must be refused rather than cut
        // down to a byte.
        if (v > 0xFF) return invalid;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
    }
  }
  return out;
}

}  // namespace flags
