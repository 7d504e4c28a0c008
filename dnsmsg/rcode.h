// SPDX-License-Identifier: MIT
// Response code mnemonics, shared by the update's error texts and the message
// text form.
#pragma once

#include <string_view>

namespace dnsmsg {

// "NOERROR", "REFUSED", ...; the empty text for codes without a mnemonic
// (11 to 15, and 24 or more).
std::string_view RcodeText(int rcode);

}  // namespace dnsmsg
