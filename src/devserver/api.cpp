// tunneld's HTTPS endpoints.
#include "devserver/api.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "net/accept.h"
#include "net/conn.h"
#include "net/conn_cert.h"
#include "net/dial.h"

namespace devserver {
namespace {

using asio::experimental::awaitable_operators::operator||;
using Json = nlohmann::ordered_json;
constexpr auto kAsValue = asio::experimental::as_tuple(asio::use_awaitable);

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "";
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The token of "Bearer <token>" (scheme in any case), or empty.
std::string_view bearerToken(std::string_view authorization) {
  authorization = trimBlanks(authorization);
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      !iequals(authorization.substr(0, kScheme.size()), kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t')) {
    return {};
  }
  return trimBlanks(authorization.substr(kScheme.size()));
}

ApiResponse jsonResponse(int status, const Json& body) {
  return ApiResponse{status, "application/json", body.dump() + "\n"};
}

ApiResponse textResponse(int status, std::string text) {
  return ApiResponse{status, "text/plain; charset=utf-8", std::move(text)};
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char b : raw) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

Json meBody(const ApiIdentity& id) {
  // Every key but "ok" is left out when empty; tunnel keys are always there.
  Json j;
  j["ok"] = true;
  if (!id.client_id.empty()) {
    j["client_id"] = id.client_id;
  }
  if (!id.client_name.empty()) {
    j["client_name"] = id.client_name;
  }
  if (!id.client_email.empty()) {
    j["client_email"] = id.client_email;
  }
  if (id.last_seen_at != 0) {
    j["last_seen_at"] = id.last_seen_at;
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
      e["public_addr"] = t.public_addr;
      e["local_addr"] = t.local_addr;
      e["started_at"] = t.started_at;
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
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') {
      return false;
    }
  }
  return true;
}

std::string serialize(const ApiResponse& r) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      r.status, reasonPhrase(r.status), r.content_type, r.body.size(), r.body);
}

struct RequestHead {
  std::string method;
  std::string target;
  std::string authorization;
  std::string host;
};

std::optional<RequestHead> parseHead(std::string_view head) {
  auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = head.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  RequestHead r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    auto e = rest.find("\r\n");
    if (e == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view h = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::nullopt;
    }
    std::string_view name = h.substr(0, colon);
    std::string_view value = trimBlanks(h.substr(colon + 1));
    if (iequals(name, "authorization") && r.authorization.empty()) {
      r.authorization = std::string(value);
    } else if (iequals(name, "host") && r.host.empty()) {
      r.host = std::string(value);
    }
  }
  return r;
}

asio::awaitable<void> writeAndClose(net::Conn& conn, const ApiResponse& resp) {
  std::string out = serialize(resp);
  co_await conn.Write(std::as_bytes(std::span(out.data(), out.size())));
  conn.Close();
}

// One connection, one request; every step is bounded by the settings.
asio::awaitable<void> serveConn(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                std::shared_ptr<const ApiBackend> backend, ApiSettings settings) {
  auto accepted = co_await net::AcceptTLS(std::move(socket), tls, settings.request_timeout);
  if (!accepted) {
    co_return;
  }
  std::unique_ptr<net::Conn> conn = std::move(*accepted);
  conn->SetDeadline(base::Clock::now() + settings.request_timeout);
  std::string head;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto end = head.find("\r\n\r\n");
    std::size_t used = end == std::string::npos ? head.size() : end + 4;
    if (used > settings.max_request_head) {
      co_await writeAndClose(*conn, textResponse(431, "request head too large\n"));
      co_return;
    }
    if (end != std::string::npos) {
      break;
    }
    auto n = co_await conn->ReadSome(buf);
    if (!n) {
      conn->Close();
      co_return;
    }
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto req = parseHead(head);
  if (!req) {
    co_await writeAndClose(*conn, textResponse(400, "malformed request\n"));
    co_return;
  }
  auto resp = HandleApiRequest(req->method, req->target, req->authorization, req->host, *backend);
  co_await writeAndClose(*conn, resp);
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool listed(const std::vector<std::string>& tokens, std::string_view t) {
  bool found = false;
  for (const auto& k : tokens) {
    found = sameText(k, t) || found;  // no early exit: the time says nothing
  }
  return found;
}

// A stable identifier that does not give the token away.
std::string idFromToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string out = "client-";
  for (int i = 0; i < 6; i++) {
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

}  // namespace

ApiBackend BackendFromOptions(const Options& opts, ApiLiveLookup live) {
  ApiBackend b;
  b.identify = [tokens = opts.Tokens, revoked = opts.RevokedTokens,
                live = std::move(live)](std::string_view token) -> std::optional<ApiIdentity> {
    bool ok = listed(tokens, token);
    bool gone = !ok && listed(revoked, token);
    if (!ok && !gone) {
      return std::nullopt;
    }
    ApiIdentity id;
    id.revoked = gone;
    id.client_name = "tunneld client";
    if (live) {
      ApiLive l = live(token);
      id.client_id = std::move(l.client_id);
      id.last_seen_at = l.last_seen_at;
      id.tunnels = std::move(l.tunnels);
    }
    if (id.client_id.empty()) {
      id.client_id = idFromToken(token);
    }
    return id;
  };
  return b;
}

base::Result<std::unique_ptr<ApiServer>> StartApi(asio::any_io_executor ex, const Options& opts,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  ApiLiveLookup live) {
  if (opts.ApiAddr.empty()) {
    return std::unique_ptr<ApiServer>();
  }
  if (!tls) {
    net::CertificateRequest req;
    req.Names = opts.CertNames;
    auto made = net::MakeCertificate(req);
    if (!made) {
      return std::unexpected(base::Wrap(made.error(), "api: self-signed certificate"));
    }
    auto ctx = net::NewServerTLSContext(made->CertPEM, made->KeyPEM);
    if (!ctx) {
      return std::unexpected(base::Wrap(ctx.error(), "api"));
    }
    tls = std::move(*ctx);
  }
  auto srv = ApiServer::Listen(ex, opts.ApiAddr, std::move(tls),
                               BackendFromOptions(opts, std::move(live)));
  if (!srv) {
    return std::unexpected(srv.error());
  }
  if (!opts.ApiAddrFile.empty()) {
    std::ofstream out(opts.ApiAddrFile, std::ios::binary | std::ios::trunc);
    out << (*srv)->Addr() << "\n";
    if (!out.flush()) {
      return std::unexpected(base::Errorf("api: write {}", opts.ApiAddrFile));
    }
  }
  return srv;
}

ApiResponse HandleApiRequest(std::string_view method, std::string_view target,
                             std::string_view authorization, std::string_view host,
                             const ApiBackend& backend) {
  std::string_view path = target.substr(0, target.find('?'));
  bool me = path == "/api/me";
  bool link = path == "/api/dashboard-link";
  if (!me && !link) {
    return jsonResponse(404, Json{{"ok", false}, {"error", "not found"}});
  }
  if (method != "GET") {
    return jsonResponse(405, Json{{"ok", false}, {"error", "method not allowed"}});
  }
  std::string_view token = bearerToken(authorization);
  std::optional<ApiIdentity> id;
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
  std::string base = backend.dashboard_base;
  if (base.empty()) {
    base = fmt::format("https://{}/dashboard/", plainHost(host) ? host : "localhost");
  }
  return jsonResponse(200, Json{{"ok", true}, {"url", base + randomHex(16)}});
}

ApiServer::ApiServer(asio::ip::tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                     ApiBackend backend, ApiSettings settings)
    : acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      backend_(std::make_shared<const ApiBackend>(std::move(backend))),
      settings_(settings) {}

base::Result<std::unique_ptr<ApiServer>> ApiServer::Listen(asio::any_io_executor ex,
                                                          const std::string& addr,
                                                          std::shared_ptr<asio::ssl::context> tls,
                                                          ApiBackend backend, ApiSettings settings) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) {
    return std::unexpected(base::Wrap(hp.error(), "api: listen"));
  }
  std::error_code ec;
  auto ip = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) {
    return std::unexpected(base::Errorf("api: listen {}: not an IP address", addr));
  }
  int port = 0;
  auto [ptr, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (perr != std::errc{} || ptr != hp->second.data() + hp->second.size() || port < 0 ||
      port > 65535) {
    return std::unexpected(base::Errorf("api: listen {}: bad port", addr));
  }
  const asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto acceptor = net::ListenTCP(ex, ep, ec);
  if (ec) {
    return std::unexpected(base::Wrap(base::FromErrorCode(ec), fmt::format("api: listen {}", addr)));
  }
  return std::unique_ptr<ApiServer>(
      new ApiServer(std::move(acceptor), std::move(tls), std::move(backend), settings));
}

std::string ApiServer::Addr() const {
  std::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? std::string() : net::EndpointText(ep);
}

void ApiServer::Close() {
  std::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<base::Error> ApiServer::Serve(base::ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  while (!ctx->IsDone() && acceptor_.is_open()) {
    auto winner = co_await (acceptor_.async_accept(kAsValue) || ctx->Done());
    if (winner.index() == 1) {
      break;
    }
    auto [ec, socket] = std::move(std::get<0>(winner));
    if (ec) {
      if (!acceptor_.is_open()) {
        break;
      }
      // A failed accept (out of descriptors, aborted handshake) is not the
      // end; pause briefly so a lasting one does not spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await (pause.async_wait(kAsValue) || ctx->Done());
      continue;
    }
    base::SpawnDetached(ex, serveConn(std::move(socket), tls_, backend_, settings_));
  }
  Close();
  co_return base::Error{};
}

}  // namespace devserver
