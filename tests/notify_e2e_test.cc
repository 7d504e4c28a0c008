// SPDX-License-Identifier: MIT
// The binary's reports to a service manager: a socket named in NOTIFY_SOCKET
// stands in for the manager, a real BIND in a network namespace for the
// update server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr auto STEP = 15s;

// The addresses of a "STATUS=published ..." report, or nothing for any other.
std::optional<std::vector<std::string>> Published(const std::string& report) {
  constexpr std::string_view PREFIX = "STATUS=published ";
  if (report.rfind(PREFIX, 0) != 0) return std::nullopt;
  std::istringstream words(report.substr(PREFIX.size()));
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    // Run under a service manager, the program would inherit the runner's.
    unsetenv("NOTIFY_SOCKET");
    char tmpl[] = "/tmp/ifddns-notify-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A path rather than an abstract name: abstract names belong to one
    // network namespace, and the program runs in another.
    manager = std::make_unique<util::UnixReceiver>(dir + "/notify");
    ASSERT_TRUE(manager->bound());
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, ServerKind::BIND);
    ASSERT_OK(server->Start());
    ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
    ASSERT_OK(ns.AddAddr(LINK, "2001:db8::10/64"));
  }
  void TearDown() override {
    manager.reset();
    if (!dir.empty()) rmdir(dir.c_str());
  }

  std::vector<std::string> argv(std::vector<std::string> extra) {
    std::vector<std::string> out = {IFDDNS_BINARY, "-i", LINK,
                                    "--server=127.0.0.1",
                                    "--tsig-algorithm=sha256"};
    out.insert(out.end(), extra.begin(), extra.end());
    out.push_back("host.zone.example");
    return out;
  }
  Env env() {
    return {{"TSIG_SECRET", HOST_KEY.secret},
            {"NOTIFY_SOCKET", dir + "/notify"}};
  }

  // Reads reports until one satisfies done; fails after a bounded number.
  std::string nextReport(const std::function<bool(const std::string&)>& done) {
    std::vector<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      std::optional<std::string> r = manager->Next(STEP);
      if (!r) break;
      if (done(*r)) return *r;
      seen.push_back(*r);
    }
    ADD_FAILURE() << "no such report; seen: " << ::testing::PrintToString(seen);
    return "";
  }

  std::string dir;
  std::unique_ptr<util::UnixReceiver> manager;
  Netns ns;
  std::unique_ptr<Server> server;
};

TEST_F(NotifyTest, WatchReportsReadinessAndEveryAttempt) {
  auto p =
      ns.Start(argv({"--watch", "--retry=100ms", "--timeout=200ms"}), env());
  ASSERT_OK(p.status());
  EXPECT_EQ(manager->Next(STEP), "READY=1");
  std::optional<std::string> first = manager->Next(STEP);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(Published(*first), ::testing::Optional(UnorderedElementsAre(
                                     "192.0.2.10", "2001:db8::10")));

  // A failed attempt names the failure and when the next one comes.
  ASSERT_OK(server->Stop());
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.11/24"));
  std::optional<std::string> failed = manager->Next(STEP);
  ASSERT_TRUE(failed.has_value());
  EXPECT_THAT(*failed, StartsWith("STATUS=update failed (retry=0), next "
                                  "attempt in 100ms: dns:Client.Exchange ... "
                                  "127.0.0.1:53: "));
  EXPECT_EQ(failed->find('\n'), std::string::npos);
  std::optional<std::string> again = manager->Next(STEP);
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(*again,
              StartsWith("STATUS=update failed (retry=1), next attempt in "
                         "200ms: "));

  ASSERT_OK(server->Start());
  std::string back =
      nextReport([](const std::string& r) { return Published(r).has_value(); });
  EXPECT_THAT(Published(back),
              ::testing::Optional(UnorderedElementsAre(
                  "192.0.2.10", "192.0.2.11", "2001:db8::10")));
  EXPECT_TRUE((*p)->Running());
}

TEST_F(NotifyTest, OneShotReportsToo) {
  auto run = ns.Run(argv({}), 30s, env());
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(0)) << run->err;
  EXPECT_EQ(manager->Next(STEP), "READY=1");
  std::optional<std::string> status = manager->Next(STEP);
  ASSERT_TRUE(status.has_value());
  EXPECT_THAT(Published(*status), ::testing::Optional(UnorderedElementsAre(
                                      "192.0.2.10", "2001:db8::10")));
  EXPECT_EQ(manager->Next(100ms), std::nullopt);
}

// The local sockets among a process's open descriptors.
size_t LocalSockets(pid_t pid) {
  std::set<std::string> local;
  std::ifstream unix("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(unix, line);  // the heading
  while (std::getline(unix, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    if (f.size() >= 7) local.insert("socket:[" + f[6] + "]");
  }
  size_t n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec);
    n += local.count(target);
  }
  return n;
}

TEST_F(NotifyTest, OpensALocalSocketOnlyForTheManager) {
  struct Case {
    const char* name;
    bool withManager;
    size_t want;
  };
  const Case cases[] = {{"NOTIFY_SOCKET set", true, 1},
                        {"NOTIFY_SOCKET unset", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e = env();
    if (!c.withManager) e.pop_back();
    auto p = ns.Start(argv({"--watch"}), e);
    ASSERT_OK(p.status());
    ASSERT_OK((*p)->WaitForLine("update answer", STEP).status());
    // The report follows the answer's log line; the socket stays open.
    if (c.withManager) {
      EXPECT_TRUE(manager->Next(STEP).has_value());
      EXPECT_TRUE(manager->Next(STEP).has_value());
    }
    EXPECT_EQ(LocalSockets((*p)->pid()), c.want);
    ASSERT_OK((*p)->Stop(5s).status());
  }
}

TEST_F(NotifyTest, NoReadinessWithoutTheInterface) {
  // A manager must not take a program that failed its start for a ready one.
  auto run = ns.Run({IFDDNS_BINARY, "-i", "nosuch0", "--server=127.0.0.1",
                     "host.zone.example"},
                    30s, env());
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(1));
  EXPECT_EQ(manager->Next(100ms), std::nullopt);
}

}  // namespace
}  // namespace harness
