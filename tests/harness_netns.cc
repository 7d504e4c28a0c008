// SPDX-License-Identifier: MIT
// Network namespaces with a veth pair, and whether this process may make
// them.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

namespace harness {
namespace {

// Builds a throwaway network namespace, runs commands in it and tears it down again. Open sweeps
// leftovers of dead test processes, writes resolv.conf, creates the namespace and its links, then
// waits for link-local addresses. Commands go through "ip netns exec" or "ip -n", and both are
// refused until the namespace exists. The destructor undoes just the steps Open completed, as
// recorded in etcDir and created.
constexpr util::Duration LINK_LOCAL_TIMEOUT = std::chrono::seconds(5);

constexpr char NETNS_PREFIX[] = "ifddns-";
constexpr char NETNS_RUN_DIR[] = "/run/netns";
constexpr char NETNS_ETC_DIR[] = "/etc/netns";

std::atomic<int> nextNetns{0};

// What test processes that died without cleaning up (a crash, a SIGKILL from
// the test runner) left behind; their children died with them.
void sweepStaleNamespaces() {
  // Only entries whose process has ended are returned, so namespaces of tests running in parallel
  // stay untouched.
  for (const std::string& name : StaleEntries(NETNS_RUN_DIR, NETNS_PREFIX)) {
    // Another test may sweep the same one at the same time; either wins.
    (void)RunCommand({"ip", "netns", "del", name}, IP_TIMEOUT);
    std::error_code ec;
    std::filesystem::remove_all(std::string(NETNS_ETC_DIR) + "/" + name, ec);
  }
}

}  // namespace

util::Status Netns::Open(std::string_view resolvConf) {
  // The name is set before any step that can fail, so an object whose Open failed part-way cannot
  // be opened again either.
  if (!netnsName.empty())
    return util::Errorf("netns %s: already open", netnsName.c_str());
  sweepStaleNamespaces();
  // The first namespace of process 4321 is "ifddns-4321-0". The PID after the prefix is what
  // StaleEntries goes by, and the counter keeps several namespaces of one process apart.
  netnsName = util::StrFormat("%s%d-%d", NETNS_PREFIX,
                              static_cast<int>(getpid()), nextNetns++);
  if (mkdir(NETNS_ETC_DIR, 0755) != 0 && errno != EEXIST) {
    // Saved first, since building the message may change errno.
    int saved = errno;
    return util::ErrnoError(util::StrFormat("mkdir %s", NETNS_ETC_DIR), saved);
  }
  std::string dir = std::string(NETNS_ETC_DIR) + "/" + netnsName;
  if (mkdir(dir.c_str(), 0755) != 0) {
    int saved = errno;
    return util::ErrnoError("mkdir " + dir, saved);
  }
  // Set only once this object has made the directory, so the destructor never removes one it did
  // not create. SetResolvConf below needs it.
  etcDir = dir;
  // In place before the namespace exists, so no process inside it ever sees
  // the host's resolvers.
  RETURN_IF_ERROR(SetResolvConf(resolvConf));

  RETURN_IF_ERROR(RunOk({"ip", "netns", "add", netnsName}, IP_TIMEOUT));
  // Set right after the add, so that the destructor deletes the namespace even when a later step
  // fails.
  created = true;
  // Set before the veth pair exists, which takes the default; addresses are
  // then usable at once instead of tentative.
  RETURN_IF_ERROR(CheckRun(
      RunCommand(inside({"sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0",
                         "net.ipv6.conf.default.accept_dad=0"}),
                 IP_TIMEOUT),
      {"sysctl"}));
  // One ip process reads all four commands from stdin. The pair has to be added before its ends
  // can be brought up.
  RETURN_IF_ERROR(RunOk({"ip", "-n", netnsName, "-batch", "-"}, IP_TIMEOUT,
                        util::StrFormat("link set lo up\n"
                                        "link add %s type veth peer name %s\n"
                                        "link set %s up\n"
                                        "link set %s up\n",
                                        LINK, PEER_LINK, LINK, PEER_LINK)));
  return waitLinkLocal();
}

// The kernel adds the link-local addresses a moment after the links come up;
// waiting for them keeps their notifications out of the test that follows.
util::Status Netns::waitLinkLocal() {
  const auto deadline = Clock::now() + LINK_LOCAL_TIMEOUT;
  std::string last;
  while (true) {
    std::vector<std::string> argv = {"ip",   "-n",   netnsName, "-6",  "-o",
                                     "addr", "show", "scope",   "link"};
    // Polls until both links show a usable address, looking at least once before the deadline
    // counts.
    auto r = RunCommand(argv, IP_TIMEOUT);
    RETURN_IF_ERROR(CheckRun(r, argv));
    last = r->out;
    int found = 0;
    for (const char* link : {LINK, PEER_LINK}) {
      size_t pos = 0;
      // The surrounding spaces keep "veth0" from matching inside a longer name such as "veth01".
      std::string key = std::string(" ") + link + " ";
      while ((pos = last.find(key, pos)) != std::string::npos) {
        size_t eol = last.find('\n', pos);
        // On a last line without a newline, eol is npos: substr then takes the rest, and the next
        // find from npos ends the loop.
        std::string line = last.substr(pos, eol - pos);
        if (line.find("fe80::") != std::string::npos &&
            line.find("tentative") == std::string::npos) {
          ++found;
          // Counts a link once however many addresses it has, so a found of 2 means both links are
          // ready.
          break;
        }
        pos = eol;
      }
    }
    if (found == 2) return {};
    if (Clock::now() >= deadline) {
      return util::Errorf("netns %s: no link-local addresses on %s and %s: %s",
                          netnsName.c_str(), LINK, PEER_LINK, last.c_str());
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

Netns::~Netns() {
  // Processes go before the namespace, which the kernel keeps alive while one is still inside.
  // Running also reaps a child that has already ended, and such a child needs no signal.
  for (const std::shared_ptr<Process>& p : started) {
    if (p->Running()) {
      (void)p->Kill();
      (void)p->Wait(REAP_AFTER_KILL);
    }
  }
  started.clear();
  if (created) {
    util::Status s = RunOk({"ip", "netns", "del", netnsName}, IP_TIMEOUT);
    // A destructor cannot return a status, so a failed cleanup is reported as a test failure.
    if (!s.ok()) ADD_FAILURE() << "netns cleanup: " << s.message();
  }
  if (!etcDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(etcDir, ec);
    if (ec)
      ADD_FAILURE() << "netns cleanup: " << etcDir << ": " << ec.message();
  }
}

util::Status Netns::SetResolvConf(std::string_view text) {
  // Checks etcDir rather than created, because Open calls this before the namespace exists.
  if (etcDir.empty()) return util::Errorf("netns: not open");
  return WriteFile(etcDir + "/resolv.conf", text);
}

std::vector<std::string> Netns::inside(
    const std::vector<std::string>& argv) const {
  // ip replaces itself with the command through exec, so the child's PID is the command's own and
  // signals reach it directly.
  std::vector<std::string> out = {"ip", "netns", "exec", netnsName};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

util::Result<RunResult> Netns::Run(const std::vector<std::string>& argv,
                                   util::Duration timeout, const Env& env,
                                   std::string stdinText) {
  if (!created) return util::Errorf("netns: not open");
  return harness::RunCommand(inside(argv), timeout, env, std::move(stdinText));
}

util::Result<std::shared_ptr<Process>> Netns::Start(
    const std::vector<std::string>& argv, const Env& env) {
  if (!created) return util::Errorf("netns: not open");
  auto p = Process::Start(inside(argv), env);
  // Keeps a reference so that the destructor can kill the process even if the test has dropped its
  // own.
  if (p.ok()) started.push_back(*p);
  return p;
}

util::Status Netns::Ip(const std::vector<std::string>& args) {
  if (!created) return util::Errorf("netns: not open");
  std::vector<std::string> argv = {"ip", "-n", netnsName};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunOk(argv, IP_TIMEOUT);
}

util::Status Netns::AddAddr(std::string_view link, std::string_view prefix,
                            const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"addr", "add", std::string(prefix), "dev",
                                   std::string(link)};
  if (prefix.find(':') != std::string_view::npos) args.push_back("nodad");
  args.insert(args.end(), extra.begin(), extra.end());
  return Ip(args);
}

util::Status Netns::Sysctl(std::string_view key, std::string_view value) {
  std::vector<std::string> argv = {"sysctl", "-q", "-w",
                                   std::string(key) + "=" + std::string(value)};
  // Passes the inner argv, so an error names sysctl and its setting without the "ip netns exec"
  // wrapper.
  return CheckRun(Run(argv, IP_TIMEOUT), argv);
}

util::Status Netns::DelAddr(std::string_view link, std::string_view prefix) {
  return Ip({"addr", "del", std::string(prefix), "dev", std::string(link)});
}

util::Status Netns::LinkUp(std::string_view link) {
  return Ip({"link", "set", std::string(link), "up"});
}

// By default the kernel drops a link's IPv6 addresses when it goes down, while IPv4 ones stay.
util::Status Netns::LinkDown(std::string_view link) {
  return Ip({"link", "set", std::string(link), "down"});
}

std::string MissingPrivilege() {
  // Judged by the effective user ID alone; nothing is created to find out.
  if (geteuid() == 0) return {};
  return util::StrFormat("needs root to create network namespaces (euid %d)",
                         static_cast<int>(geteuid()));
}

bool InCI() {
  const char* ci = getenv("CI");
  // Only the exact text "true" counts; "1", "TRUE" or an unset variable means no.
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace harness
