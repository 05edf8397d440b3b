/*
 * Checks the conversion between durations and their text form in both directions, then checks that
 * formatted values parse back to themselves. Durations here count nanoseconds in 64 bits, so the
 * tables include both ends of that range and the first values beyond it. Failed parses are
 * compared by their full message.
 */
#include "base/time.h"

#include <limits>

#include <gtest/gtest.h>

#include "support/result.h"

using namespace std::chrono_literals;

namespace base {
namespace {

struct FormatCase {
  Duration in;
  std::string_view want;
};

TEST(FormatDuration, Cases) {
  // The smallest value has no positive counterpart in 64 bits, so its row fails if the formatter
  // simply negates its input. Smaller units stay once a larger one is printed: one minute is
  // "1m0s".
  const FormatCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1min, "1m0s"},
      {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},
      {30s, "30s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatDuration(tc.in), tc.want);
  }
}

struct ParseCase {
  std::string_view in;
  Duration want;
  std::string_view err;  // empty: success
};

TEST(ParseDuration, Cases) {
  // Both Unicode micro signs are accepted. A fraction is scaled by its unit: 0.0000000001h is
  // 3600e9 ns times 1e-10, or 360ns. A unit runs up to the next digit or dot, which is why "1s 2s"
  // reports the unit "s ". The magnitude 9223372036854775808 fits only with a minus sign.
  const ParseCase cases[] = {
      {"0", 0ns, ""},
      {"-0", 0ns, ""},
      {"10s", 10s, ""},
      {"1h30m", 90min, ""},
      {"-1.5s", -1500ms, ""},
      {"+2h45m", 2h + 45min, ""},
      {"300ms", 300ms, ""},
      {"1.5µs", 1500ns, ""},
      {"1.5μs", 1500ns, ""},
      {"7us", 7us, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"1.0000000001h", 3600s + 360ns, ""},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max()), ""},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min()), ""},
      {"", {}, "time: invalid duration \"\""},
      {"10", {}, "time: missing unit in duration \"10\""},
      {"1x", {}, "time: unknown unit \"x\" in duration \"1x\""},
      {".s", {}, "time: invalid duration \".s\""},
      {"-", {}, "time: invalid duration \"-\""},
      {"s", {}, "time: invalid duration \"s\""},
      {"1s 2s", {}, "time: unknown unit \"s \" in duration \"1s 2s\""},
      {"9223372036854775808ns", {}, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", {}, "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", {}, "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_TRUE(testing_support::ResultIs(ParseDuration(tc.in), tc.want, tc.err));
  }
}

TEST(ParseDuration, RoundTripsFormatted) {
  // The element type is spelled out because the values have different chrono types, from which no
  // common list type is deduced.
  for (Duration d : std::initializer_list<Duration>{1ns, 999ns, 1us + 1ns, 59s, 61min + 1ns, -3h - 7ms}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace base
