// Error values, wrapping and the common sentinels.
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

namespace base {

namespace {

// Text and Causes return references, and success has no node to refer into, so both fall back on
// these file-wide objects.
const std::string kEmpty;
const std::vector<Error> kNoCauses;

Error sentinel(std::string text, bool timeout = false) {
  ErrorNode n;
  n.text = std::move(text);
  n.timeout = timeout;
  return Make(std::move(n));
}

}  // namespace

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error New(std::string text) { return sentinel(std::move(text)); }

Error NewTimeout(std::string text) { return sentinel(std::move(text), true); }

Error Wrap(Error cause, std::string_view prefix) {
  // Success passes through, so a result can be wrapped without being tested first.
  if (!cause) {
    return cause;
  }
  ErrorNode n;
  // The text is built first because the next line moves cause away.
  n.text = fmt::format("{}: {}", prefix, cause.Text());
  n.causes.push_back(std::move(cause));
  return Make(std::move(n));
}

Error Wrapping(std::string text, std::vector<Error> causes) {
  ErrorNode n;
  n.text = std::move(text);
  // Successes are left out, so every stored cause is a failure; the result is an error even when
  // none remains.
  for (auto& c : causes) {
    if (c) {
      n.causes.push_back(std::move(c));
    }
  }
  return Make(std::move(n));
}

Error Wrapping(std::string text, std::initializer_list<Error> causes) {
  return Wrapping(std::move(text), std::vector<Error>(causes));
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success; it is never found inside a failure.
  if (!err || !target) {
    return !err && !target;
  }
  if (err == target) {
    return true;
  }
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) {
      return true;
    }
  }
  return false;
}

bool IsTimeout(const Error& err) {
  if (!err) {
    return false;
  }
  if (err.Node()->timeout) {
    return true;
  }
  for (const auto& c : err.Causes()) {
    if (IsTimeout(c)) {
      return true;
    }
  }
  return false;
}

// Is compares nodes, not texts, so New("EOF") makes an error that does not match ErrEOF.
const Error ErrEOF = sentinel("EOF");
const Error ErrUnexpectedEOF = sentinel("unexpected EOF");
const Error ErrCanceled = sentinel("context canceled");
const Error ErrDeadlineExceeded = sentinel("context deadline exceeded", true);
const Error ErrClosed = sentinel("use of closed network connection");
const Error ErrIOTimeout = sentinel("i/o timeout", true);
const Error ErrNotExist = sentinel("file does not exist");
const Error ErrConnReset = sentinel("connection reset by peer");

Error ErrExit(int code) {
  ExitError e;
  e.text = fmt::format("exit {}", code);
  e.code = code;
  // Make keeps the type ExitError, which lets As<ExitError> find the code: ErrExit(3) has the text
  // "exit 3" and code 3.
  return Make(std::move(e));
}

Error FromErrorCode(const std::error_code& ec) {
  if (!ec) {
    return {};
  }
  if (ec == asio::error::eof) {
    return ErrEOF;
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return ErrClosed;
  }
  // The errc test also accepts codes of the generic category, which FromErrno builds.
  if (ec == asio::error::timed_out || ec == std::errc::timed_out) {
    return ErrIOTimeout;
  }
  if (ec == std::errc::no_such_file_or_directory) {
    // The system's message stays as the text, while Is still finds ErrNotExist among the causes.
    return Wrapping(ec.message(), {ErrNotExist});
  }
  if (ec == std::errc::connection_reset) {
    return Wrapping(ec.message(), {ErrConnReset});
  }
  return New(ec.message());
}

Error FromErrno(int err) { return FromErrorCode(std::error_code(err, std::generic_category())); }

}  // namespace base
