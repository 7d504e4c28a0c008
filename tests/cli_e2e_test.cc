// SPDX-License-Identifier: MIT
// Start-up of the binary: the command line, the fatal start-up errors and
// their exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e_util.h"
#include "tests/harness.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Help takes the same path as a parse error: the text goes to standard output, is logged again as
// a fatal flags.Parse entry on standard error, and the exit status is 1 rather than 0.
TEST(CommandLineTest, HelpGoesToStandardOutputAndExitsOne) {
  // -vh bundles two short flags, so help must also be found behind another flag in the same word.
  for (const char* flag : {"--help", "-h", "-vh"}) {
    SCOPED_TRACE(flag);
    auto run = RunCommand({IFDDNS_BINARY, flag}, 10s);
    ASSERT_OK(run.status());
    EXPECT_EQ(run->exit, Exited(1));
    EXPECT_THAT(
        run->out,
        StartsWith(
            "Usage:\n  ifddns [OPTIONS] [Name]\n\nApplication Options:\n"));
    // The help text, then the one empty line that ends standard output.
    ASSERT_GE(run->out.size(), 2u);
    // The expected ending is 20 characters long, 18 of text and two newlines, which is where the
    // 20 comes from.
    EXPECT_EQ(run->out.substr(run->out.size() - 20), "DNS Name to update\n\n");
    // The fatal entry carries the whole help text once more.
    std::string help = run->out.substr(0, run->out.size() - 1);
    // Only the first line of the entry carries the time stamp, so the first line is cut out and
    // stripped by itself.
    EXPECT_EQ(Message(run->err.substr(0, run->err.find('\n'))),
              "flags.Parse: Usage:");
    // "flags.Parse: " is 13 characters, so the comparison starts at "Usage:". It runs to the end
    // of standard error, so nothing may be logged after the help text.
    EXPECT_EQ(run->err.substr(run->err.find("flags.Parse: ") + 13), help);
  }
}

TEST(CommandLineTest, BadWordsAreReportedTwiceAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus", "--help"}, "unknown flag `bogus'"},
      {{"--verbose=true"}, "bool flag `-v, --verbose' cannot have an argument"},
      {{"--timeout"}, "expected argument for flag `--timeout'"},
      {{"--interface", "-1"},
       "expected argument for flag `-i, --interface', but got option `-1'"},
      {{"--server", "--"},
       "expected argument for flag `--server', but got double dash `--'"},
      {{"--interface-family=IPv4"},
       "invalid argument for flag `--interface-family' (expected "
       "ipv4|ipv6|all): Invalid "
       "--family=IPv4"},
  };
  // In the first case --help follows the unknown flag: the parse error wins, and the empty
  // standard output checked below shows that no help was printed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {IFDDNS_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunCommand(argv, 10s);
    // A failed ASSERT leaves the whole test, so later cases do not run; the EXPECTs below let the
    // loop go on.
    ASSERT_OK(run.status());
    EXPECT_EQ(run->exit, Exited(1));
    EXPECT_EQ(run->out, "");
    EXPECT_THAT(
        MessagesOf(run->err),
        ElementsAre(c.message, std::string("flags.Parse: ") + c.message));
  }
}

// An empty command line parses without error, so the message comes once, under init, and not twice
// as a parse error does.
TEST(CommandLineTest, MissingNameIsFatal) {
  auto run = RunCommand({IFDDNS_BINARY}, 10s);
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(1));
  EXPECT_THAT(MessagesOf(run->err), ElementsAre("init: Missing name"));
}

TEST(StartUpTest, FatalErrorsInANamespace) {
  HARNESS_REQUIRE_ROOT();
  Netns ns;
  // Nothing answers on this resolver, and it fails at once.
  ASSERT_OK(ns.Open("nameserver 127.0.0.1\noptions timeout:1\n"));
  // The cases with --server get past discovery and fail at the interface; without -i the interface
  // name in the message is empty. The bare "host" has no dot, hence no zone, and fails before any
  // query.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> messages;
  } cases[] = {
      {{"-i", "nosuch0", "--server=127.0.0.1", "host.zone.example"},
       {"addrs scan: netlink.LinkByName nosuch0: Link not found"}},
      {{"--server=127.0.0.1", "host.zone.example"},
       {"addrs scan: netlink.LinkByName : Link not found"}},
      {{"--tsig-name=dyn", "--tsig-secret=c2VjcmV0", "-i", "nosuch0",
        "--server=::1", "host.zone.example"},
       {"using TSIG: dyn (algo=hmac-sha1.)",
        "addrs scan: netlink.LinkByName nosuch0: Link not found"}},
      {{"host"}, {"init: Missing zone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.back());
    std::vector<std::string> argv = {IFDDNS_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = ns.Run(argv, 10s);
    ASSERT_OK(run.status());
    EXPECT_EQ(run->exit, Exited(1));
    // The whole list is compared, so an additional line or another order fails too, such as the
    // TSIG line coming after the scan error.
    EXPECT_EQ(MessagesOf(run->err), c.messages);
  }

  // Without --server the run has to ask the resolver set above, so this one fails in discovery and
  // not at the interface.
  auto run = ns.Run({IFDDNS_BINARY, "-i", LINK, "host.zone.example"}, 10s);
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(1));
  std::vector<std::string> lines = MessagesOf(run->err);
  ASSERT_EQ(lines.size(), 2u) << run->err;
  EXPECT_THAT(lines[0], StartsWith("query 127.0.0.1: "));
  EXPECT_EQ(lines[1], "init: Failed to discver server");
}

TEST(StartUpTest, DiscoversTheServerFromTheZoneSOA) {
  HARNESS_REQUIRE_ROOT();
  for (ServerKind kind : SERVER_KINDS) {
    SCOPED_TRACE(ServerKindName(kind));
    // Each kind of server gets a fresh namespace. It is declared before the server that runs in
    // it, so the server is destroyed first.
    Netns ns;
    ASSERT_OK(ns.Open());
    Server server(ns, kind);
    ASSERT_OK(server.Start());
    // The interface is missing on purpose: the run ends right after start-up.
    auto run =
        ns.Run({IFDDNS_BINARY, "-i", "nosuch0", "host.zone.example"}, 20s);
    ASSERT_OK(run.status());
    EXPECT_THAT(
        MessagesOf(run->err),
        ElementsAre("discover server=ns1.zone.example.",
                    "addrs scan: netlink.LinkByName nosuch0: Link not found"));

    // A resolver that refuses is logged as listed and the next one asked; an
    // IPv6 literal is asked in brackets at port 53.
    ASSERT_OK(ns.SetResolvConf("nameserver 127.0.0.2\nnameserver ::1\n"));
    run = ns.Run({IFDDNS_BINARY, "-i", "nosuch0", "host.zone.example"}, 20s);
    ASSERT_OK(run.status());
    std::vector<std::string> lines = MessagesOf(run->err);
    ASSERT_EQ(lines.size(), 3u) << run->err;
    EXPECT_THAT(lines[0], StartsWith("query 127.0.0.2: read udp 127.0.0.1:"));
    EXPECT_THAT(lines[0], EndsWith("->127.0.0.2:53: Connection refused"));
    EXPECT_EQ(lines[1], "discover server=ns1.zone.example.");
  }
}

}  // namespace
}  // namespace harness
