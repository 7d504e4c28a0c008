// SPDX-License-Identifier: MIT
#include "src/update.h"

#include <algorithm>
#include <ctime>

#include "dnsmsg/exchange.h"
#include "dnsmsg/id.h"
#include "dnsmsg/name.h"
#include "dnsmsg/rcode.h"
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

// Name, type and class of the question; type, class, TTL and data length of
// a record.
constexpr size_t QUESTION_FIXED = 4;
constexpr size_t RR_FIXED = 10;
// Enough for the TSIG record of any algorithm, so signing does not move the
// message again.
constexpr size_t TSIG_ROOM = 512;
constexpr size_t MAX_RECORDS = 0xFFFF;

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

dnsmsg::Message Update::buildQuery(const updateState& state) const {
  uint16_t id = dnsmsg::RandomID();
  return buildQuery(state, id, static_cast<uint64_t>(std::time(nullptr)));
}

dnsmsg::Message Update::buildQuery(const updateState& state, uint16_t id,
                                   uint64_t timeSigned) const {
  dnsmsg::Message m;
  m.id = id;
  m.opcode = dnsmsg::OPCODE_UPDATE;
  m.question.push_back({state.updateZone, dnsmsg::TYPE_SOA, dnsmsg::CLASS_IN});
  m.authority.reserve(state.removeNames.size() + state.inserts.size());
  for (const dnsmsg::RR& remove : state.removeNames) {
    m.authority.push_back(dnsmsg::RR{remove.name, dnsmsg::TYPE_ANY,
                                     dnsmsg::CLASS_ANY, 0, dnsmsg::RawData{}});
  }
  for (const AddrRecord& insert : state.inserts) {
    std::span<const uint8_t> ip = insert.ip();
    m.authority.push_back(dnsmsg::RR{name, insert.type, m.question.front().cls,
                                     static_cast<uint32_t>(ttl),
                                     dnsmsg::RawData(ip.begin(), ip.end())});
  }
  if (tsig) {
    for (const auto& [keyName, secret] : *tsig) {
      m.additional.push_back(tsigRecord(keyName, id, timeSigned));
    }
  }
  return m;
}

dnsmsg::RR Update::tsigRecord(const std::string& keyName, uint16_t id,
                              uint64_t timeSigned) const {
  dnsmsg::TSIGData t;
  t.algorithm = tsigAlgo;
  t.timeSigned = timeSigned;
  t.fudge = TSIG_FUDGE_SECONDS;
  t.originalId = id;
  return dnsmsg::RR{keyName, dnsmsg::TYPE_TSIG, dnsmsg::CLASS_ANY, 0, t};
}

util::Result<dnsmsg::SignedMessage> Update::encodeQuery(
    const updateState& state, uint16_t id, uint64_t timeSigned) const {
  // Only the layout buildQuery makes is written here; any other falls back to
  // the general encoder.
  if (tsig && tsig->size() > 1) {
    dnsmsg::Message m = buildQuery(state, id, timeSigned);
    return dnsmsg::Sign(m, *tsig);
  }
  size_t records = state.removeNames.size() + state.inserts.size();
  if (records > MAX_RECORDS) return dnsmsg::MessageTooLarge();

  util::Result<std::vector<uint8_t>> zoneWire =
      dnsmsg::NameToWire(state.updateZone);
  if (!zoneWire.ok()) return zoneWire.status();
  std::vector<uint8_t> owner;
  if (!state.inserts.empty()) {
    util::Result<std::vector<uint8_t>> w = dnsmsg::NameToWire(name);
    if (!w.ok()) return w.status();
    owner = std::move(*w);
  }

  util::WireWriter w(dnsmsg::MAX_MESSAGE_SIZE);
  w.Reserve(dnsmsg::HEADER_SIZE + zoneWire->size() + QUESTION_FIXED +
            state.removeNames.size() * (owner.size() + RR_FIXED) +
            state.inserts.size() *
                (owner.size() + RR_FIXED + ADDR_RECORD_MAX_OCTETS) +
            TSIG_ROOM);
  w.U16(id);
  w.U16(static_cast<uint16_t>(dnsmsg::OPCODE_UPDATE << dnsmsg::OPCODE_SHIFT));
  w.U16(1);
  w.U16(0);
  w.U16(static_cast<uint16_t>(records));
  w.U16(0);  // the TSIG record is counted once it is appended
  w.Bytes(*zoneWire);
  w.U16(dnsmsg::TYPE_SOA);
  w.U16(dnsmsg::CLASS_IN);
  // The owner of a delete is converted where it differs from the name.
  for (const dnsmsg::RR& remove : state.removeNames) {
    if (remove.name == name && !owner.empty()) {
      w.Bytes(owner);
    } else {
      util::Result<std::vector<uint8_t>> rw = dnsmsg::NameToWire(remove.name);
      if (!rw.ok()) return rw.status();
      w.Bytes(*rw);
    }
    w.U16(dnsmsg::TYPE_ANY);
    w.U16(dnsmsg::CLASS_ANY);
    w.U32(0);
    w.U16(0);
  }
  // Every record but its data is the same: written once, then copied.
  util::WireWriter head;
  head.Bytes(owner);
  head.U16(0);  // type, set per record
  head.U16(dnsmsg::CLASS_IN);
  head.U32(static_cast<uint32_t>(ttl));
  std::vector<uint8_t> tmpl = std::move(head).Take();
  const size_t typeAt = owner.size();
  for (const AddrRecord& insert : state.inserts) {
    util::StoreU16(tmpl, typeAt, insert.type);
    w.Bytes(tmpl);
    w.U16(insert.len);
    w.Bytes(insert.ip());
  }
  if (!w.ok()) return dnsmsg::MessageTooLarge();
  if (!signs()) return dnsmsg::SignedMessage{std::move(w).Take(), {}, {}, {}};
  return dnsmsg::SignEncoded(std::move(w).Take(), id,
                             tsigRecord(tsig->begin()->first, id, timeSigned),
                             1, *tsig);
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
