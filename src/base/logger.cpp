// Logger record layouts and the process-wide default logger.
#include "base/logger.h"

#include <unistd.h>

#include "base/file.h"
#include "base/text.h"
#include "base/time.h"

namespace base {

namespace {

using SysClock = std::chrono::system_clock;

// A value needs quotes when it is empty or holds a space, an equals sign, a
// double quote or anything that does not print. Backslashes alone do not.
bool needsQuoting(std::string_view s) {
  // Unquoted, an empty value would leave nothing after the equals sign.
  if (s.empty()) {
    return true;
  }
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F)) {
        return true;
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // U+FFFD with length 1 stands for a malformed byte; the real character takes three bytes in
    // UTF-8 and does not match this test.
    if ((r == 0xFFFD && n == 1) || IsSpaceRune(r) || !IsPrintRune(r)) {
      return true;
    }
    i += n;
  }
  return false;
}

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// Appends s as a quoted JSON string. ASCII is handled byte by byte and everything else rune by
// rune, so that other printable text is copied as it stands.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // DEL too: the record may be read on a terminal.
          if (b < 0x20 || b == 0x7F) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      // A malformed byte is replaced, one per round, because JSON text must be valid Unicode.
      out += "\\ufffd";
    } else if (r >= 0x80 && r <= 0x9F) {
      // C1 controls (U+009B is a terminal's CSI) are escaped like C0 ones.
      out += "\\u00";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else if (r == 0x2028 || r == 0x2029) {
      // Both are legal inside JSON strings, but older JavaScript takes them for line ends.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void appendTextAttr(std::string& out, const Attr& a) {
  out.push_back(' ');
  // Keys follow the same quoting rule as values, so a space or equals sign in a key cannot split
  // the pair.
  appendTextValue(out, a.key);
  out.push_back('=');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendTextValue(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          appendTextValue(out, FormatDuration(v));
        } else if constexpr (std::is_same_v<T, base::Error>) {
          // A success is written as a bare <nil>, which needs no quotes.
          appendTextValue(out, v ? std::string_view(v.Text()) : std::string_view("<nil>"));
        } else {
          // Only the two 64-bit integer types reach this branch.
          out += std::to_string(v);
        }
      },
      a.value);
}

void appendJSONAttr(std::string& out, const Attr& a) {
  out.push_back(',');
  appendJSONString(out, a.key);
  out.push_back(':');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          // JSON gets the raw tick count as a number, where the text layout has a formatted
          // duration.
          out += std::to_string(v.count());
        } else if constexpr (std::is_same_v<T, base::Error>) {
          if (v) {
            appendJSONString(out, v.Text());
          } else {
            // The unquoted null keeps success apart from an error whose text is "null".
            out += "null";
          }
        } else {
          out += std::to_string(v);
        }
      },
      a.value);
}

// Guards the gDefault pointer only; writing records is serialised by each logger's own mutex.
std::mutex gDefaultMu;
std::shared_ptr<Logger> gDefault;

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value cast to Level that matches no enumerator, such as 2.
  return "INFO";
}

// Passes a sink for standard error to the other constructor, which fills in the system clock. The
// result of the write is discarded, so a failed write goes unreported.
Logger::Logger(Format format, Level min)
    : Logger(format, min, [](std::string_view rec) { (void)WriteAll(STDERR_FILENO, rec); }) {}

Logger::Logger(Format format, Level min, Sink sink, Now now)
    : format_(format), min_(min), sink_(std::move(sink)), now_(std::move(now)) {
  // Log calls now_ without a test, and calling an empty std::function throws.
  if (!now_) {
    now_ = [] { return SysClock::now(); };
  }
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Tested first, so a dropped record costs neither a clock reading nor any formatting.
  if (!Enabled(l)) {
    return;
  }
  const auto t = now_();
  std::string rec = format_ == Format::JSON ? FormatJSON(t, l, msg, attrs) : FormatText(t, l, msg, attrs);
  // Added before the sink is called, so that a record and its line end arrive together.
  rec.push_back('\n');
  // Only the sink runs under the lock. Records from several threads do not mix, but they may
  // arrive slightly out of time order, since the clock is read earlier. A sink must not log to
  // this same logger: the mutex is not recursive.
  std::lock_guard lock(mu_);
  sink_(rec);
}

std::string Logger::FormatText(SysClock::time_point t, Level l, std::string_view msg,
                               std::initializer_list<Attr> attrs) {
  std::string out = "time=";
  out += FormatRFC3339Millis(t);
  out += " level=";
  out += LevelName(l);
  out += " msg=";
  appendTextValue(out, msg);
  for (const auto& a : attrs) {
    appendTextAttr(out, a);
  }
  return out;
}

std::string Logger::FormatJSON(SysClock::time_point t, Level l, std::string_view msg,
                               std::initializer_list<Attr> attrs) {
  std::string out = "{\"time\":\"";
  out += FormatRFC3339Nano(t);
  out += "\",\"level\":\"";
  out += LevelName(l);
  out += "\",\"msg\":";
  appendJSONString(out, msg);
  // Each attribute brings its own leading comma, so the object stays well formed with none.
  // Repeated keys are written as given, not merged.
  for (const auto& a : attrs) {
    appendJSONAttr(out, a);
  }
  out.push_back('}');
  return out;
}

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lock(gDefaultMu);
  // Also true after SetDefaultLogger was given null: the next call then makes a new text logger.
  if (!gDefault) {
    gDefault = std::make_shared<Logger>(Logger::Format::Text);
  }
  // The caller gets a shared owner, so its logger stays alive even if the default is replaced
  // meanwhile.
  return gDefault;
}

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(gDefaultMu);
  // Affects later DefaultLogger calls; whoever holds the previous logger goes on writing to it.
  gDefault = std::move(logger);
}

}  // namespace base
