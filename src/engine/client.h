// Client: the tunnel client engine. It holds the run's configuration (by value,
// never changed), the logger and the session's pong counter, and runs
// sessions: connect and handshake, registration of the tunnels on the control
// stream, the control reader, the heartbeat, the forwarding of the streams the
// server opens, and the supervisor that reconnects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/proxy_url.h"
#include "base/stream.h"
#include "config/client_config.h"
#include "engine/run_status.h"
#include "engine/settings.h"
#include "inspect/recorder.h"
#include "mux/session.h"
#include "net/proxy_protocol.h"
#include "protocol/messages.h"

namespace engine {

// The server refused the credentials: "client: auth rejected by server",
// always wrapped with the server's reason. Final: reconnecting will not help.
extern const base::Error ErrAuthRejected;
// "client: tunnel rejected", wrapped as "client: tunnel rejected: <id>: <reason>".
extern const base::Error ErrTunnelRejected;
// "client: tunnel appears dead — no pong response": the heartbeat saw no pong
// for two ticks in a row.
extern const base::Error ErrTunnelDead;

// The server asked the client to wait `after` before reconnecting. Its text is
// inner's text and it wraps inner, so Is(err, ErrTunnelRejected) sees through
// it; the supervisor finds it with base::As<retryLaterError>.
struct retryLaterError : base::ErrorNode {
  base::Duration after{};
};
base::Error RetryLater(base::Duration after, base::Error inner);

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

// What a forwarded stream needs from its Client. Shared, so that a stream
// task may outlive the session and the Client that started it.
struct StreamEnv {
  std::shared_ptr<base::Logger> logger;
  // Bounds the wait for the stream's header and the local connect (zero: no bound).
  base::Duration handshakeTimeout{};
  // Every configured tunnel. Their LocalAddrs are the only addresses a
  // stream is forwarded to, whatever the server names.
  std::vector<ForwardTarget> targets;
  // Streams accepted and still waiting for their header. serveStreams counts
  // a stream in before starting its task; handleStream counts it out once
  // the header has been read or has failed. Loop thread only.
  std::shared_ptr<std::size_t> waitingForHeader = std::make_shared<std::size_t>(0);
  // The run's counters, which each stream adds to.
  std::shared_ptr<RunStatus> status;
};

class Client {
 public:
  // A null logger means the process-wide default logger.
  Client(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger, Settings settings = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const config::ClientConfig& Config() const { return cfg_; }
  base::Logger& Log() const { return *logger_; }
  // What the run is doing, kept up to date by Run and the sessions.
  const std::shared_ptr<RunStatus>& Status() const { return status_; }

  // Runs sessions until ctx ends (then returns success) or the server refuses
  // the credentials (then returns the error wrapping ErrAuthRejected). Between
  // sessions it waits with jittered exponential back-off, or exactly as long
  // as the server asked. When failureLimit sessions fail within the failure
  // window it logs the reason and ends the process with status 1 through
  // Settings::exitProcess; should that hook return, Run returns an error
  // wrapping base::ErrExit(1). A proxy setting that cannot be used (a
  // malformed HTTPS_PROXY, say) ends it at once: "client: HTTPS_PROXY: ...".
  asio::awaitable<base::Error> Run(base::ContextPtr ctx);

  // One session: connect, start the multiplexer, open the control stream,
  // register every tunnel, then serve streams, read the control stream and
  // send heartbeats until one of them fails. Returns why the session ended:
  // ctx's error once ctx has ended, otherwise the first failure. The
  // multiplexed session is closed on every way out; stream tasks still
  // running end on their own once they see the session's context cancelled.
  asio::awaitable<base::Error> runOnce(base::ContextPtr ctx);

  // Registers the configured tunnels in order, one request and reply at a
  // time; the first failure ends it.
  asio::awaitable<base::Error> registerTunnels(base::ByteStream& control);
  // One register_tunnel request and its reply; retries once with an
  // alternate the server suggests when allowAlternate. localAddr only goes
  // into the log. The reply is awaited at most HandshakeTimeout.
  asio::awaitable<base::Error> registerOne(base::ByteStream& control, protocol::RegisterTunnel message,
                                           std::string localAddr, bool allowAlternate);
  // The default public host of an http tunnel: this machine's halfmac label
  // under PublicHostApex.
  base::Result<std::string> derivePublicHost(const std::string& id) const;

  // Reads the control stream: counts pongs, ends with base::ErrEOF on bye,
  // ignores everything else. Returns only on failure or bye.
  asio::awaitable<base::Error> readControl(base::ContextPtr ctx, base::ByteStream& control);
  // Sends a ping every heartbeatInterval and returns ErrTunnelDead at the
  // second tick in a row without a new pong, or when a ping cannot be written
  // within one interval ("...: send ping: <time-out>"); ctx's error once ctx
  // ends.
  asio::awaitable<base::Error> heartbeat(base::ContextPtr ctx, base::ByteStream& control);

  // Accepts the streams the server opens and forwards each in a task of its
  // own, untracked, observing ctx. A stream that arrives while
  // Settings::maxWaitingStreams others still wait for their header is reset
  // at once (and logged now and then, not each time). Returns only when
  // accepting fails: the session-closed error unchanged, anything else as
  // "client: accept stream: ...".
  asio::awaitable<base::Error> serveStreams(base::ContextPtr ctx, mux::Session session);
  // Forwards one stream: reads its new_stream header (at most
  // kMaxStreamHeaderSize bytes) within the handshake time-out, connects to the
  // local address it names (only a configured one), and copies both ways
  // until both directions have ended. Closes the stream and the local
  // connection on every way out, and resets the stream when it fails before
  // forwarding begins; reports through the log only. Counts the stream out
  // of env's waitingForHeader, which the caller counted it into.
  static asio::awaitable<void> handleStream(std::shared_ptr<const StreamEnv> env, base::ContextPtr ctx,
                                            std::shared_ptr<base::ByteStream> stream);
  const std::shared_ptr<const StreamEnv>& streamEnv() const { return streamEnv_; }

  // Dials ServerAddr (TLS unless TLSDisable; TCP connect and TLS handshake
  // together within HandshakeTimeout, through the proxy when one applies) and runs the handshake within a second
  // HandshakeTimeout (zero: neither is bounded). Returns the authenticated
  // connection with no deadline set; the caller owns it. On failure nothing
  // stays open and the error reads "client: dial: ...", "client: read
  // challenge: ..." and so on, or wraps ErrAuthRejected. Logs nothing.
  // The attempt is not interrupted by stop, with one exception: an unbounded
  // attempt (HandshakeTimeout zero) ends when stop ends, with stop's error,
  // whether it is dialing (the name lookup, the TCP connect, the proxy's
  // step, the TLS handshake) or in the handshake.
  asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> connect(base::ContextPtr stop = nullptr);

  // The four frames of the handshake on a freshly dialled connection: hello,
  // challenge, response (HMAC of the nonce keyed with Token, else with
  // SharedSecret), result. Deadlines are the caller's business.
  asio::awaitable<base::Error> handshake(base::ByteStream& conn);

 private:
  void exitProcess(int code) const;

  config::ClientConfig cfg_;
  std::shared_ptr<base::Logger> logger_;
  Settings settings_;
  std::shared_ptr<RunStatus> status_;
  std::shared_ptr<const StreamEnv> streamEnv_;
  // The proxy to the server (none: direct), chosen once from ProxyURL and
  // the environment; an error when the setting is unusable.
  base::Result<std::optional<base::ProxyURL>> proxy_;
  // Pong frames seen in the current session (reset when a session starts).
  std::atomic<std::uint64_t> pongCount_{0};
};

// The engine's constructor as the front end calls it.
std::unique_ptr<Client> New(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger, Settings settings = {});

// The TLS server name for cfg: TLSServerName when set, else the host part of
// ServerAddr (brackets of an IPv6 address removed), else empty.
std::string tlsServerName(const config::ClientConfig& cfg);

}  // namespace engine
