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
//
// Writes DIR/changes (kind family latency_us updates_seen per change),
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
class Relay {
 public:
  bool Open(uint16_t listenPort, uint16_t upstreamPort) {
    front = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (front < 0 || back < 0) return false;
    int on = 1;
    if (setsockopt(front, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      return false;
    }
    sockaddr_in sa = loopback(listenPort);
    if (bind(front, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return false;
    }
    sockaddr_in up = loopback(upstreamPort);
    if (connect(back, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      return false;
    }
    thread = std::thread([this] { serve(); });
    return true;
  }

  ~Relay() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (front >= 0) close(front);
    if (back >= 0) close(back);
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return arrivals.size();
  }

  // Waits until an arrival at index from or later satisfies match; returns
  // its index.
  std::optional<size_t> WaitFor(
      size_t from, const std::function<bool(const AddrSet&)>& match,
      std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t next = from;
    for (;;) {
      for (; next < arrivals.size(); next++) {
        if (match(arrivals[next].addrs)) return next;
      }
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout &&
          next == arrivals.size()) {
        return std::nullopt;
      }
    }
  }

  // Waits until no request came for quiet, at most limit in all.
  void WaitQuiet(std::chrono::milliseconds quiet,
                 std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t seen = arrivals.size();
      auto until = std::min(deadline, std::chrono::steady_clock::now() + quiet);
      cv.wait_until(lock, until, [&] { return arrivals.size() != seen; });
      if (arrivals.size() == seen ||
          std::chrono::steady_clock::now() >= deadline) {
        return;
      }
    }
  }

  Arrival Get(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return arrivals[i];
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }

  void serve() {
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::map<uint16_t, sockaddr_in> clients;
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    while (!stop) {
      if (poll(fds, 2, POLL_MS) <= 0) continue;
      if (fds[0].revents & POLLIN) {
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
        ssize_t n = recvmsg(front, &msg, 0);
        if (n >= static_cast<ssize_t>(HEADER_SIZE)) {
          int64_t stamp = nowNs();
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET &&
                c->cmsg_type == SCM_TIMESTAMPNS) {
              timespec ts{};
              memcpy(&ts, CMSG_DATA(c), sizeof ts);
              stamp = ts.tv_sec * NS_PER_S + ts.tv_nsec;
            }
          }
          size_t size = static_cast<size_t>(n);
          std::optional<AddrSet> addrs = updateAddrs(buf.data(), size);
          clients[get16(buf.data())] = from;
          send(back, buf.data(), size, 0);
          {
            std::lock_guard<std::mutex> lock(mu);
            arrivals.push_back({stamp, addrs.value_or(AddrSet{"(malformed)"})});
          }
          cv.notify_all();
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = recv(back, buf.data(), buf.size(), 0);
        if (n >= static_cast<ssize_t>(HEADER_SIZE)) {
          auto it = clients.find(get16(buf.data()));
          if (it != clients.end()) {
            sendto(front, buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&it->second), sizeof it->second);
            clients.erase(it);
          }
        }
      }
    }
  }

  int front = -1;
  int back = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Arrival> arrivals;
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
  uint16_t listenPort =
      static_cast<uint16_t>(number(arg(argc, argv, "listen", "5300")));
  uint16_t upstreamPort =
      static_cast<uint16_t>(number(arg(argc, argv, "upstream", "53")));
  std::string dev = arg(argc, argv, "dev", "bench0");
  unsigned changes = number(arg(argc, argv, "changes", "1000"));
  unsigned bursts = number(arg(argc, argv, "bursts", "5"));
  unsigned burstSize = number(arg(argc, argv, "burst-size", "100"));
  std::string pidFile = arg(argc, argv, "pid-file");
  std::string out = arg(argc, argv, "out", ".");

  Relay relay;
  if (!relay.Open(listenPort, upstreamPort)) {
    perror("bench-reaction: relay");
    return 1;
  }
  fprintf(stderr, "bench-reaction: listening on 127.0.0.1:%u\n", listenPort);

  std::optional<size_t> first = relay.WaitFor(
      0, [](const AddrSet&) { return true; },
      std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_UPDATE_WAIT));
  if (!first) {
    fprintf(stderr, "bench-reaction: no first UPDATE\n");
    return 1;
  }
  const AddrSet base = relay.Get(*first).addrs;
  pid_t watched = 0;
  if (!pidFile.empty()) {
    std::ifstream in(pidFile);
    in >> watched;
  }

  std::ofstream changeOut(out + "/changes");
  int failures = 0;
  for (unsigned i = 0; i < changes && failures < MAX_FAILURES; i++) {
    Change c = changeAddr(i / 2);
    bool add = i % 2 == 0;
    AddrSet want = base;
    if (add) want.insert(c.addr);
    std::vector<std::string> args = {"addr", add ? "add" : "del", c.prefix,
                                     "dev", dev};
    if (add && c.v6) args.push_back("nodad");
    size_t from = relay.Count();
    std::optional<int64_t> returned = runIp(args);
    if (!returned) {
      fprintf(stderr, "bench-reaction: ip addr %s %s failed\n", args[1].c_str(),
              c.prefix.c_str());
      return 1;
    }
    std::optional<size_t> hit = relay.WaitFor(
        from, [&](const AddrSet& s) { return s == want; },
        std::chrono::duration_cast<std::chrono::milliseconds>(CHANGE_WAIT));
    if (!hit) {
      fprintf(stderr, "bench-reaction: no UPDATE for %s %s\n", args[1].c_str(),
              c.addr.c_str());
      failures++;
      continue;
    }
    int64_t latency = relay.Get(*hit).ns - *returned;
    changeOut << (add ? "add" : "del") << ' ' << (c.v6 ? "ipv6" : "ipv4") << ' '
              << latency / NS_PER_US << ' ' << (*hit - from + 1) << '\n';
  }
  changeOut.close();
  std::ofstream rssOut(out + "/rss");
  if (watched > 0) {
    rssOut << "changes " << procStatus(watched, "VmHWM") << ' '
           << procStatus(watched, "VmRSS") << '\n';
  }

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
    size_t from = relay.Count();
    int64_t started = nowNs();
    std::optional<int64_t> returned = runIp({"-batch", addFile});
    if (!returned) {
      fprintf(stderr, "bench-reaction: ip -batch failed\n");
      return 1;
    }
    std::optional<size_t> hit = relay.WaitFor(
        from, [&](const AddrSet& s) { return s == want; },
        std::chrono::duration_cast<std::chrono::milliseconds>(BURST_WAIT));
    if (!hit) {
      fprintf(stderr, "bench-reaction: no UPDATE listing the whole burst\n");
      failures++;
    } else {
      relay.WaitQuiet(
          std::chrono::duration_cast<std::chrono::milliseconds>(BURST_QUIET),
          std::chrono::duration_cast<std::chrono::milliseconds>(
              BURST_SETTLE_MAX));
      int64_t full = relay.Get(*hit).ns;
      burstOut << (relay.Count() - from) << ' ' << (*hit - from + 1) << ' '
               << (full - started) / NS_PER_US << ' '
               << (full - *returned) / NS_PER_US << '\n';
    }
    from = relay.Count();
    if (!runIp({"-batch", delFile})) {
      fprintf(stderr, "bench-reaction: ip -batch failed\n");
      return 1;
    }
    if (!relay.WaitFor(
            from, [&](const AddrSet& s) { return s == base; },
            std::chrono::duration_cast<std::chrono::milliseconds>(
                BURST_WAIT))) {
      fprintf(stderr, "bench-reaction: no UPDATE after removing the burst\n");
      failures++;
    }
    relay.WaitQuiet(
        std::chrono::duration_cast<std::chrono::milliseconds>(BURST_QUIET),
        std::chrono::duration_cast<std::chrono::milliseconds>(
            BURST_SETTLE_MAX));
  }
  burstOut.close();
  if (watched > 0) {
    rssOut << "bursts " << procStatus(watched, "VmHWM") << ' '
           << procStatus(watched, "VmRSS") << '\n';
  }
  fprintf(stderr, "bench-reaction: %zu UPDATEs received, %d failures\n",
          relay.Count(), failures);
  return failures == 0 ? 0 : 1;
}
