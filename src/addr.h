// SPDX-License-Identifier: MIT
// The interface address set: the publishable addresses of one link (scope
// below link, of the selected family, usable), kept current from kernel
// notifications. The set belongs to the main thread; the two listener threads
// reach it only through linkChan and addrChan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chan/chan.h"
#include "rtnl/message.h"
#include "src/netlink.h"
#include "util/status.h"

namespace ifddns {

// One address entry as the kernel keys it: the address's text form and its
// prefix length. The same address under two prefix lengths is two entries.
using AddrKey = std::pair<std::string, int>;

// What the set knows of its link; the transitions below map it, with one
// notification, to the next.
struct linkState {
  // The watched link as last seen; its flags are 0 while deleted.
  rtnl::LinkAttrs linkAttrs;
  std::map<AddrKey, std::vector<uint8_t>> addrs;  // entry -> address bytes
  // The name the link was found by; a link that holds it after the watched
  // one was deleted is followed instead.
  std::string watchedName;
  bool deleted = false;
};

// The outcome of one notification for the state it was applied to.
struct Transition {
  // What Read must ask the kernel before it goes on.
  enum class Ask {
    NOTHING,
    LOOKUP,  // look watchedName up and adopt the link that holds it, if any
    ADOPT,   // list the candidate's addresses and adopt it
  };

  linkState next;
  std::vector<std::string> lines;  // to log, in order
  bool endsRead = false;
  Ask need = Ask::NOTHING;
  rtnl::LinkAttrs candidate;  // for ADOPT
};

// The transitions Read and InterfaceAddrs are made of, declared here so that
// tests can drive them with tables of notifications. None does I/O, logs or
// blocks; each takes the state and gives the next.
Transition applyLink(linkState s, const rtnl::LinkUpdate& u);
Transition applyAddr(linkState s, const rtnl::AddrUpdate& u, Family family);
// The watched name's new link, with its listed addresses, replaces a deleted
// one. Ends Read.
Transition applyAdopt(linkState s, const rtnl::LinkAttrs& link,
                      const std::vector<rtnl::Addr>& listed);
// The listing at start-up: stores each listed entry that is publishable.
Transition applyListing(linkState s, const std::vector<rtnl::Addr>& listed);

// "AddrSet iface=<current link name>".
std::string formatSet(const linkState& s);

struct AddrSet {
  // A set for link with no addresses and fresh queues, subscribed to nothing;
  // InterfaceAddrs fills and subscribes it, tests feed its queues directly.
  AddrSet(rtnl::LinkAttrs link, Family family);
  // Closes both queues, so listeners stop at their next hand-over.
  ~AddrSet();
  AddrSet(const AddrSet&) = delete;
  AddrSet& operator=(const AddrSet&) = delete;

  // Waits for the next notification that changes what is to be published or
  // may have: an address notification that passes the link and family tests,
  // a change of the link's up flag, the deletion of the watched link and the
  // adoption of a new link of its name. Fails with "EOF" (IsEOF) once either
  // queue is closed, at once on every later call, or with
  // "netlink.AddrList <link>: <cause>" when a new link cannot be listed.
  util::Status Read();
  // Calls visit once with each distinct address stored, in no promised
  // order; with nothing while the link is down.
  void Each(
      const std::function<void(const std::vector<uint8_t>&)>& visit) const;
  // "AddrSet iface=<current link name>".
  std::string String() const;
  // True when the link is administratively up.
  bool Up() const;

  linkState state;
  std::shared_ptr<chan::Chan<rtnl::LinkUpdate>> linkChan;
  std::shared_ptr<chan::Chan<rtnl::AddrUpdate>> addrChan;
  Family family;

 private:
  // Takes over t's state and logs its lines, then asks the kernel what t
  // needs and applies the answer. Returns whether Read ends.
  util::Result<bool> commit(Transition t);
};

// Looks the link up, subscribes to link and address notifications (only
// when follow is set: without it the set holds the addresses listed now and
// nothing feeds its queues), looks the name up again in case the link was
// re-created meanwhile, and then stores the link's present addresses.
// beforeListing, when given, runs right after the subscriptions, so that
// tests can make a change there. Fails with
// "netlink.LinkByName <iface>: <cause>", "netlink.LinkSubscribe: <cause>",
// "netlink.AddrSubscribe: <cause>" or "netlink.AddrList <link>: <cause>".
util::Result<std::unique_ptr<AddrSet>> InterfaceAddrs(
    std::string_view iface, Family family, bool follow = true,
    const std::function<void()>& beforeListing = {});

}  // namespace ifddns
