// SPDX-License-Identifier: MIT
#include "util/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "util/testutil.h"

namespace util {
namespace {

// Checks that codes, errno values and texts survive the helpers that build, prefix and copy a
// Status, and that reading a failed Result aborts where that check is compiled in. The first test
// looks at texts, the second runs a table of statuses through the code and errno accessors, and
// the last uses death tests, so the abort happens in a child process.
TEST(StatusTest, AnnotateKeepsTheCauseVerbatim) {
  Status cause = Status::Error("Missing name");
  EXPECT_EQ(Annotate("init", cause).message(), "init: Missing name");
  EXPECT_TRUE(Annotate("init", Status()).ok());
  EXPECT_EQ(Errorf("rcode=%s", "").message(), "rcode=");
  EXPECT_EQ(ErrnoError(ENODEV).message(), "No such device");
}

TEST(StatusTest, CodeTravelsWithTheText) {
  using Code = Status::Code;
  struct Case {
    const char* name;
    Status status;
    Code code;
    int errorNumber;
  };
  const Case cases[] = {
      {"success", Status(), Code::OK, 0},
      {"other", Status::Error("Missing name"), Code::OTHER, 0},
      {"printf", Errorf("n=%d", 1), Code::OTHER, 0},
      {"end of stream", Status::EndOfStream("EOF"), Code::END_OF_STREAM, 0},
      {"time-out", Status::Timeout("i/o timeout"), Code::TIMEOUT, 0},
      {"errno", ErrnoError(ENODEV), Code::SYSTEM, ENODEV},
      {"errno with context", ErrnoError("bind", EADDRINUSE), Code::SYSTEM,
       EADDRINUSE},
      {"annotated", Annotate("dial", Status::Timeout("i/o timeout")),
       Code::TIMEOUT, 0},
      {"annotated errno", Annotate("a", Annotate("b", ErrnoError(EINVAL))),
       Code::SYSTEM, EINVAL},
      {"unsendable",
       Annotate("a", Status::Unsendable("dns: message too large")),
       Code::UNSENDABLE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second element is made by one more explicit copy: copying must duplicate the code and
    // errno of a failure and leave a success without one.
    for (const Status& s : {c.status, Status(c.status)}) {
      EXPECT_EQ(s.code(), c.code);
      EXPECT_EQ(s.ok(), c.code == Code::OK);
      EXPECT_EQ(s.IsEOF(), c.code == Code::END_OF_STREAM);
      EXPECT_EQ(s.IsTimeout(), c.code == Code::TIMEOUT);
      EXPECT_EQ(s.IsSystemError(), c.code == Code::SYSTEM);
      EXPECT_EQ(s.IsUnsendable(), c.code == Code::UNSENDABLE);
      EXPECT_EQ(s.errorNumber(), c.errorNumber);
    }
  }
  // Each Annotate puts its context in front of the text it receives, so the outermost step reads
  // first.
  EXPECT_EQ(Annotate("a", Annotate("b", ErrnoError(EINVAL))).message(),
            "a: b: Invalid argument");
}

TEST(ResultDeathTest, ValueOfAFailedResultAborts) {
  // With the check compiled out, reading the empty optional is undefined behaviour, not a
  // dependable abort, so there is nothing to expect.
  if (!IFDDNS_CHECK_RESULTS) {
    GTEST_SKIP() << "checked only in debug and sanitizer builds";
  }
  Result<int> failed = Status::Error("no number");
  EXPECT_DEATH((void)*failed,
               "util::Result: value of a failed result: no number");
  Result<std::string> text = Status::Error("no text");
  // operator-> goes through the same checked() as operator*, so it must abort before size()
  // touches a missing string.
  EXPECT_DEATH((void)text->size(), "value of a failed result: no text");
}

}  // namespace
}  // namespace util
