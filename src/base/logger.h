// Structured logger: a message and key-value attributes per record, written
// as one key=value line or one JSON object, each with a single write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace base {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level l);

using AttrValue = std::variant<std::string, std::int64_t, std::uint64_t, bool, Duration, Error>;

struct Attr {
  template <class V>
  Attr(std::string_view k, V&& v) : key(k), value(toValue(std::forward<V>(v))) {}

  std::string_view key;
  AttrValue value;

 private:
  template <class V>
  static AttrValue toValue(V&& v) {
    using T = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<T, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<T, Error>) {
      return v;
    } else if constexpr (requires { std::chrono::duration_cast<Duration>(v); }) {
      return std::chrono::duration_cast<Duration>(v);
    } else {
      return std::string(std::string_view(v));
    }
  }
};

class Logger {
 public:
  enum class Format { Text, JSON };
  using Sink = std::function<void(std::string_view record)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error, dropping records below min.
  explicit Logger(Format format, Level min = Level::Info);
  // Writes each record to sink (tests pass a fixed clock through now).
  Logger(Format format, Level min, Sink sink, Now now = {});

  bool Enabled(Level l) const { return l >= min_; }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

  // The record without its line feed, as Log would write it.
  static std::string FormatText(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                                std::initializer_list<Attr> attrs);
  static std::string FormatJSON(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                                std::initializer_list<Attr> attrs);

 private:
  Format format_;
  Level min_;
  Sink sink_;
  Now now_;
  std::mutex mu_;
};

// The process-wide logger (text to standard error until replaced).
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);

}  // namespace base
