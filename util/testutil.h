// Helpers shared by the tests: Status assertions and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"
#include "util/status.h"

#define ASSERT_OK(expr)                                                 \
  do {                                                                  \
    const ::util::Status assert_ok_status_ = (expr);                    \
    ASSERT_TRUE(assert_ok_status_.ok()) << assert_ok_status_.message(); \
  } while (0)
#define EXPECT_OK(expr)                                                 \
  do {                                                                  \
    const ::util::Status expect_ok_status_ = (expr);                    \
    EXPECT_TRUE(expect_ok_status_.ok()) << expect_ok_status_.message(); \
  } while (0)

namespace util {

// "12 34 ab" -> {0x12, 0x34, 0xab}; anything but hex digits is for reading
// only and skipped.
std::vector<uint8_t> HexBytes(std::string_view text);

// Collects the program's log entries while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without time prefix, in order.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace util
