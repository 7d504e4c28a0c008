// SPDX-License-Identifier: MIT
// End-to-end test harness: a private network namespace with a veth pair, the
// program under test and real DNS servers (BIND's named, Knot's knotd,
// PowerDNS's pdns_server, YADIFA's yadifad) inside it. Every object belongs to
// the test thread that made it; a Process collects its output on a reader
// thread of its own.
//
// A one-shot test of the program (IFDDNS_BINARY is the built binary's path;
// link the test with `harness`, label it e2e). No --server: the program finds
// ns1.zone.example. through the namespace's resolv.conf and the zone's SOA.
//
//   using namespace std::chrono_literals;
//   using ::testing::ElementsAre;
//
//   TEST(ProgramTest, ReplacesEveryRRsetOfTheName) {
//     HARNESS_REQUIRE_ROOT();  // skips without root, fails under CI=true
//     harness::Netns ns;
//     ASSERT_OK(ns.Open());  // resolv.conf inside: "nameserver 127.0.0.1"
//     harness::Server server(ns, harness::ServerKind::BIND);
//     ASSERT_OK(server.Start());
//     ASSERT_OK(server.AddRecord("host.zone.example. 300 TXT \"old\""));
//     ASSERT_OK(ns.AddAddr(harness::LINK, "192.0.2.10/24"));
//     ASSERT_OK(ns.AddAddr(harness::LINK, "2001:db8::10/64"));
//     auto run = ns.Run({IFDDNS_BINARY, "-i", harness::LINK,
//                        "--tsig-algorithm=sha256", "host.zone.example"},
//                       20s, {{"TSIG_SECRET", harness::HOST_KEY.secret}});
//     ASSERT_OK(run.status());
//     EXPECT_EQ(run->exit, harness::Exited(0)) << run->err;
//     auto records = server.Records(harness::HOST);
//     ASSERT_OK(records.status());
//     EXPECT_THAT(*records, ElementsAre("A 192.0.2.10", "AAAA 2001:db8::10"));
//   }
//
// Watch mode runs the program in the background; each wait resumes after the
// line the previous wait returned (SkipToEnd skips what came so far):
//
//   harness::Server server(ns, harness::ServerKind::KNOT,
//                          {.allowUnsigned = true});
//   ASSERT_OK(server.Start());
//   auto started = ns.Start({IFDDNS_BINARY, "--watch", "-i", harness::LINK,
//                            "--server=127.0.0.1", "--retry=1s",
//                            "host.zone.example"});
//   ASSERT_OK(started.status());
//   harness::Process& p = **started;
//   ASSERT_OK(p.WaitForLine("update answer", 10s).status());
//   ASSERT_OK(ns.AddAddr(harness::LINK, "192.0.2.11/24"));
//   ASSERT_OK(p.WaitForLine("addrs update...", 10s).status());
//   ASSERT_OK(p.WaitForLine("update answer", 10s).status());
//   ASSERT_OK(server.Stop());  // the next update fails ...
//   ASSERT_OK(ns.AddAddr(harness::LINK, "192.0.2.12/24"));
//   ASSERT_OK(p.WaitForLine("update retry in 1s...", 20s).status());
//   ASSERT_OK(server.Start());  // ... and a retry succeeds
//   ASSERT_OK(p.WaitForLine("update answer", 20s).status());
//   auto exit = p.Stop(5s);  // SIGTERM, then SIGKILL
//   ASSERT_OK(exit.status());
//   EXPECT_EQ(*exit, harness::Signaled(SIGTERM));
//
// To run a test against every server, use TEST_P over ServerKind, as
// harness_test.cc does.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/duration.h"
#include "util/status.h"

namespace harness {

// The zone every server serves, the name tests publish and the zone's primary
// server (the MNAME of its SOA record, with an A record at 127.0.0.1).
inline constexpr char ZONE[] = "zone.example.";
inline constexpr char HOST[] = "host.zone.example.";
inline constexpr char PRIMARY[] = "ns1.zone.example.";

// The veth pair inside every namespace; both ends are up.
inline constexpr char LINK[] = "veth0";
inline constexpr char PEER_LINK[] = "veth1";

// A TSIG key every server knows. `algorithm` is the name the servers'
// configurations and nsupdate use, and also what the program's
// --tsig-algorithm accepts.
struct Key {
  const char* name;
  const char* algorithm;
  const char* secret;
};

inline constexpr Key KEY_MD5{"key-md5.", "hmac-md5",
                             "uAydPo+J/RFKjoi9b3jSeA=="};
inline constexpr Key KEY_SHA1{"key-sha1.", "hmac-sha1",
                              "7xuJCrwYPPuCHaGUrrF83RS17Zw="};
inline constexpr Key KEY_SHA256{"key-sha256.", "hmac-sha256",
                                "hj+fGN4FnBdU8+RDlJ2Tm8y2zHewlj++xQwXvvmpnsQ="};
inline constexpr Key KEY_SHA512{
    "key-sha512.", "hmac-sha512",
    "tdZYvXJz+0K9TyKpXIfOT+4mh3+LdaLGJY6hcPf6+mLSvDxOF45YZBfIKuh+F3Q8+"
    "WPrlzqXgu8dSSPnfYfbpg=="};
inline constexpr Key KEYS[] = {KEY_MD5, KEY_SHA1, KEY_SHA256, KEY_SHA512};
// Named like the published name, which the program uses as its key name
// unless --tsig-name says otherwise.
inline constexpr Key HOST_KEY{"host.zone.example.", "hmac-sha256",
                              "Hv/rVRF3lT5oFSLCqKFlj+n5M1co/wYqvLOBFncPnYI="};
// Valid base64 that no server holds.
inline constexpr char WRONG_SECRET[] = "+WPrlzqXgu8dSSPnfYfbpg==";

// Extra environment variables, set on top of (or over) this process's own.
using Env = std::vector<std::pair<std::string, std::string>>;

// How a process ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // -1 when a signal ended the process
  int signal = 0;  // 0 when the process exited
  bool operator==(const ExitStatus&) const = default;
};
ExitStatus Exited(int code);
ExitStatus Signaled(int signal);
std::string FormatExit(const ExitStatus& exit);
std::ostream& operator<<(std::ostream& os, const ExitStatus& exit);

struct RunResult {
  ExitStatus exit;
  std::string out;
  std::string err;
};

// A started child process. Its stdout is collected whole, its stderr also
// line by line. Only this object reaps the child, so it never signals a PID
// that might belong to someone else by now. The child gets SIGKILL when the
// thread that started it ends, so nothing outlives a crashed test; start
// processes from the test's own thread.
class Process {
 public:
  // argv[0] is searched in PATH, then /usr/sbin, /sbin, /usr/bin, /bin.
  // stdinText is fed to the child's stdin, which is /dev/null when empty.
  static util::Result<std::shared_ptr<Process>> Start(
      const std::vector<std::string>& argv, const Env& env = {},
      std::string stdinText = {});
  // Kills the child if it still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return childPid; }
  const std::vector<std::string>& argv() const { return command; }

  // Waits for a stderr line holding `substring` (or matching `re`), looking
  // only at lines after the one the previous successful wait returned. Fails
  // after the timeout, or as soon as the child's stderr has ended without
  // such a line; the error lists the lines seen.
  util::Result<std::string> WaitForLine(std::string_view substring,
                                        util::Duration timeout);
  util::Result<std::string> WaitForMatch(const std::regex& re,
                                         util::Duration timeout);
  // Makes later waits look only at lines that come after this call.
  void SkipToEnd();

  // Output so far.
  std::vector<std::string> Lines() const;
  std::string Stdout() const;
  std::string Stderr() const;

  // Fail once the child has been reaped.
  util::Status SendSignal(int sig);
  util::Status Kill();

  // Waits for the child to end, reaps it and lets the reader drain what the
  // child wrote. Fails when the child still runs after the timeout.
  util::Result<ExitStatus> Wait(util::Duration timeout);
  // SIGTERM, then SIGKILL when the child still runs after `grace`.
  util::Result<ExitStatus> Stop(util::Duration grace);
  // Reaps the child when it has ended.
  bool Running();

 private:
  Process() = default;
  void readLoop();
  bool tryReap(int options);
  util::Result<std::string> waitFor(
      const std::string& what,
      const std::function<bool(const std::string&)>& match,
      util::Duration timeout);
  void stopReader();

  std::vector<std::string> command;
  pid_t childPid = -1;
  int pidfd = -1;
  bool reaped = false;
  ExitStatus exitStatus;

  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int stopRead = -1;   // read end of the pipe that wakes the reader
  int stopWrite = -1;  // its write end
  std::string stdinText;
  std::thread reader;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::string err;
  std::string partial;  // stderr after its last newline
  std::vector<std::string> lines;
  size_t next = 0;  // first line later waits look at
  bool readerDone = false;
};

// Runs argv to completion; fails when it has not exited within the timeout
// (it is then killed).
util::Result<RunResult> RunCommand(const std::vector<std::string>& argv,
                                   util::Duration timeout, const Env& env = {},
                                   std::string stdinText = {});

// A uniquely named network namespace ("ifddns-<pid>-<n>") with lo up, IPv6
// duplicate address detection off, and the veth pair LINK/PEER_LINK up with
// their link-local addresses in place. The destructor kills the processes
// started in it, deletes it and its /etc/netns directory.
class Netns {
 public:
  Netns() = default;
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Creates the namespace. Processes started in it see resolvConf as
  // /etc/resolv.conf.
  util::Status Open(std::string_view resolvConf = "nameserver 127.0.0.1\n");
  const std::string& name() const { return netnsName; }
  // Takes effect for processes started afterwards.
  util::Status SetResolvConf(std::string_view text);

  // `ip netns exec` with argv, like RunCommand and Process::Start.
  util::Result<RunResult> Run(const std::vector<std::string>& argv,
                              util::Duration timeout, const Env& env = {},
                              std::string stdinText = {});
  util::Result<std::shared_ptr<Process>> Start(
      const std::vector<std::string>& argv, const Env& env = {});

  // `ip -n NAME args...`; fails with ip's stderr when it exits non-zero.
  util::Status Ip(const std::vector<std::string>& args);
  // prefix like "192.0.2.10/24" or "2001:db8::10/64"; IPv6 addresses are
  // added with nodad. extra is appended, e.g. {"scope", "link"}.
  util::Status AddAddr(std::string_view link, std::string_view prefix,
                       const std::vector<std::string>& extra = {});
  util::Status DelAddr(std::string_view link, std::string_view prefix);
  util::Status LinkUp(std::string_view link);
  util::Status LinkDown(std::string_view link);
  // `sysctl -w key=value` inside, e.g. "net.ipv6.conf.veth0.accept_dad".
  util::Status Sysctl(std::string_view key, std::string_view value);

 private:
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;
  util::Status waitLinkLocal();

  std::string netnsName;
  std::string etcDir;
  bool created = false;
  std::vector<std::shared_ptr<Process>> started;
};

enum class ServerKind { BIND, KNOT, PDNS, YADIFA };
// Every kind, for running a test against each server.
inline constexpr ServerKind SERVER_KINDS[] = {
    ServerKind::BIND, ServerKind::KNOT, ServerKind::PDNS, ServerKind::YADIFA};
const char* ServerKindName(ServerKind kind);
// Names the instances of a test run against each kind of server.
inline std::string ServerParamName(
    const ::testing::TestParamInfo<ServerKind>& info) {
  return ServerKindName(info.param);
}
// So test names and failures show "bind", "knot", "pdns" or "yadifa".
void PrintTo(ServerKind kind, std::ostream* os);

struct ServerOptions {
  // Also accept unsigned updates from 127.0.0.1.
  bool allowUnsigned = false;
};

// A DNS server inside a namespace on 127.0.0.1 and ::1, port 53, serving
// ZONE from a temp directory of its own: updates signed with any of KEYS or
// HOST_KEY, AXFR from loopback, no recursion, no notifies. Stop and Start
// again keep the directory, so the zone and its journal survive.
class Server {
 public:
  // Requires: ns is open and outlives the server.
  Server(Netns& ns, ServerKind kind, ServerOptions options = {});
  // Stops the server and removes its directory.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the server (writing its directory on the first call) and waits
  // until it answers an SOA query; fails with its log otherwise.
  util::Status Start();
  // SIGTERM, then SIGKILL after a bound. No-op when not running.
  util::Status Stop();
  bool Running();

  ServerKind kind() const { return serverKind; }
  // The server's PID, -1 before the first Start.
  pid_t pid() const { return process != nullptr ? process->pid() : -1; }
  const std::string& dir() const { return directory; }
  // The log of the current (or last) run.
  std::vector<std::string> Log() const;

  // Every record at `name` (fully qualified or not), sorted, as "TYPE DATA"
  // ("A 192.0.2.10", "TXT \"x\""), or as "TTL TYPE DATA". Read from an AXFR,
  // since servers answer ANY queries minimally.
  util::Result<std::vector<std::string>> Records(std::string_view name);
  util::Result<std::vector<std::string>> RecordsWithTTL(std::string_view name);

  // Sends one nsupdate request to the server: commands are lines such as
  // "update add NAME TTL TYPE DATA\n"; server, zone and send are added.
  // key null sends it unsigned. Fails with nsupdate's output when refused.
  util::Status Nsupdate(const Key* key, std::string_view commands);
  // Adds one record ("NAME TTL TYPE DATA"), signed with KEY_SHA256.
  util::Status AddRecord(std::string_view record);

 private:
  util::Status writeDir();
  util::Status waitReady();
  util::Result<std::vector<std::string>> records(std::string_view name,
                                                 bool withTTL);

  Netns& ns;
  ServerKind serverKind;
  ServerOptions options;
  std::string directory;
  std::shared_ptr<Process> process;
};

// radvd inside a namespace, advertising what its configuration says (radvd.conf
// syntax) on the links it names, from a temp directory of its own.
class Radvd {
 public:
  // Requires: ns is open and outlives the daemon.
  explicit Radvd(Netns& ns);
  // Stops the daemon and removes its directory.
  ~Radvd();
  Radvd(const Radvd&) = delete;
  Radvd& operator=(const Radvd&) = delete;

  // Writes the configuration and starts the daemon; fails with its output
  // when it refuses the configuration.
  util::Status Start(std::string_view config);
  // Replaces the configuration and has the running daemon reload it, which
  // sends advertisements of the new one at once.
  util::Status Reconfigure(std::string_view config);
  std::vector<std::string> Log() const;

 private:
  util::Status writeConfig(std::string_view config);

  Netns& ns;
  std::string directory;
  std::shared_ptr<Process> process;
};

// Empty when this process can create network namespaces, else why not.
std::string MissingPrivilege();
// Whether CI=true is set, where tests must fail instead of skipping.
bool InCI();

}  // namespace harness

// Skips the test when it cannot create network namespaces (not root), or
// fails it when CI=true, where nothing may be skipped.
#define HARNESS_REQUIRE_ROOT()                                         \
  do {                                                                 \
    const std::string harnessWhy = ::harness::MissingPrivilege();      \
    if (!harnessWhy.empty()) {                                         \
      if (::harness::InCI()) {                                         \
        FAIL() << harnessWhy << "; CI=true, so this fails, not skips"; \
      }                                                                \
      GTEST_SKIP() << harnessWhy << "; skipped";                       \
    }                                                                  \
  } while (0)
