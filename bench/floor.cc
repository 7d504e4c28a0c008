// SPDX-License-Identifier: MIT
// The least a watcher can do, as a yardstick for the reaction time on this
// machine: one thread that follows the interface's addresses over routing
// netlink and, after each change, sends one unsigned UPDATE listing them to
// the given loopback port, without waiting for an answer. No TSIG, no
// hand-offs, no logging. Stops by itself after --seconds.
//
//   bench-floor --dev=IFACE --port=PORT [--seconds=N]
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Keeps a set of the interface's addresses in step with the kernel and turns it into DNS messages.
// main joins the address multicast groups, requests a dump of the present addresses, then passes
// each received buffer to apply, which edits the set in place. When that changed something, update
// serialises the whole set afresh, so no message depends on an earlier one. Nothing is sent until
// the dump has ended; the set, the dump flag and the next message ID carry over between passes of
// the loop.
constexpr size_t RECV_BUFFER = 65536;
constexpr uint16_t OPCODE_UPDATE_FLAGS = 5 << 11;
constexpr uint16_t TYPE_SOA = 6;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t CLASS_IN = 1;
constexpr uint32_t TTL = 60;
// The two top bits mark a compression pointer and 12 is the header's length, giving 0xC00C.
constexpr uint16_t POINTER_TO_ZONE =
    0xC000 | 12;  // the zone name after the header
constexpr int POLL_MS = 200;
constexpr char ZONE_WIRE[] = "\4zone\7example";  // plus its final zero octet

constexpr size_t MAX_ADDR = 16;

// Comparison goes by len, then octets, so IPv4 sorts before IPv6. Octets past len must stay zero,
// or equal addresses would compare as different.
struct Addr {
  size_t len = 0;
  std::array<uint8_t, MAX_ADDR> octets{};
  auto operator<=>(const Addr&) const = default;
};

void put16(std::vector<uint8_t>* w, uint16_t v) {
  w->push_back(static_cast<uint8_t>(v >> 8));
  w->push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>* w, uint32_t v) {
  put16(w, static_cast<uint16_t>(v >> 16));
  put16(w, static_cast<uint16_t>(v));
}

// Header and zone section take 30 octets; each A record adds 16 and each AAAA record 28, so one of
// each makes 74.
std::vector<uint8_t> update(const std::set<Addr>& addrs, uint16_t id) {
  std::vector<uint8_t> w;
  put16(&w, id);
  put16(&w, OPCODE_UPDATE_FLAGS);
  put16(&w, 1);  // zone
  put16(&w, 0);  // prerequisites
  put16(&w, static_cast<uint16_t>(addrs.size()));
  put16(&w, 0);  // additional
  // sizeof counts the literal's terminating NUL, which serves as the root label ending the name.
  w.insert(w.end(), ZONE_WIRE, ZONE_WIRE + sizeof ZONE_WIRE);
  put16(&w, TYPE_SOA);
  put16(&w, CLASS_IN);
  for (const Addr& a : addrs) {
    put16(&w, POINTER_TO_ZONE);
    put16(&w, a.len == 4 ? TYPE_A : TYPE_AAAA);
    put16(&w, CLASS_IN);
    put32(&w, TTL);
    put16(&w, static_cast<uint16_t>(a.len));
    w.insert(w.end(), a.octets.begin(), a.octets.begin() + a.len);
  }
  return w;
}

// Applies every address message for ifindex in buf to addrs; true when
// something changed. Also true at the end of a dump.
bool apply(const uint8_t* buf, size_t len, unsigned ifindex,
           std::set<Addr>* addrs, bool* dumpDone) {
  bool changed = false;
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len);
       h = NLMSG_NEXT(h, len)) {
    // The end of the dump is reported through dumpDone, not the return value. It is never cleared
    // here, so it stays set for later buffers.
    if (h->nlmsg_type == NLMSG_DONE) *dumpDone = true;
    if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) continue;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // Scope numbers grow as reach narrows: global is 0, link 253, host 254. This therefore drops
    // link-local and loopback addresses.
    if (ifa->ifa_index != ifindex || ifa->ifa_scope >= RT_SCOPE_LINK) continue;
    int rest = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, rest);
         rta = RTA_NEXT(rta, rest)) {
      if (rta->rta_type != IFA_ADDRESS) continue;
      auto* p = static_cast<const uint8_t*>(RTA_DATA(rta));
      Addr a;
      // The cap keeps the copy within octets whatever length the attribute claims.
      a.len = std::min<size_t>(RTA_PAYLOAD(rta), MAX_ADDR);
      std::memcpy(a.octets.data(), p, a.len);
      if (h->nlmsg_type == RTM_NEWADDR) {
        // insert yields false for an address already held, so a repeated announcement triggers no
        // UPDATE.
        changed |= addrs->insert(a).second;
      } else {
        changed |= addrs->erase(a) > 0;
      }
    }
  }
  return changed;
}

std::string arg(int argc, char** argv, const std::string& name,
                const std::string& fallback) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; i++) {
    // rfind with position 0 matches only at the start of the argument; the first match wins.
    if (std::string(argv[i]).rfind(prefix, 0) == 0) {
      return argv[i] + prefix.size();
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dev = arg(argc, argv, "dev", "bench0");
  auto port = static_cast<uint16_t>(
      std::strtoul(arg(argc, argv, "port", "5300").c_str(), nullptr, 10));
  long seconds =
      std::strtol(arg(argc, argv, "seconds", "120").c_str(), nullptr, 10);
  unsigned ifindex = if_nametoindex(dev.c_str());
  if (ifindex == 0) {
    perror("bench-floor: interface");
    return 1;
  }
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Joining the groups before requesting the dump means a change made while the dump runs is still
  // delivered.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (nl < 0 ||
      bind(nl, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    perror("bench-floor: netlink");
    return 1;
  }
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (udp < 0 ||
      connect(udp, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    perror("bench-floor: udp");
    return 1;
  }

  struct {
    nlmsghdr h;
    ifaddrmsg ifa;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.ifa.ifa_family = AF_UNSPEC;
  send(nl, &req, sizeof req, 0);

  std::set<Addr> addrs;
  std::vector<uint8_t> buf(RECV_BUFFER);
  bool dumped = false;
  uint16_t id = 1;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= seconds) return 0;
    pollfd p{nl, POLLIN, 0};
    // The timeout brings the loop back to the clock check even when no address changes.
    if (poll(&p, 1, POLL_MS) <= 0) continue;
    ssize_t n = recv(nl, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    bool wasDumped = dumped;
    bool changed =
        apply(buf.data(), static_cast<size_t>(n), ifindex, &addrs, &dumped);
    // The second condition sends the first UPDATE once the dump ends, even for an empty set. If a
    // dump arrives in two buffers, the first may change the set but sends nothing; the second,
    // carrying the end mark, sends everything.
    if (dumped && (changed || !wasDumped)) {
      std::vector<uint8_t> msg = update(addrs, id++);
      send(udp, msg.data(), msg.size(), 0);
    }
  }
}
