// SPDX-License-Identifier: MIT
#include "dnsmsg/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil.h"

namespace dnsmsg {
namespace {

// Lets the expected octets be written as text, one octet per character and without a terminating
// zero.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The "+/+/" case covers the two highest values, 62 and 63: their bits, 111110 111111 twice over,
// regroup into FB FF BF. The cases with line breaks show that a break may fall between groups,
// inside one, or between two padding characters.
TEST(Base64Test, Decodes) {
  static const struct {
    const char* name;
    const char* in;
    std::vector<uint8_t> out;
  } cases[] = {
      {"empty", "", {}},
      {"one octet", "Zg==", bytes("f")},
      {"two octets", "Zm8=", bytes("fo")},
      {"three octets", "Zm9v", bytes("foo")},
      {"longer", "Zm9vYmFy", bytes("foobar")},
      {"all alphabet ends", "+/+/", {0xFB, 0xFF, 0xBF}},
      {"line breaks skipped", "Zm9v\r\nYm\nFy\n", bytes("foobar")},
      {"line break inside padding", "Zg=\n=", bytes("f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<uint8_t>> out = DecodeBase64(c.in);
    // Has to stop the test on failure, because the next line reads a value that only a success
    // holds.
    ASSERT_OK(out.status());
    EXPECT_EQ(*out, c.out);
  }
}

// Offsets count every character of the input, skipped ones included: in "Zm9v\nY*Fy" the break is
// number 4 and the '*' number 6. Input that stops inside a group has no bad character to point at,
// so "Zm8" reports its length, 3.
TEST(Base64Test, ReportsOffsetOfFirstBadCharacter) {
  static const struct {
    const char* name;
    const char* in;
    const char* error;
  } cases[] = {
      {"invalid character", "Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"offset counts line breaks", "Zm9v\nY*Fy",
       "illegal base64 data at input byte 6"},
      {"space", "Zm9v Ym", "illegal base64 data at input byte 4"},
      {"url alphabet", "Zm9-", "illegal base64 data at input byte 3"},
      {"padding too early", "Z===", "illegal base64 data at input byte 1"},
      {"padding at group start",
       "Zm9v=", "illegal base64 data at input byte 4"},
      {"too much padding", "Zm8==", "illegal base64 data at input byte 4"},
      {"data after padding", "Zg==Zm9v", "illegal base64 data at input byte 4"},
      {"missing padding", "Zm8", "illegal base64 data at input byte 3"},
      {"half padding", "Zg=", "illegal base64 data at input byte 3"},
      {"single character", "Z", "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<uint8_t>> out = DecodeBase64(c.in);
    ASSERT_FALSE(out.ok());
    // Comparing the whole message also shows that nothing of the input is quoted in it.
    EXPECT_EQ(out.status().message(), c.error);
  }
}

}  // namespace
}  // namespace dnsmsg
