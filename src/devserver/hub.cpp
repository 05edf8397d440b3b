// tunneld's tunnel side: client sessions, registration, public listeners,
// Host routing and the relay of public connections.
#include "devserver/hub.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "devserver/fault_conn.h"
#include "net/dial.h"
#include "protocol/frame.h"

namespace devserver {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kAsValue = asio::experimental::as_tuple(asio::use_awaitable);

// Listeners held for alternates a session was offered; more are not offered.
constexpr std::size_t kMaxReserved = 8;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The lower-case host without one trailing dot, or nullopt when it is no
// valid public host name.
std::optional<std::string> normalHost(std::string_view h) {
  auto host = lower(h);
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  if (!ValidHostName(host)) {
    return std::nullopt;
  }
  return host;
}

std::string ipOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->first : addr;
}

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A canned answer to a visitor whose request cannot be routed. The reading
// side is drained briefly after the answer, so that unread request bytes do
// not turn the close into a reset that could destroy the answer in flight.
asio::awaitable<void> respond(net::Conn& conn, int status, std::string_view reason, std::string body) {
  auto text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  conn.SetWriteDeadline(base::Clock::now() + std::chrono::seconds(5));
  auto err = co_await conn.Write(bytesOf(text));
  if (!err) {
    conn.CloseWrite();
    conn.SetReadDeadline(base::Clock::now() + std::chrono::seconds(1));
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await conn.ReadSome(buf);
      if (!n) {
        break;
      }
    }
  }
  conn.Close();
}

// Closes a stream or connection when the scope ends, whichever way it ends.
struct Closing {
  base::ByteStream& s;
  ~Closing() { s.Close(); }
};

}  // namespace

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

std::optional<std::string> HostOfRequest(std::string_view head) {
  std::optional<std::string_view> value;
  bool first = true;
  while (!head.empty()) {
    auto eol = head.find('\n');
    auto line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) {
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      return std::nullopt;  // folded header lines are refused outright
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    if (base::EqualFoldASCII(line.substr(0, colon), "host")) {
      if (value) {
        return std::nullopt;  // two Host headers: which one would be honest?
      }
      value = trimSpaceTab(line.substr(colon + 1));
    }
  }
  if (!value || value->empty()) {
    return std::nullopt;
  }
  auto host = *value;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    host = host.substr(0, colon);
  }
  return normalHost(host);
}

struct Hub::Tunnel {
  TunnelInfo info;
  std::weak_ptr<Session> session;
  std::optional<net::Tcp::acceptor> acceptor;  // tcp tunnels
  net::ByteCounter counter;
  std::int64_t connections = 0;
  bool released = false;
};

struct Hub::Session {
  explicit Session(const asio::any_io_executor& ex) : controlIdle(ex) {}

  std::int64_t number = 0;
  Peer peer;
  // Who the client is, for taking over an earlier session's tunnels: its
  // token, or its client identifier when it signed with the shared secret.
  std::string identity;
  mux::Session mux;
  FaultConn* faults = nullptr;  // owned by mux; set only when needed
  bool faulty = false;
  base::ContextPtr ctx;
  mux::StreamPtr control;
  bool controlBusy = false;
  base::Event controlIdle;
  std::vector<std::shared_ptr<Tunnel>> tunnels;  // in registration order
  std::map<int, net::Tcp::acceptor> reserved;    // ports offered as alternates
  std::set<std::string> suggestedHosts;
  base::Clock::time_point started = base::Clock::now();
  bool ended = false;
};

std::shared_ptr<Hub> Hub::Create(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger) {
  return std::shared_ptr<Hub>(new Hub(ex, std::move(opts), std::move(logger)));
}

Hub::Hub(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger)
    : ex_(ex),
      opts_(std::move(opts)),
      log_(logger ? std::move(logger) : base::DefaultLogger()),
      ctx_(base::Context::WithCancel(base::Context::Background())) {}

Hub::~Hub() { Close(); }

base::Error Hub::Listen() {
  std::error_code ec;
  publicBind_ = asio::ip::make_address(opts_.PublicBind, ec);
  if (ec) {
    return base::Errorf("tunneld: public bind address {}: not an IP address", base::Quote(opts_.PublicBind));
  }
  if (opts_.HTTPAddr.empty()) {
    return {};
  }
  auto hp = net::SplitHostPort(opts_.HTTPAddr);
  if (!hp) {
    return base::Wrap(hp.error(), "tunneld: http listener");
  }
  net::Tcp::resolver resolver(ex_);
  auto endpoints = resolver.resolve(hp->first, hp->second, net::Tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    return base::Errorf("tunneld: http listener on {}: {}", opts_.HTTPAddr, ec ? ec.message() : "no address");
  }
  auto acceptor = net::ListenTCP(ex_, endpoints.begin()->endpoint(), ec);
  if (ec) {
    return base::Errorf("tunneld: http listener on {}: {}", opts_.HTTPAddr, ec.message());
  }
  httpPort_ = acceptor.local_endpoint(ec).port();
  http_.emplace(std::move(acceptor));
  return {};
}

std::string Hub::HTTPAddr() const {
  std::error_code ec;
  if (!http_) {
    return "";
  }
  auto ep = http_->local_endpoint(ec);
  return ec ? "" : net::EndpointText(ep);
}

void Hub::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (http_) {
    std::error_code ignored;
    http_->close(ignored);
  }
  // Ending a session releases its tunnels and their listeners at once.
  while (!sessions_.empty()) {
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

asio::awaitable<base::Error> closeWhenDone(base::ContextPtr ctx, mux::Session m) {
  co_await ctx->Done();
  m.Close();
  co_return base::Error{};
}

}  // namespace

asio::awaitable<void> Hub::ServeClient(std::unique_ptr<net::Conn> conn, Peer peer) {
  auto self = shared_from_this();
  if (closed_) {
    conn->Close();
    co_return;
  }
  auto s = std::make_shared<Session>(ex_);
  s->number = ++sessionCount_;
  s->peer = peer;
  s->identity = peer.Token.empty() ? "client-id:" + peer.ClientID : "token:" + peer.Token;
  const auto& faults = opts_.Faults;
  s->faulty = faults.Any() && (faults.Sessions == 0 || s->number <= faults.Sessions);

  mux::Settings settings = opts_.Tune.Mux;
  std::unique_ptr<base::ByteStream> transport = std::move(conn);
  if (s->faulty && (faults.StallAfter > base::Duration::zero() || faults.GoAwayAfter > base::Duration::zero())) {
    auto wrapped = std::make_unique<FaultConn>(ex_, std::move(transport));
    s->faults = wrapped.get();
    transport = std::move(wrapped);
    if (faults.StallAfter > base::Duration::zero()) {
      // Our own keep-alive would notice the stall and end the session first;
      // the point is to let the client find out.
      settings.enableKeepAlive = false;
    }
  }
  auto started = mux::Server(ex_, std::move(transport), settings);
  if (!started) {
    log_->Error("multiplexer", {{"remote", peer.RemoteAddr}, {"err", started.error()}});
    co_return;
  }
  s->mux = *started;
  s->ctx = base::Context::WithCancel(ctx_);
  sessions_[s->number] = s;
  if (!peer.Token.empty()) {
    lastSeen_[peer.Token] = Seen{peer.ClientID, unixNow()};
  }
  // Whichever way this coroutine ends (even destroyed while suspended), the
  // session's tunnels and connection go with it.
  struct Ender {
    Hub& hub;
    std::shared_ptr<Session> s;
    ~Ender() { hub.endSession(*s, "session ended"); }
  } ender{*this, s};

  // The first stream the client opens is its control stream.
  asio::steady_timer timer(ex_, opts_.Tune.ControlTimeout);
  auto first = co_await (s->mux.Accept() || timer.async_wait(kAsValue));
  if (first.index() == 1 || !std::get<0>(first)) {
    base::Error err = first.index() == 1 ? base::Errorf("no control stream within {}",
                                                        base::FormatDuration(opts_.Tune.ControlTimeout))
                                         : std::get<0>(first).error();
    log_->Warn("client left", {{"client_id", peer.ClientID}, {"remote", peer.RemoteAddr}, {"err", err}});
    co_return;
  }
  s->control = std::move(*std::get<0>(first));

  base::TaskGroup group(ex_, s->ctx);
  group.Spawn(readControl(self, s));
  group.Spawn(refuseExtraStreams(s->mux));
  if (s->faulty) {
    group.Spawn(runFaults(self, s));
  }
  group.Spawn(closeWhenDone(group.Ctx(), s->mux));
  auto err = co_await group.Wait();

  const auto ranFor = base::Clock::now() - s->started;
  auto cause = s->mux.Cause();
  if (cause && !base::Is(cause, mux::ErrSessionShutdown)) {
    err = cause;
  }
  if (!err || err == base::ErrEOF || base::IsCancellation(err)) {
    log_->Info("client left", {{"client_id", peer.ClientID}, {"remote", peer.RemoteAddr}, {"ran_for", ranFor}});
  } else {
    log_->Info("client left",
               {{"client_id", peer.ClientID}, {"remote", peer.RemoteAddr}, {"ran_for", ranFor}, {"err", err}});
  }
}

void Hub::endSession(Session& s, const char* why) {
  if (s.ended) {
    return;
  }
  s.ended = true;
  for (auto& t : s.tunnels) {
    releaseTunnel(*t);
  }
  for (auto& [port, acceptor] : s.reserved) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  s.reserved.clear();
  if (!s.peer.Token.empty()) {
    lastSeen_[s.peer.Token] = Seen{s.peer.ClientID, unixNow()};
  }
  log_->Debug("session closed", {{"client_id", s.peer.ClientID}, {"why", why}});
  if (s.ctx) {
    s.ctx->Cancel();
  }
  s.mux.Close();
  sessions_.erase(s.number);
}

void Hub::releaseTunnel(Tunnel& t) {
  if (t.released) {
    return;
  }
  t.released = true;
  if (t.info.Kind == protocol::kTunnelTCP) {
    if (auto it = ports_.find(t.info.PublicPort); it != ports_.end() && it->second.get() == &t) {
      ports_.erase(it);
    }
    if (t.acceptor) {
      std::error_code ignored;
      t.acceptor->close(ignored);
    }
  } else if (auto it = hosts_.find(t.info.PublicHost); it != hosts_.end() && it->second.get() == &t) {
    hosts_.erase(it);
  }
  log_->Info("tunnel closed", {{"id", t.info.ID},
                               {"public", t.info.PublicAddr},
                               {"connections", t.connections},
                               {"bytes_in", t.counter.BytesIn()},
                               {"bytes_out", t.counter.BytesOut()}});
}

asio::awaitable<base::Error> Hub::writeControl(std::shared_ptr<Session> s, protocol::Frame frame) {
  // The reader's replies and a bye from the fault task share the stream; a
  // frame is two writes, so one writer at a time.
  while (s->controlBusy) {
    co_await s->controlIdle.Wait();
  }
  s->controlBusy = true;
  s->controlIdle.Reset();
  struct Release {
    Session& s;
    ~Release() {
      s.controlBusy = false;
      s.controlIdle.Set();
    }
  } release{*s};
  auto err = co_await protocol::WriteFrame(*s->control, frame);
  co_return err;
}

asio::awaitable<base::Error> Hub::readControl([[maybe_unused]] std::shared_ptr<Hub> self, std::shared_ptr<Session> s) {
  for (;;) {
    auto frame = co_await protocol::ReadFrame(*s->control);
    if (!frame) {
      co_return frame.error();
    }
    if (!s->peer.Token.empty()) {
      lastSeen_[s->peer.Token] = Seen{s->peer.ClientID, unixNow()};
    }
    base::Result<protocol::Frame> reply;
    if (frame->Type == protocol::typeOf<protocol::RegisterTunnel>()) {
      protocol::RegisterTunnel req;
      Decision d;
      if (auto err = frame->Decode(req)) {
        d.rejected.ID = req.ID;
        d.rejected.Reason = "malformed register_tunnel";
        d.rejected.Code = "bad_request";
      } else {
        d = registerTunnel(s, req);
      }
      if (d.accepted) {
        reply = protocol::NewFrame(*d.accepted);
      } else {
        log_->Info("tunnel rejected", {{"id", d.rejected.ID},
                                       {"client_id", s->peer.ClientID},
                                       {"reason", d.rejected.Reason},
                                       {"code", d.rejected.Code}});
        reply = protocol::NewFrame(d.rejected);
      }
    } else if (frame->Type == protocol::typeOf<protocol::Ping>()) {
      if (s->faulty && opts_.Faults.NoPongs) {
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
    auto err = co_await writeControl(s, std::move(*reply));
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
    (*st)->Close();
  }
}

asio::awaitable<base::Error> Hub::runFaults([[maybe_unused]] std::shared_ptr<Hub> self, std::shared_ptr<Session> s) {
  enum class Act { Bye, GoAway, Stall, Drop };
  const auto& f = opts_.Faults;
  std::vector<std::pair<base::Duration, Act>> plan;
  if (f.ByeAfter > base::Duration::zero()) {
    plan.emplace_back(f.ByeAfter, Act::Bye);
  }
  if (f.GoAwayAfter > base::Duration::zero()) {
    plan.emplace_back(f.GoAwayAfter, Act::GoAway);
  }
  if (f.StallAfter > base::Duration::zero()) {
    plan.emplace_back(f.StallAfter, Act::Stall);
  }
  if (f.DropAfter > base::Duration::zero()) {
    plan.emplace_back(f.DropAfter, Act::Drop);
  }
  std::stable_sort(plan.begin(), plan.end(), [](auto& a, auto& b) { return a.first < b.first; });

  asio::steady_timer timer(ex_);
  for (const auto& [after, act] : plan) {
    timer.expires_at(s->started + after);
    auto woke = co_await (timer.async_wait(kAsValue) || s->ctx->Done());
    if (woke.index() == 1 || s->ended) {
      co_return base::Error{};
    }
    switch (act) {
      case Act::Bye: {
        log_->Warn("misbehaving: sending bye", {{"client_id", s->peer.ClientID}});
        protocol::Bye bye;
        bye.Reason = "tunneld was told to say bye";
        auto frame = protocol::NewFrame(bye);
        if (frame) {
          auto err = co_await writeControl(s, std::move(*frame));
          if (err) {
            co_return err;
          }
        }
        break;
      }
      case Act::GoAway:
        log_->Warn("misbehaving: sending GO_AWAY", {{"client_id", s->peer.ClientID}, {"code", f.GoAwayCode}});
        s->faults->InjectGoAway(f.GoAwayCode);
        break;
      case Act::Stall:
        log_->Warn("misbehaving: stalling the connection", {{"client_id", s->peer.ClientID}});
        s->faults->Stall();
        break;
      case Act::Drop:
        log_->Warn("misbehaving: dropping the connection", {{"client_id", s->peer.ClientID}});
        s->mux.Close();
        co_return base::New("connection dropped on purpose");
    }
  }
  co_return base::Error{};
}

Hub::Decision Hub::registerTunnel(const std::shared_ptr<Session>& s, const protocol::RegisterTunnel& req) {
  Decision d;
  d.rejected.ID = req.ID;
  auto reject = [&](std::string reason, std::string code) {
    d.rejected.Reason = std::move(reason);
    d.rejected.Code = std::move(code);
    return d;
  };
  const auto& f = opts_.Faults;
  if (s->faulty && !f.RejectTunnels.empty()) {
    return reject(f.RejectTunnels, "rejected");
  }
  if (s->faulty && f.RetryAfterSec > 0) {
    d.rejected.RetryAfterSec = f.RetryAfterSec;
    return reject("server busy; retry later", "retry_later");
  }
  if (req.ID.empty()) {
    return reject("tunnel id is required", "bad_request");
  }
  for (const auto& t : s->tunnels) {
    if (t->info.ID == req.ID) {
      return reject(fmt::format("tunnel id {} is already registered", base::Quote(req.ID)), "duplicate_id");
    }
  }
  if (req.LocalAddr.empty()) {
    return reject("local_addr is required", "bad_request");
  }
  if (s->tunnels.size() >= opts_.Tune.MaxTunnels) {
    return reject(fmt::format("at most {} tunnels per session", opts_.Tune.MaxTunnels), "too_many_tunnels");
  }
  if (req.Kind == protocol::kTunnelTCP) {
    return registerTCP(s, req);
  }
  if (req.Kind == protocol::kTunnelHTTP) {
    auto host = normalHost(req.PublicHost);
    if (!host) {
      return reject(fmt::format("invalid public_host {}", base::Quote(req.PublicHost)), "bad_host");
    }
    return registerHTTP(s, req, *host);
  }
  return reject(fmt::format("unknown tunnel kind {}", base::Quote(req.Kind)), "bad_kind");
}

int Hub::reservePort(Session& s) {
  if (s.reserved.size() >= kMaxReserved) {
    return 0;
  }
  std::error_code ec;
  auto acceptor = net::ListenTCP(ex_, net::Tcp::endpoint(publicBind_, 0), ec);
  const int port = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec || port == 0) {
    return 0;
  }
  s.reserved.emplace(port, std::move(acceptor));
  return port;
}

bool Hub::takeOver(const std::shared_ptr<Session>& holder, const Session& s) {
  if (!holder || holder->ended) {
    return true;
  }
  if (holder.get() == &s || holder->identity != s.identity) {
    return false;
  }
  log_->Warn("earlier session taken over", {{"client_id", s.peer.ClientID}, {"remote", holder->peer.RemoteAddr}});
  endSession(*holder, "taken over by a newer session");
  return true;
}

Hub::Decision Hub::registerTCP(const std::shared_ptr<Session>& s, const protocol::RegisterTunnel& req) {
  Decision d;
  d.rejected.ID = req.ID;
  const int port = req.PublicPort;
  auto rejectWithAlternate = [&](std::string reason, std::string code) {
    d.rejected.Reason = std::move(reason);
    d.rejected.Code = std::move(code);
    d.rejected.AlternatePublicPort = reservePort(*s);
    return d;
  };
  if (port < 1 || port > 65535) {
    return rejectWithAlternate(fmt::format("public port {} is out of range", port), "bad_port");
  }
  std::optional<net::Tcp::acceptor> acceptor;
  if (auto it = s->reserved.find(port); it != s->reserved.end()) {
    acceptor.emplace(std::move(it->second));
    s->reserved.erase(it);
  } else {
    if (s->faulty && opts_.Faults.SuggestAlternate) {
      return rejectWithAlternate(fmt::format("public port {} is not offered here", port), "port_unavailable");
    }
    if (auto held = ports_.find(port); held != ports_.end()) {
      if (!takeOver(held->second->session.lock(), *s)) {
        return rejectWithAlternate(fmt::format("public port {} is in use by another tunnel", port), "port_taken");
      }
    }
    std::error_code ec;
    const net::Tcp::endpoint ep(publicBind_, static_cast<std::uint16_t>(port));
    auto a = net::ListenTCP(ex_, ep, ec);
    if (ec) {
      return rejectWithAlternate(fmt::format("public port {} is not available: {}", port, ec.message()),
                                 "port_unavailable");
    }
    acceptor.emplace(std::move(a));
  }
  auto t = addTunnel(s, req);
  t->info.PublicPort = port;
  t->info.PublicAddr = net::JoinHostPort(publicBind_.to_string(), std::to_string(port));
  t->acceptor.emplace(std::move(*acceptor));
  ports_[port] = t;
  log_->Info("tunnel registered", {{"id", t->info.ID},
                                   {"kind", t->info.Kind},
                                   {"public", t->info.PublicAddr},
                                   {"local", t->info.LocalAddr},
                                   {"client_id", t->info.ClientID}});
  base::SpawnDetached(ex_, acceptPublic(shared_from_this(), t));
  d.accepted.emplace();
  d.accepted->ID = req.ID;
  d.accepted->PublicAddr = t->info.PublicAddr;
  return d;
}

std::string Hub::alternateHost(const std::string& host, const Session& s) const {
  const auto dot = host.find('.');
  const std::string first = host.substr(0, dot);
  const std::string rest = dot == std::string::npos ? "" : host.substr(dot);
  for (int n = 2; n < 10000; ++n) {
    const auto suffix = fmt::format("-{}", n);
    auto label = first.substr(0, 63 - suffix.size());
    while (!label.empty() && label.back() == '-') {
      label.pop_back();
    }
    auto candidate = label + suffix + rest;
    if (ValidHostName(candidate) && !hosts_.contains(candidate) && !s.suggestedHosts.contains(candidate)) {
      return candidate;
    }
  }
  return "";
}

Hub::Decision Hub::registerHTTP(const std::shared_ptr<Session>& s, const protocol::RegisterTunnel& req,
                                const std::string& host) {
  Decision d;
  d.rejected.ID = req.ID;
  auto rejectWithAlternate = [&](std::string reason, std::string code) {
    d.rejected.Reason = std::move(reason);
    d.rejected.Code = std::move(code);
    d.rejected.AlternatePublicHost = alternateHost(host, *s);
    s->suggestedHosts.insert(d.rejected.AlternatePublicHost);
    return d;
  };
  if (!http_) {
    d.rejected.Reason = "this server has no HTTP listener";
    d.rejected.Code = "http_disabled";
    return d;
  }
  if (s->faulty && opts_.Faults.SuggestAlternate && !s->suggestedHosts.contains(host)) {
    return rejectWithAlternate(fmt::format("public host {} is not offered here", host), "host_unavailable");
  }
  if (auto held = hosts_.find(host); held != hosts_.end()) {
    if (!takeOver(held->second->session.lock(), *s)) {
      return rejectWithAlternate(fmt::format("public host {} is in use by another tunnel", host), "host_taken");
    }
  }
  auto t = addTunnel(s, req);
  t->info.PublicHost = host;
  t->info.PublicAddr = httpPort_ == 80 ? "http://" + host : fmt::format("http://{}:{}", host, httpPort_);
  hosts_[host] = t;
  log_->Info("tunnel registered", {{"id", t->info.ID},
                                   {"kind", t->info.Kind},
                                   {"public", t->info.PublicAddr},
                                   {"local", t->info.LocalAddr},
                                   {"client_id", t->info.ClientID}});
  d.accepted.emplace();
  d.accepted->ID = req.ID;
  d.accepted->PublicAddr = t->info.PublicAddr;
  return d;
}

std::shared_ptr<Hub::Tunnel> Hub::addTunnel(const std::shared_ptr<Session>& s, const protocol::RegisterTunnel& req) {
  auto t = std::make_shared<Tunnel>();
  t->info.Serial = ++tunnelSerial_;
  t->info.ID = req.ID;
  t->info.Kind = req.Kind;
  t->info.LocalAddr = req.LocalAddr;
  t->info.ClientID = s->peer.ClientID;
  t->info.StartedAt = unixNow();
  t->session = s;
  s->tunnels.push_back(t);
  return t;
}

asio::awaitable<void> Hub::acceptPublic(std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t) {
  for (;;) {
    auto [ec, socket] = co_await t->acceptor->async_accept(kAsValue);
    if (t->released) {
      co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      // Out of descriptors and the like pass; pause instead of spinning.
      log_->Warn("accept", {{"tunnel", t->info.ID}, {"err", base::FromErrorCode(ec)}});
      asio::steady_timer pause(ex_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAsValue);
      continue;
    }
    auto visitor = net::Conn::FromTCP(std::move(socket));
    base::SpawnDetached(ex_, [](std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t,
                                std::unique_ptr<net::Conn> visitor) -> asio::awaitable<void> {
      auto stream = co_await self->openStream(t, ipOf(visitor->RemoteAddr()), "");
      if (!stream) {
        visitor->Close();
        co_return;
      }
      co_await self->relay(self, t, std::move(visitor), std::move(*stream));
    }(self, t, std::move(visitor)));
  }
}

asio::awaitable<base::Result<mux::StreamPtr>> Hub::openStream(std::shared_ptr<Tunnel> t, std::string remoteIP,
                                                              std::string head) {
  auto s = t->session.lock();
  if (!s || s->ended || t->released) {
    co_return std::unexpected(base::New("tunnel is gone"));
  }
  auto m = s->mux;
  s.reset();
  auto opened = co_await m.Open();
  if (!opened) {
    log_->Debug("open stream", {{"tunnel", t->info.ID}, {"err", opened.error()}});
    co_return std::unexpected(opened.error());
  }
  auto stream = std::move(*opened);
  protocol::NewStream header;
  header.TunnelID = t->info.ID;
  header.StreamID = std::to_string(stream->ID());
  header.RemoteIP = std::move(remoteIP);
  header.LocalAddr = t->info.LocalAddr;
  auto err = co_await protocol::WriteMessage(*stream, header);
  if (!err && !head.empty()) {
    err = co_await stream->Write(bytesOf(head));
    t->counter.AddIn(static_cast<std::int64_t>(head.size()));
  }
  if (err) {
    stream->Close();
    co_return std::unexpected(err);
  }
  log_->Debug("public connection",
              {{"tunnel", t->info.ID}, {"stream_id", header.StreamID}, {"remote_ip", header.RemoteIP}});
  co_return stream;
}

asio::awaitable<void> Hub::relay([[maybe_unused]] std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t,
                                 std::unique_ptr<net::Conn> visitor, mux::StreamPtr stream) {
  Closing closeStream{*stream};
  Closing closeVisitor{*visitor};
  auto s = t->session.lock();
  if (!s || s->ended) {
    co_return;
  }
  auto ctx = s->ctx;
  s.reset();
  ++t->connections;
  auto err = co_await net::ProxyWithCounter(ctx, *visitor, *stream, &t->counter);
  if (err && !base::IsCancellation(err)) {
    log_->Debug("public connection ended", {{"tunnel", t->info.ID}, {"err", err}});
  }
}

asio::awaitable<void> Hub::ServeHTTP() {
  if (!http_) {
    co_return;
  }
  auto self = shared_from_this();
  log_->Info("http listening", {{"addr", HTTPAddr()}});
  for (;;) {
    auto [ec, socket] = co_await http_->async_accept(kAsValue);
    if (closed_) {
      co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      log_->Warn("http accept", {{"err", base::FromErrorCode(ec)}});
      asio::steady_timer pause(ex_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAsValue);
      continue;
    }
    base::SpawnDetached(ex_, serveHTTPConn(self, std::move(socket)));
  }
}

asio::awaitable<void> Hub::serveHTTPConn(std::shared_ptr<Hub> self, net::Tcp::socket socket) {
  auto visitor = net::Conn::FromTCP(std::move(socket));
  const auto limit = opts_.Tune.MaxHeadSize;
  visitor->SetReadDeadline(base::Clock::now() + opts_.Tune.HeadTimeout);
  // Ends when the server closes, so an idle visitor cannot hold it up.
  auto closer = ctx_->OnDone([v = visitor.get()] { v->Close(); });
  struct Unhook {
    base::ContextPtr ctx;
    base::Context::CallbackId id;
    ~Unhook() { ctx->RemoveCallback(id); }
  } unhook{ctx_, closer};

  std::string head;
  std::size_t end = std::string::npos;
  std::array<std::byte, 4096> buf;
  while (end == std::string::npos) {
    auto n = co_await visitor->ReadSome(buf);
    if (!n) {
      if (base::IsTimeout(n.error())) {
        co_await respond(*visitor, 408, "Request Timeout", "tunneld: the request head took too long\n");
      } else {
        visitor->Close();
      }
      co_return;
    }
    const auto from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
    end = head.find("\r\n\r\n", from);
    if ((end == std::string::npos && head.size() > limit) || (end != std::string::npos && end > limit)) {
      co_await respond(*visitor, 431, "Request Header Fields Too Large", "tunneld: request head too large\n");
      co_return;
    }
  }
  const std::string_view headPart = std::string_view(head).substr(0, end + 2);
  const auto lineEnd = headPart.find("\r\n");
  const auto requestLine = headPart.substr(0, lineEnd);
  if (std::count(requestLine.begin(), requestLine.end(), ' ') != 2 ||
      !requestLine.substr(requestLine.rfind(' ') + 1).starts_with("HTTP/1.")) {
    co_await respond(*visitor, 400, "Bad Request", "tunneld: malformed request line\n");
    co_return;
  }
  auto host = HostOfRequest(headPart);
  if (!host) {
    co_await respond(*visitor, 400, "Bad Request", "tunneld: missing or invalid Host header\n");
    co_return;
  }
  auto it = hosts_.find(*host);
  if (it == hosts_.end()) {
    co_await respond(*visitor, 404, "Not Found", fmt::format("tunneld: no tunnel for {}\n", *host));
    co_return;
  }
  auto t = it->second;
  visitor->SetReadDeadline(base::kNoDeadline);
  auto stream = co_await openStream(t, ipOf(visitor->RemoteAddr()), std::move(head));
  if (!stream) {
    co_await respond(*visitor, 502, "Bad Gateway", fmt::format("tunneld: the tunnel for {} is not connected\n", *host));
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

ApiLive Hub::Live(std::string_view token) const {
  ApiLive live;
  if (token.empty()) {
    return live;
  }
  if (auto it = lastSeen_.find(token); it != lastSeen_.end()) {
    live.client_id = it->second.clientID;
    live.last_seen_at = it->second.at;
  }
  for (const auto& [n, s] : sessions_) {
    if (s->peer.Token != token) {
      continue;
    }
    live.client_id = s->peer.ClientID;
    for (const auto& t : s->tunnels) {
      if (t->released) {
        continue;
      }
      ApiTunnel at;
      at.id = t->info.Serial;
      at.kind = t->info.Kind;
      at.public_addr = t->info.PublicAddr;
      at.local_addr = t->info.LocalAddr;
      at.started_at = t->info.StartedAt;
      live.tunnels.push_back(std::move(at));
    }
  }
  return live;
}

}  // namespace devserver
