// tunneld's HTTPS endpoints: GET /api/me (who a token belongs to, whether it
// is revoked, which tunnels it has live) and GET /api/dashboard-link (a
// short-lived link to the web dashboard), both authorised by
// "Authorization: Bearer <token>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "base/context.h"
#include "base/error.h"
#include "devserver/http_front.h"
#include "devserver/options.h"

namespace devserver {

struct ApiTunnel {
  std::int64_t id = 0;
  std::string kind;  // "http" or "tcp"
  std::string publicAddr;
  std::string localAddr;
  std::int64_t startedAt = 0;  // seconds since the Unix epoch
};

struct ApiIdentity {
  std::string clientID;
  std::string clientName;
  std::string clientEmail;
  std::int64_t lastSeenAt = 0;  // seconds since the Unix epoch; 0: never
  bool revoked = false;         // the token is known but no longer admitted
  std::vector<ApiTunnel> tunnels;
};

// What the endpoints need from the rest of the server; called on the server's
// executor.
struct ApiBackend {
  // The identity behind a bearer token, or nullopt for a token the server
  // does not know.
  std::function<std::optional<ApiIdentity>(std::string_view token)> identify;
  // Start of dashboard links ("https://dash.example.test/d/"); empty: made
  // from the request's Host header as "https://<host>/dashboard/".
  std::string dashboardBase;
};

// Answers one request (pure; the connection handling is in ApiServer), with
// "Cache-Control: no-store":
// 200 with the identity or a link; 401 when the bearer token is missing or
// unknown; 403 for a dashboard link with a revoked token; 404 for other paths;
// 405 for methods other than GET.
net::http1::Response HandleApiRequest(std::string_view method, std::string_view target, std::string_view authorization,
                                      std::string_view host, const ApiBackend& backend);

// The HTTPS listener. Each connection carries one request.
class ApiServer {
 public:
  // Binds addr ("127.0.0.1:0") at once. Of tune, headTimeout bounds each
  // connection from the TLS handshake to the answer; maxHeadSize and
  // acceptRetryPause apply as they do to the HTTP router.
  static base::Result<std::unique_ptr<ApiServer>> Listen(asio::any_io_executor ex, const std::string& addr,
                                                         std::shared_ptr<asio::ssl::context> tls, ApiBackend backend,
                                                         Tuning tune = {});

  // The bound address, "127.0.0.1:43210".
  std::string Addr() const;

  // Accepts and serves connections until ctx ends or Close is called; then
  // returns success. Connections in progress finish on their own (each is
  // bounded by headTimeout). The server must outlive the coroutine.
  asio::awaitable<base::Error> Serve(base::ContextPtr ctx);
  void Close();

 private:
  ApiServer(asio::ip::tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls, ApiBackend backend, Tuning tune);

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<const ApiBackend> backend_;
  Tuning tune_;
};

// What the rest of tunneld knows about the client behind an accepted token:
// its identifier, when it was last seen and its registered tunnels. Without
// it, /api/me reports an identifier derived from the token and no tunnels.
struct ApiLive {
  std::string clientID;
  std::int64_t lastSeenAt = 0;
  std::vector<ApiTunnel> tunnels;
};
using ApiLiveLookup = std::function<ApiLive(std::string_view token)>;

// The endpoints' view of tunneld's settings: opts.tokens identify clients,
// opts.revokedTokens identify clients whose token is revoked; live (may be
// empty) adds what is known of connected clients.
ApiBackend BackendFromOptions(const Options& opts, ApiLiveLookup live = {});

// Starts the endpoints on opts.apiAddr with opts.tune, on the same
// certificate as the tunnel listener (tls; a self-signed one for opts.certNames when tls is null, as for
// a plain server), and writes the bound address to opts.apiAddrFile when set.
// Returns null when opts.apiAddr is empty. The caller serves it with Serve.
base::Result<std::unique_ptr<ApiServer>> StartApi(asio::any_io_executor ex, const Options& opts,
                                                  std::shared_ptr<asio::ssl::context> tls, ApiLiveLookup live = {});

}  // namespace devserver
