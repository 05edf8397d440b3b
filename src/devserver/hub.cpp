// tunneld's tunnel side: client sessions, their control streams, public
// connections and their relay.
#include "devserver/hub.h"

#include <chrono>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "base/host_port.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/time.h"
#include "devserver/faults.h"
#include "devserver/http_front.h"
#include "net/dial.h"

namespace devserver {

namespace {

using namespace asio::experimental::awaitable_operators;
using base::kAsValue;

// Carries visitors' connections to clients over multiplexed sessions. ServeClient runs a
// multiplexer over an authenticated connection, takes the first stream for control and runs the
// session's tasks in one group. readControl passes registrations to the registry and starts
// acceptPublic for tunnels with a listener; serveHTTPConn instead finds the tunnel by Host header.
// Both paths then call openStream, which announces the visitor to the client, and relay, which
// copies the bytes. endSession undoes a session however it ends, and its ended flag tells the
// other coroutines to stop using it. Listen has to come before ServeHTTP, which returns at once
// without a listener.
std::string ipOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->first : addr;
}

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A canned answer to a visitor whose request cannot be routed.
asio::awaitable<void> refuse(net::Conn& conn, int status, std::string body) {
  // Named: GCC 12 mishandles an aggregate-initialised temporary inside a
  // co_await expression.
  const net::http1::Response r{.status = status, .body = std::move(body)};
  base::Ignore(conn.SetWriteDeadline(base::Clock::now() + std::chrono::seconds(5)));
  co_await net::http1::Respond(conn, r);
}

}  // namespace

// The hub lives in a shared_ptr because Hook, ServeClient and ServeHTTP call shared_from_this,
// which throws without an owner.
std::shared_ptr<Hub> Hub::Create(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger) {
  return std::shared_ptr<Hub>(new Hub(ex, std::move(opts), std::move(logger)));
}

// A null logger falls back to the default one. The callback lets the registry end a session along
// the same path as the hub itself.
Hub::Hub(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger)
    : ex_(ex),
      opts_(std::move(opts)),
      log_(logger ? std::move(logger) : base::DefaultLogger()),
      ctx_(base::Context::WithCancel(base::Context::Background())),
      registry_(ex_, opts_, log_, [this](ClientSession& s, const char* why) { endSession(s, why); }) {}

Hub::~Hub() { Close(); }

base::Error Hub::Listen() {
  std::error_code ec;
  const auto publicBind = asio::ip::make_address(opts_.publicBind, ec);
  if (ec) {
    return base::Errorf("tunneld: public bind address {}: not an IP address", base::Quote(opts_.publicBind));
  }
  if (!opts_.httpAddr.empty()) {
    auto acceptor = ListenOn(ex_, opts_.httpAddr, "tunneld: http listener");
    if (!acceptor) {
      return acceptor.error();
    }
    http_.emplace(std::move(*acceptor));
  }
  // The port is read back from the socket, since a configured port 0 lets the system choose one.
  // Without an HTTP listener the registry gets 0.
  registry_.SetPublic(publicBind, http_ ? http_->local_endpoint(ec).port() : 0);
  return {};
}

std::string Hub::HTTPAddr() const { return http_ ? ListenerAddr(*http_) : ""; }

void Hub::Close() {
  if (closed_) {
    return;
  }
  // Set before the sessions are ended, so a connection handed over from now on is closed at the
  // start of ServeClient.
  closed_ = true;
  if (http_) {
    std::error_code ignored;
    http_->close(ignored);
  }
  // Ending a session releases its tunnels and their listeners at once.
  while (!sessions_.empty()) {
    // The copy keeps the session alive while endSession erases it from the map. Taking the first
    // entry each time avoids holding an iterator that the erase would invalidate.
    auto s = sessions_.begin()->second;
    endSession(*s, "server closing");
  }
  ctx_->Cancel();
}

AuthenticatedHook Hub::Hook() {
  return [self = shared_from_this()](std::unique_ptr<net::Conn> conn, Peer peer) {
    return self->ServeClient(std::move(conn), std::move(peer));
  };
}

namespace {

// readControl and refuseExtraStreams take no context, so closing the multiplexer is what makes
// their pending reads and accepts return once the group is cancelled.
asio::awaitable<base::Error> closeWhenDone(base::ContextPtr ctx, mux::Session m) {
  co_await ctx->Done();
  base::Ignore(m.Close());
  co_return base::Error{};
}

}  // namespace

asio::awaitable<void> Hub::ServeClient(std::unique_ptr<net::Conn> conn, Peer peer) {
  auto self = shared_from_this();
  if (closed_) {
    base::Ignore(conn->Close());
    co_return;
  }
  auto s = std::make_shared<ClientSession>(ex_);
  // Counted from 1, as AppliesTo expects: with sessions set to 2, sessions 1 and 2 misbehave and
  // session 3 does not.
  s->number = ++sessionCount_;
  s->peer = peer;
  // The prefix keeps the two kinds apart: client ID "abc" and token "abc" give different
  // identities.
  s->identity = peer.token.empty() ? "client-id:" + peer.clientID : "token:" + peer.token;
  s->faulty = opts_.faults.AppliesTo(s->number);

  // A copy, so that a stall fault switching off keep-alive changes this session only.
  mux::Settings settings = opts_.tune.mux;
  if (opts_.keyUpdateEvery > 0 && conn->IsTLS()) {
    conn->SetKeyUpdateEvery(opts_.keyUpdateEvery);
  }
  s->conn = conn.get();
  std::unique_ptr<base::ByteStream> transport = std::move(conn);
  if (s->faulty) {
    s->faults = RigTransport(opts_.faults, ex_, transport, settings, log_);
  }
  auto started = mux::Server(ex_, std::move(transport), settings);
  if (!started) {
    log_->Error("multiplexer", {{"remote", peer.remoteAddr}, {"err", started.error()}});
    co_return;
  }
  s->mux = *started;
  s->ctx = base::Context::WithCancel(ctx_);
  sessions_[s->number] = s;
  if (!peer.token.empty()) {
    lastSeen_[peer.token] = Seen{peer.clientID, UnixNow()};
  }
  // Whichever way this coroutine ends (even destroyed while suspended), the
  // session's tunnels and connection go with it.
  struct Ender {
    // A plain reference is enough, because locals are destroyed in reverse order and self,
    // declared earlier, outlives this guard.
    Hub& hub;
    std::shared_ptr<ClientSession> s;
    ~Ender() { hub.endSession(*s, "session ended"); }
  } ender{*this, s};

  // The first stream the client opens is its control stream.
  asio::steady_timer timer(ex_, opts_.tune.controlTimeout);
  auto first = co_await (s->mux.Accept() || timer.async_wait(kAsValue));
  if (first.index() == 1 || !std::get<0>(first)) {
    base::Error err = first.index() == 1
                          ? base::Errorf("no control stream within {}", base::FormatDuration(opts_.tune.controlTimeout))
                          : std::get<0>(first).error();
    log_->Warn("client left", {{"client_id", peer.clientID}, {"remote", peer.remoteAddr}, {"err", err}});
    co_return;
  }
  s->control = std::move(*std::get<0>(first));

  base::TaskGroup group(ex_, s->ctx);
  group.Spawn(readControl(self, s));
  group.Spawn(refuseExtraStreams(s->mux));
  if (s->faulty) {
    group.Spawn(RunFaults(opts_.faults, s, log_));
  }
  group.Spawn(closeWhenDone(group.Ctx(), s->mux));
  auto err = co_await group.Wait();

  const auto ranFor = base::Clock::now() - s->started;
  auto cause = s->mux.Cause();
  // The multiplexer's own reason for ending says more than the error of whichever task noticed it.
  // A plain shutdown adds nothing, so it does not replace err.
  if (cause && !base::Is(cause, mux::ErrSessionShutdown)) {
    err = cause;
  }
  if (opts_.keyUpdateEvery > 0) {
    log_->Debug("key updates", {{"client_id", peer.clientID}, {"count", s->conn->KeyUpdates()}});
  }
  if (!err || err == base::ErrEOF || base::IsCancellation(err)) {
    log_->Info("client left", {{"client_id", peer.clientID}, {"remote", peer.remoteAddr}, {"ran_for", ranFor}});
  } else {
    log_->Info("client left",
               {{"client_id", peer.clientID}, {"remote", peer.remoteAddr}, {"ran_for", ranFor}, {"err", err}});
  }
}

void Hub::endSession(ClientSession& s, const char* why) {
  if (s.ended) {
    return;
  }
  // Set first, so that a call coming back in while the steps below run returns at once.
  // ServeClient's guard, Close and the registry can each get here for the same session.
  s.ended = true;
  registry_.Release(s);
  if (!s.peer.token.empty()) {
    lastSeen_[s.peer.token] = Seen{s.peer.clientID, UnixNow()};
  }
  log_->Debug("session closed", {{"client_id", s.peer.clientID}, {"why", why}});
  if (s.ctx) {
    s.ctx->Cancel();
  }
  base::Ignore(s.mux.Close());
  // Last, because the map's reference may be what keeps s alive.
  sessions_.erase(s.number);
}

// Lets one writer at a time put a frame on the control stream. Replies from readControl and the
// bye from RunFaults share it, and interleaved writes would break the framing.
asio::awaitable<base::Error> WriteControl(std::shared_ptr<ClientSession> s, protocol::Frame frame) {
  while (s->controlBusy) {
    co_await s->controlIdle.Wait();
  }
  s->controlBusy = true;
  s->controlIdle.Reset();
  // A guard rather than plain code after the write, so that the stream is freed even if the
  // coroutine is destroyed while suspended there.
  struct Release {
    ClientSession& s;
    ~Release() {
      s.controlBusy = false;
      s.controlIdle.Set();
    }
  } release{*s};
  auto err = co_await protocol::WriteFrame(*s->control, frame);
  co_return err;
}

asio::awaitable<base::Error> Hub::readControl(std::shared_ptr<Hub> self, std::shared_ptr<ClientSession> s) {
  for (;;) {
    auto frame = co_await protocol::ReadFrame(*s->control);
    if (!frame) {
      co_return frame.error();
    }
    if (!s->peer.token.empty()) {
      lastSeen_[s->peer.token] = Seen{s->peer.clientID, UnixNow()};
    }
    base::Result<protocol::Frame> reply;
    if (frame->Type == protocol::typeOf<protocol::RegisterTunnel>()) {
      protocol::RegisterTunnel req;
      Registry::Decision d;
      // There are three ways to a decision: a frame that does not decode is refused as
      // bad_request, a faulty session may refuse by its switches, and otherwise the registry
      // decides. A refusal is answered and the session goes on.
      if (auto err = frame->Decode(req)) {
        d.rejected.ID = req.ID;
        d.rejected.Reason = "malformed register_tunnel";
        d.rejected.Code = "bad_request";
      } else if (auto refused = s->faulty ? RefuseRegistration(opts_.faults, req.ID) : std::nullopt) {
        d.rejected = std::move(*refused);
      } else {
        d = registry_.Register(s, req);
      }
      if (d.accepted) {
        // Only a tunnel with a listener of its own needs an accept loop; serveHTTPConn finds its
        // tunnels by host.
        if (d.tunnel->acceptor) {
          base::SpawnDetached(ex_, acceptPublic(self, d.tunnel));
        }
        reply = protocol::NewFrame(*d.accepted);
      } else {
        log_->Info("tunnel rejected", {{"id", d.rejected.ID},
                                       {"client_id", s->peer.clientID},
                                       {"reason", d.rejected.Reason},
                                       {"code", d.rejected.Code}});
        reply = protocol::NewFrame(d.rejected);
      }
    } else if (frame->Type == protocol::typeOf<protocol::Ping>()) {
      if (s->faulty && opts_.faults.noPongs) {
        continue;
      }
      protocol::Ping ping;
      if (auto err = frame->Decode(ping)) {
        log_->Debug("bad ping", {{"err", err}});
        continue;
      }
      protocol::Pong pong;
      pong.Seq = ping.Seq;
      reply = protocol::NewFrame(pong);
    } else {
      log_->Debug("ignoring control frame", {{"type", frame->Type}});
      continue;
    }
    if (!reply) {
      co_return reply.error();
    }
    auto err = co_await WriteControl(s, std::move(*reply));
    if (err) {
      co_return err;
    }
  }
}

asio::awaitable<base::Error> Hub::refuseExtraStreams(mux::Session m) {
  // Clients open only the control stream; anything more is closed at once so
  // that it cannot fill the accept queue.
  for (;;) {
    auto st = co_await m.Accept();
    if (!st) {
      co_return st.error();
    }
    base::Ignore((*st)->Close());
  }
}

asio::awaitable<void> Hub::acceptPublic(std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t) {
  co_await AcceptLoop(
      *t->acceptor, ctx_, opts_.tune.acceptRetryPause,
      [&](net::Tcp::socket socket) {
        // The lambda captures nothing and gets its values as parameters: those are moved into the
        // coroutine frame, while captures would be gone with the temporary closure after the first
        // suspension.
        base::SpawnDetached(ex_,
                            [](std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t,
                               std::unique_ptr<net::Conn> visitor) -> asio::awaitable<void> {
                              // The head is empty because nothing has been read from this visitor
                              // yet, whereas serveHTTPConn passes on the head it consumed.
                              auto stream = co_await self->openStream(t, ipOf(visitor->RemoteAddr()), "");
                              if (!stream) {
                                base::Ignore(visitor->Close());
                                co_return;
                              }
                              co_await self->relay(self, t, std::move(visitor), std::move(*stream));
                            }(self, t, net::Conn::FromTCP(std::move(socket))));
      },
      [&](const std::error_code& ec) {
        log_->Warn("accept", {{"tunnel", t->info.id}, {"err", base::FromErrorCode(ec)}});
      });
}

asio::awaitable<base::Result<mux::StreamPtr>> Hub::openStream(std::shared_ptr<Tunnel> t, std::string remoteIP,
                                                              std::string head) {
  auto s = t->session.lock();
  if (!s || s->ended || t->released) {
    co_return std::unexpected(base::New("tunnel is gone"));
  }
  // Only the multiplexer handle is kept across the wait for a stream, so that a pending visitor
  // does not prolong the session's life.
  auto m = s->mux;
  s.reset();
  auto opened = co_await m.Open();
  if (!opened) {
    log_->Debug("open stream", {{"tunnel", t->info.id}, {"err", opened.error()}});
    co_return std::unexpected(opened.error());
  }
  auto stream = std::move(*opened);
  protocol::NewStream header;
  header.TunnelID = t->info.id;
  header.StreamID = std::to_string(stream->ID());
  header.RemoteIP = std::move(remoteIP);
  header.LocalAddr = t->info.localAddr;
  auto err = co_await protocol::WriteMessage(*stream, header);
  if (!err && !head.empty()) {
    // These bytes were already taken from the visitor to find the host, so they are sent on and
    // counted here, ahead of what the relay copies.
    err = co_await stream->Write(bytesOf(head));
    t->counter.AddIn(static_cast<std::int64_t>(head.size()));
  }
  if (err) {
    base::Ignore(stream->Close());
    co_return std::unexpected(err);
  }
  log_->Debug("public connection",
              {{"tunnel", t->info.id}, {"stream_id", header.StreamID}, {"remote_ip", header.RemoteIP}});
  co_return stream;
}

asio::awaitable<void> Hub::relay([[maybe_unused]] std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t,
                                 std::unique_ptr<net::Conn> visitor, mux::StreamPtr stream) {
  // The guards close both ends on every way out, including the early return below and destruction
  // while suspended.
  const base::ScopeGuard closeStream([&stream] { base::Ignore(stream->Close()); });
  const base::ScopeGuard closeVisitor([&visitor] { base::Ignore(visitor->Close()); });
  auto s = t->session.lock();
  // Checked again, since the session may have ended while openStream was waiting.
  if (!s || s->ended) {
    co_return;
  }
  // The context is enough to stop the copying when the session ends, so the session itself is not
  // held for the length of the connection.
  auto ctx = s->ctx;
  s.reset();
  ++t->connections;
  auto err = co_await net::ProxyWithCounter(ctx, *visitor, *stream, &t->counter);
  if (err && !base::IsCancellation(err)) {
    log_->Debug("public connection ended", {{"tunnel", t->info.id}, {"err", err}});
  }
}

asio::awaitable<void> Hub::ServeHTTP() {
  if (!http_) {
    co_return;
  }
  auto self = shared_from_this();
  log_->Info("http listening", {{"addr", HTTPAddr()}});
  co_await AcceptLoop(
      *http_, ctx_, opts_.tune.acceptRetryPause,
      [&](net::Tcp::socket socket) { base::SpawnDetached(ex_, serveHTTPConn(self, std::move(socket))); },
      [&](const std::error_code& ec) {
        log_->Warn("http accept", {{"err", base::FromErrorCode(ec)}});
      });
}

asio::awaitable<void> Hub::serveHTTPConn(std::shared_ptr<Hub> self, net::Tcp::socket socket) {
  auto visitor = net::Conn::FromTCP(std::move(socket));
  // One fixed deadline for the whole head; bytes trickling in do not extend it.
  base::Ignore(visitor->SetReadDeadline(base::Clock::now() + opts_.tune.headTimeout));
  // Ends when the server closes, so an idle visitor cannot hold it up.
  const auto closer = ctx_->OnDone([v = visitor.get()] { base::Ignore(v->Close()); });

  auto head = co_await net::http1::ReadHead(*visitor, opts_.tune.maxHeadSize);
  if (!head) {
    if (base::Is(head.error(), net::http1::ErrHeadTooLarge)) {
      co_await refuse(*visitor, 431, "tunneld: request head too large\n");
    } else if (base::IsTimeout(head.error())) {
      co_await refuse(*visitor, 408, "tunneld: the request head took too long\n");
    } else {
      base::Ignore(visitor->Close());
    }
    co_return;
  }
  auto req = net::http1::ParseRequestHead(*head);
  // Only a bad request line is answered here. Other parse errors leave host empty and get the Host
  // answer below.
  if (!req && base::Is(req.error(), net::http1::ErrBadRequestLine)) {
    co_await refuse(*visitor, 400, "tunneld: malformed request line\n");
    co_return;
  }
  auto host = req ? HostOf(*req) : std::nullopt;
  if (!host) {
    co_await refuse(*visitor, 400, "tunneld: missing or invalid Host header\n");
    co_return;
  }
  auto t = registry_.ForHost(*host);
  if (!t) {
    co_await refuse(*visitor, 404, fmt::format("tunneld: no tunnel for {}\n", *host));
    co_return;
  }
  // The deadline was for the head only; a relayed connection may stay quiet for longer than that.
  base::Ignore(visitor->SetReadDeadline(base::kNoDeadline));
  auto stream = co_await openStream(t, ipOf(visitor->RemoteAddr()), std::move(*head));
  if (!stream) {
    co_await refuse(*visitor, 502, fmt::format("tunneld: the tunnel for {} is not connected\n", *host));
    co_return;
  }
  co_await relay(self, t, std::move(visitor), std::move(*stream));
}

std::vector<TunnelInfo> Hub::Tunnels() const {
  std::vector<TunnelInfo> out;
  for (const auto& [n, s] : sessions_) {
    for (const auto& t : s->tunnels) {
      if (!t->released) {
        out.push_back(t->info);
      }
    }
  }
  return out;
}

// Starts from what was last recorded for the token, then lets live sessions override the client ID
// and add their tunnels. With two sessions on one token, the tunnels of both are listed.
ApiLive Hub::Live(std::string_view token) const {
  ApiLive live;
  // Sessions without a token store an empty one, so an empty argument would otherwise match them
  // in the loop below.
  if (token.empty()) {
    return live;
  }
  if (auto it = lastSeen_.find(token); it != lastSeen_.end()) {
    live.clientID = it->second.clientID;
    live.lastSeenAt = it->second.at;
  }
  for (const auto& [n, s] : sessions_) {
    if (s->peer.token != token) {
      continue;
    }
    live.clientID = s->peer.clientID;
    for (const auto& t : s->tunnels) {
      if (t->released) {
        continue;
      }
      ApiTunnel at;
      at.id = t->info.serial;
      at.kind = t->info.kind;
      at.publicAddr = t->info.publicAddr;
      at.localAddr = t->info.localAddr;
      at.startedAt = t->info.startedAt;
      live.tunnels.push_back(std::move(at));
    }
  }
  return live;
}

}  // namespace devserver
