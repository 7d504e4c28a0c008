// SPDX-License-Identifier: MIT
// TSIG: signing a message whose last additional record is a TSIG record, and
// verifying a received datagram that ends in one. Pure functions over bytes
// and a clock value, so they run without sockets; secrets never appear in an
// error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnsmsg/message.h"
#include "util/status.h"

namespace dnsmsg {

// Fully qualified key name -> base64 secret text, undecoded. Looked up by the
// TSIG record's owner name as DNS names compare, without regard to ASCII
// case; the record keeps its owner name as written.
using KeyTable = std::map<std::string, std::string>;

// True when the last additional record is a TSIG record holding TSIGData.
bool HasTSIG(const Message& m);

struct SignedMessage {
  std::vector<uint8_t> wire;
  std::vector<uint8_t> mac;
  // The TSIG record's owner and algorithm, as the record holds them; what
  // the answer must be signed with. Empty for an unsigned message.
  std::string keyName;
  std::string algorithm;
};

// Encodes m with the MAC of its TSIG record computed from the record's own
// fields (Time Signed included) and the secret of its owner name. A reply
// passes the MAC of the request it answers as requestMac; a request passes
// none. Fails with the encoder's errors, "dns: no secrets defined", the
// base64 error of the secret or "dns: bad key algorithm" (only MD5, SHA-1,
// SHA-256 and SHA-512 sign).
util::Result<SignedMessage> Sign(const Message& m, const KeyTable& keys,
                                 std::span<const uint8_t> requestMac = {});

// Appends tsig, an unsigned TSIG record, to wire, a message encoded without
// it, with the MAC Sign would compute, and counts it in ARCOUNT: Sign once
// the rest of the message is encoded, with the same octets and errors.
util::Result<SignedMessage> AppendSigned(
    std::vector<uint8_t> wire, const RR& tsig, const KeyTable& keys,
    std::span<const uint8_t> requestMac = {});

// The answer to a request signed with keyName and algorithm carries one TSIG
// record, its last, owned by that key name and naming that algorithm (names
// compared as DNS names, without regard to case). Fails with "dns: bad
// signature" when it carries none, "dns: more than one TSIG record in the
// answer", "dns: TSIG record is not the last in the answer", "dns: answer
// signed with another key" and "dns: answer signed with another algorithm".
// The record's MAC is Verify's to check.
util::Status CheckAnswerTSIG(const Message& answer, std::string_view keyName,
                             std::string_view algorithm);

// Verifies a datagram against the MAC of the request it answers (empty when
// that was unsigned); nowSeconds is the wall clock in seconds since 1970.
// Fails with "dns: bad authentication" for header RCODE NOTAUTH, "dns: no
// secrets defined" (keys may be null), the base64 error, "dns: bad key
// algorithm", "dns: bad signature", then "dns: bad time". The MAC is checked
// before the time, so a forged datagram never learns about the clock.
// Requires: m was decoded from wire, HasTSIG(m), and tsigOffset is its
// DecodeLayout::lastAdditionalOffset.
util::Status Verify(std::span<const uint8_t> wire, const Message& m,
                    size_t tsigOffset, const KeyTable* keys,
                    std::span<const uint8_t> requestMac, int64_t nowSeconds);

}  // namespace dnsmsg
