// SPDX-License-Identifier: MIT
#include "util/duration.h"

#include <cstdint>
#include <limits>

namespace util {
namespace {

// Writes v / 10^precision with its fraction, trailing zeros and a bare point
// dropped.
std::string withFraction(uint64_t v, int precision) {
  std::string frac;
  bool nonzero = false;
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    if (digit != '0') nonzero = true;
    if (nonzero) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit UNITS[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000ull * 1000 * 1000},
    {"m", 60ull * 1000 * 1000 * 1000},
    {"h", 3600ull * 1000 * 1000 * 1000},
};

// floor(frac * nanos / scale), exactly, for frac < scale <= 10^18. With an
// hour's nanoseconds the product needs up to 102 bits, more than any integer
// type every target has, so it is formed one bit of nanos at a time as a
// quotient and a remainder below scale; neither doubling the remainder nor
// adding frac to it can then exceed 2^61.
uint64_t scaleFraction(uint64_t frac, uint64_t nanos, uint64_t scale) {
  uint64_t quotient = 0;
  uint64_t remainder = 0;
  for (int bit = 63; bit >= 0; --bit) {
    quotient <<= 1;
    remainder <<= 1;
    if (remainder >= scale) {
      remainder -= scale;
      ++quotient;
    }
    if ((nanos >> bit) & 1) {
      remainder += frac;
      if (remainder >= scale) {
        remainder -= scale;
        ++quotient;
      }
    }
  }
  return quotient;
}

Status invalid(std::string_view text) {
  return Status::Error("time: invalid duration \"" + std::string(text) + "\"");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // The magnitude of INT64_MIN does not fit an int64_t; it does fit unsigned.
  uint64_t u =
      negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000ull * 1000 * 1000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000 * 1000) {
      out = withFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    uint64_t second = 1000ull * 1000 * 1000;
    uint64_t total = u / second;
    uint64_t hours = total / 3600;
    uint64_t minutes = total / 60 % 60;
    std::string seconds = withFraction(u % (60 * second), 9) + "s";
    if (hours > 0) out += std::to_string(hours) + "h";
    if (total >= 60) out += std::to_string(minutes) + "m";
    out += seconds;
  }
  return negative ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(text);

  // The sum is kept as an unsigned magnitude so that the most negative value
  // can be written; every bound below is that magnitude's, which for a
  // negative text is one more than the largest positive value.
  constexpr uint64_t MAX_POSITIVE =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = MAX_POSITIVE + (negative ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(isDigit(s[0]) || s[0] == '.')) return invalid(text);
    uint64_t whole = 0;
    bool sawDigits = false;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      sawDigits = true;
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      if (whole > (limit - digit) / 10) return invalid(text);
      whole = whole * 10 + digit;
    }
    // Fraction digits beyond what an int64 can scale add nothing visible; keep
    // up to 18 of them.
    uint64_t frac = 0;
    uint64_t fracScale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        sawDigits = true;
        if (fracScale < 1000000000000000000ull) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          fracScale *= 10;
        }
      }
    }
    if (!sawDigits) return invalid(text);
    size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    std::string_view unitText = s.substr(unitStart, i - unitStart);
    if (unitText.empty()) {
      return Status::Error("time: missing unit in duration \"" +
                           std::string(text) + "\"");
    }
    const Unit* unit = nullptr;
    for (const Unit& u : UNITS) {
      if (u.name == unitText) unit = &u;
    }
    if (unit == nullptr) {
      return Status::Error("time: unknown unit \"" + std::string(unitText) +
                           "\" in duration \"" + std::string(text) + "\"");
    }
    if (whole > limit / unit->nanos) return invalid(text);
    uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      value += scaleFraction(frac, unit->nanos, fracScale);
      if (value > limit) return invalid(text);
    }
    if (value > limit - total) return invalid(text);
    total += value;
    s.remove_prefix(i);
  }
  if (negative) {
    return Duration(static_cast<int64_t>(0 - total));
  }
  return Duration(static_cast<int64_t>(total));
}

}  // namespace util
