// Duration text both ways, and RFC 3339 time texts in the local zone.
#include "base/time.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

namespace {

// "2006-01-02T15:04:05" plus the first digits of the nine-digit fraction
// (trailing zeros dropped when trim) and the zone ("Z" or "+hh:mm").
std::string formatRFC3339(std::int64_t unixSeconds, long nanos, int digits, bool trim) {
  const auto secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads do not share a result as they would with
  // localtime.
  if (::localtime_r(&secs, &tm) == nullptr) {
    return std::to_string(unixSeconds);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The nanoseconds, 0 to 999999999, are padded to nine digits before the cut, so 5000000 with
  // three digits gives "005". The rest is cut off, not rounded.
  std::string f = fmt::format("{:09}", nanos).substr(0, static_cast<std::size_t>(digits));
  if (trim) {
    while (!f.empty() && f.back() == '0') {
      f.pop_back();
    }
  }
  // With no digits left, asked for or after trimming, the point is left out too.
  if (!f.empty()) {
    out += '.';
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so the divisions work on a positive offset: -12600 seconds
    // gives 3 hours and 30 minutes, "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, int digits, bool trim) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division rounds toward zero, so a time before the epoch leaves a negative remainder. One
  // nanosecond before it becomes second -1 with a fraction of 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  return formatRFC3339(secs, frac, digits, trim);
}

}  // namespace

std::string FormatRFC3339(std::int64_t unixSeconds) { return formatRFC3339(unixSeconds, 0, 0, false); }

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t) { return formatRFC3339(t, 3, false); }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return formatRFC3339(t, 9, true); }

namespace {

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of buf[w]; returns the new start and v / 10^prec.
std::pair<std::size_t, std::uint64_t> fmtFrac(char* buf, std::size_t w, std::uint64_t v, int prec) {
  // Digits come lowest first, and zeros are skipped until the first other digit. For v = 1500 and
  // prec = 3 only the 5 is written, then the point, and the whole part 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return {w, v};
}

// Writes backwards so that the number ends just before buf[w], and returns its first position.
// Zero has its own case because the loop would write nothing.
std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Filled from the end towards the front. The longest text, "-2562047h47m16.854775808s", takes 25
  // bytes.
  char buf[32];
  std::size_t w = sizeof buf;
  const auto count = d.count();
  auto u = static_cast<std::uint64_t>(count);
  const bool neg = count < 0;
  if (neg) {
    // Negating the unsigned value also works for the smallest duration, whose magnitude of 2^63
    // has no positive signed form.
    u = ~u + 1;
  }
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    // Units are written backwards too: the "s" first, then the prefix in front of it. This is also
    // why the two bytes of the micro sign go in last byte first.
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // The division by 10^prec happens inside fmtFrac, so 1500 ns comes back as 1 with ".5" already
    // written, giving "1.5µs".
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when needed, but the smaller ones are then kept even at zero: one
    // hour is "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  // The magnitude of the most negative duration. Sums are built unsigned up to this limit, and the
  // sign is applied at the end.
  constexpr std::uint64_t kMaxNeg = std::uint64_t{1} << 63;
  const auto invalid = [&] { return std::unexpected(New("time: invalid duration " + Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already removed, so "-0" and "+0" are accepted as well. Other numbers need a unit.
  if (s == "0") {
    return Duration{0};
  }
  if (s.empty()) {
    return invalid();
  }
  std::uint64_t d = 0;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) {
      return invalid();
    }
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Keeps v * 10 plus a digit from wrapping in 64 bits, so the exact limit can be tested
      // afterwards.
      if (v > kMaxNeg / 10) {
        return invalid();
      }
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxNeg) {
        return invalid();
      }
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        // Digits beyond what f can hold are read and ignored, since they only add precision. scale
        // grows only with digits that f took in, so the two stay matched.
        if (overflow) {
          continue;
        }
        if (f > (kMaxNeg - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kMaxNeg) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // "1.s" and ".5s" are valid, but a point with no digit on either side is not.
    if (!pre && !post) {
      return invalid();
    }
    // Unit.
    std::size_t u = 0;
    // A unit runs up to the next digit or point, which is how "1h30m" splits into two terms. A
    // space becomes part of the unit and makes it unknown.
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) {
      ++u;
    }
    if (u == 0) {
      return std::unexpected(New("time: missing unit in duration " + Quote(orig)));
    }
    const auto unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return std::unexpected(New("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig)));
    }
    if (v > kMaxNeg / unit) {
      return invalid();
    }
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half of 3600000000000 is added to the whole hour. The
      // cast drops any part below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxNeg) {
        return invalid();
      }
    }
    d += v;
    if (d > kMaxNeg) {
      return invalid();
    }
  }
  if (neg) {
    // Negating before the signed conversion allows a magnitude of exactly 2^63, the smallest
    // duration.
    return Duration{static_cast<std::int64_t>(~d + 1)};
  }
  // The positive side ends one lower, so 2^63 itself is refused here.
  if (d > kMaxNeg - 1) {
    return invalid();
  }
  return Duration{static_cast<std::int64_t>(d)};
}

}  // namespace base
