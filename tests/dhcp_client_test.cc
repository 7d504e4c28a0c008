// SPDX-License-Identifier: MIT
// The dhcpcd and dhclient hooks as the real clients run them: dnsmasq serves
// DHCPv4 in a network namespace of its own at one end of the veth pair; the
// client runs at the other end with the shipped hook installed, in PID, mount
// and UTS namespaces of its own (tests/dhcp_client_ns.sh), so no service,
// lease or configuration of the machine is touched; BIND in the client's
// network namespace takes the updates. Each lease, renewal with another
// address, restart and release must leave the record as the interface is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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
using Clock = std::chrono::steady_clock;

constexpr char HOOK_DIR[] = IFDDNS_SOURCE_DIR "/examples/hooks";
constexpr char WRAPPER[] = IFDDNS_SOURCE_DIR "/tests/dhcp_client_ns.sh";
// Room for a lease, a DAD-free bind and a one-shot update on a loaded machine.
constexpr util::Duration STEP_TIMEOUT = 40s;
constexpr util::Duration COMMAND_TIMEOUT = 30s;
constexpr util::Duration POLL = 20ms;
constexpr char SERVER_ADDR[] = "192.0.2.1/24";

bool eventually(const std::function<bool()>& cond, util::Duration timeout) {
  return Eventually(cond, timeout, POLL);
}

class DhcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_FALSE(dir.path().empty());
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, ServerKind::BIND);
    ASSERT_OK(server->Start());

    // dnsmasq's namespace, holding the peer end of the pair.
    serverNs = util::StrFormat("ifddns-dhcpd-%d", static_cast<int>(getpid()));
    auto add = RunCommand({"ip", "netns", "add", serverNs}, COMMAND_TIMEOUT);
    ASSERT_OK(add.status());
    ASSERT_EQ(add->exit, Exited(0)) << add->err;
    serverNsCreated = true;
    ASSERT_OK(ns.Ip({"link", "set", PEER_LINK, "netns", serverNs}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"addr", "add", SERVER_ADDR, "dev",
                                   PEER_LINK},
          {"link", "set", PEER_LINK, "up"},
          {"link", "set", "lo", "up"}}) {
      std::vector<std::string> argv = {"ip", "-n", serverNs};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = RunCommand(argv, COMMAND_TIMEOUT);
      ASSERT_OK(r.status());
      ASSERT_EQ(r->exit, Exited(0)) << r->err;
    }

    const std::string& d = dir.path();
    std::error_code ec;
    fs::create_directories(d + "/conf", ec);
    ASSERT_FALSE(ec);
    // The secret in the file of its own, as the credential drop-in has it.
    ASSERT_OK(WriteFile(d + "/conf/veth0.conf",
                        "# as an administrator writes it\n"
                        "IFDDNS_NAME=host.zone.example\n"
                        "IFDDNS_ARGS=\"--tsig-algorithm=hmac-sha256 "
                        "--server=127.0.0.1 --retry=1s\"\n"));
    ASSERT_OK(WriteFile(d + "/conf/veth0.secret",
                        std::string(HOST_KEY.secret) + "\n"));
    // No ARP probe of the offered address: it would add seconds to every
    // lease and test nothing of the hook.
    ASSERT_OK(WriteFile(d + "/dhcpcd.conf",
                        "noarp\nnoipv4ll\noption subnet_mask, routers\n"));

    auto started = ns.Start({"unshare", "--pid", "--fork", "--kill-child",
                             "--mount-proc", "--mount", "--uts", "--", "sh",
                             WRAPPER, d, HOOK_DIR, IFDDNS_BINARY});
    ASSERT_OK(started.status());
    wrapper = *started;
    ASSERT_TRUE(eventually(
        [&] {
          clientInit = OnlyChild(wrapper->pid());
          return clientInit > 0 && fs::exists(d + "/ready");
        },
        STEP_TIMEOUT))
        << wrapper->Stderr();
  }

  void TearDown() override {
    clients.clear();
    dnsmasq.reset();
    if (wrapper) (void)wrapper->Stop(5s);
    if (serverNsCreated) {
      (void)RunCommand({"ip", "netns", "del", serverNs}, COMMAND_TIMEOUT);
    }
  }

  // dnsmasq handing out the one address `addr`, with a lease file of its
  // own: a server that forgot the earlier leases and refuses them.
  void startDnsmasq(const std::string& addr) {
    dnsmasq.reset();
    auto p = Process::Start(
        {"ip", "netns", "exec", serverNs, "dnsmasq", "--no-daemon",
         "--conf-file=/dev/null", "--port=0",
         "--interface=" + std::string(PEER_LINK), "--bind-interfaces",
         "--user=root", "--group=root", "--dhcp-authoritative",
         "--dhcp-range=" + addr + "," + addr + ",255.255.255.0,10m",
         "--dhcp-leasefile=" + dir.path() + "/leases." + addr,
         "--pid-file=" + dir.path() + "/dnsmasq.pid", "--log-facility=-"});
    ASSERT_OK(p.status());
    dnsmasq = *p;
    ASSERT_OK(dnsmasq->WaitForLine("DHCP, IP range", STEP_TIMEOUT).status());
  }

  // Runs argv inside the client's namespaces.
  std::vector<std::string> inside(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {
        "nsenter", "--target", std::to_string(clientInit),
        "--mount", "--uts",    "--pid",
        "--net",   "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  void startClient(const std::vector<std::string>& argv) {
    auto p = Process::Start(inside(argv));
    ASSERT_OK(p.status());
    clients.push_back(*p);
  }
  void runClient(const std::vector<std::string>& argv) {
    auto r = RunCommand(inside(argv), COMMAND_TIMEOUT);
    ASSERT_OK(r.status());
    EXPECT_EQ(r->exit, Exited(0)) << r->out << r->err;
  }

  std::string clientLog() {
    std::string all;
    for (auto& c : clients) all += c->Stdout() + c->Stderr();
    return all;
  }

  // Waits until BIND holds exactly `want` at the name.
  bool expectRecords(const std::vector<std::string>& want) {
    std::vector<std::string> got;
    bool ok = eventually(
        [&] {
          auto r = server->Records(HOST);
          got = r.ok() ? *r : std::vector<std::string>{r.status().message()};
          return got == want;
        },
        STEP_TIMEOUT);
    EXPECT_TRUE(ok) << "records: " << ::testing::PrintToString(got)
                    << "\nclient:\n"
                    << clientLog() << "\ndnsmasq:\n"
                    << (dnsmasq ? dnsmasq->Stderr() : "");
    return ok;
  }

  // From dnsmasq's acknowledgement of addr to the record at BIND: the time
  // the client and the hook take, written to the test's output.
  void expectLeasePublished(const char* step, const std::string& addr) {
    auto ack = dnsmasq->WaitForLine(
        "DHCPACK(" + std::string(PEER_LINK) + ") " + addr, STEP_TIMEOUT);
    ASSERT_TRUE(ack.ok()) << ack.status().message() << "\nclient:\n"
                          << clientLog();
    auto acked = Clock::now();
    if (!expectRecords({"A " + addr})) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  Clock::now() - acked)
                  .count();
    std::printf("%s: lease to record in %lld ms\n", step,
                static_cast<long long>(ms));
    RecordProperty(step, std::to_string(ms) + " ms");
  }

  TempDir dir{"ifddns-dhcp-"};
  Netns ns;
  std::unique_ptr<Server> server;
  std::string serverNs;
  bool serverNsCreated = false;
  std::shared_ptr<Process> wrapper;
  pid_t clientInit = -1;
  std::shared_ptr<Process> dnsmasq;
  std::vector<std::shared_ptr<Process>> clients;
};

TEST_F(DhcpClientTest, Dhcpcd) {
  const std::string conf = dir.path() + "/dhcpcd.conf";
  const std::vector<std::string> start = {"dhcpcd", "-B", "-4",
                                          "-f",     conf, LINK};
  startDnsmasq("192.0.2.100");
  startClient(start);
  expectLeasePublished("dhcpcd BOUND", "192.0.2.100");

  // The server now hands out another address: asked to rebind, dhcpcd is
  // refused the old one (NAK) and takes the new one.
  startDnsmasq("192.0.2.101");
  runClient({"dhcpcd", "-4", "-f", conf, "-n", LINK});
  expectLeasePublished("dhcpcd NAK, BOUND", "192.0.2.101");

  // Stopped, dhcpcd takes the address away; started again, it asks for the
  // saved lease (REBOOT). Without -4, -x IFACE reaches a dhcpcd of all
  // families, which would take the interface up again at once.
  runClient({"dhcpcd", "-4", "-f", conf, "-x", LINK});
  expectRecords({});
  startClient(start);
  expectLeasePublished("dhcpcd REBOOT", "192.0.2.101");

  runClient({"dhcpcd", "-4", "-f", conf, "-k", LINK});
  expectRecords({});
}

TEST_F(DhcpClientTest, Dhclient) {
  const std::string pid = dir.path() + "/dhclient.pid";
  const std::string leases = dir.path() + "/dhclient.leases";
  const std::vector<std::string> start = {
      "dhclient", "-d", "-4", "-v", "-pf", pid, "-lf", leases, LINK};
  startDnsmasq("192.0.2.100");
  startClient(start);
  expectLeasePublished("dhclient BOUND", "192.0.2.100");

  // Stopped without a release, dhclient takes the address away; started
  // again, it asks for its lease back (REBOOT).
  runClient({"dhclient", "-x", "-pf", pid, "-lf", leases, LINK});
  expectRecords({});
  startClient(start);
  expectLeasePublished("dhclient REBOOT", "192.0.2.100");

  // A server that hands out another address refuses the old one when the
  // client comes back, and the client takes the new one.
  runClient({"dhclient", "-x", "-pf", pid, "-lf", leases, LINK});
  expectRecords({});
  startDnsmasq("192.0.2.101");
  startClient(start);
  expectLeasePublished("dhclient NAK, BOUND", "192.0.2.101");

  runClient({"dhclient", "-r", "-pf", pid, "-lf", leases, LINK});
  expectRecords({});
}

}  // namespace
}  // namespace harness
