// tunneld's server: the listener, TLS, and the server half of the handshake.
// What happens on an authenticated connection is left to a hook, so later
// stages (the multiplexer, registration, public listeners) plug in there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "devserver/options.h"
#include "net/conn.h"

namespace devserver {

// The client behind an authenticated connection.
struct Peer {
  std::string clientID{};
  std::string clientVersion{};
  std::string remoteAddr{};
  // The token it presented; empty when it signed with the shared secret.
  // Never log it.
  std::string token{};
};

// Binds a listener on addr ("host:port", resolved); errors begin with what,
// "tunneld: listen" giving "tunneld: listen on ADDR: address already in use".
base::Result<net::Tcp::acceptor> ListenOn(const asio::any_io_executor& ex, const std::string& addr,
                                          std::string_view what);

// The address a listener is bound to ("127.0.0.1:7443"), or empty.
std::string ListenerAddr(const net::Tcp::acceptor& acceptor);

// Accepts connections until the acceptor is closed, ctx ends or this is
// cancelled, handing each to onConn. A failed accept (out of descriptors and
// the like) goes to onError (may be empty) and is followed by a pause, so
// that a lasting one does not spin. The acceptor must outlive the coroutine.
asio::awaitable<void> AcceptLoop(net::Tcp::acceptor& acceptor, base::ContextPtr ctx, base::Duration pause,
                                 std::function<void(net::Tcp::socket)> onConn,
                                 std::function<void(const std::error_code&)> onError = {});

// Whether t is one of tokens, compared in constant time.
bool TokenListed(const std::vector<std::string>& tokens, std::string_view t);

// Runs for each authenticated connection and owns it from then on. Its
// coroutine is cancelled when the server closes.
using AuthenticatedHook = std::function<asio::awaitable<void>(std::unique_ptr<net::Conn>, Peer)>;

class Server {
 public:
  Server(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Prepares TLS (making a self-signed certificate when none was given) and
  // binds the listener. Call once, before Serve.
  base::Error Listen();
  // The bound address ("127.0.0.1:7443"), once listening.
  std::string Addr() const;
  // The served certificate (PEM); empty for a plain server.
  const std::string& CertificatePEM() const { return certPEM_; }
  // The TLS context of the listener (null for a plain server), for other
  // listeners that serve the same certificate.
  std::shared_ptr<asio::ssl::context> TLSContext() const { return tls_; }

  // Replaces what is done with authenticated connections. Without a hook a
  // connection is held open, its input discarded, until the client leaves.
  void OnAuthenticated(AuthenticatedHook hook) { hook_ = std::move(hook); }

  // Accepts connections until Close, each handled by its own coroutine, and
  // returns once every one of them has ended. The Server must outlive it.
  asio::awaitable<void> Serve();
  // Stops accepting and ends every connection. Safe to call more than once.
  void Close();

  // Connections being handled now (handshake or hook).
  int Active() const { return active_; }

 private:
  asio::awaitable<void> handleConnection(net::Tcp::socket socket);
  asio::awaitable<void> serveConnection(net::Tcp::socket socket, std::string remote);
  // The server half of the handshake; the Peer on success. Writes the refusal
  // itself where there is one to write.
  asio::awaitable<base::Result<Peer>> authenticate(net::Conn& conn, const std::string& remote);
  // Reads and drops everything until the client closes or the read fails.
  static asio::awaitable<void> drain(net::Conn& conn);

  asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<base::Logger> log_;
  std::optional<net::Tcp::acceptor> acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::string certPEM_;
  AuthenticatedHook hook_;
  base::ContextPtr ctx_;  // ends every connection's coroutine on Close
  bool closed_ = false;
  int active_ = 0;
  base::Event idle_;
};

}  // namespace devserver
