// SPDX-License-Identifier: MIT
#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace util {
namespace {

// Checks the text of a log entry directly, and the holding and flushing of entries through a pipe
// put in place of standard error. The fixture redirects in SetUp and restores in TearDown; in
// between, each Messages call empties the pipe, so it sees only what was written since the call
// before. Fatal ends its process and so runs in a death test.
TEST(LogTest, EntryHasLocalTimePrefixAndOneNewline) {
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} update\.\.\.\n)");
  EXPECT_TRUE(std::regex_match(FormatLogEntry("update..."), shape));
  EXPECT_TRUE(std::regex_match(FormatLogEntry("update...\n"), shape));
  std::string multi = FormatLogEntry("a:\nb\n");
  // The prefix is 20 characters: ten for the date, eight for the time and two spaces.
  EXPECT_EQ(multi.substr(20), "a:\nb\n");
}

// Standard error goes into a pipe for the fixture's lifetime; Drain takes
// what has been written so far.
class StderrPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so that reading an empty pipe fails at once and ends Drain's loop; the write
    // end stays open here, and a blocking read would wait forever.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  }
  void TearDown() override {
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
  }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  // The entries without their time prefixes.
  std::string Messages() {
    return std::regex_replace(
        Drain(), std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"),
        "$1");
  }

  int fds[2] = {-1, -1};
  int saved = -1;
};

TEST_F(StderrPipe, HeldEntriesWaitForTheFlushAndKeepTheirOrder) {
  Log("before");
  EXPECT_EQ(Messages(), "before\n");
  {
    LogHold hold;
    Log("one");
    Logf("%s", "two\n");
    EXPECT_EQ(Messages(), "");
    FlushLog();
    EXPECT_EQ(Messages(), "one\ntwo\n");
    FlushLog();
    EXPECT_EQ(Messages(), "");
    Log("three");
    EXPECT_EQ(Messages(), "");
  }
  // The end of the block destroyed the hold, which wrote the entry without a FlushLog.
  EXPECT_EQ(Messages(), "three\n");
  Log("after");
  FlushLog();
  EXPECT_EQ(Messages(), "after\n");
}

// Fatal leaves through _exit, so the hold's destructor never runs; the held entry appears only
// because Fatal flushes it.
TEST(LogDeathTest, FatalWritesHeldEntriesFirst) {
  EXPECT_EXIT(
      {
        LogHold hold;
        Log("held");
        Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "held\n.* the end\n$");
}

}  // namespace
}  // namespace util
