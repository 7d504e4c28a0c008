// SPDX-License-Identifier: MIT
// The IP address text form used in log lines, map keys and message dumps:
// dotted decimal for 4-octet and IPv4-mapped 16-octet addresses, RFC 5952 for
// every other 16-octet address. The C library's inet_ntop differs from these
// rules (it writes ::a.b.c.d for IPv4-compatible addresses such as ::1.2.3.4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace util {

constexpr size_t IPV4_LEN = 4;
constexpr size_t IPV6_LEN = 16;

// True for 16 octets of the form ::ffff:a.b.c.d.
bool IsV4Mapped(std::span<const uint8_t> ip);

// Addresses of any other length than 4 or 16 come out as "?" and their octets
// in lower-case hexadecimal, so a bad value still shows in a log line.
std::string FormatIP(std::span<const uint8_t> ip);

}  // namespace util
