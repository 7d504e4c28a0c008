// SPDX-License-Identifier: MIT
// The binary as a user runs it: real kernel interfaces in a private network
// namespace and real BIND, Knot, PowerDNS and YADIFA servers on its loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/harness.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Room for Knot, which now and then answers a second late.
constexpr auto STEP = 15s;
constexpr uid_t NOBODY_UID = 65534;

class ProgramTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, GetParam());
    ASSERT_OK(server->Start());
    // Something else at the name, which every update must remove.
    ASSERT_OK(server->AddRecord("host.zone.example. 300 TXT \"old\""));
    ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
    ASSERT_OK(ns.AddAddr(LINK, "2001:db8::10/64"));
  }

  std::vector<std::string> records() {
    util::Result<std::vector<std::string>> r = server->Records(HOST);
    EXPECT_OK(r.status());
    return r.ok() ? *r : std::vector<std::string>{};
  }

  // Starts a watch signed with the key named like the host.
  std::shared_ptr<Process> watch(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {IFDDNS_BINARY,
                                     "--watch",
                                     "-i",
                                     LINK,
                                     "--server=127.0.0.1",
                                     "--tsig-algorithm=sha256",
                                     "--retry=100ms"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("host.zone.example");
    auto p = ns.Start(argv, {{"TSIG_SECRET", HOST_KEY.secret}});
    EXPECT_OK(p.status());
    if (!p.ok()) return nullptr;
    EXPECT_OK((*p)->WaitForLine("update answer", STEP).status());
    return *p;
  }

  // Waits for the update that follows an accepted notification.
  void expectUpdate(Process& p) {
    ASSERT_OK(p.WaitForLine("addrs update...", STEP).status());
    ASSERT_OK(p.WaitForLine("update answer", STEP).status());
  }

  Netns ns;
  std::unique_ptr<Server> server;
};

TEST_P(ProgramTest, OneShotPublishesTheInterfaceAddresses) {
  auto run = ns.Run({IFDDNS_BINARY, "-i", LINK, "--tsig-algorithm=sha256",
                     "host.zone.example"},
                    30s, {{"TSIG_SECRET", HOST_KEY.secret}});
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(0)) << run->err;
  EXPECT_EQ(run->out, "");

  std::vector<std::string> lines = MessagesOf(run->err);
  // The worker's lines interleave with "wait..." in no fixed order.
  std::vector<std::string> main(lines);
  std::erase_if(main, [](const std::string& l) {
    return l == "update query..." || l == "update answer" ||
           l.find(": up ") != std::string::npos;
  });
  EXPECT_THAT(main,
              ElementsAre("discover server=ns1.zone.example.",
                          "using TSIG: host.zone.example (algo=hmac-sha256.)",
                          "update...", "wait...", "update done"));
  EXPECT_EQ(Count(lines, "update query..."), 1u);
  EXPECT_EQ(Count(lines, "update answer"), 1u);
  EXPECT_EQ(Count(lines, "AddrSet iface=veth0: up 192.0.2.10"), 1u);
  EXPECT_EQ(Count(lines, "AddrSet iface=veth0: up 2001:db8::10"), 1u);
  // Link-local addresses are neither logged nor published.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(": up ") != std::string::npos;
                          }),
            2);
  EXPECT_THAT(records(),
              UnorderedElementsAre("A 192.0.2.10", "AAAA 2001:db8::10"));
}

TEST_P(ProgramTest, EveryAlgorithmAndBothWaysOfGivingTheSecret) {
  for (const Key& key : KEYS) {
    for (bool viaEnv : {false, true}) {
      SCOPED_TRACE(std::string(key.algorithm) +
                   (viaEnv ? " via TSIG_SECRET" : " via flag"));
      std::string algo =
          std::string(key.algorithm).substr(std::string("hmac-").size());
      std::vector<std::string> argv = {IFDDNS_BINARY,
                                       "-i",
                                       LINK,
                                       "--server=127.0.0.1",
                                       "--tsig-name=" + std::string(key.name),
                                       "--tsig-algorithm=" + algo,
                                       "--ttl=90s",
                                       "host.zone.example"};
      Env env;
      if (viaEnv) {
        env.push_back({"TSIG_SECRET", key.secret});
      } else {
        argv.insert(argv.begin() + 1,
                    "--tsig-secret=" + std::string(key.secret));
      }
      ASSERT_OK(server->AddRecord("host.zone.example. 300 TXT \"old\""));
      auto run = ns.Run(argv, 30s, env);
      ASSERT_OK(run.status());
      EXPECT_EQ(run->exit, Exited(0)) << run->err;
      util::Result<std::vector<std::string>> r = server->RecordsWithTTL(HOST);
      ASSERT_OK(r.status());
      EXPECT_THAT(
          *r, UnorderedElementsAre("90 A 192.0.2.10", "90 AAAA 2001:db8::10"));
    }
  }
}

// PowerDNS is left out: it checks the request's MAC over the key name as it
// arrived, not in the lower-case form the others use, so it refuses a name
// in another case ("failed to validate" in its log).
class KeyNameCaseTest : public ProgramTest {};

TEST_P(KeyNameCaseTest, KeyNameInAnotherCase) {
  // The server knows the key in lower case and may answer in its own case;
  // the request still names the key as given.
  auto run = ns.Run({IFDDNS_BINARY, "-v", "-i", LINK, "--server=127.0.0.1",
                     "--tsig-name=Key-SHA256.", "--tsig-algorithm=sha256",
                     "--retry=100ms", "host.zone.example"},
                    STEP, {{"TSIG_SECRET", KEY_SHA256.secret}});
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(0)) << run->err;
  EXPECT_EQ(run->err.find(" error: "), std::string::npos) << run->err;
  EXPECT_NE(run->err.find("\n; Key-SHA256.\t0\tCLASS255\tTSIG\t"),
            std::string::npos)
      << run->err;
  EXPECT_THAT(records(),
              UnorderedElementsAre("A 192.0.2.10", "AAAA 2001:db8::10"));
}

TEST_P(ProgramTest, WrongSecretIsRetriedAndPublishesNothing) {
  auto p = ns.Start(
      {IFDDNS_BINARY, "-i", LINK, "--server=127.0.0.1",
       "--tsig-name=key-sha256.", "--tsig-algorithm=sha256", "--retry=100ms",
       std::string("--tsig-secret=") + WRONG_SECRET, "host.zone.example"});
  ASSERT_OK(p.status());
  auto failed = (*p)->WaitForLine("update (retry=0) error: ", STEP);
  ASSERT_OK(failed.status());
  EXPECT_NE(failed->find("dns:Client.Exchange ... 127.0.0.1:53: dns: "),
            std::string::npos)
      << *failed;
  ASSERT_OK((*p)->WaitForLine("update retry in 100ms...", STEP).status());
  ASSERT_OK((*p)->WaitForLine("update (retry=1) error: ", STEP).status());
  ASSERT_OK((*p)->WaitForLine("update retry in 200ms...", STEP).status());
  EXPECT_TRUE((*p)->Running());
  EXPECT_THAT(records(), ElementsAre("TXT \"old\""));
  for (const std::string& line : (*p)->Lines()) {
    EXPECT_EQ(line.find(WRONG_SECRET), std::string::npos) << line;
  }
  // Nor can other users read it off the running process's command line.
  std::ifstream cmdline("/proc/" + std::to_string((*p)->pid()) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)),
                   std::istreambuf_iterator<char>());
  EXPECT_NE(args.find("--tsig-secret="), std::string::npos);
  EXPECT_EQ(args.find(WRONG_SECRET), std::string::npos);
}

TEST_P(ProgramTest, RetriesUntilTheServerIsBack) {
  ASSERT_OK(server->Stop());
  auto p = ns.Start(
      {IFDDNS_BINARY, "-i", LINK, "--server=127.0.0.1", "--timeout=200ms",
       "--retry=200ms", "--tsig-algorithm=sha256", "host.zone.example"},
      {{"TSIG_SECRET", HOST_KEY.secret}});
  ASSERT_OK(p.status());
  for (const char* delay : {"200ms", "400ms", "600ms"}) {
    SCOPED_TRACE(delay);
    ASSERT_OK((*p)->WaitForLine(
                      " error: dns:Client.Exchange ... 127.0.0.1:53: ", STEP)
                  .status());
    ASSERT_OK(
        (*p)->WaitForLine(std::string("update retry in ") + delay + "...", STEP)
            .status());
  }
  ASSERT_OK(server->Start());
  auto exit = (*p)->Wait(30s);
  ASSERT_OK(exit.status());
  EXPECT_EQ(*exit, Exited(0));
  EXPECT_EQ(Message((*p)->Lines().back()), "update done");
  EXPECT_THAT(records(),
              UnorderedElementsAre("A 192.0.2.10", "AAAA 2001:db8::10"));
}

TEST_P(ProgramTest, WatchFollowsAddressChanges) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(records(),
              UnorderedElementsAre("A 192.0.2.10", "AAAA 2001:db8::10"));

  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.11/24"));
  expectUpdate(*p);
  EXPECT_THAT(records(), UnorderedElementsAre("A 192.0.2.10", "A 192.0.2.11",
                                              "AAAA 2001:db8::10"));

  ASSERT_OK(ns.DelAddr(LINK, "2001:db8::10/64"));
  expectUpdate(*p);
  EXPECT_THAT(records(), UnorderedElementsAre("A 192.0.2.10", "A 192.0.2.11"));

  // A link-local address still ends the wait; the records stay as they are.
  ASSERT_OK(ns.AddAddr(LINK, "fe80::1234/64"));
  expectUpdate(*p);
  EXPECT_THAT(records(), UnorderedElementsAre("A 192.0.2.10", "A 192.0.2.11"));

  // Changes on the other end of the pair are not ours. The next change of our
  // own proves by the count of updates that they caused none.
  size_t before = Count(p->Lines(), "addrs update...");
  ASSERT_OK(ns.AddAddr(PEER_LINK, "198.51.100.1/24"));
  ASSERT_OK(ns.AddAddr(PEER_LINK, "2001:db8:1::1/64"));
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.12/24"));
  expectUpdate(*p);
  EXPECT_EQ(Count(p->Lines(), "addrs update..."), before + 1);
  EXPECT_THAT(records(), UnorderedElementsAre("A 192.0.2.10", "A 192.0.2.11",
                                              "A 192.0.2.12"));
  EXPECT_TRUE(p->Running());
}

TEST_P(ProgramTest, WatchFollowsAnInterfaceCreatedAgain) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(ns.Ip({"link", "del", LINK}));
  ASSERT_OK(p->WaitForLine("AddrSet iface=veth0: deleted", STEP).status());
  ASSERT_OK(p->WaitForLine("update answer", STEP).status());
  EXPECT_THAT(records(), IsEmpty());

  // A reconnect: the same name, a new index, a new address.
  ASSERT_OK(
      ns.Ip({"link", "add", LINK, "type", "veth", "peer", "name", PEER_LINK}));
  ASSERT_OK(p->WaitForLine("AddrSet iface=veth0: new index ", STEP).status());
  ASSERT_OK(p->WaitForLine("update answer", STEP).status());
  ASSERT_OK(ns.LinkUp(LINK));
  ASSERT_OK(ns.LinkUp(PEER_LINK));
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.30/24"));
  ASSERT_OK(
      p->WaitForLine("AddrSet iface=veth0: up 192.0.2.30", STEP).status());
  // Coming up was an update of its own, which may still be answered after
  // this line: wait for all.
  ASSERT_OK(p->WaitForLine("addrs update...", STEP).status());
  ASSERT_OK(WaitForUpdates(*p, 0, STEP));
  EXPECT_THAT(records(), ElementsAre("A 192.0.2.30"));

  ASSERT_OK(ns.AddAddr(LINK, "2001:db8::30/64"));
  ASSERT_OK(
      p->WaitForLine("AddrSet iface=veth0: up 2001:db8::30", STEP).status());
  ASSERT_OK(p->WaitForLine("addrs update...", STEP).status());
  ASSERT_OK(WaitForUpdates(*p, 0, STEP));
  EXPECT_THAT(records(),
              UnorderedElementsAre("A 192.0.2.30", "AAAA 2001:db8::30"));
  EXPECT_TRUE(p->Running());
}

TEST_P(ProgramTest, WatchIgnoresTheOtherFamily) {
  std::shared_ptr<Process> p = watch({"--interface-family=ipv4"});
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(records(), ElementsAre("A 192.0.2.10"));
  size_t before = Count(p->Lines(), "addrs update...");
  ASSERT_OK(ns.AddAddr(LINK, "2001:db8::20/64"));
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.20/24"));
  expectUpdate(*p);
  EXPECT_EQ(Count(p->Lines(), "addrs update..."), before + 1);
  EXPECT_THAT(records(), UnorderedElementsAre("A 192.0.2.10", "A 192.0.2.20"));
}

// What is published follows the link: down publishes nothing at once, up
// the set again, each without waiting for an address change.
TEST_P(ProgramTest, LinkDownAndUpArePublished) {
  // IPv4 only: taking the link down removes its IPv6 addresses, and each of
  // those removals would be an address change of its own.
  std::shared_ptr<Process> p = watch({"--interface-family=ipv4"});
  ASSERT_NE(p, nullptr);
  ASSERT_OK(ns.LinkDown(LINK));
  ASSERT_OK(WaitForUpdates(*p, 1, STEP));
  EXPECT_THAT(records(), IsEmpty());

  // An address change while down publishes what a down link has: nothing.
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.21/24"));
  ASSERT_OK(WaitForUpdates(*p, 2, STEP));
  EXPECT_THAT(records(), IsEmpty());

  // Up, then an address: whichever of the two is read first, the last
  // update holds both.
  ASSERT_OK(ns.LinkUp(LINK));
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.22/24"));
  ASSERT_OK(WaitForUpdates(*p, 4, STEP));
  EXPECT_EQ(Count(p->Lines(), "addrs update..."), 4u);
  EXPECT_THAT(records(), UnorderedElementsAre("A 192.0.2.10", "A 192.0.2.21",
                                              "A 192.0.2.22"));
}

TEST_P(ProgramTest, VerboseLogsWholeMessages) {
  auto run = ns.Run({IFDDNS_BINARY, "-v", "-i", LINK, "--server=127.0.0.1",
                     "--tsig-algorithm=sha256", "host.zone.example"},
                    30s, {{"TSIG_SECRET", HOST_KEY.secret}});
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(0)) << run->err;
  const std::string& err = run->err;
  // Each dump is one entry: its first line carries the date, the rest none.
  std::smatch m;
  std::regex query(
      R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d update query:\n;; opcode: UPDATE, status: NOERROR, id: (\d+)\n)"
      R"(;; flags:; QUERY: 1, ANSWER: 0, AUTHORITY: 3, ADDITIONAL: 1\n\n)"
      R"(;; QUESTION SECTION:\n;zone\.example\.\tIN\t SOA\n\n)"
      R"(;; AUTHORITY SECTION:\nhost\.zone\.example\.\t0\tCLASS255\tANY\t\n)"
      R"(host\.zone\.example\.\t60\tIN\tA{1,4}\t[0-9a-f.:]+\nhost\.zone\.example\.\t60\tIN\tA{1,4}\t[0-9a-f.:]+\n\n)"
      R"(;; ADDITIONAL SECTION:\n\n;; TSIG PSEUDOSECTION:\n)"
      R"(; host\.zone\.example\.\t0\tCLASS255\tTSIG\t hmac-sha256\. \d{14} 300 0  (\d+) 0 0 \n)"
      R"(\d{4}/)");
  ASSERT_TRUE(std::regex_search(err, m, query)) << err;
  EXPECT_EQ(m[2], m[3]);  // the original ID is the message's own
  std::string id = m[2];
  // YADIFA echoes the update section in its answer, the others do not.
  const bool echoes = GetParam() == ServerKind::YADIFA;
  std::regex answer(
      R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d update answer:\n;; opcode: UPDATE, status: NOERROR, id: )" +
      id +
      // PowerDNS marks its answer authoritative, the others do not.
      R"(\n;; flags: qr( aa)?; QUERY: 1, ANSWER: 0, AUTHORITY: )" +
      (echoes ? "3" : "0") +
      R"(, ADDITIONAL: 1\n\n)"
      R"(;; QUESTION SECTION:\n;zone\.example\.\tIN\t SOA\n\n)" +
      (echoes
           ? R"(;; AUTHORITY SECTION:\nhost\.zone\.example\.\t0\tCLASS255\tANY\t\n)"
             R"(host\.zone\.example\.\t60\tIN\tA{1,4}\t[0-9a-f.:]+\nhost\.zone\.example\.\t60\tIN\tA{1,4}\t[0-9a-f.:]+\n\n)"
           : "") +
      R"(;; ADDITIONAL SECTION:\n\n)"
      R"(;; TSIG PSEUDOSECTION:\n; host\.zone\.example\.\t0\tCLASS255\tTSIG\t hmac-sha256\. )"
      R"(\d{14} 300 32 [0-9A-F]{64} )" +
      id + R"( 0 0 \n)");
  EXPECT_TRUE(std::regex_search(err, answer)) << err;
  EXPECT_EQ(err.find("update query..."), std::string::npos);
  EXPECT_EQ(err.find(HOST_KEY.secret), std::string::npos);
}

// The owner of /proc/PID/status: the process's own user while it is dumpable,
// root once it is not. The program runs as nobody so that the two differ.
TEST(HardeningTest, OnlyAProcessHoldingASecretIsNotDumpable) {
  HARNESS_REQUIRE_ROOT();
  Netns ns;
  ASSERT_OK(ns.Open());
  // A copy that nobody can reach, wherever the build tree lives.
  char dir[] = "/tmp/ifddns-dumpable-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } cleanup{dir};
  const std::string binary = std::string(dir) + "/ifddns";
  std::filesystem::copy_file(IFDDNS_BINARY, binary);
  ASSERT_EQ(chmod(dir, 0755), 0);
  const struct {
    const char* name;
    Env env;
    uid_t owner;
  } cases[] = {
      {"with a secret", {{"TSIG_SECRET", HOST_KEY.secret}}, 0},
      {"without one", {}, NOBODY_UID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No server listens, so the run stays in its retries.
    auto p = ns.Start(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
         binary, "-i", LINK, "--server=127.0.0.1", "--retry=100ms",
         "--tsig-algorithm=sha256", "host.zone.example"},
        c.env);
    ASSERT_OK(p.status());
    ASSERT_OK((*p)->WaitForLine("update (retry=0) error: ", STEP).status());
    struct stat st;
    ASSERT_EQ(
        stat(("/proc/" + std::to_string((*p)->pid()) + "/status").c_str(), &st),
        0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_TRUE((*p)->Running());
    ASSERT_OK((*p)->Stop(5s).status());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramTest,
                         ::testing::ValuesIn(SERVER_KINDS), ServerParamName);
INSTANTIATE_TEST_SUITE_P(Servers, KeyNameCaseTest,
                         ::testing::Values(ServerKind::BIND, ServerKind::KNOT,
                                           ServerKind::YADIFA),
                         ServerParamName);

}  // namespace
}  // namespace harness
