// SPDX-License-Identifier: MIT
// A base64 encoder of the fuzz targets' own, written independently of the
// decoder under test, so that a round trip through both checks the decoder
// rather than agreeing with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string ReferenceBase64(const std::vector<uint8_t>& in) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    size_t n = in.size() - i;
    if (n > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (n > 2) group |= in[i + 2];
    out += ALPHABET[group >> 18 & 0x3F];
    out += ALPHABET[group >> 12 & 0x3F];
    out += n > 1 ? ALPHABET[group >> 6 & 0x3F] : '=';
    out += n > 2 ? ALPHABET[group & 0x3F] : '=';
  }
  return out;
}

}  // namespace fuzz
