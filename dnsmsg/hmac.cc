#include "dnsmsg/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace dnsmsg {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

const char* digestName(HashAlgorithm hash) {
  switch (hash) {
    case HashAlgorithm::MD5:
      return "MD5";
    case HashAlgorithm::SHA1:
      return "SHA1";
    case HashAlgorithm::SHA224:
      return "SHA224";
    case HashAlgorithm::SHA256:
      return "SHA256";
    case HashAlgorithm::SHA384:
      return "SHA384";
    case HashAlgorithm::SHA512:
      return "SHA512";
  }
  return "";
}

// Fetched once and kept for the life of the process: a fetch looks the
// algorithm up by name in the library's tables, which costs more than the MAC
// of a small message. Null when the library cannot provide HMAC.
//
// The library's default first-use set-up reads the system-wide OpenSSL
// configuration, registers every cipher and digest by name and arranges a
// clean-up at exit. A few HMACs need none of it, and in a one-shot run it cost
// more than the update itself.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = [] {
    OPENSSL_init_crypto(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
            OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
        nullptr);
    return EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  }();
  return mac;
}

util::Status failed(const char* step) {
  return util::Errorf("dns: hmac %s failed", step);
}

}  // namespace

struct Hmac::State {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
};

Hmac::Hmac(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() = default;

util::Result<Hmac> Hmac::Create(HashAlgorithm hash,
                                std::span<const uint8_t> key) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return failed("fetch");
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_MAC_CTX_new(mac));
  if (!state->ctx) return failed("context");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(digestName(hash)), 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty secret is a valid HMAC key, but the library wants a non-null
  // pointer for it.
  static const unsigned char EMPTY_KEY[1] = {0};
  const unsigned char* k = key.empty() ? EMPTY_KEY : key.data();
  if (EVP_MAC_init(state->ctx.get(), k, key.size(), params) != 1)
    return failed("init");
  return Hmac(std::move(state));
}

util::Status Hmac::Add(std::span<const uint8_t> data) {
  if (!state_ || !state_->ctx) return failed("update");
  if (EVP_MAC_update(state_->ctx.get(), data.data(), data.size()) != 1) {
    return failed("update");
  }
  return {};
}

util::Result<std::vector<uint8_t>> Hmac::Finish() {
  if (!state_ || !state_->ctx) return failed("final");
  std::vector<uint8_t> out(EVP_MAC_CTX_get_mac_size(state_->ctx.get()));
  size_t n = 0;
  if (EVP_MAC_final(state_->ctx.get(), out.data(), &n, out.size()) != 1) {
    return failed("final");
  }
  out.resize(n);
  state_.reset();
  return out;
}

bool MacEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dnsmsg
