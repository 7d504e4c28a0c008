// SPDX-License-Identifier: MIT
#include "src/addr.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <utility>

#include "rtnl/rtnl.h"
#include "util/ipaddr.h"
#include "util/log.h"
#include "util/strfmt.h"

namespace ifddns {
namespace {

// IFF_UP: administratively up. Carrier (IFF_RUNNING, IFF_LOWER_UP) does not
// count: an address on a link without carrier is still the link's.
constexpr uint32_t UP_FLAG = 0x1;
// Link (253), host (254) and nowhere (255) addresses are not published.
constexpr uint8_t SCOPE_LINK = 253;
using util::IPV4_LEN;

// Flags of an address that must not be handed to clients, with the word the
// log gives for each, in the order they are checked. A failed DAD leaves the
// tentative flag set as well, so it comes first. On IPv4 bit 0 means
// secondary, on IPv6 temporary (a privacy address): usable either way, and
// so are optimistic addresses, which are meant to be used during DAD.
struct UnusableFlag {
  uint32_t flag;
  const char* reason;
};
constexpr UnusableFlag UNUSABLE_FLAGS[] = {
    {IFA_F_DADFAILED, "dadfailed"},
    {IFA_F_TENTATIVE, "tentative"},
    {IFA_F_DEPRECATED, "deprecated"},
};

// Why an address with these flags is not published; null when it is usable.
const char* unusable(uint32_t flags) {
  for (const UnusableFlag& f : UNUSABLE_FLAGS) {
    if ((flags & f.flag) != 0) return f.reason;
  }
  return nullptr;
}

// The family of an address judged by its bytes: IPv4-mapped counts as IPv4.
int familyOf(const std::vector<uint8_t>& ip) {
  if (ip.size() <= IPV4_LEN || util::IsV4Mapped(ip)) return AF_INET;
  return AF_INET6;
}

bool isUp(const linkState& s) { return (s.linkAttrs.flags & UP_FLAG) != 0; }

// Stores or removes one entry, with its log line. An entry that has turned
// unusable leaves with the reason; one that never was stored logs nothing.
void updateAddr(Transition* t, const rtnl::IPNet& ipnet, uint8_t scope,
                uint32_t flags, bool up) {
  if (scope >= SCOPE_LINK) return;
  linkState& s = t->next;
  std::string text = util::FormatIP(ipnet.ip);
  AddrKey key{text, ipnet.prefixLen};
  if (!up) {
    t->lines.push_back(formatSet(s) + ": down " + text);
    s.addrs.erase(key);
    return;
  }
  if (const char* reason = unusable(flags)) {
    if (s.addrs.erase(key) != 0) {
      t->lines.push_back(util::StrFormat(
          "%s: down %s (%s)", formatSet(s).c_str(), text.c_str(), reason));
    }
    return;
  }
  t->lines.push_back(formatSet(s) + ": up " + text);
  s.addrs[key] = ipnet.ip;
}

// Replaces the link's attributes, logging when it is not up.
void updateLink(Transition* t, const rtnl::LinkAttrs& link) {
  t->next.linkAttrs = link;
  if (!isUp(t->next)) t->lines.push_back(formatSet(t->next) + ": down");
}

Transition start(linkState s) {
  Transition t;
  t.next = std::move(s);
  return t;
}

}  // namespace

std::string formatSet(const linkState& s) {
  return util::StrFormat("AddrSet iface=%s", s.linkAttrs.name.c_str());
}

Transition applyLink(linkState s, const rtnl::LinkUpdate& u) {
  Transition t = start(std::move(s));
  linkState& n = t.next;
  // Bridges also send per-port link messages (family AF_BRIDGE), a deletion
  // among them when a port leaves its bridge, while the link itself lives on.
  bool ofLink = u.ifInfo.family == AF_UNSPEC;
  if (n.deleted) {
    if (ofLink && u.header.type == RTM_NEWLINK &&
        u.attrs.name == n.watchedName) {
      t.need = Transition::Ask::ADOPT;
      t.candidate = u.attrs;
    }
    return t;
  }
  if (u.attrs.index != n.linkAttrs.index) return t;
  if (ofLink && u.header.type == RTM_DELLINK) {
    t.lines.push_back(formatSet(n) + ": deleted");
    n.deleted = true;
    n.linkAttrs.flags = 0;
    n.addrs.clear();
    t.endsRead = true;
    // A link may already hold the name (the watched one was renamed away
    // before it went), and then no notification of its own will come.
    t.need = Transition::Ask::LOOKUP;
    return t;
  }
  bool wasUp = isUp(n);
  updateLink(&t, u.attrs);
  // What is published follows the up flag, so a change of it is a change of
  // the published set; anything else about the link is not.
  t.endsRead = wasUp != isUp(n);
  return t;
}

Transition applyAddr(linkState s, const rtnl::AddrUpdate& u, Family family) {
  Transition t = start(std::move(s));
  const linkState& n = t.next;
  if (n.deleted) return t;
  if (u.linkIndex != static_cast<uint32_t>(n.linkAttrs.index)) return t;
  if (family.value != 0 && family.value != familyOf(u.ipnet.ip)) return t;
  updateAddr(&t, u.ipnet, u.scope, u.flags, u.newAddr);
  t.endsRead = true;
  return t;
}

Transition applyAdopt(linkState s, const rtnl::LinkAttrs& link,
                      const std::vector<rtnl::Addr>& listed) {
  Transition t = start(std::move(s));
  linkState& n = t.next;
  n.deleted = false;
  n.addrs.clear();
  n.linkAttrs = link;
  t.lines.push_back(
      util::StrFormat("%s: new index %d", formatSet(n).c_str(), link.index));
  updateLink(&t, link);
  for (const rtnl::Addr& a : listed) {
    updateAddr(&t, a.ipnet, a.scope, a.flags, true);
  }
  t.endsRead = true;
  return t;
}

Transition applyListing(linkState s, const std::vector<rtnl::Addr>& listed) {
  Transition t = start(std::move(s));
  for (const rtnl::Addr& a : listed) {
    updateAddr(&t, a.ipnet, a.scope, a.flags, true);
  }
  return t;
}

AddrSet::AddrSet(rtnl::LinkAttrs link, Family family)
    : linkChan(std::make_shared<chan::Chan<rtnl::LinkUpdate>>()),
      addrChan(std::make_shared<chan::Chan<rtnl::AddrUpdate>>()),
      family(family) {
  state.watchedName = link.name;
  state.linkAttrs = std::move(link);
}

AddrSet::~AddrSet() {
  linkChan->Close();
  addrChan->Close();
}

util::Status AddrSet::Read() {
  for (;;) {
    chan::Selected2<rtnl::LinkUpdate, rtnl::AddrUpdate> s =
        chan::Select(*linkChan, *addrChan);
    Transition t;
    if (s.index == 0) {
      if (!s.first) return util::Status::EndOfStream("EOF");
      t = applyLink(std::move(state), *s.first);
    } else {
      if (!s.second) return util::Status::EndOfStream("EOF");
      t = applyAddr(std::move(state), *s.second, family);
    }
    util::Result<bool> ends = commit(std::move(t));
    if (!ends.ok()) return ends.status();
    if (*ends) return util::Status();
  }
}

util::Result<bool> AddrSet::commit(Transition t) {
  state = std::move(t.next);
  for (const std::string& line : t.lines) util::Log(line);
  bool ends = t.endsRead;
  if (t.need == Transition::Ask::LOOKUP) {
    // No link of the name now: its RTM_NEWLINK will come when one appears.
    util::Result<rtnl::LinkAttrs> found = rtnl::LinkByName(state.watchedName);
    if (!found.ok()) return ends;
    t.candidate = std::move(*found);
  } else if (t.need != Transition::Ask::ADOPT) {
    return ends;
  }
  // The new link's address notifications may have been handled, and dropped,
  // before its link notification: the listing catches them up, and
  // notifications after it repeat harmlessly.
  util::Result<std::vector<rtnl::Addr>> listed =
      rtnl::AddrList(t.candidate.index, static_cast<uint8_t>(family.value));
  if (!listed.ok()) {
    return util::Errorf("netlink.AddrList %s: %s",
                        rtnl::FormatLink(t.candidate).c_str(),
                        listed.status().message().c_str());
  }
  Transition adopted = applyAdopt(std::move(state), t.candidate, *listed);
  state = std::move(adopted.next);
  for (const std::string& line : adopted.lines) util::Log(line);
  return true;
}

void AddrSet::Each(
    const std::function<void(const std::vector<uint8_t>&)>& visit) const {
  if (!Up()) return;
  // Entries of one address sit side by side, ordered by their text first.
  const std::string* last = nullptr;
  for (const auto& [key, ip] : state.addrs) {
    if (last != nullptr && *last == key.first) continue;
    last = &key.first;
    visit(ip);
  }
}

std::string AddrSet::String() const { return formatSet(state); }

bool AddrSet::Up() const { return isUp(state); }

util::Result<std::unique_ptr<AddrSet>> InterfaceAddrs(
    std::string_view iface, Family family, bool follow,
    const std::function<void()>& beforeListing) {
  util::Result<rtnl::LinkAttrs> link = rtnl::LinkByName(iface);
  if (!link.ok()) {
    return util::Errorf("netlink.LinkByName %s: %s", std::string(iface).c_str(),
                        link.status().message().c_str());
  }
  auto set = std::make_unique<AddrSet>(std::move(*link), family);

  // Subscribed before listing, every change after the listing was taken
  // arrives as a notification; one the listing already holds repeats as an
  // add of a stored address or a delete of an absent one, both harmless.
  if (follow) {
    util::Status sub = rtnl::LinkSubscribe(set->linkChan);
    if (!sub.ok()) return util::Annotate("netlink.LinkSubscribe", sub);
    sub = rtnl::AddrSubscribe(set->addrChan);
    if (!sub.ok()) return util::Annotate("netlink.AddrSubscribe", sub);
  }
  if (beforeListing) beforeListing();

  linkState& s = set->state;
  if (follow) {
    // The link may have been deleted, and one of its name made, before the
    // subscription: its notifications came too early to be seen, so the set
    // takes whichever link holds the name now.
    util::Result<rtnl::LinkAttrs> again = rtnl::LinkByName(iface);
    if (!again.ok()) {
      util::Log(formatSet(s) + ": deleted");
      s.deleted = true;
      s.linkAttrs.flags = 0;
      return set;
    }
    bool other = again->index != s.linkAttrs.index;
    s.linkAttrs = std::move(*again);
    if (other) {
      util::Logf("%s: new index %d", formatSet(s).c_str(), s.linkAttrs.index);
    }
  }

  util::Result<std::vector<rtnl::Addr>> listed =
      rtnl::AddrList(s.linkAttrs.index, static_cast<uint8_t>(family.value));
  if (!listed.ok()) {
    return util::Errorf("netlink.AddrList %s: %s",
                        rtnl::FormatLink(s.linkAttrs).c_str(),
                        listed.status().message().c_str());
  }
  Transition t = applyListing(std::move(s), *listed);
  s = std::move(t.next);
  for (const std::string& line : t.lines) util::Log(line);
  return set;
}

}  // namespace ifddns
