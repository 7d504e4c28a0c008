// SPDX-License-Identifier: MIT
// A DNS message as values: header fields, the four sections, and the record
// data layouts the program needs (SOA, TSIG, OPT); every other type keeps its
// data as raw octets. Names are held in presentation form ("a\.b.example.").
// An UPDATE uses the same four lists: zone = question, prerequisite = answer,
// update = authority, additional = additional.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace dnsmsg {

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_NS = 2;
constexpr uint16_t TYPE_SOA = 6;
constexpr uint16_t TYPE_TXT = 16;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t TYPE_OPT = 41;
constexpr uint16_t TYPE_TSIG = 250;
constexpr uint16_t TYPE_ANY = 255;

constexpr uint16_t CLASS_IN = 1;
constexpr uint16_t CLASS_NONE = 254;
constexpr uint16_t CLASS_ANY = 255;

constexpr uint8_t OPCODE_QUERY = 0;
constexpr uint8_t OPCODE_UPDATE = 5;

constexpr uint16_t RCODE_NOERROR = 0;
constexpr uint16_t RCODE_SERVFAIL = 2;
constexpr uint16_t RCODE_NXDOMAIN = 3;
constexpr uint16_t RCODE_REFUSED = 5;
constexpr uint16_t RCODE_NOTAUTH = 9;

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;

  bool operator==(const Question&) const = default;
};

struct SOAData {
  std::string mname;
  std::string rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;

  bool operator==(const SOAData&) const = default;
};

struct TSIGData {
  std::string algorithm;    // presentation form, as stored
  uint64_t timeSigned = 0;  // 48 bits on the wire
  uint16_t fudge = 0;
  std::vector<uint8_t> mac;  // its size is the MAC Size field
  uint16_t originalId = 0;
  uint16_t error = 0;
  std::vector<uint8_t> otherData;  // its size is the Other Len field

  bool operator==(const TSIGData&) const = default;
};

struct EDNSOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;

  bool operator==(const EDNSOption&) const = default;
};

// The OPT pseudo-record keeps its fields in the record head: the class is the
// UDP payload size and the TTL holds extended rcode, version and flags.
struct OPTData {
  std::vector<EDNSOption> options;

  bool operator==(const OPTData&) const = default;
};

// A, AAAA (4 or 16 octets, or none in a delete entry), ANY and every type
// without a layout of its own.
using RawData = std::vector<uint8_t>;

using RData = std::variant<RawData, SOAData, TSIGData, OPTData>;

struct RR {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  RData data;

  bool operator==(const RR&) const = default;
};

struct Message {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;
  bool ad = false;
  bool cd = false;
  // The full response code: the header's 4 bits, with the extended bits of an
  // OPT record above them in a decoded message. Encoding writes the low 4 bits.
  uint16_t rcode = 0;

  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> authority;
  std::vector<RR> additional;

  bool operator==(const Message&) const = default;
};

}  // namespace dnsmsg
