// SPDX-License-Identifier: MIT
// A cross-built binary, run under its emulator, against the real BIND in a
// private network namespace: what a user of that target sees must be what
// the host build shows. IFDDNS_TARGET_COMMAND holds the command that runs it,
// words split at spaces (for example "qemu-arm-static build-armhf/ifddns");
// scripts/test sets it for each emulated target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/harness.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// Emulation makes a start-up take about ten times as long.
constexpr auto STEP = 30s;

class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* command = std::getenv("IFDDNS_TARGET_COMMAND");
    ASSERT_NE(command, nullptr) << "IFDDNS_TARGET_COMMAND is not set";
    std::istringstream words(command);
    for (std::string w; words >> w;) target.push_back(w);
    ASSERT_FALSE(target.empty());
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, ServerKind::BIND);
    ASSERT_OK(server->Start());
    ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
    ASSERT_OK(ns.AddAddr(LINK, "2001:db8::10/64"));
  }

  // The target's command line, or the host build's when host is set.
  std::vector<std::string> argv(const std::vector<std::string>& args,
                                bool host = false) {
    std::vector<std::string> out =
        host ? std::vector<std::string>{IFDDNS_BINARY} : target;
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  std::vector<std::string> records() {
    util::Result<std::vector<std::string>> r = server->Records(HOST);
    EXPECT_OK(r.status());
    return r.ok() ? *r : std::vector<std::string>{};
  }

  std::vector<std::string> target;
  Netns ns;
  std::unique_ptr<Server> server;
};

// The log of a one-shot run, its lines sorted: the worker's interleave with
// the main thread's in no fixed order.
std::vector<std::string> sortedMessages(const std::string& err) {
  std::vector<std::string> lines = MessagesOf(err);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(TargetTest, OneShotTSIGPublishLogsAsTheHostBuild) {
  const std::vector<std::string> args = {"-i", LINK, "--tsig-algorithm=sha256",
                                         "host.zone.example"};
  const Env env = {{"TSIG_SECRET", HOST_KEY.secret}};
  auto run = ns.Run(argv(args), STEP, env);
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(0)) << run->err;
  EXPECT_EQ(run->out, "");
  EXPECT_THAT(records(),
              UnorderedElementsAre("A 192.0.2.10", "AAAA 2001:db8::10"));

  auto host = ns.Run(argv(args, true), STEP, env);
  ASSERT_OK(host.status());
  EXPECT_EQ(run->exit, host->exit);
  EXPECT_EQ(sortedMessages(run->err), sortedMessages(host->err));
}

TEST_F(TargetTest, WatchFollowsAnAddressChange) {
  auto started = ns.Start(
      argv({"--watch", "-i", LINK, "--server=127.0.0.1",
            "--tsig-algorithm=sha256", "--retry=1s", "host.zone.example"}),
      {{"TSIG_SECRET", HOST_KEY.secret}});
  ASSERT_OK(started.status());
  Process& p = **started;
  ASSERT_OK(p.WaitForLine("update answer", STEP).status());
  EXPECT_THAT(records(),
              UnorderedElementsAre("A 192.0.2.10", "AAAA 2001:db8::10"));

  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.11/24"));
  ASSERT_OK(p.WaitForLine("AddrSet iface=veth0: up 192.0.2.11", STEP).status());
  ASSERT_OK(p.WaitForLine("addrs update...", STEP).status());
  ASSERT_OK(p.WaitForLine("update answer", STEP).status());
  EXPECT_THAT(records(), UnorderedElementsAre("A 192.0.2.10", "A 192.0.2.11",
                                              "AAAA 2001:db8::10"));

  ASSERT_OK(ns.DelAddr(LINK, "2001:db8::10/64"));
  ASSERT_OK(p.WaitForLine("addrs update...", STEP).status());
  ASSERT_OK(p.WaitForLine("update answer", STEP).status());
  EXPECT_THAT(records(), UnorderedElementsAre("A 192.0.2.10", "A 192.0.2.11"));

  auto exit = p.Stop(5s);
  ASSERT_OK(exit.status());
  EXPECT_EQ(*exit, Signaled(SIGTERM));
}

}  // namespace
}  // namespace harness
