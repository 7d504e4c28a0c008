// SPDX-License-Identifier: MIT
#include "src/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/testutil.h"

namespace ifddns {
namespace {

using namespace std::chrono_literals;

// What one parse returned and wrote.
struct Parsed {
  // Result needs a starting value, and an error is chosen so that a run which never reached the
  // parse fails the callers' checks instead of passing as a success.
  util::Result<Options> result = util::Status::Error("not run");
  std::string out;
  std::string err;
};

// Runs one parse against made-up surroundings: the variables, the terminal width and both output
// streams are supplied here, so the outcome does not depend on the shell or terminal that runs the
// tests. With env left out, TSIG_SECRET counts as unset even if the real environment has it.
Parsed parse(std::vector<std::string> args,
             std::map<std::string, std::string> env = {}, int width = 80,
             std::string program = "ifddns") {
  // ParseOptions expects argument zero first. Without it the first test argument would be taken
  // for the program name and not parsed.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  Parsed run;
  flags::Io io;
  // The lookup tells an unset variable (nullopt) from one set to the empty string, as a real
  // environment does. It holds its own copy of env.
  io.lookupEnv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  io.width = width;
  // The writers append, so text that arrives in several calls is kept whole and in order. They
  // hold a reference to the local run, which is sound because io does not outlive this function.
  io.writeOut = [&run](std::string_view text) { run.out += text; };
  io.writeErr = [&run](std::string_view text) { run.err += text; };
  run.result = ParseOptions(words, io);
  return run;
}

// The record that an empty command line gives.
Options defaults() {
  // The durations start at zero in Options itself, so the defaults set below have to come from the
  // parse. Fields left alone here are expected to stay empty, false or, for the family, 0.
  Options o;
  o.Timeout = 10s;
  o.Retry = 30s;
  o.TTL = 60s;
  o.TSIGAlgorithm.value = "hmac-sha1.";
  return o;
}

// Compares field by field so that a failure names the field, and uses EXPECT so that one run shows
// all differences. A field added to Options needs a line here too, or the ReadsWords cases will
// not notice a wrong value in it.
void expectSame(const Options& want, const Options& got) {
  EXPECT_EQ(want.Verbose, got.Verbose);
  EXPECT_EQ(want.Watch, got.Watch);
  EXPECT_EQ(want.Interface, got.Interface);
  EXPECT_EQ(want.InterfaceFamily.value, got.InterfaceFamily.value);
  EXPECT_EQ(want.Server, got.Server);
  EXPECT_EQ(want.Timeout.count(), got.Timeout.count());
  EXPECT_EQ(want.Retry.count(), got.Retry.count());
  EXPECT_EQ(want.TSIGName, got.TSIGName);
  EXPECT_EQ(want.TSIGSecret, got.TSIGSecret);
  EXPECT_EQ(want.TSIGAlgorithm.value, got.TSIGAlgorithm.value);
  EXPECT_EQ(want.Zone, got.Zone);
  EXPECT_EQ(want.TTL.count(), got.TTL.count());
  EXPECT_EQ(want.Args.Name, got.Args.Name);
}

// Spells out the expected values instead of calling defaults(), which gives the baseline of the
// table tests a check of its own.
TEST(ParseOptionsTest, NoWordsGivesDefaults) {
  Parsed run = parse({});
  // ASSERT leaves the test on failure, which keeps the dereference below from touching a Result
  // that holds no Options.
  ASSERT_OK(run.result.status());
  const Options& o = *run.result;
  EXPECT_FALSE(o.Verbose);
  EXPECT_FALSE(o.Watch);
  EXPECT_EQ(o.Interface, "");
  EXPECT_EQ(o.InterfaceFamily.value, 0);
  EXPECT_EQ(o.Server, "");
  EXPECT_EQ(o.Timeout, 10s);
  EXPECT_EQ(o.Retry, 30s);
  EXPECT_EQ(o.TSIGName, "");
  EXPECT_EQ(o.TSIGSecret, "");
  EXPECT_EQ(o.TSIGAlgorithm.value, "hmac-sha1.");
  EXPECT_EQ(o.Zone, "");
  EXPECT_EQ(o.TTL, 60s);
  EXPECT_EQ(o.Args.Name, "");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// One accepted command line. The expectation is written as edits to the default record, so an
// empty lambda claims that the words change nothing, as with "-i=", whose empty value equals the
// default.
struct ValidCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(Options&)> want;  // changes from defaults()
};

// Covers the ways to give a value: joined, after an equals sign, or as the next word. A value that
// begins with a double quote is unquoted with its escapes resolved; a quote further in, as in a"b,
// is plain text, and positionals keep their quotes. The parsed record holds durations unrounded:
// "1.9s" is stored as 1900ms.
const ValidCase VALID_CASES[] = {
    {"short joined", {"-ieth0"}, [](Options& o) { o.Interface = "eth0"; }},
    {"short with equals",
     {"-i=eth0"},
     [](Options& o) { o.Interface = "eth0"; }},
    {"short next word",
     {"-i", "eth0"},
     [](Options& o) { o.Interface = "eth0"; }},
    {"long with equals",
     {"--interface=eth0"},
     [](Options& o) { o.Interface = "eth0"; }},
    {"long next word",
     {"--interface", "eth0"},
     [](Options& o) { o.Interface = "eth0"; }},
    {"short with empty value", {"-i="}, [](Options&) {}},
    {"cluster then value word",
     {"-vi", "eth0"},
     [](Options& o) {
       // In "-vi" the v takes no value, so reading goes on to i. That is the last letter of the
       // word, so its value comes from the next word.
       o.Verbose = true;
       o.Interface = "eth0";
     }},
    {"long name with one dash",
     {"-interface", "eth0"},
     [](Options& o) {
       // A single dash starts short options, so "-interface" is i with the rest of the word,
       // "nterface", as its value. The option is then complete and "eth0" is left over as the
       // positional name.
       o.Interface = "nterface";
       o.Args.Name = "eth0";
     }},
    {"booleans",
     {"-v", "--watch"},
     [](Options& o) {
       o.Verbose = true;
       o.Watch = true;
     }},
    {"boolean twice",
     {"-v", "--verbose"},
     [](Options& o) { o.Verbose = true; }},
    {"last value wins",
     {"--zone=a.", "--zone", "b."},
     [](Options& o) { o.Zone = "b."; }},
    // Zero is a TTL, and the largest one is 2^31 - 1 seconds; a fraction
    // beyond it is dropped as from any TTL.
    {"zero duration", {"--ttl=0"}, [](Options& o) { o.TTL = 0s; }},
    {"largest ttl",
     {"--ttl=2147483647s"},
     [](Options& o) { o.TTL = 2147483647s; }},
    {"largest ttl with a fraction",
     {"--ttl=2147483647.9s"},
     [](Options& o) { o.TTL = 2147483647900ms; }},
    {"shortest timeout and retry",
     {"--timeout=1ns", "--retry", "1ns"},
     [](Options& o) {
       // The smallest step above zero is accepted for both, while INVALID_CASES has zero refused
       // for both. Together they pin the lower bound as strictly positive, unlike the TTL's, which
       // includes zero.
       o.Timeout = 1ns;
       o.Retry = 1ns;
     }},
    {"duration pieces", {"--retry=1h30m"}, [](Options& o) { o.Retry = 90min; }},
    {"fractional ttl", {"--ttl=1.9s"}, [](Options& o) { o.TTL = 1900ms; }},
    {"ttl below a second", {"--ttl=500ms"}, [](Options& o) { o.TTL = 500ms; }},
    {"quoted duration",
     {"--timeout=\"5s\""},
     [](Options& o) { o.Timeout = 5s; }},
    {"family",
     {"--interface-family=ipv6"},
     [](Options& o) { o.InterfaceFamily.value = 10; }},
    {"family inet",
     {"--interface-family", "inet"},
     [](Options& o) { o.InterfaceFamily.value = 2; }},
    {"family all after ipv4",
     {"--interface-family=ipv4", "--interface-family=all"},
     [](Options& o) { o.InterfaceFamily.value = 0; }},
    {"algorithm short name",
     {"--tsig-algorithm=sha256"},
     [](Options& o) { o.TSIGAlgorithm.value = "hmac-sha256."; }},
    {"algorithm md5",
     {"--tsig-algorithm", "hmac-md5"},
     [](Options& o) { o.TSIGAlgorithm.value = "hmac-md5.sig-alg.reg.int."; }},
    {"double dash as value in word",
     {"--server=--"},
     [](Options& o) { o.Server = "--"; }},
    {"single dash as next word",
     {"--zone", "-"},
     [](Options& o) { o.Zone = "-"; }},
    {"empty next word", {"--server", ""}, [](Options&) {}},
    {"triple dash next word",
     {"--server", "---x"},
     [](Options& o) { o.Server = "---x"; }},
    {"name",
     {"host.example."},
     [](Options& o) { o.Args.Name = "host.example."; }},
    {"options after name",
     {"host", "--watch"},
     [](Options& o) {
       // A positional does not end option reading, so "--watch" still counts after "host". A bare
       // "--" does end it, which is why "-- --watch" yields a name instead.
       o.Args.Name = "host";
       o.Watch = true;
     }},
    {"second positional dropped",
     {"first", "second"},
     [](Options& o) { o.Args.Name = "first"; }},
    {"dash word after double dash",
     {"--", "-x"},
     [](Options& o) { o.Args.Name = "-x"; }},
    {"option after double dash",
     {"--", "--watch"},
     [](Options& o) { o.Args.Name = "--watch"; }},
    {"empty positional", {"", "second"}, [](Options&) {}},
    {"single dash positional", {"-"}, [](Options& o) { o.Args.Name = "-"; }},
    {"triple dash positional",
     {"---watch"},
     [](Options& o) { o.Args.Name = "---watch"; }},
    {"positional never unquoted",
     {"\"a\""},
     [](Options& o) { o.Args.Name = "\"a\""; }},
    {"quoted value",
     {"--server=\"a b\""},
     [](Options& o) { o.Server = "a b"; }},
    {"quoted next word",
     {"--server", "\"a\\tb\""},
     [](Options& o) { o.Server = "a\tb"; }},
    {"quoted joined short",
     {"-i\"eth0\""},
     [](Options& o) { o.Interface = "eth0"; }},
    {"quoted escapes",
     {"--zone=\"\\\"\\\\\\x41\\101\\u00e9\\U0001F600\""},
     [](Options& o) { o.Zone = "\"\\AA\xC3\xA9\xF0\x9F\x98\x80"; }},
    {"empty quotes", {"--zone=\"\""}, [](Options&) {}},
    {"quote inside value",
     {"--zone=a\"b"},
     [](Options& o) { o.Zone = "a\"b"; }},
    {"all options",
     {"-v", "--watch", "-i", "eth0", "--interface-family=ipv4",
      "--server=ns.example:5353", "--timeout=2s", "--retry=5s",
      "--tsig-name=key.", "--tsig-secret=c2VjcmV0", "--tsig-algorithm=sha512",
      "--zone=example.", "--ttl=90s", "host.example."},
     [](Options& o) {
       // Each field gets a value that differs from its default, and the text values differ from
       // one another, so an option that is dropped or stored in the wrong field shows up in
       // expectSame.
       o.Verbose = true;
       o.Watch = true;
       o.Interface = "eth0";
       o.InterfaceFamily.value = 2;
       o.Server = "ns.example:5353";
       o.Timeout = 2s;
       o.Retry = 5s;
       o.TSIGName = "key.";
       o.TSIGSecret = "c2VjcmV0";
       o.TSIGAlgorithm.value = "hmac-sha512.";
       o.Zone = "example.";
       o.TTL = 90s;
       o.Args.Name = "host.example.";
     }},
};

// Runs each accepted command line and compares the whole record, so a side effect on an unrelated
// field fails as well as a wrong value.
TEST(ParseOptionsTest, ReadsWords) {
  for (const ValidCase& c : VALID_CASES) {
    SCOPED_TRACE(c.name);
    Parsed run = parse(c.args);
    // A refused case ends the whole test here, since there would be no record to compare; later
    // table rows are then not run.
    ASSERT_OK(run.result.status());
    // A fresh default record per case keeps one row's edits from leaking into the next.
    Options want = defaults();
    c.want(want);
    expectSame(want, *run.result);
    // A successful parse must be silent on both streams.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

// One refused command line with the complete message it must give. The comparison is for equality,
// so any rewording of a message has to be made in the table too.
struct InvalidCase {
  const char* name;
  // Parsing goes left to right and stops at the first failure: "--timeout=x --bogus" reports the
  // duration, and "--bogus --help" reports the unknown flag without printing help.
  std::vector<std::string> args;
  // A flag is named by both its forms when it has both, as in `-i, --interface', and unknown flags
  // are quoted as typed. Errors about a value also state what was expected before the reason.
  const char* message;
};

// Whether a next word with a dash can be a value depends on the option. "-5s" after --timeout and
// "-1" after --interface-family are taken and then refused as values, but "-1" after --interface
// or --tsig-algorithm is reported as an option. The duration limits differ in kind: 3000000h is
// 1.08e19 nanoseconds, beyond the 9.22e18 of a signed 64-bit count, so it cannot be read at all;
// 2147483648s is about 2.1e18, reads well and fails only the TTL range.
const InvalidCase INVALID_CASES[] = {
    {"unknown before help", {"--bogus", "--help"}, "unknown flag `bogus'"},
    {"no abbreviations", {"--verb"}, "unknown flag `verb'"},
    {"case matters", {"--Verbose"}, "unknown flag `Verbose'"},
    {"empty long name", {"--=x"}, "unknown flag `'"},
    {"unknown short", {"-x"}, "unknown flag `x'"},
    {"unknown short with equals", {"-x=1"}, "unknown flag `x'"},
    {"unknown multibyte short", {"-\xC3\xA9"}, "unknown flag `\xC3\xA9'"},
    {"long name with one dash", {"-watch"}, "unknown flag `w'"},
    {"boolean long with value",
     {"--verbose=true"},
     "bool flag `-v, --verbose' cannot have an argument"},
    {"boolean short with value",
     {"-v=1"},
     "bool flag `-v, --verbose' cannot have an argument"},
    {"boolean with empty value",
     {"--watch="},
     "bool flag `--watch' cannot have an argument"},
    {"help with value",
     {"--help=yes"},
     "bool flag `-h, --help' cannot have an argument"},
    {"missing value long",
     {"--timeout"},
     "expected argument for flag `--timeout'"},
    {"missing value short",
     {"-v", "-i"},
     "expected argument for flag `-i, --interface'"},
    {"value char not last with equals",
     {"-vi=eth0"},
     "expected argument for flag `-i, --interface'"},
    {"value char not last joined",
     {"-vieth0"},
     "expected argument for flag `-i, --interface'"},
    {"next word looks like number",
     {"--interface", "-1"},
     "expected argument for flag `-i, --interface', but got option `-1'"},
    {"next word is option",
     {"--server", "--zone=x"},
     "expected argument for flag `--server', but got option `--zone=x'"},
    {"duration next word is option",
     {"--timeout", "-v"},
     "expected argument for flag `--timeout', but got option `-v'"},
    {"algorithm next word is dash digit",
     {"--tsig-algorithm", "-1"},
     "expected argument for flag `--tsig-algorithm', but got option `-1'"},
    {"next word is double dash",
     {"--server", "--"},
     "expected argument for flag `--server', but got double dash `--'"},
    {"short next word is double dash",
     {"-i", "--"},
     "expected argument for flag `-i, --interface', but got double dash `--'"},
    {"duration without unit",
     {"--timeout=10"},
     "invalid argument for flag `--timeout' (expected duration): time: missing "
     "unit in duration "
     "\"10\""},
    {"empty duration",
     {"--timeout="},
     "invalid argument for flag `--timeout' (expected duration): time: invalid "
     "duration \"\""},
    {"unknown unit",
     {"--retry", "10d"},
     "invalid argument for flag `--retry' (expected duration): time: unknown "
     "unit \"d\" in "
     "duration \"10d\""},
    {"duration overflow",
     {"--ttl=3000000h"},
     "invalid argument for flag `--ttl' (expected duration): time: invalid "
     "duration "
     "\"3000000h\""},
    // The next word "-5s" is taken as the value, which is then refused.
    {"negative duration from next word",
     {"--timeout", "-5s"},
     "invalid argument for flag `--timeout' (expected duration): \"-5s\" is "
     "not a positive duration"},
    {"negative duration in word",
     {"--timeout=-5s"},
     "invalid argument for flag `--timeout' (expected duration): \"-5s\" is "
     "not a positive duration"},
    {"zero timeout",
     {"--timeout=0"},
     "invalid argument for flag `--timeout' (expected duration): \"0\" is not "
     "a positive duration"},
    {"zero retry",
     {"--retry=0s"},
     "invalid argument for flag `--retry' (expected duration): \"0s\" is not "
     "a positive duration"},
    {"negative retry",
     {"--retry", "-1m"},
     "invalid argument for flag `--retry' (expected duration): \"-1m\" is not "
     "a positive duration"},
    {"negative ttl",
     {"--ttl=-1s"},
     "invalid argument for flag `--ttl' (expected duration): \"-1s\" is not a "
     "TTL of 0 to 2147483647 seconds"},
    {"ttl less than a second below zero",
     {"--ttl", "-500ms"},
     "invalid argument for flag `--ttl' (expected duration): \"-500ms\" is "
     "not a TTL of 0 to 2147483647 seconds"},
    {"ttl past 2^31 - 1 seconds",
     {"--ttl=2147483648s"},
     "invalid argument for flag `--ttl' (expected duration): \"2147483648s\" "
     "is not a TTL of 0 to 2147483647 seconds"},
    {"family in upper case",
     {"--interface-family=IPv4"},
     "invalid argument for flag `--interface-family' (expected ipv4|ipv6|all): "
     "Invalid "
     "--family=IPv4"},
    {"family negative number",
     {"--interface-family", "-1"},
     "invalid argument for flag `--interface-family' (expected ipv4|ipv6|all): "
     "Invalid "
     "--family=-1"},
    {"canonical algorithm name",
     {"--tsig-algorithm=hmac-sha1."},
     "invalid argument for flag `--tsig-algorithm' (expected "
     "md5|sha1|sha256|sha512): Invalid "
     "--tsig-algorithm=hmac-sha1."},
    {"algorithm in upper case",
     {"--tsig-algorithm=SHA256"},
     "invalid argument for flag `--tsig-algorithm' (expected "
     "md5|sha1|sha256|sha512): Invalid "
     "--tsig-algorithm=SHA256"},
    {"unterminated quote",
     {"--server=\"abc"},
     "invalid argument for flag `--server' (expected text): invalid syntax"},
    {"text after closing quote",
     {"--server=\"a\"b\""},
     "invalid argument for flag `--server' (expected text): invalid syntax"},
    {"lone quote",
     {"-i", "\""},
     "invalid argument for flag `-i, --interface' (expected text): invalid "
     "syntax"},
    {"unknown escape",
     {"--zone=\"\\q\""},
     "invalid argument for flag `--zone' (expected text): invalid syntax"},
    {"short hex escape",
     {"--zone=\"\\x4\""},
     "invalid argument for flag `--zone' (expected text): invalid syntax"},
    {"octal escape above a byte",
     {"--zone=\"\\400\""},
     "invalid argument for flag `--zone' (expected text): invalid syntax"},
    {"surrogate escape",
     {"--zone=\"\\ud800\""},
     "invalid argument for flag `--zone' (expected text): invalid syntax"},
    {"escape past the end",
     {"--zone=\"\\\""},
     "invalid argument for flag `--zone' (expected text): invalid syntax"},
    {"quoted duration malformed",
     {"--timeout=\"5s"},
     "invalid argument for flag `--timeout' (expected duration): invalid "
     "syntax"},
    {"first failure ends the parse",
     {"--timeout=x", "--bogus"},
     "invalid argument for flag `--timeout' (expected duration): time: invalid "
     "duration \"x\""},
};

TEST(ParseOptionsTest, RefusesBadWords) {
  for (const InvalidCase& c : INVALID_CASES) {
    SCOPED_TRACE(c.name);
    Parsed run = parse(c.args);
    EXPECT_FALSE(run.result.ok());
    // EXPECT with continue, in place of ASSERT, lets the remaining rows run when one bad command
    // line is accepted, and skips the message checks that make sense only for an error.
    if (run.result.ok()) continue;
    EXPECT_EQ(run.result.status().message(), c.message);
    // The Status carries the bare message; the written form adds one newline. A caller that
    // printed the Status again would therefore show the error twice.
    EXPECT_EQ(run.err, std::string(c.message) + "\n");
    // Errors stay off standard output, so a script that captures it gets nothing from a failed
    // parse.
    EXPECT_EQ(run.out, "");
  }
}

// One mix of option and variable, with the secret that should win.
struct EnvCase {
  const char* name;
  std::vector<std::string> args;
  // The complete environment of the case, not additions to the real one.
  std::map<std::string, std::string> env;
  const char* secret;
};

// What decides is whether the option was given, not whether its value is empty: "--tsig-secret="
// yields an empty secret even with TSIG_SECRET set, which lets a user switch the variable off. The
// variable's text is used as it stands, so "x" with its quotes keeps them, whereas an option value
// would be unquoted. The variable's name must match exactly, case included.
const EnvCase ENV_CASES[] = {
    {"variable unset", {}, {}, ""},
    {"variable used when option absent",
     {},
     {{"TSIG_SECRET", "c2VjcmV0"}},
     "c2VjcmV0"},
    {"empty variable", {}, {{"TSIG_SECRET", ""}}, ""},
    {"option beats variable",
     {"--tsig-secret=b3B0"},
     {{"TSIG_SECRET", "c2VjcmV0"}},
     "b3B0"},
    {"empty option beats variable",
     {"--tsig-secret="},
     {{"TSIG_SECRET", "c2VjcmV0"}},
     ""},
    {"variable never unquoted", {}, {{"TSIG_SECRET", "\"x\""}}, "\"x\""},
    {"other variables ignored",
     {},
     {{"TSIG_NAME", "x"}, {"tsig_secret", "y"}},
     ""},
};

// Checks only the secret, as the other fields are covered by ReadsWords.
TEST(ParseOptionsTest, SecretFromEnvironment) {
  for (const EnvCase& c : ENV_CASES) {
    SCOPED_TRACE(c.name);
    Parsed run = parse(c.args, c.env);
    ASSERT_OK(run.result.status());
    EXPECT_EQ(run.result->TSIGSecret, c.secret);
  }
}

// Goes through the argc/argv overload, the one that reads the process's own environment, which the
// injected lookup in parse() bypasses.
TEST(ParseOptionsTest, RealEnvironmentAndArguments) {
  const char* saved = getenv("TSIG_SECRET");
  // The text is copied before setenv runs, because the pointer from getenv may no longer be valid
  // once the variable changes. The optional keeps "was unset" apart from "was empty".
  std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // The final 1 asks for an existing value to be replaced. Leaving the test here on failure needs
  // no clean-up, since a failed setenv has changed nothing.
  ASSERT_EQ(setenv("TSIG_SECRET", "ZW52", 1), 0);
  // Writable arrays are used because argv is char**, to which string literals do not convert.
  char prog[] = "/usr/sbin/ifddns";
  char zone[] = "--zone=example.";
  char name[] = "host";
  // Ends with a null pointer as main's argv does; the count of 3 passed below leaves it out.
  char* argv[] = {prog, zone, name, nullptr};
  util::Result<Options> parsed = ParseOptions(3, argv);
  // The variable is put back before any check on the result. An ASSERT that failed earlier would
  // return with the test value still set, and later tests in this process would see it.
  if (restore) {
    setenv("TSIG_SECRET", restore->c_str(), 1);
  } else {
    unsetenv("TSIG_SECRET");
  }
  ASSERT_OK(parsed.status());
  EXPECT_EQ(parsed->TSIGSecret, "ZW52");
  EXPECT_EQ(parsed->Zone, "example.");
  EXPECT_EQ(parsed->Args.Name, "host");
}

// A program can be started with a count of zero and just the terminating null. The parse must then
// succeed without reading a program name. Only the status is checked, since this overload also
// sees the real environment.
TEST(ParseOptionsTest, NoArgumentZero) {
  char* argv[] = {nullptr};
  ASSERT_OK(ParseOptions(0, argv).status());
}

// The help text for the program name "ifddns" at 80 columns.
const char* const HELP_80 = R"(Usage:
  ifddns [OPTIONS] [Name]

Application Options:
  -v, --verbose
      --watch                                           Watch for interface
                                                        changes
  -i, --interface=IFACE                                 Use address from
                                                        interface
      --interface-family=ipv4|ipv6|all                  Limit to interface
                                                        addreses of given family
      --server=HOST[:PORT]                              Server for UPDATE
                                                        query, default is
                                                        discovered from zone SOA
      --timeout=DURATION                                Timeout for sever
                                                        queries (default: 10s)
      --retry=DURATION                                  Retry interval,
                                                        increased for each
                                                        retry attempt (default:
                                                        30s)
      --tsig-name=FQDN
      --tsig-secret=BASE-64                             base64-encoded shared
                                                        TSIG secret key
                                                        [$TSIG_SECRET]
      --tsig-algorithm=hmac-{md5,sha1,sha256,sha512}
      --zone=FQDN                                       Zone to update, default
                                                        is derived from name
      --ttl=DURATION                                    TTL for updated records
                                                        (default: 60s)

Help Options:
  -h, --help                                            Show this help message

Arguments:
  Name:                                                 DNS Name to update
)";

// A command line that must end in the help text; the expected text is the same for all rows, so it
// is not part of the case.
struct HelpCase {
  const char* name;
  std::vector<std::string> args;
};

// Help takes effect at the point where it is read. Words after it are not examined, so the
// malformed "--timeout=x" behind "-h" goes unreported, and values before it do not alter the text:
// after "--timeout=5s" the help still says 10s. The "--" inside "--server=--" is a value and does
// not end the options, so the "--help" that follows is still recognised.
const HelpCase HELP_CASES[] = {
    {"long", {"--help"}},
    {"short", {"-h"}},
    {"in a cluster", {"-vh"}},
    {"later words not read", {"--help", "--bogus"}},
    {"after other options", {"--zone=x", "host", "-h", "--timeout=x"}},
    {"shows declared defaults", {"--timeout=5s", "--ttl=1s", "--help"}},
    {"after double dash value", {"--server=--", "--help"}},
};

TEST(ParseOptionsTest, HelpAt80Columns) {
  for (const HelpCase& c : HELP_CASES) {
    SCOPED_TRACE(c.name);
    // The variable is set on purpose: the help must show its name, [$TSIG_SECRET], and not the
    // secret it holds.
    Parsed run = parse(c.args, {{"TSIG_SECRET", "c2VjcmV0"}});
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.status().message(), HELP_80);
    // The text already ends in a newline and writing adds another, so the output closes with an
    // empty line. Help goes to standard output, although the Result is not ok.
    EXPECT_EQ(run.out, std::string(HELP_80) + "\n");
    EXPECT_EQ(run.err, "");
  }
}

// The help text of width columns whose option and argument lines have the
// given descriptions, one entry per line of each (an empty one is an empty
// line), laid out at the description column 56.
struct HelpLine {
  // Must be no longer than 56 characters if a description follows, because the padding is an
  // unsigned subtraction that would wrap round. The longest one used, the --tsig-algorithm line,
  // has 52.
  const char* left;
  // No entries at all means the line ends right after the left text, without padding, as for
  // --verbose.
  std::vector<const char*> description;
};

// Only pads and joins. Where the descriptions break is written out by hand in the tests, so the
// expected text does not repeat the wrapping logic it is meant to check.
std::string helpText(const std::vector<HelpLine>& options, const HelpLine& help,
                     const HelpLine& argument) {
  // Being constexpr and used only by value, this can be read inside the lambda below without a
  // capture.
  constexpr size_t COLUMN = 56;
  auto render = [](const HelpLine& l) {
    std::string s = l.left;
    for (size_t i = 0; i < l.description.size(); ++i) {
      std::string d = l.description[i];
      if (i == 0) {
        // The first description line shares the line with the left text: "      --watch" has 13
        // characters, so 43 spaces follow.
        s += std::string(COLUMN - s.size(), ' ') + d;
      } else {
        s += "\n";
        // An empty entry gets no padding, so it stands for a truly empty line rather than one of
        // 56 spaces.
        if (!d.empty()) s += std::string(COLUMN, ' ') + d;
      }
    }
    return s + "\n";
  };
  std::string out =
      "Usage:\n  ifddns [OPTIONS] [Name]\n\nApplication Options:\n";
  for (const HelpLine& l : options) out += render(l);
  // The leading newlines make the empty line between sections, since each rendered line already
  // ends in one of its own.
  out +=
      "\nHelp Options:\n" + render(help) + "\nArguments:\n" + render(argument);
  return out;
}

// 100 columns less the 56 before the descriptions leave 44 to wrap in. "Retry interval, increased
// for each retry" takes 40, and " attempt" would make it 48, so that word moves down.
TEST(ParseOptionsTest, HelpAt100Columns) {
  std::string want = helpText(
      {
          {"  -v, --verbose", {}},
          {"      --watch", {"Watch for interface changes"}},
          {"  -i, --interface=IFACE", {"Use address from interface"}},
          {"      --interface-family=ipv4|ipv6|all",
           {"Limit to interface addreses of given family"}},
          {"      --server=HOST[:PORT]",
           {"Server for UPDATE query, default is", "discovered from zone SOA"}},
          {"      --timeout=DURATION",
           {"Timeout for sever queries (default: 10s)"}},
          {"      --retry=DURATION",
           {"Retry interval, increased for each retry",
            "attempt (default: 30s)"}},
          {"      --tsig-name=FQDN", {}},
          {"      --tsig-secret=BASE-64",
           {"base64-encoded shared TSIG secret key", "[$TSIG_SECRET]"}},
          {"      --tsig-algorithm=hmac-{md5,sha1,sha256,sha512}", {}},
          // 44 characters: exactly the wrap width.
          {"      --zone=FQDN",
           {"Zone to update, default is derived from name"}},
          {"      --ttl=DURATION", {"TTL for updated records (default: 60s)"}},
      },
      {"  -h, --help", {"Show this help message"}},
      {"  Name:", {"DNS Name to update"}});
  Parsed run = parse({"--help"}, {}, 100);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.status().message(), want);
}

// At 60 columns only 4 would remain after column 56, yet the expected lines run to 10 characters,
// so the wrap width has a floor of 10. A word too long for it is cut after nine characters with a
// hyphen, then an empty line, then the rest: "base64-encoded" becomes "base64-en-", "" and
// "coded". Even the ten letters of "discovered" are cut, and its last letter then shares a line
// with "from".
TEST(ParseOptionsTest, HelpWrapsAtMinimumWidth) {
  std::string want = helpText(
      {
          {"  -v, --verbose", {}},
          {"      --watch", {"Watch for", "interface", "changes"}},
          {"  -i, --interface=IFACE", {"Use", "address", "from", "interface"}},
          {"      --interface-family=ipv4|ipv6|all",
           {"Limit to", "interface", "addreses", "of given", "family"}},
          {"      --server=HOST[:PORT]",
           {"Server", "for", "UPDATE", "query,", "default", "is", "discovere-",
            "", "d from", "zone SOA"}},
          {"      --timeout=DURATION",
           {"Timeout", "for sever", "queries", "(default:", "10s)"}},
          {"      --retry=DURATION",
           {"Retry", "interval,", "increased", "for each", "retry", "attempt",
            "(default:", "30s)"}},
          {"      --tsig-name=FQDN", {}},
          {"      --tsig-secret=BASE-64",
           {"base64-en-", "", "coded", "shared", "TSIG", "secret", "key",
            "[$TSIG_SE-", "", "CRET]"}},
          {"      --tsig-algorithm=hmac-{md5,sha1,sha256,sha512}", {}},
          {"      --zone=FQDN",
           {"Zone to", "update,", "default", "is", "derived", "from name"}},
          {"      --ttl=DURATION",
           {"TTL for", "updated", "records", "(default:", "60s)"}},
      },
      {"  -h, --help", {"Show this", "help", "message"}},
      {"  Name:", {"DNS Name", "to update"}});
  Parsed run = parse({"-h"}, {}, 60);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.status().message(), want);
  EXPECT_EQ(run.out, want + "\n");
}

// Checks the layout rule without fixed texts, over widths smaller than the description column
// itself, on both sides of 80, and well beyond it.
TEST(ParseOptionsTest, HelpLinesHaveNoTrailingSpaces) {
  for (int width : {1, 40, 60, 79, 80, 81, 100, 200}) {
    SCOPED_TRACE(width);
    Parsed run = parse({"--help"}, {}, width);
    const std::string& text = run.result.status().message();
    // Catches padding left behind an option that has no description, and on the empty lines that
    // follow a hyphenated cut.
    EXPECT_EQ(text.find(" \n"), std::string::npos);
    // With a newline at the very end, the search above covers the last line as well.
    EXPECT_EQ(text.back(), '\n');
  }
}

struct ProgramCase {
  const char* name;
  const char* argv0;
  // The second line of the help text, with its indent and without its newline.
  const char* usage;
};

// The program's name is the last component after trailing slashes are removed: "a/b//" becomes
// "a/b" and gives "b". An empty argument zero gives ".", and one made up of slashes gives a single
// "/", so the usage line is not left without a name.
const ProgramCase PROGRAM_CASES[] = {
    {"bare name", "ifddns", "  ifddns [OPTIONS] [Name]"},
    {"absolute path", "/usr/local/sbin/ifddns", "  ifddns [OPTIONS] [Name]"},
    {"relative path", "./build/ifddns", "  ifddns [OPTIONS] [Name]"},
    {"trailing slashes", "a/b//", "  b [OPTIONS] [Name]"},
    {"empty", "", "  . [OPTIONS] [Name]"},
    {"slashes only", "///", "  / [OPTIONS] [Name]"},
    {"root", "/", "  / [OPTIONS] [Name]"},
};

TEST(ParseOptionsTest, UsageNamesLastPathComponent) {
  for (const ProgramCase& c : PROGRAM_CASES) {
    SCOPED_TRACE(c.name);
    Parsed run = parse({"--help"}, {}, 80, c.argv0);
    ASSERT_FALSE(run.result.ok());
    const std::string& text = run.result.status().message();
    // "Usage:" and its newline take up positions 0 to 6, so searching from 7 finds the end of the
    // second line, and the cut keeps just the first two lines without the last newline.
    EXPECT_EQ(text.substr(0, text.find('\n', 7)),
              std::string("Usage:\n") + c.usage);
  }
}

// One accepted spelling and the number it must store.
struct FamilyCase {
  const char* text;
  int value;
};

// Each family has two spellings. The numbers are Linux's address family constants: 0 for
// AF_UNSPEC, 2 for AF_INET and 10 for AF_INET6. 0 is also the default, so "all" can undo an
// earlier restriction on the same command line.
const FamilyCase FAMILY_CASES[] = {
    {"all", 0},  {"unspec", 0}, {"inet", 2},
    {"ipv4", 2}, {"inet6", 10}, {"ipv6", 10},
};

TEST(FamilyTest, UnmarshalFlagStoresFamily) {
  for (const FamilyCase& c : FAMILY_CASES) {
    SCOPED_TRACE(c.text);
    Family f;
    // Starts from a number that no row expects. Otherwise "all" could pass without storing
    // anything, as the field may already be 0.
    f.value = 99;
    ASSERT_OK(f.UnmarshalFlag(c.text));
    EXPECT_EQ(f.value, c.value);
  }
}

// Matching is exact: case, a trailing space and the empty string all count as differences. The
// numbers are not accepted as input either, so "2" fails although "inet" stores 2.
TEST(FamilyTest, UnmarshalFlagRefusesOthers) {
  for (const char* text :
       {"IPv4", "ALL", "", "4", "2", "ipv4 ", "inet4", "-1"}) {
    SCOPED_TRACE(text);
    Family f;
    // The non-zero start shows that a refused text leaves the earlier value in place instead of
    // resetting it.
    f.value = 10;
    util::Status s = f.UnmarshalFlag(text);
    // The parser puts this text behind its own prefix with the flag's name, as the family rows of
    // INVALID_CASES show, so changing it changes those messages too.
    EXPECT_EQ(s.message(), std::string("Invalid --family=") + text);
    EXPECT_EQ(f.value, 10);
  }
}

// One accepted spelling and the full algorithm name it turns into.
struct AlgorithmCase {
  const char* text;
  const char* canonical;
};

// Each algorithm is accepted with and without "hmac-". The stored form is a domain name with its
// final dot, which is how TSIG names algorithms; for MD5 that is the longer
// "hmac-md5.sig-alg.reg.int.", so adding a dot to the input would not be enough.
const AlgorithmCase ALGORITHM_CASES[] = {
    {"md5", "hmac-md5.sig-alg.reg.int."},
    {"hmac-md5", "hmac-md5.sig-alg.reg.int."},
    {"sha1", "hmac-sha1."},
    {"hmac-sha1", "hmac-sha1."},
    {"sha256", "hmac-sha256."},
    {"hmac-sha256", "hmac-sha256."},
    {"sha512", "hmac-sha512."},
    {"hmac-sha512", "hmac-sha512."},
};

TEST(TSIGAlgorithmTest, UnmarshalFlagStoresCanonicalName) {
  for (const AlgorithmCase& c : ALGORITHM_CASES) {
    SCOPED_TRACE(c.text);
    TSIGAlgorithm a;
    ASSERT_OK(a.UnmarshalFlag(c.text));
    EXPECT_EQ(a.value, c.canonical);
  }
}

// The stored names are themselves refused, so the conversion works one way: a value that was
// already converted cannot be passed in again. "sha224" and "sha384" are real HMAC variants but
// not among the four supported here.
TEST(TSIGAlgorithmTest, UnmarshalFlagRefusesOthers) {
  for (const char* text :
       {"hmac-md5.sig-alg.reg.int.", "hmac-sha1.", "hmac-sha256.",
        "hmac-sha512.", "SHA1", "Hmac-sha1", "sha224", "sha384", "", "hmac-"}) {
    SCOPED_TRACE(text);
    // Starts from a valid name to show that a refusal leaves it alone. For "hmac-sha1." the value
    // would look the same if the text were accepted, so there the message check is the one that
    // tells.
    TSIGAlgorithm a{"hmac-sha1."};
    util::Status s = a.UnmarshalFlag(text);
    EXPECT_EQ(s.message(), std::string("Invalid --tsig-algorithm=") + text);
    EXPECT_EQ(a.value, "hmac-sha1.");
  }
}

}  // namespace
}  // namespace ifddns
