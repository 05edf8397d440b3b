/*
 * Feeds canned results through RunChecks and compares the report's text, exit code, counters and
 * stored results with fixed expectations. One table covers formatting: each row builds its checks,
 * runs them and reads the report back. A second test uses checks that log their own names, which
 * shows order and repetition that canned results cannot.
 */
#include "diag/check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace diag {
namespace {

Check fixed(std::string name, Result r) {
  // The lambda holds its own copy of the result, so the check can still run after the arguments
  // given here are gone.
  return Check{std::move(name), [r] { return r; }};
}

TEST(Report, Text) {
  struct Case {
    const char* name;
    std::vector<Check> checks;
    std::string want;
    int exit_code;
  };
  // Detail follows a colon and error text goes in parentheses, and each is left out when empty. In
  // these rows the exit code equals the number of failures. The split literal after \x9b stops the
  // compiler from reading the following 1 as another hex digit.
  const Case cases[] = {
      {"no checks", {}, "\nSummary: 0 ok, 0 warning, 0 failures\n", 0},
      {"one of each, detail and error",
       {fixed("plain", {StatusOK, "", {}}), fixed("warned", {StatusWarn, "token short", {}}),
        fixed("failed", {StatusFail, "h:1", base::New("connection refused")}),
        fixed("error only", {StatusFail, "", base::New("boom")})},
       "\u2713 plain\n"
       "\u26a0 warned: token short\n"
       "\u2717 failed: h:1 (connection refused)\n"
       "\u2717 error only (boom)\n"
       "\nSummary: 1 ok, 1 warning, 2 failures\n",
       2},
      {"one failure is singular, warnings never plural",
       {fixed("a", {StatusFail, "", {}}), fixed("b", {StatusWarn, "", {}}), fixed("c", {StatusWarn, "", {}}),
        fixed("d", {StatusWarn, "", {}})},
       "\u2717 a\n\u26a0 b\n\u26a0 c\n\u26a0 d\n\nSummary: 0 ok, 3 warning, 1 failure\n",
       1},
      {"unknown status: no marker, not counted",
       {fixed("odd", {static_cast<Status>(7), "x", {}}), fixed("ok", {StatusOK, "", {}})},
       "odd: x\n\u2713 ok\n\nSummary: 1 ok, 0 warning, 0 failures\n",
       0},
      {"what a server said is escaped",
       {fixed("name \x1b[2J", {StatusFail, "client=\x1b]52;c;aGk=\x07",
                               base::New("reason \xc2\x9b"
                                         "1m")})},
       "\u2717 name \\x1b[2J: client=\\x1b]52;c;aGk=\\x07 (reason \\u009b1m)\n"
       "\nSummary: 0 ok, 0 warning, 1 failure\n",
       1},
      {"warnings only exit 0",
       {fixed("w", {StatusWarn, "", {}})},
       "\u26a0 w\n\nSummary: 0 ok, 1 warning, 0 failures\n",
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Report rep = RunChecks(tc.checks);
    EXPECT_EQ(rep.String(), tc.want);
    EXPECT_EQ(rep.ExitCode(), tc.exit_code);
    // A result with an unknown status is missing from the counters but must still be stored.
    EXPECT_EQ(rep.Results.size(), tc.checks.size());
  }
}

TEST(RunChecks, RunsInOrderOnce) {
  std::vector<std::string> ran;
  std::vector<Check> checks;
  for (const char* n : {"first", "second", "third"}) {
    // Each closure copies its own n but shares ran by reference, so ran has to outlive the
    // RunChecks call.
    checks.push_back({n, [&ran, n] {
                        ran.push_back(n);
                        return Result{StatusOK, n, {}};
                      }});
  }
  Report rep = RunChecks(checks);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_EQ(rep.Results.size(), 3u);
  EXPECT_EQ(rep.Results[2].Name, "third");
  EXPECT_EQ(rep.Results[2].Result.Detail, "third");
  EXPECT_EQ(rep.OKCount, 3);
}

}  // namespace
}  // namespace diag
