#include "src/update.h"

#include <ctime>

#include "dnsmsg/exchange.h"
#include "dnsmsg/id.h"
#include "dnsmsg/name.h"
#include "dnsmsg/rcode.h"
#include "dnstext/text.h"
#include "util/ipaddr.h"
#include "util/log.h"
#include "util/strfmt.h"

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

std::optional<dnsmsg::RR> Update::buildAddr(std::span<const uint8_t> ip) const {
  uint16_t type;
  if (ip.size() == IPV4_LEN || util::IsV4Mapped(ip)) {
    ip = ip.last(IPV4_LEN);
    type = dnsmsg::TYPE_A;
  } else if (ip.size() == IPV6_LEN) {
    type = dnsmsg::TYPE_AAAA;
  } else {
    return std::nullopt;
  }
  return dnsmsg::RR{name, type, dnsmsg::CLASS_IN, static_cast<uint32_t>(ttl),
                    dnsmsg::RawData(ip.begin(), ip.end())};
}

dnsmsg::Message Update::buildQuery(const updateState& state) const {
  dnsmsg::Message m;
  m.id = dnsmsg::RandomID();
  m.opcode = dnsmsg::OPCODE_UPDATE;
  m.question.push_back({state.updateZone, dnsmsg::TYPE_SOA, dnsmsg::CLASS_IN});
  m.authority.reserve(state.removeNames.size() + state.inserts.size());
  for (const dnsmsg::RR& remove : state.removeNames) {
    m.authority.push_back(dnsmsg::RR{remove.name, dnsmsg::TYPE_ANY,
                                     dnsmsg::CLASS_ANY, 0, dnsmsg::RawData{}});
  }
  for (const dnsmsg::RR& insert : state.inserts) {
    m.authority.push_back(insert);
    m.authority.back().cls = m.question.front().cls;
  }
  if (tsig) {
    for (const auto& [keyName, secret] : *tsig) {
      dnsmsg::TSIGData t;
      t.algorithm = tsigAlgo;
      t.timeSigned = static_cast<uint64_t>(std::time(nullptr));
      t.fudge = TSIG_FUDGE_SECONDS;
      t.originalId = m.id;
      m.additional.push_back(
          dnsmsg::RR{keyName, dnsmsg::TYPE_TSIG, dnsmsg::CLASS_ANY, 0, t});
    }
  }
  return m;
}

util::Result<dnsmsg::Message> Update::query(
    const dnsmsg::Message& message) const {
  dnsmsg::ExchangeConfig config{timeout, timeout, timeout,
                                tsig ? &*tsig : nullptr};
  util::Result<dnsmsg::Message> reply =
      dnsmsg::Exchange(message, server, config);
  if (!reply.ok()) {
    return util::Errorf("dns:Client.Exchange ... %s: %s", server.c_str(),
                        reply.status().message().c_str());
  }
  if (reply->rcode != dnsmsg::RCODE_NOERROR) {
    return util::Status::Error("rcode=" +
                               std::string(dnsmsg::RcodeText(reply->rcode)));
  }
  return reply;
}

util::Status Update::update(const updateState& state) const {
  dnsmsg::Message message = buildQuery(state);
  if (verbose) {
    util::Log("update query:\n" + dnstext::MessageText(message));
  } else {
    util::Log("update query...");
  }
  util::Result<dnsmsg::Message> reply = query(message);
  if (!reply.ok()) return reply.status();
  if (verbose) {
    util::Log("update answer:\n" + dnstext::MessageText(*reply));
  } else {
    util::Log("update answer");
  }
  return util::Status();
}

}  // namespace ifddns
