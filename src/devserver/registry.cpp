// Public ports and host names of tunnels, alternates and take-overs.
#include "devserver/registry.h"

#include <utility>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"
#include "devserver/http_front.h"
#include "devserver/hub.h"
#include "net/accept.h"
#include "net/dial.h"

namespace devserver {

namespace {

// Listeners held for alternates a session was offered; more are not offered.
constexpr std::size_t kMaxReserved = 8;

// Leaves accepted and tunnel empty, which is how a Decision says no. The alternate fields stay at
// their defaults; registerTCP and registerHTTP fill them in where an alternative makes sense.
Registry::Decision refusal(const std::string& id, std::string reason, std::string code) {
  return {.rejected = {.ID = id, .Reason = std::move(reason), .Code = std::move(code)}};
}

}  // namespace

// Only two values are copied out of opts, so it need not outlive the constructor.
Registry::Registry(asio::any_io_executor ex, const Options& opts, std::shared_ptr<base::Logger> log, EndSession end)
    : ex_(std::move(ex)),
      log_(std::move(log)),
      end_(std::move(end)),
      maxTunnels_(opts.tune.maxTunnels),
      suggestAlternate_(opts.faults.suggestAlternate) {}

// Until this runs httpPort_ is 0 and http tunnels are refused with http_disabled. A later call
// affects new registrations only: tunnels already placed keep their listener and publicAddr.
void Registry::SetPublic(asio::ip::address bind, std::uint16_t httpPort) {
  publicBind_ = bind;
  httpPort_ = httpPort;
}

// Checks what both kinds share, then hands over to the method for the kind. Nothing is changed
// before that, so a refusal here leaves the session and the maps as they were and carries no
// alternate.
Registry::Decision Registry::Register(const std::shared_ptr<ClientSession>& s, const protocol::RegisterTunnel& req) {
  if (req.ID.empty()) {
    return refusal(req.ID, "tunnel id is required", "bad_request");
  }
  // Ids need to be unique within one session only; two clients may both use the same one.
  for (const auto& t : s->tunnels) {
    if (t->info.id == req.ID) {
      return refusal(req.ID, fmt::format("tunnel id {} is already registered", base::Quote(req.ID)), "duplicate_id");
    }
  }
  if (req.LocalAddr.empty()) {
    return refusal(req.ID, "local_addr is required", "bad_request");
  }
  if (s->tunnels.size() >= maxTunnels_) {
    return refusal(req.ID, fmt::format("at most {} tunnels per session", maxTunnels_), "too_many_tunnels");
  }
  if (req.Kind == protocol::kTunnelTCP) {
    return registerTCP(s, req);
  }
  if (req.Kind == protocol::kTunnelHTTP) {
    auto host = NormalHost(req.PublicHost);
    if (!host) {
      return refusal(req.ID, fmt::format("invalid public_host {}", base::Quote(req.PublicHost)), "bad_host");
    }
    return registerHTTP(s, req, *host);
  }
  return refusal(req.ID, fmt::format("unknown tunnel kind {}", base::Quote(req.Kind)), "bad_kind");
}

// Binding to port 0 lets the system pick a free port. The open acceptor is kept in s.reserved, so
// no other process or session can grab the port between the offer and the client's next request.
// After eight unclaimed offers the answer is 0, no alternate.
int Registry::reservePort(ClientSession& s) {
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

// True means the caller may claim the slot. A null or ended holder left only a stale map entry
// behind. The same session, or one with another identity, keeps what it has. Otherwise end_ must
// have closed the old listener by the time it returns, because registerTCP binds the same port
// right afterwards.
bool Registry::takeOver(const std::shared_ptr<ClientSession>& holder, const ClientSession& s) {
  if (!holder || holder->ended) {
    return true;
  }
  if (holder.get() == &s || holder->identity != s.identity) {
    return false;
  }
  log_->Warn("earlier session taken over", {{"client_id", s.peer.clientID}, {"remote", holder->peer.remoteAddr}});
  end_(*holder, "taken over by a newer session");
  return true;
}

Registry::Decision Registry::registerTCP(const std::shared_ptr<ClientSession>& s, const protocol::RegisterTunnel& req) {
  const int port = req.PublicPort;
  // Each refusal made through this lambda tries to hold one more listener for the session, even
  // when the requested port was out of range.
  auto refuse = [&](std::string reason, std::string code) {
    auto d = refusal(req.ID, std::move(reason), std::move(code));
    d.rejected.AlternatePublicPort = reservePort(*s);
    return d;
  };
  if (port < 1 || port > 65535) {
    return refuse(fmt::format("public port {} is out of range", port), "bad_port");
  }
  std::optional<net::Tcp::acceptor> acceptor;
  // A port offered earlier is claimed by moving its listener out, with no second bind. Say a
  // request for 8080 was refused with alternate 50123: asking for 50123 lands here, skips the
  // fault and the ports_ lookup, and frees one of the eight reserved places.
  if (auto it = s->reserved.find(port); it != s->reserved.end()) {
    acceptor.emplace(std::move(it->second));
    s->reserved.erase(it);
  } else {
    if (s->faulty && suggestAlternate_) {
      return refuse(fmt::format("public port {} is not offered here", port), "port_unavailable");
    }
    if (auto held = ports_.find(port); held != ports_.end()) {
      if (!takeOver(held->second->session.lock(), *s)) {
        return refuse(fmt::format("public port {} is in use by another tunnel", port), "port_taken");
      }
    }
    std::error_code ec;
    auto a = net::ListenTCP(ex_, net::Tcp::endpoint(publicBind_, static_cast<std::uint16_t>(port)), ec);
    if (ec) {
      return refuse(fmt::format("public port {} is not available: {}", port, ec.message()), "port_unavailable");
    }
    acceptor.emplace(std::move(a));
  }
  // The tunnel is added only once its listener is open, so a failed bind leaves no half-placed
  // tunnel in the session.
  auto t = addTunnel(s, req);
  t->info.publicPort = port;
  t->info.publicAddr = base::JoinHostPort(publicBind_.to_string(), std::to_string(port));
  t->acceptor.emplace(std::move(*acceptor));
  ports_[port] = t;
  return accepted(std::move(t));
}

// Numbers the first label and keeps the rest: demo.example.com gives demo-2.example.com, then
// demo-3 if that is registered or was already suggested to this session. Unlike a port, a
// suggested host is not held, as hosts_ is not touched. Returns an empty string when no number up
// to 9999 fits.
std::string Registry::alternateHost(const std::string& host, const ClientSession& s) const {
  const auto dot = host.find('.');
  const std::string first = host.substr(0, dot);
  const std::string rest = dot == std::string::npos ? "" : host.substr(dot);
  for (int n = 2; n < 10000; ++n) {
    const auto suffix = fmt::format("-{}", n);
    // A DNS label has at most 63 characters, so the label is cut to make room: with "-2" at most
    // 61 remain. Hyphens left at the end are dropped, so that "my-" becomes "my-2" and not
    // "my--2".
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

Registry::Decision Registry::registerHTTP(const std::shared_ptr<ClientSession>& s, const protocol::RegisterTunnel& req,
                                          const std::string& host) {
  auto refuse = [&](std::string reason, std::string code) {
    auto d = refusal(req.ID, std::move(reason), std::move(code));
    d.rejected.AlternatePublicHost = alternateHost(host, *s);
    s->suggestedHosts.insert(d.rejected.AlternatePublicHost);
    return d;
  };
  if (httpPort_ == 0) {
    // Uses plain refusal, since no other host name would help without a listener.
    return refusal(req.ID, "this server has no HTTP listener", "http_disabled");
  }
  // The faulty session gets through once it asks for a host suggested to it, which is why refuse
  // records each suggestion.
  if (s->faulty && suggestAlternate_ && !s->suggestedHosts.contains(host)) {
    return refuse(fmt::format("public host {} is not offered here", host), "host_unavailable");
  }
  if (auto held = hosts_.find(host); held != hosts_.end()) {
    if (!takeOver(held->second->session.lock(), *s)) {
      return refuse(fmt::format("public host {} is in use by another tunnel", host), "host_taken");
    }
  }
  auto t = addTunnel(s, req);
  t->info.publicHost = host;
  t->info.publicAddr = httpPort_ == 80 ? "http://" + host : fmt::format("http://{}:{}", host, httpPort_);
  hosts_[host] = t;
  return accepted(std::move(t));
}

// The session owns the tunnel through its list while the tunnel refers back through a weak
// pointer, so the two don't keep each other alive. Serials start at 1 and go up across all
// sessions.
std::shared_ptr<Tunnel> Registry::addTunnel(const std::shared_ptr<ClientSession>& s,
                                            const protocol::RegisterTunnel& req) {
  auto t = std::make_shared<Tunnel>();
  t->info.serial = ++serial_;
  t->info.id = req.ID;
  t->info.kind = req.Kind;
  t->info.localAddr = req.LocalAddr;
  t->info.clientID = s->peer.clientID;
  t->info.startedAt = UnixNow();
  t->session = s;
  s->tunnels.push_back(t);
  return t;
}

Registry::Decision Registry::accepted(std::shared_ptr<Tunnel> t) {
  log_->Info("tunnel registered", {{"id", t->info.id},
                                   {"kind", t->info.kind},
                                   {"public", t->info.publicAddr},
                                   {"local", t->info.localAddr},
                                   {"client_id", t->info.clientID}});
  // Braced initializers run in order, so the id and address are copied before t is moved away.
  return {.accepted = protocol::TunnelAccepted{.ID = t->info.id, .PublicAddr = t->info.publicAddr},
          .tunnel = std::move(t)};
}

// May be called again for the same session: released tunnels are skipped and the reserved map is
// empty by then. The tunnels stay in s.tunnels.
void Registry::Release(ClientSession& s) {
  for (auto& t : s.tunnels) {
    release(*t);
  }
  for (auto& [port, acceptor] : s.reserved) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  s.reserved.clear();
}

void Registry::release(Tunnel& t) {
  if (t.released) {
    return;
  }
  t.released = true;
  if (t.info.kind == protocol::kTunnelTCP) {
    // The slot is erased only if it still points to this tunnel. A newer one may have replaced a
    // stale entry, and erasing by port alone would drop the newer registration.
    if (auto it = ports_.find(t.info.publicPort); it != ports_.end() && it->second.get() == &t) {
      ports_.erase(it);
    }
    if (t.acceptor) {
      std::error_code ignored;
      t.acceptor->close(ignored);
    }
  } else if (auto it = hosts_.find(t.info.publicHost); it != hosts_.end() && it->second.get() == &t) {
    hosts_.erase(it);
  }
  log_->Info("tunnel closed", {{"id", t.info.id},
                               {"public", t.info.publicAddr},
                               {"connections", t.connections},
                               {"bytes_in", t.counter.BytesIn()},
                               {"bytes_out", t.counter.BytesOut()}});
}

// Looks for an exact match. Keys have the form NormalHost returned at registration, so host has to
// be normalized the same way.
std::shared_ptr<Tunnel> Registry::ForHost(const std::string& host) const {
  auto it = hosts_.find(host);
  return it == hosts_.end() ? nullptr : it->second;
}

}  // namespace devserver
