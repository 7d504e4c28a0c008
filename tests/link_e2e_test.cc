// SPDX-License-Identifier: MIT
// The records as links come and go the ways network software moves them:
// addresses before or after the link comes up, links made again, renamed
// away, given one address twice, and addresses from router advertisements
// with duplicate address detection on. Real kernel, real servers and radvd
// in a private network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/harness.h"
#include "util/strfmt.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Room for Knot, which now and then answers a second late.
constexpr auto STEP = 15s;
// How long records may take to reach what a test waits for; router
// advertisements keep updates coming meanwhile.
constexpr auto PATIENCE = 60s;

using Records = std::vector<std::string>;

class LinkTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, GetParam());
    ASSERT_OK(server->Start());
    ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
  }

  Records records() {
    util::Result<Records> r = server->Records(HOST);
    EXPECT_OK(r.status());
    return r.ok() ? *r : Records{};
  }

  // Starts a watch of the IPv4 addresses, whose notifications a test can
  // count: the kernel takes IPv6 addresses away with the link and brings
  // link-local ones back, each a notification of its own.
  std::shared_ptr<Process> watch() {
    auto p = ns.Start(
        {IFDDNS_BINARY, "--watch", "-i", LINK, "--interface-family=ipv4",
         "--server=127.0.0.1", "--tsig-algorithm=sha256", "--retry=100ms",
         "host.zone.example"},
        {{"TSIG_SECRET", HOST_KEY.secret}});
    EXPECT_OK(p.status());
    if (!p.ok()) return nullptr;
    EXPECT_OK(WaitForUpdates(**p, 0, STEP));
    return *p;
  }

  // The records once the watch has taken `more` notifications after those
  // the test counted before, and answered every update.
  Records after(Process& p, size_t more) {
    accepted += more;
    EXPECT_OK(WaitForUpdates(p, accepted, STEP));
    EXPECT_EQ(Count(p.Lines(), "addrs update..."), accepted);
    return records();
  }

  // For changes whose notifications may be dropped or not, depending on
  // which queue the program reads first: waits, answer by answer, until the
  // server holds `want` with every update answered.
  util::Status waitForRecords(Process& p, const Records& want) {
    Records got;
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      util::Status settled = WaitForUpdates(p, 0, STEP);
      if (!settled.ok()) return settled;
      got = records();
      std::sort(got.begin(), got.end());
      if (got == want) return util::Status();
      util::Result<std::string> next = p.WaitForLine("update answer", STEP);
      if (!next.ok()) break;
    }
    std::string text;
    for (const std::string& r : got) text += " [" + r + "]";
    return util::Status::Error("records stay" + text);
  }

  Netns ns;
  std::unique_ptr<Server> server;
  size_t accepted = 0;  // notifications the watch has taken so far
};

// wg-quick and ifupdown with a static address: the address first, then up.
TEST_P(LinkTest, AddressThenLinkUp) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(ns.LinkDown(LINK));
  EXPECT_THAT(after(*p, 1), IsEmpty());
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.21/24"));
  EXPECT_THAT(after(*p, 1), IsEmpty());
  ASSERT_OK(ns.LinkUp(LINK));
  EXPECT_THAT(after(*p, 1), ElementsAre("A 192.0.2.10", "A 192.0.2.21"));
}

// The two notifications come on two sockets with no order between them;
// whichever is read first, the last update holds both.
TEST_P(LinkTest, LinkUpThenAddress) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(ns.LinkDown(LINK));
  EXPECT_THAT(after(*p, 1), IsEmpty());
  ASSERT_OK(ns.LinkUp(LINK));
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.22/24"));
  EXPECT_THAT(after(*p, 2), ElementsAre("A 192.0.2.10", "A 192.0.2.22"));
}

// A VPN or a reconnecting device: the link made again, given its address,
// and only then brought up.
TEST_P(LinkTest, CreatedAgainAddressedThenUp) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(ns.Ip({"link", "del", LINK}));
  ASSERT_OK(p->WaitForLine("AddrSet iface=veth0: deleted", STEP).status());
  ASSERT_OK(waitForRecords(*p, {}));

  ASSERT_OK(
      ns.Ip({"link", "add", LINK, "type", "veth", "peer", "name", PEER_LINK}));
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.30/24"));
  ASSERT_OK(waitForRecords(*p, {}));
  ASSERT_OK(ns.LinkUp(LINK));
  ASSERT_OK(ns.LinkUp(PEER_LINK));
  ASSERT_OK(waitForRecords(*p, {"A 192.0.2.30"}));
  EXPECT_TRUE(p->Running());
}

TEST_P(LinkTest, StartWhileDownThenUp) {
  ASSERT_OK(ns.LinkDown(LINK));
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.23/24"));
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(records(), IsEmpty());
  ASSERT_OK(ns.LinkUp(LINK));
  EXPECT_THAT(after(*p, 1), ElementsAre("A 192.0.2.10", "A 192.0.2.23"));
}

// The watched link renamed away, a new one taking its name, and only then
// the old one deleted: the new link was there before, so nothing announces
// it after the deletion.
TEST_P(LinkTest, RenamedAwayThenANewLinkTakesTheName) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(ns.LinkDown(LINK));
  ASSERT_OK(ns.Ip({"link", "set", LINK, "name", "old0"}));
  ASSERT_OK(
      ns.Ip({"link", "add", LINK, "type", "veth", "peer", "name", "peer0"}));
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.40/24"));
  ASSERT_OK(ns.LinkUp(LINK));
  ASSERT_OK(ns.LinkUp("peer0"));
  // Still the renamed link's set, which is down.
  ASSERT_OK(waitForRecords(*p, {}));
  ASSERT_OK(ns.Ip({"link", "del", "old0"}));
  ASSERT_OK(p->WaitForLine("AddrSet iface=old0: deleted", STEP).status());
  ASSERT_OK(waitForRecords(*p, {"A 192.0.2.40"}));
  EXPECT_TRUE(p->Running());
}

// A DHCP server that changes the netmask: the address under the new prefix
// length first, then the old entry deleted.
TEST_P(LinkTest, OneAddressUnderTwoPrefixLengths) {
  std::shared_ptr<Process> p = watch();
  ASSERT_NE(p, nullptr);
  ASSERT_OK(ns.AddAddr(LINK, "10.7.0.1/24"));
  ASSERT_OK(ns.AddAddr(LINK, "10.7.0.1/16"));
  ASSERT_OK(ns.DelAddr(LINK, "10.7.0.1/24"));
  EXPECT_THAT(after(*p, 3), ElementsAre("A 10.7.0.1", "A 192.0.2.10"));
  ASSERT_OK(ns.DelAddr(LINK, "10.7.0.1/16"));
  EXPECT_THAT(after(*p, 1), ElementsAre("A 192.0.2.10"));
}

INSTANTIATE_TEST_SUITE_P(Servers, LinkTest, ::testing::ValuesIn(SERVER_KINDS),
                         ServerParamName);

// radvd on the peer end advertises prefixes to veth0, which configures its
// addresses from them, with duplicate address detection on.
class RouterAdvertisementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, ServerKind::BIND);
    ASSERT_OK(server->Start());
    ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
    // Detection that lasts long enough for the program to publish what it
    // has meanwhile: three probes a second apart.
    const std::string conf = std::string("net.ipv6.conf.") + LINK;
    ASSERT_OK(ns.Sysctl(conf + ".accept_dad", "1"));
    ASSERT_OK(ns.Sysctl(conf + ".dad_transmits", "3"));
    ASSERT_OK(ns.Sysctl(conf + ".accept_ra", "1"));
    ASSERT_OK(ns.Sysctl(conf + ".autoconf", "1"));
  }

  Records records() {
    util::Result<Records> r = server->Records(HOST);
    EXPECT_OK(r.status());
    return r.ok() ? *r : Records{};
  }

  // Waits, answer by answer, until the records satisfy done with every update
  // answered.
  util::Status waitFor(Process& p,
                       const std::function<bool(const Records&)>& done) {
    Records got;
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      util::Status settled = WaitForUpdates(p, 0, STEP);
      if (!settled.ok()) return settled;
      got = records();
      if (done(got)) return util::Status();
      util::Result<std::string> next = p.WaitForLine("update answer", STEP);
      if (!next.ok()) break;
    }
    std::string text;
    for (const std::string& r : got) text += " [" + r + "]";
    return util::Status::Error("records stay" + text);
  }

  static std::string advertising(const std::vector<std::string>& prefixes) {
    std::string conf = std::string("interface ") + PEER_LINK +
                       " {\n"
                       "  AdvSendAdvert on;\n"
                       "  MinRtrAdvInterval 3;\n"
                       "  MaxRtrAdvInterval 4;\n";
    for (const std::string& p : prefixes) conf += p;
    return conf + "};\n";
  }

  static std::string prefix(const char* net, int preferred) {
    return util::StrFormat(
        "  prefix %s {\n"
        "    AdvOnLink on;\n"
        "    AdvAutonomous on;\n"
        "    AdvPreferredLifetime %d;\n"
        "    AdvValidLifetime 3600;\n"
        "  };\n",
        net, preferred);
  }

  static size_t countWith(const Records& r, const std::string& text) {
    return std::count_if(r.begin(), r.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    });
  }

  Netns ns;
  std::unique_ptr<Server> server;
};

TEST_F(RouterAdvertisementTest, FollowsDetectionAndRenumbering) {
  auto started = ns.Start(
      {IFDDNS_BINARY, "--watch", "-i", LINK, "--server=127.0.0.1",
       "--tsig-algorithm=sha256", "--retry=100ms", "host.zone.example"},
      {{"TSIG_SECRET", HOST_KEY.secret}});
  ASSERT_OK(started.status());
  Process& p = **started;
  ASSERT_OK(WaitForUpdates(p, 0, STEP));
  EXPECT_THAT(records(), ElementsAre("A 192.0.2.10"));

  Radvd radvd(ns);
  ASSERT_OK(radvd.Start(advertising({prefix("2001:db8:1::/64", 1800)})));
  ASSERT_OK(waitFor(p, [](const Records& r) {
    return countWith(r, "AAAA 2001:db8:1:") == 1;
  }));

  // An address added by hand (as DHCPv6 clients and static configurations
  // do) is announced while still tentative; it is published only once
  // detection has finished.
  ASSERT_OK(ns.Ip({"addr", "add", "2001:db8:3::1/64", "dev", LINK}));
  ASSERT_OK(
      p.WaitForLine("AddrSet iface=veth0: up 2001:db8:3::1", STEP).status());
  auto shown = ns.Run(
      {"ip", "-6", "addr", "show", "dev", LINK, "to", "2001:db8:3::1/128"},
      STEP);
  ASSERT_OK(shown.status());
  EXPECT_NE(shown->out.find("2001:db8:3::1"), std::string::npos);
  EXPECT_EQ(shown->out.find("tentative"), std::string::npos) << shown->out;
  ASSERT_OK(waitFor(p, [](const Records& r) {
    return countWith(r, "AAAA 2001:db8:3::1") == 1;
  }));

  // Renumbering: the old prefix no longer preferred, a new one beside it.
  ASSERT_OK(radvd.Reconfigure(advertising(
      {prefix("2001:db8:1::/64", 0), prefix("2001:db8:2::/64", 1800)})));
  ASSERT_OK(waitFor(p, [](const Records& r) {
    return countWith(r, "AAAA 2001:db8:1:") == 0 &&
           countWith(r, "AAAA 2001:db8:2:") == 1 &&
           countWith(r, "AAAA 2001:db8:3::1") == 1;
  }));
  EXPECT_EQ(records().size(), 3u);
  bool left = false;
  for (const std::string& l : p.Lines()) {
    left = left || (l.find("AddrSet iface=veth0: down 2001:db8:1:") !=
                        std::string::npos &&
                    l.find(" (deprecated)") != std::string::npos);
  }
  EXPECT_TRUE(left);
  EXPECT_TRUE(p.Running());
}

}  // namespace
}  // namespace harness
