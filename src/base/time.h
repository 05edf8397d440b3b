// Durations and time texts: the duration text used in files and logs, and
// RFC 3339 in the local zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

using Clock = std::chrono::steady_clock;
// A deadline; the default value (the clock's epoch) means "no deadline".
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

// The deadline a time-out of d sets from now. The one rule for time-outs
// of the configuration: zero means no bound, and a negative one has passed
// already (what it bounds times out at once).
inline Deadline DeadlineAfter(Duration d) { return d == Duration::zero() ? kNoDeadline : Clock::now() + d; }

// Duration text: "1h2m3.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Parses duration text: optional sign, then numbers with optional fractions and
// units ns, us, µs, ms, s, m, h ("1h30m", "-1.5s"); "0" alone is zero.
Result<Duration> ParseDuration(std::string_view s);

// Seconds since the epoch in the local zone, as 2006-01-02T15:04:05+07:00 ("Z"
// for a zero offset); the decimal seconds when the year does not fit a calendar.
std::string FormatRFC3339(std::int64_t unixSeconds);
// The same with exactly three fraction digits, and with up to nine (trailing
// zeros dropped): the logger's time stamps.
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace base
