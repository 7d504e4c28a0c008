/*
 * Reads and writes big-endian integers and raw octets within fixed bounds. Reads pass through
 * have() and appends through room(), and the first that does not fit clears ok_. From then on
 * reads give zero or an empty span and appends do nothing, so a zero means something only while
 * ok_ holds.
 */
#include "dnsmsg/buffer.h"

namespace dnsmsg {
namespace {

constexpr unsigned BITS_PER_OCTET = 8;
constexpr uint8_t OCTET_MASK = 0xFF;
constexpr size_t U16_OCTETS = 2;
constexpr size_t U32_OCTETS = 4;
constexpr size_t U48_OCTETS = 6;

}  // namespace

// Comparing with the space left avoids the overflow that pos_ + n could have. It relies on pos_
// never passing end_, which Seek and the reads preserve.
bool WireReader::have(size_t n) {
  if (!ok_ || n > end_ - pos_) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t WireReader::U8() {
  if (!have(1)) return 0;
  return data_[pos_++];
}

uint16_t WireReader::U16() {
  if (!have(U16_OCTETS)) return 0;
  uint16_t v =
      static_cast<uint16_t>(data_[pos_] << BITS_PER_OCTET | data_[pos_ + 1]);
  pos_ += U16_OCTETS;
  return v;
}

uint32_t WireReader::U32() {
  if (!have(U32_OCTETS)) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < U32_OCTETS; ++i)
    v = v << BITS_PER_OCTET | data_[pos_ + i];
  pos_ += U32_OCTETS;
  return v;
}

uint64_t WireReader::U48() {
  if (!have(U48_OCTETS)) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < U48_OCTETS; ++i)
    v = v << BITS_PER_OCTET | data_[pos_ + i];
  pos_ += U48_OCTETS;
  return v;
}

// The result points into the reader's own data and is not a copy, so it is valid only as long as
// that data. An empty span may mean n was 0 or the read failed.
std::span<const uint8_t> WireReader::Bytes(size_t n) {
  if (!have(n)) return {};
  std::span<const uint8_t> b = data_.subspan(pos_, n);
  pos_ += n;
  return b;
}

// Moves either way, and end_ itself is allowed. It cannot revive a reader that has failed.
void WireReader::Seek(size_t pos) {
  if (!ok_ || pos > end_) {
    ok_ = false;
    return;
  }
  pos_ = pos;
}

// Checked for the whole value before its first octet, so a number is never written in part.
bool WireWriter::room(size_t n) {
  if (!ok_ || n > capacity_ - buf_.size()) {
    ok_ = false;
    return false;
  }
  return true;
}

void WireWriter::U8(uint8_t v) {
  if (room(1)) buf_.push_back(v);
}

void WireWriter::U16(uint16_t v) {
  if (!room(U16_OCTETS)) return;
  buf_.push_back(static_cast<uint8_t>(v >> BITS_PER_OCTET));
  buf_.push_back(static_cast<uint8_t>(v & OCTET_MASK));
}

void WireWriter::U32(uint32_t v) {
  if (!room(U32_OCTETS)) return;
  // The exit test sits inside the loop because shift is unsigned: after 24, 16, 8 and 0 another
  // subtraction would wrap round, not go negative.
  for (unsigned shift = (U32_OCTETS - 1) * BITS_PER_OCTET;;
       shift -= BITS_PER_OCTET) {
    buf_.push_back(static_cast<uint8_t>(v >> shift & OCTET_MASK));
    if (shift == 0) break;
  }
}

// Starts at shift 40, so the top 16 bits of v are not written.
void WireWriter::U48(uint64_t v) {
  if (!room(U48_OCTETS)) return;
  for (unsigned shift = (U48_OCTETS - 1) * BITS_PER_OCTET;;
       shift -= BITS_PER_OCTET) {
    buf_.push_back(static_cast<uint8_t>(v >> shift & OCTET_MASK));
    if (shift == 0) break;
  }
}

void WireWriter::Bytes(std::span<const uint8_t> b) {
  if (room(b.size())) buf_.insert(buf_.end(), b.begin(), b.end());
}

// Overwrites two octets already written and never grows the buffer. With 10 octets, offset 8 is
// the last that fits; a later one changes nothing and leaves ok_ as it was.
void WireWriter::PatchU16(size_t offset, uint16_t v) {
  if (!ok_ || offset > buf_.size() || buf_.size() - offset < U16_OCTETS) return;
  buf_[offset] = static_cast<uint8_t>(v >> BITS_PER_OCTET);
  buf_[offset + 1] = static_cast<uint8_t>(v & OCTET_MASK);
}

}  // namespace dnsmsg
