// tunneld's HTTPS endpoints.
#include "devserver/api.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <fstream>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/host_port.h"
#include "devserver/server.h"
#include "net/accept.h"
#include "net/conn.h"
#include "net/conn_cert.h"
#include "net/dial.h"

namespace devserver {
namespace {

using Json = nlohmann::ordered_json;

// Json keeps insertion order, so "ok" comes first in the bodies built here; each ends in a line
// feed.
net::http1::Response jsonResponse(int status, const Json& body) {
  return {.status = status, .contentType = "application/json", .body = body.dump() + "\n", .noStore = true};
}

net::http1::Response textResponse(int status, std::string text) {
  return {.status = status, .body = std::move(text), .noStore = true};
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char b : raw) {
    // Two digits per byte, zero-padded: byte 0x0a gives 0a, so 16 bytes make 32 characters.
    out += fmt::format("{:02x}", b);
  }
  return out;
}

Json meBody(const ApiIdentity& id) {
  // Every key but "ok" is left out when empty; tunnel keys are always there.
  Json j;
  j["ok"] = true;
  if (!id.clientID.empty()) {
    j["client_id"] = id.clientID;
  }
  if (!id.clientName.empty()) {
    j["client_name"] = id.clientName;
  }
  if (!id.clientEmail.empty()) {
    j["client_email"] = id.clientEmail;
  }
  if (id.lastSeenAt != 0) {
    j["last_seen_at"] = id.lastSeenAt;
  }
  if (id.revoked) {
    j["revoked"] = true;
  }
  if (!id.tunnels.empty()) {
    Json list = Json::array();
    for (const auto& t : id.tunnels) {
      Json e;
      e["id"] = t.id;
      e["kind"] = t.kind;
      e["public_addr"] = t.publicAddr;
      e["local_addr"] = t.localAddr;
      e["started_at"] = t.startedAt;
      list.push_back(std::move(e));
    }
    j["tunnels"] = std::move(list);
  }
  return j;
}

// A Host header fit to be put into a link: printable, no blanks or slashes.
bool plainHost(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  for (unsigned char c : host) {
    // Rejects blanks, control characters and bytes outside ASCII. A slash, ? or # would end the
    // host part of the link early, and @ would turn what precedes it into user information. A
    // colon passes, so localhost:8443 keeps its port.
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') {
      return false;
    }
  }
  return true;
}

// One connection, one request; every step is bounded by headTimeout.
asio::awaitable<void> serveConn(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                std::shared_ptr<const ApiBackend> backend, Tuning tune) {
  // The coroutine runs detached, so it takes its arguments by value; the shared pointers keep the
  // TLS context and backend alive for as long as the connection is served.
  auto accepted = co_await net::AcceptTLS(std::move(socket), tls, tune.headTimeout);
  if (!accepted) {
    co_return;
  }
  std::unique_ptr<net::Conn> conn = std::move(*accepted);
  // One deadline, set once for reading and answering, so a peer sending byte by byte does not
  // stretch it. The handshake had its own headTimeout before.
  base::Ignore(conn->SetDeadline(base::Clock::now() + tune.headTimeout));
  auto head = co_await net::http1::ReadHead(*conn, tune.maxHeadSize);
  if (!head) {
    // Among read failures only an oversized head gets an answer; after the others the connection
    // is just closed.
    if (base::Is(head.error(), net::http1::ErrHeadTooLarge)) {
      const auto tooLarge = textResponse(431, "request head too large\n");
      co_await net::http1::Respond(*conn, tooLarge);
    }
    base::Ignore(conn->Close());
    co_return;
  }
  auto req = net::http1::ParseRequestHead(*head);
  const auto resp = req ? HandleApiRequest(req->method, req->target, req->Header("authorization").value_or(""),
                                           req->Header("host").value_or(""), *backend)
                        : textResponse(400, "malformed request\n");
  co_await net::http1::Respond(*conn, resp);
}

// A stable identifier that does not give the token away.
std::string idFromToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string out = "client-";
  // Six digest bytes give twelve hex digits. The same token gives the same id in every run, as
  // nothing but the token goes in.
  for (int i = 0; i < 6; i++) {
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

}  // namespace

// The token lists are copied into the closure, so the backend does not depend on opts living on.
// dashboardBase is not set here; when it is empty, HandleApiRequest builds links from the Host
// header.
ApiBackend BackendFromOptions(const Options& opts, ApiLiveLookup live) {
  ApiBackend b;
  b.identify = [tokens = opts.tokens, revoked = opts.revokedTokens,
                live = std::move(live)](std::string_view token) -> std::optional<ApiIdentity> {
    bool ok = TokenListed(tokens, token);
    // A token on both lists counts as active. A revoked one still gets an identity, so /api/me can
    // report it and the link endpoint can answer 403 instead of 401.
    bool gone = !ok && TokenListed(revoked, token);
    if (!ok && !gone) {
      return std::nullopt;
    }
    ApiIdentity id;
    id.revoked = gone;
    id.clientName = "tunneld client";
    if (live) {
      ApiLive l = live(token);
      id.clientID = std::move(l.clientID);
      id.lastSeenAt = l.lastSeenAt;
      id.tunnels = std::move(l.tunnels);
    }
    if (id.clientID.empty()) {
      id.clientID = idFromToken(token);
    }
    return id;
  };
  return b;
}

// With no apiAddr this succeeds with a null pointer, so callers must test the pointer as well as
// the result.
base::Result<std::unique_ptr<ApiServer>> StartApi(asio::any_io_executor ex, const Options& opts,
                                                  std::shared_ptr<asio::ssl::context> tls, ApiLiveLookup live) {
  if (opts.apiAddr.empty()) {
    return std::unique_ptr<ApiServer>();
  }
  if (!tls) {
    net::CertificateRequest req;
    req.names = opts.certNames;
    auto made = net::MakeCertificate(req);
    if (!made) {
      return std::unexpected(base::Wrap(made.error(), "api: self-signed certificate"));
    }
    auto ctx = net::NewServerTLSContext(made->certPEM, made->keyPEM);
    if (!ctx) {
      return std::unexpected(base::Wrap(ctx.error(), "api"));
    }
    tls = std::move(*ctx);
  }
  auto srv = ApiServer::Listen(ex, opts.apiAddr, std::move(tls), BackendFromOptions(opts, std::move(live)), opts.tune);
  if (!srv) {
    return std::unexpected(srv.error());
  }
  if (!opts.apiAddrFile.empty()) {
    std::ofstream out(opts.apiAddrFile, std::ios::binary | std::ios::trunc);
    // Written after the listener is bound and taken from it rather than from the option, so a port
    // chosen by the system shows up here.
    out << (*srv)->Addr() << "\n";
    // The flush brings out buffered write errors; a file that could not be opened fails here too.
    // The error return then destroys the server just started.
    if (!out.flush()) {
      return std::unexpected(base::Errorf("api: write {}", opts.apiAddrFile));
    }
  }
  return srv;
}

// Path and method are judged before the token, so an unknown path gets 404 whatever the
// credentials. /api/me reports token failures as JSON, the link endpoint as plain text.
net::http1::Response HandleApiRequest(std::string_view method, std::string_view target, std::string_view authorization,
                                      std::string_view host, const ApiBackend& backend) {
  std::string_view path = target.substr(0, target.find('?'));
  bool me = path == "/api/me";
  bool link = path == "/api/dashboard-link";
  if (!me && !link) {
    return jsonResponse(404, Json{{"ok", false}, {"error", "not found"}});
  }
  if (method != "GET") {
    return jsonResponse(405, Json{{"ok", false}, {"error", "method not allowed"}});
  }
  std::string_view token = BearerToken(authorization);
  std::optional<ApiIdentity> id;
  // An unset identify leaves id empty, so a token is then answered as invalid.
  if (!token.empty() && backend.identify) {
    id = backend.identify(token);
  }
  if (me) {
    if (token.empty()) {
      return jsonResponse(401, Json{{"ok", false}, {"error", "missing bearer token"}});
    }
    if (!id) {
      return jsonResponse(401, Json{{"ok", false}, {"error", "invalid token"}});
    }
    return jsonResponse(200, meBody(*id));
  }
  if (token.empty()) {
    return textResponse(401, "missing bearer token\n");
  }
  if (!id) {
    return textResponse(401, "invalid token\n");
  }
  if (id->revoked) {
    return textResponse(403, "token revoked\n");
  }
  std::string base = backend.dashboardBase;
  if (base.empty()) {
    // A Host header that fails plainHost is replaced by localhost rather than copied into the
    // link.
    base = fmt::format("https://{}/dashboard/", plainHost(host) ? host : "localhost");
  }
  return jsonResponse(200, Json{{"ok", true}, {"url", base + randomHex(16)}});
}

ApiServer::ApiServer(asio::ip::tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls, ApiBackend backend,
                     Tuning tune)
    : acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      backend_(std::make_shared<const ApiBackend>(std::move(backend))),
      tune_(std::move(tune)) {}

base::Result<std::unique_ptr<ApiServer>> ApiServer::Listen(asio::any_io_executor ex, const std::string& addr,
                                                           std::shared_ptr<asio::ssl::context> tls, ApiBackend backend,
                                                           Tuning tune) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) {
    return std::unexpected(base::Wrap(hp.error(), "api: listen"));
  }
  std::error_code ec;
  // An empty host, as in :8443, means every IPv4 interface.
  auto ip = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) {
    return std::unexpected(base::Errorf("api: listen {}: not an IP address", addr));
  }
  int port = 0;
  auto [ptr, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The end pointer must reach the end of the text, or 80x would pass as 80. Port 0 is allowed and
  // lets the system choose one.
  if (perr != std::errc{} || ptr != hp->second.data() + hp->second.size() || port < 0 || port > 65535) {
    return std::unexpected(base::Errorf("api: listen {}: bad port", addr));
  }
  const asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto acceptor = net::ListenTCP(ex, ep, ec);
  if (ec) {
    return std::unexpected(base::Wrap(base::FromErrorCode(ec), fmt::format("api: listen {}", addr)));
  }
  return std::unique_ptr<ApiServer>(
      new ApiServer(std::move(acceptor), std::move(tls), std::move(backend), std::move(tune)));
}

std::string ApiServer::Addr() const { return ListenerAddr(acceptor_); }

void ApiServer::Close() {
  std::error_code ec;
  // The overload with ec does not throw, so closing an acceptor that is already closed raises
  // nothing.
  acceptor_.close(ec);
}

asio::awaitable<base::Error> ApiServer::Serve(base::ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  co_await AcceptLoop(acceptor_, ctx, tune_.acceptRetryPause, [&](asio::ip::tcp::socket socket) {
    // Each connection gets copies, so it can outlast this call; Serve does not wait for
    // connections still running when the loop ends.
    base::SpawnDetached(ex, serveConn(std::move(socket), tls_, backend_, tune_));
  });
  Close();
  co_return base::Error{};
}

}  // namespace devserver
