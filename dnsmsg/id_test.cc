// SPDX-License-Identifier: MIT
#include "dnsmsg/id.h"

#include <gtest/gtest.h>

#include <set>

namespace dnsmsg {
namespace {

TEST(RandomIDTest, DrawsDifferentIds) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(RandomID());
  // 64 draws of 16 bits collide rarely; a constant or a counter stuck at a
  // few values would not get near this.
  EXPECT_GT(seen.size(), 50u);
}

}  // namespace
}  // namespace dnsmsg
