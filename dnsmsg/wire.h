// SPDX-License-Identifier: MIT
// The DNS wire form of a Message: an uncompressed encoder and a decoder for
// untrusted datagrams. Pure functions over bytes, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnsmsg/message.h"
#include "util/status.h"

namespace dnsmsg {

constexpr size_t HEADER_SIZE = 12;
constexpr size_t OFFSET_ID = 0;
constexpr size_t OFFSET_FLAGS = 2;
constexpr size_t OFFSET_QDCOUNT = 4;
constexpr size_t OFFSET_ANCOUNT = 6;
constexpr size_t OFFSET_NSCOUNT = 8;
constexpr size_t OFFSET_ARCOUNT = 10;
constexpr size_t MAX_MESSAGE_SIZE = 65535;
// The most a UDP datagram carries: IPv4's 16-bit total length less its
// 20-octet header and the 8-octet UDP header; IPv6's 16-bit payload length
// counts neither its own header nor extension headers, only the UDP header
// (jumbograms aside, which a socket does not send unasked).
constexpr size_t MAX_UDP_PAYLOAD_IPV4 = 65535 - 20 - 8;
constexpr size_t MAX_UDP_PAYLOAD_IPV6 = 65535 - 8;

constexpr uint16_t FLAG_QR = 0x8000;
constexpr unsigned OPCODE_SHIFT = 11;
constexpr uint16_t OPCODE_MASK = 0xF;
constexpr uint16_t FLAG_AA = 0x0400;
constexpr uint16_t FLAG_TC = 0x0200;
constexpr uint16_t FLAG_RD = 0x0100;
constexpr uint16_t FLAG_RA = 0x0080;
constexpr uint16_t FLAG_Z = 0x0040;
constexpr uint16_t FLAG_AD = 0x0020;
constexpr uint16_t FLAG_CD = 0x0010;
constexpr uint16_t HEADER_RCODE_MASK = 0xF;
constexpr unsigned HEADER_RCODE_BITS = 4;
// Where an OPT record's TTL keeps the upper eight rcode bits.
constexpr unsigned OPT_EXTENDED_RCODE_SHIFT = 24;

// The error of every encoder that would pass 65535 octets or 65535 records
// in a section: "dns: message too large".
util::Status MessageTooLarge();

// Names uncompressed; each record by its data alternative; the header RCODE
// gets the low 4 bits of rcode. Fails with "dns: bad rdata" for a name that
// cannot be encoded (see NameToWire) or a Time Signed beyond 48 bits, and
// with "dns: message too large" past 65535 octets.
util::Result<std::vector<uint8_t>> Encode(const Message& m);

// Encode without the last additional record, ARCOUNT counting the others:
// what a TSIG MAC covers.
util::Result<std::vector<uint8_t>> EncodeWithoutLastAdditional(
    const Message& m);

// Record data alone as Encode writes it, for showing it in the generic form.
util::Result<std::vector<uint8_t>> EncodeData(const RData& data);

// Appends rr as Encode writes it; fails with "dns: message too large" when
// wire would pass 65535 octets. The caller fixes the header counts.
util::Status AppendRR(const RR& rr, std::vector<uint8_t>* wire);

// Where things stood in the decoded datagram.
struct DecodeLayout {
  // Start of the last additional record; 0 when there is none.
  size_t lastAdditionalOffset = 0;
};

// Decodes a datagram. Compression pointers are followed only backwards, each
// to a point before the previous one, so no input can make it loop; names
// are limited to 255 octets; counts that the datagram cannot hold, octets
// after the last record and A/AAAA data of other than 0 or 4/16 octets are
// errors. Every error text starts with "dns: ". layout may be null.
util::Result<Message> Decode(std::span<const uint8_t> wire,
                             DecodeLayout* layout = nullptr);

}  // namespace dnsmsg
