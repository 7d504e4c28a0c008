// SPDX-License-Identifier: MIT
// TSIGAlgorithm: the TSIG algorithm chosen on the command line, as the
// canonical name the signer looks up. Its own header so that the command line
// can hold one without seeing the resolver and exchange code of the dns unit,
// which defines the converter. Read from the command line on the main thread,
// then only read.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace ifddns {

// The canonical name of a TSIG algorithm, with its trailing dot.
struct TSIGAlgorithm {
  std::string value;

  // Stores the canonical name for "md5", "sha1", "sha256", "sha512" or the
  // same with "hmac-" in front; anything else (the canonical names too) is
  // refused with "Invalid --tsig-algorithm=<text>".
  util::Status UnmarshalFlag(std::string_view text);
};

// Already canonical: the option's default is stored as it stands.
constexpr std::string_view TSIG_DEFAULT_ALGORITHM = "hmac-sha1.";

}  // namespace ifddns
