// SPDX-License-Identifier: MIT
// The systemd unit as systemd itself reads and runs it: checked and rated
// offline, then started by a real systemd, PID 1 of a container that boots
// from this machine's own /usr inside a test's network namespace, against a
// real BIND there. Nothing here touches the host's own service manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/system_util.h"
#include "util/strfmt.h"
#include "util/testutil.h"

namespace harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char UNIT_FILE[] = IFDDNS_SOURCE_DIR "/systemd/ifddns@.service";
constexpr char CREDENTIAL_DROPIN[] =
    IFDDNS_SOURCE_DIR "/examples/ifddns@.service.d-credential.conf";
// The block every hook holds, with the reader of the configuration.
constexpr char HOOK_BLOCK[] =
    IFDDNS_SOURCE_DIR "/examples/hooks/ifddns-hook.sh";
constexpr char NETWORKD_HOOK[] =
    IFDDNS_SOURCE_DIR "/examples/hooks/networkd-dispatcher";
// The unit as installed.
constexpr char UNIT_PATH[] = "/etc/systemd/system/ifddns@.service";
constexpr char BINARY_PATH[] = "/usr/sbin/ifddns";

constexpr util::Duration ANALYZE_TIMEOUT = 60s;
// Booting takes a few seconds; the bounds leave room for a loaded 2-core
// machine.
constexpr util::Duration BOOT_TIMEOUT = 90s;
constexpr util::Duration HALT_TIMEOUT = 30s;
constexpr util::Duration COMMAND_TIMEOUT = 60s;
// Longer than the unit's RestartSec, plus a start.
constexpr util::Duration RESTART_TIMEOUT = 40s;
constexpr util::Duration POLL = 200ms;

// Polls cond until it holds or timeout has passed; true when it held.
bool eventually(const std::function<bool()>& cond, util::Duration timeout) {
  return Eventually(cond, timeout, POLL);
}

// An alternative root holding the unit, the binary where the unit looks for
// it, and systemd's own units, which verify resolves the unit's implicit
// dependencies against.
util::Status fillVerifyRoot(const std::string& root, bool withDropin) {
  std::error_code ec;
  fs::create_directories(root + "/usr/sbin", ec);
  fs::create_directories(root + "/bin", ec);
  fs::create_directories(root + "/usr/lib/systemd", ec);
  fs::create_directories(root + "/etc/systemd/system/ifddns@.service.d", ec);
  if (ec) return util::Errorf("mkdir: %s", ec.message().c_str());
  fs::copy("/usr/lib/systemd/system", root + "/usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::copy_file(IFDDNS_BINARY, root + BINARY_PATH, ec);
  // The unit checks its arguments with the shell, and the credential drop-in
  // runs the program through it.
  if (!ec) fs::copy_file("/bin/sh", root + "/bin/sh", ec);
  if (!ec) fs::copy_file(UNIT_FILE, root + UNIT_PATH, ec);
  if (!ec && withDropin) {
    fs::copy_file(
        CREDENTIAL_DROPIN,
        root + "/etc/systemd/system/ifddns@.service.d/credential.conf", ec);
  }
  if (ec) return util::Errorf("copy: %s", ec.message().c_str());
  return {};
}

TEST(UnitFileTest, VerifiesWithoutAWord) {
  // verify exits 0 on unknown keys and typos and only prints them, so the
  // check is that it prints nothing at all. The man page is not installed
  // here, so its reference is not looked up.
  struct Case {
    const char* name;
    bool withDropin;
  };
  const Case cases[] = {{"unit", false},
                        {"unit with credential drop-in", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root{"ifddns-svc-"};
    ASSERT_FALSE(root.path().empty());
    ASSERT_OK(fillVerifyRoot(root.path(), c.withDropin));
    auto r = RunCommand({"systemd-analyze", "verify", "--man=no",
                         "--root=" + root.path(), "ifddns@eth0.service"},
                        ANALYZE_TIMEOUT);
    ASSERT_OK(r.status());
    EXPECT_EQ(r->exit, Exited(0));
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
  }
}

TEST(UnitFileTest, ExposureAtMostOneAndAHalf) {
  auto r = RunCommand(
      {"systemd-analyze", "security", "--offline=yes", "--no-pager", UNIT_FILE},
      ANALYZE_TIMEOUT);
  ASSERT_OK(r.status());
  std::smatch m;
  static const std::regex overall(
      R"(Overall exposure level for ifddns@\S*\.service: (\d+)\.(\d))");
  std::string all = r->out + r->err;
  ASSERT_TRUE(std::regex_search(all, m, overall)) << all;
  int tenths = std::stoi(m[1]) * 10 + std::stoi(m[2]);
  EXPECT_LE(tenths, 15) << all;
}

// systemd as PID 1 of a container that shares a test's network namespace,
// its root a fresh tmpfs with this machine's /usr mounted read-only. The
// container's nspawn runs as PID 1 of a PID namespace of its own, so that
// whatever ends this test process also ends the container with it.
class Container {
 public:
  ~Container() { (void)Halt(); }

  // binds: "SOURCE:TARGET" pairs mounted read-only; overlays as nspawn's
  // --overlay-ro takes them.
  util::Status Boot(const Netns& ns, const std::vector<std::string>& binds,
                    const std::vector<std::string>& overlays) {
    machine = util::StrFormat("ifddns-svc-%d", static_cast<int>(getpid()));
    std::vector<std::string> argv = {
        "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--",
        "systemd-nspawn", "--quiet", "--directory=/", "--volatile=yes",
        "--boot", "--machine=" + machine,
        // The host's service manager is not asked for anything: no
        // registration with machined and no scope unit of its own.
        "--register=no", "--keep-unit",
        // systemd-networkd configures links only with it.
        "--capability=CAP_NET_ADMIN",
        "--network-namespace-path=/run/netns/" + ns.name()};
    for (const std::string& b : binds) argv.push_back("--bind-ro=" + b);
    for (const std::string& o : overlays) argv.push_back("--overlay-ro=" + o);
    // The empty /etc would otherwise make the first boot ask for a locale;
    // the boot stops short of any service the test does not start itself.
    argv.insert(argv.end(),
                {"systemd.firstboot=off", "systemd.unit=basic.target"});
    auto started = Process::Start(argv);
    if (!started.ok()) return started.status();
    wrapper = *started;

    bool found = eventually(
        [&] {
          nspawn = OnlyChild(wrapper->pid());
          leader = nspawn > 0 ? OnlyChild(nspawn) : -1;
          // Its private socket is there once systemctl can talk to it.
          std::error_code ec;
          return leader > 0 &&
                 ReadFile(util::StrFormat("/proc/%d/comm", leader)) ==
                     "systemd\n" &&
                 fs::exists(util::StrFormat("/proc/%d/root/run/systemd/private",
                                            leader),
                            ec);
        },
        BOOT_TIMEOUT);
    if (!found) return util::Errorf("no systemd came up: %s", output().c_str());
    auto up = Exec({"systemctl", "is-system-running", "--wait"}, BOOT_TIMEOUT);
    if (!up.ok()) return up.status();
    // Degraded: some unit of this machine's packages (enabled by their presets
    // in the empty /etc) failed without its configuration, which is no
    // concern of the test.
    if (up->out != "running\n" && up->out != "degraded\n") {
      auto failed =
          Exec({"systemctl", "--failed", "--no-pager"}, COMMAND_TIMEOUT);
      return util::Errorf("container: %s%s%s", up->out.c_str(), up->err.c_str(),
                          failed.ok() ? failed->out.c_str() : "");
    }
    return {};
  }

  // Runs argv inside the container, as its own root.
  util::Result<RunResult> Exec(const std::vector<std::string>& argv,
                               util::Duration timeout = COMMAND_TIMEOUT) {
    std::vector<std::string> full = {
        "nsenter", "--target", std::to_string(leader), "--mount", "--pid",
        "--net",   "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCommand(full, timeout);
  }

  // Fails with systemctl's own words.
  util::Status Systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"systemctl", "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = Exec(argv);
    if (!r.ok()) return r.status();
    if (r->exit != Exited(0)) {
      return util::Errorf("systemctl: %s%s", r->out.c_str(), r->err.c_str());
    }
    return {};
  }

  // One property of a unit, as `systemctl show` gives its value.
  std::string Show(const std::string& unit, const std::string& property) {
    auto r = Exec({"systemctl", "show", "--value", "-p", property, unit});
    if (!r.ok() || r->exit != Exited(0)) return "";
    std::string v = r->out;
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  std::string Journal(const std::string& unit) {
    auto r = Exec({"journalctl", "--no-pager", "-o", "cat", "-u", unit});
    return r.ok() ? r->out : r.status().message();
  }

  // Asks the container to halt, as nspawn does on SIGTERM; kills it when it
  // does not within the bound.
  util::Status Halt() {
    if (wrapper == nullptr) return {};
    util::Status s;
    if (nspawn > 0 && wrapper->Running()) kill(nspawn, SIGTERM);
    auto exit = wrapper->Wait(HALT_TIMEOUT);
    if (!exit.ok()) {
      s = util::Errorf("container did not halt: %s", output().c_str());
      // The wrapper's death takes nspawn's PID namespace with it, and the
      // container's nested in it.
      (void)wrapper->Kill();
      (void)wrapper->Wait(HALT_TIMEOUT);
    }
    wrapper.reset();
    // nspawn keeps a directory per machine here, which a killed one leaves.
    std::error_code ec;
    fs::remove("/run/systemd/nspawn/propagate/" + machine, ec);
    return s;
  }

  std::string output() const {
    return wrapper ? wrapper->Stdout() + wrapper->Stderr() : "";
  }

 private:
  std::string machine;
  std::shared_ptr<Process> wrapper;
  pid_t nspawn = -1;
  pid_t leader = -1;
};

constexpr char PEER[] = "peer.zone.example.";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_FALSE(dir.path().empty());
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, ServerKind::BIND);
    ASSERT_OK(server->Start());
    ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
    ASSERT_OK(ns.AddAddr(LINK, "2001:db8::10/64"));
    ASSERT_OK(ns.AddAddr(PEER_LINK, "198.51.100.1/24"));

    // The configuration as an administrator writes it, for veth0 with the
    // secret inside; for veth1 with the secret in a credential file.
    const std::string& d = dir.path();
    ASSERT_OK(WriteFile(
        d + "/veth0.conf",
        util::StrFormat("# for the unit\nIFDDNS_NAME=host.zone.example\n"
                        "IFDDNS_ARGS=\"--tsig-algorithm=hmac-sha256 "
                        "--server=127.0.0.1 --retry=1s\"\n"
                        "TSIG_SECRET=%s\n",
                        HOST_KEY.secret)));
    ASSERT_OK(WriteFile(d + "/veth1.conf",
                        "IFDDNS_NAME=peer.zone.example\n"
                        "IFDDNS_ARGS=\"--tsig-name=key-sha256. "
                        "--tsig-algorithm=hmac-sha256 --server=127.0.0.1\"\n"));
    ASSERT_OK(
        WriteFile(d + "/veth1.secret", std::string(KEY_SHA256.secret) + "\n"));
    ASSERT_OK(WriteFile(d + "/veth9.conf",
                        util::StrFormat("IFDDNS_NAME=host.zone.example\n"
                                        "IFDDNS_ARGS=\"--server=127.0.0.1 "
                                        "--tsig-secret=%s\"\n",
                                        HOST_KEY.secret)));
    // systemd-networkd manages veth1 as it is (its user reads the file);
    // networkd-dispatcher runs the hooks for the state links are in when it
    // starts, too.
    ASSERT_OK(WriteFile(d + "/veth1.network",
                        "[Match]\nName=veth1\n[Network]\n"
                        "Address=198.51.100.1/24\nLinkLocalAddressing=no\n",
                        fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read | fs::perms::others_read));
    ASSERT_OK(WriteFile(d + "/networkd-dispatcher",
                        "networkd_dispatcher_args=--run-startup-triggers\n"));
    std::error_code ec;
    fs::create_directories(d + "/cases", ec);
    fs::create_directories(d + "/sbin", ec);
    fs::copy_file(IFDDNS_BINARY, d + "/sbin/ifddns", ec);
    ASSERT_FALSE(ec) << ec.message();

    ASSERT_OK(container.Boot(
        ns,
        {std::string(UNIT_FILE) + ":" + UNIT_PATH,
         std::string(CREDENTIAL_DROPIN) +
             ":/etc/systemd/system/ifddns@veth1.service.d/credential.conf",
         d + "/veth0.conf:/etc/ifddns/veth0.conf",
         d + "/veth1.conf:/etc/ifddns/veth1.conf",
         d + "/veth1.secret:/etc/ifddns/veth1.secret",
         d + "/veth9.conf:/etc/ifddns/veth9.conf", d + "/cases:/cases",
         std::string(NETWORKD_HOOK) +
             ":/etc/networkd-dispatcher/routable.d/50-ifddns",
         d + "/veth1.network:/etc/systemd/network/50-veth1.network",
         d + "/networkd-dispatcher:/etc/default/networkd-dispatcher"},
        // The binary where the unit runs it, over the host's own /usr/sbin.
        {"/usr/sbin:" + d + "/sbin:/usr/sbin"}));
  }

  void TearDown() override { EXPECT_OK(container.Halt()); }

  // Fails with the unit's journal.
  util::Status start(const std::string& unit) {
    util::Status s = container.Systemctl({"start", unit});
    if (s.ok()) return s;
    return util::Errorf("%s\njournal:\n%s", s.message().c_str(),
                        container.Journal(unit).c_str());
  }

  std::vector<std::string> records(const char* name) {
    util::Result<std::vector<std::string>> r = server->Records(name);
    return r.ok() ? *r : std::vector<std::string>{r.status().message()};
  }

  // Waits until the server holds exactly want at name.
  void expectRecords(const char* name, std::vector<std::string> want,
                     util::Duration timeout = RESTART_TIMEOUT) {
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    bool ok = eventually(
        [&] {
          got = records(name);
          std::sort(got.begin(), got.end());
          return got == want;
        },
        timeout);
    EXPECT_TRUE(ok) << "records at " << name << ": "
                    << ::testing::PrintToString(got) << "\njournal:\n"
                    << container.Journal("ifddns@veth0.service");
  }

  TempDir dir{"ifddns-svc-"};
  Netns ns;
  std::unique_ptr<Server> server;
  Container container;
};

TEST_F(ServiceTest, PublishesUnprivilegedAndComesBackAfterEveryEnd) {
  const std::string unit = "ifddns@veth0.service";
  // Type=notify: start returns once the program has read the addresses.
  ASSERT_OK(start(unit));
  expectRecords(HOST, {"A 192.0.2.10", "AAAA 2001:db8::10"});
  EXPECT_TRUE(eventually(
      [&] {
        std::string s = container.Show(unit, "StatusText");
        return s == "published 192.0.2.10 2001:db8::10" ||
               s == "published 2001:db8::10 192.0.2.10";
      },
      RESTART_TIMEOUT))
      << container.Show(unit, "StatusText");

  // No capabilities of any kind, no privilege to gain, and a user of its own.
  std::string pid = container.Show(unit, "MainPID");
  auto status = container.Exec({"cat", "/proc/" + pid + "/status"});
  ASSERT_OK(status.status());
  for (const char* line :
       {"CapInh:\t0000000000000000", "CapPrm:\t0000000000000000",
        "CapEff:\t0000000000000000", "CapBnd:\t0000000000000000",
        "CapAmb:\t0000000000000000", "NoNewPrivs:\t1", "Seccomp:\t2"}) {
    EXPECT_THAT(status->out, HasSubstr(std::string("\n") + line + "\n"));
  }
  std::smatch uid;
  ASSERT_TRUE(std::regex_search(status->out, uid,
                                std::regex(R"(\nUid:\t(\d+)\t(\d+)\t)")))
      << status->out;
  // systemd's range for dynamic users.
  EXPECT_GE(std::stoi(uid[1]), 61184);
  EXPECT_LE(std::stoi(uid[1]), 65519);
  EXPECT_EQ(uid[1], uid[2]);

  // Killed outright: the restart publishes again, and what changed meanwhile.
  ASSERT_OK(
      server->Nsupdate(&KEY_SHA256, "update delete host.zone.example.\n"));
  expectRecords(HOST, {});
  ASSERT_OK(container.Exec({"kill", "-KILL", pid}).status());
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.11/24"));
  expectRecords(HOST, {"A 192.0.2.10", "A 192.0.2.11", "AAAA 2001:db8::10"});
  EXPECT_EQ(container.Show(unit, "NRestarts"), "1");
  EXPECT_NE(container.Show(unit, "MainPID"), pid);

  // Two thousand changes at once, several times what the kernel's default
  // notification buffer holds, overrun it; the program ends, and its restart
  // publishes the set as it ended up, not any of the states on the way.
  // (Added and removed again, since servers refuse an RRset of hundreds of
  // records.)
  std::string batch;
  for (const char* op : {"add", "del"}) {
    for (int i = 0; i < 1000; ++i) {
      batch += util::StrFormat("addr %s 10.1.%d.%d/32 dev %s\n", op, i / 250,
                               i % 250 + 1, LINK);
    }
  }
  batch += util::StrFormat("addr add 192.0.2.12/24 dev %s\n", LINK);
  ASSERT_OK(RunCommand({"ip", "-n", ns.name(), "-batch", "-"}, COMMAND_TIMEOUT,
                       {}, batch)
                .status());
  EXPECT_TRUE(
      eventually([&] { return container.Show(unit, "NRestarts") == "2"; },
                 RESTART_TIMEOUT))
      << container.Journal(unit);
  EXPECT_THAT(container.Journal(unit), HasSubstr("addrs read: EOF"));
  expectRecords(HOST, {"A 192.0.2.10", "A 192.0.2.11", "A 192.0.2.12",
                       "AAAA 2001:db8::10"});
  std::vector<std::string> words;
  EXPECT_TRUE(eventually(
      [&] {
        std::istringstream text(container.Show(unit, "StatusText"));
        words.assign(std::istream_iterator<std::string>(text),
                     std::istream_iterator<std::string>());
        std::sort(words.begin(), words.end());
        return words == std::vector<std::string>{"192.0.2.10", "192.0.2.11",
                                                 "192.0.2.12", "2001:db8::10",
                                                 "published"};
      },
      RESTART_TIMEOUT))
      << ::testing::PrintToString(words);
  EXPECT_EQ(container.Show(unit, "ActiveState"), "active");

  // A stop is no failure: nothing restarts, and the records stay.
  ASSERT_OK(container.Systemctl({"stop", unit}));
  EXPECT_EQ(container.Show(unit, "ActiveState"), "inactive");
  EXPECT_EQ(container.Show(unit, "Result"), "success");
  expectRecords(HOST, {"A 192.0.2.10", "A 192.0.2.11", "A 192.0.2.12",
                       "AAAA 2001:db8::10"});
}

TEST_F(ServiceTest, TakesTheSecretFromACredential) {
  const std::string unit = "ifddns@veth1.service";
  ASSERT_OK(start(unit));
  expectRecords(PEER, {"A 198.51.100.1"});
  // The shell became the program, so systemd still follows the right PID.
  std::string pid = container.Show(unit, "MainPID");
  auto cmdline = container.Exec({"cat", "/proc/" + pid + "/cmdline"});
  ASSERT_OK(cmdline.status());
  EXPECT_THAT(cmdline->out, StartsWith(std::string(BINARY_PATH) + '\0'));
  EXPECT_EQ(cmdline->out.find(KEY_SHA256.secret), std::string::npos);
  EXPECT_TRUE(eventually(
      [&] {
        return container.Show(unit, "StatusText") == "published 198.51.100.1";
      },
      RESTART_TIMEOUT))
      << container.Show(unit, "StatusText");
  // The program's lines go by its own name, not the wrapping shell's.
  auto own = container.Exec(
      {"journalctl", "--no-pager", "-o", "cat", "-u", unit, "-t", "ifddns"});
  ASSERT_OK(own.status());
  EXPECT_THAT(own->out, HasSubstr("update answer"));
  auto shell = container.Exec(
      {"journalctl", "--no-pager", "-o", "cat", "-u", unit, "-t", "sh"});
  ASSERT_OK(shell.status());
  EXPECT_EQ(shell->out, "");
}

TEST_F(ServiceTest, NetworkdDispatcherHookPublishesLikeTheUnit) {
  // The same configuration and secret file as the unit with the credential.
  ASSERT_OK(start("systemd-networkd.service"));
  ASSERT_OK(start("networkd-dispatcher.service"));
  expectRecords(PEER, {"A 198.51.100.1"});
  if (HasFailure()) {
    auto links = container.Exec({"sh", "-c",
                                 "networkctl --no-pager list; systemctl "
                                 "--no-pager status systemd-networkd "
                                 "networkd-dispatcher dbus"});
    auto log =
        container.Exec({"journalctl", "--no-pager", "-o", "cat", "-u",
                        "networkd-dispatcher.service", "-u",
                        "systemd-networkd.service", "-t", "ifddns@veth1"});
    FAIL() << (links.ok() ? links->out + links->err : "") << "\n"
           << (log.ok() ? log->out : "");
  }
  auto hook = container.Exec(
      {"journalctl", "--no-pager", "-o", "cat", "-t", "ifddns@veth1"});
  ASSERT_OK(hook.status());
  EXPECT_TRUE(eventually(
      [&] {
        hook = container.Exec(
            {"journalctl", "--no-pager", "-o", "cat", "-t", "ifddns@veth1"});
        return hook.ok() && hook->out.find("update done") != std::string::npos;
      },
      RESTART_TIMEOUT))
      << (hook.ok() ? hook->out : hook.status().message());
  // The one-shot run is no service of the dispatcher's: it must not tell
  // systemd anything in the dispatcher's name.
  EXPECT_THAT(container.Journal("networkd-dispatcher.service"),
              ::testing::Not(HasSubstr("reception only permitted")));

  // A change as networkd reports it: the link down and up again.
  ASSERT_OK(
      server->Nsupdate(&KEY_SHA256, "update delete peer.zone.example.\n"));
  expectRecords(PEER, {});
  ASSERT_OK(ns.LinkDown(PEER_LINK));
  ASSERT_OK(ns.LinkUp(PEER_LINK));
  expectRecords(PEER, {"A 198.51.100.1"});

  ASSERT_OK(
      server->Nsupdate(&KEY_SHA256, "update delete peer.zone.example.\n"));
  expectRecords(PEER, {});
  ASSERT_OK(start("ifddns@veth1.service"));
  expectRecords(PEER, {"A 198.51.100.1"});
}

TEST_F(ServiceTest, RefusesTheSecretInTheArguments) {
  // Debug logging writes every command line the manager runs to the journal.
  ASSERT_OK(container.Systemctl({"log-level", "debug"}));
  const std::string unit = "ifddns@veth9.service";
  EXPECT_FALSE(container.Systemctl({"start", unit}).ok());
  std::string journal = container.Journal(unit);
  EXPECT_THAT(journal, HasSubstr("/etc/ifddns/veth9.conf: IFDDNS_ARGS holds "
                                 "--tsig-secret"));
  EXPECT_EQ(journal.find(HOST_KEY.secret), std::string::npos) << journal;
  EXPECT_EQ(container.Show(unit, "Result"), "exit-code");
  auto r = server->Records(HOST);
  ASSERT_OK(r.status());
  EXPECT_TRUE(r->empty());
}

// What a hook's reader and systemd's EnvironmentFile= make of one file.
struct EnvValues {
  std::string name, args, secret;
  bool hasSecret = false;
  bool operator==(const EnvValues&) const = default;
};
std::ostream& operator<<(std::ostream& os, const EnvValues& v) {
  return os << "IFDDNS_NAME=[" << v.name << "] IFDDNS_ARGS=[" << v.args
            << "] TSIG_SECRET"
            << (v.hasSecret ? "=[" + v.secret + "]" : " unset");
}

// Takes NUL-separated KEY=value words.
EnvValues parseEnv(const std::string& text) {
  EnvValues v;
  for (size_t i = 0; i < text.size();) {
    size_t end = text.find('\0', i);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(i, end - i);
    i = end + 1;
    auto take = [&](std::string_view key, std::string* to) {
      if (word.compare(0, key.size(), key) != 0) return false;
      *to = word.substr(key.size());
      return true;
    };
    take("IFDDNS_NAME=", &v.name);
    take("IFDDNS_ARGS=", &v.args);
    if (take("TSIG_SECRET=", &v.secret)) v.hasSecret = true;
  }
  return v;
}

TEST_F(ServiceTest, HookReaderTakesWhatSystemdTakesOrRefuses) {
  struct Case {
    const char* name;
    std::string text;
    // 0: the reader takes the file and must agree with systemd; else the
    // line it refuses (-1: the file as a whole).
    int refusedLine;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"plain",
       "IFDDNS_NAME=host.example.org\nIFDDNS_ARGS=\"--server=192.0.2.53 "
       "--ttl=60\"\nTSIG_SECRET=c2VjcmV0IGtleQ==\n",
       0},
      {"comments and blank lines",
       "# one\n\n   \n\t\n# IFDDNS_NAME=no.example\nIFDDNS_NAME=h.example\n",
       0},
      {"single quotes", "IFDDNS_ARGS='--server=192.0.2.53  --ttl=60'\n", 0},
      {"empty values", "IFDDNS_ARGS=\nTSIG_SECRET=\nIFDDNS_NAME=\"\"\n", 0},
      {"no newline at the end", "IFDDNS_NAME=h.example", 0},
      {"the later wins", "IFDDNS_NAME=a.example\nIFDDNS_NAME=b.example\n", 0},
      {"double quotes keep what the shell would not",
       "IFDDNS_ARGS=\"--a=b\t--c #d ;e &f |g (h) <i> *j ?k [l] ~m !n {o} %p "
       "'q'\"\n",
       0},
      {"single quotes keep what the shell would not",
       "IFDDNS_ARGS='a \"b\" \\c $d `e` ${f} %g'\n", 0},
      {"plain words",
       "TSIG_SECRET=ab+/cd==\nIFDDNS_NAME=h-1.ex_ample.org.\n"
       "IFDDNS_ARGS=--server=192.0.2.53:53,x@y%z=w\n",
       0},
      {"command substitution",
       "IFDDNS_NAME=h.example\nIFDDNS_ARGS=\"--ttl=60 $(id >/tmp/x)\"\n", 2},
      {"backquotes", "IFDDNS_NAME=`id`\n", 1},
      {"variable", "IFDDNS_NAME=${HOSTNAME}.example\n", 1},
      {"variable in double quotes", "TSIG_SECRET=\"$SECRET\"\n", 1},
      {"unquoted words", "IFDDNS_ARGS=--ttl=60 --zone=example\n", 1},
      {"export", "export IFDDNS_NAME=h.example\n", 1},
      {"semicolon comment", "; comment\nIFDDNS_NAME=h.example\n", 1},
      {"comment ending in a backslash",
       "IFDDNS_NAME=h.example\n# comment \\\nIFDDNS_NAME=other.example\n", 2},
      {"CRLF", "IFDDNS_NAME=h.example\r\nIFDDNS_ARGS=--ttl=60\r\n", 1},
      {"indented", "  IFDDNS_NAME=h.example\n", 1},
      {"blanks around =", "IFDDNS_NAME = h.example\n", 1},
      {"other key", "IFDDNS_NAME=h.example\nLD_PRELOAD=/tmp/x.so\n", 2},
      {"backslash", "IFDDNS_NAME=h\\.example\n", 1},
      {"backslash in double quotes", "IFDDNS_ARGS=\"--a \\\"b\"\n", 1},
      {"line continued", "IFDDNS_ARGS=--a\\\n--b\n", 1},
      {"quotes over two lines", "IFDDNS_ARGS=\"--a\n--b\"\n", 1},
      {"text after the quotes", "IFDDNS_NAME=\"h.example\" # the name\n", 1},
      {"quotes inside a word", "IFDDNS_NAME=h\"x\".example\n", 1},
      {"tilde", "IFDDNS_ARGS=~/x\n", 1},
      {"NUL byte", "IFDDNS_NAME=h.example\n\0IFDDNS_ARGS=--a\n"s, -1},
      {"byte outside ASCII", "IFDDNS_NAME=h\xc3\xa4.example\n", 1},
      {"control character", "IFDDNS_ARGS=\"--a\x1b[2J\"\n", 1},
  };
  // The hook's log goes to its standard error here, syslog or not.
  const std::string reader =
      ". \"$1\"; ifddns_log() { printf '%s\\n' \"$1\" >&2; }; "
      "if ifddns_read \"$2\"; then printf "
      "'IFDDNS_NAME=%s\\0IFDDNS_ARGS=%s\\0' \"$ifddns_name\" \"$ifddns_args\"; "
      "if [ -n \"$ifddns_has_secret\" ]; then printf 'TSIG_SECRET=%s\\0' "
      "\"$ifddns_secret\"; fi; else exit 3; fi";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = util::StrFormat("%d.conf", n++);
    std::string hostPath = dir.path() + "/cases/" + file;
    ASSERT_OK(WriteFile(hostPath, c.text));
    auto hook = RunCommand({"sh", "-c", reader, "sh", HOOK_BLOCK, hostPath},
                           COMMAND_TIMEOUT);
    ASSERT_OK(hook.status());
    auto unit = container.Exec({"systemd-run", "--wait", "--pipe", "--quiet",
                                "--collect", "-p",
                                "EnvironmentFile=/cases/" + file, "env", "-0"});
    ASSERT_OK(unit.status());
    std::string systemd = unit->exit == Exited(0)
                              ? ::testing::PrintToString(parseEnv(unit->out))
                              : "refused: " + unit->err;
    if (c.refusedLine == 0) {
      EXPECT_EQ(hook->exit, Exited(0)) << hook->err;
      ASSERT_EQ(unit->exit, Exited(0)) << unit->err;
      EXPECT_EQ(parseEnv(hook->out), parseEnv(unit->out));
      continue;
    }
    EXPECT_EQ(hook->exit, Exited(3))
        << "took it: " << hook->out << "\nsystemd: " << systemd;
    std::string where =
        c.refusedLine > 0
            ? util::StrFormat("%s:%d: ", hostPath.c_str(), c.refusedLine)
            : hostPath + ": ";
    EXPECT_THAT(hook->err, StartsWith(where)) << "systemd: " << systemd;
  }
}

}  // namespace
}  // namespace harness
