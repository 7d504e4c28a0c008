// SPDX-License-Identifier: MIT
#include "dnsmsg/name.h"

#include "util/strfmt.h"

namespace dnsmsg {
namespace {

// Converts DNS names between presentation text and wire labels. ReadNameToken is the shared step
// of the text-to-wire direction: NameToWire takes one token at a time, collects octets into a
// label and emits the label at each separator, and CanonicalNameToWire lowercases that result.
// IsFqdn, Fqdn and SplitLabels stay on the text and rely on escaped to tell a real separator from
// a literal dot. AppendLabelText goes the other way, from octets to text.
constexpr char ESCAPE = '\\';
constexpr char LABEL_SEPARATOR = '.';
constexpr size_t MAX_LABEL_OCTETS = 63;
constexpr size_t DECIMAL_ESCAPE_DIGITS = 3;
constexpr unsigned MAX_OCTET = 255;
constexpr uint8_t FIRST_PRINTABLE = 0x20;
constexpr uint8_t LAST_PRINTABLE = 0x7E;
constexpr std::string_view SPECIAL_OCTETS = " \"'().;@\\";

util::Status badName() { return util::Status::Error("dns: bad rdata"); }

// True when the character at pos is preceded by an odd run of backslashes.
bool escaped(std::string_view name, size_t pos) {
  size_t run = 0;
  while (run < pos && name[pos - 1 - run] == ESCAPE) ++run;
  // Backslashes pair up from the left, so one before a dot escapes it, while two are a literal
  // backslash followed by a real separator.
  return run % 2 == 1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != LABEL_SEPARATOR) return false;
  return !escaped(name, name.size() - 1);
}

std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (!IsFqdn(name)) out += LABEL_SEPARATOR;
  return out;
}

std::vector<size_t> SplitLabels(std::string_view name) {
  if (name == ".") return {};
  std::vector<size_t> starts{0};
  // Stops before the last character so that a trailing dot opens no empty label: "a.b." gives {0,
  // 2}.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == LABEL_SEPARATOR && !escaped(name, i))
      starts.push_back(i + 1);
  }
  return starts;
}

NameToken ReadNameToken(std::string_view name, size_t pos) {
  NameToken t;
  t.length = 1;
  char c = name[pos];
  if (c == LABEL_SEPARATOR) {
    t.kind = NameToken::SEPARATOR;
  } else if (c != ESCAPE) {
    t.value = static_cast<uint8_t>(c);
  } else if (name.size() - pos > DECIMAL_ESCAPE_DIGITS &&
             isDigit(name[pos + 1]) && isDigit(name[pos + 2]) &&
             isDigit(name[pos + 3])) {
    // "\065" accumulates 0, 6, 65. The length test above guarantees that all three digits lie
    // inside the name.
    for (size_t d = 1; d <= DECIMAL_ESCAPE_DIGITS; ++d) {
      t.value = t.value * 10 + static_cast<unsigned>(name[pos + d] - '0');
    }
    t.length = 1 + DECIMAL_ESCAPE_DIGITS;
  } else if (pos + 1 < name.size()) {
    // Fewer than three digits are no number: "\12" yields the octet '1' here, and the '2' is read
    // next as a plain octet.
    t.value = static_cast<uint8_t>(name[pos + 1]);
    t.length = 2;
  } else {
    t.kind = NameToken::DANGLING;
  }
  return t;
}

util::Result<std::vector<uint8_t>> NameToWire(std::string_view name) {
  // The loop would reject the root as an empty label, so it is answered first.
  if (name == ".") return std::vector<uint8_t>{0};
  if (name.empty()) return badName();
  std::vector<uint8_t> wire;
  std::vector<uint8_t> label;
  size_t i = 0;
  while (i < name.size()) {
    NameToken t = ReadNameToken(name, i);
    i += t.length;
    if (t.kind == NameToken::SEPARATOR) {
      // Covers "..", ".a." and a leading dot alike.
      if (label.empty()) return badName();
      wire.push_back(static_cast<uint8_t>(label.size()));
      wire.insert(wire.end(), label.begin(), label.end());
      label.clear();
      continue;
    }
    // The range check must precede the narrowing below, which would turn 256 into 0.
    if (t.kind == NameToken::DANGLING || t.value > MAX_OCTET) return badName();
    label.push_back(static_cast<uint8_t>(t.value));
    // Wire length octets of 64 and up do not denote plain labels, so 63 is the limit.
    if (label.size() > MAX_LABEL_OCTETS) return badName();
  }
  // A relative name has no defined wire form; every name this program sends
  // has been completed.
  if (!label.empty()) return badName();
  wire.push_back(0);
  // Counts length octets and the root: four labels of 63 make 4 * 64 + 1 = 257 and fail.
  if (wire.size() > MAX_NAME_OCTETS) return badName();
  return wire;
}

util::Result<std::vector<uint8_t>> CanonicalNameToWire(std::string_view name) {
  util::Result<std::vector<uint8_t>> wire = NameToWire(name);
  if (!wire.ok()) return wire;
  // Walk label by label so that length octets are never mistaken for letters.
  std::vector<uint8_t>& w = *wire;
  size_t pos = 0;
  while (pos < w.size() && w[pos] != 0) {
    size_t len = w[pos];
    // Working on wire octets also lowercases letters written as "\065".
    for (size_t k = pos + 1; k <= pos + len && k < w.size(); ++k) {
      if (w[k] >= 'A' && w[k] <= 'Z')
        w[k] = static_cast<uint8_t>(w[k] - 'A' + 'a');
    }
    pos += len + 1;
  }
  return wire;
}

bool OctetNeedsEscape(uint8_t octet) {
  return octet < FIRST_PRINTABLE || octet > LAST_PRINTABLE ||
         SPECIAL_OCTETS.find(static_cast<char>(octet)) !=
             std::string_view::npos;
}

void AppendLabelText(std::span<const uint8_t> label, std::string* out) {
  for (uint8_t b : label) {
    // Pads to three digits, as in "\007", because ReadNameToken takes a numeric escape only with
    // exactly three.
    if (b < FIRST_PRINTABLE || b > LAST_PRINTABLE) {
      *out += util::StrFormat("\\%03u", static_cast<unsigned>(b));
      continue;
    }
    char c = static_cast<char>(b);
    if (SPECIAL_OCTETS.find(c) != std::string_view::npos) *out += ESCAPE;
    *out += c;
  }
}

}  // namespace dnsmsg
