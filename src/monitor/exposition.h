// What the readiness and metrics endpoint says: the /ready answer and the
// metrics in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/run_status.h"

namespace monitor {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

struct ReadyAnswer {
  int status = 0;    // 200 when ready, else 503
  std::string body;  // one line of JSON and a line feed
};

// {"status":"ready","tunnels":N} with 200 while the session is up and every
// tunnel is registered; otherwise 503 with the phase, the tunnels registered
// so far and the reason: {"status":"reconnecting","tunnels":0,"reason":"..."}.
ReadyAnswer Ready(const engine::RunStatus& status);

// Every metric, each family with its # HELP and # TYPE lines, names prefixed
// with "tunnel_". Labelled families list every label value they know, zeros
// included; gauges with no value yet (no handshake so far) have no sample.
std::string RenderMetrics(const engine::RunStatus& status);

// When this process started, by the wall clock.
std::chrono::system_clock::time_point ProcessStartTime();

// A label value as the text format wants it: backslash, double quote and
// line feed escaped; bytes that are not UTF-8 replaced by U+FFFD.
std::string EscapeLabelValue(std::string_view v);

}  // namespace monitor
