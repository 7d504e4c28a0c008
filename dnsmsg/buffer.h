// Bounds-checked reading and writing of big-endian wire fields. A reader keeps
// its first failure and yields zeros after it, so a decoder checks once per
// record instead of after every field; a writer refuses to grow past its
// capacity in the same way. Both are plain values owned by one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dnsmsg {

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data)
      : WireReader(data, 0, data.size()) {}
  // Reads [pos, end) of data; data stays visible as a whole so that names can
  // follow compression pointers. Requires: pos <= end <= data.size().
  WireReader(std::span<const uint8_t> data, size_t pos, size_t end)
      : data_(data), pos_(pos), end_(end) {}

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U48();
  // An empty span once failed.
  std::span<const uint8_t> Bytes(size_t n);

  // Moves to an absolute position; past the end it fails.
  void Seek(size_t pos);

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t end() const { return end_; }
  size_t remaining() const { return end_ - pos_; }
  std::span<const uint8_t> data() const { return data_; }

 private:
  // True when n more octets are there; fails the reader otherwise.
  bool have(size_t n);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  explicit WireWriter(size_t capacity) : capacity_(capacity) {}

  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  // The low 48 bits of v.
  void U48(uint64_t v);
  void Bytes(std::span<const uint8_t> b);
  // Overwrites two octets already written. Requires: offset + 2 <= size().
  void PatchU16(size_t offset, uint16_t v);

  // False once a write would have passed the capacity; nothing is written
  // from then on.
  bool ok() const { return ok_; }
  size_t size() const { return buf_.size(); }
  std::vector<uint8_t> Take() && { return std::move(buf_); }

 private:
  bool room(size_t n);

  std::vector<uint8_t> buf_;
  size_t capacity_;
  bool ok_ = true;
};

}  // namespace dnsmsg
