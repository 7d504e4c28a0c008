// SPDX-License-Identifier: MIT
#include "dnsmsg/base64.h"

#include <array>

#include "util/strfmt.h"

namespace dnsmsg {
namespace {

constexpr char PAD = '=';
constexpr size_t GROUP_CHARS = 4;
constexpr unsigned BITS_PER_CHAR = 6;
constexpr unsigned BITS_PER_OCTET = 8;
constexpr uint8_t OCTET_MASK = 0xFF;
// Lies above 63, the largest value of a character, so it cannot be mistaken for one.
constexpr uint8_t INVALID = 0xFF;
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts ALPHABET at compile time: 'A' maps to 0 and '/' to 63. The index is cast to unsigned
// because a plain char may be negative; the lookup in DecodeBase64 does the same.
constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = INVALID;
  for (size_t i = 0; i < ALPHABET.size(); ++i) {
    t[static_cast<uint8_t>(ALPHABET[i])] = static_cast<uint8_t>(i);
  }
  return t;
}
constexpr std::array<uint8_t, 256> VALUE = makeTable();

bool lineBreak(char c) { return c == '\r' || c == '\n'; }

util::Status illegal(size_t offset) {
  return util::Status::Error(
      util::StrFormat("illegal base64 data at input byte %zu", offset));
}

}  // namespace

// Collects six bits per character and writes three octets after every fourth. "Zm9v" has the
// values 25, 38, 61 and 47, which join to 0x666F6F, or "foo".
util::Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  size_t inGroup = 0;
  size_t pads =
      0;  // in the final group; once set, only more padding may follow
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (lineBreak(c)) continue;
    // inGroup returns to 0 after a full group, so padding there is refused as well.
    if (c == PAD) {
      // Padding fills the third and fourth place of a group, never earlier.
      if (inGroup + pads < 2 || inGroup + pads >= GROUP_CHARS)
        return illegal(i);
      ++pads;
      continue;
    }
    if (pads > 0) return illegal(i);
    uint8_t v = VALUE[static_cast<uint8_t>(c)];
    if (v == INVALID) return illegal(i);
    bits = bits << BITS_PER_CHAR | v;
    if (++inGroup == GROUP_CHARS) {
      out.push_back(
          static_cast<uint8_t>(bits >> (2 * BITS_PER_OCTET) & OCTET_MASK));
      out.push_back(static_cast<uint8_t>(bits >> BITS_PER_OCTET & OCTET_MASK));
      out.push_back(static_cast<uint8_t>(bits & OCTET_MASK));
      bits = 0;
      inGroup = 0;
    }
  }
  // Reached with no padding pending, since padding is accepted only after two characters of a
  // group. Empty text also ends here, with no octets.
  if (inGroup == 0) return out;
  if (inGroup + pads != GROUP_CHARS) return illegal(text.size());
  // Two characters carry one octet, three carry two.
  bits <<= BITS_PER_CHAR * pads;
  // The shift above lines a short group up as if it were full. For "Zg==" the bits 0x660 move up
  // by 12 to 0x660000, whose top octet is 'f'.
  out.push_back(
      static_cast<uint8_t>(bits >> (2 * BITS_PER_OCTET) & OCTET_MASK));
  if (inGroup == 3)
    out.push_back(static_cast<uint8_t>(bits >> BITS_PER_OCTET & OCTET_MASK));
  return out;
}

}  // namespace dnsmsg
