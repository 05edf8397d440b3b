// RunStatus: what a tunnel run is doing and has done, for the readiness and
// metrics endpoint and the service manager. The engine updates it as it goes;
// readers take it as it stands. Loop thread only, except the byte counters,
// which the proxy updates with relaxed atomic additions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/client_config.h"
#include "mux/session.h"
#include "net/relay.h"

namespace engine {

// Where the run stands.
enum class Phase : std::uint8_t {
  Connecting,    // dialling and authenticating
  Registering,   // connected, registering the tunnels
  Ready,         // every tunnel registered; streams are forwarded
  Reconnecting,  // the last session ended; waiting before the next
  Refused,       // the server refused the credentials; the run is over
  Stopping,      // asked to stop
};
inline constexpr std::size_t kPhaseCount = 6;
std::string_view PhaseName(Phase p);

// Why a session ended.
enum class SessionEnd : std::uint8_t {
  Shutdown,            // the run was asked to stop
  AuthRejected,        // credentials refused
  ConnectFailed,       // dial, TLS or handshake failed
  RetryLater,          // a registration was refused with a time to come back
  TunnelRejected,      // a registration was refused
  RegistrationFailed,  // anything else before every tunnel was registered
  TunnelDead,          // pongs stopped coming
  Disconnected,        // a running session ended otherwise (lost connection, bye, ...)
};
inline constexpr std::size_t kSessionEndCount = 8;
std::string_view SessionEndName(SessionEnd e);

// Why a stream was given up before forwarding began.
enum class SetupFailure : std::uint8_t {
  HeaderTimeout,     // no new_stream header within the handshake time-out
  BadHeader,         // the header could not be read or decoded
  RefusedLocalAddr,  // the header named an address of no tunnel
  DialLocalFailed,   // the local service could not be reached
  TooManyWaiting,    // too many streams were already waiting for a header
};
inline constexpr std::size_t kSetupFailureCount = 5;
std::string_view SetupFailureName(SetupFailure f);

// The id a tunnel registers under: its name, or "t<index>" without one.
std::string TunnelID(const config::TunnelSpec& t, std::size_t index);

// One tunnel id. Tunnels configured with the same name share one entry: the
// server tells their streams apart by id alone.
struct TunnelStats {
  explicit TunnelStats(std::string id) : id(std::move(id)) {}
  const std::string id;
  std::vector<std::string> localAddrs;  // of the tunnels with this id
  bool registered = false;              // in the current session
  std::string publicAddr;               // as the server last accepted it
  std::int64_t streamsOpen = 0;         // from a valid header to the end of forwarding
  std::uint64_t streamsAccepted = 0;    // streams whose header named this tunnel
  // The proxy's counter, with the local connection as its first side:
  // BytesOut is what came through the tunnel to the local service, BytesIn
  // what the local service sent back.
  net::ByteCounter bytes;
};

class RunStatus {
 public:
  explicit RunStatus(const std::vector<config::TunnelSpec>& tunnels);
  RunStatus(const RunStatus&) = delete;
  RunStatus& operator=(const RunStatus&) = delete;

  Phase phase() const { return phase_; }
  // Why the run is not ready, for people: "connecting to the server",
  // "reconnecting after: <error>", ...; empty when ready.
  const std::string& Reason() const { return reason_; }
  std::size_t Configured() const { return configured_; }
  // Registrations accepted in the current session.
  std::size_t Registered() const { return registered_; }
  bool IsReady() const { return phase_ == Phase::Ready; }

  std::uint64_t SessionsStarted() const { return sessionsStarted_; }
  std::uint64_t SessionsEnded(SessionEnd e) const { return sessionsEnded_[static_cast<std::size_t>(e)]; }
  std::uint64_t SetupFailures(SetupFailure f) const { return setupFailures_[static_cast<std::size_t>(f)]; }
  std::optional<base::Duration> LastHandshake() const { return lastHandshake_; }
  std::optional<base::Duration> LastKeepAliveRTT() const { return lastKeepAliveRTT_; }
  // The current session's windows (auto windows); empty between sessions.
  mux::WindowStats Windows() const { return windows_ ? windows_() : mux::WindowStats{}; }
  // In configuration order, one entry per distinct id. The entries never
  // move: pointers to them stay valid for the life of the RunStatus.
  const std::vector<std::unique_ptr<TunnelStats>>& Tunnels() const { return tunnels_; }

  // Called after every change of phase or reason (not for counters), on the
  // loop thread. One observer; empty removes it.
  void OnChange(std::function<void()> fn) { onChange_ = std::move(fn); }

  // --- updates, by the engine ---

  // A connection attempt begins.
  void SessionStarting();
  void Connected(base::Duration handshake);
  void TunnelRegistered(const std::string& id, std::string publicAddr);
  void AllRegistered();
  // The session ended (the tunnels are no longer registered); the supervisor
  // says what comes next with one of the three below.
  void SessionEnded(SessionEnd why, const base::Error& err);
  // Waiting before the next session; after: the wait the server asked for,
  // when it did.
  void Reconnecting(std::optional<base::Duration> after);
  void Refused(const base::Error& err);
  void Stopping();

  void KeepAliveAnswered(base::Duration rtt) { lastKeepAliveRTT_ = rtt; }
  // Where Windows looks for the current session's; empty: no session.
  void WatchWindows(std::function<mux::WindowStats()> fn) { windows_ = std::move(fn); }
  void StreamSetupFailed(SetupFailure f) { ++setupFailures_[static_cast<std::size_t>(f)]; }
  // The entry a stream's header belongs to: the tunnel of that id with that
  // local address, else the first with the address (the server's id is not
  // trusted to be one of ours). Null when no tunnel has the address.
  TunnelStats* TunnelFor(std::string_view id, std::string_view localAddr);

 private:
  void set(Phase p, std::string reason);

  std::vector<std::unique_ptr<TunnelStats>> tunnels_;
  std::size_t configured_ = 0;
  std::size_t registered_ = 0;
  Phase phase_ = Phase::Connecting;
  std::string reason_ = "starting";
  std::string lastError_;  // why the last session ended
  std::uint64_t sessionsStarted_ = 0;
  std::array<std::uint64_t, kSessionEndCount> sessionsEnded_{};
  std::array<std::uint64_t, kSetupFailureCount> setupFailures_{};
  std::optional<base::Duration> lastHandshake_;
  std::optional<base::Duration> lastKeepAliveRTT_;
  std::function<mux::WindowStats()> windows_;
  std::function<void()> onChange_;
};

}  // namespace engine
