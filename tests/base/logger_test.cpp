/*
 * Pins the exact text of log records in the text and JSON layouts. The formatters are called
 * directly with a fixed time, so the expected strings can be written out in full. The last case
 * builds a Logger with its own sink and clock to check level filtering and how a record is
 * delivered.
 */
#include "base/logger.h"

#include "base/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace base {
namespace {

// 2026-12-15T08:30:00.123456700Z
const auto kTime = std::chrono::system_clock::time_point(std::chrono::seconds(1797323400) + 123456700ns);

class LoggerTest : public ::testing::Test {
 protected:
  // Runs before each test, so the zone that one case sets does not carry over to the next. tzset
  // makes the C library read the changed TZ.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LoggerTest, TextLayout) {
  const Error err = New("client: dial: connection refused");
  EXPECT_EQ(Logger::FormatText(kTime, Level::Error, "client exited", {{"err", err}, {"ran_for", 1h + 2min + 3500ms}}),
            "time=2026-12-15T08:30:00.123Z level=ERROR msg=\"client exited\" "
            "err=\"client: dial: connection refused\" ran_for=1h2m3.5s");
  // Values are quoted when empty or when they hold a space, an equals sign or a newline; a
  // backslash alone needs no quotes and is not doubled. The last value is the largest 64-bit one,
  // which a signed conversion would print as -1.
  EXPECT_EQ(Logger::FormatText(kTime, Level::Info, "tunnel registered",
                               {{"id", "t0"},
                                {"public", ""},
                                {"n", 5},
                                {"ok", true},
                                {"path", "a\\b"},
                                {"eq", "a=b"},
                                {"nl", "x\ny"},
                                {"u", std::uint64_t{18446744073709551615ull}}}),
            "time=2026-12-15T08:30:00.123Z level=INFO msg=\"tunnel registered\" id=t0 "
            "public=\"\" n=5 ok=true path=a\\b eq=\"a=b\" nl=\"x\\ny\" u=18446744073709551615");
}

TEST_F(LoggerTest, JSONLayout) {
  // A duration is written as a number of nanoseconds, so 120s becomes 120000000000, where the text
  // layout prints units.
  EXPECT_EQ(Logger::FormatJSON(kTime, Level::Warn, "heartbeat: no pong",
                               {{"consecutive_missed", 1}, {"window", 120s}, {"err", New("a \"b\" <c>\n")}}),
            "{\"time\":\"2026-12-15T08:30:00.1234567Z\",\"level\":\"WARN\","
            "\"msg\":\"heartbeat: no pong\",\"consecutive_missed\":1,"
            "\"window\":120000000000,\"err\":\"a \\\"b\\\" <c>\\n\"}");
  // DEL and C1 controls are escaped as well as C0 ones; other text stays.
  EXPECT_EQ(Logger::FormatJSON(kTime, Level::Info, "tunnel registered",
                               {{"id",
                                 "a\x1b[2J\x7f\xc2\x9b"
                                 "1m\xc2\xa0é"}}),
            "{\"time\":\"2026-12-15T08:30:00.1234567Z\",\"level\":\"INFO\","
            "\"msg\":\"tunnel registered\",\"id\":\"a\\u001b[2J\\u007f\\u009b1m\xc2\xa0é\"}");
  // On a whole second the fraction goes entirely, dot included.
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1797323400));
  EXPECT_EQ(Logger::FormatJSON(whole, Level::Info, "m", {}),
            "{\"time\":\"2026-12-15T08:30:00Z\",\"level\":\"INFO\",\"msg\":\"m\"}");
}

TEST_F(LoggerTest, ZoneOffsetAndMillisPadding) {
  // POSIX counts this offset westwards: EST+5 is five hours behind UTC, so 08:30 becomes 03:30
  // with -05:00.
  setenv("TZ", "EST+5", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797323400) + 5ms);
  // 5 ms must be padded to .005, not written as .5.
  EXPECT_EQ(FormatRFC3339Millis(t), "2026-12-15T03:30:00.005-05:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T03:30:00.005-05:00");
}

TEST_F(LoggerTest, DropsDebugAndWritesOneRecordPerCall) {
  std::vector<std::string> writes;
  // The sink adds one element per call, so the size of writes counts the deliveries.
  Logger log(
      Logger::Format::Text, Level::Info, [&](std::string_view rec) { writes.emplace_back(rec); }, [] { return kTime; });
  log.Debug("hidden");
  log.Info("shown", {{"k", "v"}});
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "time=2026-12-15T08:30:00.123Z level=INFO msg=shown k=v\n");
}

}  // namespace
}  // namespace base
