/*
 * Checks how tests are shielded from the variables of the machine they run on. Real variables are
 * set through ScopedEnv, then observed in a child's output, in this process, or through FakeEnv.
 * Each ScopedEnv puts the earlier values back when its scope ends.
 */
#include "support/env.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace testing_support {
namespace {

// A developer's variables never reach a child, a new variable of ours
// included; what a test sets does.
TEST(ProgramVariables, KeptFromChildrenUnlessGiven) {
  ScopedEnv env;
  env.Set("GLIMMERWHARF_SOMETHING_NEW", "from-outside-7f3a");
  env.Set("https_proxy", "http://127.0.0.1:1");
  env.Set("NO_PROXY", "*");
  env.Set("NOTIFY_SOCKET", "/run/from-outside-7f3a");
  // A variable the program does not read must still reach the child, which shows that the
  // environment is filtered and not emptied.
  env.Set("TUNNEL_UNRELATED", "kept");
  ProcessOptions o;
  o.env = {{"GLIMMERWHARF_METRICS_ADDR", "9100"}};
  auto r = RunProcess({"env"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("from-outside-7f3a"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("_proxy="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("NO_PROXY="), std::string::npos) << r.out;
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(r.out.find("\nGLIMMERWHARF_METRICS_ADDR=9100\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TUNNEL_UNRELATED=kept\n"), std::string::npos) << r.out;
}

TEST(ProgramVariables, ClearedForAScope) {
  {
    ScopedEnv outer("GLIMMERWHARF_SERVER_ADDR", "outer:1");
    {
      // Destroyed before outer, so it restores "outer:1" while outer is still in force.
      ScopedEnv env;
      env.ClearProgramVariables();
      EXPECT_EQ(::getenv("GLIMMERWHARF_SERVER_ADDR"), nullptr);
      EXPECT_TRUE(ProgramVariablesSet().empty());
    }
    ASSERT_NE(::getenv("GLIMMERWHARF_SERVER_ADDR"), nullptr);
    EXPECT_STREQ(::getenv("GLIMMERWHARF_SERVER_ADDR"), "outer:1");
  }
}

TEST(FakeEnv, OnlyWhatItWasGiven) {
  // HOME is really set, so the empty answers below show that the process environment is not
  // consulted.
  ScopedEnv env("HOME", "/home/real");
  const auto getenv = FakeEnv({{"HTTPS_PROXY", "http://p:1"}, {"EMPTY", ""}});
  EXPECT_EQ(getenv("HTTPS_PROXY"), "http://p:1");
  EXPECT_EQ(getenv("EMPTY"), "");
  EXPECT_EQ(getenv("HOME"), "");
  EXPECT_EQ(FakeEnv()("HOME"), "");
}

}  // namespace
}  // namespace testing_support
