// SPDX-License-Identifier: MIT
// Renders every input that decodes as a DNS message: whatever a server sends,
// the verbose dump must neither crash nor lose its final newline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "dnsmsg/wire.h"
#include "dnstext/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::Result<dnsmsg::Message> m =
      dnsmsg::Decode(std::span<const uint8_t>(data, size));
  if (!m.ok()) return 0;
  std::string text = dnstext::MessageText(*m);
  if (text.empty() || text.back() != '\n') std::abort();
  return 0;
}
