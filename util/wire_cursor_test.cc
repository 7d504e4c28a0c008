// SPDX-License-Identifier: MIT
#include "util/wire_cursor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

namespace util {
namespace {

using Bytes = std::vector<uint8_t>;

// Exercises both cursors on small buffers, where each expected octet can be counted by hand. The
// reader tests take fields from this sample and check value, position and ok() together. The
// writer tests build a buffer, then move it out with Take() and compare it whole. Failure is
// tested as a lasting state: after the first field that does not fit, later calls must neither
// read, write nor recover.
const Bytes SAMPLE = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// Host-order expectations are chosen by this, so the tests hold on machines of either byte order.
constexpr bool LITTLE = std::endian::native == std::endian::little;

TEST(WireReaderTest, ReadsFieldsInEitherOrder) {
  struct Case {
    const char* name;
    std::function<uint64_t(WireReader*)> read;
    uint64_t want;
    size_t pos;
  };
  const Case cases[] = {
      {"U8", [](WireReader* r) { return r->U8(); }, 0x01, 1},
      {"U16", [](WireReader* r) { return r->U16(); }, 0x0102, 2},
      {"U32", [](WireReader* r) { return r->U32(); }, 0x01020304, 4},
      {"U48", [](WireReader* r) { return r->U48(); }, 0x010203040506, 6},
      {"HostU16", [](WireReader* r) { return r->HostU16(); },
       LITTLE ? 0x0201 : 0x0102, 2},
      {"HostU32", [](WireReader* r) { return r->HostU32(); },
       LITTLE ? 0x04030201 : 0x01020304, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(SAMPLE);
    EXPECT_EQ(c.read(&r), c.want);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.pos(), c.pos);
  }
}

TEST(WireReaderTest, HostI32KeepsTheSign) {
  const Bytes minusTwo = {0xFE, 0xFF, 0xFF, 0xFF};
  const Bytes bigEndianMinusTwo = {0xFF, 0xFF, 0xFF, 0xFE};
  // Both arrays are the same 32-bit -2, laid out for one byte order each.
  WireReader r(LITTLE ? minusTwo : bigEndianMinusTwo);
  EXPECT_EQ(r.HostI32(), -2);
}

TEST(WireReaderTest, FirstShortReadSticks) {
  // U32 needs four octets and finds three. The position must stay at 0, as a short read consumes
  // nothing.
  WireReader r(std::span<const uint8_t>(SAMPLE).first(3));
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.pos(), 0u);
  // The three octets are still there, but a failed reader reads nothing.
  EXPECT_EQ(r.U8(), 0u);
  EXPECT_EQ(r.HostU16(), 0u);
  EXPECT_TRUE(r.Bytes(1).empty());
  // Position 0 is valid, yet seeking there must not revive a failed reader.
  r.Seek(0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.pos(), 0u);
}

TEST(WireReaderTest, LengthsNearTheTopDoNotWrap) {
  for (size_t n : {SIZE_MAX, SIZE_MAX - 1, SAMPLE.size() + 1}) {
    SCOPED_TRACE(n);
    WireReader r(SAMPLE);
    // Moves the position to 1, so that position + SIZE_MAX would wrap to 0 and pass a check
    // written as a sum. Compared with the 7 octets remaining, each n is refused.
    r.U8();
    EXPECT_TRUE(r.Bytes(n).empty());
    EXPECT_FALSE(r.ok());
  }
}

TEST(WireReaderTest, WindowEndsReadsButNotTheView) {
  WireReader r(SAMPLE, 2, 5);
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ(r.data().size(), SAMPLE.size());
  std::span<const uint8_t> b = r.Bytes(3);
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0x03, 0x04, 0x05}));
  // The sample does hold an octet at index 5, but the window [2, 5) ends before it.
  EXPECT_EQ(r.U8(), 0u);
  EXPECT_FALSE(r.ok());
}

TEST(WireReaderTest, SeekStaysInsideTheWindow) {
  struct Case {
    const char* name;
    size_t to;
    bool ok;
  };
  // Only the upper bound counts: 0 lies before the window's start at 2 and is still allowed, as
  // following a pointer backwards requires. The end itself is a valid position with nothing left
  // to read.
  const Case cases[] = {
      {"start", 0, true},
      {"end", 5, true},
      {"past end", 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(SAMPLE, 2, 5);
    r.Seek(c.to);
    EXPECT_EQ(r.ok(), c.ok);
    // A refused seek leaves the position where it was, at 2.
    EXPECT_EQ(r.pos(), c.ok ? c.to : 2);
  }
}

TEST(WireWriterTest, WritesFieldsInEitherOrder) {
  WireWriter w;
  w.U8(0x01);
  w.U16(0x0203);
  w.U32(0x04050607);
  w.U48(0xFFFF08090A0B0C0D);  // only the low 48 bits go out
  w.Bytes(Bytes{0x0E});
  w.Zeros(2);
  w.HostU16(0x1011);
  w.HostU32(0x12131415);
  ASSERT_TRUE(w.ok());
  Bytes want = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x00, 0x00};
  const Bytes host16 = LITTLE ? Bytes{0x11, 0x10} : Bytes{0x10, 0x11};
  const Bytes host32 =
      LITTLE ? Bytes{0x15, 0x14, 0x13, 0x12} : Bytes{0x12, 0x13, 0x14, 0x15};
  want.insert(want.end(), host16.begin(), host16.end());
  want.insert(want.end(), host32.begin(), host32.end());
  // Take() can be called only on an rvalue, hence the move; w is not used afterwards.
  EXPECT_EQ(std::move(w).Take(), want);
}

TEST(WireWriterTest, WriteThatWouldPassCapacityFailsAndSticks) {
  struct Case {
    const char* name;
    std::function<void(WireWriter*)> overflow;
  };
  const Case cases[] = {
      {"U16", [](WireWriter* w) { w->U16(0xFFFF); }},
      {"U32", [](WireWriter* w) { w->U32(0xFFFFFFFF); }},
      {"U48", [](WireWriter* w) { w->U48(0xFFFFFFFFFFFF); }},
      {"HostU32", [](WireWriter* w) { w->HostU32(0xFFFFFFFF); }},
      {"Bytes",
       [](WireWriter* w) {
         w->Bytes(Bytes{1, 2});
       }},
      {"Zeros", [](WireWriter* w) { w->Zeros(SIZE_MAX); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With room for two octets and one used, each overflow asks for at least two. Zeros(SIZE_MAX)
    // also checks the arithmetic, since 1 + SIZE_MAX would wrap to 0.
    WireWriter w(2);
    w.U8(0xAA);
    c.overflow(&w);
    EXPECT_FALSE(w.ok());
    // One octet of room is left, and still nothing more is written.
    w.U8(0xBB);
    w.PatchU16(0, 0x1234);
    EXPECT_EQ(std::move(w).Take(), Bytes{0xAA});
  }
}

TEST(WireWriterTest, PatchesOnlyWhatIsWritten) {
  struct Case {
    const char* name;
    size_t offset;
    Bytes want;
  };
  const Case cases[] = {
      {"first", 0, {0x12, 0x34, 0x00}},
      {"last two", 1, {0x00, 0x12, 0x34}},
      {"one past", 2, {0x00, 0x00, 0x00}},
      {"beyond", SIZE_MAX, {0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireWriter w;
    w.Zeros(3);
    w.PatchU16(c.offset, 0x1234);
    // A patch that does not fit is ignored without failing the writer, unlike a write past the
    // capacity. At offset 2 only 3 - 2 = 1 octet is left for a two-octet value. SIZE_MAX is
    // rejected by comparing the offset with the size before subtracting.
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(std::move(w).Take(), c.want);
  }
  WireWriter w;
  w.Zeros(4);
  w.PatchHostU32(0, 0x01020304);
  // The reader only views the vector from Take(), a temporary that lives until this full
  // expression ends, so the value is read within it. Writing and reading both use host order, so
  // the result is the same on any machine.
  EXPECT_EQ(WireReader(std::move(w).Take()).HostU32(), 0x01020304u);
}

TEST(WireFieldTest, LoadsAndStoresInPlace) {
  Bytes b = {0xAA, 0xBB, 0xCC};
  // Offset 1 is the last that fits in three octets: 0xBB << 8 | 0xCC is 0xBBCC.
  EXPECT_EQ(LoadU16(b, 1), 0xBBCC);
  StoreU16(b, 0, 0x0102);
  EXPECT_EQ(b, (Bytes{0x01, 0x02, 0xCC}));
}

}  // namespace
}  // namespace util
