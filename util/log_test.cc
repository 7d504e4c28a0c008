// SPDX-License-Identifier: MIT
#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace util {
namespace {

TEST(LogTest, EntryHasLocalTimePrefixAndOneNewline) {
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} update\.\.\.\n)");
  EXPECT_TRUE(std::regex_match(FormatLogEntry("update..."), shape));
  EXPECT_TRUE(std::regex_match(FormatLogEntry("update...\n"), shape));
  std::string multi = FormatLogEntry("a:\nb\n");
  EXPECT_EQ(multi.substr(20), "a:\nb\n");
}

}  // namespace
}  // namespace util
