// SPDX-License-Identifier: MIT
#include "src/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "rtnl/netns_for_test.h"
#include "util/ipaddr.h"
#include "util/testutil.h"

RTNL_NETNS_ENVIRONMENT();

namespace ifddns {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// How long a Read may take before the test gives up on it.
constexpr std::chrono::seconds PATIENCE{5};
// How long a Read that should keep waiting is watched in kernel tests.
constexpr std::chrono::milliseconds QUIET{300};

constexpr int32_t ETH0 = 2;
constexpr int32_t ETH1 = 3;

const Bytes V4 = util::IPBytes("192.0.2.10");
const Bytes V4_MAPPED = util::IPBytes("::ffff:192.0.2.1");
const Bytes V6 = util::IPBytes("2001:db8::10");
const Bytes V6_LL = util::IPBytes("fe80::1");

rtnl::LinkAttrs link(int32_t index, uint32_t flags, std::string name) {
  rtnl::LinkAttrs l;
  l.index = index;
  l.flags = flags;
  l.name = std::move(name);
  return l;
}

rtnl::LinkUpdate linkNote(int32_t index, uint32_t flags, std::string name) {
  rtnl::LinkUpdate u;
  u.ifInfo.index = index;
  u.header.type = RTM_NEWLINK;
  u.ifInfo.flags = flags;
  u.attrs = link(index, flags, std::move(name));
  return u;
}

rtnl::LinkUpdate linkGone(int32_t index, std::string name,
                          uint8_t family = AF_UNSPEC, uint32_t flags = 0) {
  rtnl::LinkUpdate u = linkNote(index, flags, std::move(name));
  u.header.type = RTM_DELLINK;
  u.ifInfo.family = family;
  return u;
}

rtnl::AddrUpdate addrNote(int32_t index, Bytes ip, bool isNew,
                          uint8_t scope = 0, int prefixLen = 24) {
  rtnl::AddrUpdate u;
  u.ipnet = rtnl::IPNet{std::move(ip), prefixLen};
  u.linkIndex = static_cast<uint32_t>(index);
  u.newAddr = isNew;
  u.scope = scope;
  return u;
}

// A stand-in for the two listeners: hands notifications over one at a time
// from a thread of its own, then optionally closes the address queue, as a
// stopping listener does.
struct closeAddrs {};
using note = std::variant<rtnl::LinkUpdate, rtnl::AddrUpdate, closeAddrs>;

class feeder {
 public:
  feeder(AddrSet& set, std::vector<note> notes)
      : linkChan_(set.linkChan), addrChan_(set.addrChan) {
    thread_ = std::thread([this, notes = std::move(notes)]() mutable {
      for (note& n : notes) {
        if (auto* l = std::get_if<rtnl::LinkUpdate>(&n)) {
          if (!linkChan_->Send(std::move(*l))) return;
        } else if (auto* a = std::get_if<rtnl::AddrUpdate>(&n)) {
          if (!addrChan_->Send(std::move(*a))) return;
        } else {
          addrChan_->Close();
        }
      }
    });
  }
  // Whatever was not taken is dropped.
  ~feeder() {
    linkChan_->Close();
    addrChan_->Close();
    thread_.join();
  }

 private:
  std::shared_ptr<chan::Chan<rtnl::LinkUpdate>> linkChan_;
  std::shared_ptr<chan::Chan<rtnl::AddrUpdate>> addrChan_;
  std::thread thread_;
};

// Runs Read on a thread so that a Read that never returns fails the test
// instead of hanging it: after PATIENCE the queues are closed, which ends it.
class pendingRead {
 public:
  explicit pendingRead(AddrSet& set) : set_(set), done_(result_.get_future()) {
    thread_ = std::thread([this] { result_.set_value(set_.Read()); });
  }
  ~pendingRead() { (void)Wait(); }

  // True when Read has returned within d.
  bool ReturnedWithin(std::chrono::milliseconds d) {
    return done_.wait_for(d) == std::future_status::ready;
  }

  // Read's result, once the thread is gone and the set is ours again.
  util::Status Wait() {
    if (!thread_.joinable()) return status_;
    if (done_.wait_for(PATIENCE) != std::future_status::ready) {
      ADD_FAILURE() << "Read did not return within " << PATIENCE.count() << "s";
      set_.linkChan->Close();
      set_.addrChan->Close();
    }
    thread_.join();
    status_ = done_.get();
    return status_;
  }

 private:
  AddrSet& set_;
  std::promise<util::Status> result_;
  std::future<util::Status> done_;
  std::thread thread_;
  util::Status status_;
};

util::Status readWithin(AddrSet& set) { return pendingRead(set).Wait(); }

std::vector<std::string> keys(const AddrSet& set) {
  std::vector<std::string> out;
  for (const auto& [key, ip] : set.addrs) out.push_back(key);
  return out;
}

std::vector<std::string> visited(const AddrSet& set) {
  std::vector<std::string> out;
  set.Each([&](const std::vector<uint8_t>& ip) {
    out.push_back(util::FormatIP(ip));
  });
  return out;
}

class AddrSetTest : public ::testing::Test {
 protected:
  util::LogCapture log;
};

TEST_F(AddrSetTest, StringNamesLink) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  EXPECT_EQ(set.String(), "AddrSet iface=eth0");
  EXPECT_TRUE(set.Up());
}

TEST_F(AddrSetTest, IgnoresOtherLinkIndex) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  feeder f(set, {addrNote(ETH1, V6, true), addrNote(ETH0, V4, true)});
  ASSERT_OK(readWithin(set));
  EXPECT_THAT(keys(set), ElementsAre("192.0.2.10"));
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: up 192.0.2.10"));
}

TEST_F(AddrSetTest, FiltersFamilyByAddressBytes) {
  struct Case {
    const char* name;
    int family;
    Bytes ip;
    std::vector<std::string> want;  // empty: dropped, Read waits on
  };
  const Case cases[] = {
      {"all takes ipv4", 0, V4, {"192.0.2.10"}},
      {"all takes ipv6", 0, V6, {"2001:db8::10"}},
      {"ipv4 takes ipv4", AF_INET, V4, {"192.0.2.10"}},
      {"ipv4 takes mapped as ipv4", AF_INET, V4_MAPPED, {"192.0.2.1"}},
      {"ipv4 drops ipv6", AF_INET, V6, {}},
      {"ipv6 takes ipv6", AF_INET6, V6, {"2001:db8::10"}},
      {"ipv6 drops ipv4", AF_INET6, V4, {}},
      {"ipv6 drops mapped", AF_INET6, V4_MAPPED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{c.family});
    feeder f(set, {addrNote(ETH0, c.ip, true), closeAddrs{}});
    util::Status s = readWithin(set);
    if (c.want.empty()) {
      EXPECT_EQ(s.message(), "EOF");
    } else {
      EXPECT_OK(s);
    }
    EXPECT_EQ(keys(set), c.want);
  }
}

TEST_F(AddrSetTest, MappedAddressKeepsItsBytes) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{AF_INET});
  feeder f(set, {addrNote(ETH0, V4_MAPPED, true)});
  ASSERT_OK(readWithin(set));
  EXPECT_EQ(set.addrs["192.0.2.1"], V4_MAPPED);
}

TEST_F(AddrSetTest, StoresOnlyScopesBelowLink) {
  struct Case {
    const char* name;
    uint8_t scope;
    bool stored;
  };
  const Case cases[] = {
      {"universe", 0, true}, {"site", 200, true},  {"252", 252, true},
      {"link", 253, false},  {"host", 254, false}, {"nowhere", 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
    feeder f(set, {addrNote(ETH0, V6_LL, true, c.scope), closeAddrs{}});
    // Accepted either way: Read ends even when nothing changes.
    ASSERT_OK(readWithin(set));
    if (c.stored) {
      EXPECT_THAT(keys(set), ElementsAre("fe80::1"));
      EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: up fe80::1"));
    } else {
      EXPECT_THAT(keys(set), IsEmpty());
      EXPECT_THAT(log.Lines(), IsEmpty());
    }
  }
}

TEST_F(AddrSetTest, RepeatedNewKeepsOneEntry) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  feeder f(set,
           {addrNote(ETH0, V4, true, 0, 24), addrNote(ETH0, V4, true, 0, 32)});
  ASSERT_OK(readWithin(set));
  ASSERT_OK(readWithin(set));
  EXPECT_THAT(keys(set), ElementsAre("192.0.2.10"));
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: up 192.0.2.10",
                                       "AddrSet iface=eth0: up 192.0.2.10"));
}

TEST_F(AddrSetTest, DeletionRemovesWhateverPrefix) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  feeder f(set, {addrNote(ETH0, V4, true, 0, 24), addrNote(ETH0, V6, true),
                 addrNote(ETH0, V4, false, 0, 32)});
  for (int i = 0; i < 3; ++i) ASSERT_OK(readWithin(set));
  EXPECT_THAT(keys(set), ElementsAre("2001:db8::10"));
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: up 192.0.2.10",
                                       "AddrSet iface=eth0: up 2001:db8::10",
                                       "AddrSet iface=eth0: down 192.0.2.10"));
}

TEST_F(AddrSetTest, DeletionOfAbsentLogsAndEndsRead) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  set.addrs["2001:db8::10"] = V6;
  feeder f(set, {addrNote(ETH0, V4, false), closeAddrs{}});
  ASSERT_OK(readWithin(set));
  EXPECT_THAT(keys(set), ElementsAre("2001:db8::10"));
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: down 192.0.2.10"));
}

TEST_F(AddrSetTest, LinkDownGatesEachButKeepsAddresses) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  feeder f(set, {addrNote(ETH0, V4, true), linkNote(ETH0, 0, "eth0"),
                 linkNote(ETH0, IFF_BROADCAST, "eth0"), closeAddrs{}});
  ASSERT_OK(readWithin(set));
  EXPECT_THAT(visited(set), ElementsAre("192.0.2.10"));
  // Link notifications never end Read; only the closed queue does.
  EXPECT_EQ(readWithin(set).message(), "EOF");
  EXPECT_FALSE(set.Up());
  EXPECT_THAT(visited(set), IsEmpty());
  EXPECT_THAT(keys(set), ElementsAre("192.0.2.10"));
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: up 192.0.2.10",
                                       "AddrSet iface=eth0: down",
                                       "AddrSet iface=eth0: down"));
}

TEST_F(AddrSetTest, LinkUpOpensEach) {
  AddrSet set(link(ETH0, 0, "eth0"), Family{0});
  rtnl::Addr entry;
  entry.ipnet = {V4, 24};
  set.updateAddr(entry, true);
  EXPECT_THAT(visited(set), IsEmpty());
  feeder f(set, {linkNote(ETH0, IFF_UP | IFF_RUNNING, "eth0"),
                 addrNote(ETH0, V6, true)});
  ASSERT_OK(readWithin(set));
  EXPECT_TRUE(set.Up());
  EXPECT_THAT(visited(set), UnorderedElementsAre("192.0.2.10", "2001:db8::10"));
  // Coming up logs nothing of its own.
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: up 192.0.2.10",
                                       "AddrSet iface=eth0: up 2001:db8::10"));
}

TEST_F(AddrSetTest, RenameShowsInString) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  feeder f(set, {linkNote(ETH1, 0, "other"), linkNote(ETH0, IFF_UP, "wan0"),
                 addrNote(ETH0, V4, true)});
  ASSERT_OK(readWithin(set));
  EXPECT_EQ(set.String(), "AddrSet iface=wan0");
  EXPECT_EQ(set.linkAttrs.index, ETH0);
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=wan0: up 192.0.2.10"));
}

TEST_F(AddrSetTest, OtherLinkDownIgnored) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  feeder f(set, {linkNote(ETH1, 0, "eth1"), closeAddrs{}});
  EXPECT_EQ(readWithin(set).message(), "EOF");
  EXPECT_TRUE(set.Up());
  EXPECT_EQ(set.linkAttrs.name, "eth0");
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(AddrSetTest, DeletedLinkEndsReadAndHoldsNothing) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  set.addrs["192.0.2.10"] = V4;
  // A bridge port's deletion message is about the port, not the link.
  feeder f(set, {linkGone(ETH0, "eth0", AF_BRIDGE, IFF_UP),
                 linkGone(ETH1, "eth1"), linkGone(ETH0, "eth0"),
                 // Gone links send nothing that counts: neither their own
                 // addresses nor another link's name.
                 addrNote(ETH0, V6, true), linkNote(ETH1, IFF_UP, "eth1"),
                 closeAddrs{}});
  ASSERT_OK(readWithin(set));
  EXPECT_FALSE(set.Up());
  EXPECT_THAT(keys(set), IsEmpty());
  EXPECT_EQ(set.String(), "AddrSet iface=eth0");
  EXPECT_EQ(readWithin(set).message(), "EOF");
  EXPECT_THAT(keys(set), IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: deleted"));
}

TEST_F(AddrSetTest, ClosedQueueEndsEveryRead) {
  struct Case {
    const char* name;
    bool closeLink;
  };
  const Case cases[] = {{"link queue", true}, {"address queue", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
    if (c.closeLink) {
      set.linkChan->Close();
    } else {
      set.addrChan->Close();
    }
    for (int i = 0; i < 3; ++i) {
      util::Status s = readWithin(set);
      EXPECT_EQ(s.message(), "EOF");
      EXPECT_TRUE(s.IsEOF());
    }
  }
}

// Against the kernel, in a private network namespace with veth0 and veth1.
class AddrSetKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_TRUE(rtnl::NetnsEnvironment::Reset());
  }

  static bool ip(const std::string& args) {
    return rtnl::NetnsEnvironment::Ip(args);
  }

  std::unique_ptr<AddrSet> scan(int family) {
    util::Result<std::unique_ptr<AddrSet>> set =
        InterfaceAddrs("veth0", Family{family});
    EXPECT_OK(set.status());
    return set.ok() ? std::move(*set) : nullptr;
  }

  util::LogCapture log;
};

TEST_F(AddrSetKernelTest, ListingStoresPublishableAddresses) {
  ASSERT_TRUE(ip("addr add 192.0.2.10/24 dev veth0"));
  ASSERT_TRUE(ip("addr add 2001:db8::10/64 dev veth0 nodad"));
  ASSERT_TRUE(ip("addr add fe80::10/64 dev veth0 nodad"));
  ASSERT_TRUE(ip("addr add 198.51.100.1/24 dev veth1"));
  struct Case {
    const char* name;
    int family;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all", 0, {"192.0.2.10", "2001:db8::10"}},
      {"ipv4", AF_INET, {"192.0.2.10"}},
      {"ipv6", AF_INET6, {"2001:db8::10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    std::unique_ptr<AddrSet> set = scan(c.family);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(keys(*set), c.want);
    std::vector<std::string> lines;
    for (const std::string& k : c.want) {
      lines.push_back("AddrSet iface=veth0: up " + k);
    }
    EXPECT_EQ(log.Lines(), lines);
  }
}

TEST_F(AddrSetKernelTest, ListingOfDownLinkStillStores) {
  ASSERT_TRUE(ip("addr add 192.0.2.10/24 dev veth0"));
  ASSERT_TRUE(ip("link set veth0 down"));
  std::unique_ptr<AddrSet> set = scan(0);
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->Up());
  EXPECT_THAT(keys(*set), ElementsAre("192.0.2.10"));
  EXPECT_THAT(visited(*set), IsEmpty());
}

TEST_F(AddrSetKernelTest, MissingLink) {
  struct Case {
    const char* name;
    std::string iface;
    std::string want;
  };
  const Case cases[] = {
      {"unknown", "nosuch0", "netlink.LinkByName nosuch0: Link not found"},
      {"empty", "", "netlink.LinkByName : Link not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::unique_ptr<AddrSet>> set =
        InterfaceAddrs(c.iface, Family{0});
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.status().message(), c.want);
  }
}

TEST_F(AddrSetKernelTest, ChangesDuringStartAreNotLost) {
  // Another subnet: deleting a primary address takes its secondaries along.
  ASSERT_TRUE(ip("addr add 198.51.100.71/24 dev veth0"));
  bool changed = false;
  util::Result<std::unique_ptr<AddrSet>> made =
      InterfaceAddrs("veth0", Family{0}, true, [&changed] {
        changed = ip("addr add 192.0.2.70/24 dev veth0") &&
                  ip("addr del 198.51.100.71/24 dev veth0");
      });
  ASSERT_OK(made.status());
  ASSERT_TRUE(changed);
  AddrSet& set = **made;
  EXPECT_THAT(keys(set), ElementsAre("192.0.2.70"));

  // The notifications of the same two changes follow and repeat what the
  // listing holds.
  ASSERT_OK(readWithin(set));
  ASSERT_OK(readWithin(set));
  EXPECT_THAT(keys(set), ElementsAre("192.0.2.70"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("AddrSet iface=veth0: up 192.0.2.70",
                          "AddrSet iface=veth0: up 192.0.2.70",
                          "AddrSet iface=veth0: down 198.51.100.71"));
}

TEST_F(AddrSetKernelTest, FollowsAddressChanges) {
  std::unique_ptr<AddrSet> set = scan(0);
  ASSERT_NE(set, nullptr);
  EXPECT_THAT(keys(*set), IsEmpty());

  ASSERT_TRUE(ip("addr add 192.0.2.20/24 dev veth0"));
  ASSERT_OK(readWithin(*set));
  ASSERT_TRUE(ip("addr add 2001:db8::20/64 dev veth0 nodad"));
  ASSERT_OK(readWithin(*set));
  EXPECT_THAT(visited(*set),
              UnorderedElementsAre("192.0.2.20", "2001:db8::20"));

  ASSERT_TRUE(ip("addr del 192.0.2.20/24 dev veth0"));
  ASSERT_OK(readWithin(*set));
  EXPECT_THAT(keys(*set), ElementsAre("2001:db8::20"));

  // Link scope ends Read all the same, leaving the set as it was.
  ASSERT_TRUE(ip("addr add fe80::20/64 dev veth0 nodad"));
  ASSERT_OK(readWithin(*set));
  EXPECT_THAT(keys(*set), ElementsAre("2001:db8::20"));

  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=veth0: up 192.0.2.20",
                                       "AddrSet iface=veth0: up 2001:db8::20",
                                       "AddrSet iface=veth0: down 192.0.2.20"));
}

TEST_F(AddrSetKernelTest, FamilyFilterOnNotifications) {
  std::unique_ptr<AddrSet> set = scan(AF_INET);
  ASSERT_NE(set, nullptr);
  pendingRead r(*set);
  ASSERT_TRUE(ip("addr add 2001:db8::30/64 dev veth0 nodad"));
  EXPECT_FALSE(r.ReturnedWithin(QUIET));
  ASSERT_TRUE(ip("addr add 192.0.2.30/24 dev veth0"));
  ASSERT_OK(r.Wait());
  EXPECT_THAT(keys(*set), ElementsAre("192.0.2.30"));
}

TEST_F(AddrSetKernelTest, LinkDownAndUp) {
  ASSERT_TRUE(ip("addr add 192.0.2.40/24 dev veth0"));
  std::unique_ptr<AddrSet> set = scan(AF_INET);
  ASSERT_NE(set, nullptr);
  log.Clear();

  {
    pendingRead r(*set);
    ASSERT_TRUE(ip("link set veth0 down"));
    EXPECT_FALSE(r.ReturnedWithin(QUIET));
    ASSERT_TRUE(ip("addr add 192.0.2.41/24 dev veth0"));
    ASSERT_OK(r.Wait());
  }
  EXPECT_FALSE(set->Up());
  EXPECT_THAT(visited(*set), IsEmpty());
  EXPECT_THAT(keys(*set), ElementsAre("192.0.2.40", "192.0.2.41"));
  std::vector<std::string> lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "AddrSet iface=veth0: up 192.0.2.41");
  lines.pop_back();
  for (const std::string& l : lines) EXPECT_EQ(l, "AddrSet iface=veth0: down");

  log.Clear();
  {
    pendingRead r(*set);
    ASSERT_TRUE(ip("link set veth0 up"));
    EXPECT_FALSE(r.ReturnedWithin(QUIET));
    ASSERT_TRUE(ip("addr del 192.0.2.41/24 dev veth0"));
    ASSERT_OK(r.Wait());
  }
  EXPECT_TRUE(set->Up());
  EXPECT_THAT(visited(*set), ElementsAre("192.0.2.40"));
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=veth0: down 192.0.2.41"));
}

TEST_F(AddrSetKernelTest, IgnoresOtherEnd) {
  std::unique_ptr<AddrSet> set = scan(0);
  ASSERT_NE(set, nullptr);
  {
    pendingRead r(*set);
    ASSERT_TRUE(ip("addr add 198.51.100.1/24 dev veth1"));
    ASSERT_TRUE(ip("link set veth1 down"));
    EXPECT_FALSE(r.ReturnedWithin(QUIET));
    ASSERT_TRUE(ip("addr add 192.0.2.50/24 dev veth0"));
    ASSERT_OK(r.Wait());
  }
  EXPECT_EQ(set->String(), "AddrSet iface=veth0");
  EXPECT_TRUE(set->Up());
  EXPECT_THAT(visited(*set), ElementsAre("192.0.2.50"));
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=veth0: up 192.0.2.50"));
}

// Reads until a line holding `text` has been logged, within a bound.
bool readUntilLogged(AddrSet& set, util::LogCapture& log,
                     const std::string& text) {
  for (int i = 0; i < 20; ++i) {
    for (const std::string& l : log.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    if (!readWithin(set).ok()) return false;
  }
  return false;
}

TEST_F(AddrSetKernelTest, FollowsALinkCreatedAgainUnderItsName) {
  ASSERT_TRUE(ip("addr add 192.0.2.80/24 dev veth0"));
  std::unique_ptr<AddrSet> set = scan(0);
  ASSERT_NE(set, nullptr);
  int32_t oldIndex = set->linkAttrs.index;

  ASSERT_TRUE(ip("link del veth0"));
  ASSERT_TRUE(readUntilLogged(*set, log, "AddrSet iface=veth0: deleted"));
  EXPECT_THAT(keys(*set), IsEmpty());
  EXPECT_THAT(visited(*set), IsEmpty());

  // The address comes before the link is up, and its notification may be
  // handled before the link's own.
  ASSERT_TRUE(ip("link add veth0 type veth peer name veth1"));
  ASSERT_TRUE(ip("addr add 192.0.2.81/24 dev veth0"));
  ASSERT_TRUE(ip("link set veth0 up"));
  ASSERT_TRUE(ip("link set veth1 up"));
  ASSERT_TRUE(readUntilLogged(*set, log, "AddrSet iface=veth0: new index "));
  EXPECT_NE(set->linkAttrs.index, oldIndex);
  EXPECT_THAT(keys(*set), ElementsAre("192.0.2.81"));

  // Let the link's coming up, and any repeat of the listing, be taken first:
  // neither queue has priority.
  for (int i = 0; i < 10; ++i) {
    pendingRead r(*set);
    if (r.ReturnedWithin(QUIET)) continue;
    ASSERT_TRUE(ip("addr add 192.0.2.82/24 dev veth0"));
    ASSERT_OK(r.Wait());
    break;
  }
  EXPECT_EQ(log.Lines().back(), "AddrSet iface=veth0: up 192.0.2.82");
  EXPECT_TRUE(set->Up());
  EXPECT_THAT(visited(*set), ElementsAre("192.0.2.81", "192.0.2.82"));
}

TEST_F(AddrSetKernelTest, RenameShowsInString) {
  std::unique_ptr<AddrSet> set = scan(0);
  ASSERT_NE(set, nullptr);
  {
    pendingRead r(*set);
    // A link must be down to be renamed.
    ASSERT_TRUE(ip("link set veth0 down"));
    ASSERT_TRUE(ip("link set veth0 name wan0"));
    ASSERT_TRUE(ip("link set wan0 up"));
    // Neither queue has priority: let the link notifications be taken before
    // the address one is offered.
    EXPECT_FALSE(r.ReturnedWithin(QUIET));
    ASSERT_TRUE(ip("addr add 192.0.2.60/24 dev wan0"));
    ASSERT_OK(r.Wait());
  }
  // Put the name back for the tests after this one.
  ASSERT_TRUE(ip("link set wan0 down"));
  ASSERT_TRUE(ip("link set wan0 name veth0"));
  EXPECT_EQ(set->String(), "AddrSet iface=wan0");
  EXPECT_TRUE(set->Up());
  std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "AddrSet iface=wan0: up 192.0.2.60");
  // A rename is no deletion: the set stays with the link.
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("deleted"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace ifddns
