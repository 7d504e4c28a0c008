// SPDX-License-Identifier: MIT
// The TSIG algorithms this codec knows: one table read by the signer, the
// verifier and the command line, so that adding an algorithm is one row.
// Constant data, safe to read from any thread.
#pragma once

#include <string_view>

#include "dnsmsg/hmac.h"

namespace dnsmsg {

struct TSIGAlgorithmInfo {
  std::string_view name;      // canonical domain name, lower case, final dot
  std::string_view mnemonic;  // the hash's short name, as users write it
  HashAlgorithm hash;
  bool signs;  // false: accepted from servers, never chosen for our requests
};

inline constexpr TSIGAlgorithmInfo TSIG_ALGORITHMS[] = {
    {"hmac-md5.sig-alg.reg.int.", "md5", HashAlgorithm::MD5, true},
    {"hmac-sha1.", "sha1", HashAlgorithm::SHA1, true},
    {"hmac-sha224.", "sha224", HashAlgorithm::SHA224, false},
    {"hmac-sha256.", "sha256", HashAlgorithm::SHA256, true},
    {"hmac-sha384.", "sha384", HashAlgorithm::SHA384, false},
    {"hmac-sha512.", "sha512", HashAlgorithm::SHA512, true},
};

}  // namespace dnsmsg
