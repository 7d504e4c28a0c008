// SPDX-License-Identifier: MIT
#include "src/notify.h"

#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dnsmsg/message.h"
#include "util/testutil.h"

namespace ifddns {
namespace {

using namespace std::chrono_literals;

// Checks the reports to the service manager in two parts. The Notifier tests bind a real receiving
// socket, at a path in a temporary directory or at an abstract name, then send through a Notifier
// and read back what arrived. The AttemptStatus tests need no socket: they compare the returned
// text for given records, errors, failure counts and delays. The directory lives for one test, so
// sockets at a path must be created inside the test body.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ifddns-notify-XXXXXX";
    // mkdtemp fills in the X's of the array itself, so dir can be taken from it only after this
    // succeeds.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // rmdir removes only an empty directory, so a socket file still in it would keep it in place.
  void TearDown() override { rmdir(dir.c_str()); }

  // A fresh abstract name, so parallel test runs never meet.
  static std::string abstractName(const char* tag) {
    return "@ifddns-notify-test-" + std::to_string(getpid()) + "-" + tag;
  }

  std::string dir;
};

// Both reports are sent before either is read; getting them back separately shows that they were
// not joined, as they could be on a stream.
TEST_F(NotifierTest, DeliversEachReportAsOneDatagram) {
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"path", dir + "/notify"},
      {"abstract", abstractName("deliver")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::UnixReceiver manager(c.address);
    ASSERT_TRUE(manager.bound());
    Notifier notifier(c.address);
    ASSERT_TRUE(notifier.Enabled());
    EXPECT_TRUE(notifier.Send("READY=1"));
    EXPECT_TRUE(notifier.Send("STATUS=published 192.0.2.10"));
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_EQ(manager.Next(), "STATUS=published 192.0.2.10");
  }
}

TEST_F(NotifierTest, TakesTheLongestAbstractName) {
  // sun_path holds 108 bytes; an abstract name has all of them after its NUL.
  std::string address = abstractName("long");
  // The total is 108 characters with the "@", which the Notifier replaces by the leading NUL,
  // leaving 107 for the name: exactly the room it allows.
  address.append(sizeof(sockaddr_un::sun_path) - address.size(), 'x');
  util::UnixReceiver manager(address);
  ASSERT_TRUE(manager.bound());
  Notifier notifier(address);
  EXPECT_TRUE(notifier.Send("READY=1"));
  EXPECT_EQ(manager.Next(), "READY=1");
}

TEST_F(NotifierTest, TakesTheLongestPath) {
  // 107 octets and the terminating NUL fill sun_path.
  std::string address = dir + "/";
  // One byte less than for an abstract name, because the "/" is part of the path and the NUL comes
  // after it.
  address.append(sizeof(sockaddr_un::sun_path) - 1 - address.size(), 'x');
  ASSERT_EQ(address.size(), 107u);
  util::UnixReceiver manager(address);
  ASSERT_TRUE(manager.bound());
  Notifier notifier(address);
  EXPECT_TRUE(notifier.Send("READY=1"));
  EXPECT_EQ(manager.Next(), "READY=1");
}

// Each address leaves the descriptor at -1, so Send returns before any system call. The last two
// miss by one: "/" with 107 characters is 108, and 108 remain once the "@" is removed, against a
// room of 107.
TEST_F(NotifierTest, UnusableAddressesSendNothing) {
  const size_t room = sizeof(sockaddr_un::sun_path);
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"empty", ""},
      {"relative path", "run/notify"},
      {"abstract without name", "@"},
      {"other scheme", "vsock:2:1234"},
      {"path without room for its NUL", "/" + std::string(room - 1, 'x')},
      {"abstract name too long", "@" + std::string(room, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notifier notifier(c.address);
    EXPECT_FALSE(notifier.Enabled());
    EXPECT_FALSE(notifier.Send("READY=1"));
  }
}

TEST_F(NotifierTest, NeverWaitsForTheManager) {
  struct Case {
    const char* name;
    bool reading;  // false: the manager has gone away
  };
  const Case cases[] = {{"manager stops reading", true},
                        {"manager gone", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address = dir + "/notify";
    util::UnixReceiver manager(address);
    // Both cases use the same path, and bind fails on a path that still exists, so this also
    // catches a socket file left by the first case.
    ASSERT_TRUE(manager.bound());
    Notifier notifier(address);
    // The Notifier never connects, so it stays enabled after the manager has gone and the loss
    // shows only in the result of Send.
    if (!c.reading) manager.Close();
    // The socket's queue is far shorter than this; once it is full a send
    // must fail at once rather than block until the manager reads.
    bool refused = false;
    // The upper bound ends the loop even if no send is ever refused.
    for (int i = 0; i < 100000 && !refused; ++i) {
      refused = !notifier.Send("STATUS=update...");
    }
    EXPECT_TRUE(refused);
  }
}

// len tells how many of the octets count, 4 for IPv4 and 16 for IPv6. std::copy does not check the
// target, so ip must fit into octets.
AddrRecord record(uint16_t type, const std::vector<uint8_t>& ip) {
  AddrRecord r;
  r.type = type;
  r.len = static_cast<uint8_t>(ip.size());
  std::copy(ip.begin(), ip.end(), r.octets.begin());
  return r;
}

// The IPv6 address is given first and must stay first: the line keeps the order of the records and
// does not sort by family. An empty list has wording of its own.
TEST(AttemptStatusTest, NamesThePublishedAddressesInUpdateOrder) {
  const AddrRecord a = record(dnsmsg::TYPE_A, util::IPBytes("192.0.2.10"));
  const AddrRecord aaaa =
      record(dnsmsg::TYPE_AAAA, util::IPBytes("2001:db8::10"));
  struct Case {
    const char* name;
    std::vector<AddrRecord> inserts;
    const char* want;
  };
  const Case cases[] = {
      {"both families", {aaaa, a}, "published 2001:db8::10 192.0.2.10"},
      {"one address", {a}, "published 192.0.2.10"},
      {"nothing", {}, "published no addresses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttemptStatus(c.inserts, util::Status(), 0, 0s), c.want);
  }
}

TEST(AttemptStatusTest, CountsWhatDoesNotFitTheLine) {
  // Hundreds of addresses, as after a burst of changes, would make a report
  // the manager refuses: the line names the first ones and counts the rest.
  std::vector<AddrRecord> inserts;
  // The last two octets run from 0.1 to 0.250 and then from 1.1 to 1.250, so each address gives
  // away its index.
  for (int i = 0; i < 500; ++i) {
    inserts.push_back(
        record(dnsmsg::TYPE_A, {10, 1, static_cast<uint8_t>(i / 250),
                                static_cast<uint8_t>(i % 250 + 1)}));
  }
  std::string line = AttemptStatus(inserts, util::Status(), 0, 0s);
  // Addresses stop at 1024 characters and the count comes on top. Here 102 addresses bring the
  // line to 1023, the next would make 1034, and " and 398 more" ends it at 1036.
  EXPECT_LT(line.size(), 1100u);
  std::istringstream words(line);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<std::string> w((std::istream_iterator<std::string>(words)),
                             std::istream_iterator<std::string>());
  // Four fixed words and at least one address; with fewer, the unsigned subtraction and the
  // indexes below would go out of range.
  ASSERT_GE(w.size(), 5u);
  EXPECT_EQ(w[0], "published");
  EXPECT_EQ(w[1], "10.1.0.1");
  size_t listed = w.size() - 4;
  EXPECT_EQ(w[listed], "10.1." + std::to_string((listed - 1) / 250) + "." +
                           std::to_string((listed - 1) % 250 + 1));
  EXPECT_EQ(w[w.size() - 3], "and");
  EXPECT_EQ(w[w.size() - 2], std::to_string(500 - listed));
  EXPECT_EQ(w[w.size() - 1], "more");
}

// The cut falls at 2045 to leave room for the dots. With two-byte characters after a 46-byte
// prefix, byte 2045 is the second half of one, so the cut moves back to 2044 and the line ends up
// 2047 long.
TEST(AttemptStatusTest, CutsALongErrorBetweenCharacters) {
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"ASCII", std::string(5000, 'x')},
      {"two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "\u00b5";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = AttemptStatus({}, util::Status::Error(c.error), 1, 30s);
    EXPECT_LE(line.size(), 2048u);
    // The lower bound shows that the cut drops little more than it must.
    EXPECT_GT(line.size(), 2000u);
    EXPECT_TRUE(line.ends_with("..."));
    // Every lead byte of the micro sign still has its second byte.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\xc2'),
              std::count(line.begin(), line.end(), '\xb5'));
  }
}

// The count shown is one less than failures, so the third failure reads retry=2. In the line-break
// case the newline, the carriage return and the 0x7f each become one space, which explains the two
// spaces at the end of the expected text.
TEST(AttemptStatusTest, NamesTheFailureAndTheNextAttempt) {
  struct Case {
    const char* name;
    util::Status error;
    int64_t failures;
    util::Duration next;
    const char* want;
  };
  const Case cases[] = {
      {"first failure", util::Status::Error("rcode=REFUSED"), 1, 30s,
       "update failed (retry=0), next attempt in 30s: rcode=REFUSED"},
      {"third failure", util::Status::Error("rcode=REFUSED"), 3, 90s,
       "update failed (retry=2), next attempt in 1m30s: rcode=REFUSED"},
      {"no pause", util::Status::Error("dns: bad time"), 6, 0s,
       "update failed (retry=5), next attempt in 0s: dns: bad time"},
      {"line breaks in the error", util::Status::Error("bad\nMAINPID=1\r\x7f"),
       1, 1s, "update failed (retry=0), next attempt in 1s: bad MAINPID=1  "},
      // Only the next set is tried: nothing is due for this one.
      {"cannot be sent", util::Status::Unsendable("dns: message too large"), 2,
       0s, "update failed (retry=1), not retried: dns: message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttemptStatus({}, c.error, c.failures, c.next), c.want);
  }
}

}  // namespace
}  // namespace ifddns
