// Time texts: RFC 3339 in the local zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

// Seconds since the epoch in the local zone, as 2006-01-02T15:04:05+07:00 ("Z"
// for a zero offset); the decimal seconds when the year does not fit a calendar.
std::string FormatRFC3339(std::int64_t unixSeconds);
// The same with exactly three fraction digits, and with up to nine (trailing
// zeros dropped): the logger's time stamps.
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace base
