// SPDX-License-Identifier: MIT
// Against the kernel, in a private network namespace.
#include "rtnl/rtnl.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtnl/netns_for_test.h"
#include "util/ipaddr.h"
#include "util/testutil.h"

// Runs the routing-netlink client against live kernel state: lookups by name, address listings
// filtered by link and family, and the two subscriptions. The fixture puts the namespace back to
// its starting state, a test then changes links or addresses with ip commands and compares what
// the client returns or what arrives on a queue. A subscription has to precede the change a test
// waits for, because a listener reports changes made after it was bound and not the state it
// finds.
RTNL_NETNS_ENVIRONMENT();

namespace rtnl {
namespace {

constexpr std::chrono::seconds PATIENCE{5};

// Keeps the order of addrs and drops the prefix lengths, so a caller that compares against a fixed
// list sorts first.
std::vector<std::string> texts(const std::vector<Addr>& addrs) {
  std::vector<std::string> out;
  for (const Addr& a : addrs) out.push_back(util::FormatIP(a.ipnet.ip));
  return out;
}

// Receives from q on a thread and gives up after PATIENCE, closing q so the
// thread ends; a hang fails the test instead of stalling it.
template <typename T>
std::optional<T> recvWithin(chan::Chan<T>& q) {
  std::promise<std::optional<T>> p;
  std::future<std::optional<T>> f = p.get_future();
  // The thread uses p and q by reference, so it must be joined before this function returns, on
  // the timeout path too.
  std::thread t([&] { p.set_value(q.Recv()); });
  if (f.wait_for(PATIENCE) != std::future_status::ready) {
    ADD_FAILURE() << "no notification within " << PATIENCE.count() << "s";
    // Closing ends the blocked Recv, which lets the thread fulfil the promise; without it the join
    // below would wait for a notification that may not come.
    q.Close();
  }
  t.join();
  return f.get();
}

class RtnlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_TRUE(NetnsEnvironment::Reset());
  }
};

TEST_F(RtnlTest, LinkByNameFindsLink) {
  util::Result<LinkAttrs> lo = LinkByName("lo");
  ASSERT_OK(lo.status());
  // Loopback is the first device of a network namespace and so has index 1; the veth ends made
  // after it get larger ones.
  EXPECT_EQ(lo->index, 1);
  EXPECT_EQ(lo->name, "lo");
  EXPECT_NE(lo->flags & IFF_UP, 0u);

  util::Result<LinkAttrs> veth = LinkByName("veth0");
  ASSERT_OK(veth.status());
  EXPECT_EQ(veth->name, "veth0");
  EXPECT_GT(veth->index, 1);
  EXPECT_EQ(veth->hardwareAddr.size(), 6u);
}

TEST_F(RtnlTest, LinkByNameMissing) {
  struct Case {
    const char* name;
    std::string iface;
  };
  const Case cases[] = {{"unknown name", "nosuch0"}, {"empty name", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<LinkAttrs> l = LinkByName(c.iface);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.status().message(), "Link not found");
  }
}

TEST_F(RtnlTest, LinkByNameTooLong) {
  struct Case {
    const char* name;
    std::string iface;
  };
  // An interface name holds 15 characters and a terminator, so 40 is too long for it, while 70000
  // exceeds the 65535 bytes that an attribute's 16-bit length field can express.
  const Case cases[] = {
      {"longer than the kernel takes", std::string(40, 'x')},
      {"longer than an attribute holds", std::string(70000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<LinkAttrs> l = LinkByName(c.iface);
    ASSERT_FALSE(l.ok());
    // Kernels that filter by name refuse it as out of range; older ones
    // answer EINVAL, and the dump finds no such link.
    std::string message = l.status().message();
    // The printed message is cut at 80 characters, or a failure of the second case would dump its
    // 70000-character name.
    EXPECT_TRUE(message == std::strerror(ERANGE) ||
                message == "Link " + c.iface + " not found")
        << message.substr(0, 80);
  }
}

TEST_F(RtnlTest, AddrListFiltersByLinkAndFamily) {
  ASSERT_TRUE(NetnsEnvironment::Ip("addr add 192.0.2.10/24 dev veth0"));
  ASSERT_TRUE(NetnsEnvironment::Ip("addr add 2001:db8::10/64 dev veth0 nodad"));
  ASSERT_TRUE(NetnsEnvironment::Ip("addr add fe80::10/64 dev veth0 nodad"));
  // This address sits on the other end of the pair and must appear in none of the listings below.
  ASSERT_TRUE(NetnsEnvironment::Ip("addr add 198.51.100.1/24 dev veth1"));
  util::Result<LinkAttrs> veth = LinkByName("veth0");
  ASSERT_OK(veth.status());

  struct Case {
    const char* name;
    uint8_t family;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all", 0, {"192.0.2.10", "2001:db8::10", "fe80::10"}},
      {"ipv4", AF_INET, {"192.0.2.10"}},
      {"ipv6", AF_INET6, {"2001:db8::10", "fe80::10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<Addr>> addrs = AddrList(veth->index, c.family);
    ASSERT_OK(addrs.status());
    std::vector<std::string> got = texts(*addrs);
    // Sorting as text frees the comparison from the kernel's order; the want lists are written in
    // that order, with 192 before 2001 before fe80.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  util::Result<std::vector<Addr>> v4 = AddrList(veth->index, AF_INET);
  ASSERT_OK(v4.status());
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].ipnet.prefixLen, 24);
  EXPECT_EQ((*v4)[0].scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ((*v4)[0].label, "veth0");
}

TEST_F(RtnlTest, AddrListPointToPointTakesLocal) {
  ASSERT_TRUE(
      NetnsEnvironment::Ip("addr add 10.0.0.1 peer 10.0.0.2/32 dev veth0"));
  util::Result<LinkAttrs> veth = LinkByName("veth0");
  ASSERT_OK(veth.status());
  util::Result<std::vector<Addr>> addrs = AddrList(veth->index, AF_INET);
  ASSERT_OK(addrs.status());
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ(util::FormatIP((*addrs)[0].ipnet.ip), "10.0.0.1");
  EXPECT_EQ(util::FormatIP((*addrs)[0].peer.ip), "10.0.0.2");
}

TEST_F(RtnlTest, AddrSubscribeDeliversNewAndDeleted) {
  util::Result<LinkAttrs> veth = LinkByName("veth0");
  ASSERT_OK(veth.status());
  auto q = std::make_shared<chan::Chan<AddrUpdate>>();
  ASSERT_OK(AddrSubscribe(q));

  ASSERT_TRUE(NetnsEnvironment::Ip("addr add 192.0.2.20/24 dev veth0"));
  std::optional<AddrUpdate> added = recvWithin(*q);
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(added->newAddr);
  EXPECT_EQ(util::FormatIP(added->ipnet.ip), "192.0.2.20");
  EXPECT_EQ(added->linkIndex, static_cast<uint32_t>(veth->index));

  // The next receive expects the deletion, so this add may bring just one notification; nodad
  // avoids a second one at the end of duplicate address detection.
  ASSERT_TRUE(NetnsEnvironment::Ip("addr add 2001:db8::20/64 dev veth0 nodad"));
  std::optional<AddrUpdate> added6 = recvWithin(*q);
  ASSERT_TRUE(added6.has_value());
  EXPECT_EQ(util::FormatIP(added6->ipnet.ip), "2001:db8::20");

  ASSERT_TRUE(NetnsEnvironment::Ip("addr del 192.0.2.20/24 dev veth0"));
  std::optional<AddrUpdate> deleted = recvWithin(*q);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->newAddr);
  EXPECT_EQ(util::FormatIP(deleted->ipnet.ip), "192.0.2.20");
  // Dropping our end lets the listener stop at its next hand-over.
  q->Close();
}

TEST_F(RtnlTest, LinkSubscribeDeliversFlagChanges) {
  auto q = std::make_shared<chan::Chan<LinkUpdate>>();
  ASSERT_OK(LinkSubscribe(q));
  ASSERT_TRUE(NetnsEnvironment::Ip("link set veth1 down"));
  // Both ends report: veth1 goes down, veth0 loses its carrier.
  bool sawDown = false;
  // No order between the two ends is assumed: up to four notifications are taken until the one for
  // veth1 without IFF_UP shows.
  for (int i = 0; i < 4 && !sawDown; ++i) {
    std::optional<LinkUpdate> u = recvWithin(*q);
    ASSERT_TRUE(u.has_value());
    // Going down changes flags on a link that still exists, so it is announced as RTM_NEWLINK and
    // not as a deletion.
    EXPECT_EQ(u->header.type, RTM_NEWLINK);
    if (u->attrs.name == "veth1" && (u->attrs.flags & IFF_UP) == 0) {
      sawDown = true;
    }
  }
  EXPECT_TRUE(sawDown);
  q->Close();
}

}  // namespace
}  // namespace rtnl
