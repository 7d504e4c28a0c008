// SPDX-License-Identifier: MIT
// The text form of a DNS message used by the verbose dumps of the update query
// and its answer. Pure functions over values; the tables they read are const,
// so any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dnsmsg/message.h"

namespace dnstext {

// The whole message: header, flags and counts, OPT pseudo-section, then each
// non-empty section after an empty line. Never fails; always ends with "\n".
std::string MessageText(const dnsmsg::Message& m);

// A presentation-form name as it is shown: copied as stored up to the first
// byte that needs an escape, every byte after that re-escaped; a dangling
// backslash is dropped.
std::string NameText(std::string_view name);

// The type mnemonic, or "TYPE" and the number.
std::string TypeText(uint16_t type);

// The class mnemonic, or "CLASS" and the number; class 255 is always
// "CLASS255" because "ANY" would read as the type.
std::string ClassText(uint16_t cls);

// Seconds since 1970-01-01 00:00:00 UTC as YYYYMMDDHHMMSS in UTC; a year
// above 9999 keeps all its digits.
std::string TimeSignedText(uint64_t seconds);

}  // namespace dnstext
