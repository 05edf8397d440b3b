/*
 * Compares the text RenderMetrics makes with hand-written expectations, using an engine::RunStatus
 * that each test fills itself, with no network or live session. The first test takes a status
 * through a session, then matches the output as one long prefix, so the order of families and
 * samples counts as much as their values. The process start time differs between runs, so it is
 * left out of the prefix and checked as a number in a range. The second test renders an untouched
 * status, whose measured gauges must have no sample.
 */
#include "monitor/exposition.h"

#include <gtest/gtest.h>

namespace monitor {
namespace {

using namespace std::chrono_literals;

// Kind and port are fillers that the metrics text does not show. The name may be empty: the second
// tunnel below then goes by t1.
config::TunnelSpec tunnel(std::string name, std::string local) {
  config::TunnelSpec t;
  t.Name = std::move(name);
  t.Kind = "tcp";
  t.PublicPort = 1;
  t.LocalAddr = std::move(local);
  return t;
}

// The whole text for a known status: every family with its help and type,
// the label values escaped, and nothing else.
TEST(RenderMetrics, WholeText) {
  // A name with a quote, a backslash, a line feed and a byte that is not UTF-8.
  engine::RunStatus st({tunnel("we\"b\\\n\xff", "127.0.0.1:80"), tunnel("", "127.0.0.1:22")});
  st.SessionStarting();
  // Durations come out in seconds: 1500 ms is rendered as 1.5, and the 2 ms keep-alive below as
  // 0.002.
  st.Connected(1500ms);
  st.TunnelRegistered("we\"b\\\n\xff", "a:1");
  st.TunnelRegistered("t1", "a:2");
  st.AllRegistered();
  st.KeepAliveAnswered(2ms);
  st.StreamSetupFailed(engine::SetupFailure::DialLocalFailed);
  st.StreamSetupFailed(engine::SetupFailure::DialLocalFailed);
  // Tunnels() follows the order of the configuration, so index 0 is the oddly named one.
  auto& web = *st.Tunnels()[0];
  web.streamsAccepted = 3;
  web.streamsOpen = 1;
  // The directions swap on the way out: these 100 bytes appear as tunnel_bytes_in_total, the 40
  // below as tunnel_bytes_out_total.
  web.bytes.AddOut(100);  // to the local service
  web.bytes.AddIn(40);    // from it

  // Raw literals keep backslashes, so the label escapes here are the two-character forms the
  // output must contain. The replacement for the invalid byte needs real hex escapes, hence the
  // ordinary literals between the raw ones. The text stops just before the start time's value.
  const std::string want =
      R"(# HELP tunnel_session_state Where the run stands: 1 for the current state, 0 for the others.
# TYPE tunnel_session_state gauge
tunnel_session_state{state="connecting"} 0
tunnel_session_state{state="registering"} 0
tunnel_session_state{state="ready"} 1
tunnel_session_state{state="reconnecting"} 0
tunnel_session_state{state="refused"} 0
tunnel_session_state{state="stopping"} 0
# HELP tunnel_sessions_started_total Sessions started, counting every connection attempt.
# TYPE tunnel_sessions_started_total counter
tunnel_sessions_started_total 1
# HELP tunnel_sessions_ended_total Sessions ended, by reason.
# TYPE tunnel_sessions_ended_total counter
tunnel_sessions_ended_total{reason="shutdown"} 0
tunnel_sessions_ended_total{reason="auth_rejected"} 0
tunnel_sessions_ended_total{reason="connect_failed"} 0
tunnel_sessions_ended_total{reason="retry_later"} 0
tunnel_sessions_ended_total{reason="tunnel_rejected"} 0
tunnel_sessions_ended_total{reason="registration_failed"} 0
tunnel_sessions_ended_total{reason="tunnel_dead"} 0
tunnel_sessions_ended_total{reason="disconnected"} 0
# HELP tunnel_tunnels_configured Tunnels in the configuration.
# TYPE tunnel_tunnels_configured gauge
tunnel_tunnels_configured 2
# HELP tunnel_tunnels_registered Tunnels registered with the server in the current session.
# TYPE tunnel_tunnels_registered gauge
tunnel_tunnels_registered 2
# HELP tunnel_streams_open Streams of the tunnel being set up or forwarded now.
# TYPE tunnel_streams_open gauge
tunnel_streams_open{tunnel="we\"b\\\n)"
      "\xEF\xBF\xBD"
      R"("} 1
tunnel_streams_open{tunnel="t1"} 0
# HELP tunnel_streams_accepted_total Streams whose header named the tunnel.
# TYPE tunnel_streams_accepted_total counter
tunnel_streams_accepted_total{tunnel="we\"b\\\n)"
      "\xEF\xBF\xBD"
      R"("} 3
tunnel_streams_accepted_total{tunnel="t1"} 0
# HELP tunnel_bytes_in_total Bytes that came through the tunnel and were written to the local service.
# TYPE tunnel_bytes_in_total counter
tunnel_bytes_in_total{tunnel="we\"b\\\n)"
      "\xEF\xBF\xBD"
      R"("} 100
tunnel_bytes_in_total{tunnel="t1"} 0
# HELP tunnel_bytes_out_total Bytes the local service answered with, sent back through the tunnel.
# TYPE tunnel_bytes_out_total counter
tunnel_bytes_out_total{tunnel="we\"b\\\n)"
      "\xEF\xBF\xBD"
      R"("} 40
tunnel_bytes_out_total{tunnel="t1"} 0
# HELP tunnel_stream_setup_failures_total Streams given up before forwarding began, by reason.
# TYPE tunnel_stream_setup_failures_total counter
tunnel_stream_setup_failures_total{reason="header_timeout"} 0
tunnel_stream_setup_failures_total{reason="bad_header"} 0
tunnel_stream_setup_failures_total{reason="refused_local_addr"} 0
tunnel_stream_setup_failures_total{reason="dial_local_failed"} 2
tunnel_stream_setup_failures_total{reason="too_many_waiting"} 0
# HELP tunnel_last_handshake_duration_seconds How long the last successful connection took to dial, secure and authenticate.
# TYPE tunnel_last_handshake_duration_seconds gauge
tunnel_last_handshake_duration_seconds 1.5
# HELP tunnel_last_keepalive_rtt_seconds Round trip of the last answered keep-alive ping.
# TYPE tunnel_last_keepalive_rtt_seconds gauge
tunnel_last_keepalive_rtt_seconds 0.002
# HELP tunnel_process_start_time_seconds Start time of the process since the Unix epoch, in seconds.
# TYPE tunnel_process_start_time_seconds gauge
tunnel_process_start_time_seconds )";
  const auto got = RenderMetrics(st);
  // Has to end the test on failure: without the full prefix, substr or stod below could throw.
  ASSERT_TRUE(got.starts_with(want)) << got;
  // The start time is this process's, to well under a second.
  const double start = std::stod(got.substr(want.size()));
  // Read after rendering, so the start time cannot be later. The lower bound assumes the test
  // process is less than an hour old.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(start, now - 3600);
  EXPECT_LE(start, now);
  EXPECT_TRUE(got.ends_with("\n"));
  // The first line feed after the prefix must also be the final byte.
  EXPECT_EQ(got.find('\n', want.size()), got.size() - 1) << "more after the start time";
}

// Before any handshake or keep-alive there is no value to give: the
// families are there, their samples are not.
TEST(RenderMetrics, NoValueBeforeTheFirstMeasurement) {
  engine::RunStatus st({tunnel("web", "127.0.0.1:80")});
  const auto got = RenderMetrics(st);
  // With the next HELP line directly after this TYPE line, there is no room for a sample, not even
  // a 0.
  EXPECT_NE(got.find("# TYPE tunnel_last_handshake_duration_seconds gauge\n"
                     "# HELP tunnel_last_keepalive_rtt_seconds"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("# TYPE tunnel_last_keepalive_rtt_seconds gauge\n# HELP tunnel_process_start_time_seconds"),
            std::string::npos)
      << got;
}

}  // namespace
}  // namespace monitor
