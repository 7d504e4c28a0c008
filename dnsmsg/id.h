// SPDX-License-Identifier: MIT
// Message IDs from the kernel's cryptographically secure random source, so
// that an off-path sender cannot guess which replies would be accepted.
#pragma once

#include <cstdint>

namespace dnsmsg {

// 16 random bits from getrandom(2).
uint16_t RandomID();

}  // namespace dnsmsg
