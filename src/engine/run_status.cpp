// The run's status: phase changes with their reasons, and the counters.
#include "engine/run_status.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/time.h"

namespace engine {

// Keeps the state of a run in plain fields and turns each step of the engine into a phase and a
// readable reason. A session reports SessionStarting, Connected, TunnelRegistered for each
// acceptance and AllRegistered; SessionEnded then stores the error text that Reconnecting and the
// next SessionStarting quote, so it has to come before them. Phase changes go through set, which
// tells the observer.
std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::Connecting: return "connecting";
    case Phase::Registering: return "registering";
    case Phase::Ready: return "ready";
    case Phase::Reconnecting: return "reconnecting";
    case Phase::Refused: return "refused";
    case Phase::Stopping: return "stopping";
  }
  return "unknown";
}

// A new enumerator needs a case here and a higher kSessionEndCount, since its value indexes the
// array of counters.
std::string_view SessionEndName(SessionEnd e) {
  switch (e) {
    case SessionEnd::Shutdown: return "shutdown";
    case SessionEnd::AuthRejected: return "auth_rejected";
    case SessionEnd::ConnectFailed: return "connect_failed";
    case SessionEnd::RetryLater: return "retry_later";
    case SessionEnd::TunnelRejected: return "tunnel_rejected";
    case SessionEnd::RegistrationFailed: return "registration_failed";
    case SessionEnd::TunnelDead: return "tunnel_dead";
    case SessionEnd::Disconnected: return "disconnected";
  }
  return "unknown";
}

std::string_view SetupFailureName(SetupFailure f) {
  switch (f) {
    case SetupFailure::HeaderTimeout: return "header_timeout";
    case SetupFailure::BadHeader: return "bad_header";
    case SetupFailure::RefusedLocalAddr: return "refused_local_addr";
    case SetupFailure::DialLocalFailed: return "dial_local_failed";
    case SetupFailure::TooManyWaiting: return "too_many_waiting";
  }
  return "unknown";
}

// Ids can coincide without equal names: an unnamed tunnel at index 1 and one named "t1" share an
// entry.
std::string TunnelID(const config::TunnelSpec& t, std::size_t index) {
  return t.Name.empty() ? fmt::format("t{}", index) : t.Name;
}

// configured_ counts the specs, not the entries: two tunnels named "web" and one named "db" give 3
// configured but two entries, the first with two local addresses.
RunStatus::RunStatus(const std::vector<config::TunnelSpec>& tunnels) : configured_(tunnels.size()) {
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const auto id = TunnelID(tunnels[i], i);
    auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&id](const auto& t) { return t->id == id; });
    if (it == tunnels_.end()) {
      tunnels_.push_back(std::make_unique<TunnelStats>(id));
      // push_back may reallocate the vector and invalidate the iterator, so it is taken afresh.
      it = tunnels_.end() - 1;
    }
    (*it)->localAddrs.push_back(tunnels[i].LocalAddr);
  }
}

void RunStatus::set(Phase p, std::string reason) {
  // Repeating the current phase and reason does not wake the observer.
  if (p == phase_ && reason == reason_) {
    return;
  }
  phase_ = p;
  reason_ = std::move(reason);
  // Called last, so that an observer reading the status back sees the new phase and reason.
  if (onChange_) {
    onChange_();
  }
}

void RunStatus::SessionStarting() {
  ++sessionsStarted_;
  set(Phase::Connecting, lastError_.empty()
                             ? "connecting to the server"
                             : fmt::format("connecting to the server (last session ended: {})", lastError_));
}

void RunStatus::Connected(base::Duration handshake) {
  lastHandshake_ = handshake;
  set(Phase::Registering, fmt::format("registering tunnels: {} of {} registered", registered_, configured_));
}

void RunStatus::TunnelRegistered(const std::string& id, std::string publicAddr) {
  // Counts acceptances, so two tunnels sharing an id add 2, in step with configured_; their entry
  // keeps the later public address.
  ++registered_;
  for (auto& t : tunnels_) {
    if (t->id == id) {
      t->registered = true;
      t->publicAddr = std::move(publicAddr);
      break;
    }
  }
  set(Phase::Registering, fmt::format("registering tunnels: {} of {} registered", registered_, configured_));
}

void RunStatus::AllRegistered() { set(Phase::Ready, ""); }

// Changes neither phase nor reason and so notifies nobody; the call that follows does. The public
// address and the stream counters outlive the session.
void RunStatus::SessionEnded(SessionEnd why, const base::Error& err) {
  ++sessionsEnded_[static_cast<std::size_t>(why)];
  registered_ = 0;
  for (auto& t : tunnels_) {
    t->registered = false;
  }
  // Never left empty by a session that ended without an error, because SessionStarting takes an
  // empty text to mean that no session came before.
  lastError_ = err ? err.Text() : "the session ended without an error";
}

void RunStatus::Reconnecting(std::optional<base::Duration> after) {
  std::string reason = "reconnecting after: " + lastError_;
  if (after) {
    reason += fmt::format(" (waiting {} as the server asked)", base::FormatDuration(*after));
  }
  set(Phase::Reconnecting, std::move(reason));
}

void RunStatus::Refused(const base::Error& err) { set(Phase::Refused, "refused: " + err.Text()); }

void RunStatus::Stopping() { set(Phase::Stopping, "stopping"); }

TunnelStats* RunStatus::TunnelFor(std::string_view id, std::string_view localAddr) {
  auto serves = [localAddr](const TunnelStats& t) {
    return std::find(t.localAddrs.begin(), t.localAddrs.end(), localAddr) != t.localAddrs.end();
  };
  for (auto& t : tunnels_) {
    if (t->id == id && serves(*t)) {
      return t.get();
    }
  }
  // Reached when the id is unknown or its tunnel lacks this address: id "web" with an address only
  // "db" has yields the entry of "db".
  for (auto& t : tunnels_) {
    if (serves(*t)) {
      return t.get();
    }
  }
  return nullptr;
}

}  // namespace engine
