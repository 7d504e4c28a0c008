// SPDX-License-Identifier: MIT
// Hand-off queues of capacity 0 between threads, a one-shot timer, and a
// Select that waits on two queues or on a queue and a timer at once. A queue
// is shared by its sender and receiver threads; a Timer belongs to the one
// thread that arms and selects on it. Nothing here polls: idle waits sleep on
// condition variables, with a deadline only while a timer is armed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/duration.h"

namespace chan {

namespace detail {

// One selecting thread's wake-up call, registered on every queue it waits on.
// Lock order: a queue's mutex, then a waiter's, never the other way round.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    woken = true;
    cv.notify_one();
  }
};

struct ChanAccess;

}  // namespace detail

template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver has taken v. Returns false, and v is dropped, when
  // the queue is closed before that.
  bool Send(T v) {
    std::unique_lock<std::mutex> lock(mu);
    if (closed) return false;
    Offer o{std::move(v)};
    offers.push_back(&o);
    wakeWaitersLocked();
    // Close empties offers, so an offer not taken by then never will be.
    sendCv.wait(lock, [&] { return o.taken || closed; });
    return o.taken;
  }

  // Ends the queue: blocked and later senders fail, receivers see the end at
  // once and for ever after. Idempotent.
  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    closed = true;
    offers.clear();
    sendCv.notify_all();
    wakeWaitersLocked();
  }

  // Blocks until an item arrives (returned) or the queue is closed (nullopt).
  std::optional<T> Recv() {
    detail::Waiter w;
    addWaiter(&w);
    for (;;) {
      std::optional<T> item;
      if (tryRecv(item)) {
        removeWaiter(&w);
        return item;
      }
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&] { return w.woken; });
      w.woken = false;
    }
  }

 private:
  friend struct detail::ChanAccess;

  struct Offer {
    T value;
    bool taken = false;
  };

  // True when the queue was ready: item holds the taken value, or nullopt
  // when the queue is closed.
  bool tryRecv(std::optional<T>& item) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      item.reset();
      return true;
    }
    if (offers.empty()) return false;
    Offer* o = offers.front();
    offers.pop_front();
    item.emplace(std::move(o->value));
    o->taken = true;
    sendCv.notify_all();
    return true;
  }

  void addWaiter(detail::Waiter* w) {
    std::lock_guard<std::mutex> lock(mu);
    waiters.push_back(w);
  }

  // After this returns no sender or closer touches w again.
  void removeWaiter(detail::Waiter* w) {
    std::lock_guard<std::mutex> lock(mu);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), w),
                  waiters.end());
  }

  void wakeWaitersLocked() {
    for (detail::Waiter* w : waiters) w->Wake();
  }

  std::mutex mu;
  std::condition_variable sendCv;
  bool closed = false;
  std::deque<Offer*> offers;  // blocked senders, oldest first
  std::vector<detail::Waiter*> waiters;
};

// A one-shot timer for Select. It runs no thread of its own: it only holds a
// deadline, and fires inside the Select that finds the deadline passed.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // Arms the timer to fire after the given time, replacing any earlier arming.
  void Reset(util::Duration after) { deadline = Clock::now() + after; }
  void Stop() { deadline.reset(); }
  bool Armed() const { return deadline.has_value(); }

 private:
  friend struct detail::ChanAccess;

  std::optional<Clock::time_point> deadline;
};

// The outcome of waiting on two queues: index tells which was served; its
// optional holds the item, or nullopt when that queue was found closed.
template <typename A, typename B>
struct Selected2 {
  int index = 0;
  std::optional<A> first;
  std::optional<B> second;
};

// The outcome of waiting on a queue and a timer: index 0 is the queue (first
// holds the item, or nullopt when it is closed), index 1 the timer, which has
// fired and is idle again.
template <typename A>
struct SelectedTimer {
  int index = 0;
  std::optional<A> first;
};

namespace detail {

struct ChanAccess {
  template <typename T>
  static bool TryRecv(Chan<T>& c, std::optional<T>& item) {
    return c.tryRecv(item);
  }
  template <typename T>
  static void AddWaiter(Chan<T>& c, Waiter* w) {
    c.addWaiter(w);
  }
  template <typename T>
  static void RemoveWaiter(Chan<T>& c, Waiter* w) {
    c.removeWaiter(w);
  }
  static std::optional<Timer::Clock::time_point>& Deadline(Timer& t) {
    return t.deadline;
  }
};

}  // namespace detail

// Waits until a or b offers an item or turns out closed. When both are ready
// either may be served; the order of the checks alternates per thread so a
// queue that is always ready cannot starve the other.
template <typename A, typename B>
Selected2<A, B> Select(Chan<A>& a, Chan<B>& b) {
  using detail::ChanAccess;
  thread_local bool bFirst = false;
  bFirst = !bFirst;
  detail::Waiter w;
  // Registering before the first check means a sender that arrives between
  // the check and the wait still wakes this thread.
  ChanAccess::AddWaiter(a, &w);
  ChanAccess::AddWaiter(b, &w);
  Selected2<A, B> out;
  for (;;) {
    bool done;
    if (bFirst) {
      done = ChanAccess::TryRecv(b, out.second);
      if (done) {
        out.index = 1;
      } else {
        done = ChanAccess::TryRecv(a, out.first);
        out.index = 0;
      }
    } else {
      done = ChanAccess::TryRecv(a, out.first);
      if (done) {
        out.index = 0;
      } else {
        done = ChanAccess::TryRecv(b, out.second);
        out.index = 1;
      }
    }
    if (done) break;
    std::unique_lock<std::mutex> lock(w.mu);
    w.cv.wait(lock, [&] { return w.woken; });
    w.woken = false;
  }
  ChanAccess::RemoveWaiter(a, &w);
  ChanAccess::RemoveWaiter(b, &w);
  return out;
}

// Waits until the queue offers an item or turns out closed (index 0), or the
// timer fires (index 1). A null queue is not waited on. The queue wins when
// both are ready.
// Requires: a != nullptr or t.Armed(); otherwise this blocks for ever.
template <typename A>
SelectedTimer<A> Select(Chan<A>* a, Timer& t) {
  using detail::ChanAccess;
  detail::Waiter w;
  if (a != nullptr) ChanAccess::AddWaiter(*a, &w);
  std::optional<Timer::Clock::time_point>& deadline = ChanAccess::Deadline(t);
  SelectedTimer<A> out;
  for (;;) {
    if (a != nullptr && ChanAccess::TryRecv(*a, out.first)) {
      out.index = 0;
      break;
    }
    if (deadline && Timer::Clock::now() >= *deadline) {
      deadline.reset();
      out.index = 1;
      break;
    }
    std::unique_lock<std::mutex> lock(w.mu);
    if (deadline) {
      w.cv.wait_until(lock, *deadline, [&] { return w.woken; });
    } else {
      w.cv.wait(lock, [&] { return w.woken; });
    }
    w.woken = false;
  }
  if (a != nullptr) ChanAccess::RemoveWaiter(*a, &w);
  return out;
}

}  // namespace chan
