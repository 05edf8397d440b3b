// Every interval and limit of the tunnel client engine. The defaults are the
// production values; tests shrink them instead of waiting for minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/env.h"
#include "base/time.h"
#include "config/client_config.h"
#include "inspect/recorder.h"
#include "mux/session.h"

namespace engine {

struct Settings {
  // From the configuration (SettingsFrom). The bound on the dial (with the
  // TLS handshake), on the control handshake, on each registration reply
  // and on each stream's header and local connect; zero: none of them is
  // bounded.
  base::Duration handshakeTimeout = std::chrono::seconds(10);
  // The back-off between sessions, doubling from min to max.
  base::Duration minBackoff = std::chrono::seconds(1);
  base::Duration maxBackoff = std::chrono::seconds(30);
  // Between heartbeat ticks; the first tick comes one interval after the
  // session starts running. Two ticks in a row without a new pong end the
  // session as dead.
  base::Duration heartbeatInterval = std::chrono::seconds(30);
  // A session that lasted longer than this (from the start of its connection
  // attempt) was healthy: it forgets the earlier failures.
  base::Duration healthySession = std::chrono::minutes(2);
  // Failures older than this are forgotten.
  base::Duration failureWindow = std::chrono::minutes(2);
  // This many failures inside the window end the process, so that the service
  // manager restarts it from scratch.
  std::size_t failureLimit = 5;
  // Streams that may wait for their new_stream header at once; more are
  // reset as they arrive. Each waiting stream holds a task and its buffers.
  std::size_t maxWaitingStreams = 1024;
  // The multiplexer under every session.
  mux::Settings mux{};
  // Ends the process with the given status. Empty means the real exit: flush
  // the standard streams, then end at once without running the caller's
  // cleanup. Tests install a hook that records the call and returns.
  std::function<void(int)> exitProcess{};
  // Looks up the proxy variables (HTTPS_PROXY and the like). Empty means the
  // process environment; tests pass their own.
  base::Getenv getenv{};
  // The watcher of each configured tunnel's streams, by its spec and the id
  // it registers under; null (or no function): the streams are forwarded
  // untouched.
  std::function<std::shared_ptr<inspect::Recorder>(const config::TunnelSpec&, const std::string& id)> recorderFor{};
};

// The tunables of a run: those the configuration sets, taken from cfg, over
// base for everything else (intervals and limits tests may shrink).
Settings SettingsFrom(const config::ClientConfig& cfg, Settings base = {});

}  // namespace engine
