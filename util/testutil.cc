// SPDX-License-Identifier: MIT
#include "util/testutil.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace util {

// Supplies tests with byte vectors built from text, a recorder for log messages and a receiving
// Unix datagram socket. LogCapture hooks itself into the logger for its lifetime and guards its
// list with a mutex. UnixReceiver throws nothing when setup fails: the outcome is read through
// bound(), and without a socket Next() returns at once with nothing.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<uint8_t> IPBytes(const char* text) {
  std::vector<uint8_t> v4(IPV4_LEN);
  if (inet_pton(AF_INET, text, v4.data()) == 1) return v4;
  std::vector<uint8_t> v6(IPV6_LEN);
  if (inet_pton(AF_INET6, text, v6.data()) == 1) return v6;
  ADD_FAILURE() << "not an address literal: " << text;
  return {};
}

std::vector<uint8_t> HexBytes(std::string_view text) {
  std::vector<uint8_t> out;
  // hi is -1 while no high digit is waiting. Skipped characters leave it alone, so "1 2" gives
  // 0x12, and a lone last digit adds no octet.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

LogCapture::LogCapture() {
  SetLogSinkForTesting([this](std::string_view message) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(message);
  });
}

// The sink holds this, so it is replaced before the members it writes to are destroyed.
LogCapture::~LogCapture() { SetLogSinkForTesting({}); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu);
  return lines;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu);
  lines.clear();
}

UnixReceiver::UnixReceiver(std::string address) : path(std::move(address)) {
  sockaddr_un addr{};
  if (path.empty() || path.size() > sizeof(addr.sun_path)) return;
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An abstract name starts with a zero byte and is delimited by length alone: "@ab" binds three
  // name bytes, so len must count exactly path.size().
  if (path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  isBound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

UnixReceiver::~UnixReceiver() { Close(); }

std::optional<std::string> UnixReceiver::Next(
    std::chrono::milliseconds timeout) {
  if (fd < 0) return std::nullopt;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  // MSG_DONTWAIT keeps the timeout honest if the datagram is gone after poll. An empty datagram
  // gives an empty string, not nullopt.
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void UnixReceiver::Close() {
  if (fd < 0) return;
  close(fd);
  fd = -1;
  // If bind failed, a file at this path is not ours and stays.
  if (isBound && path[0] == '/') unlink(path.c_str());
}

}  // namespace util
