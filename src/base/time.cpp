// RFC 3339 time texts in the local zone.
#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace base {

namespace {

// "2006-01-02T15:04:05" plus the first digits of the nine-digit fraction
// (trailing zeros dropped when trim) and the zone ("Z" or "+hh:mm").
std::string formatRFC3339(std::int64_t unixSeconds, long nanos, int digits, bool trim) {
  const auto secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) {
    return std::to_string(unixSeconds);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string f = fmt::format("{:09}", nanos).substr(0, static_cast<std::size_t>(digits));
  if (trim) {
    while (!f.empty() && f.back() == '0') {
      f.pop_back();
    }
  }
  if (!f.empty()) {
    out += '.';
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, int digits, bool trim) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  return formatRFC3339(secs, frac, digits, trim);
}

}  // namespace

std::string FormatRFC3339(std::int64_t unixSeconds) { return formatRFC3339(unixSeconds, 0, 0, false); }

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t) {
  return formatRFC3339(t, 3, false);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return formatRFC3339(t, 9, true);
}

}  // namespace base
