// SPDX-License-Identifier: MIT
#include "dnsmsg/exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnsmsg/wire.h"
#include "util/strfmt.h"
#include "util/testutil.h"

namespace dnsmsg {
namespace {

using namespace std::chrono_literals;
using Datagram = std::vector<uint8_t>;

// The key tables in the tests map a key name to a base64 text such as this one. Tests that need a
// signature to fail keep the name KEY_NAME and give it another text.
const char SECRET[] = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
const char KEY_NAME[] = "key.example.";

std::string peerText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return util::StrFormat("%s:%u", host, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return util::StrFormat("[%s]:%u", host, ntohs(in6.sin6_port));
}

// A bound UDP socket on a loopback address with a port of the kernel's
// choosing.
class Listener {
 public:
  // family AF_INET binds 127.0.0.1, AF_INET6 ::1.
  explicit Listener(int family) {
    // The constructor asserts nothing. A failed step leaves boundAddress empty, which ok()
    // reports, so that a test can choose between failing and skipping when the host has no ::1.
    sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one, so tests running
    // at the same time do not collide.
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(sa);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      len = sizeof in6;
    }
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&sa), len) != 0)
      return;
    // getsockname takes the room available in len and writes back the size used, so len must be
    // widened again from the size given to bind.
    len = sizeof sa;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return;
    boundAddress = peerText(sa);
    boundPort = ntohs(family == AF_INET
                          ? reinterpret_cast<sockaddr_in&>(sa).sin_port
                          : reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
  }
  ~Listener() {
    if (sock >= 0) close(sock);
  }
  // A copy would hold the same descriptor, and the second destructor would close it again, by then
  // perhaps as another socket's.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return !boundAddress.empty(); }
  int fd() const { return sock; }
  const std::string& address() const { return boundAddress; }
  uint16_t port() const { return boundPort; }

  // True when a datagram is waiting.
  bool pending() const {
    // MSG_PEEK leaves the datagram in the queue and MSG_DONTWAIT gives -1 at once when there is
    // none. An empty datagram gives 0, so it counts as waiting too.
    char b;
    return recv(sock, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  int sock = -1;
  std::string boundAddress;
  uint16_t boundPort = 0;
};

// Answers every request with the datagrams that the script returns for it,
// from a thread of its own, until destroyed.
class Responder {
 public:
  using Script = std::function<std::vector<Datagram>(const Datagram& request)>;

  explicit Responder(Script script, int family = AF_INET)
      : listener(family), answers(std::move(script)) {
    // The thread starts only when the socket is bound. Otherwise worker stays empty, ok() is false
    // and the destructor has nothing to join.
    if (listener.ok()) worker = std::thread([this] { run(); });
  }
  ~Responder() {
    // The flag must be set before the join, or the join would wait for all the rounds of run().
    // The join must end before the members go, because the thread uses the listener, the script
    // and the mutex.
    stopping = true;
    if (worker.joinable()) worker.join();
  }

  bool ok() const { return listener.ok(); }
  const std::string& address() const { return listener.address(); }
  uint16_t port() const { return listener.port(); }
  // The exchange's local address as the responder saw it.
  std::string client() const {
    // The worker writes lastClient while the test's thread may read it, hence the lock and the
    // returned copy. The text is empty until a first datagram has come in.
    std::lock_guard<std::mutex> lock(mu);
    return lastClient;
  }

 private:
  void run() {
    // Bounded even if a test forgets to end: at most a minute of polling.
    for (int round = 0; round < 3000 && !stopping; ++round) {
      pollfd p{listener.fd(), POLLIN, 0};
      // The 20 ms bound how long an idle worker takes to notice stopping, and 3000 rounds of them
      // make the minute.
      if (poll(&p, 1, 20) <= 0) continue;
      // UDP's 16-bit length field cannot describe a datagram this large, so recvfrom does not cut
      // a request short.
      Datagram buf(65536);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      ssize_t n = recvfrom(listener.fd(), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) continue;
      buf.resize(static_cast<size_t>(n));
      {
        // The client's address is stored before any answer is sent, so a test that has its reply
        // can rely on client(). The lock is released before the script runs, so client() never
        // waits for a script.
        std::lock_guard<std::mutex> lock(mu);
        lastClient = peerText(peer);
      }
      // The datagrams go out in the script's order, which the tests use to put unwanted ones
      // before the real answer. An empty one is sent as a zero-length datagram, which the exchange
      // passes over, so a helper that failed to build its answer shows up as a time-out.
      for (const Datagram& d : answers(buf)) {
        sendto(listener.fd(), d.data(), d.size(), 0,
               reinterpret_cast<sockaddr*>(&peer), len);
      }
    }
  }

  Listener listener;
  Script answers;
  // Set by the test's thread and read by the worker without the mutex, so it has to be atomic.
  std::atomic<bool> stopping{false};
  // Guards lastClient alone; mutable so that the const client() can lock it.
  mutable std::mutex mu;
  std::string lastClient;
  std::thread worker;
};

// Where nothing may be skipped.
bool inCI() {
  // Only the exact text "true" counts. With the variable unset, or set to "1", tests that lack ::1
  // are skipped instead of failing.
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

Message query(uint16_t id) {
  Message m;
  m.id = id;
  m.rd = true;
  m.question.push_back({"example.org.", TYPE_SOA, CLASS_IN});
  return m;
}

// An unsigned request with opcode 5, so that a reply with opcode 0 is a mismatch. In a DNS update
// the authority section holds the changes; type ANY, class ANY and no data ask for all records of
// the name to be deleted.
Message update(uint16_t id) {
  Message m;
  m.id = id;
  m.opcode = OPCODE_UPDATE;
  m.question.push_back({"example.org.", TYPE_SOA, CLASS_IN});
  m.authority.push_back(
      {"host.example.org.", TYPE_ANY, CLASS_ANY, 0, RawData{}});
  return m;
}

// The TSIG record stands last in the additional section with an empty MAC. Its presence is what
// makes Exchange sign the request and then demand a signed answer.
Message signedUpdate(uint16_t id) {
  Message m;
  m.id = id;
  m.opcode = OPCODE_UPDATE;
  m.question.push_back({"example.org.", TYPE_SOA, CLASS_IN});
  m.authority.push_back(
      {"host.example.org.", TYPE_ANY, CLASS_ANY, 0, RawData{}});
  // The time has to be the current one: signedAnswerTo copies it into the reply, whose signing
  // time is checked against the clock with a leeway of 300 seconds. A fixed time would make every
  // signed answer fail.
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  m.additional.push_back({KEY_NAME, TYPE_TSIG, CLASS_ANY, 0,
                          TSIGData{"hmac-sha256.", now, 300, {}, id, 0, {}}});
  return m;
}

// The reply to a request: same ID, QR set, question echoed.
Message answerTo(const Datagram& request, uint16_t idDelta = 0) {
  util::Result<Message> req = Decode(request);
  Message m;
  if (!req.ok()) return m;
  // The sum is cut to 16 bits, so an ID of 0xFFFF with a delta of 1 gives 0. Any delta other than
  // 0 yields an ID that the exchange must pass over.
  m.id = static_cast<uint16_t>(req->id + idDelta);
  m.qr = true;
  m.opcode = req->opcode;
  m.question = req->question;
  return m;
}

// A message that cannot be encoded gives an empty datagram, not a failure. Tests that depend on
// the size compare it themselves.
Datagram encoded(const Message& m) {
  util::Result<Datagram> w = Encode(m);
  return w.ok() ? *w : Datagram{};
}

// How a test server signs its reply: with the request's key name and
// algorithm unless told otherwise, and with the request's MAC.
struct Signer {
  const char* keyName = nullptr;
  const char* algorithm = nullptr;
  // Changes the answer before it is signed.
  std::function<void(Message&)> change;
};

// Signs the reply with the request's MAC, as a server would.
Datagram signedAnswerTo(const Datagram& request, const KeyTable& keys,
                        const Signer& how = {}) {
  util::Result<Message> req = Decode(request);
  if (!req.ok() || req->additional.empty()) return {};
  // Only the last additional record is looked at, where signedUpdate puts its TSIG record. A
  // request without one gives an empty datagram.
  const auto* t = std::get_if<TSIGData>(&req->additional.back().data);
  if (t == nullptr) return {};
  Message m = answerTo(request);
  // The change comes before the reply's own TSIG record is appended, so a record it adds to the
  // additional section stands ahead of the real one and is covered by the signature.
  if (how.change) how.change(m);
  m.additional.push_back(
      {how.keyName != nullptr ? how.keyName : req->additional.back().name,
       TYPE_TSIG, CLASS_ANY, 0,
       TSIGData{how.algorithm != nullptr ? how.algorithm : t->algorithm,
                t->timeSigned,
                300,
                {},
                m.id,
                0,
                {}}});
  // The request's MAC goes into the reply's signature, and Exchange verifies with the MAC it kept
  // from sending. A reply made for another request would therefore not verify.
  util::Result<SignedMessage> s = Sign(m, keys, t->mac);
  return s.ok() ? s->wire : Datagram{};
}

// A datagram that no decoder accepts: a header promising records that are
// not there.
Datagram junk(uint16_t id) {
  // Eleven octets, one short of a header: the ID, high octet first, then the QR bit and a question
  // count of 9. The callers pass an ID other than the request's, so ReadAnswer must drop it before
  // it looks at the length.
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          0x80,
          0,
          0,
          9,
          0xff,
          0xff,
          0x12,
          0x34,
          0x56};
}

// One second per step keeps a test that gets no answer shorter than the default of two would. The
// key table is only pointed to, so it must outlive the exchange.
ExchangeConfig quick(const KeyTable* keys = nullptr) {
  ExchangeConfig c;
  c.connectTimeout = c.sendTimeout = 1s;
  c.receiveTimeout = 1s;
  c.tsig = keys;
  return c;
}

TEST(ExchangeTest, SkipsReplyWithOtherIdAndAcceptsMatchingOne) {
  Responder r([](const Datagram& req) {
    return std::vector<Datagram>{encoded(answerTo(req, 1)),
                                 encoded(answerTo(req))};
  });
  ASSERT_TRUE(r.ok());
  util::Result<Message> reply = Exchange(query(0x2222), r.address(), quick());
  ASSERT_OK(reply.status());
  EXPECT_EQ(reply->id, 0x2222);
  EXPECT_TRUE(reply->qr);
  ASSERT_EQ(reply->question.size(), 1u);
  EXPECT_EQ(reply->question[0].name, "example.org.");
}

TEST(ExchangeTest, TimesOutWhenOnlyOtherIdsArrive) {
  Responder r([](const Datagram& req) {
    // None of the four carries ID 7: they are an answer with ID 8, a single octet, junk with ID 8
    // and an answer with ID 9. The deadline is fixed once after connecting, so passing them over
    // does not extend it.
    return std::vector<Datagram>{encoded(answerTo(req, 1)), Datagram{0},
                                 junk(8), encoded(answerTo(req, 2))};
  });
  ASSERT_TRUE(r.ok());
  ExchangeConfig config = quick();
  config.receiveTimeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  util::Result<Message> reply = Exchange(query(7), r.address(), config);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(),
            "read udp " + r.client() + "->" + r.address() + ": i/o timeout");
  EXPECT_TRUE(reply.status().IsTimeout());
  // Ending sooner would mean that one of the stray datagrams ended the exchange. The upper bound
  // lies below both the 1 s of quick() and the 2 s default, so it shows that the configured 200 ms
  // was used.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 900ms);
}

TEST(ExchangeTest, FailsOnBadReplies) {
  const KeyTable keys = {{KEY_NAME, SECRET}};
  // The other key would verify: only the request's key may sign the answer.
  const KeyTable twoKeys = {{KEY_NAME, SECRET}, {"other.example.", SECRET}};
  // An OPT record after the TSIG record, as a careless server might add it.
  const auto optAfter = [](Datagram d) {
    // The signed answer is empty when signing failed, and the count below must not be reached
    // then.
    if (d.size() < HEADER_SIZE ||
        !AppendRR({".", TYPE_OPT, 1232, 0, OPTData{}}, &d).ok()) {
      return Datagram{};
    }
    // The appended record has to be counted in the header, or the decoder would not read it as
    // one. Raising the low octet alone is enough here, as the count goes from 1 to 2.
    d[OFFSET_ARCOUNT + 1] = static_cast<uint8_t>(d[OFFSET_ARCOUNT + 1] + 1);
    return d;
  };
  // Each script spoils one thing in an otherwise good reply, and the expected text shows which
  // check caught it. Where a reply would fail several checks, the text also pins their order in
  // ReadAnswer.
  const struct {
    const char* name;
    Message request;
    const KeyTable* keys;
    Responder::Script script;
    const char* error;
  } cases[] = {
      {"under 12 octets", query(1), nullptr,
       [](const Datagram& req) {
         Datagram d = encoded(answerTo(req));
         // The ID is still whole and matches, so the datagram is taken as the answer and then
         // fails for having 11 octets instead of 12.
         d.resize(11);
         return std::vector<Datagram>{d};
       },
       "dns: short read"},
      {"undecodable", query(1), nullptr,
       [](const Datagram& req) {
         Datagram d = encoded(answerTo(req));
         // The header survives and still announces one question, but only 3 octets of it are left.
         d.resize(HEADER_SIZE + 3);
         return std::vector<Datagram>{d};
       },
       "dns: counts exceed message size"},
      {"signed request, unsigned reply", signedUpdate(2), &keys,
       [](const Datagram& req) {
         // Verify runs only for a reply that has a TSIG record, so this error has to come from
         // CheckAnswerTSIG.
         return std::vector<Datagram>{encoded(answerTo(req))};
       },
       "dns: bad signature"},
      {"signed request, reply signed with another key", signedUpdate(3), &keys,
       [](const Datagram& req) {
         // The key name is the expected one and only the secret differs, so the MAC alone gives
         // the reply away, in Verify.
         return std::vector<Datagram>{
             signedAnswerTo(req, {{KEY_NAME, "AAAA"}})};
       },
       "dns: bad signature"},
      {"echo of the request", update(5), nullptr,
       [](const Datagram& req) { return std::vector<Datagram>{req}; },
       "dns: reply is not a response (QR 0)"},
      {"other opcode", update(6), nullptr,
       [](const Datagram& req) {
         Message m = answerTo(req);
         m.opcode = OPCODE_QUERY;
         return std::vector<Datagram>{encoded(m)};
       },
       "dns: reply opcode 0 does not match the request's 5"},
      {"truncated", update(7), nullptr,
       [](const Datagram& req) {
         Message m = answerTo(req);
         m.tc = true;
         return std::vector<Datagram>{encoded(m)};
       },
       "dns: answer truncated (TC 1)"},
      {"truncated signed answer without its TSIG record", signedUpdate(8),
       &keys,
       [](const Datagram& req) {
         // The reply lacks its TSIG record as well. Were the truncation not checked first, the
         // error would be "dns: bad signature", which hides the real cause.
         Message m = answerTo(req);
         m.tc = true;
         return std::vector<Datagram>{encoded(m)};
       },
       "dns: answer truncated (TC 1)"},
      {"two TSIG records", signedUpdate(9), &keys,
       [&keys](const Datagram& req) {
         return std::vector<Datagram>{signedAnswerTo(
             req, keys,
             {nullptr, nullptr, [](Message& m) {
                // This record ends up before the one that signs the reply, so the last record is a
                // proper signature and only the number of TSIG records is wrong.
                m.additional.push_back(
                    {KEY_NAME, TYPE_TSIG, CLASS_ANY, 0,
                     TSIGData{"hmac-sha256.", 0, 300, {}, m.id, 0, {}}});
              }})};
       },
       "dns: more than one TSIG record in the answer"},
      {"TSIG record in the answer section too", signedUpdate(10), &keys,
       [&keys](const Datagram& req) {
         return std::vector<Datagram>{signedAnswerTo(
             req, keys,
             {nullptr, nullptr, [](Message& m) {
                m.answer.push_back(
                    {KEY_NAME, TYPE_TSIG, CLASS_ANY, 0,
                     TSIGData{"hmac-sha256.", 0, 300, {}, m.id, 0, {}}});
              }})};
       },
       "dns: more than one TSIG record in the answer"},
      {"TSIG record not last", signedUpdate(11), &keys,
       [&keys, &optAfter](const Datagram& req) {
         // The OPT record is added after signing, so the TSIG record is in place and properly made
         // but no longer last.
         return std::vector<Datagram>{optAfter(signedAnswerTo(req, keys))};
       },
       "dns: TSIG record is not the last in the answer"},
      {"signed with another key", signedUpdate(12), &twoKeys,
       [&twoKeys](const Datagram& req) {
         return std::vector<Datagram>{
             signedAnswerTo(req, twoKeys, {"other.example.", nullptr, {}})};
       },
       "dns: answer signed with another key"},
      {"signed with another algorithm", signedUpdate(13), &keys,
       [&keys](const Datagram& req) {
         return std::vector<Datagram>{
             signedAnswerTo(req, keys, {nullptr, "hmac-sha512.", {}})};
       },
       "dns: answer signed with another algorithm"},
      {"signed reply to unsigned request", query(4), nullptr,
       [](const Datagram& req) {
         // The request is unsigned, so CheckAnswerTSIG is skipped, but a TSIG record in the reply
         // is still verified. Without a key table that cannot succeed, whatever the MAC holds.
         Message m = answerTo(req);
         m.additional.push_back(
             {KEY_NAME, TYPE_TSIG, CLASS_ANY, 0,
              TSIGData{"hmac-sha256.", 0, 300, Datagram(32, 0), m.id, 0, {}}});
         return std::vector<Datagram>{encoded(m)};
       },
       "dns: no secrets defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r(c.script);
    ASSERT_TRUE(r.ok());
    util::Result<Message> reply =
        Exchange(c.request, r.address(), quick(c.keys));
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().message(), c.error);
  }
}

TEST(ExchangeTest, AcceptsCorrectlySignedReply) {
  const KeyTable keys = {{KEY_NAME, SECRET}};
  const struct {
    const char* name;
    Signer how;
  } cases[] = {
      {"as the request", {}},
      // Names compare as DNS names do.
      {"key and algorithm in another case",
       {"KEY.Example.", "HMAC-SHA256.", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r([&keys, &c](const Datagram& req) {
      // A reply with another ID and a good signature is passed over first.
      Datagram other = signedAnswerTo(req, keys, c.how);
      Datagram good = signedAnswerTo(req, keys, c.how);
      // Turns the ID 0x3333 into 0xCC33 after signing. The exchange must drop this datagram for
      // its ID and go on to the good one.
      other[OFFSET_ID] ^= 0xFF;
      return std::vector<Datagram>{other, good};
    });
    ASSERT_TRUE(r.ok());
    util::Result<Message> reply =
        Exchange(signedUpdate(0x3333), r.address(), quick(&keys));
    ASSERT_OK(reply.status());
    EXPECT_EQ(reply->id, 0x3333);
    EXPECT_TRUE(HasTSIG(*reply));
  }
}

// Anyone who can send datagrams from the server's address may send them
// before the answer: only one with the request's ID is the answer.
TEST(ExchangeTest, IgnoresDatagramsThatAreNotTheAnswer) {
  const KeyTable keys = {{KEY_NAME, SECRET}};
  const KeyTable forged = {{KEY_NAME, "AAAA"}};
  const struct {
    const char* name;
    Message request;
    const KeyTable* keys;
    Responder::Script script;
  } cases[] = {
      {"unsigned", update(0x4444), nullptr,
       [](const Datagram& req) {
         Datagram otherId = encoded(answerTo(req, 1));
         Datagram shortOtherId = otherId;
         // With 11 octets and another ID, this would end the exchange as "dns: short read" if the
         // length were checked before the ID. The single octet 0x44 sent ahead of it is half of
         // the right ID, which is not enough to match.
         shortOtherId.resize(HEADER_SIZE - 1);
         return std::vector<Datagram>{Datagram{},   Datagram{0x44},
                                      junk(0x4445), shortOtherId,
                                      otherId,      encoded(answerTo(req))};
       }},
      {"signed", signedUpdate(0x5555), &keys,
       [&keys, &forged](const Datagram& req) {
         // Another ID and a signature that does not verify.
         Datagram otherId = signedAnswerTo(req, forged);
         // Turns the ID 0x5555 into 0x5554. The check for an empty datagram keeps the index in
         // range when signing failed.
         if (!otherId.empty()) otherId[OFFSET_ID + 1] ^= 1;
         return std::vector<Datagram>{junk(0x5554), otherId,
                                      signedAnswerTo(req, keys)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r(c.script);
    ASSERT_TRUE(r.ok());
    util::Result<Message> reply =
        Exchange(c.request, r.address(), quick(c.keys));
    ASSERT_OK(reply.status());
    EXPECT_EQ(reply->id, c.request.id);
    EXPECT_TRUE(reply->qr);
  }
}

// m with one more record, whose data brings the message to total octets.
Message padded(Message m, size_t total) {
  const RR empty{"example.org.", TYPE_TXT, CLASS_IN, 0, RawData{}};
  m.answer.push_back(empty);
  // The size is measured with the record's data empty. The data length field has a fixed width, so
  // each octet of data then adds exactly one: a message of 60 octets padded to 1000 gets 940. A
  // total below the measured size leaves the data empty.
  size_t without = encoded(m).size();
  if (total >= without) {
    m.answer.back().data = RawData(total - without, 'x');
  }
  return m;
}

// A server may answer with as much as UDP carries: YADIFA, for one, echoes
// the whole update section.
TEST(ExchangeTest, ReadsAnswersUpToTheLargestUDPPayload) {
  const struct {
    const char* name;
    int family;
    size_t size;
  } cases[] = {
      {"IPv4", AF_INET, MAX_UDP_PAYLOAD_IPV4},
      {"IPv6", AF_INET6, MAX_UDP_PAYLOAD_IPV6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r(
        [&c](const Datagram& req) {
          return std::vector<Datagram>{encoded(padded(answerTo(req), c.size))};
        },
        c.family);
    // Skipping leaves the whole test, not just this case, so the IPv6 case stands last, after IPv4
    // has been checked.
    if (!r.ok() && c.family == AF_INET6 && !inCI()) {
      GTEST_SKIP() << "needs ::1 on the loopback interface";
    }
    ASSERT_TRUE(r.ok());
    util::Result<Message> reply = Exchange(query(9), r.address(), quick());
    ASSERT_OK(reply.status());
    ASSERT_EQ(reply->answer.size(), 1u);
    // Encoding the reply again gives its full size, which shows that the receive buffer did not
    // cut it.
    EXPECT_EQ(encoded(*reply).size(), c.size);
  }
}

// What the kernel would refuse is refused first, with the encoder's own
// error and nothing sent; a retry of the same request cannot do better.
TEST(ExchangeTest, RefusesRequestsPastTheFamilysUDPLimit) {
  const struct {
    const char* name;
    int family;
    size_t size;
    bool sent;
  } cases[] = {
      {"IPv4 at the limit", AF_INET, MAX_UDP_PAYLOAD_IPV4, true},
      {"IPv4 past the limit", AF_INET, MAX_UDP_PAYLOAD_IPV4 + 1, false},
      {"IPv4 at the message limit", AF_INET, MAX_MESSAGE_SIZE, false},
      {"IPv6 at the limit", AF_INET6, MAX_UDP_PAYLOAD_IPV6, true},
      {"IPv6 past the limit", AF_INET6, MAX_UDP_PAYLOAD_IPV6 + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the responder so that it outlives the worker thread, which counts in it.
    std::atomic<int> requests{0};
    Responder r(
        [&requests](const Datagram& req) {
          ++requests;
          return std::vector<Datagram>{encoded(answerTo(req))};
        },
        c.family);
    if (!r.ok() && c.family == AF_INET6 && !inCI()) {
      GTEST_SKIP() << "needs ::1 on the loopback interface";
    }
    ASSERT_TRUE(r.ok());
    Message request = padded(query(10), c.size);
    // Makes sure that the request itself can be encoded at this size. The refusal below then comes
    // from the limit of the address family.
    ASSERT_EQ(encoded(request).size(), c.size);
    util::Result<Message> reply = Exchange(request, r.address(), quick());
    if (c.sent) {
      EXPECT_OK(reply.status());
      EXPECT_EQ(requests.load(), 1);
      continue;
    }
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().message(), "dns: message too large");
    EXPECT_TRUE(reply.status().IsUnsendable());
    // The responder counts on its own thread, so a datagram sent by mistake would show up late. 50
    // ms spans more than two of its polls.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(requests.load(), 0);
  }
}

TEST(ExchangeTest, ResolvesHostNames) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &found), 0);
  // Connecting a UDP socket succeeds even when nobody listens, so Exchange stays with the first
  // address that connects. A responder of the other family might never hear it. The family is
  // copied out before the list is freed.
  int family = found->ai_family;
  freeaddrinfo(found);
  // Listen where the exchange will try first.
  Responder r(
      [](const Datagram& req) {
        return std::vector<Datagram>{encoded(answerTo(req))};
      },
      family);
  ASSERT_TRUE(r.ok());
  util::Result<Message> reply =
      Exchange(query(5), util::StrFormat("localhost:%u", r.port()), quick());
  ASSERT_OK(reply.status());
  EXPECT_EQ(reply->id, 5);
}

TEST(ExchangeTest, TalksToBracketedIPv6Literal) {
  Responder r(
      [](const Datagram& req) {
        return std::vector<Datagram>{encoded(answerTo(req))};
      },
      AF_INET6);
  if (!r.ok()) {
    // Locally a missing ::1 is no fault of the code, but in CI a skip would hide that IPv6 is not
    // tested.
    if (inCI()) FAIL() << "needs ::1 on the loopback interface";
    GTEST_SKIP() << "needs ::1 on the loopback interface";
  }
  util::Result<Message> reply =
      Exchange(query(6), util::StrFormat("[::1]:%u", r.port()), quick());
  ASSERT_OK(reply.status());
  EXPECT_EQ(reply->id, 6);
}

TEST(ExchangeTest, SendsNothingWhenTheRequestCannotBeSigned) {
  // The exclamation mark is no base64 character and stands at index 4, the position that the error
  // names.
  const KeyTable badSecret = {{KEY_NAME, "AAEC!"}};
  // A table without the request's key gives the same error as no table at all, because Exchange
  // replaces a null table with an empty one.
  const KeyTable otherKey = {{"other.", SECRET}};
  const struct {
    const char* name;
    Message request;
    const KeyTable* keys;
    const char* error;
  } cases[] = {
      {"bad base64", signedUpdate(1), &badSecret,
       "illegal base64 data at input byte 4"},
      {"no key table", signedUpdate(1), nullptr, "dns: no secrets defined"},
      {"no such key", signedUpdate(1), &otherKey, "dns: no secrets defined"},
      {"unencodable name",
       [] {
         Message m = query(1);
         // The empty label between the two dots cannot be encoded. The request is unsigned, so the
         // failure comes from Encode and not from Sign.
         m.question[0].name = "a..b.";
         return m;
       }(),
       nullptr, "dns: bad rdata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain listener, not a responder: nothing else reads from its socket, so a datagram sent by
    // mistake stays there for pending() to find.
    Listener l(AF_INET);
    ASSERT_TRUE(l.ok());
    util::Result<Message> reply =
        Exchange(c.request, l.address(), quick(c.keys));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().message(), c.error);
    EXPECT_TRUE(reply.status().IsUnsendable());
    // Loopback delivers within the send call, so anything sent would be here.
    EXPECT_FALSE(l.pending());
  }
}

TEST(ExchangeTest, RejectsAddressWithoutPort) {
  util::Result<Message> reply = Exchange(query(1), "127.0.0.1", quick());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(),
            "dial udp 127.0.0.1: missing port in address");
}

TEST(ExchangeTest, ZeroTimeoutStandsForTwoSeconds) {
  EXPECT_EQ(EffectiveTimeout(util::Duration::zero()), 2s);
  EXPECT_EQ(EffectiveTimeout(150ms), 150ms);
  // Only exactly zero stands for the default. A negative time-out is kept and gives a deadline
  // that has already passed.
  EXPECT_EQ(EffectiveTimeout(-1s), -1s);
}

TEST(ExchangeTest, ExpiredDeadlineFailsAtOnce) {
  Responder r([](const Datagram&) { return std::vector<Datagram>{}; });
  ASSERT_TRUE(r.ok());
  ExchangeConfig config = quick();
  // This puts the send deadline a second before the moment of connecting. The clock is checked
  // before the first send, so the error names the write and the responder gets nothing.
  config.sendTimeout = -1s;
  util::Result<Message> reply = Exchange(query(1), r.address(), config);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(
      reply.status().message().ends_with("->" + r.address() + ": i/o timeout"))
      << reply.status().message();
  // The local port is the kernel's choice, so only the text before and after it can be compared.
  EXPECT_TRUE(reply.status().message().starts_with("write udp 127.0.0.1:"))
      << reply.status().message();
}

TEST(HostPortTest, SplitsAndAddsThePort) {
  struct Case {
    const char* text;
    bool splits;
    const char* withPort;
  } cases[] = {
      {"192.0.2.1", false, "192.0.2.1:53"},
      {"192.0.2.1:5353", true, nullptr},
      {"2001:db8::1", false, "[2001:db8::1]:53"},
      {"[2001:db8::1]:5353", true, nullptr},
      {"[2001:db8::1]", false, "[2001:db8::1]:53"},
      {"ns.zone.example", false, "ns.zone.example:53"},
      {"ns.zone.example:", true, nullptr},
      {"[::1]:", true, nullptr},
      {"[::1]:53:1", false, nullptr},
      {"[a[b]:53", false, nullptr},
      {"[a]b]:53", false, nullptr},
      {"[a]x:53", false, nullptr},
      {"a]:53", false, nullptr},
      {"a:b:c", false, nullptr},
      {"", false, ":53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // IsHostPort is stricter than SplitHostPort, which would cut "2001:db8::1" into "2001:db8:"
    // and "1". A colon left in an unbracketed host, or in the port as in "[::1]:53:1", makes the
    // text ambiguous and is refused.
    EXPECT_EQ(IsHostPort(c.text), c.splits);
    if (c.withPort != nullptr) {
      // A host that already stands in brackets does not get a second pair, and an empty host gives
      // ":53".
      EXPECT_EQ(JoinHostPort(c.text, "53"), c.withPort);
    }
  }
}

TEST(HostPortTest, SplitsAtTheLastColonOrAfterTheBracket) {
  struct Case {
    const char* address;
    const char* host;  // null: no port found
    const char* port;
  } cases[] = {
      {"192.0.2.1:53", "192.0.2.1", "53"},
      {"[2001:db8::1]:5353", "2001:db8::1", "5353"},
      {"ns.zone.example:", "ns.zone.example", ""},
      {"a:b:c", "a:b", "c"},
      {"[::1]:53:1", "::1", "53:1"},
      {"a]:53", "a]", "53"},
      {"[a]x:53", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"192.0.2.1", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host;
    std::string port;
    // Brackets count only when the address begins with one: "a]:53" splits at its colon into "a]"
    // and "53", while "[a]x:53" fails because no colon follows the closing bracket. For
    // "[::1]:53:1" the port is all that follows that colon, "53:1".
    ASSERT_EQ(SplitHostPort(c.address, &host, &port), c.host != nullptr);
    if (c.host == nullptr) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
}  // namespace dnsmsg
