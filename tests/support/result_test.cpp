#include "support/result.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

// The table checks pass only on the row's own outcome: a wrong value, a
// wrong text, or the wrong kind of outcome fails them.
TEST(ResultIs, PassesOnlyOnTheRowsOutcome) {
  const base::Result<int> seven = 7;
  const base::Result<int> failed = std::unexpected(base::New("bad input"));
  EXPECT_TRUE(ResultIs(seven, 7, ""));
  EXPECT_FALSE(ResultIs(seven, 8, ""));
  EXPECT_FALSE(ResultIs(seven, 7, "bad input"));
  EXPECT_TRUE(ResultIs(failed, 0, "bad input"));
  EXPECT_FALSE(ResultIs(failed, 0, "bad"));
  EXPECT_FALSE(ResultIs(failed, 0, ""));
  EXPECT_STREQ(ResultIs(seven, 8, "").message(), "got 7, want 8");
  EXPECT_STREQ(ResultIs(failed, 7, "").message(), "got the error \"bad input\", want 7");
}

TEST(ErrorIs, PassesOnlyOnTheRowsOutcome) {
  const base::Error bad = base::New("bad input");
  EXPECT_TRUE(ErrorIs(base::Error{}, ""));
  EXPECT_FALSE(ErrorIs(base::Error{}, "bad input"));
  EXPECT_TRUE(ErrorIs(bad, "bad input"));
  EXPECT_FALSE(ErrorIs(bad, "bad"));
  EXPECT_FALSE(ErrorIs(bad, ""));
  EXPECT_TRUE(ErrorIs(base::Result<int>(3), ""));
  EXPECT_TRUE(ErrorIs(base::Result<int>(std::unexpected(bad)), "bad input"));
  EXPECT_FALSE(ErrorIs(base::Result<int>(3), "bad input"));
}

}  // namespace
}  // namespace testing_support
