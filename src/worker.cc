// SPDX-License-Identifier: MIT
// The update worker: publishes each handed-over state, retrying the latest
// one with a linear back-off until an attempt succeeds. A state whose message
// cannot be sent at all is not retried: the worker waits for the next one. A
// run without the worker goes through the same attempts on its own thread.
#include <cstdint>
#include <optional>
#include <thread>

#include "src/notify.h"
#include "src/update.h"
#include "util/log.h"

namespace ifddns {

Update::~Update() {
  // In the program the updater lives until the process exits; a test that
  // ends without Done must not leave the worker running on freed state.
  if (worker.joinable()) {
    if (updateChan) updateChan->Close();
    if (doneChan) doneChan->Close();
    worker.join();
  }
}

void Update::Start() {
  updateChan = std::make_unique<chan::Chan<updateState>>();
  worker = std::thread([this] { run(); });
}

util::Status Update::Done() {
  // doneChan exists before the close, so the worker always finds it.
  doneChan = std::make_unique<chan::Chan<util::Status>>();
  updateChan->Close();
  std::optional<util::Status> result = doneChan->Recv();
  worker.join();
  return result ? *result : util::Status();
}

std::optional<util::Duration> Update::attemptOnce(
    const updateState& state, int64_t& retries, util::Status& lastError) const {
  util::Status result = attempt ? attempt(state) : update(state);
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
  NotifyAttempt(state.inserts, result, retries, delay);
  if (!due) return std::nullopt;
  util::Logf("update retry in %s...", util::FormatDuration(delay).c_str());
  return delay;
}

util::Status Update::retryUntilDone(const updateState& state) const {
  int64_t retries = 0;
  util::Status lastError;
  // Nothing else can arrive meanwhile, so a plain sleep stands in for the
  // worker's timer.
  while (std::optional<util::Duration> delay =
             attemptOnce(state, retries, lastError)) {
    std::this_thread::sleep_for(*delay);
  }
  return lastError;
}

void Update::run() {
  chan::Timer retryTimer;
  int64_t retries = 0;  // consecutive failed attempts since the last success
  chan::Chan<updateState>* queue = updateChan.get();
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
        attemptOnce(state, retries, updateError);
    if (!delay) {
      if (queue == nullptr) break;
      retryTimer.Stop();
      continue;
    }
    retryTimer.Reset(*delay);
  }

  // Done may be waiting; without it (the destructor) nobody is, and the
  // closed queue lets the send return.
  if (doneChan) doneChan->Send(std::move(updateError));
}

}  // namespace ifddns
