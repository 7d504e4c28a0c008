// SPDX-License-Identifier: MIT
// The binary's exchange with the update server as users meet it: real
// servers in a network namespace answering large updates, a stand-in server
// inside the namespace for what no real server does (echoing the request,
// datagrams that are not the answer), and messages of our own that cannot be
// sent, which must end a one-shot run rather than hang it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/harness.h"
#include "util/strfmt.h"
#include "util/testutil.h"

namespace harness {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using Datagram = std::vector<uint8_t>;

// Room for Knot, which now and then answers a second late.
constexpr auto STEP = 15s;
// Where the stand-in server listens inside the namespace.
constexpr uint16_t FAKE_PORT = 5300;
constexpr char FAKE_SERVER[] = "--server=127.0.0.1:5300";

// A UDP socket of the namespace's network stack, bound to 127.0.0.1:port, or
// connected there when connectTo is set. Made on a thread of its own that
// joins the namespace and then ends, so no other thread of this process
// ever leaves the host's stack; the socket stays in the namespace it was made
// in.
util::Result<int> udpSocketIn(const Netns& ns, uint16_t port, bool connectTo) {
  int fd = -1;
  util::Status status;
  std::thread([&] {
    std::string path = "/run/netns/" + ns.name();
    int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
      status = util::ErrnoError("setns " + path, errno);
      if (nsFd >= 0) close(nsFd);
      return;
    }
    close(nsFd);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
    if (s < 0 || (connectTo ? connect(s, addr, sizeof sa)
                            : bind(s, addr, sizeof sa)) != 0) {
      status = util::ErrnoError("udp socket", errno);
      if (s >= 0) close(s);
      return;
    }
    fd = s;
  }).join();
  if (!status.ok()) return status;
  return fd;
}

// A stand-in update server on 127.0.0.1:FAKE_PORT inside a namespace: it
// answers each request with the datagrams its script returns, from a thread
// of its own, until destroyed.
class FakeServer {
 public:
  using Script = std::function<std::vector<Datagram>(const Datagram& request)>;

  FakeServer(const Netns& ns, Script script) : answers(std::move(script)) {
    util::Result<int> fd = udpSocketIn(ns, FAKE_PORT, false);
    openStatus = fd.status();
    if (!fd.ok()) return;
    socketFd = *fd;
    thread = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    // Shutting a UDP socket down wakes the blocked receive.
    if (socketFd >= 0) shutdown(socketFd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (socketFd >= 0) close(socketFd);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const util::Status& status() const { return openStatus; }
  int requests() const { return requestCount.load(); }

 private:
  void serve() {
    Datagram buf(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(socketFd, buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      ++requestCount;
      Datagram request(buf.begin(), buf.begin() + n);
      for (const Datagram& d : answers(request)) {
        sendto(socketFd, d.data(), d.size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Script answers;
  util::Status openStatus;
  int socketFd = -1;
  std::atomic<int> requestCount{0};
  std::thread thread;
};

// The real server's answer to request, by way of a socket connected to it
// inside the namespace; empty when none comes within STEP.
Datagram askUpstream(int upstream, const Datagram& request) {
  if (send(upstream, request.data(), request.size(), 0) < 0) return {};
  pollfd p{upstream, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(STEP).count())) <=
      0) {
    return {};
  }
  Datagram answer(65536);
  ssize_t n = recv(upstream, answer.data(), answer.size(), 0);
  answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return answer;
}

// Adds the addresses 2001:db8::<first> onwards, count of them, in one go.
util::Status addManyIPv6(Netns& ns, int first, int count) {
  if (count <= 0) return {};
  std::string batch;
  for (int i = first; i < first + count; ++i) {
    batch +=
        util::StrFormat("address add 2001:db8::%x/64 dev %s nodad\n", i, LINK);
  }
  util::Result<RunResult> r = ns.Run({"ip", "-batch", "-"}, STEP, {}, batch);
  if (!r.ok()) return r.status();
  if (r->exit != Exited(0)) return util::Errorf("ip: %s", r->err.c_str());
  return {};
}

// 10.0.0.1 onwards, the i-th of them.
std::string ipv4(int i) {
  return util::StrFormat("10.%d.%d.%d", i >> 16 & 0xff, i >> 8 & 0xff,
                         i & 0xff);
}

// Adds ipv4(first) onwards, count of them, in one go.
util::Status addManyIPv4(Netns& ns, int first, int count) {
  std::string batch;
  for (int i = first; i < first + count; ++i) {
    batch +=
        util::StrFormat("address add %s/8 dev %s\n", ipv4(i).c_str(), LINK);
  }
  util::Result<RunResult> r = ns.Run({"ip", "-batch", "-"}, STEP, {}, batch);
  if (!r.ok()) return r.status();
  if (r->exit != Exited(0)) return util::Errorf("ip: %s", r->err.c_str());
  return {};
}

std::vector<std::string> wantIPv6(int first, int count) {
  std::vector<std::string> want;
  for (int i = first; i < first + count; ++i) {
    want.push_back(util::StrFormat("AAAA 2001:db8::%x", i));
  }
  return want;
}

class ServerAnswerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open());
    server = std::make_unique<Server>(ns, GetParam());
    ASSERT_OK(server->Start());
    ASSERT_OK(server->AddRecord("host.zone.example. 300 TXT \"old\""));
  }

  Netns ns;
  std::unique_ptr<Server> server;
};

// YADIFA's answer echoes the update section, so with a few dozen addresses
// it is larger than 512 octets. PowerDNS is left out: it drops a UDP request
// of more than 1232 octets unanswered and logs nothing (24 AAAA records
// signed pass, 25 do not), whatever the answer would be.
class LargeUpdateTest : public ServerAnswerTest {};

TEST_P(LargeUpdateTest, SixtyAddressesArePublished) {
  std::vector<std::string> want;
  for (int i = 1; i <= 30; ++i) {
    std::string v4 = util::StrFormat("192.0.2.%d", i);
    ASSERT_OK(ns.AddAddr(LINK, v4 + "/24"));
    want.push_back("A " + v4);
  }
  ASSERT_OK(addManyIPv6(ns, 1, 30));
  std::vector<std::string> v6 = wantIPv6(1, 30);
  want.insert(want.end(), v6.begin(), v6.end());
  auto run = ns.Run({IFDDNS_BINARY, "-i", LINK, "--server=127.0.0.1",
                     "--tsig-algorithm=sha256", "--timeout=2s", "--retry=100ms",
                     "host.zone.example"},
                    STEP, {{"TSIG_SECRET", HOST_KEY.secret}});
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(0)) << run->err;
  EXPECT_EQ(run->err.find(" error: "), std::string::npos) << run->err;
  util::Result<std::vector<std::string>> records = server->Records(HOST);
  ASSERT_OK(records.status());
  EXPECT_THAT(*records, UnorderedElementsAreArray(want));
}

// Whoever can send datagrams from the server's address can send them first:
// an undecodable one and one with another ID whose signature is forged must
// not keep the genuine answer from being read.
TEST_P(ServerAnswerTest, StrayDatagramsBeforeTheAnswerAreIgnored) {
  ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
  ASSERT_OK(ns.AddAddr(LINK, "2001:db8::10/64"));
  util::Result<int> upstream = udpSocketIn(ns, 53, true);
  ASSERT_OK(upstream.status());
  FakeServer proxy(ns, [fd = *upstream](const Datagram& request) {
    Datagram genuine = askUpstream(fd, request);
    if (genuine.size() < 12) return std::vector<Datagram>{};
    // Another ID, and a rcode of REFUSED that the MAC does not cover.
    Datagram forged = genuine;
    forged[1] ^= 0x55;
    forged[3] = static_cast<uint8_t>((forged[3] & 0xF0) | 5);
    return std::vector<Datagram>{Datagram{0x42}, Datagram(20, 0xff), forged,
                                 genuine};
  });
  ASSERT_OK(proxy.status());
  auto run =
      ns.Run({IFDDNS_BINARY, "-i", LINK, FAKE_SERVER, "--tsig-algorithm=sha256",
              "--timeout=2s", "--retry=100ms", "host.zone.example"},
             STEP, {{"TSIG_SECRET", HOST_KEY.secret}});
  close(*upstream);
  ASSERT_OK(run.status());
  EXPECT_EQ(run->exit, Exited(0)) << run->err;
  EXPECT_EQ(run->err.find(" error: "), std::string::npos) << run->err;
  EXPECT_EQ(proxy.requests(), 1);
  util::Result<std::vector<std::string>> records = server->Records(HOST);
  ASSERT_OK(records.status());
  EXPECT_THAT(*records, UnorderedElementsAreArray(std::vector<std::string>{
                            "A 192.0.2.10", "AAAA 2001:db8::10"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerAnswerTest,
                         ::testing::ValuesIn(SERVER_KINDS), ServerParamName);
INSTANTIATE_TEST_SUITE_P(Servers, LargeUpdateTest,
                         ::testing::Values(ServerKind::BIND, ServerKind::KNOT,
                                           ServerKind::YADIFA),
                         ServerParamName);

class ProgramExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_REQUIRE_ROOT();
    ASSERT_OK(ns.Open());
    ASSERT_OK(ns.AddAddr(LINK, "192.0.2.10/24"));
  }

  Netns ns;
};

// Unsigned, an echo of the request is no answer: the attempt fails, and is
// retried as a server's failure is.
TEST_F(ProgramExchangeTest, EchoIsNoAnswer) {
  FakeServer echo(ns, [](const Datagram& request) {
    return std::vector<Datagram>{request};
  });
  ASSERT_OK(echo.status());
  auto p = ns.Start({IFDDNS_BINARY, "-i", LINK, FAKE_SERVER, "--timeout=1s",
                     "--retry=100ms", "host.zone.example"});
  ASSERT_OK(p.status());
  ASSERT_OK((*p)->WaitForLine("update (retry=0) error: dns:Client.Exchange "
                              "... 127.0.0.1:5300: dns: reply is not a "
                              "response (QR 0)",
                              STEP)
                .status());
  ASSERT_OK((*p)->WaitForLine("update retry in 100ms...", STEP).status());
  ASSERT_OK((*p)->WaitForLine("update (retry=1) error: ", STEP).status());
  EXPECT_TRUE((*p)->Running());
  EXPECT_EQ(Count((*p)->Lines(), "update done"), 0u);
  util::Result<ExitStatus> exit = (*p)->Stop(5s);
  ASSERT_OK(exit.status());
  EXPECT_EQ(*exit, Signaled(SIGTERM));
}

// A message of ours that cannot go out would fail the same way until the run
// is killed; a one-shot run ends at once with the error, and nothing is sent.
TEST_F(ProgramExchangeTest, UnsendableMessageEndsAOneShotRun) {
  struct Case {
    const char* name;
    int addresses;  // besides 192.0.2.10
    const char* secret;
    const char* cause;
  };
  // Unsigned, 1,454 AAAA records and the A record make 65,522 octets: past
  // the 65,507 of an IPv4 datagram but within the 65,535 of a message, where
  // only the kernel used to refuse it.
  const Case cases[] = {
      {"bad base64 secret", 0, "not*base64",
       "illegal base64 data at input byte 3"},
      {"past an IPv4 datagram", 1454, "", "dns: message too large"},
      {"past a message", 2000, "", "dns: message too large"},
  };
  FakeServer silent(ns,
                    [](const Datagram&) { return std::vector<Datagram>{}; });
  ASSERT_OK(silent.status());
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(addManyIPv6(ns, 1 + added, c.addresses - added));
    added = c.addresses;
    std::vector<std::string> argv = {IFDDNS_BINARY, "-i", LINK, FAKE_SERVER,
                                     "--retry=100ms"};
    if (*c.secret != '\0') argv.push_back("--tsig-algorithm=sha256");
    argv.push_back("host.zone.example");
    Env env;
    if (*c.secret != '\0') env.push_back({"TSIG_SECRET", c.secret});
    auto run = ns.Run(argv, STEP, env);
    ASSERT_OK(run.status());
    EXPECT_EQ(run->exit, Exited(1)) << run->err;
    std::vector<std::string> lines = MessagesOf(run->err);
    std::string cause =
        std::string("dns:Client.Exchange ... 127.0.0.1:5300: ") + c.cause;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "update (retry=0) error: " + cause);
    EXPECT_EQ(lines.back(), "update: " + cause);
    EXPECT_EQ(run->err.find("retry in"), std::string::npos);
    EXPECT_EQ(run->err.find("not*base64"), std::string::npos);
  }
  EXPECT_EQ(silent.requests(), 0);
}

// In watch mode the same set would fail the same way: nothing is retried,
// and the next change is published as soon as it fits. IPv4 addresses, since
// the kernel reports IPv6 ones a second time, late, when it is busy, and so
// many late reports overflow the program's notification socket. Knot takes
// an update of 1,983 records; BIND refuses more than 100 in one RRset
// (SERVFAIL).
TEST_F(ProgramExchangeTest, UnsendableSetWaitsForTheNextChange) {
  Server server(ns, ServerKind::KNOT, {.allowUnsigned = true});
  ASSERT_OK(server.Start());
  // With 192.0.2.10, 1,985 A records make 65,564 octets, past a message.
  ASSERT_OK(addManyIPv4(ns, 1, 1984));
  auto p = ns.Start({IFDDNS_BINARY, "--watch", "-i", LINK, "--server=127.0.0.1",
                     "--retry=100ms", "--timeout=5s", "host.zone.example"});
  ASSERT_OK(p.status());
  ASSERT_OK((*p)->WaitForLine("update (retry=0) error: dns:Client.Exchange "
                              "... 127.0.0.1:53: dns: message too large",
                              STEP)
                .status());
  // Time for several retries, had one been armed.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count((*p)->Lines(), "update query..."), 1u);
  EXPECT_THAT((*p)->Stderr(), ::testing::Not(HasSubstr("retry in")));
  // One fewer makes 65,531 octets, within a message but past an IPv4
  // datagram; two fewer 65,498, which fits.
  ASSERT_OK(ns.DelAddr(LINK, ipv4(1984) + "/8"));
  ASSERT_OK((*p)->WaitForLine("update (retry=1) error: dns:Client.Exchange "
                              "... 127.0.0.1:53: dns: message too large",
                              STEP)
                .status());
  ASSERT_OK(ns.DelAddr(LINK, ipv4(1983) + "/8"));
  ASSERT_OK((*p)->WaitForLine("update answer", STEP).status());
  std::vector<std::string> want = {"A 192.0.2.10"};
  for (int i = 1; i <= 1982; ++i) want.push_back("A " + ipv4(i));
  std::sort(want.begin(), want.end());
  util::Result<std::vector<std::string>> records = server.Records(HOST);
  ASSERT_OK(records.status());
  EXPECT_EQ(*records, want);
  EXPECT_THAT((*p)->Stderr(), ::testing::Not(HasSubstr("retry in")));
  EXPECT_TRUE((*p)->Running());
  util::Result<ExitStatus> exit = (*p)->Stop(5s);
  ASSERT_OK(exit.status());
  EXPECT_EQ(*exit, Signaled(SIGTERM));
}

}  // namespace
}  // namespace harness
