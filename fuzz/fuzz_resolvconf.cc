// SPDX-License-Identifier: MIT
// The resolver configuration read for server discovery, from arbitrary file
// contents. The servers must be the second words of the "nameserver" lines,
// in order, and the time-out at least one second.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/dns.h"

namespace {

constexpr std::string_view SPACE = " \t\r\f\v";
// Beyond this line length the reading stops; inputs that long are left to
// the unit tests.
constexpr size_t LONG_LINE = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = line.find_first_not_of(SPACE);
  while (i != std::string_view::npos) {
    size_t end = std::min(line.find_first_of(SPACE, i), line.size());
    out.push_back(line.substr(i, end - i));
    i = line.find_first_not_of(SPACE, end);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<std::FILE, FileCloser> file(
      fmemopen(text.data(), text.size(), "r"));
  if (!file) return 0;
  ifddns::ResolvConf conf = ifddns::ReadResolvConf(file.get());
  if (conf.timeoutSeconds < 1) __builtin_trap();
  if (text.find("timeout:") == std::string::npos && conf.timeoutSeconds != 5)
    __builtin_trap();

  std::vector<std::string_view> servers;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = std::min(text.find('\n', start), text.size());
    std::string_view line = std::string_view(text).substr(start, nl - start);
    if (line.size() >= LONG_LINE) return 0;
    std::vector<std::string_view> w = words(line);
    if (w.size() > 1 && w[0] == "nameserver") servers.push_back(w[1]);
    start = nl + 1;
  }
  if (conf.servers.size() != servers.size()) __builtin_trap();
  for (size_t i = 0; i < servers.size(); ++i) {
    if (conf.servers[i] != servers[i]) __builtin_trap();
  }
  return 0;
}
