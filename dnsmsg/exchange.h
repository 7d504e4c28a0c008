// SPDX-License-Identifier: MIT
// One DNS request and its reply over UDP: connect, send, receive until a
// datagram with the request's ID arrives or the deadline passes, with TSIG
// signing and verification when the request ends in a TSIG record. Keeps no
// state between calls; any thread may call it, and the key table is only
// read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnsmsg/message.h"
#include "dnsmsg/tsig.h"
#include "util/duration.h"
#include "util/status.h"

namespace dnsmsg {

struct ExchangeConfig {
  // A time-out of 0 stands for 2 seconds.
  util::Duration connectTimeout{};
  util::Duration sendTimeout{};
  util::Duration receiveTimeout{};
  // Must outlive the call; null for unsigned exchanges.
  const KeyTable* tsig = nullptr;
};

// The time-out that a configured value stands for.
util::Duration EffectiveTimeout(util::Duration configured);

// Splits "host:port" and "[v6]:port" as Exchange reads its address; the port
// need not be numeric, as the resolver also knows service names. False when
// no port can be found.
bool SplitHostPort(const std::string& address, std::string* host,
                   std::string* port);

// True when text splits into a host and a port that JoinHostPort would join
// the same way, give or take brackets around a host without a colon:
// "[host]:port" with no further bracket or colon, or "host:port" with exactly
// one colon and no brackets. The port may be empty.
bool IsHostPort(std::string_view text);

// Joins a host text and a port, putting a host that contains a colon (an IPv6
// literal) in square brackets, unless it already stands in them.
std::string JoinHostPort(std::string_view host, std::string_view port);

// address is "host:port", an IPv6 literal host in brackets; a host name is
// resolved on every call. The steps, each failing with its own errors before
// the next begins: the address is split ("dial udp ...: missing port in
// address"), resolved and connected (the dial's errors, IsTimeout past the
// connect time-out); the request is encoded and signed, and one that cannot
// be, or is larger than a UDP datagram of the server's family carries
// (MAX_UDP_PAYLOAD_IPV4, MAX_UDP_PAYLOAD_IPV6: "dns: message too large"),
// fails IsUnsendable before anything is sent; it is sent ("write udp
// 127.0.0.1:40000->127.0.0.1:53: ...", IsUnsendable when the kernel refuses
// it as too long); then datagrams are read until one carries the request's
// ID ("read udp ...: i/o timeout", IsTimeout, when none does in time). That
// datagram ends the exchange: the answer, whatever its rcode, or why
// ReadAnswer refuses it. A failed system call IsSystemError.
util::Result<Message> Exchange(const Message& request,
                               const std::string& address,
                               const ExchangeConfig& config);

// Exchange for a request its caller encodes: encode runs once the connection
// is made, where Exchange encodes, and gives the datagram and, for a signed
// request, its MAC, key name and algorithm. id is the request's ID; a signed
// request expects a reply signed with the same key and algorithm. A failure
// of encode is passed on IsUnsendable.
using EncodeFunc = std::function<util::Result<SignedMessage>()>;
util::Result<Message> ExchangeEncoded(const EncodeFunc& encode, uint16_t id,
                                      bool signedRequest,
                                      const std::string& address,
                                      const ExchangeConfig& config);

// What an answer is checked against: the request as it was sent.
struct PendingRequest {
  uint16_t id = 0;
  uint8_t opcode = 0;
  bool isSigned = false;
  // A signed request's MAC, TSIG owner and algorithm.
  std::vector<uint8_t> mac;
  std::string keyName;
  std::string algorithm;
};

// Reads one datagram that arrived for request. Nothing when it is not the
// answer (shorter than an ID, or another ID): the exchange waits on. Else
// the answer, or why it fails: "dns: short read" under 12 octets, the
// decoder's text, "dns: reply is not a response (QR 0)", "dns: reply opcode
// 0 does not match the request's 5", "dns: answer truncated (TC 1)", then for
// a signed request CheckAnswerTSIG's errors, and Verify's for any TSIG
// record (without keys it cannot succeed).
util::Result<std::optional<Message>> ReadAnswer(
    std::span<const uint8_t> datagram, const PendingRequest& request,
    const KeyTable* keys, int64_t nowSeconds);

}  // namespace dnsmsg
