// Quoting, UTF-8 helpers and duration text.
#include "base/text.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace base {

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// Code points that are not printable although valid: C1 controls, format
// characters, separators other than the ASCII space, private use and
// noncharacters.
constexpr RuneRange kNotPrint[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0xE0000, 0xE0FFF}, {0xEFFFE, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  }
}

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r > 0x10FFFF) {
    return false;
  }
  for (const auto& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) {
      return false;
    }
  }
  return true;
}

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  constexpr std::pair<char32_t, std::size_t> kBad{0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + n > s.size()) {
    return kBad;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return kBad;
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return kBad;
  }
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      return false;
    }
    i += n;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if ((r == 0xFFFD && n == 1) || r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    if (r >= 0x80 && r <= 0x9F) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) {
      return false;
    }
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = ToLowerASCII(c);
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s, start);
    if (!(n > 1 || r != 0xFFFD) || !IsSpaceRune(r)) {
      break;
    }
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) {
      --k;
    }
    auto [r, n] = DecodeRune(s, k);
    if (k + n != end || !IsSpaceRune(r)) {
      break;
    }
    end = k;
  }
  return s.substr(start, end - start);
}

namespace {

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of buf[w]; returns the new start and v / 10^prec.
std::pair<std::size_t, std::uint64_t> fmtFrac(char* buf, std::size_t w, std::uint64_t v, int prec) {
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
  char buf[32];
  std::size_t w = sizeof buf;
  const auto count = d.count();
  auto u = static_cast<std::uint64_t>(count);
  const bool neg = count < 0;
  if (neg) {
    u = ~u + 1;
  }
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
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
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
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
  constexpr std::uint64_t kMaxNeg = std::uint64_t{1} << 63;
  const auto invalid = [&] {
    return std::unexpected(New("time: invalid duration " + Quote(orig)));
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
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
    if (!pre && !post) {
      return invalid();
    }
    // Unit.
    std::size_t u = 0;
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
      return std::unexpected(
          New("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig)));
    }
    if (v > kMaxNeg / unit) {
      return invalid();
    }
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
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
    return Duration{static_cast<std::int64_t>(~d + 1)};
  }
  if (d > kMaxNeg - 1) {
    return invalid();
  }
  return Duration{static_cast<std::int64_t>(d)};
}

Result<std::uint64_t> ParseSize(std::string_view s) {
  auto invalid = [s] {
    return std::unexpected(Errorf("invalid size {} (write bytes, or a number with KiB, MiB or GiB: 4MiB)",
                                  Quote(s)));
  };
  std::size_t i = 0;
  std::uint64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
    if (n > (UINT64_MAX - digit) / 10) {
      return invalid();
    }
    n = n * 10 + digit;
    ++i;
  }
  if (i == 0) {
    return invalid();
  }
  const std::string_view unit = s.substr(i);
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "B") {
    scale = 1;
  } else if (unit == "KiB") {
    scale = 1ull << 10;
  } else if (unit == "MiB") {
    scale = 1ull << 20;
  } else if (unit == "GiB") {
    scale = 1ull << 30;
  } else {
    return invalid();
  }
  if (n > UINT64_MAX / scale) {
    return invalid();
  }
  return n * scale;
}

std::string FormatSize(std::uint64_t n) {
  constexpr std::pair<std::uint64_t, const char*> kUnits[] = {{1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  for (const auto& [scale, name] : kUnits) {
    if (n != 0 && n % scale == 0) {
      return fmt::format("{}{}", n / scale, name);
    }
  }
  return fmt::format("{}B", n);
}

}  // namespace base
