// SPDX-License-Identifier: MIT
#include "tests/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "util/strfmt.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// Processes: these run on the host and need no privilege.

TEST(ProcessTest, WaitForLineResumesAfterPreviousMatch) {
  auto p = Process::Start(
      {"sh", "-c", "echo one >&2; echo two >&2; echo one again >&2"});
  ASSERT_OK(p.status());
  auto first = (*p)->WaitForLine("one", 5s);
  ASSERT_OK(first.status());
  EXPECT_EQ(*first, "one");
  auto second = (*p)->WaitForLine("one", 5s);
  ASSERT_OK(second.status());
  EXPECT_EQ(*second, "one again");
  auto exit = (*p)->Wait(5s);
  ASSERT_OK(exit.status());
  EXPECT_EQ(*exit, Exited(0));
  EXPECT_THAT((*p)->Lines(), ElementsAre("one", "two", "one again"));
}

TEST(ProcessTest, SkipToEndIgnoresEarlierLines) {
  // "read x" holds back "new" until the stdin text arrives, so the reader thread has to deliver it
  // first.
  auto p = Process::Start({"sh", "-c", "echo old >&2; read x; echo new >&2"},
                          {}, "go\n");
  ASSERT_OK(p.status());
  ASSERT_OK((*p)->WaitForLine("new", 5s).status());
  (*p)->SkipToEnd();
  // The shell ends by itself, so this search fails when stderr closes and need not use up its 5 s.
  auto again = (*p)->WaitForLine("old", 5s);
  EXPECT_FALSE(again.ok());
}

TEST(ProcessTest, WaitForMatchUsesRegex) {
  auto p = Process::Start({"sh", "-c",
                           "echo 'update query...' >&2; "
                           "echo 'rcode=REFUSED' >&2"});
  ASSERT_OK(p.status());
  auto line = (*p)->WaitForMatch(std::regex("^rcode=[A-Z]+$"), 5s);
  ASSERT_OK(line.status());
  EXPECT_EQ(*line, "rcode=REFUSED");
}

TEST(ProcessTest, WaitForLineFailsAfterTimeout) {
  // sleep writes nothing and keeps stderr open, so only the deadline can end the wait.
  auto p = Process::Start({"sleep", "10"});
  ASSERT_OK(p.status());
  const auto start = Clock::now();
  auto line = (*p)->WaitForLine("x", 100ms);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.status().message(),
            "sleep 10: no line with \"x\" within 100ms; stderr:\n"
            "  (nothing)\n");
  // The bound lies between the 100 ms timeout and the 10 s sleep: room for a slow machine, but too
  // little for a wait that lasts until the child ends.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(ProcessTest, WaitForLineFailsOnceStderrEnds) {
  auto p = Process::Start({"sh", "-c", "echo bye >&2"});
  ASSERT_OK(p.status());
  const auto start = Clock::now();
  // The timeout is far above the 10 s allowed below, so the wait has to end because stderr did.
  auto line = (*p)->WaitForLine("x", 30s);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.status().message(),
            "sh -c 'echo bye >&2': stderr ended without a line with \"x\"; "
            "stderr:\n"
            "  bye\n");
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ProcessTest, PassesExtraEnvironment) {
  // TSIG_SECRET is simply added, while HOME is normally inherited as well and has to be replaced.
  auto r = RunCommand({"sh", "-c", "echo \"$TSIG_SECRET $HOME\""}, 5s,
                      {{"TSIG_SECRET", "c2VjcmV0"}, {"HOME", "/nowhere"}});
  ASSERT_OK(r.status());
  EXPECT_EQ(r->out, "c2VjcmV0 /nowhere\n");
}

TEST(ProcessTest, RunReportsHowTheProcessEnded) {
  static const struct {
    const char* name;
    const char* script;
    ExitStatus want;
    const char* text;
  } cases[] = {
      {"success", "true", Exited(0), "exit status 0"},
      {"exit code", "exit 3", Exited(3), "exit status 3"},
      {"signal", "kill -TERM $$", Signaled(SIGTERM),
       "killed by signal 15 (Terminated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCommand({"sh", "-c", c.script}, 5s);
    // Exit code 3 and death by signal are successful runs: RunCommand reports them in exit and
    // keeps errors for a process that did not start or did not end in time.
    ASSERT_OK(r.status());
    EXPECT_EQ(r->exit, c.want);
    EXPECT_EQ(FormatExit(r->exit), c.text);
  }
}

TEST(ProcessTest, RunFeedsStdinAndSeparatesOutputs) {
  // cat ends only at end of file, so the reader must close the pipe after the last byte; otherwise
  // this would run into its 5 s.
  auto r = RunCommand({"sh", "-c", "cat; echo oops >&2"}, 5s, {}, "hello\n");
  ASSERT_OK(r.status());
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "oops\n");
}

TEST(ProcessTest, RunFailsAfterTimeout) {
  const auto start = Clock::now();
  auto r = RunCommand({"sleep", "10"}, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "sleep 10: no exit within 100ms; stdout:\n\nstderr:\n");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(ProcessTest, StartFailsForMissingProgram) {
  // No path is found, so Start fails before it forks. A file that is found but cannot be executed
  // is reported through the exec pipe instead.
  auto p = Process::Start({"no-such-program-ifddns"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(), "start no-such-program-ifddns: not found");
}

TEST(ProcessTest, SignalEndsProcessAndItsPidIsNotSignalledAgain) {
  auto p = Process::Start({"sleep", "30"});
  ASSERT_OK(p.status());
  ASSERT_OK((*p)->SendSignal(SIGTERM));
  auto exit = (*p)->Wait(5s);
  ASSERT_OK(exit.status());
  EXPECT_EQ(*exit, Signaled(SIGTERM));
  // Wait has reaped the child, and the system may give its PID to another process. Kill must
  // therefore refuse without sending anything.
  util::Status again = (*p)->Kill();
  EXPECT_EQ(again.message(),
            util::StrFormat("sleep 30: signal 9: process %d has ended "
                            "(killed by signal 15 (Terminated))",
                            (*p)->pid()));
}

TEST(ProcessTest, WaitFailsWhileRunning) {
  auto p = Process::Start({"sleep", "30"});
  ASSERT_OK(p.status());
  auto exit = (*p)->Wait(50ms);
  ASSERT_FALSE(exit.ok());
  EXPECT_EQ(exit.status().message(),
            "sleep 30: still running after 50ms; stderr:\n  (nothing)\n");
  // A Wait that runs out of time leaves the child alone; the destructor ends it when p goes.
  EXPECT_TRUE((*p)->Running());
}

TEST(ProcessTest, StopKillsProcessThatIgnoresTerm) {
  auto p = Process::Start(
      {"sh", "-c", "trap '' TERM; echo ready >&2; exec sleep 30"});
  ASSERT_OK(p.status());
  // Without this wait SIGTERM could arrive before the trap is set. An ignored signal stays ignored
  // across exec, so sleep ignores it too and Stop must go on to SIGKILL after 200 ms.
  ASSERT_OK((*p)->WaitForLine("ready", 5s).status());
  auto exit = (*p)->Stop(200ms);
  ASSERT_OK(exit.status());
  EXPECT_EQ(*exit, Signaled(SIGKILL));
}

TEST(ProcessTest, DestructorKillsAndReapsChild) {
  pid_t pid;
  {
    auto p = Process::Start({"sleep", "30"});
    ASSERT_OK(p.status());
    pid = (*p)->pid();
  }
  // Signal 0 only asks whether the PID exists. A zombie still does, so ESRCH shows that the child
  // was reaped and not just killed.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Namespaces: these need root.

// Fields of `ip -o` output for one link or one link's addresses.
std::string ipShow(const Netns& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", ns.name(), "-o"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, 5s);
  if (!r.ok()) return r.status().message();
  return r->out;
}

// GoogleTest builds the fixture anew for each test, so addresses and link states changed by one do
// not reach the next.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open("nameserver 127.0.0.1\noptions timeout:1\n"));
  }

  Netns ns;
};

TEST_F(NetnsTest, BringsUpLoopbackAndVethPair) {
  static const struct {
    const char* name;
    const char* link;
  } cases[] = {{"loopback", "lo"}, {"veth", LINK}, {"peer", PEER_LINK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string show = ipShow(ns, {"link", "show", "dev", c.link});
    // LOWER_UP means the link has a carrier. A veth end has one only while its peer is up too, so
    // both ends must have been set up.
    EXPECT_THAT(show, HasSubstr(",UP,LOWER_UP>"));
  }
  EXPECT_THAT(ipShow(ns, {"addr", "show", "dev", "lo"}),
              HasSubstr("inet 127.0.0.1/8"));
  EXPECT_THAT(ipShow(ns, {"-6", "addr", "show", "dev", LINK, "scope", "link"}),
              HasSubstr("inet6 fe80::"));
}

TEST_F(NetnsTest, ProcessesInsideSeeItsResolvConf) {
  auto r = ns.Run({"cat", "/etc/resolv.conf"}, 5s);
  ASSERT_OK(r.status());
  EXPECT_EQ(r->out, "nameserver 127.0.0.1\noptions timeout:1\n");
  // Changed while the namespace is open: the next process started in it has to see the new text.
  ASSERT_OK(ns.SetResolvConf("nameserver ::1\n"));
  r = ns.Run({"cat", "/etc/resolv.conf"}, 5s);
  ASSERT_OK(r.status());
  EXPECT_EQ(r->out, "nameserver ::1\n");
}

TEST_F(NetnsTest, ProcessesRunInsideIt) {
  auto p = ns.Start({"sh", "-c", "echo inside >&2; exec sleep 30"});
  ASSERT_OK(p.status());
  // Once the line is there the shell itself is running, and exec keeps its PID, so /proc is not
  // read too early.
  ASSERT_OK((*p)->WaitForLine("inside", 5s).status());
  struct stat mine, theirs, named;
  ASSERT_EQ(stat("/proc/self/ns/net", &mine), 0);
  ASSERT_EQ(
      stat(util::StrFormat("/proc/%d/ns/net", (*p)->pid()).c_str(), &theirs),
      0);
  ASSERT_EQ(stat(("/run/netns/" + ns.name()).c_str(), &named), 0);
  // Two paths to one namespace show the same inode number. This proves the process is in the named
  // namespace, the next line that it is not in the test's own.
  EXPECT_EQ(theirs.st_ino, named.st_ino);
  EXPECT_NE(theirs.st_ino, mine.st_ino);
}

TEST_F(NetnsTest, AddsAndDeletesAddresses) {
  static const struct {
    const char* name;
    const char* prefix;
    const char* shown;
  } cases[] = {
      {"ipv4", "192.0.2.10/24", "inet 192.0.2.10/24"},
      {"ipv6", "2001:db8::10/64", "inet6 2001:db8::10/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(ns.AddAddr(LINK, c.prefix));
    std::string show = ipShow(ns, {"addr", "show", "dev", LINK});
    EXPECT_THAT(show, HasSubstr(c.shown));
    // An IPv6 address is tentative, and not yet usable, while duplicate address detection runs;
    // AddAddr must not return before that is over.
    EXPECT_THAT(show, Not(HasSubstr("tentative")));
    ASSERT_OK(ns.DelAddr(LINK, c.prefix));
    EXPECT_THAT(ipShow(ns, {"addr", "show", "dev", LINK}),
                Not(HasSubstr(c.shown)));
  }
}

TEST_F(NetnsTest, AddAddrPassesExtraArguments) {
  ASSERT_OK(ns.AddAddr(LINK, "10.1.2.3/8", {"scope", "link"}));
  EXPECT_THAT(ipShow(ns, {"addr", "show", "dev", LINK}),
              HasSubstr("inet 10.1.2.3/8 scope link"));
}

TEST_F(NetnsTest, RejectsBadAddressRequests) {
  const std::string ip = "ip -n " + ns.name();
  // ip exits with 1 when it rejects a request itself, as for the unknown link, and with 2 when the
  // kernel refuses it, as for the absent address.
  static const struct {
    const char* name;
    const char* link;
    const char* prefix;
    bool del;
    const char* error;  // the start of it, after "ip -n NAME "
  } cases[] = {
      {"unknown link", "nosuch0", "192.0.2.1/24", false,
       "addr add 192.0.2.1/24 dev nosuch0: exit status 1: "},
      {"absent address", LINK, "192.0.2.99/24", true,
       "addr del 192.0.2.99/24 dev veth0: exit status 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Status s =
        c.del ? ns.DelAddr(c.link, c.prefix) : ns.AddAddr(c.link, c.prefix);
    // What follows is ip's own text, which differs between kernels.
    EXPECT_THAT(s.message(), StartsWith(ip + " " + c.error));
  }
}

TEST_F(NetnsTest, SetsLinkDownAndUp) {
  ASSERT_OK(ns.LinkDown(LINK));
  // The comma matters: LOWER_UP contains "_UP" but not ",UP", so only the UP flag itself counts.
  EXPECT_THAT(ipShow(ns, {"link", "show", "dev", LINK}), Not(HasSubstr(",UP")));
  ASSERT_OK(ns.LinkUp(LINK));
  EXPECT_THAT(ipShow(ns, {"link", "show", "dev", LINK}), HasSubstr(",UP"));
}

TEST_F(NetnsTest, RunIsBoundedByItsTimeout) {
  const auto start = Clock::now();
  auto r = ns.Run({"sleep", "10"}, 200ms);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(NetnsCleanupTest, DestructorRemovesNamespaceAndItsProcesses) {
  HARNESS_REQUIRE_ROOT();
  std::string name;
  pid_t pid;
  {
    Netns ns;
    ASSERT_OK(ns.Open());
    name = ns.name();
    auto p = ns.Start({"sleep", "30"});
    ASSERT_OK(p.status());
    pid = (*p)->pid();
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  struct stat st;
  EXPECT_NE(stat(("/run/netns/" + name).c_str(), &st), 0);
  EXPECT_NE(stat(("/etc/netns/" + name).c_str(), &st), 0);
  auto list = RunCommand({"ip", "netns", "list"}, 5s);
  ASSERT_OK(list.status());
  // ip prints a name alone or followed by a space and an id. Checking both endings covers the two
  // forms, and a longer name that starts the same does not count.
  EXPECT_THAT(list->out, Not(HasSubstr(name + " ")));
  EXPECT_THAT(list->out, Not(HasSubstr(name + "\n")));
}

// Servers, every kind alike.

class ServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, GetParam());
    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on a
    // server that answers.
    ASSERT_OK(server->Start());
  }

  Netns ns;
  // Declared after ns and so destroyed first: the server is stopped while its namespace still
  // exists.
  std::unique_ptr<Server> server;
};

TEST_P(ServerTest, SOANamesPrimaryForDiscovery) {
  // Through the namespace's resolv.conf, as the program asks.
  auto soa = ns.Run({"dig", "+time=3", "+tries=2", "+short", ZONE, "SOA"}, 20s);
  ASSERT_OK(soa.status());
  EXPECT_THAT(soa->out, StartsWith(std::string(PRIMARY) + " "));
  auto a = ns.Run({"dig", "+time=3", "+tries=2", "+short", PRIMARY, "A"}, 20s);
  ASSERT_OK(a.status());
  EXPECT_EQ(a->out, "127.0.0.1\n");
  // The system's resolver, which resolves the server's name. (getaddrinfo
  // with AI_ADDRCONFIG finds no IPv4 address until the namespace has one
  // besides loopback.)
  auto host = ns.Run({"getent", "hosts", PRIMARY}, 20s);
  ASSERT_OK(host.status());
  EXPECT_THAT(host->out, StartsWith("127.0.0.1 "));
}

TEST_P(ServerTest, EveryKeyAddsRecords) {
  std::vector<Key> keys(std::begin(KEYS), std::end(KEYS));
  keys.push_back(HOST_KEY);
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    // Each key writes to a name of its own, so a record left by one cannot hide the failure of
    // another.
    const std::string name = std::string("t-") + key.name + ZONE;
    ASSERT_OK(
        server->Nsupdate(&key, util::StrFormat("update add %s 60 TXT \"%s\"\n",
                                               name.c_str(), key.algorithm)));
    auto records = server->Records(name);
    ASSERT_OK(records.status());
    EXPECT_THAT(*records,
                ElementsAre(util::StrFormat("TXT \"%s\"", key.algorithm)));
  }
}

TEST_P(ServerTest, RefusesWrongSecrets) {
  for (const Key& good : KEYS) {
    SCOPED_TRACE(good.name);
    // Name and algorithm are right, so the signature is the only thing the server can object to.
    const Key wrong{good.name, good.algorithm, WRONG_SECRET};
    util::Status s = server->Nsupdate(
        &wrong, util::StrFormat("update add %s 60 TXT \"x\"\n", HOST));
    EXPECT_FALSE(s.ok());
  }
  // The errors alone would not show that the zone is unchanged, so its content is read as well.
  auto records = server->Records(HOST);
  ASSERT_OK(records.status());
  EXPECT_THAT(*records, IsEmpty());
}

TEST_P(ServerTest, RefusesUnsignedUpdatesUnlessAllowed) {
  // Knot answers NOTAUTH, the others REFUSED.
  EXPECT_FALSE(
      server
          ->Nsupdate(nullptr,
                     util::StrFormat("update add %s 60 A 192.0.2.1\n", HOST))
          .ok());
  auto none = server->Records(HOST);
  ASSERT_OK(none.status());
  EXPECT_THAT(*none, IsEmpty());

  Netns other;
  ASSERT_OK(other.Open());
  Server open(other, GetParam(), {.allowUnsigned = true});
  ASSERT_OK(open.Start());
  ASSERT_OK(open.Nsupdate(
      nullptr, util::StrFormat("update add %s 60 A 192.0.2.1\n", HOST)));
  auto records = open.Records(HOST);
  ASSERT_OK(records.status());
  EXPECT_THAT(*records, ElementsAre("A 192.0.2.1"));
}

TEST_P(ServerTest, RecordsListsEveryRRsetAtTheName) {
  ASSERT_OK(server->AddRecord("host.zone.example. 60 A 192.0.2.10"));
  ASSERT_OK(server->AddRecord("host.zone.example. 60 AAAA 2001:db8::10"));
  ASSERT_OK(server->AddRecord("host.zone.example. 300 TXT \"x y\""));
  ASSERT_OK(
      server->AddRecord("host.zone.example. 300 MX 10 mail.zone.example."));
  ASSERT_OK(server->AddRecord("other.zone.example. 60 A 192.0.2.11"));

  // Records completes the name and puts it in lower case, so all three spellings must find the
  // same owner.
  static const struct {
    const char* name;
    const char* query;
  } cases[] = {
      {"fully qualified", "host.zone.example."},
      {"without final dot", "host.zone.example"},
      {"other case", "HOST.Zone.Example."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = server->Records(c.query);
    ASSERT_OK(records.status());
    EXPECT_THAT(*records,
                ElementsAre("A 192.0.2.10", "AAAA 2001:db8::10",
                            "MX 10 mail.zone.example.", "TXT \"x y\""));
  }
  // The TTL now leads each string and the order is that of text: "300" comes before "60" because 3
  // sorts before 6.
  auto withTTL = server->RecordsWithTTL(HOST);
  ASSERT_OK(withTTL.status());
  EXPECT_THAT(*withTTL,
              ElementsAre("300 MX 10 mail.zone.example.", "300 TXT \"x y\"",
                          "60 A 192.0.2.10", "60 AAAA 2001:db8::10"));
  auto none = server->Records("absent.zone.example.");
  ASSERT_OK(none.status());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_P(ServerTest, KeepsZoneAcrossRestart) {
  ASSERT_OK(server->AddRecord("host.zone.example. 60 A 192.0.2.10"));
  ASSERT_OK(server->Stop());
  EXPECT_FALSE(server->Running());
  auto down = ns.Run(
      {"dig", "@127.0.0.1", "+time=1", "+tries=1", "+short", ZONE, "SOA"}, 10s);
  ASSERT_OK(down.status());
  // dig exits with 0 for any reply, even a refusal, so a nonzero exit means that nothing answered.
  EXPECT_NE(down->exit, Exited(0));
  EXPECT_FALSE(server->Records(HOST).ok());

  // The same Server keeps its directory, so the first address has to come from what was stored
  // there; the update that follows shows that the restarted server still accepts changes.
  ASSERT_OK(server->Start());
  ASSERT_OK(server->AddRecord("host.zone.example. 60 A 192.0.2.11"));
  auto records = server->Records(HOST);
  ASSERT_OK(records.status());
  EXPECT_THAT(*records, ElementsAre("A 192.0.2.10", "A 192.0.2.11"));
}

TEST_P(ServerTest, RunsInsideTheNamespace) {
  struct stat theirs, named;
  ASSERT_EQ(
      stat(util::StrFormat("/proc/%d/ns/net", server->pid()).c_str(), &theirs),
      0);
  ASSERT_EQ(stat(("/run/netns/" + ns.name()).c_str(), &named), 0);
  EXPECT_EQ(theirs.st_ino, named.st_ino);
  EXPECT_EQ(server->Start().message(),
            std::string(ServerKindName(GetParam())) + ": already running");
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerTest, ::testing::ValuesIn(SERVER_KINDS),
                         ServerParamName);

}  // namespace
}  // namespace harness
