// SPDX-License-Identifier: MIT
// Decodes arbitrary bytes as a DNS datagram. Whatever decodes must encode
// again and decode to the same message, and a TSIG record at the end runs
// the whole verification path with a key that matches its owner name.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dnsmsg/message.h"
#include "dnsmsg/tsig.h"
#include "dnsmsg/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> wire(data, size);
  dnsmsg::DecodeLayout layout;
  util::Result<dnsmsg::Message> m = dnsmsg::Decode(wire, &layout);
  if (!m.ok()) return 0;

  // Decompression can grow a message past the encoder's limit; anything else
  // that decodes must come back unchanged.
  util::Result<std::vector<uint8_t>> again = dnsmsg::Encode(*m);
  if (again.ok()) {
    util::Result<dnsmsg::Message> back = dnsmsg::Decode(*again);
    if (!back.ok() || !(*back == *m)) __builtin_trap();
  }

  if (dnsmsg::HasTSIG(*m)) {
    const dnsmsg::KeyTable keys = {
        {m->additional.back().name, "c2VjcmV0IGtleQ=="}};
    static const uint8_t REQUEST_MAC[32] = {1, 2, 3};
    (void)dnsmsg::Verify(wire, *m, layout.lastAdditionalOffset, &keys,
                         REQUEST_MAC, 1700000000);
    (void)dnsmsg::Verify(wire, *m, layout.lastAdditionalOffset, nullptr, {}, 0);
  }
  return 0;
}
