// SPDX-License-Identifier: MIT
// The updater's settings, fixed at start-up from the options, and one attempt
// at publishing a snapshot of the interface's addresses: the UPDATE built from
// it, logged, exchanged with the update server and its answer checked. The
// settings are built on the main thread and only read afterwards, from any
// thread; an updateState belongs to whoever holds it, the worker once handed
// over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnsmsg/message.h"
#include "dnsmsg/tsig.h"
#include "src/addr_record.h"
#include "src/dns.h"
#include "src/options.h"
#include "util/duration.h"
#include "util/status.h"

namespace ifddns {

constexpr uint16_t TSIG_FUDGE_SECONDS = 300;

// One desired state of the name: every record of it deleted, then these
// added.
struct updateState {
  std::vector<AddrRecord> inserts;
};

// Where discovery finds its resolvers; tests point it elsewhere.
struct ResolverConfig {
  const char* confPath = RESOLV_CONF_PATH;
  const char* port = DNS_PORT;
};

struct UpdateSettings {
  std::string name;    // fully qualified
  std::string zone;    // fully qualified
  std::string server;  // host and port joined by ":"
  uint32_t ttl = 0;    // the low 32 bits of the option's seconds
  util::Duration timeout{};
  util::Duration retry{};
  bool verbose = false;
  // The one key, fully qualified, and its secret, which is checked only when
  // the first message is signed; empty for unsigned updates.
  dnsmsg::KeyTable tsig;
  std::string tsigAlgo;
};

// Completes name and zone and fixes the server, discovering it from the
// zone's SOA record when none is given. Errors: "Missing name", "Missing
// zone", "Failed to discver server".
util::Result<UpdateSettings> MakeUpdateSettings(
    const Options& opts, const ResolverConfig& resolver = ResolverConfig());

// An A record for a 4-octet or IPv4-mapped address, an AAAA record for any
// other 16-octet one, nothing for other lengths.
std::optional<AddrRecord> MakeAddrRecord(std::span<const uint8_t> ip);

// A snapshot of what addrs.Each visits (nothing while the link is down).
template <typename AddrSource>
updateState BuildState(AddrSource& addrs) {
  updateState state;
  // Collected first so that the records, which are large, are placed once
  // rather than moved on every growth of the list.
  std::vector<std::span<const uint8_t>> ips;
  addrs.Each([&](const auto& ip) { ips.emplace_back(ip.data(), ip.size()); });
  state.inserts.reserve(ips.size());
  for (std::span<const uint8_t> ip : ips) {
    std::optional<AddrRecord> rr = MakeAddrRecord(ip);
    if (rr) state.inserts.push_back(*rr);
  }
  return state;
}

// The UPDATE for state with the given ID and, with a key, a TSIG record
// stamped timeSigned: its wire form, signed; and the message as --verbose
// shows it, the TSIG record without a MAC.
util::Result<dnsmsg::SignedMessage> QueryWire(const UpdateSettings& settings,
                                              const updateState& state,
                                              uint16_t id, uint64_t timeSigned);
dnsmsg::Message QueryMessage(const UpdateSettings& settings,
                             const updateState& state, uint16_t id,
                             uint64_t timeSigned);

// One attempt at publishing state, with a new ID and the current time,
// logging the query and the answer. Fails with the exchange's error named
// after the server (IsUnsendable when the message cannot be sent at all), or
// "rcode=<mnemonic>" for an answer that is not NOERROR.
util::Status Attempt(const UpdateSettings& settings, const updateState& state);

}  // namespace ifddns
