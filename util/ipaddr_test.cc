// SPDX-License-Identifier: MIT
#include "util/ipaddr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/testutil.h"

namespace util {
namespace {

// One table checks the dotted forms, zero compression and a length that is no address.
// 2001:db8:0:1:0:0:0:1 shortens its run of three, not the single zero before it;
// 2001:0:0:1:0:0:1:1 has two runs of two, and the left one wins.
TEST(IPTextTest, FollowsTheTextRules) {
  struct Case {
    // A vector lets rows differ in length, so three octets can reach the "?" form.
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

}  // namespace
}  // namespace util
