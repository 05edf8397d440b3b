// Rendering the run's status as the /ready answer and as metrics text.
#include "monitor/exposition.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time.h"

namespace monitor {

namespace {

// Taken while static objects are set up, before main runs.
const std::chrono::system_clock::time_point processStart = std::chrono::system_clock::now();

// Prometheus names and values durations in seconds, so fractions are kept: 250 ms gives 0.25.
double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Builds the text by appending to one string and checks nothing. The caller must write a Family
// before its samples and finish it before the next one, since the format wants a family's lines in
// one group. The "tunnel_" prefix is added here, so callers pass the bare name.
class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    // No help text here holds a backslash or a line feed, which would need escaping.
    fmt::format_to(std::back_inserter(out_), "# HELP tunnel_{} {}\n# TYPE tunnel_{} {}\n", name, help, name, type);
  }
  template <class V>
  void Sample(std::string_view name, V value) {
    // Takes integers and doubles alike: Sample("sessions_started_total", 3) appends
    // "tunnel_sessions_started_total 3" and a line feed.
    fmt::format_to(std::back_inserter(out_), "tunnel_{} {}\n", name, value);
  }
  template <class V>
  void Sample(std::string_view name, std::string_view label, std::string_view labelValue, V value) {
    // Doubled braces are literal ones to fmt, so label tunnel with value web and 5 gives
    // {tunnel="web"} 5 after the name. The label's name goes in unescaped and has to be a plain
    // identifier.
    fmt::format_to(std::back_inserter(out_), "tunnel_{}{{{}=\"{}\"}} {}\n", name, label, EscapeLabelValue(labelValue),
                   value);
  }
  // Moves the buffer out, so this must be the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::chrono::system_clock::time_point ProcessStartTime() { return processStart; }

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  // A first guess, not a bound: an escaped character grows from one byte to two, and an invalid
  // byte becomes the three bytes of U+FFFD.
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    const auto [r, n] = base::DecodeRune(v, i);
    if (r == U'\\') {
      out += "\\\\";
    } else if (r == U'"') {
      out += "\\\"";
    } else if (r == U'\n') {
      out += "\\n";
    } else if (r == 0xFFFD && n == 1) {
      base::AppendRune(out, r);  // an invalid byte
    } else {
      // A U+FFFD really present in the text comes here too: it is three bytes long in UTF-8, so n
      // tells it from a failed decode.
      out.append(v.substr(i, n));
    }
    // Steps by whole characters, so the loop ends only as long as DecodeRune reports at least one
    // byte.
    i += n;
  }
  return out;
}

ReadyAnswer Ready(const engine::RunStatus& status) {
  // The ordered variant keeps the keys as inserted; the default json type would sort them and put
  // reason before status.
  nlohmann::ordered_json body;
  body["status"] = engine::PhaseName(status.phase());
  body["tunnels"] = status.Registered();
  if (!status.IsReady()) {
    body["reason"] = status.Reason();
  }
  // Server texts may hold anything: bad UTF-8 is replaced, not thrown over.
  return {status.IsReady() ? 200 : 503, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
}

std::string RenderMetrics(const engine::RunStatus& st) {
  using engine::Phase;
  using engine::SessionEnd;
  using engine::SetupFailure;
  Writer w;

  w.Family("session_state", "gauge", "Where the run stands: 1 for the current state, 0 for the others.");
  // Walks the enum by number, so Phase must run from 0 without gaps and kPhaseCount must grow with
  // it. The session ends and setup failures below depend on their counts in the same way.
  for (std::size_t i = 0; i < engine::kPhaseCount; ++i) {
    const auto p = static_cast<Phase>(i);
    w.Sample("session_state", "state", engine::PhaseName(p), st.phase() == p ? 1 : 0);
  }
  w.Family("sessions_started_total", "counter", "Sessions started, counting every connection attempt.");
  w.Sample("sessions_started_total", st.SessionsStarted());
  w.Family("sessions_ended_total", "counter", "Sessions ended, by reason.");
  for (std::size_t i = 0; i < engine::kSessionEndCount; ++i) {
    const auto e = static_cast<SessionEnd>(i);
    w.Sample("sessions_ended_total", "reason", engine::SessionEndName(e), st.SessionsEnded(e));
  }
  w.Family("tunnels_configured", "gauge", "Tunnels in the configuration.");
  w.Sample("tunnels_configured", st.Configured());
  w.Family("tunnels_registered", "gauge", "Tunnels registered with the server in the current session.");
  w.Sample("tunnels_registered", st.Registered());

  // The tunnels are walked again for each family, because one pass writing every metric of a
  // tunnel would mix the families' lines. With no tunnels, a family is just its two header lines.
  const auto& tunnels = st.Tunnels();
  w.Family("streams_open", "gauge", "Streams of the tunnel being set up or forwarded now.");
  for (const auto& t : tunnels) {
    w.Sample("streams_open", "tunnel", t->id, t->streamsOpen);
  }
  w.Family("streams_accepted_total", "counter", "Streams whose header named the tunnel.");
  for (const auto& t : tunnels) {
    w.Sample("streams_accepted_total", "tunnel", t->id, t->streamsAccepted);
  }
  w.Family("bytes_in_total", "counter", "Bytes that came through the tunnel and were written to the local service.");
  for (const auto& t : tunnels) {
    // The names cross here: the counter's "out" is what was written to the local service, which is
    // what came in through the tunnel. bytes_out_total below takes the opposite one.
    w.Sample("bytes_in_total", "tunnel", t->id, t->bytes.BytesOut());
  }
  w.Family("bytes_out_total", "counter", "Bytes the local service answered with, sent back through the tunnel.");
  for (const auto& t : tunnels) {
    w.Sample("bytes_out_total", "tunnel", t->id, t->bytes.BytesIn());
  }
  w.Family("stream_setup_failures_total", "counter", "Streams given up before forwarding began, by reason.");
  for (std::size_t i = 0; i < engine::kSetupFailureCount; ++i) {
    const auto f = static_cast<SetupFailure>(i);
    w.Sample("stream_setup_failures_total", "reason", engine::SetupFailureName(f), st.SetupFailures(f));
  }

  w.Family("last_handshake_duration_seconds", "gauge",
           "How long the last successful connection took to dial, secure and authenticate.");
  // Without a handshake the sample is left out, as a 0 would read as a measured duration. The
  // header lines stay.
  if (auto d = st.LastHandshake()) {
    w.Sample("last_handshake_duration_seconds", seconds(*d));
  }
  w.Family("last_keepalive_rtt_seconds", "gauge", "Round trip of the last answered keep-alive ping.");
  if (auto d = st.LastKeepAliveRTT()) {
    w.Sample("last_keepalive_rtt_seconds", seconds(*d));
  }
  // One snapshot serves the four families below, and without automatic windows even their header
  // lines are left out. The two round trips are tested separately, since either may have no value
  // yet.
  if (const auto win = st.Windows(); win.autoWindow) {
    w.Family("stream_window_growth_bytes", "gauge",
             "What the streams' receive windows have grown beyond the initial 256 KiB, together.");
    w.Sample("stream_window_growth_bytes", win.growth);
    w.Family("stream_window_largest_bytes", "gauge", "The largest receive window of a stream now.");
    w.Sample("stream_window_largest_bytes", win.largest);
    w.Family("path_rtt_seconds", "gauge", "Round trip of the multiplexer's pings, smoothed.");
    if (win.rtt) {
      w.Sample("path_rtt_seconds", seconds(*win.rtt));
    }
    w.Family("path_min_rtt_seconds", "gauge", "The smallest round trip of the multiplexer's pings lately.");
    if (win.minRTT) {
      w.Sample("path_min_rtt_seconds", seconds(*win.minRTT));
    }
  }
  w.Family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch, in seconds.");
  // The clock's own unit may differ from base::Duration, which seconds() takes, hence the explicit
  // cast.
  w.Sample("process_start_time_seconds",
           seconds(std::chrono::duration_cast<base::Duration>(processStart.time_since_epoch())));
  return w.Take();
}

}  // namespace monitor
