// tunneld's misbehaviour on request, so that tests can drive a client through
// its recovery paths: the switches, and what they do to a session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/logger.h"
#include "base/text.h"
#include "devserver/fault_conn.h"
#include "mux/session.h"
#include "protocol/messages.h"

namespace devserver {

struct Session;

// How the server behaves in the handshake: properly, or in one of the ways
// tests need a broken server to behave.
enum class HandshakeMode {
  Normal,
  Stall,        // read the hello, then never answer
  ResultFirst,  // answer the hello with an auth_result instead of a challenge
  Reject,       // run the exchange, then refuse with RejectReason
};

// Misbehaviour of authenticated sessions, so that tests can drive a client
// through its recovery paths. Durations of zero switch a fault off.
struct SessionFaults {
  // Refuse every registration with this reason (no alternate offered).
  std::string RejectTunnels{};
  // Refuse every registration with a retry delay of this many seconds.
  int RetryAfterSec = 0;
  // Refuse each requested public host or port once, suggesting another.
  bool SuggestAlternate = false;
  bool NoPongs = false;
  base::Duration ByeAfter{};
  base::Duration GoAwayAfter{};
  std::uint32_t GoAwayCode = 0;
  // Stop reading the connection and writing to it (the client's keep-alive
  // pings go unanswered); the client leaving is still noticed.
  base::Duration StallAfter{};
  // Close the connection abruptly.
  base::Duration DropAfter{};
  // The faults apply to this many sessions (counted from the start), then
  // the server behaves; 0 means every session.
  int Sessions = 0;

  bool Any() const {
    return !RejectTunnels.empty() || RetryAfterSec > 0 || SuggestAlternate || NoPongs ||
           ByeAfter > base::Duration::zero() || GoAwayAfter > base::Duration::zero() ||
           StallAfter > base::Duration::zero() || DropAfter > base::Duration::zero();
  }
  // Whether the faults apply to the session with this number (from 1).
  bool AppliesTo(std::int64_t session) const { return Any() && (Sessions == 0 || session <= Sessions); }
};

// The refusal every registration of a faulty session gets (RejectTunnels or
// RetryAfterSec), or nullopt.
std::optional<protocol::TunnelRejected> RefuseRegistration(const SessionFaults& f, const std::string& id);

// Puts a FaultConn between a faulty session's multiplexer and its connection
// when a timed fault needs one, and returns it (owned by transport); null
// otherwise. A stall also switches off the multiplexer's own keep-alive.
FaultConn* RigTransport(const SessionFaults& f, const asio::any_io_executor& ex,
                        std::unique_ptr<base::ByteStream>& transport, mux::Settings& settings);

// Runs the timed faults of a faulty session (bye, GO_AWAY, stall, drop), each
// at its delay from the session's start, until the session ends. Fails when
// it dropped the connection or could not write the bye.
asio::awaitable<base::Error> RunFaults(SessionFaults f, std::shared_ptr<Session> s,
                                       std::shared_ptr<base::Logger> log);

}  // namespace devserver
