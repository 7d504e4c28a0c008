#include "src/notify.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "util/testutil.h"

namespace ifddns {
namespace {

using namespace std::chrono_literals;

// The service manager's end: a datagram socket bound to a path or an abstract
// name, as the manager puts it into NOTIFY_SOCKET.
class Receiver {
 public:
  // name: a path, or an abstract name written with a leading "@".
  explicit Receiver(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ =
        fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    // A report that never comes fails the test instead of hanging it.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Receiver() { Close(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool bound() const { return bound_; }

  // The next datagram whole, or nothing after the time-out.
  std::optional<std::string> Next() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (name_[0] == '/') unlink(name_.c_str());
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ifddns-notify-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { rmdir(dir_.c_str()); }

  // A fresh abstract name, so parallel test runs never meet.
  static std::string abstractName(const char* tag) {
    return "@ifddns-notify-test-" + std::to_string(getpid()) + "-" + tag;
  }

  std::string dir_;
};

TEST_F(NotifierTest, DeliversEachReportAsOneDatagram) {
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"path", dir_ + "/notify"},
      {"abstract", abstractName("deliver")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver manager(c.address);
    ASSERT_TRUE(manager.bound());
    Notifier notifier(c.address);
    ASSERT_TRUE(notifier.enabled());
    EXPECT_TRUE(notifier.Send("READY=1"));
    EXPECT_TRUE(notifier.Send("STATUS=published 192.0.2.10"));
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_EQ(manager.Next(), "STATUS=published 192.0.2.10");
  }
}

TEST_F(NotifierTest, TakesTheLongestAbstractName) {
  // sun_path holds 108 bytes; an abstract name has all of them after its NUL.
  std::string address = abstractName("long");
  address.append(sizeof(sockaddr_un::sun_path) - address.size(), 'x');
  Receiver manager(address);
  ASSERT_TRUE(manager.bound());
  Notifier notifier(address);
  EXPECT_TRUE(notifier.Send("READY=1"));
  EXPECT_EQ(manager.Next(), "READY=1");
}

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
    EXPECT_FALSE(notifier.enabled());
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
    std::string address = dir_ + "/notify";
    Receiver manager(address);
    ASSERT_TRUE(manager.bound());
    Notifier notifier(address);
    if (!c.reading) manager.Close();
    // The socket's queue is far shorter than this; once it is full a send
    // must fail at once rather than block until the manager reads.
    bool refused = false;
    for (int i = 0; i < 100000 && !refused; ++i) {
      refused = !notifier.Send("STATUS=update...");
    }
    EXPECT_TRUE(refused);
  }
}

TEST(AttemptStatusTest, DescribesTheAttempt) {
  auto record = [](uint16_t type, std::vector<uint8_t> ip) {
    return dnsmsg::RR{"host.zone.example.", type, dnsmsg::CLASS_IN, 60,
                      dnsmsg::RawData(ip)};
  };
  const dnsmsg::RR a = record(dnsmsg::TYPE_A, {192, 0, 2, 10});
  const dnsmsg::RR aaaa =
      record(dnsmsg::TYPE_AAAA,
             {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10});
  struct Case {
    const char* name;
    std::vector<dnsmsg::RR> inserts;
    util::Status result;
    int64_t retry;
    util::Duration next;
    const char* want;
  };
  const Case cases[] = {
      {"published, in update order",
       {aaaa, a},
       util::Status(),
       0,
       0s,
       "published 2001:db8::10 192.0.2.10"},
      {"published nothing",
       {},
       util::Status(),
       0,
       0s,
       "published no addresses"},
      {"first failure",
       {a},
       util::Status::Error("rcode=REFUSED"),
       0,
       30s,
       "update failed (retry=0), next attempt in 30s: rcode=REFUSED"},
      {"third failure",
       {a},
       util::Status::Error("rcode=REFUSED"),
       2,
       90s,
       "update failed (retry=2), next attempt in 1m30s: rcode=REFUSED"},
      {"no pause",
       {a},
       util::Status::Error("dns: bad time"),
       5,
       0s,
       "update failed (retry=5), next attempt in 0s: dns: bad time"},
      {"error text with line breaks",
       {a},
       util::Status::Error("bad\nMAINPID=1\r\x7f"),
       0,
       1s,
       "update failed (retry=0), next attempt in 1s: bad MAINPID=1  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttemptStatus(c.inserts, c.result, c.retry, c.next), c.want);
  }
}

}  // namespace
}  // namespace ifddns
