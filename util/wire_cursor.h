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
      : data_(data), pos_(pos), end_(end) {}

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
    std::span<const uint8_t> b = data_.subspan(pos_, n);
    pos_ += n;
    return b;
  }
  void Skip(size_t n) { (void)Bytes(n); }
  // Moves to an absolute position; past the end it fails.
  void Seek(size_t pos) {
    if (!ok_ || pos > end_) {
      ok_ = false;
      return;
    }
    pos_ = pos;
  }

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t end() const { return end_; }
  size_t remaining() const { return end_ - pos_; }
  std::span<const uint8_t> data() const { return data_; }

 private:
  // True when n more octets are there; fails the reader otherwise. Written
  // as a comparison with what remains, so that no n can wrap the sum.
  bool have(size_t n) {
    if (!ok_ || n > end_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }

  template <size_t N>
  uint64_t big() {
    if (!have(N)) return 0;
    uint64_t v = LoadBigEndian<N>(data_.subspan(pos_, N));
    pos_ += N;
    return v;
  }

  template <typename T>
  T host() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (!have(sizeof(T))) return v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  // The output may grow to capacity octets; a write that would pass it fails
  // the writer.
  explicit WireWriter(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  void U8(uint8_t v) { big<1>(v); }
  void U16(uint16_t v) { big<2>(v); }
  void U32(uint32_t v) { big<4>(v); }
  // The low 48 bits of v.
  void U48(uint64_t v) { big<6>(v); }

  void HostU16(uint16_t v) { host(v); }
  void HostU32(uint32_t v) { host(v); }

  void Bytes(std::span<const uint8_t> b) {
    if (room(b.size())) buf_.insert(buf_.end(), b.begin(), b.end());
  }
  void Zeros(size_t n) {
    if (room(n)) buf_.resize(buf_.size() + n);
  }

  // Overwrite octets already written, as for a length known only once what
  // it counts is in. Out of range, or once failed, they do nothing.
  void PatchU16(size_t offset, uint16_t v) {
    if (patchable(offset, sizeof v)) StoreU16(buf_, offset, v);
  }
  void PatchHostU32(size_t offset, uint32_t v) {
    if (patchable(offset, sizeof v))
      std::memcpy(buf_.data() + offset, &v, sizeof v);
  }

  // Saves reallocations when the caller knows roughly how much comes.
  void Reserve(size_t n) { buf_.reserve(n); }

  // False once a write would have passed the capacity; nothing is written
  // from then on.
  bool ok() const { return ok_; }
  size_t size() const { return buf_.size(); }
  std::vector<uint8_t> Take() && { return std::move(buf_); }

 private:
  bool room(size_t n) {
    if (!ok_ || n > capacity_ - buf_.size()) {
      ok_ = false;
      return false;
    }
    return true;
  }
  bool patchable(size_t offset, size_t n) const {
    return ok_ && offset <= buf_.size() && buf_.size() - offset >= n;
  }

  template <size_t N>
  void big(uint64_t v) {
    if (!room(N)) return;
    uint8_t b[N];
    StoreBigEndian<N>(b, v);
    buf_.insert(buf_.end(), b, b + N);
  }

  template <typename T>
  void host(T v) {
    if (!room(sizeof(T))) return;
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    buf_.insert(buf_.end(), b, b + sizeof(T));
  }

  std::vector<uint8_t> buf_;
  size_t capacity_;
  bool ok_ = true;
};

}  // namespace util
