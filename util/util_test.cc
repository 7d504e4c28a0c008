// SPDX-License-Identifier: MIT
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "util/duration.h"
#include "util/ipaddr.h"
#include "util/log.h"
#include "util/status.h"
#include "util/testutil.h"

namespace util {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Pins the exact text and values that the duration, IP address, log entry and Status helpers
// produce, and the abort on reading a failed Result. Most tests walk a table of inputs and
// expected results, with SCOPED_TRACE naming the row in a failure. EXPECT lets the remaining rows
// run, while ASSERT leaves the test where a later line depends on the condition. Error messages
// are compared in full, so a change of wording in the helpers shows up here.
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
  // The two limits differ in their last digit, 808 against 807, because the magnitude of the
  // smallest int64_t is one more than the largest. That magnitude does not fit in int64_t, so a
  // formatter that simply negates a negative count would overflow on the minimum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.want);
  }
}

// A leading sign covers the whole sum, not just the first term: "-9223372036854775807ns1ns" adds
// up to 9223372036854775808 and only then becomes INT64_MIN. For the rounding rows,
// 1.999999999999999999h is 7199999999999.9999964ns, which drops to 7199999999999. In the last row
// the 18 digits kept give 60e9 * 0.123456789012345678 = 7407407340.74, so 7407407340. A bare zero
// is the one number here that needs no unit.
TEST(DurationTest, ParsesTheSyntax) {
  struct Case {
    const char* text;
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
    // Has to come before the dereference below, since reading the value of a failed Result aborts
    // in checked builds. It leaves the whole test, so rows after a failing one are not tried.
    ASSERT_OK(got.status());
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// The messages tell three cases apart: malformed or out of range, a number with no unit, and a
// unit that is not known. Each quotes the complete input. A unit extends past spaces, which is why
// "1s x" reports "s x" rather than accepting the second and complaining about the rest. In the
// last row the two magnitudes sum to exactly 2^64, which an unsigned 64-bit total would wrap to 0,
// so the range must be checked before or during the addition.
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
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
  }
}

// An IPv4-mapped address prints as plain dotted decimal. Otherwise "::" replaces the longest run
// of zero groups: in 2001:db8:0:1:0:0:0:1 the run of three wins over the single zero. With equal
// runs the first is taken, as in 2001:0:0:1:0:0:1:1, and a single zero group stays written as 0.
// Three octets are no address, so they come out as "?" and their hex digits.
TEST(IPTextTest, FollowsTheTextRules) {
  struct Case {
    std::vector<uint8_t> ip;
    const char* want;
  } cases[] = {
      {{192, 0, 2, 10}, "192.0.2.10"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {IPBytes("::ffff:192.0.2.1"), "192.0.2.1"},
      {IPBytes("2001:db8::10"), "2001:db8::10"},
      {IPBytes("::"), "::"},
      {IPBytes("::1"), "::1"},
      // inet_ntop writes these two as ::1.2.3.4 and ::ffff:0:1.2.3.4 style.
      {IPBytes("::102:304"), "::102:304"},
      {IPBytes("::ffff:0:102:304"), "::ffff:0:102:304"},
      {IPBytes("2001:db8:0:1:0:0:0:1"), "2001:db8:0:1::1"},
      {IPBytes("2001:0:0:1:0:0:1:1"), "2001::1:0:0:1:1"},
      {IPBytes("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1"},
      {IPBytes("fe80::abcd:ef01"), "fe80::abcd:ef01"},
      {IPBytes("1::"), "1::"},
      {{1, 2, 3}, "?010203"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatIP(c.ip), c.want);
  }
}

TEST(LogTest, EntryHasLocalTimePrefixAndOneNewline) {
  // regex_match must cover the entire entry, so a doubled or missing final newline fails. The two
  // inputs below therefore have to give the same shape.
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} update\.\.\.\n)");
  EXPECT_TRUE(std::regex_match(FormatLogEntry("update..."), shape));
  EXPECT_TRUE(std::regex_match(FormatLogEntry("update...\n"), shape));
  std::string multi = FormatLogEntry("a:\nb\n");
  // The prefix is 20 characters: 10 for the date, 8 for the time and a space after each. The
  // newline inside the message stays and the last one is not doubled.
  EXPECT_EQ(multi.substr(20), "a:\nb\n");
}

TEST(StatusTest, AnnotateKeepsTheCauseVerbatim) {
  Status cause = Status::Error("Missing name");
  EXPECT_EQ(Annotate("init", cause).message(), "init: Missing name");
  // Annotating a success leaves it a success, so a caller can wrap a status without testing it
  // first.
  EXPECT_TRUE(Annotate("init", Status()).ok());
  EXPECT_EQ(Errorf("rcode=%s", "").message(), "rcode=");
  EXPECT_EQ(ErrnoError(ENODEV).message(), "No such device");
}

TEST(StatusTest, CodeTravelsWithTheText) {
  using Code = Status::Code;
  struct Case {
    const char* name;
    Status status;
    Code code;
    // The errno value for SYSTEM rows, and 0 for every other code.
    int errorNumber;
  };
  const Case cases[] = {
      {"success", Status(), Code::OK, 0},
      {"other", Status::Error("Missing name"), Code::OTHER, 0},
      {"printf", Errorf("n=%d", 1), Code::OTHER, 0},
      {"end of stream", Status::EndOfStream("EOF"), Code::END_OF_STREAM, 0},
      {"time-out", Status::Timeout("i/o timeout"), Code::TIMEOUT, 0},
      {"errno", ErrnoError(ENODEV), Code::SYSTEM, ENODEV},
      {"errno with context", ErrnoError("bind", EADDRINUSE), Code::SYSTEM,
       EADDRINUSE},
      {"annotated", Annotate("dial", Status::Timeout("i/o timeout")),
       Code::TIMEOUT, 0},
      {"annotated errno", Annotate("a", Annotate("b", ErrnoError(EINVAL))),
       Code::SYSTEM, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both elements are copies, since a braced list copies c.status as well, so this also checks
    // that copying keeps the code and the error number.
    for (const Status& s : {c.status, Status(c.status)}) {
      EXPECT_EQ(s.code(), c.code);
      EXPECT_EQ(s.ok(), c.code == Code::OK);
      EXPECT_EQ(s.IsEOF(), c.code == Code::END_OF_STREAM);
      EXPECT_EQ(s.IsTimeout(), c.code == Code::TIMEOUT);
      EXPECT_EQ(s.IsSystemError(), c.code == Code::SYSTEM);
      EXPECT_EQ(s.errorNumber(), c.errorNumber);
    }
  }
  // The outermost context comes first, and the error number's text stays at the end.
  EXPECT_EQ(Annotate("a", Annotate("b", ErrnoError(EINVAL))).message(),
            "a: b: Invalid argument");
}

TEST(ResultDeathTest, ValueOfAFailedResultAborts) {
  // Without the checks, reading a failed result is not certain to abort, so the death assertions
  // below would prove nothing.
  if (!IFDDNS_CHECK_RESULTS) {
    GTEST_SKIP() << "checked only in debug and sanitizer builds";
  }
  Result<int> failed = Status::Error("no number");
  EXPECT_DEATH((void)*failed,
               "util::Result: value of a failed result: no number");
  Result<std::string> text = Status::Error("no text");
  // Goes through operator->, where the case above uses operator*. The pattern is searched for
  // within the child's error output, so it can leave out the prefix.
  EXPECT_DEATH((void)text->size(), "value of a failed result: no text");
}

}  // namespace
}  // namespace util
