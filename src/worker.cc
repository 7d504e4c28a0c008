// SPDX-License-Identifier: MIT
#include "src/worker.h"

#include <optional>
#include <utility>

#include "util/log.h"

namespace ifddns {
namespace {

// One attempt at state, logged and reported. retries counts the failed
// attempts before it and lastError holds the latest failure; both are
// brought up to date. Returns the delay before the state is due again;
// nothing once it is published, or when its message cannot be sent.
std::optional<util::Duration> attemptOnce(
    const AttemptFunc& attempt, const ReportFunc& report, util::Duration retry,
    const updateState& state, int64_t& retries, util::Status& lastError) {
  util::Status result = attempt(state);
  if (!result.ok()) {
    util::Logf("update (retry=%lld) error: %s", static_cast<long long>(retries),
               result.message().c_str());
    lastError = result;
    ++retries;
  } else {
    lastError = util::Status();
    retries = 0;
  }
  // Nothing is due after a success, nor for a message of ours that no
  // attempt can send (too large, a bad secret): it would fail the same way.
  bool due = !result.ok() && !result.IsUnsendable();
  util::Duration delay = due ? retry * retries : util::Duration::zero();
  report(state.inserts, result, retries, delay);
  if (!due) return std::nullopt;
  util::Logf("update retry in %s...", util::FormatDuration(delay).c_str());
  return delay;
}

}  // namespace

util::Status PublishOnce(const AttemptFunc& attempt, const ReportFunc& report,
                         util::Duration retry, const updateState& state) {
  int64_t retries = 0;
  util::Status lastError;
  // Nothing else can arrive meanwhile, so a plain sleep stands in for the
  // worker's timer.
  while (std::optional<util::Duration> delay =
             attemptOnce(attempt, report, retry, state, retries, lastError)) {
    util::FlushLog();
    std::this_thread::sleep_for(*delay);
  }
  return lastError;
}

Worker::Worker(AttemptFunc attemptArg, ReportFunc reportArg,
               util::Duration retryArg)
    : attempt(std::move(attemptArg)),
      report(std::move(reportArg)),
      retry(retryArg),
      thread([this] { run(); }) {}

Worker::~Worker() {
  // In the program the worker lives until the process exits; a test that
  // ends without Done must not leave the thread running on freed state.
  if (thread.joinable()) {
    updates.Close();
    done.Close();
    thread.join();
  }
}

void Worker::Publish(updateState state) { updates.Send(std::move(state)); }

util::Status Worker::Done() {
  updates.Close();
  std::optional<util::Status> result = done.Recv();
  thread.join();
  return result ? *result : util::Status();
}

void Worker::run() {
  chan::Timer retryTimer;
  int64_t retries = 0;  // consecutive failed attempts since the last success
  chan::Chan<updateState>* queue = &updates;
  updateState state;
  util::Status updateError;

  for (;;) {
    if (queue == nullptr && !retryTimer.Armed()) break;
    auto ready = chan::Select(queue, retryTimer);
    if (ready.index == 0) {
      if (!ready.first) {
        queue = nullptr;
        if (retries > 0) continue;
        break;
      }
      state = std::move(*ready.first);
    } else if (retries == 0) {
      continue;  // a stale arming: nothing is due
    }

    std::optional<util::Duration> delay =
        attemptOnce(attempt, report, retry, state, retries, updateError);
    if (!delay) {
      if (queue == nullptr) break;
      retryTimer.Stop();
      continue;
    }
    retryTimer.Reset(*delay);
  }

  // Done may be waiting; without it (the destructor) nobody is, and the
  // closed queue lets the send return.
  done.Send(std::move(updateError));
}

}  // namespace ifddns
