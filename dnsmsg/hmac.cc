// SPDX-License-Identifier: MIT
#include "dnsmsg/hmac.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <variant>

namespace dnsmsg {
namespace {

// Computes an HMAC incrementally through nettle. Create picks the context type for the hash and
// keys it, Add feeds message octets into that context, and Finish writes the digest and frees the
// state. Calls therefore run Create, then Add as often as needed, then Finish once; after that, or
// after being moved from, an Hmac holds no state and both calls return an error. MacEqual stands
// apart and compares two finished MACs.
util::Status failed(const char* step) {
  return util::Errorf("dns: hmac %s failed", step);
}

// SHA-224 and SHA-384 run on the state of SHA-256 and SHA-512 and differ only
// in their initial values and digest length, so four context types cover the
// six hashes.
using Context =
    std::variant<hmac_md5_ctx, hmac_sha1_ctx, hmac_sha256_ctx, hmac_sha512_ctx>;

}  // namespace

// The hash is kept beside the context because the context type alone cannot tell SHA-224 from
// SHA-256, or SHA-384 from SHA-512, when Finish chooses the digest.
struct Hmac::State {
  HashAlgorithm hash;
  Context ctx;
};

Hmac::Hmac(std::unique_ptr<State> state) : state(std::move(state)) {}
// These are defaulted here, not in the header, because unique_ptr needs the complete State type to
// delete it.
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() = default;

util::Result<Hmac> Hmac::Create(HashAlgorithm hash,
                                std::span<const uint8_t> key) {
  auto state = std::make_unique<State>();
  state->hash = hash;
  // The library reads no octet of an empty key, so its pointer may be null.
  const uint8_t* k = key.data();
  size_t n = key.size();
  switch (hash) {
    case HashAlgorithm::MD5:
      hmac_md5_set_key(&state->ctx.emplace<hmac_md5_ctx>(), n, k);
      break;
    case HashAlgorithm::SHA1:
      hmac_sha1_set_key(&state->ctx.emplace<hmac_sha1_ctx>(), n, k);
      break;
    // Keys the SHA-256 context type with SHA-224's initial values. Finish must take the same type
    // out of the variant, or std::get throws.
    case HashAlgorithm::SHA224:
      hmac_sha224_set_key(&state->ctx.emplace<hmac_sha256_ctx>(), n, k);
      break;
    case HashAlgorithm::SHA256:
      hmac_sha256_set_key(&state->ctx.emplace<hmac_sha256_ctx>(), n, k);
      break;
    case HashAlgorithm::SHA384:
      hmac_sha384_set_key(&state->ctx.emplace<hmac_sha512_ctx>(), n, k);
      break;
    case HashAlgorithm::SHA512:
      hmac_sha512_set_key(&state->ctx.emplace<hmac_sha512_ctx>(), n, k);
      break;
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    default:
      return failed("init");
  }
  return Hmac(std::move(state));
}

util::Status Hmac::Add(std::span<const uint8_t> data) {
  if (!state) return failed("update");
  // An empty span leaves the MAC unchanged and may carry a null pointer, so the library is not
  // called.
  if (data.empty()) return {};
  // The context type alone picks the update: SHA-224 and SHA-384 update as
  // SHA-256 and SHA-512 do.
  std::visit(
      [&](auto& ctx) {
        using T = std::decay_t<decltype(ctx)>;
        if constexpr (std::is_same_v<T, hmac_md5_ctx>) {
          hmac_md5_update(&ctx, data.size(), data.data());
        } else if constexpr (std::is_same_v<T, hmac_sha1_ctx>) {
          hmac_sha1_update(&ctx, data.size(), data.data());
        } else if constexpr (std::is_same_v<T, hmac_sha256_ctx>) {
          hmac_sha256_update(&ctx, data.size(), data.data());
        } else {
          hmac_sha512_update(&ctx, data.size(), data.data());
        }
      },
      state->ctx);
  return {};
}

util::Result<std::vector<uint8_t>> Hmac::Finish() {
  if (!state) return failed("final");
  std::vector<uint8_t> out;
  Context& c = state->ctx;
  switch (state->hash) {
    case HashAlgorithm::MD5:
      out.resize(MD5_DIGEST_SIZE);
      hmac_md5_digest(&std::get<hmac_md5_ctx>(c), out.size(), out.data());
      break;
    case HashAlgorithm::SHA1:
      out.resize(SHA1_DIGEST_SIZE);
      hmac_sha1_digest(&std::get<hmac_sha1_ctx>(c), out.size(), out.data());
      break;
    // Writes 28 octets from the context that SHA-256 also uses, where SHA-256 itself would write
    // 32.
    case HashAlgorithm::SHA224:
      out.resize(SHA224_DIGEST_SIZE);
      hmac_sha224_digest(&std::get<hmac_sha256_ctx>(c), out.size(), out.data());
      break;
    case HashAlgorithm::SHA256:
      out.resize(SHA256_DIGEST_SIZE);
      hmac_sha256_digest(&std::get<hmac_sha256_ctx>(c), out.size(), out.data());
      break;
    case HashAlgorithm::SHA384:
      out.resize(SHA384_DIGEST_SIZE);
      hmac_sha384_digest(&std::get<hmac_sha512_ctx>(c), out.size(), out.data());
      break;
    case HashAlgorithm::SHA512:
      out.resize(SHA512_DIGEST_SIZE);
      hmac_sha512_digest(&std::get<hmac_sha512_ctx>(c), out.size(), out.data());
      break;
  }
  // Dropping the state makes a later Add or Finish fail instead of starting a second message under
  // the same key.
  state.reset();
  return out;
}

bool MacEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The comparison below takes one length for both buffers, so 16 octets against 32 must be
  // settled here.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

}  // namespace dnsmsg
