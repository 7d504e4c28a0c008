// SPDX-License-Identifier: MIT
#include "util/ipaddr.h"

#include <cstdio>

namespace util {
namespace {

// Turns raw address octets into text, choosing the form by length and content. Four octets and the
// tail of an IPv4-mapped address share one dotted-decimal helper; other 16-octet addresses are
// split into groups, searched for a zero run and then written. The mapped check must come before
// the group form, which would otherwise take those addresses too.
constexpr size_t V4_MAPPED_PREFIX_LEN = 12;
constexpr size_t IPV6_GROUPS = 8;

std::string dotted(std::span<const uint8_t> v4) {
  // Four numbers of up to three digits, three points and the final NUL fill exactly 16 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
  return buf;
}

}  // namespace

bool IsV4Mapped(std::span<const uint8_t> ip) {
  if (ip.size() != IPV6_LEN) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string FormatIP(std::span<const uint8_t> ip) {
  if (ip.size() == IPV4_LEN) return dotted(ip);
  if (IsV4Mapped(ip)) return dotted(ip.subspan(V4_MAPPED_PREFIX_LEN));
  if (ip.size() != IPV6_LEN) {
    std::string out = "?";
    char hex[3];
    for (uint8_t b : ip) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      out += hex;
    }
    return out;
  }

  unsigned groups[IPV6_GROUPS];
  for (size_t i = 0; i < IPV6_GROUPS; ++i) {
    groups[i] = static_cast<unsigned>(ip[2 * i]) << 8 | ip[2 * i + 1];
  }
  // The longest run of two or more zero groups, the leftmost on a tie.
  size_t bestStart = IPV6_GROUPS, bestLen = 0;
  for (size_t i = 0; i < IPV6_GROUPS;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < IPV6_GROUPS && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }

  std::string out;
  char buf[8];
  for (size_t i = 0; i < IPV6_GROUPS; ++i) {
    // Without a run to shorten, bestStart stays 8, which i never equals here.
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the last step: in 2001:db8::10 the run starts at 2 with length 5,
      // so i goes to 6 and then 7.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace util
