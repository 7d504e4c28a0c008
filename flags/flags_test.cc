// SPDX-License-Identifier: MIT
#include "flags/flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util/testutil.h"

namespace flags {
namespace {

// Sinks and an empty environment for one parse.
struct Capture {
  std::string out;
  std::string err;
  Io io;

  // The sinks hold this, so a Capture must stay where it was built: the io of a copy would still
  // append to the strings of the original. out and err grow over all parses that share one
  // Capture, as nothing here empties them.
  explicit Capture(int width = 80) {
    io.lookupEnv = [](const std::string&) { return std::nullopt; };
    // A positive width keeps the help text from depending on the terminal the tests run in.
    io.width = width;
    io.writeOut = [this](std::string_view t) { out += t; };
    io.writeErr = [this](std::string_view t) { err += t; };
  }
};

// Argument zero comes first because Parse takes it as the program name, so words({}) is a command
// line without options, not an empty one.
std::vector<std::string> words(std::initializer_list<const char*> args) {
  std::vector<std::string> w = {"prog"};
  w.insert(w.end(), args.begin(), args.end());
  return w;
}

TEST(ParserTest, ColumnWithoutValueNames) {
  bool alpha = false;
  bool b = false;
  Parser p("Switches");
  // Without a short name, six spaces stand where "  -b, " would, so the long names line up.
  p.Add(Option("alpha", BoolValue(&alpha)).Description("First switch"));
  p.Add(Option("b", BoolValue(&b)).Short('b').Description("Second"));
  // Column 15: the longest name "alpha" (5) + 4, + 2 for short names, + 4.
  EXPECT_EQ(p.Help("/bin/prog", 80),
            "Usage:\n"
            "  prog [OPTIONS]\n"
            "\n"
            "Switches:\n"
            "      --alpha  First switch\n"
            "  -b, --b      Second\n"
            "\n"
            "Help Options:\n"
            "  -h, --help   Show this help message\n");
}

TEST(ParserTest, ArgumentNameCanSetColumn) {
  std::string value;
  std::string arg;
  Parser p;
  // Column 26: the argument name (16) + 4 + 2 + 4. A value without value
  // name shows "=" alone and adds no column.
  p.Add(Option("x", TextValue(&value)).Description("Some text"));
  p.SetArgument("LongArgumentName", "What it is", &arg);
  // Each row pads to the same column: 10 characters and 16 spaces for --x=, 12 and 14 for --help,
  // 19 and 7 for the argument with its colon.
  EXPECT_EQ(p.Help("prog", 80),
            std::string("Usage:\n"
                        "  prog [OPTIONS] [LongArgumentName]\n"
                        "\n"
                        "Application Options:\n"
                        "      --x=") +
                std::string(16, ' ') +
                "Some text\n"
                "\n"
                "Help Options:\n"
                "  -h, --help" +
                std::string(14, ' ') +
                "Show this help message\n"
                "\n"
                "Arguments:\n"
                "  LongArgumentName:" +
                std::string(7, ' ') + "What it is\n");
}

TEST(ParserTest, ShortOnlyOptionDisplay) {
  std::string value;
  Parser p;
  p.Add(Option("", TextValue(&value)).Short('x').ValueName("V"));
  Capture c;
  // -x is the last word, so there is no next word to take as its value. The message falls back to
  // the short name because the long one is empty.
  util::Status s = p.Parse(words({"-x"}), c.io);
  EXPECT_EQ(s.message(), "expected argument for flag `-x'");
  EXPECT_EQ(c.err, "expected argument for flag `-x'\n");
  // An option without a long name cannot be reached through "--".
  EXPECT_EQ(p.Parse(words({"--"}), c.io).message(), "");
  // The line breaks on both sides pin the whole row: no long name, and no padding after the value
  // name when there is no description.
  EXPECT_NE(p.Help("prog", 80).find("\n  -x=V\n"), std::string::npos);
}

TEST(ParserTest, ClusterAppliesOptionsBeforeHelp) {
  bool v = false;
  bool w = false;
  Parser p;
  p.Add(Option("v", BoolValue(&v)).Short('v'));
  p.Add(Option("w", BoolValue(&w)).Short('w'));
  Capture c;
  // The cluster is read from left to right: v is set, h ends the parse, and w stays false. --bogus
  // is never reached, or err would hold a message about it.
  util::Status s = p.Parse(words({"-vhw", "--bogus"}), c.io);
  EXPECT_TRUE(v);
  EXPECT_FALSE(w);
  EXPECT_EQ(s.message(), p.Help("prog", 80));
  EXPECT_EQ(c.out, p.Help("prog", 80) + "\n");
  EXPECT_EQ(c.err, "");
}

// A type converted by its own UnmarshalFlag that records what it was given.
struct Recorder {
  // Shared by several recorders, so that one list shows the order of calls across options.
  std::vector<std::string>* seen;
  util::Status UnmarshalFlag(std::string_view text) {
    // A refusal comes before the recording, so a refused text leaves no trace in the list.
    if (text == "bad") return util::Status::Error("refused");
    seen->emplace_back(text);
    return util::Status();
  }
};

TEST(ParserTest, DefaultsInDeclarationOrderAfterReading) {
  std::vector<std::string> seen;
  Recorder a{&seen};
  Recorder b{&seen};
  Recorder c{&seen};
  Parser p;
  p.Add(Option("a", ConvertedValue(&a, "thing")).Default("a-default"));
  p.Add(Option("b", ConvertedValue(&b, "thing")).Default("b-default").Env("B"));
  p.Add(Option("c", ConvertedValue(&c, "thing")).Default("c-default"));

  Capture cap;
  cap.io.lookupEnv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "B") return "b-env";
    return std::nullopt;
  };
  ASSERT_OK(p.Parse(words({"--c=given"}), cap.io));
  // The given value comes first although c is declared last, since defaults wait until all words
  // are read. c then gets no default, and b takes its variable over its default.
  EXPECT_EQ(seen, (std::vector<std::string>{"given", "a-default", "b-env"}));

  seen.clear();
  util::Status s = p.Parse(words({"--a=x", "--b=bad"}), cap.io);
  EXPECT_EQ(s.message(),
            "invalid argument for flag `--b' (expected thing): refused");
  // The refusal of --b ends the parse before the defaults: c is absent here, yet "c-default" was
  // not recorded.
  EXPECT_EQ(seen, (std::vector<std::string>{"x"}));
}

TEST(ParserTest, RefusedEnvironmentValue) {
  util::Duration d{0};
  Parser p;
  p.Add(Option("wait", DurationValue(&d)).Env("WAIT"));
  Capture c;
  c.io.lookupEnv = [](const std::string&) -> std::optional<std::string> {
    return "soon";
  };
  // The parser supplies the text up to "(expected duration): " and the converter's own refusal
  // follows, just as for a value from the command line.
  EXPECT_EQ(p.Parse(words({}), c.io).message(),
            "invalid argument for flag `--wait' (expected duration): time: "
            "invalid duration "
            "\"soon\"");
  EXPECT_EQ(c.err,
            "invalid argument for flag `--wait' (expected duration): time: "
            "invalid duration "
            "\"soon\"\n");
}

TEST(ParserTest, OnlySignedNumbersTakeDashDigit) {
  std::vector<std::string> seen;
  Recorder plain{&seen};
  Recorder number{&seen};
  Parser p;
  p.Add(Option("plain", ConvertedValue(&plain, "thing")));
  p.Add(Option("number",
               ConvertedValue(&number, "thing", /*signedNumber=*/true)));
  Capture c;
  EXPECT_EQ(p.Parse(words({"--plain", "-5"}), c.io).message(),
            "expected argument for flag `--plain', but got option `-5'");
  ASSERT_OK(p.Parse(words({"--number", "-5"}), c.io));
  EXPECT_EQ(p.Parse(words({"--number", "-x"}), c.io).message(),
            "expected argument for flag `--number', but got option `-x'");
  // Only the middle parse stored anything; the two refused words never got to a converter.
  EXPECT_EQ(seen, (std::vector<std::string>{"-5"}));
}

struct WrapCase {
  const char* name;
  const char* text;
  int width;
  const char* want;
};

// All cases use an indent of 2, and widths below 10 act as 10. "aaaaaaaaaa bb" has no space among
// its first ten characters, so it is cut to nine letters and a hyphen, followed by an empty line
// and the rest. Eleven two-octet characters are likewise cut after nine, never inside one.
const WrapCase WRAP_CASES[] = {
    {"empty", "", 20, ""},
    {"fits exactly", "0123456789", 10, "0123456789"},
    {"cut at last space", "aaaa bbbb cccc", 10, "aaaa bbbb\n  cccc"},
    {"space right after width", "aaaaaaaaaa bb", 10, "aaaaaaaaa-\n\n  a bb"},
    {"no space cuts and hyphenates", "abcdefghijkl", 10, "abcdefghi-\n\n  jkl"},
    {"width below minimum", "aaaa bbbb cccc", 3, "aaaa bbbb\n  cccc"},
    {"negative width", "aaaa bbbb cccc", -5, "aaaa bbbb\n  cccc"},
    {"ends stripped", "  aaaa  ", 10, "aaaa"},
    {"runs of spaces", "aaaa      bbbb", 10, "aaaa\n  bbbb"},
    {"line breaks", "one\ntwo", 10, "one\n  two"},
    {"empty piece", "one\n\ntwo", 10, "one\n\n  two"},
    {"leading empty piece", "\ntwo", 10, "\n  two"},
    {"trailing line break", "one\n", 10, "one\n"},
    {"long piece after break", "x\naaaa bbbb cccc", 10,
     "x\n  aaaa bbbb\n  cccc"},
    {"multibyte counted as characters",
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 b", 10,
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 b"},
    {"multibyte cut whole",
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
     "\xC3\xA9\xC3\xA9",
     10,
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-"
     "\n\n  "
     "\xC3\xA9\xC3\xA9"},
    {"stray continuation bytes", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80",
     10, "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"},
};

TEST(WrapTest, Wraps) {
  for (const WrapCase& c : WRAP_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wrap(c.text, c.width, 2), c.want);
  }
}

struct UnquoteCase {
  const char* name;
  std::string text;
  // A std::string rather than a char pointer, because two results contain a NUL, where a pointer
  // comparison by text would stop.
  std::string want;
};

const UnquoteCase UNQUOTE_CASES[] = {
    {"empty", "\"\"", ""},
    {"plain", "\"a b\"", "a b"},
    {"single letters", "\"\\a\\b\\f\\n\\r\\t\\v\"", "\a\b\f\n\r\t\v"},
    {"backslash and quote", "\"\\\\\\\"\"", "\\\""},
    {"hex", "\"\\x00\\xfF\"", std::string("\0\xff", 2)},
    {"octal", "\"\\000\\377\"", std::string("\0\xff", 2)},
    {"two-byte code point", "\"\\u00e9\"", "\xC3\xA9"},
    {"three-byte code point", "\"\\u20AC\"", "\xE2\x82\xAC"},
    {"four-byte code point", "\"\\U0010FFFF\"", "\xF4\x8F\xBF\xBF"},
    {"raw bytes kept", "\"\xC3\xA9\"", "\xC3\xA9"},
};

TEST(UnquoteTest, Decodes) {
  for (const UnquoteCase& c : UNQUOTE_CASES) {
    SCOPED_TRACE(c.name);
    util::Result<std::string> r = Unquote(c.text);
    ASSERT_OK(r.status());
    EXPECT_EQ(*r, c.want);
  }
}

struct BadQuoteCase {
  const char* name;
  const char* text;
};

// Several cases sit just past a limit: \400 is 256, one more than an octet holds, and \U00110000
// follows the last code point. In "backslash at end" the final quote is escaped, so nothing closes
// the literal.
const BadQuoteCase BAD_QUOTE_CASES[] = {
    {"lone quote", "\""},
    {"not quoted", "abc"},
    {"no closing quote", "\"abc"},
    {"inner quote", "\"a\"b\""},
    {"line break", "\"a\nb\""},
    {"backslash at end", "\"\\\""},
    {"apostrophe escape", "\"\\'\""},
    {"unknown escape", "\"\\q\""},
    {"short hex", "\"\\x4\""},
    {"bad hex digit", "\"\\xg0\""},
    {"short octal", "\"\\07\""},
    {"octal above a byte", "\"\\400\""},
    {"bad octal digit", "\"\\018\""},
    {"short u", "\"\\u12\""},
    {"surrogate", "\"\\uDFFF\""},
    {"beyond unicode", "\"\\U00110000\""},
};

TEST(UnquoteTest, RefusesMalformed) {
  for (const BadQuoteCase& c : BAD_QUOTE_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unquote(c.text).status().message(), "invalid syntax");
  }
}

TEST(BaseNameTest, LastComponent) {
  // "a/b/" shows why trailing slashes go first: the text after its last slash would be empty.
  struct {
    const char* path;
    const char* want;
  } cases[] = {{"", "."},     {"/", "/"},          {"//", "/"},  {"a", "a"},
               {"a/", "a"},   {"/usr/bin/x", "x"}, {"x//", "x"}, {"./x", "x"},
               {"a/b/", "b"}, {"/a", "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.want);
  }
}

// A failed assertion only returns from this helper; the calling test carries on.
void setColumns(int fd, unsigned short columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  ASSERT_EQ(ioctl(fd, TIOCSWINSZ, &size), 0);
}

TEST(TerminalWidthTest, AsksTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    const char* ci = getenv("CI");
    // Where CI is "true" a missing pseudo-terminal fails the test, so that the check cannot
    // silently drop out there; elsewhere it is skipped.
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << "needs a pseudo-terminal";
    GTEST_SKIP() << "needs a pseudo-terminal (/dev/ptmx)";
  }
  // Both calls must precede the open below, as a locked slave side cannot be opened.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The two ends share one window size, so what is set on the master is read from the slave.
  setColumns(master, 100);
  EXPECT_EQ(TerminalWidth(slave), 100);
  setColumns(master, 0);
  EXPECT_EQ(TerminalWidth(slave), 80);
  close(slave);
  close(master);
}

TEST(TerminalWidthTest, NotATerminal) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // A regular file has no window size to report, and -1 below is no open descriptor; both give the
  // fallback.
  EXPECT_EQ(TerminalWidth(fileno(f)), 80);
  std::fclose(f);
  EXPECT_EQ(TerminalWidth(-1), 80);
}

}  // namespace
}  // namespace flags
