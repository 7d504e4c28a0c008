// SPDX-License-Identifier: MIT
// The interface address set: the publishable addresses of one link (scope
// below link, of the selected family), kept current from kernel
// notifications. The set belongs to the main thread; the two listener threads
// reach it only through linkChan and addrChan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chan/chan.h"
#include "rtnl/message.h"
#include "src/netlink.h"
#include "util/status.h"

namespace ifddns {

struct AddrSet {
  // A set for link with no addresses and fresh queues, subscribed to nothing;
  // InterfaceAddrs fills and subscribes it, tests feed its queues directly.
  AddrSet(rtnl::LinkAttrs link, Family family);
  // Closes both queues, so listeners stop at their next hand-over.
  ~AddrSet();
  AddrSet(const AddrSet&) = delete;
  AddrSet& operator=(const AddrSet&) = delete;

  // Waits for the next address notification that passes the link and family
  // tests, and applies it; link notifications are applied on the way. The
  // deletion of the watched link, and the adoption of a new link of its name
  // after that, end the wait as well. Fails with "EOF" (IsEOF) once either
  // queue is closed, at once on every later call, or with adoptLink's error.
  util::Status Read();
  // Calls visit with each stored address, in no promised order; with nothing
  // while the link is down.
  void Each(
      const std::function<void(const std::vector<uint8_t>&)>& visit) const;
  // "AddrSet iface=<current link name>".
  std::string String() const;
  // True when the link is administratively up.
  bool Up() const;

  bool testFlag(uint32_t flag) const;
  // Stores (up) or removes the entry's address, logging either; ignores
  // entries of link scope or narrower.
  void updateAddr(const rtnl::Addr& addr, bool up);
  // Replaces linkAttrs, logging when the link is not up.
  void updateLink(const rtnl::LinkAttrs& link);
  // The watched link is gone: logs it and holds no addresses until a link of
  // the watched name appears.
  void deleteLink();
  // Follows link, a new link of the watched name, with its listed addresses.
  // Fails with "netlink.AddrList <link>: <cause>".
  util::Status adoptLink(const rtnl::LinkAttrs& link);

  rtnl::LinkAttrs linkAttrs;
  std::shared_ptr<chan::Chan<rtnl::LinkUpdate>> linkChan;
  std::shared_ptr<chan::Chan<rtnl::AddrUpdate>> addrChan;
  Family family;
  std::map<std::string, std::vector<uint8_t>> addrs;  // text form -> bytes
  // The name the link was found by; a link that takes it after the watched
  // one was deleted is followed instead.
  std::string watchedName;
  bool deleted = false;
};

// Looks the link up, subscribes to link and address notifications (only
// when follow is set: without it the set holds the addresses listed now and
// nothing feeds its queues) and then stores the link's present addresses.
// beforeListing, when given, runs between the subscriptions and the listing,
// so that tests can make a change there. Fails with
// "netlink.LinkByName <iface>: <cause>", "netlink.LinkSubscribe: <cause>",
// "netlink.AddrSubscribe: <cause>" or "netlink.AddrList <link>: <cause>".
util::Result<std::unique_ptr<AddrSet>> InterfaceAddrs(
    std::string_view iface, Family family, bool follow = true,
    const std::function<void()>& beforeListing = {});

}  // namespace ifddns
