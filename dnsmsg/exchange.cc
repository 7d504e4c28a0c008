// SPDX-License-Identifier: MIT
#include "dnsmsg/exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dnsmsg/wire.h"
#include "util/ipaddr.h"
#include "util/strfmt.h"
#include "util/wire_cursor.h"

namespace dnsmsg {
namespace {

using Clock = std::chrono::steady_clock;

constexpr util::Duration DEFAULT_TIMEOUT = std::chrono::seconds(2);
constexpr size_t ID_SIZE = sizeof(uint16_t);
constexpr char IPV6_OPEN = '[';
constexpr char IPV6_CLOSE = ']';
constexpr char PORT_SEPARATOR = ':';

class UdpSocket {
 public:
  explicit UdpSocket(int fd) : handle(fd) {}
  ~UdpSocket() {
    if (handle >= 0) close(handle);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket(UdpSocket&& other) noexcept : handle(other.handle) {
    other.handle = -1;
  }

  int fd() const { return handle; }

 private:
  int handle;
};

struct Connection {
  UdpSocket socket;
  sockaddr_storage peer{};
  // The largest datagram the peer's family carries: the most we may send,
  // and the size of the buffer every datagram is received into whole. The
  // buffer is left uninitialised: the kernel's count of received octets
  // bounds what is read of it.
  size_t payloadLimit = 0;
  std::unique_ptr<uint8_t[]> buffer;
};

size_t payloadLimit(int family) {
  return family == AF_INET6 ? MAX_UDP_PAYLOAD_IPV6 : MAX_UDP_PAYLOAD_IPV4;
}

std::string sockaddrText(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::array<uint8_t, sizeof in.sin_addr> ip;
    std::memcpy(ip.data(), &in.sin_addr, ip.size());
    return util::StrFormat("%s:%u", util::FormatIP(ip).c_str(),
                           ntohs(in.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::array<uint8_t, sizeof in6.sin6_addr> ip;
    std::memcpy(ip.data(), &in6.sin6_addr, ip.size());
    return util::StrFormat("[%s]:%u", util::FormatIP(ip).c_str(),
                           ntohs(in6.sin6_port));
  }
  return "?";
}

std::string localText(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
  return sockaddrText(sa);
}

Clock::time_point deadlineAfter(Clock::time_point now, util::Duration timeout) {
  util::Duration d = EffectiveTimeout(timeout);
  // A huge time-out must not wrap the clock's count into the past.
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

int pollMillis(Clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > INT_MAX) return INT_MAX;
  return static_cast<int>(left.count());
}

util::Result<Connection> dial(const std::string& address,
                              Clock::time_point deadline) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, &host, &port)) {
    return util::Errorf("dial udp %s: missing port in address",
                        address.c_str());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    int err = errno;
    const char* reason =
        rc == EAI_SYSTEM ? std::strerror(err) : gai_strerror(rc);
    return util::Errorf("dial udp %s: lookup %s: %s", address.c_str(),
                        host.c_str(), reason);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  // Name resolution cannot be interrupted, so an overlong one is only noticed
  // after it returns.
  if (Clock::now() >= deadline) {
    return util::Status::Timeout(
        util::StrFormat("dial udp %s: i/o timeout", address.c_str()));
  }
  int firstError = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UdpSocket s(
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      if (firstError == 0) firstError = errno;
      continue;
    }
    // Connecting a UDP socket only fixes the peer: it never waits.
    if (connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (firstError == 0) firstError = errno;
      continue;
    }
    Connection c{std::move(s), {}, payloadLimit(ai->ai_family), nullptr};
    std::memcpy(&c.peer, ai->ai_addr,
                std::min<size_t>(ai->ai_addrlen, sizeof c.peer));
    c.buffer.reset(new uint8_t[c.payloadLimit]);
    return c;
  }
  return util::Annotate(
      util::StrFormat("dial udp %s", address.c_str()),
      util::ErrnoError(firstError != 0 ? firstError : EADDRNOTAVAIL));
}

// "write udp 127.0.0.1:40000->127.0.0.1:53". The local address, fixed since
// the connect, is asked for only here: an exchange that succeeds never needs
// it.
std::string endpoints(const char* op, const Connection& c) {
  return util::StrFormat("%s udp %s->%s", op, localText(c.socket.fd()).c_str(),
                         sockaddrText(c.peer).c_str());
}

util::Status transportError(const char* op, const Connection& c, int err) {
  return util::Annotate(endpoints(op, c), util::ErrnoError(err));
}

util::Status timeoutError(const char* op, const Connection& c) {
  return util::Status::Timeout(endpoints(op, c) + ": i/o timeout");
}

// A fresh socket's send buffer has room for the datagram, so it is sent at
// once; only a full buffer makes it wait for room.
util::Status sendDatagram(const Connection& c, std::span<const uint8_t> wire,
                          Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return timeoutError("write", c);
    ssize_t n = send(c.socket.fd(), wire.data(), wire.size(), MSG_DONTWAIT);
    if (n >= 0) return {};
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return transportError("write", c, errno);
    }
    if (errno == EINTR) continue;
    pollfd p{c.socket.fd(), POLLOUT, 0};
    int rc = poll(&p, 1, pollMillis(deadline));
    if (rc < 0 && errno != EINTR) return transportError("write", c, errno);
  }
}

// Reads the next datagram into the connection's buffer; valid until the
// next read.
util::Result<std::span<const uint8_t>> receiveDatagram(
    Connection& c, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return timeoutError("read", c);
    pollfd p{c.socket.fd(), POLLIN, 0};
    int rc = poll(&p, 1, pollMillis(deadline));
    if (rc < 0 && errno != EINTR) return transportError("read", c, errno);
    if (rc <= 0) continue;
    ssize_t n =
        recv(c.socket.fd(), c.buffer.get(), c.payloadLimit, MSG_DONTWAIT);
    if (n >= 0) {
      return std::span<const uint8_t>(c.buffer.get(), static_cast<size_t>(n));
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return transportError("read", c, errno);
    }
  }
}

uint8_t opcodeOf(std::span<const uint8_t> wire) {
  if (wire.size() < HEADER_SIZE) return 0;
  return static_cast<uint8_t>(
      (util::LoadU16(wire, OFFSET_FLAGS) >> OPCODE_SHIFT) & OPCODE_MASK);
}

// Not system_clock: on 32-bit targets whose C++ library was built with a
// 32-bit time_t it wraps in 2038, and every signed answer would then fail its
// time check. time() follows the 64-bit time_t this program is built with.
int64_t wallSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

bool SplitHostPort(const std::string& address, std::string* host,
                   std::string* port) {
  if (!address.empty() && address.front() == IPV6_OPEN) {
    size_t close = address.find(IPV6_CLOSE);
    if (close == std::string::npos || close + 1 >= address.size() ||
        address[close + 1] != PORT_SEPARATOR) {
      return false;
    }
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(PORT_SEPARATOR);
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  return true;
}

bool IsHostPort(std::string_view text) {
  std::string host;
  std::string port;
  if (!SplitHostPort(std::string(text), &host, &port)) return false;
  // The split takes the last colon and the first closing bracket; what it
  // leaves in either part would come out otherwise when joined.
  constexpr std::string_view BRACKETS = "[]";
  if (host.find_first_of(BRACKETS) != std::string::npos ||
      port.find_first_of(BRACKETS) != std::string::npos ||
      port.find(PORT_SEPARATOR) != std::string::npos) {
    return false;
  }
  return text.front() == IPV6_OPEN ||
         host.find(PORT_SEPARATOR) == std::string::npos;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool bracketed = host.size() >= 2 && host.front() == IPV6_OPEN &&
                   host.back() == IPV6_CLOSE &&
                   host.find_first_of("[]", 1) == host.size() - 1;
  if (host.find(PORT_SEPARATOR) != std::string_view::npos && !bracketed) {
    out = IPV6_OPEN;
    out += host;
    out += IPV6_CLOSE;
  } else {
    out = host;
  }
  out += PORT_SEPARATOR;
  out += port;
  return out;
}

util::Duration EffectiveTimeout(util::Duration configured) {
  return configured == util::Duration::zero() ? DEFAULT_TIMEOUT : configured;
}

util::Result<Message> Exchange(const Message& request,
                               const std::string& address,
                               const ExchangeConfig& config) {
  bool signedRequest = HasTSIG(request);
  return ExchangeEncoded(
      [&]() -> util::Result<SignedMessage> {
        if (signedRequest) {
          static const KeyTable NO_KEYS;
          return Sign(request, config.tsig != nullptr ? *config.tsig : NO_KEYS);
        }
        util::Result<std::vector<uint8_t>> w = Encode(request);
        if (!w.ok()) return w.status();
        return SignedMessage{std::move(*w), {}, {}, {}};
      },
      request.id, signedRequest, address, config);
}

util::Result<std::optional<Message>> ReadAnswer(
    std::span<const uint8_t> datagram, const PendingRequest& request,
    const KeyTable* keys, int64_t nowSeconds) {
  // The ID comes first: whoever can send from the server's address could
  // otherwise end the exchange with any datagram at all.
  if (datagram.size() < ID_SIZE ||
      util::LoadU16(datagram, OFFSET_ID) != request.id) {
    return std::optional<Message>();
  }
  if (datagram.size() < HEADER_SIZE) {
    return util::Status::Error("dns: short read");
  }
  DecodeLayout layout;
  util::Result<Message> answer = Decode(datagram, &layout);
  if (!answer.ok()) return answer.status();
  if (!answer->qr) {
    return util::Status::Error("dns: reply is not a response (QR 0)");
  }
  if (answer->opcode != request.opcode) {
    return util::Errorf("dns: reply opcode %u does not match the request's %u",
                        static_cast<unsigned>(answer->opcode),
                        static_cast<unsigned>(request.opcode));
  }
  // A truncated answer lacks records, the TSIG record first of all, so this
  // says more than the checks after it would.
  if (answer->tc) return util::Status::Error("dns: answer truncated (TC 1)");
  if (request.isSigned) {
    RETURN_IF_ERROR(
        CheckAnswerTSIG(*answer, request.keyName, request.algorithm));
  }
  if (HasTSIG(*answer)) {
    RETURN_IF_ERROR(Verify(datagram, *answer, layout.lastAdditionalOffset, keys,
                           request.mac, nowSeconds));
  }
  return std::optional<Message>(std::move(*answer));
}

util::Result<Message> ExchangeEncoded(const EncodeFunc& encode, uint16_t id,
                                      bool signedRequest,
                                      const std::string& address,
                                      const ExchangeConfig& config) {
  util::Result<Connection> conn =
      dial(address, deadlineAfter(Clock::now(), config.connectTimeout));
  if (!conn.ok()) return conn.status();
  Clock::time_point connected = Clock::now();
  Clock::time_point sendDeadline = deadlineAfter(connected, config.sendTimeout);
  Clock::time_point receiveDeadline =
      deadlineAfter(connected, config.receiveTimeout);

  // Failures of our own message: no later attempt can send it either.
  util::Result<SignedMessage> encoded = encode();
  if (!encoded.ok()) {
    return util::Status::Unsendable(encoded.status().message());
  }
  const std::vector<uint8_t>& wire = encoded->wire;
  if (wire.size() > conn->payloadLimit) {
    return util::Status::Unsendable(MessageTooLarge().message());
  }
  util::Status sent = sendDatagram(*conn, wire, sendDeadline);
  if (sent.errorNumber() == EMSGSIZE) {
    return util::Status::Unsendable(sent.message());
  }
  RETURN_IF_ERROR(sent);

  PendingRequest request;
  request.id = id;
  request.opcode = opcodeOf(wire);
  request.isSigned = signedRequest;
  request.mac = std::move(encoded->mac);
  request.keyName = std::move(encoded->keyName);
  request.algorithm = std::move(encoded->algorithm);
  for (;;) {
    util::Result<std::span<const uint8_t>> datagram =
        receiveDatagram(*conn, receiveDeadline);
    if (!datagram.ok()) return datagram.status();
    util::Result<std::optional<Message>> answer =
        ReadAnswer(*datagram, request, config.tsig, wallSeconds());
    if (!answer.ok()) return answer.status();
    if (*answer) return std::move(**answer);
  }
}

}  // namespace dnsmsg
