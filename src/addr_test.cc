// SPDX-License-Identifier: MIT
#include "src/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "rtnl/netns_for_test.h"
#include "rtnl/rtnl.h"
#include "util/ipaddr.h"
#include "util/testutil.h"

// Tests the address set on three levels. Hand-built notifications are first run through the pure
// transitions and the resulting state, log lines and requests compared; then a thread feeds the
// queues of a set while Read consumes them; last, InterfaceAddrs and Read follow real links and
// addresses that ip commands change in a private namespace. Reads run on a helper thread with a
// time limit and are joined before the set is inspected, since the set itself has no lock. Kernel
// tests share one veth pair, so those that rename or replace it put it back.
RTNL_NETNS_ENVIRONMENT();

namespace ifddns {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// How long a Read may take before the test gives up on it.
constexpr std::chrono::seconds PATIENCE{5};

// Arbitrary but distinct link indexes. ETH0 is the watched link and ETH1 another one, or the
// successor in the adoption test, where its value shows in the log as "new index 3".
constexpr int32_t ETH0 = 2;
constexpr int32_t ETH1 = 3;

const Bytes V4 = util::IPBytes("192.0.2.10");
// Sixteen bytes long, yet it counts as IPv4 for the family filter and is written as 192.0.2.1.
const Bytes V4_MAPPED = util::IPBytes("::ffff:192.0.2.1");
const Bytes V6 = util::IPBytes("2001:db8::10");
// A link-local address by its bytes. The set judges by the scope field of the notification
// instead, so with scope 0 this one is stored like any other.
const Bytes V6_LL = util::IPBytes("fe80::1");

rtnl::LinkAttrs link(int32_t index, uint32_t flags, std::string name) {
  rtnl::LinkAttrs l;
  l.index = index;
  l.flags = flags;
  l.name = std::move(name);
  return l;
}

// Index and flags go into both the message header and the attributes; applyLink compares and
// stores those of the attributes. The family keeps its default, which has to read as AF_UNSPEC for
// the message to count as being about the link itself.
rtnl::LinkUpdate linkNote(int32_t index, uint32_t flags, std::string name) {
  rtnl::LinkUpdate u;
  u.ifInfo.index = index;
  u.header.type = RTM_NEWLINK;
  u.ifInfo.flags = flags;
  u.attrs = link(index, flags, std::move(name));
  return u;
}

// With AF_BRIDGE the message tells of a port leaving its bridge, and applyLink then handles it as
// a plain attribute update. The flags matter in that case: a port message for the watched link
// without IFF_UP would mark the link as down.
rtnl::LinkUpdate linkGone(int32_t index, std::string name,
                          uint8_t family = AF_UNSPEC, uint32_t flags = 0) {
  rtnl::LinkUpdate u = linkNote(index, flags, std::move(name));
  u.header.type = RTM_DELLINK;
  u.ifInfo.family = family;
  return u;
}

// The flags stay at their default, which stands for a usable address. The default prefix length
// serves both families, which is why IPv6 entries show up as 2001:db8::10/24 in the expected keys.
rtnl::AddrUpdate addrNote(int32_t index, Bytes ip, bool isNew,
                          uint8_t scope = 0, int prefixLen = 24) {
  rtnl::AddrUpdate u;
  u.ipnet = rtnl::IPNet{std::move(ip), prefixLen};
  u.linkIndex = static_cast<uint32_t>(index);
  u.newAddr = isNew;
  u.scope = scope;
  return u;
}

rtnl::AddrUpdate flagged(rtnl::AddrUpdate u, uint32_t flags) {
  u.flags = flags;
  return u;
}

// An entry as a listing returns it. It names no link, because applyListing and applyAdopt do not
// compare indexes: their caller has already asked for the addresses of one link.
rtnl::Addr listed(Bytes ip, int prefixLen, uint8_t scope = 0,
                  uint32_t flags = 0) {
  rtnl::Addr a;
  a.ipnet = rtnl::IPNet{std::move(ip), prefixLen};
  a.scope = scope;
  a.flags = flags;
  return a;
}

// Builds the same state as the AddrSet constructor. The name is copied before l is moved from; the
// other way round watchedName could end up empty and no successor would be recognised.
linkState stateOf(rtnl::LinkAttrs l) {
  linkState s;
  s.watchedName = l.name;
  s.linkAttrs = std::move(l);
  return s;
}

using Note = std::variant<rtnl::LinkUpdate, rtnl::AddrUpdate>;
using Ask = Transition::Ask;

// What a run of notifications did, transition by transition.
struct Outcome {
  linkState state;
  std::vector<std::string> lines;
  // One element per notification, as in asks, so a test can tell which of them would have ended
  // Read; lines instead runs the log of all transitions together.
  std::vector<bool> ends;
  std::vector<Ask> asks;
  rtnl::LinkAttrs candidate;
};

// Chains the transitions without the I/O that commit does between them. A LOOKUP or ADOPT request
// is recorded but not answered, so after a deletion the state stays deleted until a test calls
// applyAdopt itself.
Outcome applyAll(linkState s, const std::vector<Note>& notes,
                 Family family = Family{0}) {
  Outcome out;
  for (const Note& n : notes) {
    Transition t;
    if (const auto* l = std::get_if<rtnl::LinkUpdate>(&n)) {
      t = applyLink(std::move(s), *l);
    } else {
      t = applyAddr(std::move(s), std::get<rtnl::AddrUpdate>(n), family);
    }
    // The transition consumed s, so the next state must be put back before the following
    // notification is applied.
    s = std::move(t.next);
    out.lines.insert(out.lines.end(), t.lines.begin(), t.lines.end());
    out.ends.push_back(t.endsRead);
    out.asks.push_back(t.need);
    if (t.need == Ask::ADOPT) out.candidate = t.candidate;
  }
  out.state = std::move(s);
  return out;
}

// The addresses Each hands out for a state.
std::vector<std::string> published(const linkState& s) {
  // A throwaway set lets the real Each decide, with its check of the up flag and its skipping of
  // repeated addresses. The constructor's state is then replaced as a whole, which brings in the
  // entries and the deleted mark.
  AddrSet set(s.linkAttrs, Family{0});
  set.state = s;
  std::vector<std::string> out;
  set.Each([&](const std::vector<uint8_t>& ip) {
    out.push_back(util::FormatIP(ip));
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> keys(const linkState& s) {
  std::vector<std::string> out;
  for (const auto& [key, ip] : s.addrs) {
    out.push_back(key.first + "/" + std::to_string(key.second));
  }
  return out;
}

TEST(AddrSetTest, StringNamesLink) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{0});
  EXPECT_EQ(set.String(), "AddrSet iface=eth0");
  EXPECT_TRUE(set.Up());
}

// Sequences of notifications from an up link eth0 (or the start given) and
// all that follows from them.
TEST(AddrSetTransitionTest, Sequences) {
  struct Case {
    const char* name;
    rtnl::LinkAttrs start;
    std::vector<Note> notes;
    std::vector<bool> ends;
    std::vector<std::string> lines;
    // Differs from published when the link is down, where entries are held but not handed out, and
    // when one address is stored under two prefix lengths, which makes two keys and one published
    // address.
    std::vector<std::string> keys;
    std::vector<std::string> published;
  };
  const rtnl::LinkAttrs up = link(ETH0, IFF_UP, "eth0");
  const rtnl::LinkAttrs down = link(ETH0, 0, "eth0");
  // In "link down and up again" the flags go from up to 0, to IFF_BROADCAST, to up and running,
  // and then gain IFF_LOWER_UP. The up bit changes at the first and third of these steps, so those
  // end Read. The second ends nothing but still logs "down", because a link notification without
  // IFF_UP logs that whether or not the link was up before; hence two such lines.
  const Case cases[] = {
      {"other link index ignored",
       up,
       {addrNote(ETH1, V6, true), addrNote(ETH0, V4, true)},
       {false, true},
       {"AddrSet iface=eth0: up 192.0.2.10"},
       {"192.0.2.10/24"},
       {"192.0.2.10"}},
      {"same entry twice kept once",
       up,
       {addrNote(ETH0, V4, true), addrNote(ETH0, V4, true)},
       {true, true},
       {"AddrSet iface=eth0: up 192.0.2.10",
        "AddrSet iface=eth0: up 192.0.2.10"},
       {"192.0.2.10/24"},
       {"192.0.2.10"}},
      // The kernel keys its entries by address and prefix length: one of two
      // going leaves the address held.
      {"one address under two prefix lengths",
       up,
       {addrNote(ETH0, V4, true, 0, 16), addrNote(ETH0, V4, true, 0, 24),
        addrNote(ETH0, V6, true), addrNote(ETH0, V4, false, 0, 24)},
       {true, true, true, true},
       {"AddrSet iface=eth0: up 192.0.2.10",
        "AddrSet iface=eth0: up 192.0.2.10",
        "AddrSet iface=eth0: up 2001:db8::10",
        "AddrSet iface=eth0: down 192.0.2.10"},
       {"192.0.2.10/16", "2001:db8::10/24"},
       {"192.0.2.10", "2001:db8::10"}},
      {"both prefix lengths gone",
       up,
       {addrNote(ETH0, V4, true, 0, 16), addrNote(ETH0, V4, true, 0, 24),
        addrNote(ETH0, V4, false, 0, 16), addrNote(ETH0, V4, false, 0, 24)},
       {true, true, true, true},
       {"AddrSet iface=eth0: up 192.0.2.10",
        "AddrSet iface=eth0: up 192.0.2.10",
        "AddrSet iface=eth0: down 192.0.2.10",
        "AddrSet iface=eth0: down 192.0.2.10"},
       {},
       {}},
      {"deletion of an absent address logs and ends Read",
       up,
       {addrNote(ETH0, V6, true), addrNote(ETH0, V4, false)},
       {true, true},
       {"AddrSet iface=eth0: up 2001:db8::10",
        "AddrSet iface=eth0: down 192.0.2.10"},
       {"2001:db8::10/24"},
       {"2001:db8::10"}},
      // The published set follows the up flag, so its changes end Read both
      // ways; the addresses stay held meanwhile.
      {"link down and up again",
       up,
       {addrNote(ETH0, V4, true), linkNote(ETH0, 0, "eth0"),
        linkNote(ETH0, IFF_BROADCAST, "eth0"),
        linkNote(ETH0, IFF_UP | IFF_RUNNING, "eth0"),
        linkNote(ETH0, IFF_UP | IFF_RUNNING | IFF_LOWER_UP, "eth0")},
       {true, true, false, true, false},
       {"AddrSet iface=eth0: up 192.0.2.10", "AddrSet iface=eth0: down",
        "AddrSet iface=eth0: down"},
       {"192.0.2.10/24"},
       {"192.0.2.10"}},
      {"link down holds on",
       up,
       {addrNote(ETH0, V4, true), linkNote(ETH0, 0, "eth0"),
        addrNote(ETH0, V6, true)},
       {true, true, true},
       {"AddrSet iface=eth0: up 192.0.2.10", "AddrSet iface=eth0: down",
        "AddrSet iface=eth0: up 2001:db8::10"},
       {"192.0.2.10/24", "2001:db8::10/24"},
       {}},
      {"addresses before the link comes up",
       down,
       {addrNote(ETH0, V4, true), linkNote(ETH0, IFF_UP, "eth0")},
       {true, true},
       {"AddrSet iface=eth0: up 192.0.2.10"},
       {"192.0.2.10/24"},
       {"192.0.2.10"}},
      {"rename shows in String and ends nothing",
       up,
       {linkNote(ETH1, 0, "other"), linkNote(ETH0, IFF_UP, "wan0"),
        addrNote(ETH0, V4, true)},
       {false, false, true},
       {"AddrSet iface=wan0: up 192.0.2.10"},
       {"192.0.2.10/24"},
       {"192.0.2.10"}},
      {"other link going down ignored",
       up,
       {linkNote(ETH1, 0, "eth1"), linkGone(ETH1, "eth1")},
       {false, false},
       {},
       {},
       {}},
      // A bridge port's deletion message is about the port, not the link.
      // Gone links send nothing that counts: neither their own addresses nor
      // another link's name.
      {"deleted link holds nothing",
       up,
       {addrNote(ETH0, V4, true), linkGone(ETH0, "eth0", AF_BRIDGE, IFF_UP),
        linkGone(ETH1, "eth1"), linkGone(ETH0, "eth0"),
        addrNote(ETH0, V6, true), linkNote(ETH1, IFF_UP, "eth1")},
       {true, false, false, true, false, false},
       {"AddrSet iface=eth0: up 192.0.2.10", "AddrSet iface=eth0: deleted"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = applyAll(stateOf(c.start), c.notes);
    EXPECT_EQ(o.ends, c.ends);
    EXPECT_EQ(o.lines, c.lines);
    EXPECT_EQ(keys(o.state), c.keys);
    EXPECT_EQ(published(o.state), c.published);
  }
}

TEST(AddrSetTransitionTest, FiltersFamilyByAddressBytes) {
  struct Case {
    const char* name;
    int family;
    Bytes ip;
    std::vector<std::string> want;  // empty: dropped, Read waits on
  };
  // The family is taken from the bytes and not from the length alone: the mapped address has 16
  // bytes like V6, but passes the AF_INET filter and fails the AF_INET6 one.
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
    Outcome o = applyAll(stateOf(link(ETH0, IFF_UP, "eth0")),
                         {addrNote(ETH0, c.ip, true)}, Family{c.family});
    // An address of the wrong family is dropped before endsRead is set, so Read waits on. This
    // differs from an address refused for its scope or flags, which ends Read although nothing is
    // stored.
    EXPECT_EQ(o.ends, std::vector<bool>{!c.want.empty()});
    EXPECT_EQ(published(o.state), c.want);
  }
}

TEST(AddrSetTransitionTest, MappedAddressKeepsItsBytes) {
  Outcome o = applyAll(stateOf(link(ETH0, IFF_UP, "eth0")),
                       {addrNote(ETH0, V4_MAPPED, true)}, Family{AF_INET});
  ASSERT_EQ(o.state.addrs.size(), 1u);
  EXPECT_EQ(o.state.addrs.begin()->second, V4_MAPPED);
}

TEST(AddrSetTransitionTest, StoresOnlyScopesBelowLink) {
  struct Case {
    const char* name;
    uint8_t scope;
    bool stored;
  };
  // The limit lies between 252 and 253: a scope of 253 or more is refused. The address is
  // link-local in each case, which shows that the scope field decides and not the address bytes.
  const Case cases[] = {
      {"universe", 0, true}, {"site", 200, true},  {"252", 252, true},
      {"link", 253, false},  {"host", 254, false}, {"nowhere", 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = applyAll(stateOf(link(ETH0, IFF_UP, "eth0")),
                         {addrNote(ETH0, V6_LL, true, c.scope)});
    // Accepted either way: Read ends even when nothing changes.
    EXPECT_THAT(o.ends, ElementsAre(true));
    if (c.stored) {
      EXPECT_THAT(published(o.state), ElementsAre("fe80::1"));
      EXPECT_THAT(o.lines, ElementsAre("AddrSet iface=eth0: up fe80::1"));
    } else {
      EXPECT_THAT(published(o.state), IsEmpty());
      EXPECT_THAT(o.lines, IsEmpty());
    }
  }
}

// An address the kernel marks as not to be used (yet, or any more) is not
// published; one that turns so leaves with the reason, and comes back when the
// mark goes.
TEST(AddrSetTransitionTest, UnusableAddressesAreNotPublished) {
  struct Case {
    const char* name;
    Bytes ip;
    uint32_t flags;
    const char* reason;  // null: usable
  };
  // The failed DAD case sets two flags and expects "dadfailed", which holds because that flag is
  // checked before the tentative one. Temporary and secondary are the same bit, read as IPv6 or
  // IPv4, and leave an address usable in both families.
  const Case cases[] = {
      {"tentative", V6, IFA_F_TENTATIVE, "tentative"},
      {"failed DAD", V6, IFA_F_TENTATIVE | IFA_F_DADFAILED, "dadfailed"},
      {"deprecated", V6, IFA_F_DEPRECATED, "deprecated"},
      {"deprecated ipv4", V4, IFA_F_DEPRECATED, "deprecated"},
      {"optimistic", V6, IFA_F_OPTIMISTIC, nullptr},
      {"temporary", V6, IFA_F_TEMPORARY, nullptr},
      {"ipv4 secondary", V4, IFA_F_SECONDARY, nullptr},
      {"permanent", V6, IFA_F_PERMANENT | IFA_F_NODAD, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = util::FormatIP(c.ip);
    const std::vector<std::string> held = {text};
    const std::vector<std::string> none;

    // Arriving so: an unusable address is not stored, and logs nothing.
    Outcome first = applyAll(stateOf(link(ETH0, IFF_UP, "eth0")),
                             {flagged(addrNote(ETH0, c.ip, true), c.flags)});
    EXPECT_THAT(first.ends, ElementsAre(true));
    EXPECT_EQ(published(first.state), c.reason ? none : held);
    // An unusable address that was not stored before has nothing to remove, so no "down" line is
    // logged for it.
    EXPECT_EQ(first.lines.size(), c.reason ? 0u : 1u);

    // Turning so, then back.
    Outcome turned = applyAll(stateOf(link(ETH0, IFF_UP, "eth0")),
                              {addrNote(ETH0, c.ip, true),
                               flagged(addrNote(ETH0, c.ip, true), c.flags),
                               addrNote(ETH0, c.ip, true)});
    EXPECT_THAT(turned.ends, ElementsAre(true, true, true));
    const std::string up = "AddrSet iface=eth0: up " + text;
    // With usable flags the second notification is merely a repeated add and logs "up" again; with
    // unusable ones it removes the entry and names the reason.
    const std::string left =
        c.reason ? "AddrSet iface=eth0: down " + text + " (" + c.reason + ")"
                 : up;
    // The third notification carries no flags, so the address returns to the set without any
    // memory of having been unusable.
    EXPECT_THAT(turned.lines, ElementsAre(up, left, up));
    EXPECT_EQ(published(turned.state), held);
  }
}

TEST(AddrSetTransitionTest, ListingStoresUsableEntriesOnly) {
  // Of the five entries three are stored: both prefix lengths of the IPv4 address and the
  // temporary IPv6 one. The link-scope entry and the tentative one are dropped without a log line.
  Transition t = applyListing(
      stateOf(link(ETH0, 0, "eth0")),
      {listed(V4, 24), listed(V4, 16), listed(V6_LL, 64, 253),
       listed(V6, 64, 0, IFA_F_TENTATIVE),
       listed(util::IPBytes("2001:db8::11"), 64, 0, IFA_F_TEMPORARY)});
  // The listing is taken before the first Read, so there is no Read for it to end.
  EXPECT_FALSE(t.endsRead);
  EXPECT_THAT(t.lines, ElementsAre("AddrSet iface=eth0: up 192.0.2.10",
                                   "AddrSet iface=eth0: up 192.0.2.10",
                                   "AddrSet iface=eth0: up 2001:db8::11"));
  // The link is down at start: held, not handed out.
  EXPECT_THAT(keys(t.next),
              ElementsAre("192.0.2.10/16", "192.0.2.10/24", "2001:db8::11/64"));
  EXPECT_THAT(published(t.next), IsEmpty());
}

// After its link was deleted, the set asks for the name at once, and a new
// link of the name is adopted with its listed addresses.
TEST(AddrSetTransitionTest, DeletionAsksForTheNameAndAdopts) {
  // Five notifications: an address is stored; the deletion clears the set and asks for a lookup;
  // eth1 has the wrong name; a bridge port message does not count even under the right name; the
  // last one carries the name and asks for adoption. That link is still down, which does not
  // matter, as the name alone decides.
  Outcome o =
      applyAll(stateOf(link(ETH0, IFF_UP, "eth0")),
               {addrNote(ETH0, V4, true), linkGone(ETH0, "eth0"),
                linkNote(ETH1, IFF_UP, "eth1"),
                linkGone(ETH1, "eth0", AF_BRIDGE), linkNote(ETH1, 0, "eth0")});
  EXPECT_THAT(o.asks, ElementsAre(Ask::NOTHING, Ask::LOOKUP, Ask::NOTHING,
                                  Ask::NOTHING, Ask::ADOPT));
  EXPECT_THAT(o.ends, ElementsAre(true, true, false, false, false));
  EXPECT_EQ(o.candidate.index, ETH1);
  // Asking for adoption changes nothing yet: the candidate's addresses have to be listed first,
  // and applyAdopt clears the mark.
  EXPECT_TRUE(o.state.deleted);

  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<std::string> lines;
    std::vector<std::string> published;
  };
  // The link's own lines precede those of its addresses. For a link that is down this gives the
  // new index, then "down", then "up" for the address, which is stored but not published.
  const Case cases[] = {
      {"up",
       IFF_UP,
       {"AddrSet iface=eth0: new index 3",
        "AddrSet iface=eth0: up 2001:db8::10"},
       {"2001:db8::10"}},
      {"down",
       0,
       {"AddrSet iface=eth0: new index 3", "AddrSet iface=eth0: down",
        "AddrSet iface=eth0: up 2001:db8::10"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The deleted state is passed as a copy, so both cases start from the same point. The
    // link-scope entry goes through the same filter as at start-up and leaves no line.
    Transition t = applyAdopt(o.state, link(ETH1, c.flags, "eth0"),
                              {listed(V6, 64), listed(V6_LL, 64, 253)});
    EXPECT_TRUE(t.endsRead);
    EXPECT_FALSE(t.next.deleted);
    EXPECT_EQ(t.next.linkAttrs.index, ETH1);
    EXPECT_EQ(t.lines, c.lines);
    EXPECT_EQ(published(t.next), c.published);
    // The adopted link's notifications count from now on.
    Outcome after = applyAll(t.next, {addrNote(ETH1, V4, true)});
    // The same notification would have been ignored before the adoption, when the set was deleted
    // and its index was still that of the old link.
    EXPECT_THAT(after.ends, ElementsAre(true));
  }
}

// The Read loop around the transitions, fed from a thread of its own as the
// listeners do.
struct CloseAddrs {};
using Fed = std::variant<rtnl::LinkUpdate, rtnl::AddrUpdate, CloseAddrs>;

// Plays the part of both listener threads. A single thread sends to the two queues, so the notes
// go out in the order given even when links and addresses alternate. The constructor starts the
// thread last, after the queue pointers it uses are in place, and the pointers share ownership, so
// the queues outlive the set if need be.
class Feeder {
 public:
  Feeder(AddrSet& set, std::vector<Fed> notes)
      : linkChan(set.linkChan), addrChan(set.addrChan) {
    // The lambda is mutable so that the captured notes can be moved into the queues.
    thread = std::thread([this, notes = std::move(notes)]() mutable {
      for (Fed& n : notes) {
        if (auto* l = std::get_if<rtnl::LinkUpdate>(&n)) {
          // Send reports a closed queue by returning false; the notes left over are then given up
          // and the thread ends.
          if (!linkChan->Send(std::move(*l))) return;
        } else if (auto* a = std::get_if<rtnl::AddrUpdate>(&n)) {
          if (!addrChan->Send(std::move(*a))) return;
        } else {
          addrChan->Close();
        }
      }
    });
  }
  // Whatever was not taken is dropped.
  ~Feeder() {
    // Both queues must be closed before the join, or a Send still waiting for a receiver would
    // keep the thread, and with it the test, from ending.
    linkChan->Close();
    addrChan->Close();
    thread.join();
  }

 private:
  std::shared_ptr<chan::Chan<rtnl::LinkUpdate>> linkChan;
  std::shared_ptr<chan::Chan<rtnl::AddrUpdate>> addrChan;
  std::thread thread;
};

// Runs Read on a thread so that a Read that never returns fails the test
// instead of hanging it: after PATIENCE the queues are closed, which ends it.
util::Status readWithin(AddrSet& set) {
  std::promise<util::Status> result;
  std::future<util::Status> done = result.get_future();
  // Read works on the set from this thread while the caller waits, so nothing else may touch the
  // set's state until the join.
  std::thread t([&] { result.set_value(set.Read()); });
  if (done.wait_for(PATIENCE) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not return within " << PATIENCE.count() << "s";
    set.linkChan->Close();
    set.addrChan->Close();
  }
  t.join();
  return done.get();
}

// Unlike the overload for a state, this one leaves out the prefix length. Entries of one address
// are neighbours in the map, so comparing with the last text added is enough to list it once.
std::vector<std::string> keys(const AddrSet& set) {
  std::vector<std::string> out;
  for (const auto& [key, ip] : set.state.addrs) {
    if (out.empty() || out.back() != key.first) out.push_back(key.first);
  }
  return out;
}

// Keeps the order in which Each visits, which currently follows the address text; the tests that
// compare with ElementsAre depend on that.
std::vector<std::string> visited(const AddrSet& set) {
  std::vector<std::string> out;
  set.Each([&](const std::vector<uint8_t>& ip) {
    out.push_back(util::FormatIP(ip));
  });
  return out;
}

class AddrSetReadTest : public ::testing::Test {
 protected:
  // The framework makes a new fixture object for each test, and with it a new capture.
  util::LogCapture log;
};

TEST_F(AddrSetReadTest, ReturnsOnceANotificationCounts) {
  AddrSet set(link(ETH0, IFF_UP, "eth0"), Family{AF_INET});
  // The first Read passes over four notes: another link, an address of the wrong family, a flag
  // change that leaves the up bit alone and another link's address. The fifth ends it. The sixth,
  // the link going down, ends the second Read, and the closed address queue ends the third.
  Feeder f(set, {linkNote(ETH1, 0, "eth1"), addrNote(ETH0, V6, true),
                 linkNote(ETH0, IFF_UP | IFF_RUNNING, "eth0"),
                 addrNote(ETH1, V4, true), addrNote(ETH0, V4, true),
                 linkNote(ETH0, 0, "eth0"), CloseAddrs{}});
  ASSERT_OK(readWithin(set));
  EXPECT_THAT(visited(set), ElementsAre("192.0.2.10"));
  ASSERT_OK(readWithin(set));
  EXPECT_FALSE(set.Up());
  EXPECT_THAT(visited(set), IsEmpty());
  EXPECT_EQ(readWithin(set).message(), "EOF");
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=eth0: up 192.0.2.10",
                                       "AddrSet iface=eth0: down"));
}

TEST_F(AddrSetReadTest, ClosedQueueEndsEveryRead) {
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
    // End of stream is lasting: the closed queue is found again on each call, so a caller that
    // reads once more gets the same answer and does not block.
    for (int i = 0; i < 3; ++i) {
      util::Status s = readWithin(set);
      EXPECT_EQ(s.message(), "EOF");
      EXPECT_TRUE(s.IsEOF());
    }
  }
}

// Against the kernel, in a private network namespace with veth0 and veth1.
// Every change a test makes ends a Read of its own or shows in one that
// ends, so no test waits for a queue to settle.
class AddrSetKernelTest : public AddrSetReadTest {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    // A test that failed half-way may have left the pair replaced.
    if (!rtnl::NetnsEnvironment::Reset()) {
      ASSERT_TRUE(recreatePair());
    }
    ASSERT_TRUE(rtnl::NetnsEnvironment::Reset());
  }

  static bool ip(const std::string& args) {
    return rtnl::NetnsEnvironment::Ip(args);
  }

  // Duplicate address detection on veth0 alone, for as long as the test runs.
  static bool detectDuplicates(bool on) {
    std::ofstream f("/proc/sys/net/ipv6/conf/veth0/accept_dad");
    f << (on ? "1" : "0");
    // The stream buffers what is written, so a refusal by the kernel may not show until the file
    // is closed; checking before that could miss it.
    f.close();
    return !f.fail();
  }

  // The veth pair as the environment made it, after a test replaced it.
  static bool recreatePair() {
    // Deleting one end of a veth pair removes its peer too, so the names that veth0 takes in these
    // tests are enough. Names that do not exist are expected, hence the ignored result and the
    // discarded error output.
    for (const char* name : {"veth0", "old0", "wan0"}) {
      (void)ip(std::string("link del ") + name + " 2>/dev/null");
    }
    return ip("link add veth0 type veth peer name veth1") &&
           ip("link set veth0 up") && ip("link set veth1 up");
  }

  static int32_t indexOf(const char* name) {
    util::Result<rtnl::LinkAttrs> l = rtnl::LinkByName(name);
    // Kernel link indexes start at 1, so 0 can stand for a link that is not found.
    return l.ok() ? l->index : 0;
  }

  std::unique_ptr<AddrSet> scan(int family) {
    util::Result<std::unique_ptr<AddrSet>> set =
        InterfaceAddrs("veth0", Family{family});
    EXPECT_OK(set.status());
    // A failure is recorded above and returned as null, which callers must check before they use
    // the set.
    return set.ok() ? std::move(*set) : nullptr;
  }

  // Reads until done holds, within a bound; true once it does.
  static bool readUntil(AddrSet& set, const std::function<bool()>& done) {
    for (int i = 0; i < 20; ++i) {
      // Checked before reading: the condition may hold already, and a Read would then wait for a
      // notification that does not come.
      if (done()) return true;
      if (!readWithin(set).ok()) return false;
    }
    // The last look covers a condition that became true in the twentieth Read.
    return done();
  }

  bool readUntilLogged(AddrSet& set, const std::string& text) {
    return readUntil(set, [&] {
      // Searches all lines captured since the test began or last cleared the log, so the text must
      // not have been logged by an earlier step.
      for (const std::string& l : log.Lines()) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
};

TEST_F(AddrSetKernelTest, ListingStoresPublishableAddresses) {
  ASSERT_TRUE(ip("addr add 192.0.2.10/24 dev veth0"));
  ASSERT_TRUE(ip("addr add 2001:db8::10/64 dev veth0 nodad"));
  ASSERT_TRUE(ip("addr add fe80::10/64 dev veth0 nodad"));
  // A preferred lifetime of 0 makes the address deprecated at once, so it is left out just as the
  // link-scope one above is, and as the address on veth1 below.
  ASSERT_TRUE(ip("addr add 2001:db8::11/64 dev veth0 nodad preferred_lft 0"));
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
    // The cases share one capture, and the exact comparison below would otherwise also see the
    // lines of the previous case.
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
  // An IPv4 address stays configured when its link goes down, so the listing still returns it.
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
        // Runs after the subscriptions and before the listing, so both changes reach the set
        // twice: in the listing, and as notifications that wait in the queues.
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
  // The first line comes from the listing. The two Reads repeat the add and then delete an address
  // the set does not hold; both are logged, and neither alters the set.
  EXPECT_THAT(log.Lines(),
              ElementsAre("AddrSet iface=veth0: up 192.0.2.70",
                          "AddrSet iface=veth0: up 192.0.2.70",
                          "AddrSet iface=veth0: down 198.51.100.71"));
}

// The link deleted and made again before the subscriptions: the set follows
// the new one, not the index found first.
TEST_F(AddrSetKernelTest, LinkCreatedAgainDuringStartIsFollowed) {
  int32_t firstIndex = 0;
  bool replaced = false;
  util::Result<std::unique_ptr<AddrSet>> made =
      InterfaceAddrs("veth0", Family{0}, true, [&] {
        // Taken inside the callback, when InterfaceAddrs has already found the link once under
        // this index; replacing the pair then makes that answer out of date.
        firstIndex = indexOf("veth0");
        replaced = recreatePair() && ip("addr add 192.0.2.75/24 dev veth0");
      });
  ASSERT_OK(made.status());
  ASSERT_TRUE(replaced);
  AddrSet& set = **made;
  const auto newIndex = indexOf("veth0");
  EXPECT_NE(newIndex, firstIndex);
  EXPECT_EQ(set.state.linkAttrs.index, newIndex);
  EXPECT_TRUE(set.Up());
  EXPECT_THAT(visited(set), ElementsAre("192.0.2.75"));
  // No Read has run yet, so these lines stem from the second lookup and the listing alone. The
  // notifications of the replacement are still waiting.
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=veth0: new index " +
                                           std::to_string(newIndex),
                                       "AddrSet iface=veth0: up 192.0.2.75"));
  ASSERT_TRUE(ip("addr add 192.0.2.76/24 dev veth0"));
  // Those waiting notifications are handled first and may end several Reads, so the test reads on
  // until the wanted line appears and does not count Reads.
  ASSERT_TRUE(readUntilLogged(set, "AddrSet iface=veth0: up 192.0.2.76"));
  EXPECT_THAT(visited(set), ElementsAre("192.0.2.75", "192.0.2.76"));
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

  // The link-scope address ended a Read but left no line, so four changes give three lines.
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=veth0: up 192.0.2.20",
                                       "AddrSet iface=veth0: up 2001:db8::20",
                                       "AddrSet iface=veth0: down 192.0.2.20"));
}

TEST_F(AddrSetKernelTest, OneAddressUnderTwoPrefixLengths) {
  std::unique_ptr<AddrSet> set = scan(AF_INET);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(ip("addr add 10.7.0.1/16 dev veth0"));
  ASSERT_TRUE(ip("addr add 10.7.0.1/24 dev veth0"));
  ASSERT_TRUE(ip("addr del 10.7.0.1/24 dev veth0"));
  // Each of the three changes ends one Read. The /24 entry goes and the /16 entry remains, which
  // keeps the address published until that one is deleted as well.
  for (int i = 0; i < 3; ++i) ASSERT_OK(readWithin(*set));
  EXPECT_THAT(visited(*set), ElementsAre("10.7.0.1"));
  ASSERT_TRUE(ip("addr del 10.7.0.1/16 dev veth0"));
  ASSERT_OK(readWithin(*set));
  EXPECT_THAT(visited(*set), IsEmpty());
}

TEST_F(AddrSetKernelTest, AddressesInUseOnly) {
  std::unique_ptr<AddrSet> set = scan(AF_INET6);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(ip("addr add 2001:db8::40/64 dev veth0 nodad"));
  ASSERT_OK(readWithin(*set));
  // The address stays valid and is announced as an add with the deprecated flag set, so the set
  // must remove it on what looks like a new address.
  ASSERT_TRUE(ip("addr change 2001:db8::40/64 dev veth0 preferred_lft 0"));
  ASSERT_OK(readWithin(*set));
  EXPECT_THAT(visited(*set), IsEmpty());
  ASSERT_TRUE(
      ip("addr change 2001:db8::40/64 dev veth0 preferred_lft forever"));
  ASSERT_OK(readWithin(*set));
  EXPECT_THAT(visited(*set), ElementsAre("2001:db8::40"));

  // With detection on, an address waits for it; one that veth1 holds
  // already fails it and is never published.
  ASSERT_TRUE(detectDuplicates(true));
  // veth1 has to hold the address before veth0 claims it, so that the probe sent over the pair
  // meets its owner and detection fails.
  ASSERT_TRUE(ip("addr add 2001:db8::41/64 dev veth1 nodad"));
  ASSERT_TRUE(ip("addr add 2001:db8::41/64 dev veth0"));
  ASSERT_TRUE(ip("addr add 2001:db8::42/64 dev veth0"));
  // Both addresses arrive as tentative. Each ends a Read without being stored or logged, so the
  // published set is still the one from before.
  ASSERT_OK(readWithin(*set));
  ASSERT_OK(readWithin(*set));
  EXPECT_THAT(visited(*set), ElementsAre("2001:db8::40"));
  // Detection ends for both addresses, in no promised order.
  ASSERT_OK(readWithin(*set));
  ASSERT_OK(readWithin(*set));
  EXPECT_TRUE(detectDuplicates(false));
  // Only 2001:db8::42 passed detection. The failure of 2001:db8::41 ended a Read too, but as the
  // address was not stored, the log below has no line for it.
  EXPECT_THAT(visited(*set), ElementsAre("2001:db8::40", "2001:db8::42"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("AddrSet iface=veth0: up 2001:db8::40",
                          "AddrSet iface=veth0: down 2001:db8::40 (deprecated)",
                          "AddrSet iface=veth0: up 2001:db8::40",
                          "AddrSet iface=veth0: up 2001:db8::42"));
}

TEST_F(AddrSetKernelTest, FamilyFilterOnNotifications) {
  std::unique_ptr<AddrSet> set = scan(AF_INET);
  ASSERT_NE(set, nullptr);
  // One queue keeps the order: had the first ended Read, nothing would be
  // held yet.
  ASSERT_TRUE(ip("addr add 2001:db8::30/64 dev veth0 nodad"));
  ASSERT_TRUE(ip("addr add 192.0.2.30/24 dev veth0"));
  ASSERT_OK(readWithin(*set));
  EXPECT_THAT(keys(*set), ElementsAre("192.0.2.30"));
}

TEST_F(AddrSetKernelTest, LinkDownAndUpEndRead) {
  ASSERT_TRUE(ip("addr add 192.0.2.40/24 dev veth0"));
  std::unique_ptr<AddrSet> set = scan(AF_INET);
  ASSERT_NE(set, nullptr);
  log.Clear();

  ASSERT_TRUE(ip("link set veth0 down"));
  ASSERT_OK(readWithin(*set));
  EXPECT_FALSE(set->Up());
  EXPECT_THAT(visited(*set), IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=veth0: down"));

  // Added while down: held, published once the link is up.
  ASSERT_TRUE(ip("addr add 192.0.2.41/24 dev veth0"));
  ASSERT_TRUE(readUntilLogged(*set, "AddrSet iface=veth0: up 192.0.2.41"));
  EXPECT_THAT(visited(*set), IsEmpty());
  ASSERT_TRUE(ip("link set veth0 up"));
  ASSERT_TRUE(readUntil(*set, [&] { return set->Up(); }));
  EXPECT_THAT(visited(*set), ElementsAre("192.0.2.40", "192.0.2.41"));
  // While the link is not up, each link notification logs "down" again, and how many the kernel
  // sends is not fixed. Such lines are therefore allowed in any number, and no others besides the
  // added address.
  for (const std::string& l : log.Lines()) {
    if (l != "AddrSet iface=veth0: up 192.0.2.41") {
      EXPECT_EQ(l, "AddrSet iface=veth0: down");
    }
  }
}

TEST_F(AddrSetKernelTest, IgnoresOtherEnd) {
  std::unique_ptr<AddrSet> set = scan(0);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(ip("addr add 198.51.100.1/24 dev veth1"));
  ASSERT_TRUE(ip("link set veth1 down"));
  ASSERT_TRUE(ip("addr add 192.0.2.50/24 dev veth0"));
  ASSERT_OK(readWithin(*set));
  EXPECT_EQ(set->String(), "AddrSet iface=veth0");
  // Taking veth1 down costs veth0 its carrier but not IFF_UP, so the watched link still counts as
  // up.
  EXPECT_TRUE(set->Up());
  EXPECT_THAT(visited(*set), ElementsAre("192.0.2.50"));
  EXPECT_THAT(log.Lines(), ElementsAre("AddrSet iface=veth0: up 192.0.2.50"));
}

TEST_F(AddrSetKernelTest, FollowsALinkCreatedAgainUnderItsName) {
  ASSERT_TRUE(ip("addr add 192.0.2.80/24 dev veth0"));
  std::unique_ptr<AddrSet> set = scan(0);
  ASSERT_NE(set, nullptr);
  int32_t oldIndex = set->state.linkAttrs.index;

  // The deletion triggers a lookup of the name, which finds nothing here, so the set stays deleted
  // until a link notification carrying the name arrives.
  ASSERT_TRUE(ip("link del veth0"));
  ASSERT_TRUE(readUntilLogged(*set, "AddrSet iface=veth0: deleted"));
  EXPECT_THAT(keys(*set), IsEmpty());
  EXPECT_THAT(visited(*set), IsEmpty());

  // The address comes before the link is up, and its notification may be
  // handled before the link's own.
  ASSERT_TRUE(ip("link add veth0 type veth peer name veth1"));
  ASSERT_TRUE(ip("addr add 192.0.2.81/24 dev veth0"));
  ASSERT_TRUE(ip("link set veth0 up"));
  ASSERT_TRUE(ip("link set veth1 up"));
  // Adoption may happen before or after the link comes up, and so with or without the address in
  // that first listing. Waiting for the end state covers both courses.
  ASSERT_TRUE(readUntil(*set, [&] {
    return set->Up() && visited(*set) == std::vector<std::string>{"192.0.2.81"};
  }));
  EXPECT_NE(set->state.linkAttrs.index, oldIndex);

  ASSERT_TRUE(ip("addr add 192.0.2.82/24 dev veth0"));
  ASSERT_TRUE(readUntilLogged(*set, "AddrSet iface=veth0: up 192.0.2.82"));
  EXPECT_THAT(visited(*set), ElementsAre("192.0.2.81", "192.0.2.82"));
}

// The watched link renamed away, another taking its name, then the first
// deleted: the other already holds the name, so no notification of its own
// announces it.
TEST_F(AddrSetKernelTest, FollowsTheNameWhenTheRenamedLinkGoes) {
  std::unique_ptr<AddrSet> set = scan(AF_INET);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(ip("link set veth0 down"));
  // The set stays with the link and shows it as old0 from now on, while watchedName remains veth0.
  ASSERT_TRUE(ip("link set veth0 name old0"));
  // The new pair's other end needs a different name, as veth1 still belongs to the renamed link.
  // The new veth0 is ignored for now, because its index is not the watched one.
  ASSERT_TRUE(ip("link add veth0 type veth peer name peer0"));
  ASSERT_TRUE(ip("addr add 192.0.2.85/24 dev veth0"));
  ASSERT_TRUE(ip("link set veth0 up"));
  // This deletion starts the lookup of veth0, which finds the link made above; its address then
  // comes from the listing, as the earlier notification for it did not count.
  ASSERT_TRUE(ip("link del old0"));
  bool adopted = readUntil(*set, [&] {
    return visited(*set) == std::vector<std::string>{"192.0.2.85"};
  });
  // The pair is restored before the result is asserted, so a failed adoption does not leave the
  // replaced links behind.
  EXPECT_TRUE(recreatePair());
  ASSERT_TRUE(adopted);
  EXPECT_EQ(set->String(), "AddrSet iface=veth0");
  std::vector<std::string> lines = log.Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "AddrSet iface=old0: deleted"),
      lines.end());
}

TEST_F(AddrSetKernelTest, RenameShowsInString) {
  std::unique_ptr<AddrSet> set = scan(0);
  ASSERT_NE(set, nullptr);
  // A link must be down to be renamed.
  ASSERT_TRUE(ip("link set veth0 down"));
  ASSERT_TRUE(ip("link set veth0 name wan0"));
  ASSERT_TRUE(ip("link set wan0 up"));
  // The name alone would not do: the rename arrives while the link is still down, and the up flag
  // follows in a later notification.
  ASSERT_TRUE(readUntil(*set, [&] {
    return set->Up() && set->String() == "AddrSet iface=wan0";
  }));
  ASSERT_TRUE(ip("addr add 192.0.2.60/24 dev wan0"));
  bool added = readUntilLogged(*set, "AddrSet iface=wan0: up 192.0.2.60");
  // Put the name back for the tests after this one.
  ASSERT_TRUE(ip("link set wan0 down"));
  ASSERT_TRUE(ip("link set wan0 name veth0"));
  ASSERT_TRUE(added);
  // The set changes when Read handles a notification. No Read has run since wan0 was taken down
  // and renamed back, so it still shows the link as up.
  EXPECT_TRUE(set->Up());
  // A rename is no deletion: the set stays with the link.
  for (const std::string& l : log.Lines()) {
    EXPECT_EQ(l.find("deleted"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace ifddns
