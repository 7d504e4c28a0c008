// SPDX-License-Identifier: MIT
#include "dnsmsg/id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace dnsmsg {

uint16_t RandomID() {
  uint16_t id = 0;
  // Without GRND_NONBLOCK this waits only until the pool is first seeded and
  // then cannot come up short for two octets; a signal may interrupt it.
  for (;;) {
    ssize_t n = getrandom(&id, sizeof id, 0);
    if (n == static_cast<ssize_t>(sizeof id)) return id;
    if (n < 0 && errno != EINTR) break;
  }
  // Only a kernel without getrandom(2) gets here. A predictable ID would let
  // forged replies through, so there is no weaker fallback.
  std::abort();
}

}  // namespace dnsmsg
