/*
 * Checks how an error turns into a process exit. exitCodeFor maps an error to a status and passes
 * any text for the user to a sink, so a table can test it in-process. mustExit may end the
 * process, so its calls run as gtest death tests in a child.
 */
#include "cli/exit.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

struct ExitCase {
  const char* name;
  base::Error err;
  int code;
  std::string printed;
};

TEST(ExitCodeFor, Outcomes) {
  const ExitCase cases[] = {
      {"success", {}, 0, ""},
      {"plain error", base::New("boom"), 1, "tunnel: boom\n"},
      {"wrapped error", base::Wrap(base::New("boom"), "load"), 1, "tunnel: load: boom\n"},
      {"exit code", errExit(3), 3, ""},
      {"wrapped exit code", base::Wrap(errExit(4), "status"), 4, ""},
      {"exit code zero", errExit(0), 0, ""},
      {"interrupted run", base::Wrap(base::ErrCanceled, "client"), 0, ""},
      {"a server's words, escaped", base::New("client: auth rejected by server: \x1b[2Jgone\xc2\x9b"), 1,
       "tunnel: client: auth rejected by server: \\x1b[2Jgone\\u009b\n"},
      {"time-out is a failure", base::Wrap(base::ErrDeadlineExceeded, "dial"), 1,
       "tunnel: dial: context deadline exceeded\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out;
    // The sink appends, so the comparison holds even if the text arrives in several pieces.
    EXPECT_EQ(exitCodeFor(tc.err, [&out](std::string_view s) { out.append(s); }), tc.code);
    EXPECT_EQ(out, tc.printed);
  }
}

TEST(ErrExit, TextAndIdentityThroughWrapping) {
  auto err = base::Wrap(errExit(3), "doctor");
  EXPECT_EQ(errExit(3).Text(), "exit 3");
  ASSERT_NE(base::As<base::ExitError>(err), nullptr);
  EXPECT_EQ(base::As<base::ExitError>(err)->code, 3);
}

TEST(MustExit, EndsTheProcessExceptOnSuccessOrCancellation) {
  EXPECT_EXIT(mustExit(base::New("boom")), testing::ExitedWithCode(1), "^tunnel: boom\n$");
  EXPECT_EXIT(mustExit(base::Wrap(errExit(3), "x")), testing::ExitedWithCode(3), "^$");
  // The comma operator reaches std::exit(42) when mustExit returns. Status 42 therefore shows that
  // it returned, and "^$" that stderr stayed empty.
  EXPECT_EXIT((mustExit({}), std::exit(42)), testing::ExitedWithCode(42), "^$");
  EXPECT_EXIT((mustExit(base::Wrap(base::ErrCanceled, "run")), std::exit(42)), testing::ExitedWithCode(42), "^$");
}

}  // namespace
}  // namespace cli
