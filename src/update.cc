// SPDX-License-Identifier: MIT
#include "src/update.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "dnsmsg/exchange.h"
#include "dnsmsg/id.h"
#include "dnsmsg/name.h"
#include "dnsmsg/rcode.h"
#include "dnsmsg/update.h"
#include "dnstext/text.h"
#include "util/ipaddr.h"
#include "util/log.h"

namespace ifddns {
namespace {

using util::IPV4_LEN;
using util::IPV6_LEN;

// Hands the builder what it needs of state, for as long as use runs.
template <typename F>
auto withRequest(const UpdateSettings& settings, const updateState& state,
                 uint16_t id, uint64_t timeSigned, bool sign, F use) {
  std::vector<dnsmsg::UpdateRecord> records;
  // Reserved up front for the reason BuildState gives: the records are large, and growing the list
  // would move them.
  records.reserve(state.inserts.size());
  for (const AddrRecord& insert : state.inserts) {
    records.push_back({insert.type, insert.ip()});
  }
  dnsmsg::UpdateRequest request{id,           settings.zone, settings.name,
                                settings.ttl, records,       nullptr};
  // Declared outside the if because request.key points at it; inside, it would be gone before use
  // runs. For the same reason use must not keep the request after it returns.
  dnsmsg::UpdateKey key;
  if (!settings.tsig.empty()) {
    // The table holds one entry, so begin() is the key and its first member the key's name. A null
    // table still leaves name, algorithm and time for the message that is only shown.
    key = dnsmsg::UpdateKey{settings.tsig.begin()->first, settings.tsigAlgo,
                            timeSigned, TSIG_FUDGE_SECONDS,
                            sign ? &settings.tsig : nullptr};
    request.key = &key;
  }
  return use(request);
}

}  // namespace

util::Result<UpdateSettings> MakeUpdateSettings(
    const Options& opts, const ResolverConfig& resolver) {
  UpdateSettings s;
  // The cast to seconds cuts toward zero and the narrowing wraps: 1.9 s becomes 1, and -1 s
  // becomes 4294967295.
  s.ttl = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(opts.TTL).count());
  s.timeout = opts.Timeout;
  s.retry = opts.Retry;
  s.verbose = opts.Verbose;

  // Name and zone are settled before the server, so a missing one is reported without any
  // discovery query.
  if (opts.Args.Name.empty()) return util::Status::Error("Missing name");
  s.name = dnsmsg::Fqdn(opts.Args.Name);
  if (!opts.Zone.empty()) {
    s.zone = dnsmsg::Fqdn(opts.Zone);
  } else {
    // Yields the offset at which each label starts. For "host.zone.example." labels[1] is 5, and
    // the rest from there is "zone.example."; "host." has one label, so no zone can be derived.
    std::vector<size_t> labels = dnsmsg::SplitLabels(s.name);
    if (labels.size() < 2) return util::Status::Error("Missing zone");
    s.zone = s.name.substr(labels[1]);
  }

  if (!opts.Server.empty()) {
    // Text that already has a port is kept as it stands; otherwise port 53 is joined on, with
    // brackets around an IPv6 address: "2001:db8::1" becomes "[2001:db8::1]:53".
    s.server = dnsmsg::IsHostPort(opts.Server)
                   ? opts.Server
                   : dnsmsg::JoinHostPort(opts.Server, DNS_PORT);
  } else {
    util::Result<std::string> found =
        DiscoverZoneServer(s.zone, resolver.confPath, resolver.port);
    // Discovery's own error is dropped here; the caller sees only this fixed text.
    if (!found.ok()) return util::Status::Error("Failed to discver server");
    util::Logf("discover server=%s", found->c_str());
    s.server = dnsmsg::JoinHostPort(*found, DNS_PORT);
  }

  // Without a secret the table stays empty, which is what withRequest and Attempt test to leave
  // the update unsigned. A key name given alone therefore has no effect.
  if (!opts.TSIGSecret.empty()) {
    const std::string& keyName =
        opts.TSIGName.empty() ? opts.Args.Name : opts.TSIGName;
    s.tsig = dnsmsg::KeyTable{{dnsmsg::Fqdn(keyName), opts.TSIGSecret}};
    s.tsigAlgo = opts.TSIGAlgorithm.value;
  }
  return s;
}

std::optional<AddrRecord> MakeAddrRecord(std::span<const uint8_t> ip) {
  AddrRecord r;
  if (ip.size() == IPV4_LEN || util::IsV4Mapped(ip)) {
    ip = ip.last(IPV4_LEN);
    r.type = dnsmsg::TYPE_A;
  } else if (ip.size() == IPV6_LEN) {
    r.type = dnsmsg::TYPE_AAAA;
  } else {
    return std::nullopt;
  }
  r.len = static_cast<uint8_t>(ip.size());
  std::copy(ip.begin(), ip.end(), r.octets.begin());
  return r;
}

util::Result<dnsmsg::SignedMessage> QueryWire(const UpdateSettings& settings,
                                              const updateState& state,
                                              uint16_t id,
                                              uint64_t timeSigned) {
  return withRequest(settings, state, id, timeSigned, true,
                     dnsmsg::BuildUpdate);
}

dnsmsg::Message QueryMessage(const UpdateSettings& settings,
                             const updateState& state, uint16_t id,
                             uint64_t timeSigned) {
  return withRequest(settings, state, id, timeSigned, false,
                     dnsmsg::UpdateMessage);
}

util::Status Attempt(const UpdateSettings& settings, const updateState& state) {
  // ID and time are drawn once, so the message logged under verbose and the one sent carry the
  // same values.
  uint16_t id = dnsmsg::RandomID();
  auto now = static_cast<uint64_t>(std::time(nullptr));
  if (settings.verbose) {
    util::Log("update query:\n" +
              dnstext::MessageText(QueryMessage(settings, state, id, now)));
  } else {
    util::Log("update query...");
  }
  const bool signs = !settings.tsig.empty();
  dnsmsg::ExchangeConfig config{settings.timeout, settings.timeout,
                                settings.timeout,
                                signs ? &settings.tsig : nullptr};
  util::FlushLog();  // The wait for the answer follows.
  // The wire form is built inside the exchange, so a failure to build it, such as a bad secret,
  // comes back as reply's error and is named after the server like a network failure.
  util::Result<dnsmsg::Message> reply = dnsmsg::ExchangeEncoded(
      [&] { return QueryWire(settings, state, id, now); }, id, signs,
      settings.server, config);
  // The cause's code goes along: the worker tells by it whether a retry
  // can help.
  if (!reply.ok()) {
    return util::Annotate("dns:Client.Exchange ... " + settings.server,
                          reply.status());
  }
  // An answer that arrived may still be a refusal: rcode 5 gives "rcode=REFUSED". This returns
  // before the answer is logged, so a refusal leaves only the query in the log.
  if (reply->rcode != dnsmsg::RCODE_NOERROR) {
    return util::Status::Error("rcode=" +
                               std::string(dnsmsg::RcodeText(reply->rcode)));
  }
  if (settings.verbose) {
    util::Log("update answer:\n" + dnstext::MessageText(*reply));
  } else {
    util::Log("update answer");
  }
  return util::Status();
}

}  // namespace ifddns
