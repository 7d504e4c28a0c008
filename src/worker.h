// SPDX-License-Identifier: MIT
// Publishing with retries: each state is attempted until an attempt succeeds,
// failures retried with a linear back-off, and every attempt reported. The
// worker does it on a thread of its own for a stream of states, the latest
// one replacing any pending retry; PublishOnce does the same for a single
// state on the caller's thread. A state whose message cannot be sent at all
// is not retried.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <thread>

#include "chan/chan.h"
#include "src/addr_record.h"
#include "src/update.h"
#include "util/duration.h"
#include "util/status.h"

namespace ifddns {

// One attempt at publishing a state.
using AttemptFunc = std::function<util::Status(const updateState&)>;
// Told after each attempt: the records it published, its result, the
// consecutive failures with this one, and the delay before the next attempt.
using ReportFunc = std::function<void(std::span<const AddrRecord> inserts,
                                      const util::Status& result,
                                      int64_t failures, util::Duration next)>;

// Attempts state on the calling thread until an attempt succeeds, sleeping
// retry times the failures so far between them. Fails with the attempt's
// error, IsUnsendable, when the message cannot be sent at all.
[[nodiscard]] util::Status PublishOnce(const AttemptFunc& attempt,
                                       const ReportFunc& report,
                                       util::Duration retry,
                                       const updateState& state);

// Owns the thread that makes the attempts and the queue that feeds it. Both
// functions run on that thread; what they refer to must outlive the worker.
class Worker {
 public:
  Worker(AttemptFunc attempt, ReportFunc report, util::Duration retry);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands state over, blocking until the worker takes it.
  void Publish(updateState state);
  // Closes the hand-off and waits until the worker has published the last
  // state successfully, however many retries that takes. Fails only when the
  // last state's message cannot be sent (IsUnsendable).
  util::Status Done();

 private:
  void run();

  AttemptFunc attempt;
  ReportFunc report;
  util::Duration retry;
  chan::Chan<updateState> updates;
  chan::Chan<util::Status> done;
  std::thread thread;
};

}  // namespace ifddns
