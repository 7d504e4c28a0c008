// SPDX-License-Identifier: MIT
#include "dnsmsg/rcode.h"

#include <array>

namespace dnsmsg {
namespace {

// Indexed by code; the gap from 11 to 15 has no mnemonic. 16 is BADSIG, which
// also stands for the extended code BADVERS.
constexpr std::array<std::string_view, 24> RCODE_TEXT = {
    "NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",   "REFUSED",
    "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE",  "",
    "",         "",        "",         "",         "BADSIG",   "BADKEY",
    "BADTIME",  "BADMODE", "BADNAME",  "BADALG",   "BADTRUNC", "BADCOOKIE",
};

}  // namespace

std::string_view RcodeText(int rcode) {
  if (rcode < 0 || static_cast<size_t>(rcode) >= RCODE_TEXT.size()) return {};
  return RCODE_TEXT[static_cast<size_t>(rcode)];
}

}  // namespace dnsmsg
