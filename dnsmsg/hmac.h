// SPDX-License-Identifier: MIT
// HMAC over the hashes that TSIG names, and a constant-time comparison. The
// only place that sees the crypto library; a Hmac belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/status.h"

namespace dnsmsg {

enum class HashAlgorithm { MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

class Hmac {
 public:
  // Errors never quote the key.
  static util::Result<Hmac> Create(HashAlgorithm hash,
                                   std::span<const uint8_t> key);

  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;
  ~Hmac();

  util::Status Add(std::span<const uint8_t> data);
  // The full MAC. The Hmac is spent afterwards.
  util::Result<std::vector<uint8_t>> Finish();

 private:
  struct State;
  explicit Hmac(std::unique_ptr<State> state);

  std::unique_ptr<State> state;
};

// Equal length and equal octets; the octets are compared over their whole
// length whatever they hold.
bool MacEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace dnsmsg
