// Registering tunnels.
#include "engine/registration.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "halfmac/halfmac.h"
#include "protocol/frame.h"

namespace engine {

// Registers the tunnels of one session over the control stream, strictly in turn: a request goes
// out and its reply is read before the next tunnel is touched. RegisterTunnels builds each message
// from the configuration, filling in a derived host where an http tunnel has none, and hands it to
// registerOne, which talks to the server and records an acceptance in the status. Whatever frame
// arrives next is taken as the reply, so nothing else may read the control stream until
// RegisterTunnels has returned.
const base::Error ErrTunnelRejected = base::New("client: tunnel rejected");

// The text is copied out before inner is moved into causes; the other way round it would be read
// from a moved-from error.
base::Error RetryLater(base::Duration after, base::Error inner) {
  retryLaterError node;
  node.text = inner.Text();
  node.causes = {std::move(inner)};
  node.after = after;
  return base::Make(std::move(node));
}

namespace {

// One register_tunnel request and its reply; when the server refuses and
// suggests another public host (http) or port (tcp), one more request with it.
asio::awaitable<base::Error> registerOne(base::ByteStream& control, protocol::RegisterTunnel message,
                                         const std::string& localAddr, base::Duration timeout, base::Logger& log,
                                         RunStatus& status) {
  // At most two passes: mayRetry is true on the first and false on the second, so a second refusal
  // falls through to the error below even if it brings another suggestion.
  for (bool mayRetry = true;; mayRetry = false) {
    auto err = co_await protocol::WriteMessage(control, message);
    if (err) {
      co_return base::Wrap(err, "client: send register");
    }
    // A server that never answers must not stall the session for good: the
    // reply gets the same budget as the handshake.
    base::Ignore(control.SetReadDeadline(base::DeadlineAfter(timeout)));
    auto reply = co_await protocol::ReadFrame(control);
    // Cleared before the reply is looked at, so that no way out leaves a deadline on the stream,
    // which the control reader goes on using for the whole session.
    base::Ignore(control.SetReadDeadline(base::kNoDeadline));
    if (!reply) {
      co_return base::Wrap(reply.error(), "client: read register reply");
    }

    if (reply->Type == protocol::typeOf<protocol::TunnelAccepted>()) {
      protocol::TunnelAccepted accepted;
      if (auto derr = reply->Decode(accepted)) {
        co_return derr;
      }
      log.Info("tunnel registered", {{"id", accepted.ID}, {"public", accepted.PublicAddr}, {"local", localAddr}});
      // Recorded under the id that was sent, not the one in the reply, because the status finds
      // its entries by TunnelID. The address is moved only after the log line has used it.
      status.TunnelRegistered(message.ID, std::move(accepted.PublicAddr));
      co_return base::Error{};
    }
    if (reply->Type != protocol::typeOf<protocol::TunnelRejected>()) {
      co_return base::Errorf("client: unexpected reply type {}", base::Quote(reply->Type));
    }
    protocol::TunnelRejected rejected;
    if (auto derr = reply->Decode(rejected)) {
      co_return derr;
    }
    // One retry per tunnel and session, with what the server suggests.
    const bool http = message.Kind == protocol::kTunnelHTTP;
    // Only the alternate that fits the kind counts: an http refusal that names just a port is
    // final, and so is a refusal of any kind other than http and tcp.
    const bool suggested = http ? !rejected.AlternatePublicHost.empty()
                                : message.Kind == protocol::kTunnelTCP && rejected.AlternatePublicPort != 0;
    if (mayRetry && suggested) {
      if (http) {
        log.Warn("server suggested alternate public host; retrying", {{"tunnel", message.ID},
                                                                      {"requested", message.PublicHost},
                                                                      {"alternate", rejected.AlternatePublicHost},
                                                                      {"reason", rejected.Reason}});
        // Changes this message only. The configuration keeps the host it asked for, so the next
        // session requests that one first again.
        message.PublicHost = rejected.AlternatePublicHost;
      } else {
        log.Warn("server suggested alternate public port; retrying", {{"tunnel", message.ID},
                                                                      {"requested", message.PublicPort},
                                                                      {"alternate", rejected.AlternatePublicPort},
                                                                      {"reason", rejected.Reason}});
        message.PublicPort = rejected.AlternatePublicPort;
      }
      continue;
    }
    auto refusal = base::Wrapping(fmt::format("{}: {}: {}", ErrTunnelRejected.Text(), rejected.ID, rejected.Reason),
                                  {ErrTunnelRejected});
    // With RetryAfterSec 30 the refusal is wrapped to carry a wait of 30 seconds, its text
    // unchanged; with 0 it goes back plain.
    if (rejected.RetryAfterSec >= 1) {
      co_return RetryLater(std::chrono::seconds(rejected.RetryAfterSec), refusal);
    }
    co_return refusal;
  }
}

}  // namespace

asio::awaitable<base::Error> RegisterTunnels(base::ByteStream& control, const config::ClientConfig& cfg,
                                             base::Duration timeout, base::Logger& log, RunStatus& status) {
  for (std::size_t i = 0; i < cfg.Tunnels.size(); ++i) {
    const auto& t = cfg.Tunnels[i];
    protocol::RegisterTunnel msg;
    // Must be the same id the RunStatus constructor computed from the same list and index, or the
    // acceptance would find no entry to mark.
    msg.ID = TunnelID(t, i);
    msg.Kind = t.Kind;
    msg.PublicHost = t.PublicHost;
    msg.PublicPort = t.PublicPort;
    msg.LocalAddr = t.LocalAddr;
    if (msg.PublicHost.empty() && msg.Kind == protocol::kTunnelHTTP) {
      auto host = DerivePublicHost(cfg.PublicHostApex, msg.ID);
      if (!host) {
        co_return host.error();
      }
      msg.PublicHost = *host;
      log.Info("derived public host", {{"tunnel", msg.ID}, {"public_host", msg.PublicHost}});
    }
    // The address is passed from cfg, not from msg, which is moved away in the same call;
    // registerOne holds it by reference across its waits, so cfg must outlive them.
    auto err = co_await registerOne(control, std::move(msg), t.LocalAddr, timeout, log, status);
    if (err) {
      co_return err;
    }
  }
  co_return base::Error{};
}

// The id serves the error text only; the host is made from the label and apex alone.
base::Result<std::string> DerivePublicHost(const std::string& apex, const std::string& id) {
  if (apex.empty()) {
    return std::unexpected(
        base::Errorf("client: tunnel {} has no public_host and public_host_apex is unset", base::Quote(id)));
  }
  auto label = halfmac::Derive();
  if (!label) {
    return std::unexpected(base::Wrap(label.error(), "client: derive halfmac"));
  }
  return label->Subdomain(apex);
}

}  // namespace engine
