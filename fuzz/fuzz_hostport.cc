// SPDX-License-Identifier: MIT
// The update server's address: its split into host and port, the test for a
// text that already carries its port, and the joining of a host and a port.
// What is taken as host and port must split into parts that join back into
// it, and what is joined must split back into the same parts. Input: a
// server text; a NUL in it also separates a host from a port to join.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dnsmsg/exchange.h"

namespace {

constexpr std::string_view DEFAULT_PORT = "53";

bool hasBracket(std::string_view s) {
  return s.find_first_of("[]") != std::string_view::npos;
}

bool hasColon(std::string_view s) {
  return s.find(':') != std::string_view::npos;
}

void checkSplitsInto(const std::string& address, std::string_view host,
                     std::string_view port) {
  std::string gotHost;
  std::string gotPort;
  if (!dnsmsg::SplitHostPort(address, &gotHost, &gotPort)) __builtin_trap();
  if (gotHost != host || gotPort != port) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string host;
  std::string port;
  bool splits = dnsmsg::SplitHostPort(text, &host, &port);
  // The parts are the text less the separator and any brackets.
  if (splits && host.size() + port.size() + 1 > text.size()) __builtin_trap();
  if (dnsmsg::IsHostPort(text)) {
    if (!splits || hasBracket(host) || hasColon(port)) __builtin_trap();
    if ((hasColon(host) || text[0] != '[') &&
        dnsmsg::JoinHostPort(host, port) != text) {
      __builtin_trap();
    }
  } else if (!hasBracket(text)) {
    // A host without a port gets the default one, and keeps all its colons.
    checkSplitsInto(dnsmsg::JoinHostPort(text, DEFAULT_PORT), text,
                    DEFAULT_PORT);
  }

  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    std::string_view h = std::string_view(text).substr(0, nul);
    std::string_view p = std::string_view(text).substr(nul + 1);
    if (!hasBracket(h) && !hasBracket(p) && !hasColon(p)) {
      std::string joined = dnsmsg::JoinHostPort(h, p);
      if (!dnsmsg::IsHostPort(joined)) __builtin_trap();
      checkSplitsInto(joined, h, p);
    }
  }
  return 0;
}
