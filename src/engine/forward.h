// Forwarding: accepting the streams the server opens, and copying each one
// to the local address its header names (only a configured tunnel's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/stream.h"
#include "base/time.h"
#include "engine/run_status.h"
#include "inspect/recorder.h"
#include "mux/session.h"
#include "net/proxy_protocol.h"

namespace engine {

// The largest new_stream header accepted: it holds four short fields, so a
// length beyond this is a broken or hostile server, not a real header.
inline constexpr std::uint32_t kMaxStreamHeaderSize = 4096;

// One configured tunnel as forwarding sees it.
struct ForwardTarget {
  std::string tunnelID;   // the id it was registered under
  std::string localAddr;  // LocalAddr
  net::ProxyProtocol proxyProtocol = net::ProxyProtocol::Off;
  // Watches the tunnel's streams (inspector, access log); null: nobody does.
  std::shared_ptr<inspect::Recorder> recorder{};
};

// What forwarded streams need of their run. Shared, so that a stream task may
// outlive the session and the Client that started it.
struct StreamEnv {
  std::shared_ptr<base::Logger> logger;
  // Bounds the wait for the stream's header and the local connect (zero: no bound).
  base::Duration handshakeTimeout{};
  // Every configured tunnel. Their LocalAddrs are the only addresses a
  // stream is forwarded to, whatever the server names.
  std::vector<ForwardTarget> targets;
  // Streams that may wait for their header at once; more are reset as they
  // arrive. Each waiting stream holds a task and its buffers.
  std::size_t maxWaiting = 1024;
  // Streams accepted and still waiting for their header. ServeStreams counts
  // a stream in before starting its task; HandleStream counts it out once
  // the header has been read or has failed. Loop thread only.
  std::shared_ptr<std::size_t> waitingForHeader = std::make_shared<std::size_t>(0);
  // The run's counters, which each stream adds to.
  std::shared_ptr<RunStatus> status;
};

// Accepts the streams the server opens and forwards each in a task of its
// own, untracked, observing ctx. A stream that arrives while maxWaiting
// others still wait for their header is reset at once (and logged now and
// then, not each time). Returns only when accepting fails: the
// session-closed error unchanged, anything else as "client: accept stream: ...".
asio::awaitable<base::Error> ServeStreams(base::ContextPtr ctx, mux::Session session,
                                          std::shared_ptr<const StreamEnv> env);

// Forwards one stream: reads its new_stream header (at most
// kMaxStreamHeaderSize bytes) within the handshake time-out, connects to the
// local address it names (only a configured one), and copies both ways
// until both directions have ended. Closes the stream and the local
// connection on every way out, and resets the stream when it fails before
// forwarding begins; reports through the log only. Counts the stream out of
// env's waitingForHeader, which the caller counted it into.
asio::awaitable<void> HandleStream(std::shared_ptr<const StreamEnv> env, base::ContextPtr ctx,
                                   std::shared_ptr<base::ByteStream> stream);

}  // namespace engine
