// SPDX-License-Identifier: MIT
#include "src/netlink.h"

#include <sys/socket.h>

#include <string>

namespace ifddns {
namespace {

// Turns a family's text into its Linux address-family number through a fixed table, in which
// several spellings share one number.
struct FamilyName {
  std::string_view text;
  int value;
};

constexpr FamilyName FAMILY_NAMES[] = {
    {"all", AF_UNSPEC}, {"unspec", AF_UNSPEC}, {"inet", AF_INET},
    {"ipv4", AF_INET},  {"inet6", AF_INET6},   {"ipv6", AF_INET6},
};

}  // namespace

util::Status Family::UnmarshalFlag(std::string_view text) {
  for (const FamilyName& f : FAMILY_NAMES) {
    if (f.text == text) {
      value = f.value;
      return util::Status();
    }
  }
  // Reached only when no entry matched, so value is still unchanged.
  return util::Status::Error("Invalid --family=" + std::string(text));
}

}  // namespace ifddns
