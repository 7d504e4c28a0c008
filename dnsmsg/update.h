// SPDX-License-Identifier: MIT
// The one UPDATE the program sends: in a zone, delete every RRset of one
// owner name, then add that name's records, class IN, with one TTL, signed
// with a TSIG key when one is given. The records are made here, once; the
// wire form is written in one pass without a Message, so that many records
// cost one copy each. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dnsmsg/message.h"
#include "dnsmsg/tsig.h"
#include "util/status.h"

namespace dnsmsg {

// One record to add: its type and its data (4 octets for A, 16 for AAAA).
struct UpdateRecord {
  uint16_t type = 0;
  std::span<const uint8_t> data;
};

// The TSIG record that ends the message: owned by keyName, Original ID the
// message's own.
struct UpdateKey {
  std::string_view keyName;
  std::string_view algorithm;
  uint64_t timeSigned = 0;
  uint16_t fudge = 0;
  // Null writes the record without a MAC, as the query is shown; else it
  // must hold keyName's secret. Must outlive the call.
  const KeyTable* keys = nullptr;
};

struct UpdateRequest {
  uint16_t id = 0;
  std::string_view zone;
  std::string_view owner;
  uint32_t ttl = 0;
  std::span<const UpdateRecord> records;
  const UpdateKey* key = nullptr;  // null: unsigned
};

// The request as values, for showing it: what BuildUpdate writes, the TSIG
// record without a MAC whatever the key table. Never fails.
Message UpdateMessage(const UpdateRequest& request);

// The wire form of the request, and with a key table its MAC, key name and
// algorithm. Fails as Encode does ("dns: bad rdata" for a name that cannot
// be encoded, "dns: message too large") and, when signing, as Sign does.
util::Result<SignedMessage> BuildUpdate(const UpdateRequest& request);

}  // namespace dnsmsg
