// SPDX-License-Identifier: MIT
#include "src/update.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "dnsmsg/wire.h"
#include "src/test_fakes.h"
#include "util/testutil.h"

namespace ifddns {
namespace {

using Bytes = std::vector<uint8_t>;

// The default server is a literal address, which keeps MakeUpdateSettings from starting discovery;
// passing "" turns discovery on.
Options options(const char* name, const char* zone = "",
                const std::string& server = "192.0.2.1") {
  Options o;
  o.Args.Name = name;
  o.Zone = zone;
  o.Server = server;
  return o;
}

// An empty zone argument makes the zone everything after the name's first label. A given zone is
// only completed with its final dot and never compared with the name. A backslash-escaped dot
// neither splits a label nor counts as the final dot, so "a\." still gains one.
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
    util::Result<UpdateSettings> u =
        MakeUpdateSettings(options(c.nameArg, c.zoneArg));
    ASSERT_OK(u.status());
    EXPECT_EQ(u->name, c.wantName);
    EXPECT_EQ(u->zone, c.wantZone);
  }
}

// The server is given in these cases, so each error comes from the name or zone step. "host" and
// "host." both end up with one label and "." has none, all short of the two needed to derive a
// zone.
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
    EXPECT_EQ(MakeUpdateSettings(options(c.nameArg)).status().message(),
              c.want);
  }
}

// Covers both branches for a given server. The last case ends in a colon with no port after it;
// that already counts as host and port, so it is left as it is and gets no 53.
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
    util::Result<UpdateSettings> u =
        MakeUpdateSettings(options("host.zone.example", "", c.server));
    ASSERT_OK(u.status());
    EXPECT_EQ(u->server, c.want);
  }
}

TEST(UpdateInitTest, DiscoversTheServer) {
  // Plays the resolver that the temporary configuration file below points at. It answers whatever
  // is asked with the SOA record of zone.example.
  Responder resolver("127.0.0.1", 0, [](std::span<const uint8_t> request) {
    util::Result<dnsmsg::Message> q = dnsmsg::Decode(request);
    dnsmsg::Message r;
    // The reply carries the query's ID so that it can be matched to it; a request that does not
    // decode gets 0.
    r.id = q.ok() ? q->id : 0;
    r.qr = true;
    // The first name in the SOA data is the zone's primary server, and it is the one discovery is
    // expected to return.
    r.answer.push_back(
        dnsmsg::RR{"zone.example.", dnsmsg::TYPE_SOA, dnsmsg::CLASS_IN, 60,
                   dnsmsg::SOAData{"ns1.zone.example.", "h.zone.example."}});
    return std::vector<Responder::Datagram>{*dnsmsg::Encode(r)};
  });
  ASSERT_TRUE(resolver.Ok());
  // A writable array, since mkstemp replaces the X characters in place and the resulting name is
  // used again below.
  char path[] = "/tmp/ifddns-resolv-XXXXXX";
  int fd = ::mkstemp(path);
  std::string conf = "nameserver 127.0.0.1\n";
  ASSERT_EQ(::write(fd, conf.data(), conf.size()),
            static_cast<ssize_t>(conf.size()));
  ::close(fd);

  util::LogCapture log;
  // ResolverConfig holds bare pointers, so the port's text must live until MakeUpdateSettings
  // returns.
  std::string port = resolver.PortText();
  util::Result<UpdateSettings> u = MakeUpdateSettings(
      options("host.zone.example", "", ""), ResolverConfig{path, port.c_str()});
  ::unlink(path);
  ASSERT_OK(u.status());
  // The discovered name keeps its trailing dot in front of the port.
  EXPECT_EQ(u->server, "ns1.zone.example.:53");
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"discover server=ns1.zone.example."});
}

// The configuration file does not exist, so discovery fails without a resolver. The "discover
// server" line is logged only after a success, hence the empty log.
TEST(UpdateInitTest, FailedDiscoveryHidesTheCause) {
  util::LogCapture log;
  util::Status st =
      MakeUpdateSettings(options("host.zone.example", "", ""),
                         ResolverConfig{"/nonexistent/resolv.conf", "53"})
          .status();
  EXPECT_EQ(st.message(), "Failed to discver server");
  EXPECT_TRUE(log.Lines().empty());
}

// The key name gains a final dot when it lacks one and keeps its letter case. With no key name,
// the name being updated serves as the key's name, here host.zone.example.
TEST(UpdateInitTest, InitTSIGQualifiesTheKeyName) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"dyn", "dyn."},
               {"dyn.", "dyn."},
               {"Dyn.", "Dyn."},
               {"", "host.zone.example."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Options o = options("host.zone.example");
    o.TSIGName = c.key;
    o.TSIGSecret = "c2VjcmV0";
    o.TSIGAlgorithm.value = "hmac-sha256.";
    util::Result<UpdateSettings> u = MakeUpdateSettings(o);
    ASSERT_OK(u.status());
    // The secret is stored as the base64 text given, not decoded; a bad one shows up only when a
    // message is signed.
    EXPECT_EQ(u->tsig, (dnsmsg::KeyTable{{c.want, "c2VjcmV0"}}));
    EXPECT_EQ(u->tsigAlgo, "hmac-sha256.");
  }
}

// Settings for an unsigned update of host.zone.example. The explicit server keeps set-up off the
// network, and these tests only build messages, so nothing is ever sent to it.
class UpdateMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::Result<UpdateSettings> made =
        MakeUpdateSettings(options("host.zone.example", "", "127.0.0.1:1"));
    ASSERT_OK(made.status());
    u = *made;
    // Fixed here because the expected bytes spell the TTL out as 0, 0, 0, 60.
    u.ttl = 60;
  }

  UpdateSettings u;
};

// host.zone.example. and zone.example. on the wire.
const Bytes HOST = {4, 'h', 'o', 's', 't', 4,   'z', 'o', 'n', 'e',
                    7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
// On the wire each label follows its length, and a zero octet ends the name. This is HOST without
// its first five octets: 14 octets against 19.
const Bytes ZONE = {4,   'z', 'o', 'n', 'e', 7,   'e',
                    'x', 'a', 'm', 'p', 'l', 'e', 0};

// Compares the whole message, so the order of the records is checked as well: the delete has to
// come before the additions, or a server working through them in order would remove what was just
// added.
TEST_F(UpdateMessageTest, UnsignedWireBytes) {
  FakeAddrs addrs{{{192, 0, 2, 10}, util::IPBytes("2001:db8::10")}};
  // The ID is fixed so that the first two octets are known. The signing time of 0 goes unused, as
  // there is no key.
  util::Result<dnsmsg::SignedMessage> got =
      QueryWire(u, BuildState(addrs), 0xBEEF, 0);
  ASSERT_OK(got.status());
  // The flags 0x2800 are opcode 5, UPDATE, shifted left by 11 bits, with the response bit clear.
  // Names are written out in full each time rather than compressed. In the delete record both 255s
  // mean ANY, and its TTL and data length are zero.
  Bytes want = util::Cat({
      {0xBE, 0xEF, 0x28, 0x00, 0, 1, 0, 0, 0, 3, 0,
       0},  // flags, ZO 1, PR 0, UP 3, AD 0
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
  EXPECT_EQ(got->wire, want);
}

// Checks the decoded form instead of bytes: whatever the addresses, the delete comes first,
// followed by one record per usable address. With no addresses or the link down only the delete
// remains, which clears the name.
TEST_F(UpdateMessageTest, RecordsFollowTheAddresses) {
  struct Case {
    const char* name;
    FakeAddrs addrs;
    // Signed, so that the -1 case can show the wrap to 4294967295 in the 32-bit TTL.
    int64_t ttlSeconds;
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
    Options o = options("host.zone.example");
    o.TTL = std::chrono::seconds(c.ttlSeconds);
    util::Result<UpdateSettings> settings = MakeUpdateSettings(o);
    ASSERT_OK(settings.status());
    dnsmsg::Message m = QueryMessage(*settings, BuildState(c.addrs), 1, 0);
    // An UPDATE carries its changes in the authority section: one delete plus the additions. This
    // must stop the test on a mismatch, because the loop below indexes up to the last expected
    // record.
    ASSERT_EQ(m.authority.size(), 1 + c.types.size());
    EXPECT_EQ(m.authority[0].type, dnsmsg::TYPE_ANY);
    EXPECT_EQ(m.authority[0].cls, dnsmsg::CLASS_ANY);
    for (size_t i = 0; i < c.types.size(); ++i) {
      const dnsmsg::RR& rr = m.authority[i + 1];
      EXPECT_EQ(rr.type, c.types[i]);
      EXPECT_EQ(rr.cls, dnsmsg::CLASS_IN);
      EXPECT_EQ(rr.ttl, c.wantTTL);
      // Four octets of data prove that a mapped address was cut down and not merely labelled as an
      // A record.
      if (rr.type == dnsmsg::TYPE_A) {
        EXPECT_EQ(std::get<dnsmsg::RawData>(rr.data).size(), 4u);
      }
    }
    // No key is set, so there must be no TSIG record, which would go here.
    EXPECT_TRUE(m.additional.empty());
  }
}

// Answers every UPDATE with the given rcode, unsigned.
Responder::Handler rcodeReply(uint16_t rcode) {
  // The rcode is captured by value because the handler runs on the responder's thread, long after
  // this function has returned.
  return [rcode](std::span<const uint8_t> request) {
    util::Result<dnsmsg::Message> q = dnsmsg::Decode(request);
    dnsmsg::Message r;
    if (q.ok()) {
      // ID and question are echoed so that the exchange can recognise the reply as belonging to
      // its request.
      r.id = q->id;
      r.question = q->question;
    }
    r.qr = true;
    r.opcode = dnsmsg::OPCODE_UPDATE;
    r.rcode = rcode;
    return std::vector<Responder::Datagram>{*dnsmsg::Encode(r)};
  };
}

// Settings for host.zone.example. at server, signed with secret unless it is
// empty.
UpdateSettings settingsFor(const std::string& server, util::Duration timeout,
                           const char* secret = "") {
  Options o = options("host.zone.example", "", server);
  o.Timeout = timeout;
  o.TSIGSecret = secret;
  // Set in either case; MakeUpdateSettings copies it only when there is a secret.
  o.TSIGAlgorithm.value = "hmac-sha256.";
  util::Result<UpdateSettings> s = MakeUpdateSettings(o);
  // An ASSERT macro returns without a value and cannot be used in a function that returns one, so
  // a failure is recorded here and default settings are handed back.
  EXPECT_OK(s.status());
  return s.ok() ? *s : UpdateSettings();
}

// What an attempt sends: a fresh ID each time, and a TSIG record signed with
// the current time and that ID as its original one.
TEST(UpdateQueryTest, EachAttemptSignsAFreshID) {
  Responder server("127.0.0.1", 0, rcodeReply(0));
  ASSERT_TRUE(server.Ok());
  UpdateSettings u = settingsFor("127.0.0.1:" + server.PortText(),
                                 std::chrono::milliseconds(100), "c2VjcmV0");
  // Replaces the table settingsFor made, whose key is named after the host because no key name was
  // given. The capital letter shows that the name goes out with its case kept.
  u.tsig = dnsmsg::KeyTable{{"Dyn.", "c2VjcmV0"}};
  FakeAddrs addrs{{{192, 0, 2, 10}}};
  util::LogCapture log;
  std::set<uint16_t> ids;
  for (int i = 0; i < 8; ++i) {
    // Attempt reads the clock itself, so its signing time can only be bracketed by a reading
    // before and one after.
    time_t before = ::time(nullptr);
    // The unsigned reply fails the attempt; only the request counts here.
    (void)Attempt(u, BuildState(addrs));
    time_t after = ::time(nullptr);
    std::vector<Responder::Datagram> got = server.Received();
    // The responder keeps all requests, so the count grows by one per round and the newest is
    // last. It stores a request before answering it, so the list is up to date once the answer has
    // been handled.
    ASSERT_EQ(got.size(), static_cast<size_t>(i + 1));
    util::Result<dnsmsg::Message> m = dnsmsg::Decode(got.back());
    ASSERT_OK(m.status());
    ids.insert(m->id);
    // Checked with ASSERT because the next line takes the first element.
    ASSERT_EQ(m->additional.size(), 1u);
    const dnsmsg::RR& rr = m->additional[0];
    EXPECT_EQ(rr.name, "Dyn.");
    EXPECT_EQ(rr.type, dnsmsg::TYPE_TSIG);
    EXPECT_EQ(rr.cls, dnsmsg::CLASS_ANY);
    EXPECT_EQ(rr.ttl, 0u);
    const auto& t = std::get<dnsmsg::TSIGData>(rr.data);
    EXPECT_EQ(t.algorithm, "hmac-sha256.");
    EXPECT_EQ(t.fudge, 300);
    // The size of an HMAC-SHA256 result, untruncated.
    EXPECT_EQ(t.mac.size(), 32u);
    // The record repeats the message's ID, so a server can verify the MAC even if the header's ID
    // was changed on the way.
    EXPECT_EQ(t.originalId, m->id);
    EXPECT_GE(t.timeSigned, static_cast<uint64_t>(before));
    EXPECT_LE(t.timeSigned, static_cast<uint64_t>(after));
  }
  // Eight draws of 16 random bits all alike would be a broken source.
  EXPECT_GT(ids.size(), 1u);
}

// The settings have no secret, so the responder's unsigned replies are accepted and the rcode
// alone decides. Rcode 11 has no mnemonic here, which leaves "rcode=" with nothing after it.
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
    ASSERT_TRUE(server.Ok());
    util::LogCapture log;
    UpdateSettings u =
        settingsFor("127.0.0.1:" + server.PortText(), std::chrono::seconds(2));
    FakeAddrs addrs{{{192, 0, 2, 10}}};
    util::Status st = Attempt(u, BuildState(addrs));
    if (c.want == nullptr) {
      EXPECT_OK(st);
      EXPECT_EQ(log.Lines(),
                (std::vector<std::string>{"update query...", "update answer"}));
    } else {
      EXPECT_EQ(st.message(), c.want);
      // The missing "update answer" line shows that Attempt returns on the rcode before it logs
      // the answer.
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"update query..."});
    }
  }
}

TEST(UpdateQueryTest, ExchangeFailureNamesTheServer) {
  // Takes the request but returns no datagrams, so the exchange can end only by its timeout, kept
  // short here.
  Responder server("127.0.0.1", 0, [](std::span<const uint8_t>) {
    return std::vector<Responder::Datagram>{};
  });
  ASSERT_TRUE(server.Ok());
  std::string address = "127.0.0.1:" + server.PortText();
  UpdateSettings u = settingsFor(address, std::chrono::milliseconds(100));
  // An empty set still makes a message worth sending: the delete alone.
  FakeAddrs addrs;
  util::LogCapture log;
  util::Status st = Attempt(u, BuildState(addrs));
  std::string prefix = "dns:Client.Exchange ... " + address + ": ";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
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
    // Puts the index in the last two octets so that the addresses differ: 300 gives 1 and 44. That
    // leaves room for 65,536 of them, well above the 3,000 used.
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
    // For the bad secret the reported position counts from 0: the "*" in "not*base64" is at 3.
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
    // This server would answer with success, so a message that did go out would make the attempt
    // succeed and raise the request count.
    Responder server("127.0.0.1", 0, rcodeReply(0));
    ASSERT_TRUE(server.Ok());
    std::string address = "127.0.0.1:" + server.PortText();
    UpdateSettings u = settingsFor(address, std::chrono::seconds(1), c.secret);
    util::LogCapture log;
    util::Status st = Attempt(u, BuildState(c.addrs));
    // The whole text is compared: failures to build the message and failures to send it must carry
    // the same prefix.
    EXPECT_EQ(st.message(),
              "dns:Client.Exchange ... " + address + ": " + c.cause);
    // The worker and PublishOnce rely on this code to give up instead of retrying a state that
    // would fail the same way each time.
    EXPECT_TRUE(st.IsUnsendable());
    EXPECT_EQ(server.Requests(), 0);
    // The secret must not leak into the error text, which the worker logs. Only the first case can
    // break this.
    EXPECT_EQ(st.message().find("not*base64"), std::string::npos);
  }
}

// The same set, one address fewer, fits: the limit is the datagram's.
TEST(UpdateQueryTest, LargestUpdateOverIPv4IsSent) {
  Responder server("127.0.0.1", 0, rcodeReply(0));
  ASSERT_TRUE(server.Ok());
  UpdateSettings u =
      settingsFor("127.0.0.1:" + server.PortText(), std::chrono::seconds(2));
  FakeAddrs addrs;
  // One more address would make 65,534 octets, past the 65,507 that IPv4 leaves for UDP data once
  // 20 octets of IP header and 8 of UDP header are taken from 65,535.
  for (int i = 0; i < 1454; ++i) {
    Bytes a = util::IPBytes("2001:db8::");
    a[14] = static_cast<uint8_t>(i >> 8);
    a[15] = static_cast<uint8_t>(i);
    addrs.addrs.push_back(a);
  }
  util::LogCapture log;
  EXPECT_OK(Attempt(u, BuildState(addrs)));
  std::vector<Responder::Datagram> got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  // The sum is 12 for the header, 18 for the zone, 29 for the delete and 1,454 times 45 for the
  // records: 59 + 65,430. The responder's buffer is larger, so the datagram is not cut short.
  EXPECT_EQ(got[0].size(), 65489u);
}

}  // namespace
}  // namespace ifddns
