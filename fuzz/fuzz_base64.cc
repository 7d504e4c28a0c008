// SPDX-License-Identifier: MIT
// Base64 secrets as given on the command line or in the environment. What
// decodes must encode to as many characters and decode again to the same
// octets; a refusal names an offset inside the text (or its end), and the
// text before that offset is either valid or refused only for ending there.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dnsmsg/base64.h"
#include "fuzz/base64_reference.h"

namespace {

size_t withoutLineBreaks(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if (c != '\r' && c != '\n') ++n;
  }
  return n;
}

// The offset a refusal names, or text.size() + 1 when the text is accepted.
size_t refusedAt(std::string_view text) {
  static constexpr std::string_view REFUSAL =
      "illegal base64 data at input byte ";
  util::Result<std::vector<uint8_t>> r = dnsmsg::DecodeBase64(text);
  if (r.ok()) return text.size() + 1;
  std::string_view message = r.status().message();
  if (message.substr(0, REFUSAL.size()) != REFUSAL) __builtin_trap();
  message.remove_prefix(REFUSAL.size());
  size_t at = 0;
  auto [end, ec] =
      std::from_chars(message.data(), message.data() + message.size(), at);
  if (ec != std::errc() || end != message.data() + message.size())
    __builtin_trap();
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  util::Result<std::vector<uint8_t>> decoded = dnsmsg::DecodeBase64(text);
  if (decoded.ok()) {
    std::string again = fuzz::ReferenceBase64(*decoded);
    if (again.size() != withoutLineBreaks(text)) __builtin_trap();
    util::Result<std::vector<uint8_t>> back = dnsmsg::DecodeBase64(again);
    if (!back.ok() || *back != *decoded) __builtin_trap();
    return 0;
  }

  size_t at = refusedAt(text);
  if (at > text.size()) __builtin_trap();
  // A line break is skipped wherever it stands, so it is never the culprit.
  if (at < text.size() && (text[at] == '\r' || text[at] == '\n'))
    __builtin_trap();
  size_t prefix = refusedAt(text.substr(0, at));
  if (prefix != at && prefix != at + 1) __builtin_trap();
  return 0;
}
