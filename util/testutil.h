// SPDX-License-Identifier: MIT
// Helpers shared by the tests: Status assertions and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ipaddr.h"
#include "util/log.h"
#include "util/status.h"

#define ASSERT_OK(expr)                                           \
  do {                                                            \
    const ::util::Status assertOkStatus = (expr);                 \
    ASSERT_TRUE(assertOkStatus.ok()) << assertOkStatus.message(); \
  } while (0)
#define EXPECT_OK(expr)                                           \
  do {                                                            \
    const ::util::Status expectOkStatus = (expr);                 \
    EXPECT_TRUE(expectOkStatus.ok()) << expectOkStatus.message(); \
  } while (0)

namespace util {

// "12 34 ab" -> {0x12, 0x34, 0xab}; anything but hex digits is for reading
// only and skipped.
std::vector<uint8_t> HexBytes(std::string_view text);

// The parts one after the other.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);

// The octets of an address literal: 4 for dotted decimal, 16 for IPv6 text
// (IPv4-mapped included). Read by the C library, so that tests do not check
// our own address code with itself; a bad literal fails the test and gives
// no octets.
std::vector<uint8_t> IPBytes(const char* text);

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
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// A service manager's notification socket: an AF_UNIX datagram socket bound
// to a path or, with a leading "@", an abstract name. A path is removed again
// when the receiver closes.
class UnixReceiver {
 public:
  explicit UnixReceiver(std::string address);
  ~UnixReceiver();
  UnixReceiver(const UnixReceiver&) = delete;
  UnixReceiver& operator=(const UnixReceiver&) = delete;

  bool bound() const { return isBound; }
  // The next datagram whole, or nothing once timeout has passed without one.
  std::optional<std::string> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();

 private:
  std::string path;
  int fd = -1;
  bool isBound = false;
};

}  // namespace util
