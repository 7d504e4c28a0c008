// SPDX-License-Identifier: MIT
#include "src/worker.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/test_fakes.h"
#include "src/update.h"
#include "util/testutil.h"

namespace ifddns {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Stands in for Attempt(): each attempt takes the next scripted outcome
// (succeeding once the script runs out, so that a test that goes wrong ends
// rather than retries for ever) and records what it published and when.
// One scripted attempt: true succeeds, false fails with "down", or exactly
// the given result.
struct Outcome {
  Outcome(bool ok)  // NOLINT: implicit, so scripts read {false, true}
      : result(ok ? util::Status() : util::Status::Error("down")) {}
  Outcome(util::Status s) : result(std::move(s)) {}  // NOLINT: the same
  util::Status result;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::deque<Outcome> script)
      : outcomes(std::move(script)) {}

  util::Status Attempt(const updateState& state) {
    std::unique_lock<std::mutex> lock(mu);
    gate.wait(lock, [this] { return open; });
    attempts.push_back(
        {Clock::now(), state.inserts.size(), std::this_thread::get_id()});
    changed.notify_all();
    if (outcomes.empty()) return util::Status();
    util::Status result = outcomes.front().result;
    outcomes.pop_front();
    return result;
  }

  // While closed, attempts block on entry; lets a test hold the worker inside
  // an exchange.
  void SetOpen(bool isOpen) {
    std::lock_guard<std::mutex> lock(mu);
    open = isOpen;
    gate.notify_all();
  }

  // Waits (bounded) until n attempts have been made.
  bool WaitForAttempts(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return attempts.size() >= n; });
  }

  struct Attempted {
    Clock::time_point at;
    size_t records;  // tells the states apart
    std::thread::id thread;
  };
  std::vector<Attempted> Attempts() {
    std::lock_guard<std::mutex> lock(mu);
    return attempts;
  }

 private:
  std::mutex mu;
  std::condition_variable gate, changed;
  bool open = true;
  std::deque<Outcome> outcomes;
  std::vector<Attempted> attempts;
};

const util::Status TOO_LARGE =
    util::Status::Unsendable("dns: message too large");

// Reports that go nowhere, for the tests that look only at the attempts.
void noReport(std::span<const AddrRecord>, const util::Status&, int64_t,
              util::Duration) {}

// What the worker reported after each attempt.
struct Report {
  size_t records;
  bool ok;
  int64_t failures;
  util::Duration next;

  bool operator==(const Report&) const = default;
};

class WorkerTest : public ::testing::Test {
 protected:
  void start(std::deque<Outcome> outcomes, util::Duration retry) {
    server = std::make_unique<ScriptedServer>(std::move(outcomes));
    w = std::make_unique<Worker>(
        [this](const updateState& s) { return server->Attempt(s); },
        [this](std::span<const AddrRecord> inserts, const util::Status& result,
               int64_t failures, util::Duration next) {
          std::lock_guard<std::mutex> lock(reportsMu);
          reports.push_back({inserts.size(), result.ok(), failures, next});
        },
        retry);
  }

  // A state with n address records.
  void publish(size_t n) {
    FakeAddrs addrs;
    for (size_t i = 0; i < n; ++i)
      addrs.addrs.push_back({192, 0, 2, static_cast<uint8_t>(i + 1)});
    w->Publish(BuildState(addrs));
  }

  static long gapMs(const ScriptedServer::Attempted& a,
                    const ScriptedServer::Attempted& b) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(b.at - a.at).count());
  }

  util::LogCapture log;
  std::unique_ptr<ScriptedServer> server;
  std::mutex reportsMu;
  std::vector<Report> reports;
  std::unique_ptr<Worker> w;
};

TEST_F(WorkerTest, BacksOffLinearlyUntilSuccess) {
  start({false, false, false, true}, milliseconds(20));
  publish(1);
  ASSERT_OK(w->Done());
  std::vector<ScriptedServer::Attempted> a = server->Attempts();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_GE(gapMs(a[0], a[1]), 20);
  EXPECT_GE(gapMs(a[1], a[2]), 40);
  EXPECT_GE(gapMs(a[2], a[3]), 60);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "update (retry=0) error: down",
                             "update retry in 20ms...",
                             "update (retry=1) error: down",
                             "update retry in 40ms...",
                             "update (retry=2) error: down",
                             "update retry in 60ms...",
                         }));
  // The reporter hears the failures with this one and the delay; the log
  // line shows those before it.
  EXPECT_EQ(reports, (std::vector<Report>{{1, false, 1, milliseconds(20)},
                                          {1, false, 2, milliseconds(40)},
                                          {1, false, 3, milliseconds(60)},
                                          {1, true, 0, milliseconds(0)}}));
}

TEST_F(WorkerTest, SuccessResetsTheCount) {
  start({false, true, false, true}, milliseconds(5));
  publish(1);
  ASSERT_TRUE(server->WaitForAttempts(2));
  publish(2);
  ASSERT_OK(w->Done());
  EXPECT_EQ(server->Attempts().size(), 4u);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "update (retry=0) error: down",
                             "update retry in 5ms...",
                             "update (retry=0) error: down",
                             "update retry in 5ms...",
                         }));
}

TEST_F(WorkerTest, NewStateDuringBackOffIsPublishedAtOnce) {
  // A retry would come only after a minute: anything sooner is the new state.
  start({false, false, true}, std::chrono::seconds(60));
  publish(1);
  ASSERT_TRUE(server->WaitForAttempts(1));
  publish(2);
  ASSERT_TRUE(server->WaitForAttempts(2));
  publish(3);
  ASSERT_OK(w->Done());
  std::vector<ScriptedServer::Attempted> a = server->Attempts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].records, 2u);
  EXPECT_EQ(a[2].records, 3u);
  // The failure count runs on across the new state.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "update (retry=0) error: down",
                             "update retry in 1m0s...",
                             "update (retry=1) error: down",
                             "update retry in 2m0s...",
                         }));
}

TEST_F(WorkerTest, DoneDrainsUntilSuccess) {
  start({false, false, true}, milliseconds(10));
  publish(1);
  ASSERT_TRUE(server->WaitForAttempts(1));
  ASSERT_OK(w->Done());
  Clock::time_point done = Clock::now();
  std::vector<ScriptedServer::Attempted> a = server->Attempts();
  ASSERT_EQ(a.size(), 3u);
  // Done returned only after the retries of 10ms and 20ms, and the success.
  EXPECT_GE(done - a[0].at, milliseconds(30));
  EXPECT_LE(a[2].at, done);
}

TEST_F(WorkerTest, DoneWithNothingPendingReturnsAtOnce) {
  start({}, std::chrono::seconds(60));
  ASSERT_OK(w->Done());
  EXPECT_TRUE(server->Attempts().empty());

  ScriptedServer ok({true});
  Worker published([&ok](const updateState& s) { return ok.Attempt(s); },
                   noReport, std::chrono::seconds(60));
  FakeAddrs none;
  published.Publish(BuildState(none));
  ASSERT_OK(published.Done());
  EXPECT_EQ(ok.Attempts().size(), 1u);
}

TEST_F(WorkerTest, ZeroIntervalRetriesWithoutPause) {
  start({false, false, false, true}, util::Duration(0));
  publish(1);
  ASSERT_OK(w->Done());
  EXPECT_EQ(server->Attempts().size(), 4u);
  EXPECT_EQ(log.Lines()[1], "update retry in 0s...");
}

TEST_F(WorkerTest, HandOffWaitsForTheRunningAttempt) {
  start({true, true}, milliseconds(10));
  server->SetOpen(false);
  publish(1);  // taken at once; the attempt now blocks
  std::atomic<bool> handedOver{false};
  std::thread second([&] {
    publish(2);
    handedOver = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(handedOver.load());
  server->SetOpen(true);
  second.join();
  ASSERT_OK(w->Done());
  std::vector<ScriptedServer::Attempted> a = server->Attempts();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].records, 2u);
}

TEST_F(WorkerTest, NoAttemptAfterSuccessStoppedTheTimer) {
  start({false, true}, milliseconds(100));
  publish(1);
  ASSERT_TRUE(server->WaitForAttempts(1));
  publish(2);  // succeeds before the armed retry is due
  ASSERT_TRUE(server->WaitForAttempts(2));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(server->Attempts().size(), 2u);
  ASSERT_OK(w->Done());
}

// A message of ours that cannot go out would fail the same way however often
// it is sent: the worker waits for the next state instead, and counts the
// failure as it counts any.
TEST_F(WorkerTest, UnsendableStateWaitsForTheNextOne) {
  start({false, TOO_LARGE, true}, milliseconds(20));
  publish(1);
  ASSERT_TRUE(server->WaitForAttempts(1));
  publish(2);  // replaces the pending retry, and cannot be sent
  ASSERT_TRUE(server->WaitForAttempts(2));
  // Twice the longest delay the failures so far could arm.
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(server->Attempts().size(), 2u);
  publish(3);
  ASSERT_TRUE(server->WaitForAttempts(3));
  ASSERT_OK(w->Done());
  std::vector<ScriptedServer::Attempted> a = server->Attempts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].records, 3u);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "update (retry=0) error: down",
                             "update retry in 20ms...",
                             "update (retry=1) error: dns: message too large",
                         }));
  EXPECT_EQ(reports, (std::vector<Report>{{1, false, 1, milliseconds(20)},
                                          {2, false, 2, milliseconds(0)},
                                          {3, true, 0, milliseconds(0)}}));
}

TEST_F(WorkerTest, DoneAfterAnUnsendableStateReturnsItsError) {
  start({TOO_LARGE}, milliseconds(10));
  publish(1);
  util::Status done = w->Done();
  EXPECT_EQ(done.message(), "dns: message too large");
  EXPECT_TRUE(done.IsUnsendable());
  EXPECT_EQ(server->Attempts().size(), 1u);
}

// A run that publishes once goes through the very attempts, log lines and
// back-off of the worker, on the calling thread and without a worker.
TEST(PublishOnceTest, RetriesAsTheWorkerDoes) {
  struct Case {
    const char* name;
    std::deque<Outcome> outcomes;
    util::Duration retry;
  };
  const Case cases[] = {
      {"first attempt succeeds", {true}, milliseconds(10)},
      {"two failures", {false, false, true}, milliseconds(5)},
      {"no pause", {false, false, false, true}, util::Duration(0)},
  };
  FakeAddrs addrs;
  addrs.addrs.push_back({192, 0, 2, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> workerLines;
    {
      util::LogCapture log;
      ScriptedServer server(c.outcomes);
      Worker w([&](const updateState& s) { return server.Attempt(s); },
               noReport, c.retry);
      w.Publish(BuildState(addrs));
      ASSERT_OK(w.Done());
      workerLines = log.Lines();
    }

    util::LogCapture log;
    ScriptedServer server(c.outcomes);
    EXPECT_OK(
        PublishOnce([&](const updateState& s) { return server.Attempt(s); },
                    noReport, c.retry, BuildState(addrs)));
    EXPECT_EQ(log.Lines(), workerLines);
    std::vector<ScriptedServer::Attempted> a = server.Attempts();
    ASSERT_EQ(a.size(), c.outcomes.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].thread, std::this_thread::get_id());
      EXPECT_EQ(a[i].records, 1u);
      if (i > 0) {
        EXPECT_GE(a[i].at - a[i - 1].at, c.retry * static_cast<int64_t>(i));
      }
    }
  }
}

// The one state of a one-shot run ends it on the first failure no retry can
// mend, and on no other.
TEST(PublishOnceTest, ReturnsAnUnsendableFailureAtOnce) {
  struct Case {
    const char* name;
    std::deque<Outcome> outcomes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"first attempt",
       {TOO_LARGE},
       {"update (retry=0) error: dns: message too large"}},
      {"after a server failure",
       {false, TOO_LARGE},
       {"update (retry=0) error: down", "update retry in 5ms...",
        "update (retry=1) error: dns: message too large"}},
  };
  FakeAddrs addrs;
  addrs.addrs.push_back({192, 0, 2, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::LogCapture log;
    ScriptedServer server(c.outcomes);
    util::Status st =
        PublishOnce([&](const updateState& s) { return server.Attempt(s); },
                    noReport, milliseconds(5), BuildState(addrs));
    EXPECT_EQ(st.message(), "dns: message too large");
    EXPECT_TRUE(st.IsUnsendable());
    EXPECT_EQ(server.Attempts().size(), c.outcomes.size());
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

}  // namespace
}  // namespace ifddns
