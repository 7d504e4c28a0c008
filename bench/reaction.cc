// SPDX-License-Identifier: MIT
// Measures how fast a watching ifddns reacts to address changes. It stands
// between ifddns and the real server as a UDP relay: every datagram that
// arrives is stamped by the kernel on arrival, its UPDATE section is decoded
// to the set of addresses it lists, and it is passed on to the server, whose
// signed reply goes back unchanged. Meanwhile it changes the interface's
// addresses with `ip` and, for each change, waits for the first UPDATE that
// lists exactly the expected set. Results go to files for scripts/bench.
//
//   bench-reaction --listen=PORT --upstream=PORT --dev=IFACE --changes=N
//                  --bursts=N --burst-size=N --pid-file=FILE --out=DIR
//                  [--yardstick=PORT]
//
// With --yardstick a second watcher (bench-floor) sends to PORT and every
// change waits for both, so that each change is measured for the two at once.
// Writes DIR/changes (kind, family, µs, UPDATEs seen, yardstick µs),
// DIR/bursts (updates, µs from `ip` start and from its return to the update
// listing the whole burst), DIR/rss (VmHWM and VmRSS of the watched process
// after the changes and after the bursts) and reports progress on stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr size_t HEADER_SIZE = 12;
constexpr size_t OFFSET_QDCOUNT = 4;
constexpr size_t OFFSET_NSCOUNT = 8;
constexpr size_t OFFSET_ANCOUNT = 6;
constexpr uint8_t LABEL_POINTER = 0xC0;
constexpr size_t QUESTION_TAIL = 4;  // type and class
constexpr size_t RR_FIXED = 10;      // type, class, TTL, data length
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t CLASS_IN = 1;
constexpr size_t IPV4_LEN = 4;
constexpr size_t IPV6_LEN = 16;
constexpr size_t MAX_DATAGRAM = 65536;
constexpr int POLL_MS = 100;
constexpr int64_t NS_PER_US = 1000;
constexpr int64_t NS_PER_S = 1000000000;
constexpr auto FIRST_UPDATE_WAIT = std::chrono::seconds(10);
constexpr auto CHANGE_WAIT = std::chrono::seconds(3);
constexpr auto BURST_WAIT = std::chrono::seconds(10);
// A burst counts as settled once no further UPDATE came for this long.
constexpr auto BURST_QUIET = std::chrono::milliseconds(300);
constexpr auto BURST_SETTLE_MAX = std::chrono::seconds(5);
constexpr int MAX_FAILURES = 5;
constexpr unsigned IPV4_HOSTS = 250;

using AddrSet = std::set<std::string>;

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Skips a possibly compressed name; false when it runs past the end.
bool skipName(const uint8_t* wire, size_t size, size_t* pos) {
  while (*pos < size) {
    uint8_t len = wire[*pos];
    if ((len & LABEL_POINTER) == LABEL_POINTER) {
      *pos += 2;
      return *pos <= size;
    }
    *pos += 1;
    if (len == 0) return true;
    *pos += len;
  }
  return false;
}

// The A and AAAA addresses in the update section, or nothing when the
// datagram is not a well-formed message.
std::optional<AddrSet> updateAddrs(const uint8_t* wire, size_t size) {
  if (size < HEADER_SIZE) return std::nullopt;
  size_t zones = get16(wire + OFFSET_QDCOUNT);
  size_t prereqs = get16(wire + OFFSET_ANCOUNT);
  size_t updates = get16(wire + OFFSET_NSCOUNT);
  size_t pos = HEADER_SIZE;
  for (size_t i = 0; i < zones; i++) {
    if (!skipName(wire, size, &pos)) return std::nullopt;
    pos += QUESTION_TAIL;
  }
  AddrSet addrs;
  for (size_t i = 0; i < prereqs + updates; i++) {
    if (!skipName(wire, size, &pos) || size - pos < RR_FIXED)
      return std::nullopt;
    uint16_t type = get16(wire + pos);
    uint16_t cls = get16(wire + pos + 2);
    size_t len = get16(wire + pos + RR_FIXED - 2);
    pos += RR_FIXED;
    if (size - pos < len) return std::nullopt;
    bool isUpdate = i >= prereqs;
    if (isUpdate && cls == CLASS_IN &&
        ((type == TYPE_A && len == IPV4_LEN) ||
         (type == TYPE_AAAA && len == IPV6_LEN))) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(type == TYPE_A ? AF_INET : AF_INET6, wire + pos, text,
                sizeof text);
      addrs.insert(text);
    }
    pos += len;
  }
  return addrs;
}

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

struct Arrival {
  int64_t ns;  // kernel receive time, CLOCK_REALTIME
  AddrSet addrs;
};

// Relays between ifddns and the server, logging every request's arrival.
// Each listening port is a source of its own; only the first source's
// requests are passed on to the server and answered.
class Relay {
 public:
  bool Open(const std::vector<uint16_t>& ports, uint16_t upstreamPort) {
    for (uint16_t port : ports) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fronts.push_back(fd);
      int on = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        return false;
      }
      sockaddr_in sa = loopback(port);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return false;
      }
    }
    arrivals.resize(ports.size());
    back = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in up = loopback(upstreamPort);
    if (back < 0 ||
        connect(back, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      return false;
    }
    thread = std::thread([this] { serve(); });
    return true;
  }

  ~Relay() {
    stop = true;
    if (thread.joinable()) thread.join();
    for (int fd : fronts) close(fd);
    if (back >= 0) close(back);
  }

  size_t Count(size_t source) {
    std::lock_guard<std::mutex> lock(mu);
    return arrivals[source].size();
  }

  // Waits until an arrival from source at index from or later satisfies
  // match; returns its index.
  std::optional<size_t> WaitFor(
      size_t source, size_t from,
      const std::function<bool(const AddrSet&)>& match,
      std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::vector<Arrival>& list = arrivals[source];
    size_t next = from;
    for (;;) {
      for (; next < list.size(); next++) {
        if (match(list[next].addrs)) return next;
      }
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout &&
          next == list.size()) {
        return std::nullopt;
      }
    }
  }

  // Waits until source sent nothing for quiet, at most limit in all.
  void WaitQuiet(size_t source, std::chrono::milliseconds quiet,
                 std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::vector<Arrival>& list = arrivals[source];
    for (;;) {
      size_t seen = list.size();
      auto until = std::min(deadline, std::chrono::steady_clock::now() + quiet);
      cv.wait_until(lock, until, [&] { return list.size() != seen; });
      if (list.size() == seen || std::chrono::steady_clock::now() >= deadline) {
        return;
      }
    }
  }

  Arrival Get(size_t source, size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return arrivals[source][i];
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }

  void receive(size_t source, std::vector<uint8_t>& buf,
               std::map<uint16_t, sockaddr_in>& clients) {
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fronts[source], &msg, 0);
    if (n < static_cast<ssize_t>(HEADER_SIZE)) return;
    int64_t stamp = nowNs();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        memcpy(&ts, CMSG_DATA(c), sizeof ts);
        stamp = ts.tv_sec * NS_PER_S + ts.tv_nsec;
      }
    }
    size_t size = static_cast<size_t>(n);
    std::optional<AddrSet> addrs = updateAddrs(buf.data(), size);
    if (source == 0) {
      clients[get16(buf.data())] = from;
      send(back, buf.data(), size, 0);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      arrivals[source].push_back(
          {stamp, addrs.value_or(AddrSet{"(malformed)"})});
    }
    cv.notify_all();
  }

  void serve() {
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::map<uint16_t, sockaddr_in> clients;
    std::vector<pollfd> fds;
    fds.push_back({back, POLLIN, 0});
    for (int fd : fronts) fds.push_back({fd, POLLIN, 0});
    while (!stop) {
      if (poll(fds.data(), fds.size(), POLL_MS) <= 0) continue;
      for (size_t source = 0; source < fronts.size(); source++) {
        if (fds[source + 1].revents & POLLIN) receive(source, buf, clients);
      }
      if (fds[0].revents & POLLIN) {
        ssize_t n = recv(back, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(HEADER_SIZE)) continue;
        auto it = clients.find(get16(buf.data()));
        if (it == clients.end()) continue;
        sendto(fronts[0], buf.data(), static_cast<size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&it->second), sizeof it->second);
        clients.erase(it);
      }
    }
  }

  std::vector<int> fronts;
  int back = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<Arrival>> arrivals;  // per source
};

// Runs ip with args and waits for it; returns the time it returned.
std::optional<int64_t> runIp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string ip = "ip";
  argv.push_back(ip.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  int64_t returned = nowNs();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return returned;
}

struct Change {
  std::string addr;  // text form, as the relay renders it
  std::string prefix;
  bool v6;
};

Change changeAddr(unsigned j) {
  unsigned host = (j / 2) % IPV4_HOSTS + 1;
  if (j % 2 == 0) {
    std::string a = "203.0.113." + std::to_string(host);
    return {a, a + "/32", false};
  }
  char text[32];
  snprintf(text, sizeof text, "2001:db8:1::%x", host);
  return {text, std::string(text) + "/128", true};
}

std::string procStatus(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream rest(line.substr(key.size()));
      std::string value;
      rest >> value;
      return value;
    }
  }
  return "?";
}

std::string arg(int argc, char** argv, const std::string& name,
                const std::string& fallback = "") {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]).rfind(prefix, 0) == 0) {
      return argv[i] + prefix.size();
    }
  }
  return fallback;
}

unsigned number(const std::string& text) {
  return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  auto port = [&](const char* name, const char* fallback) {
    return static_cast<uint16_t>(number(arg(argc, argv, name, fallback)));
  };
  uint16_t listenPort = port("listen", "5300");
  uint16_t yardstickPort = port("yardstick", "0");
  uint16_t upstreamPort = port("upstream", "53");
  std::string dev = arg(argc, argv, "dev", "bench0");
  unsigned changes = number(arg(argc, argv, "changes", "1000"));
  unsigned bursts = number(arg(argc, argv, "bursts", "5"));
  unsigned burstSize = number(arg(argc, argv, "burst-size", "100"));
  std::string pidFile = arg(argc, argv, "pid-file");
  std::string out = arg(argc, argv, "out", ".");
  auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };

  std::vector<uint16_t> ports = {listenPort};
  if (yardstickPort != 0) ports.push_back(yardstickPort);
  Relay relay;
  if (!relay.Open(ports, upstreamPort)) {
    perror("bench-reaction: relay");
    return 1;
  }
  fprintf(stderr, "bench-reaction: listening on 127.0.0.1:%u\n", listenPort);

  // Every source starts by publishing the interface as it is.
  std::vector<AddrSet> bases;
  for (size_t source = 0; source < ports.size(); source++) {
    std::optional<size_t> first = relay.WaitFor(
        source, 0, [](const AddrSet&) { return true; }, ms(FIRST_UPDATE_WAIT));
    if (!first) {
      fprintf(stderr, "bench-reaction: no first UPDATE on port %u\n",
              ports[source]);
      return 1;
    }
    bases.push_back(relay.Get(source, *first).addrs);
  }
  const AddrSet base = bases[0];
  pid_t watched = 0;
  if (!pidFile.empty()) {
    std::ifstream in(pidFile);
    in >> watched;
  }

  // One line per change: kind, family, µs, UPDATEs up to the expected one,
  // and the yardstick's µs for the same change.
  std::ofstream changeOut(out + "/changes");
  int failures = 0;
  for (unsigned i = 0; i < changes && failures < MAX_FAILURES; i++) {
    Change c = changeAddr(i / 2);
    bool add = i % 2 == 0;
    std::vector<std::string> args = {"addr", add ? "add" : "del", c.prefix,
                                     "dev", dev};
    if (add && c.v6) args.push_back("nodad");
    std::vector<size_t> from;
    for (size_t source = 0; source < ports.size(); source++) {
      from.push_back(relay.Count(source));
    }
    std::optional<int64_t> returned = runIp(args);
    if (!returned) {
      fprintf(stderr, "bench-reaction: ip addr %s %s failed\n", args[1].c_str(),
              c.prefix.c_str());
      return 1;
    }
    std::vector<int64_t> latencies;
    size_t seen = 0;
    for (size_t source = 0; source < ports.size(); source++) {
      AddrSet want = bases[source];
      if (add) want.insert(c.addr);
      std::optional<size_t> hit = relay.WaitFor(
          source, from[source], [&](const AddrSet& s) { return s == want; },
          ms(CHANGE_WAIT));
      if (!hit) break;
      latencies.push_back(relay.Get(source, *hit).ns - *returned);
      if (source == 0) seen = *hit - from[source] + 1;
    }
    if (latencies.size() != ports.size()) {
      fprintf(stderr, "bench-reaction: no UPDATE for %s %s\n", args[1].c_str(),
              c.addr.c_str());
      failures++;
      continue;
    }
    changeOut << (add ? "add" : "del") << ' ' << (c.v6 ? "ipv6" : "ipv4") << ' '
              << latencies[0] / NS_PER_US << ' ' << seen;
    if (latencies.size() > 1) changeOut << ' ' << latencies[1] / NS_PER_US;
    changeOut << '\n';
  }
  changeOut.close();
  std::ofstream rssOut(out + "/rss");
  if (watched > 0) {
    rssOut << "changes " << procStatus(watched, "VmHWM") << ' '
           << procStatus(watched, "VmRSS") << '\n';
  }

  // One line per burst: UPDATEs until quiet, UPDATEs up to the one listing
  // the whole burst, µs to it from the start and from the return of ip.
  std::ofstream burstOut(out + "/bursts");
  for (unsigned b = 0; b < bursts && failures < MAX_FAILURES; b++) {
    std::string addFile = out + "/burst-add";
    std::string delFile = out + "/burst-del";
    AddrSet want = base;
    {
      std::ofstream addBatch(addFile);
      std::ofstream delBatch(delFile);
      for (unsigned k = 1; k <= burstSize; k++) {
        std::string prefix;
        std::string nodad;
        if (k % 2) {
          std::string a = "198.51.100." + std::to_string((k + 1) / 2);
          want.insert(a);
          prefix = a + "/32";
        } else {
          char text[32];
          snprintf(text, sizeof text, "2001:db8:2::%x", k / 2);
          want.insert(text);
          prefix = std::string(text) + "/128";
          nodad = " nodad";
        }
        addBatch << "addr add " << prefix << " dev " << dev << nodad << '\n';
        delBatch << "addr del " << prefix << " dev " << dev << '\n';
      }
    }
    size_t from = relay.Count(0);
    int64_t started = nowNs();
    std::optional<int64_t> returned = runIp({"-batch", addFile});
    if (!returned) {
      fprintf(stderr, "bench-reaction: ip -batch failed\n");
      return 1;
    }
    std::optional<size_t> hit = relay.WaitFor(
        0, from, [&](const AddrSet& s) { return s == want; }, ms(BURST_WAIT));
    if (!hit) {
      fprintf(stderr, "bench-reaction: no UPDATE listing the whole burst\n");
      failures++;
    } else {
      relay.WaitQuiet(0, ms(BURST_QUIET), ms(BURST_SETTLE_MAX));
      int64_t full = relay.Get(0, *hit).ns;
      burstOut << (relay.Count(0) - from) << ' ' << (*hit - from + 1) << ' '
               << (full - started) / NS_PER_US << ' '
               << (full - *returned) / NS_PER_US << '\n';
    }
    from = relay.Count(0);
    if (!runIp({"-batch", delFile})) {
      fprintf(stderr, "bench-reaction: ip -batch failed\n");
      return 1;
    }
    if (!relay.WaitFor(
            0, from, [&](const AddrSet& s) { return s == base; },
            ms(BURST_WAIT))) {
      fprintf(stderr, "bench-reaction: no UPDATE after removing the burst\n");
      failures++;
    }
    relay.WaitQuiet(0, ms(BURST_QUIET), ms(BURST_SETTLE_MAX));
  }
  burstOut.close();
  if (watched > 0) {
    rssOut << "bursts " << procStatus(watched, "VmHWM") << ' '
           << procStatus(watched, "VmRSS") << '\n';
  }
  fprintf(stderr, "bench-reaction: %zu UPDATEs received, %d failures\n",
          relay.Count(0), failures);
  return failures == 0 ? 0 : 1;
}
