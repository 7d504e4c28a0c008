// SPDX-License-Identifier: MIT
#include "src/addr.h"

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

// The family of an address judged by its bytes: IPv4-mapped counts as IPv4.
int familyOf(const std::vector<uint8_t>& ip) {
  if (ip.size() <= IPV4_LEN || util::IsV4Mapped(ip)) return AF_INET;
  return AF_INET6;
}

}  // namespace

AddrSet::AddrSet(rtnl::LinkAttrs link, Family family)
    : linkAttrs(std::move(link)),
      linkChan(std::make_shared<chan::Chan<rtnl::LinkUpdate>>()),
      addrChan(std::make_shared<chan::Chan<rtnl::AddrUpdate>>()),
      family(family),
      watchedName(linkAttrs.name) {}

AddrSet::~AddrSet() {
  linkChan->Close();
  addrChan->Close();
}

util::Status AddrSet::Read() {
  for (;;) {
    chan::Selected2<rtnl::LinkUpdate, rtnl::AddrUpdate> s =
        chan::Select(*linkChan, *addrChan);
    if (s.index == 0) {
      if (!s.first) return util::Status::EndOfStream("EOF");
      const rtnl::LinkUpdate& u = *s.first;
      // Bridges also send per-port link messages (family AF_BRIDGE), a
      // deletion among them when a port leaves its bridge, while the link
      // itself lives on.
      bool ofLink = u.ifInfo.family == AF_UNSPEC;
      if (deleted) {
        if (!ofLink || u.header.type != RTM_NEWLINK ||
            u.attrs.name != watchedName) {
          continue;
        }
        return adoptLink(u.attrs);
      }
      if (u.attrs.index != linkAttrs.index) continue;
      if (ofLink && u.header.type == RTM_DELLINK) {
        deleteLink();
        return util::Status();
      }
      updateLink(u.attrs);
      continue;
    }
    if (!s.second) return util::Status::EndOfStream("EOF");
    const rtnl::AddrUpdate& u = *s.second;
    if (deleted) continue;
    if (u.linkIndex != static_cast<uint32_t>(linkAttrs.index)) continue;
    if (family.value != 0 && family.value != familyOf(u.ipnet.ip)) continue;
    rtnl::Addr entry;
    entry.ipnet = u.ipnet;
    entry.scope = u.scope;
    updateAddr(entry, u.newAddr);
    return util::Status();
  }
}

void AddrSet::Each(
    const std::function<void(const std::vector<uint8_t>&)>& visit) const {
  if (!Up()) return;
  for (const auto& [key, ip] : addrs) visit(ip);
}

std::string AddrSet::String() const {
  return util::StrFormat("AddrSet iface=%s", linkAttrs.name.c_str());
}

bool AddrSet::Up() const { return testFlag(UP_FLAG); }

bool AddrSet::testFlag(uint32_t flag) const {
  return (linkAttrs.flags & flag) != 0;
}

void AddrSet::updateAddr(const rtnl::Addr& addr, bool up) {
  if (addr.scope >= SCOPE_LINK) return;
  const std::vector<uint8_t>& ip = addr.ipnet.ip;
  std::string key = util::FormatIP(ip);
  if (up) {
    util::Logf("%s: up %s", String().c_str(), key.c_str());
    addrs[key] = ip;
  } else {
    util::Logf("%s: down %s", String().c_str(), key.c_str());
    addrs.erase(key);
  }
}

void AddrSet::updateLink(const rtnl::LinkAttrs& link) {
  linkAttrs = link;
  if (!Up()) util::Logf("%s: down", String().c_str());
}

void AddrSet::deleteLink() {
  util::Logf("%s: deleted", String().c_str());
  deleted = true;
  linkAttrs.flags = 0;
  addrs.clear();
}

util::Status AddrSet::adoptLink(const rtnl::LinkAttrs& link) {
  // The new link's address notifications may have been handled, and dropped,
  // before its link notification: the listing catches them up, and
  // notifications after it repeat harmlessly.
  util::Result<std::vector<rtnl::Addr>> listed =
      rtnl::AddrList(link.index, static_cast<uint8_t>(family.value));
  if (!listed.ok()) {
    return util::Errorf("netlink.AddrList %s: %s",
                        rtnl::FormatLink(link).c_str(),
                        listed.status().message().c_str());
  }
  deleted = false;
  linkAttrs = link;
  util::Logf("%s: new index %d", String().c_str(), link.index);
  updateLink(link);
  for (const rtnl::Addr& a : *listed) updateAddr(a, true);
  return util::Status();
}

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

  util::Result<std::vector<rtnl::Addr>> listed =
      rtnl::AddrList(set->linkAttrs.index, static_cast<uint8_t>(family.value));
  if (!listed.ok()) {
    return util::Errorf("netlink.AddrList %s: %s",
                        rtnl::FormatLink(set->linkAttrs).c_str(),
                        listed.status().message().c_str());
  }
  for (const rtnl::Addr& a : *listed) set->updateAddr(a, true);
  return set;
}

}  // namespace ifddns
