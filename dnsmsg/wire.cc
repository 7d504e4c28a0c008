// SPDX-License-Identifier: MIT
#include "dnsmsg/wire.h"

#include <string>
#include <variant>

#include "dnsmsg/layout.h"
#include "dnsmsg/name.h"
#include "util/ipaddr.h"
#include "util/wire_cursor.h"

namespace dnsmsg {

using util::WireReader;
using util::WireWriter;

namespace {

constexpr uint16_t MAX_COUNT = 0xFFFF;
constexpr uint16_t MAX_RDLENGTH = 0xFFFF;
constexpr uint64_t MAX_TIME_SIGNED = (uint64_t{1} << 48) - 1;

// The smallest question is the root name, type and class; the smallest
// record adds TTL and RDLENGTH.
constexpr size_t MIN_QUESTION_SIZE = 1 + 2 + 2;
constexpr size_t MIN_RR_SIZE = MIN_QUESTION_SIZE + 4 + 2;

constexpr uint8_t LABEL_TYPE_MASK = 0xC0;
constexpr uint8_t LABEL_TYPE_NORMAL = 0x00;
constexpr uint8_t LABEL_TYPE_POINTER = 0xC0;
constexpr uint8_t POINTER_HIGH_MASK = 0x3F;
constexpr unsigned BITS_PER_OCTET = 8;
constexpr size_t POINTER_SIZE = 2;
// A legitimate name of 255 octets has at most 127 labels, each of which could
// end in a pointer; anything beyond that is hostile.
constexpr int MAX_POINTER_HOPS = 127;

util::Status badRdata() { return util::Status::Error("dns: bad rdata"); }

// ---- Encoding.

util::Status writeName(std::string_view name, WireWriter* w) {
  util::Result<std::vector<uint8_t>> wire = NameToWire(name);
  if (!wire.ok()) return wire.status();
  w->Bytes(*wire);
  return {};
}

// The last owner name written and its wire form: every record of an UPDATE
// has the same owner, which is then converted once, not once per address.
struct OwnerCache {
  std::string_view text;
  std::vector<uint8_t> wire;
  bool valid = false;
};

util::Status writeOwner(std::string_view name, WireWriter* w,
                        OwnerCache* cache) {
  if (!cache->valid || cache->text != name) {
    util::Result<std::vector<uint8_t>> wire = NameToWire(name);
    if (!wire.ok()) return wire.status();
    cache->text = name;
    cache->wire = std::move(*wire);
    cache->valid = true;
  }
  w->Bytes(cache->wire);
  return {};
}

util::Status writeData(const RawData& d, WireWriter* w) {
  w->Bytes(d);
  return {};
}

// Writes the fields a layout walk names. A field that cannot be written
// leaves its first error in status; the rest of the walk is then wasted work
// whose output the caller drops.
struct FieldWriter {
  WireWriter* w;
  util::Status status;

  void Name(const std::string& name) {
    if (status.ok()) status = writeName(name, w);
  }
  void AlgorithmName(const std::string& name) { Name(name); }
  void U16(uint16_t v) { w->U16(v); }
  void U32(uint32_t v) { w->U32(v); }
  void TimeSigned(uint64_t v) { w->U48(v); }
  void Mac(const std::vector<uint8_t>& b) { sized(b); }
  void OtherData(const std::vector<uint8_t>& b) { sized(b); }
  void OptionCode(uint16_t v) { w->U16(v); }
  void OptionData(const std::vector<uint8_t>& b) { sized(b); }

  void sized(const std::vector<uint8_t>& b) {
    if (b.size() > MAX_RDLENGTH) {
      if (status.ok()) status = MessageTooLarge();
      return;
    }
    w->U16(static_cast<uint16_t>(b.size()));
    w->Bytes(b);
  }
};

util::Status writeData(const SOAData& d, WireWriter* w) {
  FieldWriter f{w, {}};
  WalkSOA(d, f);
  return f.status;
}

util::Status writeData(const TSIGData& d, WireWriter* w) {
  // Checked before the algorithm name is written, so that these errors win
  // over one of the name.
  if (d.timeSigned > MAX_TIME_SIGNED) return badRdata();
  if (d.mac.size() > MAX_RDLENGTH || d.otherData.size() > MAX_RDLENGTH) {
    return MessageTooLarge();
  }
  FieldWriter f{w, {}};
  WalkTSIG(d, f);
  return f.status;
}

util::Status writeData(const OPTData& d, WireWriter* w) {
  FieldWriter f{w, {}};
  for (const EDNSOption& o : d.options) {
    WalkOption(o, f);
    if (!f.status.ok()) break;
  }
  return f.status;
}

util::Status writeRR(const RR& rr, WireWriter* w, OwnerCache* cache) {
  RETURN_IF_ERROR(writeOwner(rr.name, w, cache));
  w->U16(rr.type);
  w->U16(rr.cls);
  w->U32(rr.ttl);
  size_t lengthAt = w->size();
  w->U16(0);
  RETURN_IF_ERROR(
      std::visit([w](const auto& d) { return writeData(d, w); }, rr.data));
  if (!w->ok()) return MessageTooLarge();
  size_t length = w->size() - lengthAt - sizeof(uint16_t);
  if (length > MAX_RDLENGTH) return MessageTooLarge();
  w->PatchU16(lengthAt, static_cast<uint16_t>(length));
  return {};
}

uint16_t headerFlags(const Message& m) {
  uint16_t f = static_cast<uint16_t>((m.opcode & OPCODE_MASK) << OPCODE_SHIFT);
  if (m.qr) f |= FLAG_QR;
  if (m.aa) f |= FLAG_AA;
  if (m.tc) f |= FLAG_TC;
  if (m.rd) f |= FLAG_RD;
  if (m.ra) f |= FLAG_RA;
  if (m.z) f |= FLAG_Z;
  if (m.ad) f |= FLAG_AD;
  if (m.cd) f |= FLAG_CD;
  f |= static_cast<uint16_t>(m.rcode & HEADER_RCODE_MASK);
  return f;
}

// ---- Decoding.

util::Status truncatedName() {
  return util::Status::Error("dns: truncated name");
}
util::Status badPointer() {
  return util::Status::Error("dns: bad compression pointer");
}

// Reads a name at r's position; labels in place must end before r's end.
// Each pointer must point before itself, and everything read after a jump
// must lie before that pointer, so positions fall strictly with every hop.
util::Status readName(WireReader* r, std::string* out) {
  std::span<const uint8_t> msg = r->data();
  size_t pos = r->pos();
  size_t limit = r->end();
  size_t resume = 0;
  bool jumped = false;
  int hops = 0;
  size_t octets = 0;
  out->clear();
  for (;;) {
    if (pos >= limit) return jumped ? badPointer() : truncatedName();
    uint8_t b = msg[pos];
    uint8_t kind = b & LABEL_TYPE_MASK;
    if (kind == LABEL_TYPE_NORMAL) {
      size_t len = b;
      if (len == 0) {
        ++pos;
        break;
      }
      if (len >= limit - pos) return jumped ? badPointer() : truncatedName();
      octets += 1 + len;
      // Room must remain for the root label.
      if (octets >= MAX_NAME_OCTETS) {
        return util::Status::Error("dns: name too long");
      }
      AppendLabelText(msg.subspan(pos + 1, len), out);
      *out += '.';
      pos += 1 + len;
    } else if (kind == LABEL_TYPE_POINTER) {
      if (limit - pos < POINTER_SIZE) {
        return jumped ? badPointer() : truncatedName();
      }
      size_t target = static_cast<size_t>(b & POINTER_HIGH_MASK)
                          << BITS_PER_OCTET |
                      msg[pos + 1];
      if (target >= pos || ++hops > MAX_POINTER_HOPS) return badPointer();
      if (!jumped) resume = pos + POINTER_SIZE;
      jumped = true;
      limit = pos;
      pos = target;
    } else {
      return util::Status::Error("dns: bad label type");
    }
  }
  if (out->empty()) out->push_back('.');
  r->Seek(jumped ? resume : pos);
  return {};
}

// Reads the fields a layout walk names. The first name that cannot be read
// leaves its error in status and no later name is read; numbers read past
// the end come out as zeros and leave the error in the cursor.
struct FieldReader {
  WireReader* r;
  util::Status status;

  void Name(std::string& name) {
    if (status.ok()) status = readName(r, &name);
  }
  void AlgorithmName(std::string& name) { Name(name); }
  void U16(uint16_t& v) { v = r->U16(); }
  void U32(uint32_t& v) { v = r->U32(); }
  void TimeSigned(uint64_t& v) { v = r->U48(); }
  void Mac(std::vector<uint8_t>& b) { sized(b); }
  void OtherData(std::vector<uint8_t>& b) { sized(b); }
  void OptionCode(uint16_t& v) { v = r->U16(); }
  void OptionData(std::vector<uint8_t>& b) { sized(b); }

  void sized(std::vector<uint8_t>& b) {
    std::span<const uint8_t> bytes = r->Bytes(r->U16());
    b.assign(bytes.begin(), bytes.end());
  }
};

// Decodes the data of one record; d spans exactly its RDLENGTH octets.
util::Status readData(uint16_t type, WireReader* d, RData* out) {
  FieldReader f{d, {}};
  switch (type) {
    case TYPE_SOA: {
      SOAData soa;
      WalkSOA(soa, f);
      RETURN_IF_ERROR(f.status);
      *out = std::move(soa);
      break;
    }
    case TYPE_TSIG: {
      TSIGData t;
      WalkTSIG(t, f);
      RETURN_IF_ERROR(f.status);
      *out = std::move(t);
      break;
    }
    case TYPE_OPT: {
      OPTData opt;
      while (d->ok() && d->remaining() > 0) {
        EDNSOption o;
        WalkOption(o, f);
        opt.options.push_back(std::move(o));
      }
      *out = std::move(opt);
      break;
    }
    default: {
      size_t n = d->remaining();
      if ((type == TYPE_A && n != 0 && n != util::IPV4_LEN) ||
          (type == TYPE_AAAA && n != 0 && n != util::IPV6_LEN)) {
        return badRdata();
      }
      std::span<const uint8_t> raw = d->Bytes(n);
      *out = RawData(raw.begin(), raw.end());
      break;
    }
  }
  if (!d->ok() || d->remaining() != 0) return badRdata();
  return {};
}

util::Status readRR(WireReader* r, RR* rr) {
  RETURN_IF_ERROR(readName(r, &rr->name));
  rr->type = r->U16();
  rr->cls = r->U16();
  rr->ttl = r->U32();
  size_t length = r->U16();
  if (!r->ok()) return util::Status::Error("dns: truncated record");
  if (length > r->remaining())
    return util::Status::Error("dns: truncated rdata");
  WireReader d(r->data(), r->pos(), r->pos() + length);
  RETURN_IF_ERROR(readData(rr->type, &d, &rr->data));
  r->Seek(r->pos() + length);
  return {};
}

util::Status readSection(WireReader* r, uint16_t count, std::vector<RR>* out,
                         size_t* lastStart) {
  out->reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    if (lastStart != nullptr) *lastStart = r->pos();
    RR rr;
    RETURN_IF_ERROR(readRR(r, &rr));
    out->push_back(std::move(rr));
  }
  return {};
}

util::Result<std::vector<uint8_t>> encode(const Message& m, size_t additional) {
  const size_t counts[] = {m.question.size(), m.answer.size(),
                           m.authority.size(), additional};
  for (size_t c : counts) {
    if (c > MAX_COUNT) return MessageTooLarge();
  }
  WireWriter w(MAX_MESSAGE_SIZE);
  w.U16(m.id);
  w.U16(headerFlags(m));
  for (size_t c : counts) w.U16(static_cast<uint16_t>(c));
  OwnerCache owners;
  for (const Question& q : m.question) {
    RETURN_IF_ERROR(writeOwner(q.name, &w, &owners));
    w.U16(q.type);
    w.U16(q.cls);
  }
  for (const auto* section : {&m.answer, &m.authority}) {
    for (const RR& rr : *section) RETURN_IF_ERROR(writeRR(rr, &w, &owners));
  }
  for (size_t i = 0; i < additional; ++i) {
    RETURN_IF_ERROR(writeRR(m.additional[i], &w, &owners));
  }
  if (!w.ok()) return MessageTooLarge();
  return std::move(w).Take();
}

}  // namespace

util::Status MessageTooLarge() {
  return util::Status::Error("dns: message too large");
}

util::Result<std::vector<uint8_t>> Encode(const Message& m) {
  return encode(m, m.additional.size());
}

util::Result<std::vector<uint8_t>> EncodeWithoutLastAdditional(
    const Message& m) {
  return encode(m, m.additional.empty() ? 0 : m.additional.size() - 1);
}

util::Result<std::vector<uint8_t>> EncodeData(const RData& data) {
  WireWriter w(MAX_RDLENGTH);
  RETURN_IF_ERROR(
      std::visit([&w](const auto& d) { return writeData(d, &w); }, data));
  if (!w.ok()) return MessageTooLarge();
  return std::move(w).Take();
}

util::Status AppendRR(const RR& rr, std::vector<uint8_t>* wire) {
  if (wire->size() > MAX_MESSAGE_SIZE) return MessageTooLarge();
  WireWriter w(MAX_MESSAGE_SIZE - wire->size());
  OwnerCache owners;
  RETURN_IF_ERROR(writeRR(rr, &w, &owners));
  if (!w.ok()) return MessageTooLarge();
  std::vector<uint8_t> bytes = std::move(w).Take();
  wire->insert(wire->end(), bytes.begin(), bytes.end());
  return {};
}

util::Result<Message> Decode(std::span<const uint8_t> wire,
                             DecodeLayout* layout) {
  if (wire.size() < HEADER_SIZE)
    return util::Status::Error("dns: truncated header");
  WireReader r(wire);
  Message m;
  m.id = r.U16();
  uint16_t flags = r.U16();
  m.qr = (flags & FLAG_QR) != 0;
  m.opcode = static_cast<uint8_t>(flags >> OPCODE_SHIFT & OPCODE_MASK);
  m.aa = (flags & FLAG_AA) != 0;
  m.tc = (flags & FLAG_TC) != 0;
  m.rd = (flags & FLAG_RD) != 0;
  m.ra = (flags & FLAG_RA) != 0;
  m.z = (flags & FLAG_Z) != 0;
  m.ad = (flags & FLAG_AD) != 0;
  m.cd = (flags & FLAG_CD) != 0;
  m.rcode = flags & HEADER_RCODE_MASK;
  uint16_t qdcount = r.U16();
  uint16_t ancount = r.U16();
  uint16_t nscount = r.U16();
  uint16_t arcount = r.U16();

  // Checked before anything is reserved, so a 12-octet datagram cannot make
  // us allocate for 65535 records per section.
  uint64_t least = uint64_t{qdcount} * MIN_QUESTION_SIZE +
                   (uint64_t{ancount} + nscount + arcount) * MIN_RR_SIZE;
  if (least > r.remaining()) {
    return util::Status::Error("dns: counts exceed message size");
  }

  m.question.reserve(qdcount);
  for (uint16_t i = 0; i < qdcount; ++i) {
    Question q;
    RETURN_IF_ERROR(readName(&r, &q.name));
    q.type = r.U16();
    q.cls = r.U16();
    if (!r.ok()) return util::Status::Error("dns: truncated question");
    m.question.push_back(std::move(q));
  }
  size_t lastStart = 0;
  RETURN_IF_ERROR(readSection(&r, ancount, &m.answer, nullptr));
  RETURN_IF_ERROR(readSection(&r, nscount, &m.authority, nullptr));
  RETURN_IF_ERROR(readSection(&r, arcount, &m.additional, &lastStart));
  // Octets after the last record are covered by no count and, in a signed
  // reply, by no MAC; nothing honest sends them.
  if (r.remaining() != 0) return util::Status::Error("dns: trailing data");

  // A message should carry at most one OPT record, but a second one is
  // accepted, not rejected: the last one gives the extended rcode, as it
  // gives the pseudo-section in the text form.
  for (const RR& rr : m.additional) {
    if (rr.type != TYPE_OPT) continue;
    m.rcode = static_cast<uint16_t>((flags & HEADER_RCODE_MASK) |
                                    (rr.ttl >> OPT_EXTENDED_RCODE_SHIFT)
                                        << HEADER_RCODE_BITS);
  }
  if (layout != nullptr) layout->lastAdditionalOffset = lastStart;
  return m;
}

}  // namespace dnsmsg
