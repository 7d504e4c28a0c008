// SPDX-License-Identifier: MIT
// The routing-netlink client: link lookup by name, one link's address
// listing, and subscriptions that feed link and address notifications into
// hand-off queues from listener threads. Requests run on the calling thread,
// each on a socket of its own; a listener owns its socket and shares only its
// queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "chan/chan.h"
#include "rtnl/message.h"
#include "util/status.h"

namespace rtnl {

// Looks a link up by name. Fails with "Link not found", "More than one link
// found", "Link <name> not found" (when the kernel cannot filter by name and
// the dump holds no such link), an exchange error or a system error's text.
util::Result<LinkAttrs> LinkByName(std::string_view name);

// The addresses of the link with index linkIndex, of family (0 for all), in
// the kernel's order.
util::Result<std::vector<Addr>> AddrList(int32_t linkIndex, uint8_t family);

// Start a listener thread that hands every link (or address) notification
// into queue, one at a time. The listener stops and closes the queue on a
// receive failure (ENOBUFS after the kernel dropped notifications, among
// others), on an undecodable link message or a kernel error, and when the
// queue is closed under it. It shares ownership of the queue, so the caller
// may drop its own at any time. Fails with a system error's text when the
// socket cannot be opened or bound.
util::Status LinkSubscribe(std::shared_ptr<chan::Chan<LinkUpdate>> queue);
util::Status AddrSubscribe(std::shared_ptr<chan::Chan<AddrUpdate>> queue);

}  // namespace rtnl
