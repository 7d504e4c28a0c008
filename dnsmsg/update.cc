// SPDX-License-Identifier: MIT
#include "dnsmsg/update.h"

#include <cstring>
#include <string>
#include <vector>

#include "dnsmsg/wire.h"
#include "util/wire_cursor.h"

namespace dnsmsg {
namespace {

constexpr size_t MAX_COUNT = 0xFFFF;
constexpr size_t IPV4_OCTETS = 4;
constexpr size_t IPV6_OCTETS = 16;

// The message up to its first added record: the zone, and the delete of
// every RRset of the owner.
Message head(const UpdateRequest& request) {
  Message m;
  m.id = request.id;
  m.opcode = OPCODE_UPDATE;
  m.question.push_back({std::string(request.zone), TYPE_SOA, CLASS_IN});
  m.authority.push_back(
      RR{std::string(request.owner), TYPE_ANY, CLASS_ANY, 0, RawData{}});
  return m;
}

RR added(const UpdateRequest& request, const UpdateRecord& record) {
  return RR{std::string(request.owner), record.type, CLASS_IN, request.ttl,
            RawData(record.data.begin(), record.data.end())};
}

// Requires: request.key.
RR tsigRecord(const UpdateRequest& request) {
  TSIGData t;
  t.algorithm = std::string(request.key->algorithm);
  t.timeSigned = request.key->timeSigned;
  t.fudge = request.key->fudge;
  t.originalId = request.id;
  return RR{std::string(request.key->keyName), TYPE_TSIG, CLASS_ANY, 0,
            std::move(t)};
}

// The wire form of one added record, as the encoder writes it, stands for
// every record of its type and data size: they share owner, class and TTL,
// so only the data at the end differs from one to the next.
struct recordTemplate {
  uint16_t type = 0;
  size_t dataSize = 0;
  std::vector<uint8_t> wire;
};

const recordTemplate* findTemplate(const std::vector<recordTemplate>& templates,
                                   const UpdateRecord& record) {
  for (const recordTemplate& t : templates) {
    if (t.type == record.type && t.dataSize == record.data.size()) return &t;
  }
  return nullptr;
}

}  // namespace

Message UpdateMessage(const UpdateRequest& request) {
  Message m = head(request);
  m.authority.reserve(m.authority.size() + request.records.size());
  for (const UpdateRecord& record : request.records) {
    m.authority.push_back(added(request, record));
  }
  if (request.key != nullptr) m.additional.push_back(tsigRecord(request));
  return m;
}

util::Result<SignedMessage> BuildUpdate(const UpdateRequest& request) {
  Message m = head(request);
  if (m.authority.size() + request.records.size() > MAX_COUNT) {
    return MessageTooLarge();
  }
  util::Result<std::vector<uint8_t>> encoded = Encode(m);
  if (!encoded.ok()) return encoded.status();
  std::vector<uint8_t> wire = std::move(*encoded);

  // The templates are made first, so that the message is sized once and
  // each record is one copy and its data.
  std::vector<recordTemplate> templates;
  size_t size = wire.size();
  for (const UpdateRecord& record : request.records) {
    const recordTemplate* t = findTemplate(templates, record);
    if (t == nullptr) {
      recordTemplate made{record.type, record.data.size(), {}};
      RETURN_IF_ERROR(AppendRR(added(request, record), &made.wire));
      templates.push_back(std::move(made));
      t = &templates.back();
    }
    size += t->wire.size();
  }
  if (size > MAX_MESSAGE_SIZE) return MessageTooLarge();
  size_t at = wire.size();
  wire.resize(size);
  for (const UpdateRecord& record : request.records) {
    const recordTemplate& t = *findTemplate(templates, record);
    uint8_t* out = wire.data() + at;
    std::memcpy(out, t.wire.data(), t.wire.size());
    out += t.wire.size() - t.dataSize;
    // Copies of a fixed size compile to a few moves rather than a call.
    if (t.dataSize == IPV4_OCTETS) {
      std::memcpy(out, record.data.data(), IPV4_OCTETS);
    } else if (t.dataSize == IPV6_OCTETS) {
      std::memcpy(out, record.data.data(), IPV6_OCTETS);
    } else {
      std::memcpy(out, record.data.data(), t.dataSize);
    }
    at += t.wire.size();
  }
  util::StoreU16(
      wire, OFFSET_NSCOUNT,
      static_cast<uint16_t>(m.authority.size() + request.records.size()));

  if (request.key == nullptr) return SignedMessage{std::move(wire), {}, {}, {}};
  RR tsig = tsigRecord(request);
  if (request.key->keys != nullptr) {
    return AppendSigned(std::move(wire), tsig, *request.key->keys);
  }
  RETURN_IF_ERROR(AppendRR(tsig, &wire));
  util::StoreU16(wire, OFFSET_ARCOUNT, 1);
  std::string algorithm = std::get<TSIGData>(tsig.data).algorithm;
  return SignedMessage{
      std::move(wire), {}, std::move(tsig.name), std::move(algorithm)};
}

}  // namespace dnsmsg
