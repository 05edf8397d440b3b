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
#include "base/time.h"
#include "devserver/fault_conn.h"
#include "mux/session.h"
#include "protocol/messages.h"

namespace devserver {

struct ClientSession;

// How the server behaves in the handshake: properly, or in one of the ways
// tests need a broken server to behave.
enum class HandshakeMode {
  Normal,
  Stall,        // read the hello, then never answer
  ResultFirst,  // answer the hello with an auth_result instead of a challenge
  Reject,       // run the exchange, then refuse with rejectReason
};

// Misbehaviour of authenticated sessions, so that tests can drive a client
// through its recovery paths. Durations of zero switch a fault off.
struct SessionFaults {
  // Refuse every registration with this reason (no alternate offered).
  std::string rejectTunnels{};
  // Refuse every registration with this retry delay (whole seconds on the wire).
  std::chrono::seconds retryAfter{};
  // Refuse each requested public host or port once, suggesting another.
  bool suggestAlternate = false;
  bool noPongs = false;
  base::Duration byeAfter{};
  base::Duration goAwayAfter{};
  std::uint32_t goAwayCode = 0;
  // Stop reading the connection and writing to it (the client's keep-alive
  // pings go unanswered); the client leaving is still noticed.
  base::Duration stallAfter{};
  // Close the connection abruptly.
  base::Duration dropAfter{};
  // Once keyUpdateFloodAfter bytes have come from the client, stop reading
  // for a moment and send this many TLS key update requests meanwhile, then
  // read on.
  int keyUpdateFlood = 0;
  std::uint64_t keyUpdateFloodAfter = 16 << 20;
  // The faults apply to this many sessions (counted from the start), then
  // the server behaves; 0 means every session.
  int sessions = 0;

  bool Any() const {
    return !rejectTunnels.empty() || retryAfter > std::chrono::seconds::zero() || suggestAlternate || noPongs ||
           byeAfter > base::Duration::zero() || goAwayAfter > base::Duration::zero() ||
           stallAfter > base::Duration::zero() || dropAfter > base::Duration::zero() || keyUpdateFlood > 0;
  }
  // Whether the faults apply to the session with this number (from 1).
  bool AppliesTo(std::int64_t session) const { return Any() && (sessions == 0 || session <= sessions); }
};

// The refusal every registration of a faulty session gets (rejectTunnels or
// retryAfter), or nullopt.
std::optional<protocol::TunnelRejected> RefuseRegistration(const SessionFaults& f, const std::string& id);

// Puts a FaultConn between a faulty session's multiplexer and its connection
// when a fault needs one, and returns it (owned by transport); null
// otherwise. A stall also switches off the multiplexer's own keep-alive.
FaultConn* RigTransport(const SessionFaults& f, const asio::any_io_executor& ex,
                        std::unique_ptr<base::ByteStream>& transport, mux::Settings& settings,
                        const std::shared_ptr<base::Logger>& log);

// Runs the timed faults of a faulty session (bye, GO_AWAY, stall, drop), each
// at its delay from the session's start, until the session ends. Fails when
// it dropped the connection or could not write the bye.
asio::awaitable<base::Error> RunFaults(SessionFaults f, std::shared_ptr<ClientSession> s,
                                       std::shared_ptr<base::Logger> log);

}  // namespace devserver
