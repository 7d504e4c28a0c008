// SPDX-License-Identifier: MIT
// Standard base64 with padding, for TSIG secrets given as text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace dnsmsg {

// Decodes text, skipping "\r" and "\n" anywhere. Fails with "illegal base64
// data at input byte N", N being the offset in text of the first character
// that cannot stand where it is; for input that ends inside a group it is
// the length of text. The text is never quoted in the error.
util::Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace dnsmsg
