// SPDX-License-Identifier: MIT
// Durations: signed 64-bit counts of nanoseconds, their command-line syntax
// ("1h30m", "1.5s", "-5s") and their log text form ("1m30s", "250ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/status.h"

namespace util {

using Duration = std::chrono::nanoseconds;

// The log text form: "0s", "1.5ms", "2µs", "1m0s", "1h0m0s", "-5s".
std::string FormatDuration(Duration d);

// Reads "[+-]" followed by one or more "<number><unit>" pieces, units ns, us,
// µs, μs, ms, s, m, h; "0" needs no unit. Fails with a message quoting the
// text for a missing or unknown unit, a malformed number and an overflow.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace util
