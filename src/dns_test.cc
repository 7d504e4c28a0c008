// SPDX-License-Identifier: MIT
#include "src/dns.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dnsmsg/wire.h"
#include "src/test_fakes.h"
#include "util/testutil.h"

namespace ifddns {
namespace {

// A resolver configuration in a temporary file, removed again afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array, and
    // filePath can be copied from it only after the call.
    char tmpl[] = "/tmp/ifddns-resolv-XXXXXX";
    int fd = ::mkstemp(tmpl);
    filePath = tmpl;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop carries on from done; a failed mkstemp
    // leaves fd negative and skips it.
    while (fd >= 0 && done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  }
  ~TempFile() { ::unlink(filePath.c_str()); }
  const char* path() const { return filePath.c_str(); }

 private:
  std::string filePath;
};

// Each content is read back through a real file. With no timeout option the result stays 5, while
// 0, -4, x and an empty value all give 1. The line just under the limit is 21 + 65514 = 65535
// characters before its newline, so the server after it still counts; a line of 65536 ends the
// reading and keeps only the servers found before it.
TEST(ResolvConfTest, ReadsServersAndTimeout) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> servers;
    int timeout;
  } cases[] = {
      {"empty", "", {}, 5},
      {"servers in order",
       "nameserver 192.0.2.1\nnameserver 2001:db8::1\n",
       {"192.0.2.1", "2001:db8::1"},
       5},
      {"extra fields and blanks",
       "  nameserver\t192.0.2.1  extra\n\n\t\n",
       {"192.0.2.1"},
       5},
      {"no second field", "nameserver\nnameserver   \n", {}, 5},
      {"keywords are case-sensitive",
       "Nameserver 192.0.2.1\nNAMESERVER 192.0.2.2\n",
       {},
       5},
      {"comments", "# nameserver 192.0.2.1\n; nameserver 192.0.2.2\n", {}, 5},
      {"other keywords", "domain example\nsearch a b\nsortlist x\n", {}, 5},
      {"timeout", "options ndots:2 timeout:3 attempts:4\n", {}, 3},
      {"later timeout wins", "options timeout:3\noptions timeout:7\n", {}, 7},
      {"timeout zero", "options timeout:0\n", {}, 1},
      {"timeout negative", "options timeout:-4\n", {}, 1},
      {"timeout not a number", "options timeout:x\n", {}, 1},
      {"timeout empty", "options timeout:\n", {}, 1},
      {"no final newline", "nameserver 192.0.2.9", {"192.0.2.9"}, 5},
      {"carriage returns", "nameserver 192.0.2.1\r\n", {"192.0.2.1"}, 5},
      {"garbage",
       std::string("\x01\x02 nameserver\n\xff\xfe\0junk\n", 21),
       {},
       5},
      {"huge line ends the reading",
       "nameserver 192.0.2.1\n" + std::string(64 * 1024, 'x') +
           "\nnameserver 192.0.2.2\n",
       {"192.0.2.1"},
       5},
      {"line just under the limit",
       "nameserver 192.0.2.1 " + std::string(64 * 1024 - 22, 'x') +
           "\nnameserver 192.0.2.2\n",
       {"192.0.2.1", "192.0.2.2"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.content);
    util::Result<ResolvConf> conf = ReadResolvConf(file.path());
    // conf may be dereferenced only when it holds a value, so a failure has to end the test here.
    ASSERT_OK(conf.status());
    EXPECT_EQ(conf->servers, c.servers);
    EXPECT_EQ(conf->timeoutSeconds, c.timeout);
  }
}

TEST(ResolvConfTest, MissingFileIsAnOpenError) {
  util::Result<ResolvConf> conf = ReadResolvConf("/nonexistent/resolv.conf");
  ASSERT_FALSE(conf.ok());
  EXPECT_EQ(conf.status().message(),
            "open /nonexistent/resolv.conf: No such file or directory");
}

// Answers SOA queries with the given rcode and, in the given section, an SOA
// record whose MNAME is mname.
Responder::Handler soaAnswer(uint16_t rcode, const std::string& mname,
                             bool inAuthority = false) {
  // The capture copies rcode and mname: the handler runs after soaAnswer has returned, when a
  // reference to the caller's temporary string would dangle.
  return [=](std::span<const uint8_t> request)
             -> std::vector<Responder::Datagram> {
    util::Result<dnsmsg::Message> q = dnsmsg::Decode(request);
    // Returning no datagram leaves the client to time out. The check for an empty question also
    // guards the question[0] access below.
    if (!q.ok() || q->question.empty()) return {};
    dnsmsg::Message r;
    r.id = q->id;
    r.qr = true;
    r.rcode = rcode;
    r.question = q->question;
    // An empty mname yields a reply without any SOA record, which is what the error-rcode cases
    // need.
    if (!mname.empty()) {
      dnsmsg::SOAData soa{mname, "hostmaster.zone.example.", 1, 2, 3, 4, 5};
      dnsmsg::RR rr{q->question[0].name, dnsmsg::TYPE_SOA, dnsmsg::CLASS_IN, 60,
                    soa};
      (inAuthority ? r.authority : r.answer).push_back(rr);
    }
    util::Result<std::vector<uint8_t>> wire = dnsmsg::Encode(r);
    if (!wire.ok()) return {};
    return {*wire};
  };
}

Responder::Handler silent() {
  return [](std::span<const uint8_t>) {
    return std::vector<Responder::Datagram>{};
  };
}

// Runs discovery against two local responders. A test calls startResolvers first, because discover
// reads both conf and the port of a; the log lines are then compared with the resolvers that
// failed.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Two resolvers on one port, as the configuration cannot name ports.
  void startResolvers(Responder::Handler first, Responder::Handler second) {
    // Port 0 lets the system pick a free port, which the second responder then reuses on another
    // loopback address. That is why a must be up before b is made.
    a = std::make_unique<Responder>("127.0.0.1", 0, std::move(first));
    ASSERT_TRUE(a->Ok());
    b = std::make_unique<Responder>("127.0.0.2", a->Port(), std::move(second));
    ASSERT_TRUE(b->Ok());
    // The file order makes a the first resolver asked and b the second. The one-second timeout
    // keeps a silent resolver from holding a test for the default five.
    conf = std::make_unique<TempFile>(
        "options timeout:1\nnameserver 127.0.0.1\nnameserver 127.0.0.2\n");
  }

  util::Result<std::string> discover() {
    return DiscoverZoneServer("zone.example.", conf->path(),
                              a->PortText().c_str());
  }

  // Declared first, so it is destroyed last and outlives the responders and the file.
  util::LogCapture log;
  std::unique_ptr<Responder> a, b;
  std::unique_ptr<TempFile> conf;
};

// The silent first resolver costs one timeout and one log line; the second one's answer adds no
// line, hence exactly one entry.
TEST_F(DiscoveryTest, SecondResolverAnswersAfterFirstTimesOut) {
  startResolvers(silent(),
                 soaAnswer(dnsmsg::RCODE_NOERROR, "ns1.zone.example."));
  util::Result<std::string> server = discover();
  ASSERT_OK(server.status());
  EXPECT_EQ(*server, "ns1.zone.example.");
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("query 127.0.0.1: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("i/o timeout"), std::string::npos) << lines[0];
}

TEST_F(DiscoveryTest, QueryIsARecursiveSOAQuestion) {
  startResolvers(soaAnswer(dnsmsg::RCODE_NOERROR, "ns1.zone.example."),
                 silent());
  ASSERT_OK(discover().status());
  std::vector<Responder::Datagram> got = a->Received();
  ASSERT_EQ(got.size(), 1u);
  // Everything but the random ID: flags RD only, one question, no records,
  // the name uncompressed.
  std::vector<uint8_t> want = {0x01, 0x00, 0,   1,   0,   0, 0,   0,   0,   0,
                               4,    'z',  'o', 'n', 'e', 7, 'e', 'x', 'a', 'm',
                               'p',  'l',  'e', 0,   0,   6, 0,   1};
  // The two extra bytes are the ID. The rest is 10 header bytes, 14 for the name (1+4+1+7+1) and 4
  // for type and class, 28 in all. Checking the size first also keeps begin() + 2 within the
  // datagram.
  ASSERT_EQ(got[0].size(), want.size() + 2);
  EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 2, got[0].end()), want);
}

// A reply with an error rcode still counts as a reply, so discovery stops at the first resolver
// and fails for want of an SOA record.
TEST_F(DiscoveryTest, AnErrorAnswerEndsTheSearch) {
  struct Case {
    const char* name;
    uint16_t rcode;
  } cases[] = {{"SERVFAIL", dnsmsg::RCODE_SERVFAIL},
               {"NXDOMAIN", dnsmsg::RCODE_NXDOMAIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pair of responders, so the request count of b starts again from
    // nothing.
    startResolvers(soaAnswer(c.rcode, ""),
                   soaAnswer(dnsmsg::RCODE_NOERROR, "ns1.zone.example."));
    util::Result<std::string> server = discover();
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.status().message(), "No SOA response");
    // The second resolver would have supplied a name, so only its request count shows that it was
    // never asked.
    EXPECT_EQ(b->Requests(), 0);
  }
}

// The reply does carry an SOA record with a usable MNAME, but in the authority section, and
// discovery looks only in the answer section.
TEST_F(DiscoveryTest, SOAInAuthorityOnlyIsNoAnswer) {
  startResolvers(soaAnswer(dnsmsg::RCODE_NOERROR, "ns1.zone.example.", true),
                 silent());
  util::Result<std::string> server = discover();
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.status().message(), "No SOA response");
}

// Both resolvers time out in turn, so this takes about two seconds. The returned error is general;
// the cause for each resolver is in its own log line.
TEST_F(DiscoveryTest, AllResolversFailing) {
  startResolvers(silent(), silent());
  util::Result<std::string> server = discover();
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.status().message(), "DNS query failed");
  EXPECT_EQ(log.Lines().size(), 2u);
}

// Without a nameserver line there is no resolver to fall back on: the empty message is never sent,
// and the error is the same as when none answered.
TEST(QueryTest, NoResolverListed) {
  TempFile conf("domain example\n");
  dnsmsg::Message m;
  util::Result<dnsmsg::Message> reply = Query(m, conf.path());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), "DNS query failed");
}

}  // namespace
}  // namespace ifddns
