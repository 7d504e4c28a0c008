// SPDX-License-Identifier: MIT
#include "src/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/ipaddr.h"
#include "util/strfmt.h"

namespace ifddns {
namespace {

constexpr char NOTIFY_SOCKET_ENV[] = "NOTIFY_SOCKET";
// A service manager drops a report of 4096 bytes or more whole (systemd
// does), so a status line stays well below that. The addresses it lists are
// what an operator reads at a glance; the rest are counted.
constexpr size_t STATUS_ADDRS_MAX = 1024;
constexpr size_t STATUS_MAX = 2048;
constexpr std::string_view ELLIPSIS = "...";

const Notifier& processNotifier() {
  // Read once: the address cannot change under a running service, and the
  // first report comes from the main thread before the worker exists.
  static const Notifier notifier([] {
    const char* address = std::getenv(NOTIFY_SOCKET_ENV);
    return address != nullptr ? std::string_view(address) : std::string_view();
  }());
  return notifier;
}

}  // namespace

Notifier::Notifier(std::string_view address) {
  if (address.empty()) return;
  std::string_view path = address;
  bool abstract = address.front() == '@';
  if (abstract) {
    path.remove_prefix(1);
  } else if (address.front() != '/') {
    return;
  }
  // An abstract name takes the whole of sun_path after its leading NUL; a
  // path all of it but the room for its terminating NUL.
  size_t room = sizeof(addr.sun_path) - 1;
  if (path.empty() || path.size() > room) return;

  addr.sun_family = AF_UNIX;
  char* dst = addr.sun_path;
  if (abstract) *dst++ = '\0';
  std::memcpy(dst, path.data(), path.size());
  addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                   (abstract ? 1 : 0) + path.size());
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

Notifier::~Notifier() {
  if (fd >= 0) close(fd);
}

bool Notifier::Send(std::string_view state) const {
  if (fd < 0) return false;
  // A manager that is slow to read must not hold up an update: a full queue
  // drops the report instead of blocking.
  ssize_t sent =
      sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&addr), addrLen);
  return sent == static_cast<ssize_t>(state.size());
}

void NotifyReady() { (void)processNotifier().Send("READY=1"); }

void NotifyAttempt(std::span<const AddrRecord> inserts,
                   const util::Status& result, int64_t failures,
                   util::Duration next) {
  const Notifier& notifier = processNotifier();
  if (!notifier.Enabled()) return;
  (void)notifier.Send("STATUS=" +
                      AttemptStatus(inserts, result, failures, next));
}

std::string AttemptStatus(std::span<const AddrRecord> inserts,
                          const util::Status& result, int64_t failures,
                          util::Duration next) {
  std::string line;
  if (result.ok()) {
    line = "published";
    size_t listed = 0;
    for (const AddrRecord& rr : inserts) {
      std::string text = util::FormatIP(rr.ip());
      if (line.size() + 1 + text.size() > STATUS_ADDRS_MAX) break;
      line += ' ';
      line += text;
      ++listed;
    }
    if (inserts.empty()) {
      line += " no addresses";
    } else if (listed < inserts.size()) {
      line += util::StrFormat(" and %zu more", inserts.size() - listed);
    }
  } else if (result.IsUnsendable()) {
    line = util::StrFormat("update failed (retry=%lld), not retried: ",
                           static_cast<long long>(failures - 1));
    line += result.message();
  } else {
    line = util::StrFormat("update failed (retry=%lld), next attempt in %s: ",
                           static_cast<long long>(failures - 1),
                           util::FormatDuration(next).c_str());
    line += result.message();
  }
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (line.size() > STATUS_MAX) {
    // Cut before a whole character, never inside one.
    size_t cut = STATUS_MAX - ELLIPSIS.size();
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    line.resize(cut);
    line += ELLIPSIS;
  }
  return line;
}

}  // namespace ifddns
