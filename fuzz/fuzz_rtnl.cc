// SPDX-License-Identifier: MIT
// Routing-netlink decoders over arbitrary bytes. The first byte picks the
// decoder; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtnl/message.h"

namespace {

enum target : uint8_t {
  LINK_BODY,
  ADDR_BODY,
  DATAGRAM,
  LINK_LISTENER,
  ADDR_LISTENER,
  REQUEST_ANSWER,
  TARGET_COUNT,
};

// Fixed values for the answer's sequence number and port id, so inputs can
// hit both the matching and the mismatching paths.
constexpr uint32_t FUZZ_SEQ = 1;
constexpr uint32_t FUZZ_PID = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % TARGET_COUNT) {
    case LINK_BODY:
      (void)rtnl::DecodeLink(in);
      break;
    case ADDR_BODY:
      (void)rtnl::DecodeAddr(in);
      break;
    case DATAGRAM:
      (void)rtnl::SplitDatagram(in);
      break;
    case LINK_LISTENER:
      (void)rtnl::HandleLinkDatagram(in, 0,
                                     [](rtnl::LinkUpdate) { return true; });
      break;
    case ADDR_LISTENER:
      (void)rtnl::HandleAddrDatagram(in, 0,
                                     [](rtnl::AddrUpdate) { return true; });
      break;
    case REQUEST_ANSWER: {
      bool given = false;
      rtnl::Reply r = rtnl::Collect(
          [&]() -> util::Result<rtnl::Datagram> {
            if (given) return util::Status::Error("end of input");
            given = true;
            return rtnl::Datagram{in, 0};
          },
          FUZZ_SEQ, FUZZ_PID, 0);
      (void)r;
      break;
    }
    default:
      break;
  }
  return 0;
}
