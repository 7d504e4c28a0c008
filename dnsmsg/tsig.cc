// SPDX-License-Identifier: MIT
#include "dnsmsg/tsig.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "dnsmsg/base64.h"
#include "dnsmsg/hmac.h"
#include "dnsmsg/name.h"
#include "dnsmsg/tsig_algorithms.h"
#include "dnsmsg/wire.h"
#include "util/wire_cursor.h"

namespace dnsmsg {
namespace {

using util::WireWriter;

constexpr uint16_t MAX_MAC_SIZE = 0xFFFF;

util::Status noSecret() {
  return util::Status::Error("dns: no secrets defined");
}
util::Status badAlgorithm() {
  return util::Status::Error("dns: bad key algorithm");
}
util::Status badSignature() {
  return util::Status::Error("dns: bad signature");
}

// Names in the MAC input are completed and lowercased, so that case and a
// missing final dot on either side do not change the MAC.
util::Result<std::vector<uint8_t>> canonical(std::string_view name) {
  return CanonicalNameToWire(Fqdn(name));
}

std::optional<HashAlgorithm> findAlgorithm(
    const std::vector<uint8_t>& canonicalWire, bool signing) {
  for (const TSIGAlgorithmInfo& a : TSIG_ALGORITHMS) {
    if (signing && !a.signs) continue;
    util::Result<std::vector<uint8_t>> w = NameToWire(a.name);
    if (w.ok() && *w == canonicalWire) return a.hash;
  }
  return std::nullopt;
}

// The TSIG variables that follow the message in the MAC input.
util::Result<std::vector<uint8_t>> variables(
    const RR& rr, const TSIGData& t, std::vector<uint8_t>* keyWire,
    std::vector<uint8_t>* algorithmWire) {
  util::Result<std::vector<uint8_t>> key = canonical(rr.name);
  if (!key.ok()) return key.status();
  util::Result<std::vector<uint8_t>> algorithm = canonical(t.algorithm);
  if (!algorithm.ok()) return algorithm.status();
  WireWriter w(MAX_MESSAGE_SIZE);
  w.Bytes(*key);
  w.U16(CLASS_ANY);
  w.U32(rr.ttl);
  w.Bytes(*algorithm);
  w.U48(t.timeSigned);
  w.U16(t.fudge);
  w.U16(t.error);
  w.U16(static_cast<uint16_t>(t.otherData.size()));
  w.Bytes(t.otherData);
  if (!w.ok()) return MessageTooLarge();
  *keyWire = std::move(*key);
  *algorithmWire = std::move(*algorithm);
  return std::move(w).Take();
}

// The secret of a key, found by comparing canonical wire forms: key names
// are DNS names, so a server that answers with the name in its own case (or
// a table entry written without the final dot) still finds the key.
const std::string* findSecret(const std::vector<uint8_t>& keyWire,
                              const KeyTable* keys) {
  if (keys == nullptr) return nullptr;
  for (const auto& [name, secret] : *keys) {
    util::Result<std::vector<uint8_t>> w = canonical(name);
    if (w.ok() && *w == keyWire) return &secret;
  }
  return nullptr;
}

// The secret and hash for a record, in the order the errors are reported.
util::Result<std::vector<uint8_t>> computeMac(
    const std::vector<uint8_t>& keyWire,
    const std::vector<uint8_t>& algorithmWire, bool signing,
    const KeyTable* keys,
    std::initializer_list<std::span<const uint8_t>> input) {
  const std::string* secretText = findSecret(keyWire, keys);
  if (secretText == nullptr) return noSecret();
  util::Result<std::vector<uint8_t>> secret = DecodeBase64(*secretText);
  if (!secret.ok()) return secret.status();
  std::optional<HashAlgorithm> hash = findAlgorithm(algorithmWire, signing);
  if (!hash) return badAlgorithm();
  util::Result<Hmac> hmac = Hmac::Create(*hash, *secret);
  if (!hmac.ok()) return hmac.status();
  for (std::span<const uint8_t> part : input) RETURN_IF_ERROR(hmac->Add(part));
  return hmac->Finish();
}

// Whether two names in presentation form are the same DNS name; a name that
// cannot be encoded equals none.
bool sameName(std::string_view a, std::string_view b) {
  util::Result<std::vector<uint8_t>> wa = canonical(a);
  util::Result<std::vector<uint8_t>> wb = canonical(b);
  return wa.ok() && wb.ok() && *wa == *wb;
}

// Requires: requestMac.size() <= MAX_MAC_SIZE.
std::vector<uint8_t> prefixedMac(std::span<const uint8_t> requestMac) {
  if (requestMac.empty()) return {};
  WireWriter w(sizeof(uint16_t) + requestMac.size());
  w.U16(static_cast<uint16_t>(requestMac.size()));
  w.Bytes(requestMac);
  return std::move(w).Take();
}

// The MAC of the TSIG record rr over the request's MAC (none for a
// request), the message body as the MAC sees it, and the record's variables.
util::Result<std::vector<uint8_t>> recordMac(
    const RR& rr, const TSIGData& t, std::span<const uint8_t> requestMac,
    std::span<const uint8_t> body, bool signing, const KeyTable* keys) {
  std::vector<uint8_t> keyWire;
  std::vector<uint8_t> algorithmWire;
  util::Result<std::vector<uint8_t>> vars =
      variables(rr, t, &keyWire, &algorithmWire);
  if (!vars.ok()) return vars.status();
  std::vector<uint8_t> prefix = prefixedMac(requestMac);
  return computeMac(keyWire, algorithmWire, signing, keys,
                    {prefix, body, *vars});
}

}  // namespace

bool HasTSIG(const Message& m) {
  return !m.additional.empty() && m.additional.back().type == TYPE_TSIG &&
         std::holds_alternative<TSIGData>(m.additional.back().data);
}

util::Result<SignedMessage> Sign(const Message& m, const KeyTable& keys,
                                 std::span<const uint8_t> requestMac) {
  if (!HasTSIG(m) || requestMac.size() > MAX_MAC_SIZE) return badSignature();
  if (m.additional.size() > UINT16_MAX) {
    return MessageTooLarge();
  }
  util::Result<std::vector<uint8_t>> body = EncodeWithoutLastAdditional(m);
  if (!body.ok()) return body.status();
  return AppendSigned(std::move(*body), m.additional.back(), keys, requestMac);
}

util::Result<SignedMessage> AppendSigned(std::vector<uint8_t> body,
                                         const RR& rr, const KeyTable& keys,
                                         std::span<const uint8_t> requestMac) {
  if (rr.type != TYPE_TSIG || !std::holds_alternative<TSIGData>(rr.data) ||
      requestMac.size() > MAX_MAC_SIZE || body.size() < HEADER_SIZE) {
    return badSignature();
  }
  size_t additionalCount = size_t{util::LoadU16(body, OFFSET_ARCOUNT)} + 1;
  if (additionalCount > UINT16_MAX) {
    return MessageTooLarge();
  }
  const uint16_t id = util::LoadU16(body, OFFSET_ID);
  const TSIGData& t = std::get<TSIGData>(rr.data);
  util::StoreU16(body, OFFSET_ID, t.originalId);
  util::Result<std::vector<uint8_t>> mac =
      recordMac(rr, t, requestMac, body, true, &keys);
  if (!mac.ok()) return mac.status();

  // The signed message is the MAC'd body with its own ID back, the TSIG
  // record with its MAC behind it, and that record counted.
  util::StoreU16(body, OFFSET_ID, id);
  RR signedRR = rr;
  std::get<TSIGData>(signedRR.data).mac = *mac;
  RETURN_IF_ERROR(AppendRR(signedRR, &body));
  util::StoreU16(body, OFFSET_ARCOUNT, static_cast<uint16_t>(additionalCount));
  return SignedMessage{std::move(body), std::move(*mac), rr.name, t.algorithm};
}

util::Status CheckAnswerTSIG(const Message& answer, std::string_view keyName,
                             std::string_view algorithm) {
  size_t records = 0;
  for (const std::vector<RR>* section :
       {&answer.answer, &answer.authority, &answer.additional}) {
    for (const RR& rr : *section) records += rr.type == TYPE_TSIG;
  }
  // The MAC covers what comes before its record: a record after it would go
  // unchecked, and a second TSIG record is data to one reader and a
  // signature to another.
  if (records == 0) return badSignature();
  if (records > 1) {
    return util::Status::Error("dns: more than one TSIG record in the answer");
  }
  if (!HasTSIG(answer)) {
    return util::Status::Error(
        "dns: TSIG record is not the last in the answer");
  }
  const RR& rr = answer.additional.back();
  if (!sameName(rr.name, keyName)) {
    return util::Status::Error("dns: answer signed with another key");
  }
  if (!sameName(std::get<TSIGData>(rr.data).algorithm, algorithm)) {
    return util::Status::Error("dns: answer signed with another algorithm");
  }
  return {};
}

util::Status Verify(std::span<const uint8_t> wire, const Message& m,
                    size_t tsigOffset, const KeyTable* keys,
                    std::span<const uint8_t> requestMac, int64_t nowSeconds) {
  if (!HasTSIG(m) || tsigOffset < HEADER_SIZE || tsigOffset > wire.size() ||
      requestMac.size() > MAX_MAC_SIZE) {
    return badSignature();
  }
  if ((util::LoadU16(wire, OFFSET_FLAGS) & HEADER_RCODE_MASK) ==
      RCODE_NOTAUTH) {
    return util::Status::Error("dns: bad authentication");
  }
  const RR& rr = m.additional.back();
  const TSIGData& t = std::get<TSIGData>(rr.data);

  std::vector<uint8_t> cut(wire.begin(),
                           wire.begin() + static_cast<ptrdiff_t>(tsigOffset));
  uint16_t arcount = util::LoadU16(cut, OFFSET_ARCOUNT);
  if (arcount == 0) return badSignature();
  util::StoreU16(cut, OFFSET_ARCOUNT, static_cast<uint16_t>(arcount - 1));
  util::StoreU16(cut, OFFSET_ID, t.originalId);
  util::Result<std::vector<uint8_t>> mac =
      recordMac(rr, t, requestMac, cut, false, keys);
  if (!mac.ok()) return mac.status();
  if (!MacEqual(*mac, t.mac)) return badSignature();

  // Time Signed has 48 bits and Fudge 16, so the window's ends cannot
  // overflow whatever the clock says.
  int64_t signedAt = static_cast<int64_t>(t.timeSigned);
  if (nowSeconds < signedAt - t.fudge || nowSeconds > signedAt + t.fudge) {
    return util::Status::Error("dns: bad time");
  }
  return {};
}

}  // namespace dnsmsg
