// SPDX-License-Identifier: MIT
#include "util/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "util/testutil.h"

namespace util {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Table-driven tests pin both directions of the duration text: nanosecond counts to log form,
// accepted texts to counts, and refused texts to their exact error messages. The two directions
// are checked apart, with no round trip, so a fault in one cannot hide behind the other. Each row
// runs under a SCOPED_TRACE that names it, since the assertions sit in a shared loop. The limits
// of int64_t are the outermost rows of the tables.
TEST(DurationTest, FormatsLikeTheLog) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {250'000'000, "250ms"},
      {1'500'000, "1.5ms"},
      {200'000'000, "200ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {30'000'000'000, "30s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {3600'000'000'000, "1h0m0s"},
      {3661'000'000'001, "1h1m1.000000001s"},
      {-5'000'000'000, "-5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Raw counts reach the formatter unchanged, the minimum included. Its magnitude,
    // 9223372036854775808, splits into 2562047h, 47m and 16.854775808s, one nanosecond more than
    // the maximum's.
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.want);
  }
}

// Different spellings may give one value: 1.5h is 3600s plus 5 * 3600s / 10, or 5400s, the same as
// 1h30m. A sign is read once and covers the whole sum, so "-2562047h47m16.854775808s" reaches
// INT64_MIN only after its three pieces are added as a magnitude.
TEST(DurationTest, ParsesTheSyntax) {
  struct Case {
    const char* text;
    // Coarser chrono units convert to nanoseconds implicitly and exactly, so a row may state its
    // value in hours or seconds.
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"10s", seconds(10)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1.5h", minutes(90)},
      {"1h30m", minutes(90)},
      {"2m3.5s", milliseconds(123500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.9s", milliseconds(1900)},
      {"500ms", milliseconds(500)},
      {"3us", microseconds(3)},
      {"3\xC2\xB5s", microseconds(3)},
      {"3\xCE\xBCs", microseconds(3)},
      {"7ns", nanoseconds(7)},
      {"1ns1ns", nanoseconds(2)},
      {"0.000000001s", nanoseconds(1)},
      {"2562047h", hours(2562047)},
      // Both ends of the range, in one unit, in several and with a fraction.
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"+9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"9223372036.854775807s", nanoseconds(INT64_MAX)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"9223372036854775806ns1ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775807ns", nanoseconds(-INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"-9223372036.854775808s", nanoseconds(INT64_MIN)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
      {"-9223372036854775807ns1ns", nanoseconds(INT64_MIN)},
      {"-9223372036854775.808us", nanoseconds(INT64_MIN)},
      // Fractions whose product with the unit needs more than 64 bits; the
      // result is rounded down, and digits past the 18th add nothing.
      {"1.999999999999999999h", nanoseconds(7'199'999'999'999)},
      {"0.123456789012345678901m", nanoseconds(7'407'407'340)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = ParseDuration(c.text);
    // The status comes first because operator-> requires a successful result.
    ASSERT_OK(got.status());
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// The message depends on how far the parser gets. " 1s" fails at its first character, while "1s x"
// takes everything up to the next digit or point as its unit, "s x". 2562048h passes the digit
// loop but exceeds the limit divided by an hour's nanoseconds, 2562047. In the last row the first
// piece uses up the whole limit of 2^63; adding the second without a check would wrap the unsigned
// total to 0.
TEST(DurationTest, RefusesBadText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"10", "time: missing unit in duration \"10\""},
      {"10d", "time: unknown unit \"d\" in duration \"10d\""},
      {"10S", "time: unknown unit \"S\" in duration \"10S\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"1s x", "time: unknown unit \"s x\" in duration \"1s x\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999ns",
       "time: invalid duration \"99999999999999999999ns\""},
      {"9223372036854775807ns1ns",
       "time: invalid duration \"9223372036854775807ns1ns\""},
      // One past either end of the range.
      {"9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036.854775808s",
       "time: invalid duration \"9223372036.854775808s\""},
      {"2562047h47m16.854775808s",
       "time: invalid duration \"2562047h47m16.854775808s\""},
      {"-9223372036854775809ns",
       "time: invalid duration \"-9223372036854775809ns\""},
      {"-9223372036.854775809s",
       "time: invalid duration \"-9223372036.854775809s\""},
      {"-2562047h47m16.854775809s",
       "time: invalid duration \"-2562047h47m16.854775809s\""},
      {"-9223372036854775808ns1ns",
       "time: invalid duration \"-9223372036854775808ns1ns\""},
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration "
       "\"-9223372036854775808ns9223372036854775808ns\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = ParseDuration(c.text);
    // A row that parses after all ends the test here, before its message is compared.
    ASSERT_FALSE(got.ok());
    // The message quotes the whole input even when a later piece fails, because the parser
    // consumes a second view and leaves the original alone.
    EXPECT_EQ(got.status().message(), c.want);
  }
}

}  // namespace
}  // namespace util
