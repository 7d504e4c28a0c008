// SPDX-License-Identifier: MIT
#include "dnsmsg/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil.h"

namespace dnsmsg {
namespace {

// Test vectors are written as hex text.
constexpr auto hex = util::HexBytes;

// Takes a by value, so a shared prefix such as oneQuestion is copied and stays unchanged from case
// to case.
std::vector<uint8_t> operator+(std::vector<uint8_t> a,
                               const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Encodes to 29 octets: 12 of header, 13 for the name, 4 for type and class. The offsets expected
// in the layout test rely on this.
Message soaQuery() {
  Message m;
  m.id = 0x1234;
  m.rd = true;
  m.question.push_back({"example.org.", TYPE_SOA, CLASS_IN});
  return m;
}

// RD is the only flag set, hence 0100 in the second header word.
TEST(WireTest, EncodesSoaQuery) {
  util::Result<std::vector<uint8_t>> wire = Encode(soaQuery());
  ASSERT_OK(wire.status());
  EXPECT_EQ(*wire, hex("1234 0100 0001 0000 0000 0000"
                       "07 6578616d706c65 03 6f7267 00 0006 0001"));
}

// The opcode sits above bit 11, which gives 2800. The owner is spelled out in both records because
// the encoder writes no pointers, and empty data still gets its RDLENGTH of 0000.
TEST(WireTest, EncodesUpdateHeaderAndRecords) {
  Message m;
  m.id = 0xBEEF;
  m.opcode = OPCODE_UPDATE;
  m.question.push_back({"zone.", TYPE_SOA, CLASS_IN});
  m.authority.push_back({"h.zone.", TYPE_ANY, CLASS_ANY, 0, RawData{}});
  m.authority.push_back(
      {"h.zone.", TYPE_A, CLASS_IN, 60, RawData{192, 0, 2, 10}});
  util::Result<std::vector<uint8_t>> wire = Encode(m);
  ASSERT_OK(wire.status());
  EXPECT_EQ(*wire,
            hex("beef 2800 0001 0000 0002 0000"
                "04 7a6f6e65 00 0006 0001"
                "01 68 04 7a6f6e65 00 00ff 00ff 00000000 0000"
                "01 68 04 7a6f6e65 00 0001 0001 0000003c 0004 c000020a"));
}

// With each flag set and opcode and rcode at their 4-bit maximum, the flags word is FFFF, so a bit
// lost on either side shows. The records cover each data alternative, including raw data.
Message everything() {
  Message m;
  m.id = 0xFFFF;
  m.qr = m.aa = m.tc = m.rd = m.ra = m.z = m.ad = m.cd = true;
  m.opcode = 15;
  m.rcode = 15;
  m.question.push_back({"example.org.", TYPE_SOA, CLASS_IN});
  m.answer.push_back({"example.org.", TYPE_SOA, CLASS_IN, 3600,
                      SOAData{"ns1.example.org.", "hostmaster.example.org.",
                              2024030501, 7200, 900, 1209600, 4294967295}});
  m.answer.push_back(
      {"host.example.org.", TYPE_AAAA, CLASS_IN, 60,
       RawData{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}});
  // An A record without data, as an UPDATE uses for deletion: the decoder must take length 0 as
  // well as 4.
  m.authority.push_back(
      {"host.example.org.", TYPE_A, CLASS_NONE, 0, RawData{}});
  // Type 11 has no layout of its own, so its data must come back as raw octets.
  m.authority.push_back({"x.", 11, 3, 7, RawData{0x01, 0x02, 0xAB}});
  // The top octet of this TTL must stay zero: the decoder adds it to the rcode, which would then
  // no longer be 15. The second option has no data, to cover a length of zero.
  m.additional.push_back({".", TYPE_OPT, 1232, 0x00008000,
                          OPTData{{{10, {1, 2, 3, 4, 5, 6, 7, 8}}, {12, {}}}}});
  // Time Signed is the largest value that 48 bits hold; one more is refused by the encoder.
  m.additional.push_back({"key.example.", TYPE_TSIG, CLASS_ANY, 0,
                          TSIGData{"hmac-sha256.",
                                   0xFFFFFFFFFFFF,
                                   300,
                                   std::vector<uint8_t>(32, 0xA5),
                                   0x1234,
                                   18,
                                   {0, 0, 0x65, 0xE7, 0x18, 0x5D}}});
  return m;
}

// Each message must already be in the form Decode returns, with names escaped its way and an rcode
// that agrees with any OPT record, or the comparison fails though the bytes are right.
TEST(WireTest, RoundTrips) {
  static const struct {
    const char* name;
    Message m;
  } cases[] = {
      {"soa query", soaQuery()},
      {"empty message", Message{}},
      {"every field and layout", everything()},
      {"escaped names",
       [] {
         Message m;
         // The first label holds a dot, a space and a semicolon as data, so an escaped dot must
         // not end the label.
         m.question.push_back(
             {"\\001\\.a\\ b\\;c.\\\\\\@\\(\\)\\\"\\'.example.", 1, 1});
         // Octets 255 and 0 have no printable form and must come back as three decimal digits; the
         // zero must not be taken for the root label or the end of a string.
         m.answer.push_back(
             {"\\255\\000.", TYPE_A, CLASS_IN, 1, RawData{1, 2, 3, 4}});
         return m;
       }()},
      {"extended rcode from OPT",
       [] {
         Message m;
         m.qr = true;
         // The header carries only the low four bits, 2. The OPT TTL 0x01000000 shifted right by
         // 24 gives 1, which becomes 16 above them, so decoding yields 18 again.
         m.rcode = 16 | 2;  // BADSIG's 16 above the header's SERVFAIL bits
         m.additional.push_back({".", TYPE_OPT, 512, 0x01000000, OPTData{}});
         return m;
       }()},
      {"unsigned TSIG record",
       [] {
         // MAC and other data are both empty, so each is written as a bare zero length.
         Message m;
         m.additional.push_back(
             {"Key.", TYPE_TSIG, CLASS_ANY, 0,
              TSIGData{"hmac-md5.sig-alg.reg.int.", 1, 300, {}, 7, 0, {}}});
         return m;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<uint8_t>> wire = Encode(c.m);
    ASSERT_OK(wire.status());
    util::Result<Message> back = Decode(*wire);
    ASSERT_OK(back.status());
    EXPECT_TRUE(*back == c.m);
  }
}

// Unlike the round trips, these names change: different spellings of the same octets come back as
// one. \065 is decimal, so it is the letter A, while the third input has a real control octet
// after its backslash. The root has no labels, and readName supplies its dot.
TEST(WireTest, DecodingNormalisesEscapes) {
  static const struct {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"unneeded decimal escape", "\\065b.", "Ab."},
      {"unneeded plain escape", "\\a.", "a."},
      {"control octet by character escape", "a\\\007.", "a\\007."},
      {"root", ".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.question.push_back({c.in, TYPE_A, CLASS_IN});
    util::Result<std::vector<uint8_t>> wire = Encode(m);
    ASSERT_OK(wire.status());
    util::Result<Message> back = Decode(*wire);
    ASSERT_OK(back.status());
    EXPECT_EQ(back->question[0].name, c.out);
  }
}

// c00c points to offset 12, the question's name. The pointers inside the SOA data lead outside
// that record's data, which works because its reader still sees the whole message. RDLENGTH 0026
// is 38: 5 and 13 octets for the shortened names, 20 for the numbers. Reading must resume after
// each first pointer, or the numbers would be misread.
TEST(WireTest, FollowsCompressionPointers) {
  std::vector<uint8_t> wire =
      hex("1234 8180 0001 0001 0000 0000"
          "07 6578616d706c65 03 6f7267 00 0006 0001"  // example.org. at 12
          "c00c 0006 0001 00000e10 0026"
          "02 6e73 c00c"                  // ns.example.org.
          "0a 686f73746d6173746572 c00c"  // hostmaster.example.org.
          "00000001 00000002 00000003 00000004 00000005");
  DecodeLayout layout;
  util::Result<Message> m = Decode(wire, &layout);
  ASSERT_OK(m.status());
  ASSERT_EQ(m->answer.size(), 1u);
  EXPECT_EQ(m->answer[0].name, "example.org.");
  EXPECT_TRUE(m->answer[0].data ==
              RData(SOAData{"ns.example.org.", "hostmaster.example.org.", 1, 2,
                            3, 4, 5}));
  EXPECT_TRUE(m->qr && m->rd && m->ra);
  // ARCOUNT is zero, so no record start is noted.
  EXPECT_EQ(layout.lastAdditionalOffset, 0u);
}

// Two records are needed to show that the offset is that of the last one, not the first.
TEST(WireTest, ReportsWhereTheLastAdditionalRecordStarts) {
  Message m = soaQuery();
  m.additional.push_back({"a.", TYPE_A, CLASS_IN, 0, RawData{}});
  m.additional.push_back({"b.", TYPE_A, CLASS_IN, 0, RawData{}});
  util::Result<std::vector<uint8_t>> wire = Encode(m);
  ASSERT_OK(wire.status());
  DecodeLayout layout;
  util::Result<Message> back = Decode(*wire, &layout);
  ASSERT_OK(back.status());
  // Header 12, question 17, first record 3 + 10.
  EXPECT_EQ(layout.lastAdditionalOffset, 12u + 17u + 13u);
}

TEST(WireTest, RejectsHostileDatagrams) {
  const std::vector<uint8_t> oneQuestion = hex("0001 0000 0001 0000 0000 0000");
  const std::vector<uint8_t> oneAnswer = hex("0001 8000 0000 0001 0000 0000");
  // Four labels of 64 octets with their lengths make 256, over the limit before the root label is
  // counted.
  std::vector<uint8_t> longName = oneQuestion;
  for (int i = 0; i < 4; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  // Ends the question properly, so that the name's length is its only fault.
  longName = longName + hex("00 0001 0001");
  // To reach the check it is named for, a case must first pass the count check: at least 5 octets
  // per question and 11 per record. In "pointer back into its own name" the pointer at 16 leads
  // back to 12, but reading may then go no further than 16, so it stops there instead of looping.
  // In "SOA name past rdata" the missing octets do follow in the datagram, yet the record's
  // two-octet data ends the name.
  static const struct {
    const char* name;
    std::vector<uint8_t> wire;
    const char* error;
  } cases[] = {
      {"empty", {}, "dns: truncated header"},
      {"truncated header", hex("0001 0000 0000 0000 0000 00"),
       "dns: truncated header"},
      {"question count without question", oneQuestion,
       "dns: counts exceed message size"},
      {"answer count beyond datagram",
       hex("0001 8000 0000 ffff 0000 0000 00 0001 0001"),
       "dns: counts exceed message size"},
      {"additional count beyond datagram",
       hex("0001 8000 0000 0001 0000 0001 00 0001 0001 00000000 0000"),
       "dns: counts exceed message size"},
      {"truncated question", oneQuestion + hex("01 61 00 0001"),
       "dns: truncated question"},
      {"label past end", oneQuestion + hex("05 6162 00 00"),
       "dns: truncated name"},
      {"name without end", oneQuestion + hex("01 61 01 62 01"),
       "dns: truncated name"},
      {"label type 0x40", oneQuestion + hex("41 61 00 0001 0001"),
       "dns: bad label type"},
      {"label type 0x80", oneQuestion + hex("81 61 00 0001 0001"),
       "dns: bad label type"},
      {"self pointer", oneQuestion + hex("c00c 0001 0001"),
       "dns: bad compression pointer"},
      {"forward pointer", oneQuestion + hex("c00e 00 0001 0001"),
       "dns: bad compression pointer"},
      {"pointer loop",
       hex("0001 0000 0002 0000 0000 0000 c00e 0001 0001 c00c 0001 0001"),
       "dns: bad compression pointer"},
      {"pointer back into its own name",
       oneQuestion + hex("03 61 c0 0c c00c 0001 0001"),
       "dns: bad compression pointer"},
      {"pointer cut off", oneQuestion + hex("01 61 01 62 01 63 c0"),
       "dns: truncated name"},
      {"name over 255 octets", longName, "dns: name too long"},
      {"truncated record", oneAnswer + hex("01 61 00 0001 0001 00000000"),
       "dns: truncated record"},
      {"rdlength past end", oneAnswer + hex("00 0001 0001 00000000 0004 0102"),
       "dns: truncated rdata"},
      {"A with 3 octets", oneAnswer + hex("00 0001 0001 00000000 0003 010203"),
       "dns: bad rdata"},
      {"AAAA with 4 octets",
       oneAnswer + hex("00 001c 0001 00000000 0004 01020304"),
       "dns: bad rdata"},
      {"SOA with short rdata",
       oneAnswer + hex("00 0006 0001 00000000 0004 00 00 0102"),
       "dns: bad rdata"},
      {"SOA with extra octet",
       oneAnswer +
           hex("00 0006 0001 00000000 0017 00 00 00000001 00000002 00000003 "
               "00000004 00000005 ff"),
       "dns: bad rdata"},
      {"SOA name past rdata",
       oneAnswer + hex("00 0006 0001 00000000 0002 03 6162 63 00"),
       "dns: truncated name"},
      {"TSIG with short rdata",
       oneAnswer + hex("00 00fa 00ff 00000000 0009 00 000065e7185d 012c"),
       "dns: bad rdata"},
      {"TSIG MAC past rdata",
       oneAnswer +
           hex("00 00fa 00ff 00000000 000d 00 000065e7185d 012c 0010 aabbcc"),
       "dns: bad rdata"},
      {"OPT option past rdata",
       oneAnswer + hex("00 0029 0200 00000000 0004 0001 0005"),
       "dns: bad rdata"},
      {"trailing data", hex("0001 8000 0000 0000 0000 0000 00"),
       "dns: trailing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<Message> m = Decode(c.wire);
    ASSERT_FALSE(m.ok());
    // The exact text matters, since it shows which check refused the input; a case caught by an
    // earlier check would otherwise pass unnoticed.
    EXPECT_EQ(m.status().message(), c.error);
  }
}

TEST(WireTest, RejectsUnencodableMessages) {
  auto withQuestion = [](std::string name) {
    Message m;
    m.question.push_back({std::move(name), TYPE_SOA, CLASS_IN});
    return m;
  };
  auto withRecord = [](RR rr) {
    Message m;
    m.answer.push_back(std::move(rr));
    return m;
  };
  // Limits are passed by the least step where one field is at fault: a 64-octet label, a time of 2
  // to the 48th, data of 65536 octets. "relative name" fails for want of its final dot.
  static const struct {
    const char* name;
    Message m;
    const char* error;
  } cases[] = {
      {"empty label", withQuestion("a..b."), "dns: bad rdata"},
      {"leading dot", withQuestion(".a."), "dns: bad rdata"},
      {"64-octet label", withQuestion(std::string(64, 'x') + ".example."),
       "dns: bad rdata"},
      {"relative name", withQuestion("example"), "dns: bad rdata"},
      {"bad owner", withRecord({"a..", TYPE_A, CLASS_IN, 0, RawData{}}),
       "dns: bad rdata"},
      {"bad SOA name",
       withRecord(
           {"a.", TYPE_SOA, CLASS_IN, 0, SOAData{"ns..", "h.", 0, 0, 0, 0, 0}}),
       "dns: bad rdata"},
      {"bad TSIG algorithm",
       withRecord({"k.", TYPE_TSIG, CLASS_ANY, 0,
                   TSIGData{".x.", 0, 300, {}, 0, 0, {}}}),
       "dns: bad rdata"},
      {"time signed over 48 bits",
       withRecord(
           {"k.", TYPE_TSIG, CLASS_ANY, 0,
            TSIGData{"hmac-sha1.", uint64_t{1} << 48, 300, {}, 0, 0, {}}}),
       "dns: bad rdata"},
      {"rdata over 65535 octets",
       withRecord({"a.", 11, CLASS_IN, 0, RawData(65536, 0)}),
       "dns: message too large"},
      {"message over 65535 octets",
       [] {
         Message m;
         // Each record's data fits its 16-bit length; only the two together, 80000 octets, exceed
         // the message limit.
         for (int i = 0; i < 2; ++i) {
           m.answer.push_back({"a.", 11, CLASS_IN, 0, RawData(40000, 0)});
         }
         return m;
       }(),
       "dns: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<uint8_t>> wire = Encode(c.m);
    ASSERT_FALSE(wire.ok());
    EXPECT_EQ(wire.status().message(), c.error);
  }
}

// The root owner takes one octet, so the data can be 65512 octets long.
TEST(WireTest, EncodesJustUnderTheSizeLimit) {
  Message m;
  // 12 header + 11 record head + data = 65535.
  m.answer.push_back({".", 11, CLASS_IN, 0, RawData(65535 - 12 - 11, 0)});
  util::Result<std::vector<uint8_t>> wire = Encode(m);
  ASSERT_OK(wire.status());
  EXPECT_EQ(wire->size(), 65535u);
  // At 65513 octets the data is still within RDLENGTH, so it is the limit on the whole message
  // that refuses it.
  m.answer[0].data = RawData(65535 - 12 - 11 + 1, 0);
  EXPECT_EQ(Encode(m).status().message(), "dns: message too large");
}

}  // namespace
}  // namespace dnsmsg
