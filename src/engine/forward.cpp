// Forwarding: accepting the streams the server opens, and copying each one
// to the local address its header names.
#include "engine/forward.h"

#include <optional>

#include <asio/this_coro.hpp>

#include "base/scope_guard.h"
#include "net/dial.h"
#include "net/proxy_protocol.h"
#include "net/relay.h"
#include "protocol/frame.h"

namespace engine {

namespace {

// How often resets for want of room among the waiting streams are reported.
constexpr auto kWaitingReportInterval = std::chrono::minutes(1);

// Resets the stream unless it got as far as the proxy. A stream given up
// before then is a failure, and a reset lets the session forget it at once
// instead of keeping it until the server closes its side.
struct Settling {
  base::ByteStream& s;
  bool forwarded = false;
  ~Settling() {
    if (forwarded) {
      base::Ignore(s.Close());
    } else {
      base::Ignore(s.Abort());
    }
  }
};

// The configured tunnel a stream belongs to: the one with the header's id
// and address; else, by address alone, when the tunnels with that address
// agree on everything forwarding does. nullopt: no tunnel has the address;
// a null pointer: they disagree.
std::optional<const ForwardTarget*> findTarget(const StreamEnv& env, const protocol::NewStream& header) {
  const ForwardTarget* byAddr = nullptr;
  bool agree = true;
  for (const auto& t : env.targets) {
    if (t.localAddr != header.LocalAddr) {
      continue;
    }
    if (t.tunnelID == header.TunnelID) {
      return &t;
    }
    if (byAddr == nullptr) {
      byAddr = &t;
    } else if (byAddr->proxyProtocol != t.proxyProtocol) {
      agree = false;
    }
  }
  if (byAddr == nullptr) {
    return std::nullopt;
  }
  return agree ? byAddr : nullptr;
}

// Writes the PROXY header to the local service before anything else: the
// visitor as the server reported it, and the service's address as dialled.
asio::awaitable<base::Error> sendProxyHeader(net::Conn& local, net::ProxyProtocol version, const std::string& remoteIP,
                                             base::Duration timeout) {
  std::error_code ec;
  const auto dialled = local.Socket().remote_endpoint(ec);
  if (ec) {
    co_return base::FromErrorCode(ec);
  }
  const auto header = net::EncodeProxyHeader(version, net::ParseVisitorAddr(remoteIP), dialled);
  if (auto err = local.SetWriteDeadline(base::DeadlineAfter(timeout))) {
    co_return err;
  }
  if (auto err = co_await local.Write(std::as_bytes(std::span(header.data(), header.size())))) {
    co_return err;
  }
  co_return local.SetWriteDeadline(base::kNoDeadline);
}

}  // namespace

asio::awaitable<base::Error> ServeStreams(base::ContextPtr ctx, mux::Session session,
                                          std::shared_ptr<const StreamEnv> env) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t& waiting = *env->waitingForHeader;
  // Resets for want of room, and when they were last reported: a server
  // flooding us must not flood the log as well.
  std::int64_t unreported = 0;
  std::optional<base::Deadline> lastReport;
  for (;;) {
    auto accepted = co_await session.Accept();
    if (!accepted) {
      if (base::Is(accepted.error(), mux::ErrSessionClosed)) {
        co_return accepted.error();
      }
      co_return base::Wrap(accepted.error(), "client: accept stream");
    }
    if (waiting >= env->maxWaiting) {
      base::Ignore((*accepted)->Abort());
      env->status->StreamSetupFailed(SetupFailure::TooManyWaiting);
      ++unreported;
      const auto now = base::Clock::now();
      if (!lastReport || now - *lastReport >= kWaitingReportInterval) {
        env->logger->Warn("too many streams waiting for their header; resetting new ones",
                          {{"waiting", static_cast<std::int64_t>(waiting)}, {"reset", unreported}});
        unreported = 0;
        lastReport = now;
      }
      continue;
    }
    ++waiting;
    // Not tracked: each task ends once its proxy sees ctx cancelled.
    base::SpawnDetached(ex, HandleStream(env, ctx, std::move(*accepted)));
  }
}

asio::awaitable<void> HandleStream(std::shared_ptr<const StreamEnv> env, base::ContextPtr ctx,
                                   std::shared_ptr<base::ByteStream> stream) {
  Settling closeStream{*stream};
  base::Logger& log = *env->logger;
  RunStatus& status = *env->status;
  const auto timeout = env->handshakeTimeout;

  // Counted out when the header has been read or has failed, whichever way.
  struct Waiting {
    std::shared_ptr<std::size_t> count;
    ~Waiting() { Done(); }
    void Done() {
      if (count) {
        --*count;
        count.reset();
      }
    }
  } waiting{env->waitingForHeader};

  if (stream->SetReadDeadline(base::DeadlineAfter(timeout))) {
    co_return;
  }
  auto frame = co_await protocol::ReadFrame(*stream, kMaxStreamHeaderSize);
  waiting.Done();
  if (!frame) {
    status.StreamSetupFailed(base::IsTimeout(frame.error()) ? SetupFailure::HeaderTimeout : SetupFailure::BadHeader);
    log.Warn("read new_stream", {{"err", frame.error()}});
    co_return;
  }
  protocol::NewStream header;
  if (auto err = frame->Decode(header)) {
    status.StreamSetupFailed(SetupFailure::BadHeader);
    log.Warn("decode new_stream", {{"err", err}});
    co_return;
  }
  if (stream->SetReadDeadline(base::kNoDeadline)) {
    co_return;
  }

  // The server names the address to dial; only a tunnel's own LocalAddr is
  // honoured, so that a compromised or confused server cannot reach anything
  // else on this machine's network.
  const auto target = findTarget(*env, header);
  TunnelStats* stats = target ? status.TunnelFor(header.TunnelID, header.LocalAddr) : nullptr;
  if (!target || stats == nullptr) {
    status.StreamSetupFailed(SetupFailure::RefusedLocalAddr);
    log.Warn("refusing local_addr", {{"addr", header.LocalAddr}, {"tunnel_id", header.TunnelID}});
    co_return;
  }
  if (!*target) {
    // Tunnels that share this address disagree on the PROXY header, and the
    // stream names none of them: either choice could garble the service's input.
    status.StreamSetupFailed(SetupFailure::RefusedLocalAddr);
    log.Warn("refusing stream of unknown tunnel", {{"addr", header.LocalAddr}, {"tunnel_id", header.TunnelID}});
    co_return;
  }
  const ForwardTarget& tunnel = **target;
  ++stats->streamsAccepted;
  ++stats->streamsOpen;
  const base::ScopeGuard open([&t = *stats] { --t.streamsOpen; });

  // Not interrupted by ctx: the connect is bounded by the time-out alone.
  auto dialed = co_await net::DialTCP(header.LocalAddr, timeout);
  if (!dialed) {
    status.StreamSetupFailed(SetupFailure::DialLocalFailed);
    log.Warn("dial local", {{"addr", header.LocalAddr}, {"err", dialed.error()}});
    co_return;
  }
  std::unique_ptr<net::Conn> local = std::move(*dialed);
  // Declared after closeStream, so the local connection is closed first.
  const base::ScopeGuard closeLocal([&local] { base::Ignore(local->Close()); });

  if (tunnel.proxyProtocol != net::ProxyProtocol::Off) {
    if (auto err = co_await sendProxyHeader(*local, tunnel.proxyProtocol, header.RemoteIP, timeout)) {
      // The service took the connection but not its first bytes: as good as unreachable.
      status.StreamSetupFailed(SetupFailure::DialLocalFailed);
      log.Warn("send proxy header", {{"addr", header.LocalAddr}, {"err", err}});
      co_return;
    }
  }

  closeStream.forwarded = true;
  log.Debug("stream open", {{"tunnel_id", header.TunnelID},
                            {"stream_id", header.StreamID},
                            {"remote_ip", header.RemoteIP},
                            {"local", header.LocalAddr}});
  base::Error err;
  if (tunnel.recorder) {
    err = co_await tunnel.recorder->Forward(ctx, *local, *stream, &stats->bytes, header.RemoteIP);
  } else {
    err = co_await net::ProxyWithCounter(ctx, *local, *stream, &stats->bytes);
  }
  // The session ending cancels ctx; that is no news for this stream.
  if (err && !base::IsCancellation(err)) {
    log.Debug("stream ended", {{"err", err}});
  }
}

}  // namespace engine
