// SPDX-License-Identifier: MIT
// Stand-ins for the outside in the program's tests: a UDP responder on a
// loopback address that answers each request datagram with whatever datagrams
// the test's handler returns (none, to stay silent), and a fixed address set.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ifddns {

// Visits a fixed list of addresses, and nothing while "down".
struct FakeAddrs {
  std::vector<std::vector<uint8_t>> addrs;
  bool up = true;
  template <typename F>
  void Each(F visit) const {
    if (!up) return;
    for (const auto& a : addrs) visit(a);
  }
};

class Responder {
 public:
  using Datagram = std::vector<uint8_t>;
  using Handler =
      std::function<std::vector<Datagram>(std::span<const uint8_t> request)>;

  // Binds address:port (port 0: any free one). Ok() tells whether it worked.
  Responder(const char* address, uint16_t bindPort, Handler handlerArg)
      : handler(std::move(handlerArg)) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(bindPort);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (fd < 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread = std::thread([this] { serve(); });
  }

  ~Responder() {
    // Shutting a UDP socket down wakes the blocked receive.
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
  }

  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  bool Ok() const { return port != 0; }
  uint16_t Port() const { return port; }
  std::string PortText() const { return std::to_string(port); }
  int Requests() const { return requests.load(); }
  std::vector<Datagram> Received() const {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }

 private:
  void serve() {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      std::span<const uint8_t> request(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu);
        received.emplace_back(request.begin(), request.end());
      }
      ++requests;
      for (const Datagram& d : handler(request)) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
      }
    }
  }

  Handler handler;
  int fd = -1;
  uint16_t port = 0;
  std::atomic<int> requests{0};
  mutable std::mutex mu;
  std::vector<Datagram> received;
  std::thread thread;
};

}  // namespace ifddns
