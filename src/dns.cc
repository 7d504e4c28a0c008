#include "src/dns.h"

namespace ifddns {
namespace {

struct AlgorithmName {
  std::string_view text;
  std::string_view canonical;
};

constexpr AlgorithmName ALGORITHM_NAMES[] = {
    {"md5", TSIG_HMAC_MD5},       {"hmac-md5", TSIG_HMAC_MD5},
    {"sha1", TSIG_HMAC_SHA1},     {"hmac-sha1", TSIG_HMAC_SHA1},
    {"sha256", TSIG_HMAC_SHA256}, {"hmac-sha256", TSIG_HMAC_SHA256},
    {"sha512", TSIG_HMAC_SHA512}, {"hmac-sha512", TSIG_HMAC_SHA512},
};

}  // namespace

util::Status TSIGAlgorithm::UnmarshalFlag(std::string_view text) {
  for (const AlgorithmName& a : ALGORITHM_NAMES) {
    if (a.text == text) {
      value = std::string(a.canonical);
      return util::Status();
    }
  }
  return util::Status::Error("Invalid --tsig-algorithm=" + std::string(text));
}

}  // namespace ifddns
