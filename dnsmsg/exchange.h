// SPDX-License-Identifier: MIT
// One DNS request and its reply over UDP: connect, send, receive until a
// datagram with the request's ID arrives or the deadline passes, with TSIG
// signing and verification when the request ends in a TSIG record. Keeps no
// state between calls; any thread may call it, and the key table is only
// read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// address is "host:port", an IPv6 literal host in brackets; a host name is
// resolved on every call. The reply is returned whatever its rcode. Errors:
// the transport's text ("read udp 127.0.0.1:40000->127.0.0.1:53: i/o
// timeout", IsTimeout; a failed system call IsSystemError), "dns: short read"
// for a datagram under 12 octets, the decoder's text, and the signing and
// verification errors of tsig.h; a signed request whose reply carries no TSIG
// record fails with "dns: bad signature". Nothing is sent when the request
// cannot be encoded or signed.
util::Result<Message> Exchange(const Message& request,
                               const std::string& address,
                               const ExchangeConfig& config);

// Exchange for a request its caller encodes: encode runs once the connection
// is made, where Exchange encodes, and gives the datagram and, for a signed
// request, its MAC. id is the request's ID; a signed request expects a
// signed reply.
using EncodeFunc = std::function<util::Result<SignedMessage>()>;
util::Result<Message> ExchangeEncoded(const EncodeFunc& encode, uint16_t id,
                                      bool signedRequest,
                                      const std::string& address,
                                      const ExchangeConfig& config);

}  // namespace dnsmsg
