// SPDX-License-Identifier: MIT
#include "dnsmsg/tsig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnsmsg/hmac.h"
#include "dnsmsg/wire.h"
#include "util/testutil.h"

namespace dnsmsg {
namespace {

// Test vectors are written as hex text.
constexpr auto hex = util::HexBytes;

// Octets 0x00 to 0x1f, with a line break that decoding must skip.
const char SECRET[] = "AAUIAtANDqtOTPzRFC1OWrPP\nAwXKESOQNOeeKrhjHt1=";
// Mixed case on purpose: the MAC input holds the name in lower case (KEY_VARIABLES starts with
// 6b6579, "key"), while the record on the wire keeps this spelling.
const char KEY_NAME[] = "Key.Example.";
const KeyTable KEYS = {{KEY_NAME, SECRET}};
// The same value stands in REQUEST_TIMES as 000065e7185d. The fixed MACs cover it, so a change
// here means computing them again.
constexpr uint64_t SIGNED_AT = 0x65E7185D;
// Opens both hand-written bodies and is also the Original ID of the TSIG records, so header and
// record agree until a test changes one of them.
constexpr uint16_t ID = 0x4242;

// The MAC inputs and MACs below were written out by hand and computed with
// `openssl mac -digest ALG -macopt hexkey:000102...1f HMAC`, not with this
// code.
const char REQUEST_BODY[] =
    "4242 2800 0001 0000 0002 0000"
    "07 6578616d706c65 03 6f7267 00 0006 0001"
    "04 686f7374 07 6578616d706c65 03 6f7267 00 00ff 00ff 00000000 0000"
    "04 686f7374 07 6578616d706c65 03 6f7267 00 0001 0001 0000003c 0004 "
    "c000020a";
// Key name lowercased, class ANY, TTL 0.
const char KEY_VARIABLES[] = "03 6b6579 07 6578616d706c65 00 00ff 00000000";
// Time Signed, Fudge 300, Error 0, Other Len 0.
const char REQUEST_TIMES[] = "000065e7185d 012c 0000 0000";
const char REQUEST_SHA256_MAC[] =
    "CE5D604B1209E79EB871793B9DF0D0DDA9E3FEDA85DC4A6D6041C44C4CB3BC26";

// Builds the message whose encoding without the TSIG record is REQUEST_BODY, octet for octet. Any
// change to a field, or to the order of the records, breaks the fixed MACs.
Message request(std::string algorithm) {
  Message m;
  m.id = ID;
  m.opcode = OPCODE_UPDATE;
  m.question.push_back({"example.org.", TYPE_SOA, CLASS_IN});
  // In an UPDATE the authority section carries the changes. Type ANY, class ANY, TTL 0 and no data
  // delete all records of the name; the next record then adds an address.
  m.authority.push_back(
      {"host.example.org.", TYPE_ANY, CLASS_ANY, 0, RawData{}});
  m.authority.push_back(
      {"host.example.org.", TYPE_A, CLASS_IN, 60, RawData{192, 0, 2, 10}});
  // The TSIG record has to be the last additional one for HasTSIG to accept it. Its MAC is left
  // empty for Sign to fill in, and the fudge of 300 is the 012c in REQUEST_TIMES.
  m.additional.push_back(
      {KEY_NAME, TYPE_TSIG, CLASS_ANY, 0,
       TSIGData{std::move(algorithm), SIGNED_AT, 300, {}, ID, 0, {}}});
  return m;
}

// Checks each MAC twice: first Hmac alone over the hand-written input, then Sign over the built
// message. If only the second check fails, the fault lies in how the MAC input is put together,
// not in the hash.
TEST(TSIGTest, SignsWithIndependentlyComputedMacs) {
  static const struct {
    const char* name;
    const char* algorithm;
    HashAlgorithm hash;
    const char* algorithmWire;  // canonical, as in the MAC input
    const char* mac;
  } cases[] = {
      {"md5", "hmac-md5.sig-alg.reg.int.", HashAlgorithm::MD5,
       "08 686d61632d6d6435 07 7369672d616c67 03 726567 03 696e74 00",
       "2003B7DCFDBD4486E4FA78DDEA7DE61C"},
      {"sha1", "hmac-sha1.", HashAlgorithm::SHA1, "09 686d61632d73686131 00",
       "EFB50767822863FBD10D685366027D27C85266C8"},
      {"sha256 in upper case", "HMAC-SHA256.", HashAlgorithm::SHA256,
       "0b 686d61632d736861323536 00", REQUEST_SHA256_MAC},
      {"sha512", "hmac-sha512.", HashAlgorithm::SHA512,
       "0b 686d61632d736861353132 00",
       "B2570EB04ABDA4F4B801F120E2CD4CB5DFDD181DFA094F27DA930A501F25A2AD"
       "0AA4557DC67D000EFF7B620CBE02FE26A071462A44FF60ADB2471C3C07AB6414"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected = hex(c.mac);

    // The HMAC alone over the hand-written input.
    std::vector<uint8_t> input = hex(std::string(REQUEST_BODY) + KEY_VARIABLES +
                                     c.algorithmWire + REQUEST_TIMES);
    // The key is given as raw octets, the decoded form of SECRET, so this half depends on neither
    // the base64 decoder nor the key lookup.
    util::Result<Hmac> h =
        Hmac::Create(c.hash, hex("000102030405060708090a0b0c0d0e0f"
                                 "101112131415161718191a1b1c1d1e1f"));
    ASSERT_OK(h.status());
    ASSERT_OK(h->Add(input));
    util::Result<std::vector<uint8_t>> direct = h->Finish();
    ASSERT_OK(direct.status());
    EXPECT_EQ(*direct, expected);

    util::Result<SignedMessage> s = Sign(request(c.algorithm), KEYS);
    ASSERT_OK(s.status());
    EXPECT_EQ(s->mac, expected);

    // The datagram is the body with ADCOUNT 1 and the record as given: owner
    // and algorithm keep their case.
    util::Result<Message> back = Decode(s->wire);
    ASSERT_OK(back.status());
    Message want = request(c.algorithm);
    std::get<TSIGData>(want.additional.back().data).mac = expected;
    EXPECT_TRUE(*back == want);
    std::vector<uint8_t> body = hex(REQUEST_BODY);
    // Counts are big-endian, so the low octet is the second one: ADCOUNT 0000 becomes 0001. The
    // MAC was computed over the body with the count still 0.
    body[OFFSET_ARCOUNT + 1] = 1;
    // std::equal reads body.size() octets from the wire, so the wire must be known to be long
    // enough first.
    ASSERT_GT(s->wire.size(), body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), s->wire.begin()));
  }
}

// A reply to the sha256 request: header QR and UPDATE, the zone echoed.
const char REPLY_BODY[] =
    "4242 a800 0001 0000 0000 0001 07 6578616d706c65 03 6f7267 00 0006 0001";
// One second after the request, and covered by the reply MACs below. It is also the clock value at
// which the replies are verified.
constexpr uint64_t REPLY_SIGNED_AT = SIGNED_AT + 1;

// Builds the message that REPLY_BODY begins. QR (0x8000) and opcode 5 shifted left by 11 (0x2800)
// give the flags a800.
Message reply(std::string algorithm) {
  Message m;
  m.id = ID;
  m.qr = true;
  m.opcode = OPCODE_UPDATE;
  m.question.push_back({"example.org.", TYPE_SOA, CLASS_IN});
  m.additional.push_back(
      {KEY_NAME, TYPE_TSIG, CLASS_ANY, 0,
       TSIGData{std::move(algorithm), REPLY_SIGNED_AT, 300, {}, ID, 0, {}}});
  return m;
}

// Decodes and verifies as a receiver would. The layout filled by Decode supplies the offset where
// the TSIG record starts, which Verify needs to cut the record off.
util::Status verifyWire(std::span<const uint8_t> wire, const KeyTable* keys,
                        std::span<const uint8_t> requestMac, int64_t now) {
  DecodeLayout layout;
  util::Result<Message> m = Decode(wire, &layout);
  if (!m.ok()) return m.status();
  // Verify requires a TSIG record. The separate text keeps a broken test datagram from passing for
  // one of the expected "dns:" errors.
  if (!HasTSIG(*m)) return util::Status::Error("test: no TSIG record");
  return Verify(wire, *m, layout.lastAdditionalOffset, keys, requestMac, now);
}

// SHA-224 and SHA-384 are accepted but never used for signing, so Sign cannot produce these
// replies. The fixed MAC is put into the record and the message goes through plain Encode instead.
TEST(TSIGTest, VerifiesIndependentlySignedReplies) {
  static const struct {
    const char* name;
    const char* algorithm;
    const char* mac;
  } cases[] = {
      {"sha256", "hmac-sha256.",
       "BDF9860D50050BFA2DB6ED0988554ABAB342E8778C34D69837B986327B8A1A84"},
      {"sha224", "hmac-sha224.",
       "829070A889B33E55EE2EA106CD77F3FE79AFBC6C3332D2DA294CD58E"},
      {"sha384", "hmac-sha384.",
       "7EB6BA5F87E6366A40A791399F1D178629E09652860CDAA9F6F508E708762BC7"
       "298338F0A86C93A77C45D1E5C0EF10F3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = reply(c.algorithm);
    std::get<TSIGData>(m.additional.back().data).mac = hex(c.mac);
    util::Result<std::vector<uint8_t>> wire = Encode(m);
    ASSERT_OK(wire.status());
    std::vector<uint8_t> body = hex(REPLY_BODY);
    // REPLY_BODY has ADCOUNT 1 because the TSIG record is already counted here; Verify takes it
    // off again before computing the MAC.
    ASSERT_TRUE(std::equal(body.begin(), body.end(), wire->begin()));
    EXPECT_OK(
        verifyWire(*wire, &KEYS, hex(REQUEST_SHA256_MAC), REPLY_SIGNED_AT));
  }
}

// Round trip for the algorithms that sign. The reply is signed over the MAC of its own request, so
// MAC prefixes of 16, 20, 32 and 64 octets are all tried.
TEST(TSIGTest, SignedRepliesVerify) {
  for (const char* algorithm : {"hmac-md5.sig-alg.reg.int.", "hmac-sha1.",
                                "hmac-sha256.", "hmac-sha512."}) {
    SCOPED_TRACE(algorithm);
    util::Result<SignedMessage> req = Sign(request(algorithm), KEYS);
    ASSERT_OK(req.status());
    util::Result<SignedMessage> rep = Sign(reply(algorithm), KEYS, req->mac);
    ASSERT_OK(rep.status());
    EXPECT_OK(verifyWire(rep->wire, &KEYS, req->mac, REPLY_SIGNED_AT));
  }
}

// Rebuilds a signed datagram after changing its decoded form.
template <typename F>
std::vector<uint8_t> altered(const std::vector<uint8_t>& wire, F change) {
  util::Result<Message> m = Decode(wire);
  // An empty result stands for failure here and in signedReply; ChecksCraftedReplies rejects an
  // empty wire before using it.
  if (!m.ok()) return {};
  // The second argument refers to data inside the first, so a change through either one reaches
  // the encoder.
  change(*m, std::get<TSIGData>(m->additional.back().data));
  // Encode computes no MAC: the old one stays in the record, which is what makes an altered
  // datagram fail to verify.
  util::Result<std::vector<uint8_t>> out = Encode(*m);
  return out.ok() ? *out : std::vector<uint8_t>{};
}

// Signs as the answer to the SHA-256 request, whatever the reply's own algorithm. Verification
// must be given the same request MAC.
std::vector<uint8_t> signedReply(Message m, const KeyTable& keys = KEYS) {
  util::Result<SignedMessage> s = Sign(m, keys, hex(REQUEST_SHA256_MAC));
  return s.ok() ? s->wire : std::vector<uint8_t>{};
}

// Most rows take one good reply and change a single thing. Rows with two faults, or with a fault
// under a valid signature, pin down which check Verify makes first.
TEST(TSIGTest, ChecksCraftedReplies) {
  const KeyTable lowerKeys = {{"key.example.", SECRET}};
  const KeyTable otherKeys = {{"other.example.", SECRET}};
  // The reported offset counts the line break: "AAEC" fills 0 to 3, CR and LF 4 and 5, "Aw" 6 and
  // 7, so "!" is at 8.
  const KeyTable badSecret = {{KEY_NAME, "AAEC\r\nAw!="}};
  const std::vector<uint8_t> good = signedReply(reply("hmac-sha256."));
  const int64_t at = REPLY_SIGNED_AT;
  // Not static, unlike most tables here: the rows point to the local key tables, which a static
  // array would outlive.
  const struct {
    const char* name;
    std::vector<uint8_t> wire;
    const KeyTable* keys;
    int64_t now;
    const char* error;  // empty: verifies
  } cases[] = {
      {"good signature", good, &KEYS, at, ""},
      {"clock at the end of fudge", good, &KEYS, at + 300, ""},
      {"clock at the start of fudge", good, &KEYS, at - 300, ""},
      {"header ID differs from original ID",
       altered(good, [](Message& m, TSIGData&) { m.id = 7; }), &KEYS, at, ""},
      {"flipped MAC octet",
       altered(good, [](Message&, TSIGData& t) { t.mac[31] ^= 1; }), &KEYS, at,
       "dns: bad signature"},
      {"flipped message bit",
       altered(good, [](Message& m, TSIGData&) { m.aa = true; }), &KEYS, at,
       "dns: bad signature"},
      {"original ID changed",
       altered(good, [](Message&, TSIGData& t) { t.originalId = 7; }), &KEYS,
       at, "dns: bad signature"},
      {"time signed changed",
       altered(good, [](Message&, TSIGData& t) { ++t.timeSigned; }), &KEYS, at,
       "dns: bad signature"},
      {"signed for another request",
       [] {
         // The request's MAC enters the input behind its 16-bit length, so this one gives 0001 00
         // where the verifier has 0020 and 32 octets.
         util::Result<SignedMessage> s =
             Sign(reply("hmac-sha256."), KEYS, hex("00"));
         return s.ok() ? s->wire : std::vector<uint8_t>{};
       }(),
       &KEYS, at, "dns: bad signature"},
      {"MAC too short",
       altered(good, [](Message&, TSIGData& t) { t.mac.pop_back(); }), &KEYS,
       at, "dns: bad signature"},
      {"MAC empty", altered(good, [](Message&, TSIGData& t) { t.mac.clear(); }),
       &KEYS, at, "dns: bad signature"},
      {"clock past fudge", good, &KEYS, at + 301, "dns: bad time"},
      {"clock before fudge", good, &KEYS, at - 301, "dns: bad time"},
      {"bad MAC is reported before bad time",
       altered(good, [](Message&, TSIGData& t) { t.mac[0] ^= 1; }), &KEYS,
       at + 1000, "dns: bad signature"},
      {"unknown key name", good, &otherKeys, at, "dns: no secrets defined"},
      {"key name differs in case",
       [&lowerKeys] {
         // Here the record has the lower-case owner name and KEYS the mixed-case one, so the
         // lookup must ignore the verifier's spelling as well as the signer's.
         Message m = reply("hmac-sha256.");
         m.additional.back().name = "key.example.";
         return signedReply(m, lowerKeys);
       }(),
       &KEYS, at, ""},
      {"no key table", good, nullptr, at, "dns: no secrets defined"},
      {"header rcode NOTAUTH",
       [] {
         // The code is set before signing, so the MAC itself is valid. The error shows that the
         // header is looked at before the MAC.
         Message m = reply("hmac-sha256.");
         m.rcode = RCODE_NOTAUTH;
         return signedReply(m);
       }(),
       &KEYS, at, "dns: bad authentication"},
      {"unknown algorithm",
       altered(good, [](Message&, TSIGData& t) { t.algorithm = "hmac-sha3."; }),
       &KEYS, at, "dns: bad key algorithm"},
      {"bad base64 secret", good, &badSecret, at,
       "illegal base64 data at input byte 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops on a row whose datagram could not be built, which would otherwise show up as a
    // misleading decode error.
    ASSERT_FALSE(c.wire.empty());
    util::Status s = verifyWire(c.wire, c.keys, hex(REQUEST_SHA256_MAC), c.now);
    // Comparing texts covers both outcomes, since a row that verifies expects the empty message of
    // an OK status.
    EXPECT_EQ(s.message(), c.error);
  }
}

// Fixes the order of the errors: names that cannot be encoded, then a missing key, then a bad
// secret, then the algorithm. Verify shares this path, but only signing refuses SHA-224 and
// SHA-384.
TEST(TSIGTest, SigningFailsWithoutUsableKey) {
  const KeyTable empty;
  // Position 8 again: a single LF at 4, "Aw" at 5 and 6, "=" at 7, and "!" where the second
  // padding character belongs.
  const KeyTable badSecret = {{KEY_NAME, "AAEC\nAw=!"}};
  const struct {
    const char* name;
    const char* algorithm;
    const KeyTable* keys;
    const char* error;
  } cases[] = {
      {"no such key", "hmac-sha256.", &empty, "dns: no secrets defined"},
      {"bad base64 secret", "hmac-sha256.", &badSecret,
       "illegal base64 data at input byte 8"},
      {"missing key before bad algorithm", "hmac-sha3.", &empty,
       "dns: no secrets defined"},
      {"unknown algorithm", "hmac-sha3.", &KEYS, "dns: bad key algorithm"},
      {"sha224 only verifies", "hmac-sha224.", &KEYS, "dns: bad key algorithm"},
      {"sha384 only verifies", "hmac-sha384.", &KEYS, "dns: bad key algorithm"},
      {"unencodable algorithm name", "hmac..", &KEYS, "dns: bad rdata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<SignedMessage> s = Sign(request(c.algorithm), *c.keys);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().message(), c.error);
  }
}

// Table names are compared in canonical wire form, so case, a missing final dot and escapes make
// no difference. \075 is decimal for "K", which is then lowercased like the rest.
TEST(TSIGTest, KeyNamesCompareWithoutCase) {
  static const struct {
    const char* name;
    const char* tableName;
  } cases[] = {
      {"same case", KEY_NAME},
      {"lower case", "key.example."},
      {"upper case", "KEY.EXAMPLE."},
      {"without final dot", "kEY.eXAMPLE"},
      {"escaped letter", "\\075ey.example."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyTable keys = {{c.tableName, SECRET}};
    util::Result<SignedMessage> s = Sign(request("hmac-sha256."), keys);
    ASSERT_OK(s.status());
    // The MAC covers the record's owner name, not the table's spelling, so one value fits every
    // row.
    EXPECT_EQ(s->mac, hex(REQUEST_SHA256_MAC));
    // The owner name goes out as the record has it, whatever the table says.
    util::Result<Message> back = Decode(s->wire);
    ASSERT_OK(back.status());
    EXPECT_EQ(back->additional.back().name, KEY_NAME);
    // A reply that names the key in yet another case verifies.
    Message m = reply("hmac-sha256.");
    m.additional.back().name = "KEY.example.";
    EXPECT_OK(verifyWire(signedReply(m, keys), &keys, hex(REQUEST_SHA256_MAC),
                         REPLY_SIGNED_AT));
  }
}

// A TSIG record that is present but not last does not count, since what follows it would lie
// outside the MAC.
TEST(TSIGTest, HasTSIGOnlyForLastAdditionalRecord) {
  Message m = request("hmac-sha1.");
  EXPECT_TRUE(HasTSIG(m));
  // An OPT record uses its class field for the UDP payload size, here 512.
  m.additional.push_back({".", TYPE_OPT, 512, 0, OPTData{}});
  EXPECT_FALSE(HasTSIG(m));
  // With no additional records there is no last one to look at, so HasTSIG has to test for
  // emptiness first.
  m.additional.clear();
  EXPECT_FALSE(HasTSIG(m));
}

TEST(TSIGTest, MacEqualNeedsSameLength) {
  EXPECT_TRUE(MacEqual(hex("0102"), hex("0102")));
  EXPECT_FALSE(MacEqual(hex("0102"), hex("0103")));
  // A matching prefix is not enough, which is why a reply with a shortened MAC fails.
  EXPECT_FALSE(MacEqual(hex("0102"), hex("010200")));
  // Two empty MACs are equal, yet a reply with an empty MAC still fails to verify, because the
  // computed MAC it is compared with has the hash's full length.
  EXPECT_TRUE(MacEqual({}, {}));
}

}  // namespace
}  // namespace dnsmsg
