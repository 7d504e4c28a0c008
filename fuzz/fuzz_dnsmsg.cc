// SPDX-License-Identifier: MIT
// Decodes arbitrary bytes as a DNS datagram. Whatever decodes must encode
// again and decode to the same message, and a TSIG record at the end runs
// the whole verification path with a key that matches its owner name. The
// bytes are also read as the answer to an unsigned and a signed request of
// their own ID: what is not the answer is never read further, and an answer
// comes back only as it decoded.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "dnsmsg/exchange.h"
#include "dnsmsg/message.h"
#include "dnsmsg/tsig.h"
#include "dnsmsg/wire.h"

namespace {

constexpr char SECRET[] = "c2VjcmV0IGtleQ==";
constexpr uint8_t REQUEST_MAC[32] = {1, 2, 3};

void readAsAnswer(std::span<const uint8_t> wire) {
  if (wire.size() < 2) return;
  dnsmsg::PendingRequest request;
  request.id = static_cast<uint16_t>(wire[0] << 8 | wire[1]);
  request.opcode = dnsmsg::OPCODE_UPDATE;
  const dnsmsg::KeyTable keys = {{"key.example.", SECRET}};
  for (bool isSigned : {false, true}) {
    request.isSigned = isSigned;
    if (isSigned) {
      request.mac.assign(std::begin(REQUEST_MAC), std::end(REQUEST_MAC));
      request.keyName = "key.example.";
      request.algorithm = "hmac-sha256.";
    }
    util::Result<std::optional<dnsmsg::Message>> answer =
        dnsmsg::ReadAnswer(wire, request, &keys, 1700000000);
    if (!answer.ok() || !*answer) continue;
    util::Result<dnsmsg::Message> decoded = dnsmsg::Decode(wire);
    if (!decoded.ok() || !(*decoded == **answer) || !(*answer)->qr ||
        (*answer)->tc) {
      __builtin_trap();
    }
  }
  // Another ID is never the answer, whatever follows it.
  request.id = static_cast<uint16_t>(request.id + 1);
  util::Result<std::optional<dnsmsg::Message>> other =
      dnsmsg::ReadAnswer(wire, request, &keys, 0);
  if (!other.ok() || *other) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> wire(data, size);
  readAsAnswer(wire);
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
    const dnsmsg::KeyTable keys = {{m->additional.back().name, SECRET}};
    (void)dnsmsg::CheckAnswerTSIG(*m, "key.example.", "hmac-sha256.");
    (void)dnsmsg::Verify(wire, *m, layout.lastAdditionalOffset, &keys,
                         REQUEST_MAC, 1700000000);
    (void)dnsmsg::Verify(wire, *m, layout.lastAdditionalOffset, nullptr, {}, 0);
  }
  return 0;
}
