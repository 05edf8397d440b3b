// Client: the tunnel client engine. It holds the run's configuration (by value,
// never changed), the logger and the session's pong counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/logger.h"
#include "base/stream.h"
#include "config/client_config.h"

namespace engine {

// The server refused the credentials: "client: auth rejected by server",
// always wrapped with the server's reason. Final: reconnecting will not help.
extern const base::Error ErrAuthRejected;

class Client {
 public:
  // A null logger means the process-wide default logger.
  Client(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const config::ClientConfig& Config() const { return cfg_; }
  base::Logger& Log() const { return *logger_; }

  // Dials ServerAddr (TLS unless TLSDisable; TCP connect and TLS handshake
  // together within HandshakeTimeout) and runs the handshake within a second
  // HandshakeTimeout (zero: neither is bounded). Returns the authenticated
  // connection with no deadline set; the caller owns it. On failure nothing
  // stays open and the error reads "client: dial: ...", "client: read
  // challenge: ..." and so on, or wraps ErrAuthRejected. Logs nothing.
  asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> connect();

  // The four frames of the handshake on a freshly dialled connection: hello,
  // challenge, response (HMAC of the nonce keyed with Token, else with
  // SharedSecret), result. Deadlines are the caller's business.
  asio::awaitable<base::Error> handshake(base::ByteStream& conn);

 private:
  config::ClientConfig cfg_;
  std::shared_ptr<base::Logger> logger_;
  // Pong frames seen in the current session (reset when a session starts).
  std::atomic<std::uint64_t> pongCount_{0};
};

// The engine's constructor as the front end calls it.
std::unique_ptr<Client> New(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger);

// The TLS server name for cfg: TLSServerName when set, else the host part of
// ServerAddr (brackets of an IPv6 address removed), else empty.
std::string tlsServerName(const config::ClientConfig& cfg);

}  // namespace engine
