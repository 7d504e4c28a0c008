// SPDX-License-Identifier: MIT
// Family: which address families the interface address set takes, as a Linux
// address-family number (0 all, AF_INET, AF_INET6). Read from the command
// line on the main thread, then only read.
#pragma once

#include <string_view>

#include "util/status.h"

namespace ifddns {

struct Family {
  int value = 0;

  // Stores the family named by text ("all", "unspec", "inet", "ipv4", "inet6",
  // "ipv6"; exact, case-sensitive), or leaves it and fails with
  // "Invalid --family=<text>".
  util::Status UnmarshalFlag(std::string_view text);
};

}  // namespace ifddns
