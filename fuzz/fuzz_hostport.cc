// SPDX-License-Identifier: MIT
// The update server's address: the program's test for "host:port", its
// joining of a host and a port, and the exchange's split of the result. What
// the program accepts as host and port must split, and what it joins must
// split back into the same parts. Input: a server text; a NUL in it also
// separates a host from a port to join.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dnsmsg/exchange.h"
#include "src/dns.h"

namespace {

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

  if (ifddns::splitsHostPort(text)) {
    std::string host;
    std::string port;
    if (!dnsmsg::SplitHostPort(text, &host, &port)) __builtin_trap();
    if (hasBracket(host) || hasColon(port)) __builtin_trap();
    if ((hasColon(host) || text[0] != '[') &&
        ifddns::addPort(host, port) != text) {
      __builtin_trap();
    }
  } else if (!hasBracket(text)) {
    // A host without a port gets the default one, and keeps all its colons.
    checkSplitsInto(ifddns::addPort(text, ifddns::DNS_PORT), text,
                    ifddns::DNS_PORT);
  }

  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    std::string_view host = std::string_view(text).substr(0, nul);
    std::string_view port = std::string_view(text).substr(nul + 1);
    if (!hasBracket(host) && !hasBracket(port) && !hasColon(port)) {
      std::string joined = ifddns::addPort(host, port);
      if (!ifddns::splitsHostPort(joined)) __builtin_trap();
      checkSplitsInto(joined, host, port);
    }
  }
  return 0;
}
