// SPDX-License-Identifier: MIT
#include "dnstext/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dnsmsg/message.h"

namespace dnstext {
namespace {

using dnsmsg::Message;
using dnsmsg::OPTData;
using dnsmsg::Question;
using dnsmsg::RawData;
using dnsmsg::RR;
using dnsmsg::SOAData;
using dnsmsg::TSIGData;

// Checks the text functions by comparing their full output with literal strings, so a changed
// space, tab or line break fails a case. Small builders assemble messages and records from shared
// constants; tables of named cases pair an input with its expected text, and SCOPED_TRACE reports
// which case failed. Whole messages go straight to MessageText, while single records go through
// answerText, which wraps one record in an answer whose fixed head is ANSWER_HEAD. The name, type,
// class and time functions are also called directly.
constexpr uint64_t EXAMPLE_TIME = 1709644029;  // 2024-03-05 13:07:09 UTC

const Question ZONE = {"example.org.", dnsmsg::TYPE_SOA, dnsmsg::CLASS_IN};
// Class ANY, type ANY, TTL 0 and no data: the update form that deletes every record set at a name.
// It must print with an empty data field rather than in the generic form.
const RR DELETE_ALL = {"host.example.org.", dnsmsg::TYPE_ANY, dnsmsg::CLASS_ANY,
                       0, RawData{}};
const RR ADD_A = {"host.example.org.", dnsmsg::TYPE_A, dnsmsg::CLASS_IN, 60,
                  RawData{192, 0, 2, 10}};
const RR ADD_AAAA = {
    "host.example.org.", dnsmsg::TYPE_AAAA, dnsmsg::CLASS_IN, 60,
    RawData{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}};

// The positional fields are algorithm, time signed, fudge, MAC, original ID, error and other data.
// The time is fixed so that the expected text can be a literal.
RR tsigRecord(uint16_t originalId, std::vector<uint8_t> mac) {
  return {"host.example.org.", dnsmsg::TYPE_TSIG, dnsmsg::CLASS_ANY, 0,
          TSIGData{"hmac-sha256.",
                   EXAMPLE_TIME,
                   300,
                   std::move(mac),
                   originalId,
                   0,
                   {}}};
}

// An OPT record reuses the common fields: 1232 in the class place is the UDP size, and the TTL
// carries the version and flags.
RR optRecord(uint32_t ttl, std::vector<dnsmsg::EDNSOption> options) {
  return {".", dnsmsg::TYPE_OPT, 1232, ttl, OPTData{std::move(options)}};
}

Message update(uint16_t id) {
  Message m;
  m.id = id;
  m.opcode = dnsmsg::OPCODE_UPDATE;
  m.question = {ZONE};
  return m;
}

// The MAC is empty, so it prints as "0" and two spaces before the original ID 4242, which the
// expected text spells out.
Message signedQuery() {
  Message m = update(4242);
  m.authority = {DELETE_ALL, ADD_A, ADD_AAAA};
  m.additional = {tsigRecord(4242, {})};
  return m;
}

Message unsignedQuery() {
  Message m = update(4242);
  m.authority = {DELETE_ALL, ADD_A, ADD_AAAA};
  return m;
}

Message emptyQuery() {
  Message m = update(4242);
  m.authority = {DELETE_ALL};
  m.additional = {tsigRecord(4242, {})};
  return m;
}

Message signedAnswer() {
  Message m = update(4242);
  m.qr = true;
  std::vector<uint8_t> mac;
  // Bytes run from 0x00 to 0xF8 (31 * 8 = 248), so the product fits a byte throughout, and the hex
  // has letters that show the MAC is upper case.
  for (uint8_t i = 0; i < 32; ++i) mac.push_back(static_cast<uint8_t>(i * 8));
  m.additional = {tsigRecord(4242, mac)};
  return m;
}

Message unsignedAnswer() {
  Message m = update(17);
  m.qr = true;
  return m;
}

Message allFlags() {
  Message m;
  m.id = 65535;
  m.qr = m.aa = m.tc = m.rd = m.ra = m.z = m.ad = m.cd = true;
  return m;
}

// Codes 3 and 10 have labels, 15 and 12 print as numbers. With 12 after 15 the output shows that
// options keep their stored order, and the empty data of 12 must still give a line, "; OPT=12: ".
const std::vector<dnsmsg::EDNSOption> OPTIONS = {
    {3, {'n', 's', '1'}},
    {10, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
    {15, {0x00, 0x12}},
    {12, {}},
};

Message optAlone() {
  Message m = update(7);
  m.qr = true;
  m.additional = {optRecord(0x8000, OPTIONS)};
  return m;
}

Message optAndTSIG() {
  Message m = update(7);
  m.qr = true;
  // 0x00020000 sets version 2 and no flag, so "flags: " is empty. The OPT record moves up before
  // the question section while the TSIG record stays under ADDITIONAL.
  m.additional = {optRecord(0x00020000, {}), tsigRecord(7, {0xab, 0x01})};
  return m;
}

Message optInAnswer() {
  Message m = update(7);
  // MessageText searches the additional list for its OPT record, so this one is not moved up; it
  // prints in place under ANSWER.
  m.answer = {optRecord(0x8000, {{3, {}}})};
  return m;
}

Message twoOPT() {
  Message m = update(7);
  // The first record has version 1 and no flag, the second version 0 with DO, so the output tells
  // which was chosen. Both are skipped in the section, leaving the ADDITIONAL heading alone.
  m.additional = {optRecord(0x00010000, {}), optRecord(0x8000, {})};
  return m;
}

Message rcode(uint16_t code) {
  Message m = update(9);
  m.qr = true;
  m.rcode = code;
  // The header holds four bits of the code; the rest belongs in the top byte of the OPT TTL, so
  // code 16 gives 16 >> 4 << 24 = 0x01000000. The status text itself is read from m.rcode.
  if (code > 15) m.additional = {optRecord(uint32_t{code} >> 4 << 24, {})};
  return m;
}

Message unknownOpcode() {
  Message m;
  m.opcode = 3;
  m.rcode = 24;
  return m;
}

Message lateTSIG() {
  Message m = update(5);
  RR tsig = tsigRecord(5, {0xff});
  // The first second of year 10000, so the date grows to 15 digits.
  std::get<TSIGData>(tsig.data).timeSigned = 253402300800;
  std::get<TSIGData>(tsig.data).otherData = {0x00, 0x00, 0x65, 0xe7};
  std::get<TSIGData>(tsig.data).error = 18;
  m.additional = {tsig};
  return m;
}

struct MessageCase {
  const char* name;
  Message message;
  const char* want;
};

// The cases compare complete messages because sections, empty lines and the OPT record's place
// depend on each other. A TSIG record brings its own leading newline, which is why an empty line
// follows the ADDITIONAL heading.
TEST(MessageTextTest, WritesWholeMessages) {
  static const MessageCase cases[] = {
      {"signed query", signedQuery(),
       ";; opcode: UPDATE, status: NOERROR, id: 4242\n"
       ";; flags:; QUERY: 1, ANSWER: 0, AUTHORITY: 3, ADDITIONAL: 1\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"
       "\n"
       ";; AUTHORITY SECTION:\n"
       "host.example.org.\t0\tCLASS255\tANY\t\n"
       "host.example.org.\t60\tIN\tA\t192.0.2.10\n"
       "host.example.org.\t60\tIN\tAAAA\t2001:db8::10\n"
       "\n"
       ";; ADDITIONAL SECTION:\n"
       "\n"
       ";; TSIG PSEUDOSECTION:\n"
       "; host.example.org.\t0\tCLASS255\tTSIG\t hmac-sha256. 20240305130709 "
       "300 0  4242 0 0 \n"},
      {"unsigned query", unsignedQuery(),
       ";; opcode: UPDATE, status: NOERROR, id: 4242\n"
       ";; flags:; QUERY: 1, ANSWER: 0, AUTHORITY: 3, ADDITIONAL: 0\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"
       "\n"
       ";; AUTHORITY SECTION:\n"
       "host.example.org.\t0\tCLASS255\tANY\t\n"
       "host.example.org.\t60\tIN\tA\t192.0.2.10\n"
       "host.example.org.\t60\tIN\tAAAA\t2001:db8::10\n"},
      {"query without addresses", emptyQuery(),
       ";; opcode: UPDATE, status: NOERROR, id: 4242\n"
       ";; flags:; QUERY: 1, ANSWER: 0, AUTHORITY: 1, ADDITIONAL: 1\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"
       "\n"
       ";; AUTHORITY SECTION:\n"
       "host.example.org.\t0\tCLASS255\tANY\t\n"
       "\n"
       ";; ADDITIONAL SECTION:\n"
       "\n"
       ";; TSIG PSEUDOSECTION:\n"
       "; host.example.org.\t0\tCLASS255\tTSIG\t hmac-sha256. 20240305130709 "
       "300 0  4242 0 0 \n"},
      {"signed answer", signedAnswer(),
       ";; opcode: UPDATE, status: NOERROR, id: 4242\n"
       ";; flags: qr; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"
       "\n"
       ";; ADDITIONAL SECTION:\n"
       "\n"
       ";; TSIG PSEUDOSECTION:\n"
       "; host.example.org.\t0\tCLASS255\tTSIG\t hmac-sha256. 20240305130709 "
       "300 32 "
       "0008101820283038404850586068707880889098A0A8B0B8C0C8D0D8E0E8F0F8 4242 "
       "0 0 \n"},
      {"unsigned answer", unsignedAnswer(),
       ";; opcode: UPDATE, status: NOERROR, id: 17\n"
       ";; flags: qr; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"},
      {"all lists empty", Message{},
       ";; opcode: QUERY, status: NOERROR, id: 0\n"
       ";; flags:; QUERY: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n"},
      {"all flags", allFlags(),
       ";; opcode: QUERY, status: NOERROR, id: 65535\n"
       ";; flags: qr aa tc rd ra z ad cd; QUERY: 0, ANSWER: 0, AUTHORITY: 0, "
       "ADDITIONAL: 0\n"},
      {"no opcode or status mnemonic", unknownOpcode(),
       ";; opcode: , status: , id: 0\n"
       ";; flags:; QUERY: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n"},
      {"rcode without mnemonic", rcode(11),
       ";; opcode: UPDATE, status: , id: 9\n"
       ";; flags: qr; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"},
      {"extended rcode", rcode(16),
       ";; opcode: UPDATE, status: BADSIG, id: 9\n"
       ";; flags: qr; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n"
       "\n"
       ";; OPT PSEUDOSECTION:\n"
       "; EDNS: version 0; flags: ; udp: 1232\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"},
      {"OPT alone", optAlone(),
       ";; opcode: UPDATE, status: NOERROR, id: 7\n"
       ";; flags: qr; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n"
       "\n"
       ";; OPT PSEUDOSECTION:\n"
       "; EDNS: version 0; flags: do; udp: 1232\n"
       "; NSID: 6e7331\n"
       "; COOKIE: 0123456789abcdef\n"
       "; OPT=15: 0012\n"
       "; OPT=12: \n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"},
      {"OPT and TSIG", optAndTSIG(),
       ";; opcode: UPDATE, status: NOERROR, id: 7\n"
       ";; flags: qr; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 2\n"
       "\n"
       ";; OPT PSEUDOSECTION:\n"
       "; EDNS: version 2; flags: ; udp: 1232\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"
       "\n"
       ";; ADDITIONAL SECTION:\n"
       "\n"
       ";; TSIG PSEUDOSECTION:\n"
       "; host.example.org.\t0\tCLASS255\tTSIG\t hmac-sha256. 20240305130709 "
       "300 2 AB01 7 0 0 \n"},
      {"OPT in answer", optInAnswer(),
       ";; opcode: UPDATE, status: NOERROR, id: 7\n"
       ";; flags:; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"
       "\n"
       ";; ANSWER SECTION:\n"
       "\n"
       ";; OPT PSEUDOSECTION:\n"
       "; EDNS: version 0; flags: do; udp: 1232\n"
       "; NSID: \n"},
      {"last of two OPT records", twoOPT(),
       ";; opcode: UPDATE, status: NOERROR, id: 7\n"
       ";; flags:; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 2\n"
       "\n"
       ";; OPT PSEUDOSECTION:\n"
       "; EDNS: version 0; flags: do; udp: 1232\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"
       "\n"
       ";; ADDITIONAL SECTION:\n"},
      {"TSIG after year 9999", lateTSIG(),
       ";; opcode: UPDATE, status: NOERROR, id: 5\n"
       ";; flags:; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";example.org.\tIN\t SOA\n"
       "\n"
       ";; ADDITIONAL SECTION:\n"
       "\n"
       ";; TSIG PSEUDOSECTION:\n"
       "; host.example.org.\t0\tCLASS255\tTSIG\t hmac-sha256. 100000101000000 "
       "300 1 FF 5 18 4 000065e7\n"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageText(c.message), c.want);
  }
}

// Must match the message answerText builds: ID 1, the qr flag, one answer and no question.
constexpr const char* ANSWER_HEAD =
    ";; opcode: QUERY, status: NOERROR, id: 1\n"
    ";; flags: qr; QUERY: 0, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0\n"
    "\n"
    ";; ANSWER SECTION:\n";

std::string answerText(const RR& rr) {
  Message m;
  m.id = 1;
  m.qr = true;
  m.answer = {rr};
  return MessageText(m);
}

struct RecordCase {
  const char* name;
  RR rr;
  const char* want;  // the record's line
};

// Records whose data fits their type, plus types with no layout of their own. The numbers after
// the name are type, class and TTL, so 28, 1, 300 is AAAA, IN, 300 seconds. Empty A and AAAA data
// must give a bare head, not the generic form, since updates use it to delete address sets.
TEST(MessageTextTest, WritesRecords) {
  const RawData mapped = {0, 0, 0,    0,    0,  0, 0, 0,
                          0, 0, 0xff, 0xff, 10, 0, 0, 1};
  static const RecordCase cases[] = {
      {"A",
       {"a.example.", 1, 1, 300, RawData{10, 1, 2, 3}},
       "a.example.\t300\tIN\tA\t10.1.2.3"},
      {"AAAA",
       {"a.example.", 28, 1, 300, RawData(16, 0)},
       "a.example.\t300\tIN\tAAAA\t::"},
      {"IPv4-mapped AAAA",
       {"a.example.", 28, 1, 300, mapped},
       "a.example.\t300\tIN\tAAAA\t10.0.0.1"},
      {"empty A",
       {"a.example.", 1, 254, 0, RawData{}},
       "a.example.\t0\tNONE\tA\t"},
      {"empty AAAA",
       {"a.example.", 28, 255, 0, RawData{}},
       "a.example.\t0\tCLASS255\tAAAA\t"},
      {"ANY",
       {"a.example.", 255, 255, 0, RawData{}},
       "a.example.\t0\tCLASS255\tANY\t"},
      {"SOA",
       {"example.", 6, 1, 3600,
        SOAData{"ns1.example.", "host\\.master.example.", 2024030501, 7200, 900,
                1209600, 4294967295}},
       "example.\t3600\tIN\tSOA\tns1.example. host\\.master.example. "
       "2024030501 7200 900 1209600 4294967295"},
      {"TTL above 2^31",
       {"a.example.", 1, 1, 4294967295, RawData{1, 2, 3, 4}},
       "a.example.\t4294967295\tIN\tA\t1.2.3.4"},
      {"type without layout",
       {"a.example.", 11, 1, 60, RawData{1, 2, 0xab}},
       "a.example.\t60\tCLASS1\tTYPE11\t\\# 3 0102ab"},
      {"mnemonics never in generic form",
       {"a.example.", 16, 3, 60, RawData{2, 'h', 'i'}},
       "a.example.\t60\tCLASS3\tTYPE16\t\\# 3 026869"},
      {"empty data without layout",
       {"a.example.", 99, 1, 60, RawData{}},
       "a.example.\t60\tCLASS1\tTYPE99\t\\# 0 "},
      {"other classes",
       {"a.example.", 1, 42, 60, RawData{1, 2, 3, 4}},
       "a.example.\t60\tCLASS42\tA\t1.2.3.4"},
      {"owner name escaped",
       {"a b;c\x07.", 1, 4, 60, RawData{1, 2, 3, 4}},
       "a\\ b\\;c\\007.\t60\tHS\tA\t1.2.3.4"},
      {"TSIG in answer",
       {"k.", 250, 255, 0, TSIGData{"hmac-sha1.", 0, 300, {0x0a}, 1, 16, {}}},
       "\n;; TSIG PSEUDOSECTION:\n"
       "; k.\t0\tCLASS255\tTSIG\t hmac-sha1. 19700101000000 300 1 0A 1 16 0 "},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerText(c.rr), std::string(ANSWER_HEAD) + c.want + "\n");
  }
}

// Data that does not fit its type is shown in the generic form, so nothing
// the record holds is hidden or misread.
TEST(MessageTextTest, WritesInconsistentDataGenerically) {
  // The generic lengths of the structured layouts can be added up. SOA under A is 5 bytes for
  // "n.x.", 1 for the root and 5 * 4 for the numbers, 26 in all. TSIG under A is 3 for the name, 6
  // for the time, 2 each for fudge, MAC length, ID, error and other length, and 1 each for the MAC
  // and the other data, 21 in all. Each option takes 2 bytes of code and 2 of length before its
  // data, so 6 + 4 = 10.
  static const RecordCase cases[] = {
      {"A of five bytes",
       {"a.", 1, 1, 60, RawData{1, 2, 3, 4, 5}},
       "a.\t60\tCLASS1\tTYPE1\t\\# 5 0102030405"},
      {"A of sixteen bytes",
       {"a.", 1, 1, 60, RawData(16, 1)},
       "a.\t60\tCLASS1\tTYPE1\t\\# 16 01010101010101010101010101010101"},
      {"AAAA of four bytes",
       {"a.", 28, 1, 60, RawData{1, 2, 3, 4}},
       "a.\t60\tCLASS1\tTYPE28\t\\# 4 01020304"},
      {"ANY with data",
       {"a.", 255, 255, 0, RawData{0}},
       "a.\t0\tCLASS255\tTYPE255\t\\# 1 00"},
      {"SOA as raw bytes",
       {"a.", 6, 1, 60, RawData{0, 0}},
       "a.\t60\tCLASS1\tTYPE6\t\\# 2 0000"},
      {"TSIG as raw bytes",
       {"a.", 250, 255, 0, RawData{}},
       "a.\t0\tCLASS255\tTYPE250\t\\# 0 "},
      {"OPT as raw bytes",
       {".", 41, 512, 0, RawData{0, 3, 0, 0}},
       ".\t0\tCLASS512\tTYPE41\t\\# 4 00030000"},
      {"SOA layout under A",
       {"a.", 1, 1, 60, SOAData{"n.x.", ".", 1, 2, 3, 4, 5}},
       "a.\t60\tCLASS1\tTYPE1\t\\# 26 016e0178000000000001000000020000000300"
       "00000400000005"},
      {"TSIG layout under A",
       {"a.", 1, 1, 60, TSIGData{"h.", 0x010203040506, 300, {9}, 7, 0, {8}}},
       "a.\t60\tCLASS1\tTYPE1\t\\# 21 016800010203040506012c00010900070000"
       "000108"},
      {"OPT layout under A",
       {"a.", 1, 1, 60, OPTData{{{10, {1, 2}}, {3, {}}}}},
       "a.\t60\tCLASS1\tTYPE1\t\\# 10 000a0002010200030000"},
      {"SOA layout under TSIG",
       {"a.", 250, 1, 60, SOAData{"a.", "b.c.", 0, 0, 0, 0, 0}},
       "a.\t60\tCLASS1\tTYPE250\t\\# 28 016100016201630000000000000000000000"
       "00000000000000000000"},
      {"layout whose names cannot be encoded",
       {"a.", 250, 1, 60, SOAData{"a\\.b", "\\", 0, 0, 0, 0, 0}},
       "a.\t60\tCLASS1\tTYPE250\t\\# 0 "},
  };
  // The last case above holds a name that is a lone backslash. It cannot be encoded, so wireData
  // yields no bytes and the record shows length 0.
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerText(c.rr), std::string(ANSWER_HEAD) + c.want + "\n");
  }
}

// An OPT record in the additional list goes to appendOPT whatever its layout, so raw bytes appear
// as an RDATA line instead of the generic form that such data gets inside an answer.
TEST(MessageTextTest, ShowsOPTOfOtherLayoutAsBytes) {
  Message m;
  // The top byte of the TTL is 1, yet the status stays NOERROR, because it is read from m.rcode
  // and not worked out from the record.
  m.additional = {{".", 41, 4096, 0x01008000, RawData{0, 3, 0, 1, 0x61}}};
  EXPECT_EQ(MessageText(m),
            ";; opcode: QUERY, status: NOERROR, id: 0\n"
            ";; flags:; QUERY: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n"
            "\n"
            ";; OPT PSEUDOSECTION:\n"
            "; EDNS: version 0; flags: do; udp: 4096\n"
            "; RDATA: 0003000161\n");
}

struct TextCase {
  const char* name;
  std::string in;
  const char* want;
};

// What happens to an escape depends on where it stands. Before the first byte that needs one,
// stored text is copied, so "\065\b.c" is unchanged; after it, bytes are written afresh, so the
// \065 following a space becomes "A". A short number such as \12x is an escaped "1" followed by
// "2x", which is why it turns into "12x" after a semicolon.
TEST(NameTextTest, WritesNames) {
  // In the nine specials case the dot and the backslash are stored escaped to count as data: a
  // bare dot separates labels, and a bare backslash starts an escape.
  static const TextCase cases[] = {
      {"plain", "host.example.org.", "host.example.org."},
      {"root", ".", "."},
      {"relative", "host", "host"},
      {"empty", "", ""},
      {"space", "a b.", "a\\ b."},
      {"semicolon", "a;b.", "a\\;b."},
      {"bell", "a\x07z.", "a\\007z."},
      {"high byte", "\xc8.", "\\200."},
      {"delete byte", "\x7f.", "\\127."},
      {"nine specials", " \"'()\\.;@\\\\", "\\ \\\"\\'\\(\\)\\.\\;\\@\\\\"},
      {"stored escapes kept", "a\\ b\\;c.", "a\\ b\\;c."},
      {"escaped dot", "a\\.b.", "a\\.b."},
      {"dot by number", "a\\046b.", "a\\.b."},
      {"unneeded escapes before", "\\065\\b.c", "\\065\\b.c"},
      {"unneeded escapes after", "\\065 \\065\\b.c", "\\065\\ Ab.c"},
      {"number escape of a control byte", "\\009x", "\\009x"},
      {"number escape wraps", "\\256\\321", "\\000A"},
      {"number escape rewritten", "\\032", "\\ "},
      {"short number escape", "\\12x", "\\12x"},
      {"short number escape after", ";\\12x", "\\;12x"},
      {"dangling escape", "host\\", "host"},
      {"dangling escape after", "a b\\", "a\\ b"},
      {"lone backslash", "\\", ""},
      {"empty labels", "a..b", "a..b"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameText(c.in), c.want);
  }
}

// Names appear everywhere by the same rules, but the TSIG algorithm is
// written as stored.
TEST(NameTextTest, AppliesToEveryNameButTheAlgorithm) {
  // The names put \065 ahead of a byte that needs an escape, so copying and rewriting both show:
  // "m\065@." keeps \065 and gains a backslash before the @. The algorithm name keeps its bare
  // space and its trailing backslash, which NameText would have escaped and dropped.
  Message m;
  m.question = {{"q\\065 .", 1, 1}};
  m.answer = {
      {"o\\065;.", 6, 1, 1, SOAData{"m\\065@.", "r\\065\x01.", 1, 2, 3, 4, 5}}};
  m.additional = {
      {"k\\065(.", 250, 255, 0, TSIGData{"a\\065 lg\\", 0, 0, {}, 0, 0, {}}}};
  EXPECT_EQ(MessageText(m),
            ";; opcode: QUERY, status: NOERROR, id: 0\n"
            ";; flags:; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1\n"
            "\n"
            ";; QUESTION SECTION:\n"
            ";q\\065\\ .\tIN\t A\n"
            "\n"
            ";; ANSWER SECTION:\n"
            "o\\065\\;.\t1\tIN\tSOA\tm\\065\\@. r\\065\\001. 1 2 3 4 5\n"
            "\n"
            ";; ADDITIONAL SECTION:\n"
            "\n"
            ";; TSIG PSEUDOSECTION:\n"
            "; k\\065\\(.\t0\tCLASS255\tTSIG\t a\\065 lg\\ 19700101000000 0 0 "
            " 0 0 0 \n");
}

struct CodeCase {
  uint16_t value;
  const char* want;
};

// Many of the values sit on the edges of gaps in the type table: 11, 22, 38, 45, 54, 66 and 110
// have no row, while the last row before a gap, such as 65 or 258, does.
TEST(TypeTextTest, WritesMnemonicOrNumber) {
  static const CodeCase cases[] = {
      {0, "None"},          {1, "A"},
      {6, "SOA"},           {11, "TYPE11"},
      {22, "TYPE22"},       {23, "NSAP-PTR"},
      {38, "TYPE38"},       {41, "OPT"},
      {45, "TYPE45"},       {51, "NSEC3PARAM"},
      {54, "TYPE54"},       {65, "HTTPS"},
      {66, "TYPE66"},       {98, "TYPE98"},
      {109, "EUI64"},       {110, "TYPE110"},
      {248, "TYPE248"},     {250, "TSIG"},
      {255, "ANY"},         {258, "AVC"},
      {259, "TYPE259"},     {32767, "TYPE32767"},
      {32768, "TA"},        {32769, "DLV"},
      {32770, "TYPE32770"}, {65534, "TYPE65534"},
      {65535, "Reserved"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TypeText(c.value), c.want);
  }
}

// 254 and 255 are neighbours but differ: "NONE" is not the same text as the type "None", while
// "ANY" is also a type and gives way to the number.
TEST(ClassTextTest, WritesMnemonicUnlessItNamesAType) {
  static const CodeCase cases[] = {
      {0, "CLASS0"},
      {1, "IN"},
      {2, "CS"},
      {3, "CH"},
      {4, "HS"},
      {5, "CLASS5"},
      {253, "CLASS253"},
      {254, "NONE"},
      {255, "CLASS255"},
      {256, "CLASS256"},
      {65535, "CLASS65535"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ClassText(c.value), c.want);
  }
}

struct TimeCase {
  const char* name;
  uint64_t seconds;
  const char* want;
};

// 951868799 and 951868800 are one second apart and cross from 29 February to 1 March 2000, a
// century year that is a leap year; 2100 is not one, and its case tests 1 March. The year 9999
// pair shows the text growing from 14 to 15 digits. 2^48 - 1 is the largest time the 48-bit wire
// field can hold.
TEST(TimeSignedTextTest, WritesUTCDigits) {
  static const TimeCase cases[] = {
      {"epoch", 0, "19700101000000"},
      {"example", EXAMPLE_TIME, "20240305130709"},
      {"leap day", 951868799, "20000229235959"},
      {"after leap day", 951868800, "20000301000000"},
      {"century not leap", 4107542400, "21000301000000"},
      {"last of year 9999", 253402300799, "99991231235959"},
      {"year 10000", 253402300800, "100000101000000"},
      {"largest 48-bit", 281474976710655, "89215561207104415"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeSignedText(c.seconds), c.want);
  }
}

// The model allows more than 48 bits; the text must still be a date, not a
// wrapped or negative year.
TEST(TimeSignedTextTest, WritesLargestValue) {
  // The last ten digits are month, day and time, 11-09 07:00:15, which leaves a year of twelve
  // digits, 584554051223. The seconds are divided by 86400 before DAYS_TO_EPOCH is added, so the
  // sum cannot overflow.
  EXPECT_EQ(TimeSignedText(std::numeric_limits<uint64_t>::max()),
            "5845540512231109070015");
}

}  // namespace
}  // namespace dnstext
