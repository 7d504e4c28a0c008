// SPDX-License-Identifier: MIT
// One address record of the published name, its octets held inline so that a
// snapshot of many addresses takes one allocation, not one per address.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "util/ipaddr.h"

namespace ifddns {

constexpr size_t ADDR_RECORD_MAX_OCTETS = util::IPV6_LEN;

struct AddrRecord {
  uint16_t type = 0;  // dnsmsg::TYPE_A (4 octets) or TYPE_AAAA (16)
  uint8_t len = 0;
  std::array<uint8_t, ADDR_RECORD_MAX_OCTETS> octets{};

  std::span<const uint8_t> ip() const { return {octets.data(), len}; }

  bool operator==(const AddrRecord&) const = default;
};

}  // namespace ifddns
