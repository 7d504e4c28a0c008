// SPDX-License-Identifier: MIT
#include "src/update.h"

#include <algorithm>
#include <ctime>

#include "dnsmsg/exchange.h"
#include "dnsmsg/id.h"
#include "dnsmsg/name.h"
#include "dnsmsg/rcode.h"
#include "dnsmsg/update.h"
#include "dnsmsg/wire.h"
#include "dnstext/text.h"
#include "util/ipaddr.h"
#include "util/log.h"
#include "util/strfmt.h"
#include "util/wire_cursor.h"

namespace ifddns {
namespace {

using util::IPV4_LEN;
using util::IPV6_LEN;

}  // namespace

util::Status Update::Init(std::string_view nameArg, std::string_view zoneArg,
                          std::string_view serverArg,
                          const ResolverConfig& resolver) {
  if (nameArg.empty()) return util::Status::Error("Missing name");
  name = dnsmsg::Fqdn(nameArg);

  if (!zoneArg.empty()) {
    zone = dnsmsg::Fqdn(zoneArg);
  } else {
    std::vector<size_t> labels = dnsmsg::SplitLabels(name);
    if (labels.size() < 2) return util::Status::Error("Missing zone");
    zone = name.substr(labels[1]);
  }

  if (!serverArg.empty()) {
    server = splitsHostPort(serverArg) ? std::string(serverArg)
                                       : addPort(serverArg, DNS_PORT);
    return util::Status();
  }

  util::Result<std::string> found =
      discoverZoneServer(zone, resolver.confPath, resolver.port);
  if (!found.ok()) return util::Status::Error("Failed to discver server");
  util::Logf("discover server=%s", found->c_str());
  server = addPort(*found, DNS_PORT);
  return util::Status();
}

void Update::InitTSIG(std::string_view keyName, std::string_view secret,
                      std::string_view algo) {
  tsig = dnsmsg::KeyTable{{dnsmsg::Fqdn(keyName), std::string(secret)}};
  tsigAlgo = std::string(algo);
}

std::optional<AddrRecord> Update::buildAddr(std::span<const uint8_t> ip) const {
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

dnsmsg::UpdateRequest Update::request(
    const updateState& state, uint16_t id, uint64_t timeSigned,
    std::vector<dnsmsg::UpdateRecord>& records, dnsmsg::UpdateKey& key) const {
  records.clear();
  records.reserve(state.inserts.size());
  for (const AddrRecord& insert : state.inserts) {
    records.push_back({insert.type, insert.ip()});
  }
  dnsmsg::UpdateRequest r{
      id, state.updateZone, name, static_cast<uint32_t>(ttl), records, nullptr};
  if (signs()) {
    key = dnsmsg::UpdateKey{tsig->begin()->first, tsigAlgo, timeSigned,
                            TSIG_FUDGE_SECONDS, &*tsig};
    r.key = &key;
  }
  return r;
}

dnsmsg::Message Update::buildQuery(const updateState& state) const {
  uint16_t id = dnsmsg::RandomID();
  return buildQuery(state, id, static_cast<uint64_t>(std::time(nullptr)));
}

dnsmsg::Message Update::buildQuery(const updateState& state, uint16_t id,
                                   uint64_t timeSigned) const {
  std::vector<dnsmsg::UpdateRecord> records;
  dnsmsg::UpdateKey key;
  return dnsmsg::UpdateMessage(request(state, id, timeSigned, records, key));
}

util::Result<dnsmsg::SignedMessage> Update::encodeQuery(
    const updateState& state, uint16_t id, uint64_t timeSigned) const {
  std::vector<dnsmsg::UpdateRecord> records;
  dnsmsg::UpdateKey key;
  return dnsmsg::BuildUpdate(request(state, id, timeSigned, records, key));
}

util::Result<dnsmsg::Message> Update::query(
    const dnsmsg::Message& message) const {
  return checkReply(dnsmsg::Exchange(message, server, exchangeConfig()));
}

dnsmsg::ExchangeConfig Update::exchangeConfig() const {
  return dnsmsg::ExchangeConfig{timeout, timeout, timeout,
                                tsig ? &*tsig : nullptr};
}

util::Result<dnsmsg::Message> Update::checkReply(
    util::Result<dnsmsg::Message> reply) const {
  // The cause's code goes along: the worker tells by it whether a retry
  // can help.
  if (!reply.ok()) {
    return util::Annotate("dns:Client.Exchange ... " + server, reply.status());
  }
  if (reply->rcode != dnsmsg::RCODE_NOERROR) {
    return util::Status::Error("rcode=" +
                               std::string(dnsmsg::RcodeText(reply->rcode)));
  }
  return reply;
}

util::Status Update::update(const updateState& state) const {
  uint16_t id = dnsmsg::RandomID();
  auto now = static_cast<uint64_t>(std::time(nullptr));
  if (verbose) {
    util::Log("update query:\n" +
              dnstext::MessageText(buildQuery(state, id, now)));
  } else {
    util::Log("update query...");
  }
  util::Result<dnsmsg::Message> reply = checkReply(
      dnsmsg::ExchangeEncoded([&] { return encodeQuery(state, id, now); }, id,
                              signs(), server, exchangeConfig()));
  if (!reply.ok()) return reply.status();
  if (verbose) {
    util::Log("update answer:\n" + dnstext::MessageText(*reply));
  } else {
    util::Log("update answer");
  }
  return util::Status();
}

}  // namespace ifddns
