#include "chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace chan {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough for a blocked thread to have reached its wait, short enough to
// keep the suite fast; the assertions never depend on it being exact.
constexpr milliseconds SETTLE{20};

TEST(ChanTest, SendBlocksUntilReceived) {
  Chan<int> c;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(c.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(SETTLE);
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
  std::thread receiver([&] {
    got = c.Recv();
    received = true;
  });
  std::this_thread::sleep_for(SETTLE);
  EXPECT_FALSE(received);
  EXPECT_TRUE(c.Send("x"));
  receiver.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "x");
}

TEST(ChanTest, ItemsArriveInSendOrder) {
  Chan<int> c;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(c.Send(i));
    c.Close();
  });
  int want = 0;
  while (std::optional<int> got = c.Recv()) EXPECT_EQ(*got, want++);
  sender.join();
  EXPECT_EQ(want, 100);
}

TEST(ChanTest, CloseWakesBlockedReceiver) {
  Chan<int> c;
  std::optional<int> got = 1;
  std::thread receiver([&] { got = c.Recv(); });
  std::this_thread::sleep_for(SETTLE);
  c.Close();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(ChanTest, CloseWakesBlockedSender) {
  Chan<int> c;
  bool ok = true;
  std::thread sender([&] { ok = c.Send(1); });
  std::this_thread::sleep_for(SETTLE);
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
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.Recv().has_value());
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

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
  std::thread sb([&] {
    std::this_thread::sleep_for(SETTLE);
    EXPECT_TRUE(b.Send(5));
  });
  Selected2<int, int> s = Select(a, b);
  sb.join();
  EXPECT_EQ(s.index, 1);
  ASSERT_TRUE(s.second.has_value());
  EXPECT_EQ(*s.second, 5);
}

TEST(ChanTest, SelectReportsClosedQueue) {
  Chan<int> a;
  Chan<int> b;
  std::thread closer([&] {
    std::this_thread::sleep_for(SETTLE);
    b.Close();
  });
  Selected2<int, int> s = Select(a, b);
  closer.join();
  EXPECT_EQ(s.index, 1);
  EXPECT_FALSE(s.second.has_value());
  // A closed queue stays ready.
  s = Select(a, b);
  EXPECT_EQ(s.index, 1);
  EXPECT_FALSE(s.second.has_value());
}

TEST(ChanTest, SelectServesBothWhenBothStayReady) {
  Chan<int> a;
  Chan<int> b;
  a.Close();
  b.Close();
  int served[2] = {0, 0};
  for (int i = 0; i < 10; ++i) ++served[Select(a, b).index];
  EXPECT_GT(served[0], 0);
  EXPECT_GT(served[1], 0);
}

TEST(ChanTest, TimerFiresAfterDelay) {
  Timer t;
  EXPECT_FALSE(t.Armed());
  Clock::time_point start = Clock::now();
  t.Reset(milliseconds(30));
  EXPECT_TRUE(t.Armed());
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
  t.Reset(milliseconds(40));
  SelectedTimer<int> s = Select(&c, t);
  EXPECT_EQ(s.index, 1);
  EXPECT_GE(Clock::now() - start, milliseconds(40));
}

TEST(ChanTest, StoppedTimerDoesNotFire) {
  Chan<int> c;
  Timer t;
  t.Reset(milliseconds(5));
  t.Stop();
  EXPECT_FALSE(t.Armed());
  std::thread sender([&] {
    // Well past the stopped deadline.
    std::this_thread::sleep_for(milliseconds(40));
    EXPECT_TRUE(c.Send(3));
  });
  SelectedTimer<int> s = Select(&c, t);
  sender.join();
  EXPECT_EQ(s.index, 0);
  ASSERT_TRUE(s.first.has_value());
  EXPECT_EQ(*s.first, 3);
}

TEST(ChanTest, ItemBeatsFarTimer) {
  Chan<int> c;
  Timer t;
  t.Reset(std::chrono::hours(1));
  std::thread sender([&] {
    std::this_thread::sleep_for(SETTLE);
    EXPECT_TRUE(c.Send(9));
  });
  Clock::time_point start = Clock::now();
  SelectedTimer<int> s = Select(&c, t);
  sender.join();
  EXPECT_EQ(s.index, 0);
  ASSERT_TRUE(s.first.has_value());
  EXPECT_EQ(*s.first, 9);
  EXPECT_TRUE(t.Armed());
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST(ChanTest, TimerSelectReportsClosedQueue) {
  Chan<int> c;
  Timer t;
  t.Reset(std::chrono::hours(1));
  c.Close();
  SelectedTimer<int> s = Select(&c, t);
  EXPECT_EQ(s.index, 0);
  EXPECT_FALSE(s.first.has_value());
}

}  // namespace
}  // namespace chan
