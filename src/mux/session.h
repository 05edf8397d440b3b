// The stream multiplexer: many ordered, flow-controlled byte streams over one
// connection. Session is the handle on one multiplexed connection, in the
// client role (odd stream identifiers) or the server role (even ones);
// Stream (stream.h) is one of its byte streams.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "mux/errors.h"
#include "mux/settings.h"
#include "mux/stream.h"

namespace mux {

class Core;

// Where windows that follow the path stand (Settings::autoWindow), for
// metrics; all zero and unset otherwise.
struct WindowStats {
  bool autoWindow = false;
  // What the streams' receive windows have grown beyond the initial window,
  // together (at most Settings::windowBudget).
  std::uint64_t growth = 0;
  // The largest receive window of a stream now.
  std::uint32_t largest = 0;
  // The round trip the session's pings measure, smoothed, and its smallest
  // lately; unset before the first answer.
  std::optional<base::Duration> rtt;
  std::optional<base::Duration> minRTT;
};

// A shared handle on one multiplexed session; copies refer to the same
// session, which is closed when the last copy goes away. A default-constructed
// Session is null and behaves as a closed one. Everything runs on the
// session's executor.
class Session {
 public:
  Session() = default;

  // Opens a stream towards the peer; returns once its opening frame is
  // written (not waiting for the acknowledgement). Errors: ErrSessionClosed
  // alone for a null session; "mux: session closed: %w" around
  // ErrSessionShutdown or base::ErrEOF; otherwise "mux: open: %w".
  asio::awaitable<base::Result<StreamPtr>> Open();
  // Waits for a stream opened by the peer, acknowledges it and returns it.
  // After shutdown it reports the session's first cause, mapped like Open's
  // errors with "mux: accept: %w".
  asio::awaitable<base::Result<StreamPtr>> Accept();
  // Shuts the session down at once: closes the connection, wakes every
  // waiter, forces every stream closed. Sends no GO_AWAY. Idempotent, also on
  // a null session; always succeeds.
  base::Error Close();

  // Resumes once the session has shut down and its own tasks have ended (at
  // once for a null session). Safe to cancel.
  asio::awaitable<void> Wait();
  // The first recorded shutdown cause (raw, unmapped); empty while open.
  base::Error Cause() const;
  bool IsClosed() const;
  // Streams the session still tracks (open, half-closed or waiting for Accept).
  std::size_t NumStreams() const;
  WindowStats Windows() const;

  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend base::Result<Session> Client(const asio::any_io_executor&, std::unique_ptr<base::ByteStream>, const Settings&);
  friend base::Result<Session> Server(const asio::any_io_executor&, std::unique_ptr<base::ByteStream>, const Settings&);
  friend struct SessionTestAccess;
  struct Owner;
  explicit Session(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  static base::Result<Session> start(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                                     const Settings& settings, bool clientRole);
  Core* core() const;

  std::shared_ptr<Owner> owner_;
};

// Starts a session in the client role over conn (which it owns from now on),
// with its receive, send and keep-alive tasks on ex. Fails with
// "mux: client: %w" only for invalid settings.
base::Result<Session> Client(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                             const Settings& settings = Settings{});
// The same in the server role: it opens even-numbered streams. Errors are
// "mux: server: %w".
base::Result<Session> Server(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                             const Settings& settings = Settings{});

}  // namespace mux
