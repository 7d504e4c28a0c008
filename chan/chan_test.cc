// SPDX-License-Identifier: MIT
#include "chan/chan.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace chan {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long a thread may take to reach its wait before the test gives up.
constexpr std::chrono::seconds PATIENCE{10};
// Pause between two looks at the thread's state, so that blocks() notices the sleep soon without
// spinning.
constexpr milliseconds POLL{1};

// Runs body on a thread of its own, and lets the test see that thread asleep
// in the kernel, which is how a thread blocked on a queue shows: nothing in
// body sleeps but the queue's wait, so a sleeping thread is a blocked one.
class BlockingThread {
 public:
  explicit BlockingThread(std::function<void()> body)
      : thread([this, body = std::move(body)] {
          // The kernel's thread id is stored before body starts, because blocks() needs it to find
          // the thread under /proc while body is still blocked.
          threadId = gettid();
          body();
        }) {}
  // Joins even when a failed ASSERT leaves the test early, since a std::thread destroyed while
  // joinable ends the program. Whatever body waits for must have come by then, or this waits too.
  // Variables that body captures by reference must be declared before this object, so that they
  // outlive the join.
  ~BlockingThread() {
    if (thread.joinable()) thread.join();
  }

  // Waits until the thread sleeps; false when it has not within PATIENCE,
  // as when body returned instead of blocking.
  bool blocks() const {
    Clock::time_point deadline = Clock::now() + PATIENCE;
    for (; Clock::now() < deadline; std::this_thread::sleep_for(POLL)) {
      pid_t tid = threadId;
      // A tid of 0 means that the thread has not stored its id yet. A thread that has ended has no
      // stat file, so state() gives '?' and the loop runs on to the deadline.
      if (tid != 0 && state(tid) == 'S') return true;
    }
    return false;
  }
  void join() { thread.join(); }

 private:
  // The state letter of /proc/self/task/<tid>/stat; it follows the command
  // name, which stands in parentheses and may hold some itself.
  static char state(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // Searching from the end finds the parenthesis that closes the name even if the name holds
    // one. In "12 (x) S" it is at index 5, and the letter stands two places on, at 7, so at least
    // close + 3 = 8 characters are needed. A file that cannot be read leaves stat empty and yields
    // '?'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 3) return '?';
    return stat[close + 2];
  }

  // Declared before thread, because members are initialized in this order and the new thread
  // writes here at once. Atomic because blocks() reads it from the test's thread meanwhile.
  std::atomic<pid_t> threadId{0};
  std::thread thread;
};

TEST(ChanTest, SendBlocksUntilReceived) {
  Chan<int> c;
  std::atomic<bool> sent{false};
  BlockingThread sender([&] {
    EXPECT_TRUE(c.Send(7));
    sent = true;
  });
  EXPECT_TRUE(sender.blocks());
  // With the sender asleep inside Send, a flag still unset shows that the queue has no buffer to
  // put the item in.
  EXPECT_FALSE(sent);
  std::optional<int> got = c.Recv();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(sent);
}

TEST(ChanTest, RecvBlocksUntilSent) {
  Chan<std::string> c;
  std::atomic<bool> received{false};
  std::optional<std::string> got;
  BlockingThread receiver([&] {
    got = c.Recv();
    received = true;
  });
  EXPECT_TRUE(receiver.blocks());
  EXPECT_FALSE(received);
  EXPECT_TRUE(c.Send("x"));
  receiver.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "x");
}

// One sender offers one item at a time, as each Send waits for its item to be taken. Close
// therefore comes after the hundredth item has been received, and drops nothing.
TEST(ChanTest, ItemsArriveInSendOrder) {
  Chan<int> c;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(c.Send(i));
    c.Close();
  });
  int want = 0;
  while (std::optional<int> got = c.Recv()) EXPECT_EQ(*got, want++);
  sender.join();
  // The loop ends at the first nullopt, so only this count would reveal a queue that ended early.
  EXPECT_EQ(want, 100);
}

TEST(ChanTest, CloseWakesBlockedReceiver) {
  Chan<int> c;
  // Starts with a value, so that the nullopt checked below can only have come from Recv.
  std::optional<int> got = 1;
  BlockingThread receiver([&] { got = c.Recv(); });
  EXPECT_TRUE(receiver.blocks());
  c.Close();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(ChanTest, CloseWakesBlockedSender) {
  Chan<int> c;
  bool ok = true;
  BlockingThread sender([&] { ok = c.Send(1); });
  EXPECT_TRUE(sender.blocks());
  c.Close();
  sender.join();
  EXPECT_FALSE(ok);
  // The dropped item is gone for good.
  EXPECT_FALSE(c.Recv().has_value());
}

TEST(ChanTest, SendOnClosedFails) {
  Chan<int> c;
  c.Close();
  EXPECT_FALSE(c.Send(1));
}

TEST(ChanTest, RecvOnClosedReturnsAtOnceEveryTime) {
  Chan<int> c;
  c.Close();
  c.Close();  // idempotent
  // The bound below is generous for three calls that should not wait at all, yet still fails if
  // one of them sleeps for long.
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.Recv().has_value());
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

// Each sender stays blocked until its item is taken, so two Selects must serve one queue each.
// Which comes first is left open, as it depends on the threads' timing and on the order of
// Select's checks.
TEST(ChanTest, SelectGetsItemsFromBothQueues) {
  Chan<int> a;
  Chan<std::string> b;
  std::thread sa([&] { EXPECT_TRUE(a.Send(1)); });
  std::thread sb([&] { EXPECT_TRUE(b.Send("two")); });
  bool gotA = false, gotB = false;
  for (int i = 0; i < 2; ++i) {
    Selected2<int, std::string> s = Select(a, b);
    if (s.index == 0) {
      ASSERT_TRUE(s.first.has_value());
      EXPECT_EQ(*s.first, 1);
      gotA = true;
    } else {
      ASSERT_EQ(s.index, 1);
      ASSERT_TRUE(s.second.has_value());
      EXPECT_EQ(*s.second, "two");
      gotB = true;
    }
  }
  sa.join();
  sb.join();
  EXPECT_TRUE(gotA);
  EXPECT_TRUE(gotB);
}

TEST(ChanTest, SelectWakesOnLateSender) {
  Chan<int> a;
  Chan<int> b;
  int index = -1;
  std::optional<int> got;
  // The selector sleeps while registered on both queues. Only b ever gets a sender, so the wake-up
  // must lead it to index 1 whichever queue it checks first.
  BlockingThread selector([&] {
    Selected2<int, int> s = Select(a, b);
    index = s.index;
    got = s.second;
  });
  EXPECT_TRUE(selector.blocks());
  EXPECT_TRUE(b.Send(5));
  selector.join();
  EXPECT_EQ(index, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 5);
}

TEST(ChanTest, SelectReportsClosedQueue) {
  Chan<int> a;
  Chan<int> b;
  int index = -1;
  // Starts true, so that false shows Select returned an empty optional for the closed queue.
  bool gotItem = true;
  BlockingThread selector([&] {
    Selected2<int, int> s = Select(a, b);
    index = s.index;
    gotItem = s.second.has_value();
  });
  EXPECT_TRUE(selector.blocks());
  b.Close();
  selector.join();
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(gotItem);
  // A closed queue stays ready.
  Selected2<int, int> s = Select(a, b);
  EXPECT_EQ(s.index, 1);
  EXPECT_FALSE(s.second.has_value());
}

TEST(ChanTest, SelectServesBothWhenBothStayReady) {
  Chan<int> a;
  Chan<int> b;
  a.Close();
  b.Close();
  int served[2] = {0, 0};
  // Both queues are closed and so always ready, which leaves the choice to the order of the
  // checks. Select flips that order on each call in a thread, so ten calls serve each queue five
  // times; the test asks only that neither starves.
  for (int i = 0; i < 10; ++i) ++served[Select(a, b).index];
  EXPECT_GT(served[0], 0);
  EXPECT_GT(served[1], 0);
}

TEST(ChanTest, TimerFiresAfterDelay) {
  Timer t;
  EXPECT_FALSE(t.Armed());
  // Taken before Reset, so the measured time cannot come out shorter than the delay.
  Clock::time_point start = Clock::now();
  t.Reset(milliseconds(30));
  EXPECT_TRUE(t.Armed());
  // The item type is spelled out because it cannot be deduced from nullptr. Without a queue, only
  // the armed timer can end this wait.
  SelectedTimer<int> s = Select<int>(nullptr, t);
  Clock::duration took = Clock::now() - start;
  EXPECT_EQ(s.index, 1);
  EXPECT_FALSE(t.Armed());
  EXPECT_GE(took, milliseconds(30));
  EXPECT_LT(took, milliseconds(2000));
}

TEST(ChanTest, TimerResetReplacesArming) {
  Chan<int> c;
  Timer t;
  Clock::time_point start = Clock::now();
  t.Reset(milliseconds(5));
  // If the first arming survived, Select would return after about 5 ms and miss the 40 ms lower
  // bound below.
  t.Reset(milliseconds(40));
  SelectedTimer<int> s = Select(&c, t);
  EXPECT_EQ(s.index, 1);
  EXPECT_GE(Clock::now() - start, milliseconds(40));
}

TEST(ChanTest, StoppedTimerDoesNotFire) {
  Chan<int> c;
  // The thread arms its own timer slightly later than this moment, which the margin added to the
  // sleep below allows for.
  Clock::time_point stoppedDeadline = Clock::now() + milliseconds(5);
  int index = -1;
  std::optional<int> got;
  BlockingThread selector([&] {
    // The timer lives inside body because a Timer has no lock and belongs to the one thread that
    // uses it.
    Timer t;
    t.Reset(milliseconds(5));
    t.Stop();
    EXPECT_FALSE(t.Armed());
    SelectedTimer<int> s = Select(&c, t);
    index = s.index;
    got = s.first;
  });
  EXPECT_TRUE(selector.blocks());
  // The wait must outlast the stopped deadline to show that it is gone.
  std::this_thread::sleep_until(stoppedDeadline + milliseconds(35));
  // With the timer stopped, the queue is all that can end the Select, so this Send is also what
  // lets the join return.
  EXPECT_TRUE(c.Send(3));
  selector.join();
  EXPECT_EQ(index, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 3);
}

TEST(ChanTest, ItemBeatsFarTimer) {
  Chan<int> c;
  int index = -1;
  std::optional<int> got;
  bool armed = false;
  BlockingThread selector([&] {
    Timer t;
    t.Reset(std::chrono::hours(1));
    SelectedTimer<int> s = Select(&c, t);
    index = s.index;
    got = s.first;
    // Select clears the deadline only when the timer fires. An item that wins leaves it armed, and
    // the owner has to stop or reset it.
    armed = t.Armed();
  });
  EXPECT_TRUE(selector.blocks());
  Clock::time_point sent = Clock::now();
  EXPECT_TRUE(c.Send(9));
  selector.join();
  EXPECT_EQ(index, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 9);
  EXPECT_TRUE(armed);
  // Far below the hour on the timer, so the Send must have woken the selector, not the deadline.
  EXPECT_LT(Clock::now() - sent, milliseconds(2000));
}

TEST(ChanTest, TimerSelectReportsClosedQueue) {
  Chan<int> c;
  Timer t;
  t.Reset(std::chrono::hours(1));
  c.Close();
  // The queue is checked before the timer and a closed one counts as ready, so this returns
  // without sleeping. The empty optional with index 0 is what tells the end of the queue from an
  // item.
  SelectedTimer<int> s = Select(&c, t);
  EXPECT_EQ(s.index, 0);
  EXPECT_FALSE(s.first.has_value());
}

}  // namespace
}  // namespace chan
