/*
 * Captures what a logger writes to standard error for four format strings, expecting JSON for
 * exactly "json" and key=value text for the others.
 */
#include "cli/logger.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

using namespace std::chrono_literals;

TEST(NewLogger, PicksJSONOnlyForLowerCaseJson) {
  struct Case {
    std::string_view format;
    std::string_view prefix;
  };
  const Case cases[] = {{"json", "{\"time\":\""}, {"JSON", "time="}, {"text", "time="}, {"", "time="}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.format);
    auto log = newLogger(tc.format);
    testing::internal::CaptureStderr();
    log->Debug("dropped");
    log->Info("client exited", {{"ran_for", 1500ms}});
    auto out = testing::internal::GetCapturedStderr();
    // The timestamp differs on each run, so only the text before it and the fields after it are
    // compared.
    EXPECT_TRUE(out.starts_with(tc.prefix)) << out;
    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    if (tc.format == "json") {
      // JSON carries the duration as integer nanoseconds, 1500 ms being 1500000000, whereas text
      // shows 1.5s.
      EXPECT_NE(out.find("\"level\":\"INFO\",\"msg\":\"client exited\",\"ran_for\":1500000000}"), std::string::npos)
          << out;
    } else {
      EXPECT_NE(out.find(" level=INFO msg=\"client exited\" ran_for=1.5s\n"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace cli
