// SPDX-License-Identifier: MIT
#include "dnsmsg/update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnsmsg/wire.h"
#include "util/testutil.h"

namespace dnsmsg {
namespace {

using Bytes = std::vector<uint8_t>;

// Two unlike octets, so a swap of byte order would show in the header, where it must read BE EF.
// The same value is expected as the TSIG record's Original ID.
constexpr uint16_t ID = 0xBEEF;
// A fixed time keeps MACs comparable: Sign and BuildUpdate both get this value, not a clock's.
constexpr uint64_t NOW = 1700000000;
constexpr uint16_t FUDGE = 300;

const Bytes V4 = {192, 0, 2, 10};
const Bytes V6 = util::IPBytes("2001:db8::10");

// host.zone.example. and zone.example. on the wire.
const Bytes HOST = {4, 'h', 'o', 's', 't', 4,   'z', 'o', 'n', 'e',
                    7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
const Bytes ZONE = {4,   'z', 'o', 'n', 'e', 7,   'e',
                    'x', 'a', 'm', 'p', 'l', 'e', 0};

// The result holds only views and pointers: records, key and zone must outlive it, so callers keep
// them in named locals.
UpdateRequest request(const std::vector<UpdateRecord>& records,
                      const UpdateKey* key = nullptr,
                      std::string_view zone = "zone.example.") {
  return UpdateRequest{ID, zone, "host.zone.example.", 60, records, key};
}

// Checks against bytes written by hand, not against Encode, so a fault shared by both encoders
// would still show. UP 3 is the delete plus two added records, though BuildUpdate first encodes a
// header that counts only the delete.
TEST(BuildUpdateTest, UnsignedWireBytes) {
  std::vector<UpdateRecord> records{{TYPE_A, V4}, {TYPE_AAAA, V6}};
  util::Result<SignedMessage> got = BuildUpdate(request(records));
  ASSERT_OK(got.status());
  Bytes want = util::Cat({
      {0xBE, 0xEF, 0x28, 0x00, 0, 1, 0, 0, 0, 3, 0, 0},  // ZO 1, UP 3
      ZONE,
      {0, 6, 0, 1},  // zone SOA IN
      HOST,
      {0, 255, 0, 255, 0, 0, 0, 0, 0, 0},  // delete all RRsets
      HOST,
      {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 10},  // A
      HOST,
      {0, 28, 0, 1, 0, 0, 0, 60, 0, 16},
      V6,  // AAAA
  });
  EXPECT_EQ(got->wire, want);
  EXPECT_TRUE(got->mac.empty());
}

// The key table is set on purpose: UpdateMessage must leave the MAC out even when BuildUpdate
// would sign. Index 0 of authority is the delete, so the added address is at 1.
TEST(BuildUpdateTest, ShownMessageCarriesAnUnsignedTSIGRecord) {
  const KeyTable keys{{"Dyn.", "c2VjcmV0"}};
  UpdateKey key{"Dyn.", "hmac-sha256.", NOW, FUDGE, &keys};
  std::vector<UpdateRecord> records{{TYPE_A, V4}};
  Message m = UpdateMessage(request(records, &key));
  EXPECT_EQ(m.id, ID);
  EXPECT_EQ(m.opcode, OPCODE_UPDATE);
  ASSERT_EQ(m.authority.size(), 2u);
  EXPECT_EQ(m.authority[1],
            (RR{"host.zone.example.", TYPE_A, CLASS_IN, 60, RawData(V4)}));
  ASSERT_EQ(m.additional.size(), 1u);
  TSIGData t;
  t.algorithm = "hmac-sha256.";
  t.timeSigned = NOW;
  t.fudge = FUDGE;
  t.originalId = ID;
  EXPECT_EQ(m.additional[0], (RR{"Dyn.", TYPE_TSIG, CLASS_ANY, 0, t}));
}

// The wire form is the general encoder's (or signer's) for the message as
// shown, to the octet, and so are its failures.
TEST(BuildUpdateTest, WireIsTheShownMessageEncoded) {
  // Types alternate, so BuildUpdate has to switch templates at each record, and the high octet of
  // i keeps addresses distinct past 255: i = 258 gives 10.1.2.1. With a 19-octet owner, an A
  // record takes 33 octets and an AAAA 45, about 39000 in all, which still fits.
  std::vector<Bytes> many;
  for (int i = 0; i < 1000; ++i) {
    auto b = static_cast<uint8_t>(i);
    auto h = static_cast<uint8_t>(i >> 8);
    if (i % 2 == 0) {
      many.push_back({10, h, b, 1});
    } else {
      Bytes a = V6;
      a[14] = h;
      a[15] = b;
      many.push_back(a);
    }
  }
  // 3000 records of 45 octets make 135000, while their number stays under 65535, so the size check
  // refuses them, not the count check.
  std::vector<Bytes> tooMany(3000, V6);  // past 65535 octets
  struct Case {
    const char* name;
    std::vector<Bytes> addrs;
    const char* algorithm;  // null: unsigned
    const char* secret;
    const char* zone;
  } cases[] = {
      {"unsigned", {V4, V6}, nullptr, "", "zone.example."},
      {"unsigned, nothing to add", {}, nullptr, "", "zone.example."},
      {"sha256", {V4, V6}, "hmac-sha256.", "c2VjcmV0", "zone.example."},
      {"md5", {V4}, "hmac-md5.sig-alg.reg.int.", "c2VjcmV0", "zone.example."},
      {"sha1", {V4}, "hmac-sha1.", "c2VjcmV0", "zone.example."},
      {"sha512, nothing to add",
       {},
       "hmac-sha512.",
       "c2VjcmV0",
       "zone.example."},
      {"a thousand addresses", many, "hmac-sha256.", "c2VjcmV0",
       "zone.example."},
      {"too large, unsigned", tooMany, nullptr, "", "zone.example."},
      {"too large, signed", tooMany, "hmac-sha256.", "c2VjcmV0",
       "zone.example."},
      {"secret not base64", {V4}, "hmac-sha256.", "!!", "zone.example."},
      {"algorithm that does not sign",
       {V4},
       "hmac-sha224.",
       "c2VjcmV0",
       "zone.example."},
      {"zone with an empty label",
       {V4},
       "hmac-sha256.",
       "c2VjcmV0",
       "a..example."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UpdateRecord> records;
    for (const Bytes& a : c.addrs) {
      // The length alone picks the type, so addresses in the table must have 4 or 16 octets. The
      // record only views a, which lives in the case table.
      records.push_back({a.size() == V4.size() ? TYPE_A : TYPE_AAAA, a});
    }
    const KeyTable keys{{"Key.", c.secret}};
    UpdateKey key{"Key.", c.algorithm ? c.algorithm : "", NOW, FUDGE, &keys};
    UpdateRequest r = request(records, c.algorithm ? &key : nullptr, c.zone);
    Message m = UpdateMessage(r);

    // A Result holds a value or a failure, never an OK status: both branches
    // below replace this one.
    util::Result<SignedMessage> want = util::Status::Error("unset");
    if (c.algorithm != nullptr) {
      // Sign works on the shown message, whose last additional record is the TSIG without a MAC.
      want = Sign(m, keys);
    } else {
      util::Result<Bytes> w = Encode(m);
      want = w.ok() ? util::Result<SignedMessage>(SignedMessage{*w, {}, {}, {}})
                    : util::Result<SignedMessage>(w.status());
    }
    util::Result<SignedMessage> got = BuildUpdate(r);
    // Stops here on a mismatch, since the lines below read a value or an error from both results.
    ASSERT_EQ(got.ok(), want.ok()) << got.status().message();
    if (!want.ok()) {
      EXPECT_EQ(got.status().message(), want.status().message());
      continue;
    }
    EXPECT_EQ(got->wire, want->wire);
    EXPECT_EQ(got->mac, want->mac);
    EXPECT_EQ(got->keyName, want->keyName);
    EXPECT_EQ(got->algorithm, want->algorithm);

    // Without the key table, the record as shown, MAC empty.
    if (c.algorithm == nullptr) continue;
    UpdateKey shown = key;
    shown.keys = nullptr;
    // With no key table, BuildUpdate takes its other path: it appends the TSIG record and sets
    // ARCOUNT to 1 itself. The shown message has no MAC either, so plain Encode gives the bytes to
    // expect.
    r.key = &shown;
    util::Result<SignedMessage> unsignedWire = BuildUpdate(r);
    ASSERT_OK(unsignedWire.status());
    util::Result<Bytes> encoded = Encode(m);
    ASSERT_OK(encoded.status());
    EXPECT_EQ(unsignedWire->wire, *encoded);
  }
}

}  // namespace
}  // namespace dnsmsg
