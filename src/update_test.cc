// SPDX-License-Identifier: MIT
#include "src/update.h"

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "dnsmsg/wire.h"
#include "src/test_fakes.h"
#include "util/testutil.h"

namespace ifddns {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(UpdateInitTest, CompletesNameAndZone) {
  struct Case {
    const char* name;
    const char* nameArg;
    const char* zoneArg;
    const char* wantName;
    const char* wantZone;
  } cases[] = {
      {"zone derived", "host.zone.example", "", "host.zone.example.",
       "zone.example."},
      {"already qualified", "host.zone.example.", "", "host.zone.example.",
       "zone.example."},
      {"zone given", "host", "zone.example", "host.", "zone.example."},
      {"name outside the zone is not checked", "a.b.", "other.", "a.b.",
       "other."},
      {"escaped dot stays in its label", "a\\.b.example.", "", "a\\.b.example.",
       "example."},
      {"escaped final dot", "a\\.", "x", "a\\..", "x."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update u;
    ASSERT_OK(u.Init(c.nameArg, c.zoneArg, "192.0.2.1"));
    EXPECT_EQ(u.name, c.wantName);
    EXPECT_EQ(u.zone, c.wantZone);
  }
}

TEST(UpdateInitTest, RefusesMissingNameOrZone) {
  struct Case {
    const char* name;
    const char* nameArg;
    const char* want;
  } cases[] = {
      {"no name", "", "Missing name"},
      {"single label", "host", "Missing zone"},
      {"single label qualified", "host.", "Missing zone"},
      {"root", ".", "Missing zone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update u;
    EXPECT_EQ(u.Init(c.nameArg, "", "192.0.2.1").message(), c.want);
  }
}

TEST(UpdateInitTest, FixesTheServerAddress) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:53"},
      {"192.0.2.1:5353", "192.0.2.1:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"ns.zone.example", "ns.zone.example:53"},
      {"ns.zone.example:", "ns.zone.example:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Update u;
    ASSERT_OK(u.Init("host.zone.example", "", c.server));
    EXPECT_EQ(u.server, c.want);
  }
}

TEST(UpdateInitTest, DiscoversTheServer) {
  Responder resolver("127.0.0.1", 0, [](std::span<const uint8_t> request) {
    util::Result<dnsmsg::Message> q = dnsmsg::Decode(request);
    dnsmsg::Message r;
    r.id = q.ok() ? q->id : 0;
    r.qr = true;
    r.answer.push_back(
        dnsmsg::RR{"zone.example.", dnsmsg::TYPE_SOA, dnsmsg::CLASS_IN, 60,
                   dnsmsg::SOAData{"ns1.zone.example.", "h.zone.example."}});
    return std::vector<Responder::Datagram>{*dnsmsg::Encode(r)};
  });
  ASSERT_TRUE(resolver.ok());
  char path[] = "/tmp/ifddns-resolv-XXXXXX";
  int fd = ::mkstemp(path);
  std::string conf = "nameserver 127.0.0.1\n";
  ASSERT_EQ(::write(fd, conf.data(), conf.size()),
            static_cast<ssize_t>(conf.size()));
  ::close(fd);

  util::LogCapture log;
  Update u;
  std::string port = resolver.portText();
  util::Status st =
      u.Init("host.zone.example", "", "", ResolverConfig{path, port.c_str()});
  ::unlink(path);
  ASSERT_OK(st);
  EXPECT_EQ(u.server, "ns1.zone.example.:53");
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"discover server=ns1.zone.example."});
}

TEST(UpdateInitTest, FailedDiscoveryHidesTheCause) {
  util::LogCapture log;
  Update u;
  util::Status st = u.Init("host.zone.example", "", "",
                           ResolverConfig{"/nonexistent/resolv.conf", "53"});
  EXPECT_EQ(st.message(), "Failed to discver server");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(UpdateInitTest, InitTSIGQualifiesTheKeyName) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"dyn", "dyn."}, {"dyn.", "dyn."}, {"Dyn.", "Dyn."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Update u;
    u.InitTSIG(c.key, "c2VjcmV0", "hmac-sha256.");
    ASSERT_TRUE(u.tsig.has_value());
    EXPECT_EQ(*u.tsig, (dnsmsg::KeyTable{{c.want, "c2VjcmV0"}}));
    EXPECT_EQ(u.tsigAlgo, "hmac-sha256.");
  }
}

class UpdateMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    u.ttl = 60;
    ASSERT_OK(u.Init("host.zone.example", "", "127.0.0.1:1"));
  }

  // The encoded UPDATE without its random ID.
  Bytes encodedWithoutID(const dnsmsg::Message& m) {
    util::Result<Bytes> wire = dnsmsg::Encode(m);
    EXPECT_OK(wire.status());
    if (!wire.ok()) return {};
    return Bytes(wire->begin() + 2, wire->end());
  }

  Update u;
};

// host.zone.example. and zone.example. on the wire.
const Bytes HOST = {4, 'h', 'o', 's', 't', 4,   'z', 'o', 'n', 'e',
                    7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
const Bytes ZONE = {4,   'z', 'o', 'n', 'e', 7,   'e',
                    'x', 'a', 'm', 'p', 'l', 'e', 0};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(UpdateMessageTest, UnsignedWireBytes) {
  FakeAddrs addrs{{{192, 0, 2, 10}, util::IPBytes("2001:db8::10")}};
  dnsmsg::Message m = u.buildQuery(u.buildState(addrs));
  Bytes want = cat({
      {0x28, 0x00, 0, 1, 0, 0, 0, 3, 0, 0},  // flags, ZO 1, PR 0, UP 3, AD 0
      ZONE,
      {0, 6, 0, 1},  // zone SOA IN
      HOST,
      {0, 255, 0, 255, 0, 0, 0, 0, 0, 0},  // delete all RRsets
      HOST,
      {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 10},  // A
      HOST,
      {0, 28, 0, 1, 0, 0, 0, 60, 0, 16},
      util::IPBytes("2001:db8::10"),  // AAAA
  });
  EXPECT_EQ(encodedWithoutID(m), want);
}

TEST_F(UpdateMessageTest, RecordsFollowTheAddresses) {
  struct Case {
    const char* name;
    FakeAddrs addrs;
    int64_t ttl;
    std::vector<uint16_t> types;
    uint32_t wantTTL;
  } cases[] = {
      {"mapped address is IPv4",
       {{util::IPBytes("::ffff:192.0.2.10")}},
       60,
       {dnsmsg::TYPE_A},
       60},
      {"no addresses", {{}}, 60, {}, 60},
      {"link down", {{{192, 0, 2, 10}}, false}, 60, {}, 60},
      {"odd length skipped",
       {{{1, 2, 3}, {192, 0, 2, 1}}},
       60,
       {dnsmsg::TYPE_A},
       60},
      {"ttl 0", {{{192, 0, 2, 10}}}, 0, {dnsmsg::TYPE_A}, 0},
      {"ttl -1", {{{192, 0, 2, 10}}}, -1, {dnsmsg::TYPE_A}, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u.ttl = c.ttl;
    dnsmsg::Message m = u.buildQuery(u.buildState(c.addrs));
    ASSERT_EQ(m.authority.size(), 1 + c.types.size());
    EXPECT_EQ(m.authority[0].type, dnsmsg::TYPE_ANY);
    EXPECT_EQ(m.authority[0].cls, dnsmsg::CLASS_ANY);
    for (size_t i = 0; i < c.types.size(); ++i) {
      const dnsmsg::RR& rr = m.authority[i + 1];
      EXPECT_EQ(rr.type, c.types[i]);
      EXPECT_EQ(rr.cls, dnsmsg::CLASS_IN);
      EXPECT_EQ(rr.ttl, c.wantTTL);
      if (rr.type == dnsmsg::TYPE_A) {
        EXPECT_EQ(std::get<dnsmsg::RawData>(rr.data).size(), 4u);
      }
    }
    EXPECT_TRUE(m.additional.empty());
  }
}

TEST_F(UpdateMessageTest, SignedQueryCarriesAnUnsignedTSIGRecord) {
  u.InitTSIG("Dyn", "c2VjcmV0", "hmac-sha256.");
  FakeAddrs addrs{{{192, 0, 2, 10}}};
  updateState state = u.buildState(addrs);
  std::set<uint16_t> ids;
  for (int i = 0; i < 8; ++i) {
    time_t before = ::time(nullptr);
    dnsmsg::Message m = u.buildQuery(state);
    time_t after = ::time(nullptr);
    ids.insert(m.id);
    ASSERT_EQ(m.additional.size(), 1u);
    const dnsmsg::RR& rr = m.additional[0];
    EXPECT_EQ(rr.name, "Dyn.");
    EXPECT_EQ(rr.type, dnsmsg::TYPE_TSIG);
    EXPECT_EQ(rr.cls, dnsmsg::CLASS_ANY);
    EXPECT_EQ(rr.ttl, 0u);
    const auto& t = std::get<dnsmsg::TSIGData>(rr.data);
    EXPECT_EQ(t.algorithm, "hmac-sha256.");
    EXPECT_EQ(t.fudge, 300);
    EXPECT_TRUE(t.mac.empty());
    EXPECT_EQ(t.originalId, m.id);
    EXPECT_GE(t.timeSigned, static_cast<uint64_t>(before));
    EXPECT_LE(t.timeSigned, static_cast<uint64_t>(after));
  }
  // Eight draws of 16 random bits all alike would be a broken source.
  EXPECT_GT(ids.size(), 1u);
}

// Answers every UPDATE with the given rcode, unsigned.
Responder::Handler rcodeReply(uint16_t rcode) {
  return [rcode](std::span<const uint8_t> request) {
    util::Result<dnsmsg::Message> q = dnsmsg::Decode(request);
    dnsmsg::Message r;
    if (q.ok()) {
      r.id = q->id;
      r.question = q->question;
    }
    r.qr = true;
    r.opcode = dnsmsg::OPCODE_UPDATE;
    r.rcode = rcode;
    return std::vector<Responder::Datagram>{*dnsmsg::Encode(r)};
  };
}

TEST(UpdateQueryTest, ReportsTheReplyStatus) {
  struct Case {
    uint16_t rcode;
    const char* want;  // nullptr: success
  } cases[] = {
      {0, nullptr},   {5, "rcode=REFUSED"},  {9, "rcode=NOTAUTH"},
      {11, "rcode="}, {2, "rcode=SERVFAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rcode);
    Responder server("127.0.0.1", 0, rcodeReply(c.rcode));
    ASSERT_TRUE(server.ok());
    util::LogCapture log;
    Update u;
    u.timeout = std::chrono::seconds(2);
    ASSERT_OK(
        u.Init("host.zone.example", "", "127.0.0.1:" + server.portText()));
    FakeAddrs addrs{{{192, 0, 2, 10}}};
    util::Status st = u.update(u.buildState(addrs));
    if (c.want == nullptr) {
      EXPECT_OK(st);
      EXPECT_EQ(log.Lines(),
                (std::vector<std::string>{"update query...", "update answer"}));
    } else {
      EXPECT_EQ(st.message(), c.want);
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"update query..."});
    }
  }
}

TEST(UpdateQueryTest, ExchangeFailureNamesTheServer) {
  Responder server("127.0.0.1", 0, [](std::span<const uint8_t>) {
    return std::vector<Responder::Datagram>{};
  });
  ASSERT_TRUE(server.ok());
  Update u;
  u.timeout = std::chrono::milliseconds(100);
  std::string address = "127.0.0.1:" + server.portText();
  ASSERT_OK(u.Init("host.zone.example", "", address));
  FakeAddrs addrs;
  util::LogCapture log;
  util::Status st = u.update(u.buildState(addrs));
  std::string prefix = "dns:Client.Exchange ... " + address + ": ";
  EXPECT_EQ(st.message().rfind(prefix, 0), 0u) << st.message();
  EXPECT_NE(st.message().find("i/o timeout"), std::string::npos)
      << st.message();
}

// A message of our own that cannot go out says so in its code, which ends a
// one-shot run; the text names the server as every exchange failure does.
TEST(UpdateQueryTest, UnsendableMessagesFailBeforeSending) {
  // Header, zone and delete take 59 octets, each AAAA record 45: 1,454 of
  // them fill IPv4's datagram (65,489 octets), 1,455 make 65,534, which an
  // encoder takes but no IPv4 datagram carries.
  const auto aaaa = [](int n) {
    FakeAddrs addrs;
    for (int i = 0; i < n; ++i) {
      Bytes a = util::IPBytes("2001:db8::");
      a[14] = static_cast<uint8_t>(i >> 8);
      a[15] = static_cast<uint8_t>(i);
      addrs.addrs.push_back(a);
    }
    return addrs;
  };
  struct Case {
    const char* name;
    FakeAddrs addrs;
    const char* secret;  // "": unsigned
    const char* cause;
  } cases[] = {
      {"bad base64 secret",
       {},
       "not*base64",
       "illegal base64 data at input byte 3"},
      {"past the IPv4 datagram, within a message", aaaa(1455), "",
       "dns: message too large"},
      {"past a message", aaaa(3000), "c2VjcmV0", "dns: message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder server("127.0.0.1", 0, rcodeReply(0));
    ASSERT_TRUE(server.ok());
    Update u;
    u.timeout = std::chrono::seconds(1);
    std::string address = "127.0.0.1:" + server.portText();
    ASSERT_OK(u.Init("host.zone.example", "", address));
    if (*c.secret != '\0') {
      u.InitTSIG("host.zone.example", c.secret, "hmac-sha256.");
    }
    util::LogCapture log;
    updateState state = u.buildState(c.addrs);
    util::Status st = u.update(state);
    EXPECT_EQ(st.message(),
              "dns:Client.Exchange ... " + address + ": " + c.cause);
    EXPECT_TRUE(st.IsUnsendable());
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(st.message().find("not*base64"), std::string::npos);
  }
}

// The same set, one address fewer, fits: the limit is the datagram's.
TEST(UpdateQueryTest, LargestUpdateOverIPv4IsSent) {
  Responder server("127.0.0.1", 0, rcodeReply(0));
  ASSERT_TRUE(server.ok());
  Update u;
  u.timeout = std::chrono::seconds(2);
  ASSERT_OK(u.Init("host.zone.example", "", "127.0.0.1:" + server.portText()));
  FakeAddrs addrs;
  for (int i = 0; i < 1454; ++i) {
    Bytes a = util::IPBytes("2001:db8::");
    a[14] = static_cast<uint8_t>(i >> 8);
    a[15] = static_cast<uint8_t>(i);
    addrs.addrs.push_back(a);
  }
  util::LogCapture log;
  EXPECT_OK(u.update(u.buildState(addrs)));
  std::vector<Responder::Datagram> got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 65489u);
}

}  // namespace
}  // namespace ifddns
