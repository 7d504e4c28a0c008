// SPDX-License-Identifier: MIT
// Reports to the service manager that started the program with NOTIFY_SOCKET
// set: readiness once the interface's addresses are known, and a status line
// after every update attempt. Any thread may report. Without NOTIFY_SOCKET
// nothing here opens a socket or makes a system call, and a report that cannot
// be delivered is dropped: the program's own work never waits for or fails on
// one.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/addr_record.h"
#include "util/duration.h"
#include "util/status.h"

namespace ifddns {

// A datagram socket aimed at one notification address: an absolute path, or
// an abstract name written with a leading "@".
class Notifier {
 public:
  // An empty address, one of another form, or one too long for a socket
  // address gives a notifier that opens nothing and sends nothing.
  explicit Notifier(std::string_view address);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool Enabled() const { return fd >= 0; }
  // Sends state ("READY=1", "STATUS=...") as one datagram without waiting for
  // room at the receiver; false when it did not go out.
  bool Send(std::string_view state) const;

 private:
  int fd = -1;
  sockaddr_un addr{};
  socklen_t addrLen = 0;
};

// The service manager learns that start-up is complete.
void NotifyReady();

// After one attempt: the records it published, or its error together with the
// number of consecutive failures, this one included, and the delay before the
// next attempt.
void NotifyAttempt(std::span<const AddrRecord> inserts,
                   const util::Status& result, int64_t failures,
                   util::Duration next);

// The status line NotifyAttempt sends: "published 192.0.2.10 2001:db8::10"
// with the addresses in the order of the update, or "update failed (retry=2),
// next attempt in 1m30s: rcode=REFUSED", whose retry count is the one the
// log's error line shows (the failures before this one); for a message that
// cannot be sent, "update failed (retry=0), not retried: dns: message too
// large". Control characters
// become spaces, so an error text can never end the line or add an assignment
// of its own. A long list of addresses ends in a count of the rest ("and 12
// more"), and any line is cut short well before a report grows too large for
// the manager to take.
std::string AttemptStatus(std::span<const AddrRecord> inserts,
                          const util::Status& result, int64_t failures,
                          util::Duration next);

}  // namespace ifddns
