// SPDX-License-Identifier: MIT
#include "util/strfmt.h"

#include <cstdio>

namespace util {

// Formats into a stack buffer first, and again into an exactly sized string when that is too
// small.
std::string StrFormatV(const char* format, va_list args) {
  va_list copy;
  // Formatting uses up a va_list, so args is kept for the second pass.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminator: 255 fits, 256 does not.
  if (static_cast<size_t>(n) < sizeof small)
    return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string StrFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = StrFormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace util
