// Every time-out, interval and size of a multiplexed session. The defaults
// are the production values; tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/time.h"
#include "mux/frame.h"

namespace mux {

struct Settings {
  // Streams opened by the peer that may wait for Accept (more are reset), and
  // streams of our own that may wait for the peer's acknowledgement (Open
  // waits beyond that).
  std::size_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  // From the start of the session, and from each answered ping, to the next ping.
  base::Duration keepAliveInterval = std::chrono::seconds(15);
  // Bound on queueing and writing one frame, and on waiting for a ping's answer.
  base::Duration connectionWriteTimeout = std::chrono::seconds(10);
  // The receive window each stream grants the peer (window updates top it
  // up to this); at least the protocol's initial window.
  std::uint32_t streamWindow = kInitialWindow;
  // Windows that follow the path instead (window_tuner.h): each stream
  // starts at the initial window, grows up to streamWindowMax, and all
  // receive windows of the session together grow by at most windowBudget.
  // The session then also pings to measure its round trip.
  bool autoWindow = false;
  std::uint32_t streamWindowMax = 16 * 1024 * 1024;
  std::uint64_t windowBudget = 64 * 1024 * 1024;
  // A stream we opened and the peer has not acknowledged by then closes the
  // whole session. Zero or less: no limit.
  base::Duration streamOpenTimeout = std::chrono::seconds(75);
  // After we closed our side, the longest wait for the peer's FIN before the
  // stream is reset. Zero or less: no limit.
  base::Duration streamCloseTimeout = std::chrono::minutes(5);
  // Told the round trip of each answered keep-alive ping, on the session's
  // executor: from the ping going out to its answer arriving.
  std::function<void(base::Duration)> keepAliveAnswered{};
};

// Why s cannot run a session ("invalid settings: ..."), or nothing.
base::Error Validate(const Settings& s);

}  // namespace mux
