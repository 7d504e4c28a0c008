// SPDX-License-Identifier: MIT
// Bounds-checked reading and writing of wire fields, for every layer that
// decodes bytes from outside or encodes bytes for it. Both cursors keep their
// first failure: a reader then yields zeros and empty spans, a writer writes
// nothing more, so a codec checks ok() once per record instead of after every
// field. Network (big-endian) order is the default; netlink's host-order
// fields have accessors of their own. Plain values owned by one caller; the
// definitions stay in this header so that field accesses inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace util {

// Big-endian load and store of the first N octets of b, N <= 8.
// Requires: b.size() >= N.
template <size_t N>
uint64_t LoadBigEndian(std::span<const uint8_t> b) {
  static_assert(N <= sizeof(uint64_t));
  uint64_t v = 0;
  for (size_t i = 0; i < N; ++i) v = v << 8 | b[i];
  return v;
}

// The low N octets of v.
template <size_t N>
void StoreBigEndian(std::span<uint8_t> b, uint64_t v) {
  static_assert(N <= sizeof(uint64_t));
  for (size_t i = 0; i < N; ++i) {
    b[i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
  }
}

// A big-endian 16-bit field in place, as in a message header.
// Requires: offset + 2 <= b.size().
inline uint16_t LoadU16(std::span<const uint8_t> b, size_t offset) {
  return static_cast<uint16_t>(LoadBigEndian<2>(b.subspan(offset)));
}
inline void StoreU16(std::span<uint8_t> b, size_t offset, uint16_t v) {
  StoreBigEndian<2>(b.subspan(offset), v);
}

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data)
      : WireReader(data, 0, data.size()) {}
  // Reads [pos, end) of data; data stays visible as a whole so that DNS names
  // can follow compression pointers out of the window.
  // Requires: pos <= end <= data.size().
  WireReader(std::span<const uint8_t> data, size_t pos, size_t end)
      : whole(data), at(pos), limit(end) {}

  uint8_t U8() { return static_cast<uint8_t>(big<1>()); }
  uint16_t U16() { return static_cast<uint16_t>(big<2>()); }
  uint32_t U32() { return static_cast<uint32_t>(big<4>()); }
  uint64_t U48() { return big<6>(); }

  uint16_t HostU16() { return host<uint16_t>(); }
  uint32_t HostU32() { return host<uint32_t>(); }
  int32_t HostI32() { return host<int32_t>(); }

  // An empty span once failed.
  std::span<const uint8_t> Bytes(size_t n) {
    if (!have(n)) return {};
    std::span<const uint8_t> b = whole.subspan(at, n);
    at += n;
    return b;
  }
  void Skip(size_t n) { (void)Bytes(n); }
  // Moves to an absolute position; past the end it fails.
  void Seek(size_t pos) {
    if (!good || pos > limit) {
      good = false;
      return;
    }
    at = pos;
  }

  bool ok() const { return good; }
  size_t pos() const { return at; }
  size_t end() const { return limit; }
  size_t remaining() const { return limit - at; }
  std::span<const uint8_t> data() const { return whole; }

 private:
  // True when n more octets are there; fails the reader otherwise. Written
  // as a comparison with what remains, so that no n can wrap the sum.
  bool have(size_t n) {
    if (!good || n > limit - at) {
      good = false;
      return false;
    }
    return true;
  }

  template <size_t N>
  uint64_t big() {
    if (!have(N)) return 0;
    uint64_t v = LoadBigEndian<N>(whole.subspan(at, N));
    at += N;
    return v;
  }

  template <typename T>
  T host() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (!have(sizeof(T))) return v;
    std::memcpy(&v, whole.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
  }

  std::span<const uint8_t> whole;
  size_t at = 0;
  size_t limit = 0;
  bool good = true;
};

class WireWriter {
 public:
  // The output may grow to capacity octets; a write that would pass it fails
  // the writer.
  explicit WireWriter(size_t capacity = SIZE_MAX) : capacity(capacity) {}

  void U8(uint8_t v) { big<1>(v); }
  void U16(uint16_t v) { big<2>(v); }
  void U32(uint32_t v) { big<4>(v); }
  // The low 48 bits of v.
  void U48(uint64_t v) { big<6>(v); }

  void HostU16(uint16_t v) { host(v); }
  void HostU32(uint32_t v) { host(v); }

  void Bytes(std::span<const uint8_t> b) {
    if (room(b.size())) out.insert(out.end(), b.begin(), b.end());
  }
  void Zeros(size_t n) {
    if (room(n)) out.resize(out.size() + n);
  }

  // Overwrite octets already written, as for a length known only once what
  // it counts is in. Out of range, or once failed, they do nothing.
  void PatchU16(size_t offset, uint16_t v) {
    if (patchable(offset, sizeof v)) StoreU16(out, offset, v);
  }
  void PatchHostU32(size_t offset, uint32_t v) {
    if (patchable(offset, sizeof v))
      std::memcpy(out.data() + offset, &v, sizeof v);
  }

  // Saves reallocations when the caller knows roughly how much comes.
  void Reserve(size_t n) { out.reserve(n); }

  // False once a write would have passed the capacity; nothing is written
  // from then on.
  bool ok() const { return good; }
  size_t size() const { return out.size(); }
  std::vector<uint8_t> Take() && { return std::move(out); }

 private:
  bool room(size_t n) {
    if (!good || n > capacity - out.size()) {
      good = false;
      return false;
    }
    return true;
  }
  bool patchable(size_t offset, size_t n) const {
    return good && offset <= out.size() && out.size() - offset >= n;
  }

  template <size_t N>
  void big(uint64_t v) {
    if (!room(N)) return;
    uint8_t b[N];
    StoreBigEndian<N>(b, v);
    out.insert(out.end(), b, b + N);
  }

  template <typename T>
  void host(T v) {
    if (!room(sizeof(T))) return;
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }

  std::vector<uint8_t> out;
  size_t capacity;
  bool good = true;
};

}  // namespace util
