/*
 * Checks errors as values: an empty Error means success, and wrapping puts text in front while the
 * causes stay reachable. Is looks for a cause by identity and As for one by node type, both
 * through wrapped errors. The last cases fix which errors count as timeouts or cancellations and
 * how system codes map onto the shared sentinels.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct RetryLater : ErrorNode {
  int after = 0;
};

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  // Wrapping success gives success, so a result can be wrapped without testing it first.
  EXPECT_FALSE(Wrap(ok, "ctx"));
  EXPECT_TRUE(Is(ok, Error{}));
  EXPECT_FALSE(Is(ok, ErrEOF));
}

TEST(Error, WrapKeepsIdentityThroughDepth) {
  const Error sentinel = New("protocol: frame too large");
  // Wrapping takes its text as given and adds nothing from the causes, so the sentinel's words are
  // put in by hand.
  Error e = Wrapping(sentinel.Text() + ": 9 bytes", {sentinel});
  e = Wrap(e, "client: read challenge");
  e = Wrapf(e, "attempt {}", 3);
  EXPECT_EQ(e.Text(), "attempt 3: client: read challenge: protocol: frame too large: 9 bytes");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, New("protocol: frame too large")));  // same text, other identity
}

TEST(Error, SeveralCausesAreAllVisible) {
  const Error a = New("a");
  const Error b = New("b");
  Error e = Wrap(Wrapping("a: b", {a, b}), "outer");
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, b));
}

TEST(Error, AsFindsTypedNodesThroughWrapping) {
  RetryLater r;
  r.text = "client: tunnel rejected: t0: busy";
  r.after = 30;
  Error e = Wrap(Make(r), "session");
  const auto* got = As<RetryLater>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->after, 30);
  EXPECT_EQ(As<ExitError>(e), nullptr);

  Error exit = Wrap(ErrExit(3), "doctor");
  ASSERT_NE(As<ExitError>(exit), nullptr);
  EXPECT_EQ(As<ExitError>(exit)->code, 3);
  EXPECT_EQ(ErrExit(3).Text(), "exit 3");
}

TEST(Error, TimeoutsAndCancellation) {
  EXPECT_TRUE(IsTimeout(Wrap(ErrIOTimeout, "read")));
  EXPECT_TRUE(IsTimeout(ErrDeadlineExceeded));
  // A passed deadline is both a timeout and a cancellation; a plain cancel is only the latter.
  EXPECT_FALSE(IsTimeout(ErrCanceled));
  EXPECT_TRUE(IsCancellation(Wrap(ErrCanceled, "run")));
  EXPECT_TRUE(IsCancellation(ErrDeadlineExceeded));
  EXPECT_FALSE(IsCancellation(ErrEOF));
}

TEST(Error, FromErrorCodeMapsTheUsualCases) {
  EXPECT_TRUE(Is(FromErrorCode(asio::error::eof), ErrEOF));
  EXPECT_TRUE(Is(FromErrorCode(asio::error::operation_aborted), ErrClosed));
  EXPECT_TRUE(IsTimeout(FromErrorCode(asio::error::timed_out)));
  EXPECT_TRUE(Is(FromErrno(ENOENT), ErrNotExist));
  EXPECT_EQ(FromErrno(ECONNREFUSED).Text(), "Connection refused");
  EXPECT_FALSE(FromErrorCode(std::error_code{}));
}

}  // namespace
}  // namespace base
