// SPDX-License-Identifier: MIT
// DNS names in presentation form: a backslash escapes the next character and
// "\DDD" stands for one octet. The text rules (fully qualified, completion,
// label offsets) work on the text as it stands; the wire conversions turn it
// into labels and back. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace dnsmsg {

// The longest name on the wire, root label included.
constexpr size_t MAX_NAME_OCTETS = 255;

// Ends with a "." that is not escaped: the run of backslashes before it is of
// even length. "a.b." and "." are, "a.b" and "a\." are not.
bool IsFqdn(std::string_view name);

// The name with one "." appended unless it is fully qualified already.
std::string Fqdn(std::string_view name);

// Start offsets of the labels; the root name "." has none. "a\.b.example."
// gives {0, 5}.
std::vector<size_t> SplitLabels(std::string_view name);

// The uncompressed wire form of a fully qualified name. Fails with
// "dns: bad rdata" for a name that is empty, relative, has an empty label,
// starts with a dot (other than the root name), has a label of 64 octets or
// more, a dangling backslash or a "\DDD" above 255, or exceeds 255 octets.
util::Result<std::vector<uint8_t>> NameToWire(std::string_view name);

// The same with ASCII letters lowercased: the form that MACs are computed
// over.
util::Result<std::vector<uint8_t>> CanonicalNameToWire(std::string_view name);

// One element of a name in presentation form: a label separator, one octet
// (plain, "\c" or "\DDD"), or a backslash with nothing after it.
struct NameToken {
  enum Kind : uint8_t { OCTET, SEPARATOR, DANGLING };
  Kind kind = OCTET;
  // The octet; a "\DDD" escape gives its number as written, up to 999, and
  // each reader decides what a number above 255 means.
  unsigned value = 0;
  size_t length = 0;  // of the text it was read from
};

// Reads the element that starts at name[pos]. Requires: pos < name.size().
NameToken ReadNameToken(std::string_view name, size_t pos);

// True for the octets that the presentation form escapes.
bool OctetNeedsEscape(uint8_t octet);

// Appends the presentation form of one label's octets: the nine octets
// space, double quote, apostrophe, ( ) . ; @ and backslash as a backslash and
// the octet, octets outside 0x20..0x7E as "\DDD".
void AppendLabelText(std::span<const uint8_t> label, std::string* out);

}  // namespace dnsmsg
