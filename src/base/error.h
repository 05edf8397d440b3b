// Errors as values: a text plus the errors it wraps, recognised by identity
// (Is) or by type (As) through any depth of wrapping.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error;

// One node of an error tree. Typed errors derive from it and are found by As<T>.
struct ErrorNode {
  std::string text;
  std::vector<Error> causes;
  bool timeout = false;  // a time-out, whatever the text (IsTimeout)
  virtual ~ErrorNode() = default;
};

// An error value. Default-constructed means success; `if (err)` tests for failure.
// Copies share the node, so a sentinel keeps its identity wherever it travels.
// A returned error must be looked at or dropped on purpose with Ignore.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The error's text; empty for success.
  const std::string& Text() const;
  const std::vector<Error>& Causes() const;
  const ErrorNode* Node() const { return node_.get(); }

  // Identity: true when both are the same error node (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Drops an error on purpose, where failing changes nothing for the caller
// (closing what is being abandoned anyway, a best-effort notice).
inline void Ignore(const Error&) {}

// A plain error with the given text.
Error New(std::string text);
// A time-out error (IsTimeout reports true for it and for anything wrapping it).
Error NewTimeout(std::string text);
// "prefix: cause", wrapping cause. Returns success when cause is success.
Error Wrap(Error cause, std::string_view prefix);
// An error with an explicit text wrapping every given cause ("%w: %w" and the like).
Error Wrapping(std::string text, std::initializer_list<Error> causes);
Error Wrapping(std::string text, std::vector<Error> causes);

// Formatting helpers: Errorf("x %d", 1) is New(fmt::format(...)); Wrapf(err, "read %s", p)
// is Wrap(err, fmt::format("read %s", p)).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// True when target is err or is wrapped anywhere inside it.
bool Is(const Error& err, const Error& target);
// True when err or anything it wraps is a time-out.
bool IsTimeout(const Error& err);

// The first node of type T found in err's tree (depth first), or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) {
    return nullptr;
  }
  if (auto* t = dynamic_cast<const T*>(err.Node())) {
    return t;
  }
  for (const auto& c : err.Causes()) {
    if (auto* t = As<T>(c)) {
      return t;
    }
  }
  return nullptr;
}

// Builds an error of a typed node (a struct deriving from ErrorNode).
template <class T>
Error Make(T node) {
  return Error(std::make_shared<const T>(std::move(node)));
}

// Common sentinels, with the usual texts.
extern const Error ErrEOF;               // "EOF": a clean end of data
extern const Error ErrUnexpectedEOF;     // "unexpected EOF": data ended mid-record
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded" (a time-out)
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrIOTimeout;         // "i/o timeout" (a time-out)
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrConnReset;         // "connection reset by peer"; wrapped by the system's text

// An error carrying a process exit code and nothing else; its text is "exit %d".
struct ExitError : ErrorNode {
  int code = 0;
};
Error ErrExit(int code);

// Maps a system or Asio error code to an Error: end of file, cancellation of a
// closed socket and time-outs become the sentinels above; others keep their message.
Error FromErrorCode(const std::error_code& ec);
Error FromErrno(int err);

// True for a cancelled or expired context (ErrCanceled or ErrDeadlineExceeded).
inline bool IsCancellation(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
