// SPDX-License-Identifier: MIT
// The binary's start-up as users meet it: durations that make no sense are
// refused before anything is touched, and a service manager's socket whose
// path fills the whole socket address is used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/harness.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr auto STEP = 15s;

// A retry of zero sent the server thousands of UPDATEs a second, a time-out of
// zero failed every attempt at once, and a TTL of -1s went out as 4294967295.
TEST(ProgramStartupTest, RefusesDurationsThatMakeNoSense) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--retry=0s"},
       "invalid argument for flag `--retry' (expected duration): \"0s\" is not "
       "a positive duration"},
      {{"--timeout=0"},
       "invalid argument for flag `--timeout' (expected duration): \"0\" is "
       "not a positive duration"},
      {{"--ttl=-1s"},
       "invalid argument for flag `--ttl' (expected duration): \"-1s\" is not "
       "a TTL of 0 to 2147483647 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {IFDDNS_BINARY, "-i", "lo",
                                     "--server=127.0.0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("host.zone.example");
    auto run = RunCommand(argv, STEP);
    ASSERT_OK(run.status());
    EXPECT_EQ(run->exit, Exited(1));
    EXPECT_EQ(run->out, "");
    std::vector<std::string> lines = MessagesOf(run->err);
    EXPECT_THAT(lines, ElementsAre(c.message,
                                   std::string("flags.Parse: ") + c.message));
  }
}

// 107 octets and the terminating NUL fill sun_path, and systemd hands out
// such paths.
TEST(ProgramStartupTest, NotifySocketOfTheLongestPath) {
  HARNESS_REQUIRE_ROOT();
  unsetenv("NOTIFY_SOCKET");
  char tmpl[] = "/tmp/ifddns-startup-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string path = dir + "/";
  path.append(sizeof(sockaddr_un::sun_path) - 1 - path.size(), 'n');
  ASSERT_EQ(path.size(), 107u);
  {
    util::UnixReceiver manager(path);
    ASSERT_TRUE(manager.bound());
    Netns ns;
    ASSERT_OK(ns.Open());
    Server server(ns, ServerKind::BIND);
    ASSERT_OK(server.Start());
    ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
    auto run = ns.Run(
        {IFDDNS_BINARY, "-i", LINK, "--server=127.0.0.1",
         "--tsig-algorithm=sha256", "host.zone.example"},
        STEP, {{"TSIG_SECRET", HOST_KEY.secret}, {"NOTIFY_SOCKET", path}});
    ASSERT_OK(run.status());
    EXPECT_EQ(run->exit, Exited(0)) << run->err;
    EXPECT_EQ(manager.Next(STEP), "READY=1");
    EXPECT_EQ(manager.Next(STEP), "STATUS=published 192.0.2.10");
  }
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace harness
