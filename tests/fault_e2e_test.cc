// SPDX-License-Identifier: MIT
// The binary against real servers that misbehave: packets lost on the way
// (nftables in the test namespace), a server stopped for a while, a server
// frozen with SIGSTOP. Whatever happens on the way, the server must end up
// with exactly the interface's addresses, and nothing may claim success
// early.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/harness.h"
#include "util/strfmt.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

// Room for Knot, which now and then answers a second late.
constexpr auto STEP = 15s;
// How long the records may take to settle once the fault is over.
constexpr auto SETTLE = 30s;
constexpr auto POLL = 100ms;

// Drops 30 % of the DNS datagrams in either direction; zone transfers run
// over TCP and see every packet.
constexpr char LOSS_RULES[] =
    "table inet ifddns_faults {\n"
    "  chain input {\n"
    "    type filter hook input priority 0; policy accept;\n"
    "    udp dport 53 numgen random mod 100 < 30 drop\n"
    "    udp sport 53 numgen random mod 100 < 30 drop\n"
    "  }\n"
    "}\n";

class FaultTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, GetParam());
    ASSERT_OK(server->Start());
    ASSERT_OK(server->AddRecord("host.zone.example. 300 TXT \"old\""));
    addAddr("192.0.2.10/24");
  }

  void addAddr(const std::string& prefix) {
    ASSERT_OK(ns.AddAddr(LINK, prefix));
    want.push_back(recordOf(prefix));
  }
  void delAddr(const std::string& prefix) {
    ASSERT_OK(ns.DelAddr(LINK, prefix));
    std::erase(want, recordOf(prefix));
  }

  // Twenty changes, quickly one after the other: fifteen addresses of both
  // families added, five of them removed again.
  void changeAddresses() {
    for (int i = 0; i < 15; ++i) {
      addAddr(i % 2 == 0 ? util::StrFormat("192.0.2.%d/24", 100 + i)
                         : util::StrFormat("2001:db8::%d/64", 100 + i));
    }
    for (int i = 0; i < 5; ++i) {
      delAddr(i % 2 == 0 ? util::StrFormat("192.0.2.%d/24", 100 + i)
                         : util::StrFormat("2001:db8::%d/64", 100 + i));
    }
  }

  util::Status nft(const std::vector<std::string>& args,
                   std::string stdinText = {}) {
    std::vector<std::string> argv = {"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    util::Result<RunResult> r = ns.Run(argv, STEP, {}, std::move(stdinText));
    if (!r.ok()) return r.status();
    if (r->exit != Exited(0)) return util::Errorf("nft: %s", r->err.c_str());
    return {};
  }
  util::Status loseDatagrams() { return nft({"-f", "-"}, LOSS_RULES); }
  util::Status endLoss() {
    return nft({"delete", "table", "inet", "ifddns_faults"});
  }

  // Polls the zone until the name holds exactly the wanted records, and
  // returns what it holds last.
  std::vector<std::string> settled() {
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> got;
    for (auto end = std::chrono::steady_clock::now() + SETTLE;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(POLL)) {
      util::Result<std::vector<std::string>> r = server->Records(HOST);
      if (!r.ok()) continue;
      got = *r;
      if (got == sorted) break;
    }
    return got;
  }

  std::shared_ptr<Process> watch() {
    auto p = ns.Start({IFDDNS_BINARY, "--watch", "-i", LINK,
                       "--server=127.0.0.1", "--tsig-algorithm=sha256",
                       "--timeout=200ms", "--retry=100ms", "host.zone.example"},
                      {{"TSIG_SECRET", HOST_KEY.secret}});
    EXPECT_OK(p.status());
    return p.ok() ? *p : nullptr;
  }

  // Ends a watch that must still run and must never have claimed to be done.
  void expectCleanEnd(Process& p) {
    EXPECT_TRUE(p.Running());
    util::Result<ExitStatus> exit = p.Stop(5s);
    ASSERT_OK(exit.status());
    EXPECT_EQ(*exit, Signaled(SIGTERM));
    EXPECT_EQ(Count(p.Lines(), "update done"), 0u);
  }

  static std::string recordOf(const std::string& prefix) {
    std::string ip = prefix.substr(0, prefix.find('/'));
    return (ip.find(':') == std::string::npos ? "A " : "AAAA ") + ip;
  }

  Netns ns;
  std::unique_ptr<Server> server;
  std::vector<std::string> want;  // the records the interface's addresses make
};

TEST_P(FaultTest, LossWhileAddressesChange) {
  ASSERT_OK(loseDatagrams());
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  changeAddresses();
  EXPECT_THAT(settled(), UnorderedElementsAreArray(want));
  expectCleanEnd(*p);
}

TEST_P(FaultTest, OneShotUnderLossSaysDoneOnlyWhenDone) {
  addAddr("2001:db8::10/64");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // Something for the update to remove, put there while nothing is lost.
    ASSERT_OK(server->AddRecord("host.zone.example. 300 TXT \"old\""));
    ASSERT_OK(loseDatagrams());
    auto r = ns.Run({IFDDNS_BINARY, "-i", LINK, "--server=127.0.0.1",
                     "--tsig-algorithm=sha256", "--timeout=200ms",
                     "--retry=100ms", "host.zone.example"},
                    SETTLE, {{"TSIG_SECRET", HOST_KEY.secret}});
    ASSERT_OK(r.status());
    EXPECT_EQ(r->exit, Exited(0)) << r->err;
    EXPECT_EQ(MessagesOf(r->err).back(), "update done");
    // Done means on the server already: no waiting here.
    util::Result<std::vector<std::string>> records = server->Records(HOST);
    ASSERT_OK(records.status());
    EXPECT_THAT(*records, UnorderedElementsAreArray(want));
    ASSERT_OK(endLoss());
  }
}

TEST_P(FaultTest, ServerStoppedForSeveralRetries) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(p->WaitForLine("update answer", STEP).status());
  ASSERT_OK(server->Stop());
  changeAddresses();
  ASSERT_OK(p->WaitForLine("update retry in 400ms...", STEP).status());
  ASSERT_OK(server->Start());
  EXPECT_THAT(settled(), UnorderedElementsAreArray(want));
  expectCleanEnd(*p);
}

TEST_P(FaultTest, FrozenServerWhileAddressesChange) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(p->WaitForLine("update answer", STEP).status());
  ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
  changeAddresses();
  util::Status retried =
      p->WaitForLine("update retry in 300ms...", STEP).status();
  ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
  ASSERT_OK(retried);
  EXPECT_THAT(settled(), UnorderedElementsAreArray(want));
  expectCleanEnd(*p);
}

// A one-shot run writes its lines in batches; what it has logged must be out
// before it waits for the answer and before it sleeps to retry, or a user
// watching a hung run would see nothing. The query line is awaited well
// within the time-out: held back, it would come only with the retry's line.
TEST_P(FaultTest, OneShotShowsItsLinesWhileItWaits) {
  ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
  auto p = ns.Start({IFDDNS_BINARY, "-i", LINK, "--server=127.0.0.1",
                     "--tsig-algorithm=sha256", "--timeout=6s", "--retry=1h",
                     "host.zone.example"},
                    {{"TSIG_SECRET", HOST_KEY.secret}});
  util::Status query =
      p.ok() ? (*p)->WaitForLine("update query...", 3s).status() : p.status();
  util::Status retry =
      query.ok() ? (*p)->WaitForLine("update retry in 1h0m0s...", STEP).status()
                 : query;
  ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
  ASSERT_OK(query);
  ASSERT_OK(retry);
  EXPECT_TRUE((*p)->Running());
  ASSERT_OK((*p)->Stop(5s).status());
}

INSTANTIATE_TEST_SUITE_P(Servers, FaultTest, ::testing::ValuesIn(SERVER_KINDS),
                         ServerParamName);

}  // namespace
}  // namespace harness
