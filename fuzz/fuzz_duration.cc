// SPDX-License-Identifier: MIT
// The duration syntax of the command line and the log text form: whatever
// parses must print as a text that parses to the same value, and every value
// a duration can hold must print as such a text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/duration.h"

namespace {

void checkRoundTrip(util::Duration d) {
  std::string text = util::FormatDuration(d);
  util::Result<util::Duration> again = util::ParseDuration(text);
  if (!again.ok() || *again != d) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  util::Result<util::Duration> d = util::ParseDuration(text);
  if (d.ok()) {
    checkRoundTrip(*d);
  } else if (d.status().message().empty()) {
    __builtin_trap();
  }

  // The first eight octets also stand for a count of nanoseconds, so that the
  // printer sees the whole range, its ends included.
  if (size >= sizeof(int64_t)) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    checkRoundTrip(util::Duration(n));
  }
  return 0;
}
