// Client: the tunnel client engine. It holds the run's configuration (by value,
// never changed), its settings and logger, and runs sessions one after
// another: each connects and authenticates (handshake.h), registers the
// tunnels (registration.h), then forwards the streams the server opens
// (forward.h) while reading the control stream and sending heartbeats
// (heartbeat.h); the supervisor reconnects with back-off.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/proxy_url.h"
#include "base/stream.h"
#include "config/client_config.h"
#include "engine/forward.h"
#include "engine/handshake.h"
#include "engine/heartbeat.h"
#include "engine/registration.h"
#include "engine/run_status.h"
#include "engine/settings.h"

namespace engine {

class Client {
 public:
  // A null logger means the process-wide default logger. The tunables the
  // configuration sets are taken from cfg over settings (SettingsFrom).
  Client(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger, Settings settings = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const config::ClientConfig& Config() const { return cfg_; }
  base::Logger& Log() const { return *logger_; }
  // What the run is doing, kept up to date by Run and the sessions.
  const std::shared_ptr<RunStatus>& Status() const { return status_; }

  // Runs sessions until ctx ends (then returns success) or the server refuses
  // the credentials (then returns the error wrapping ErrAuthRejected). Between
  // sessions it waits with jittered exponential back-off, or exactly as long
  // as the server asked. When failureLimit sessions fail within the failure
  // window it logs the reason and ends the process with status 1 through
  // Settings::exitProcess; should that hook return, Run returns an error
  // wrapping base::ErrExit(1). A proxy setting that cannot be used (a
  // malformed HTTPS_PROXY, say) ends it at once: "client: HTTPS_PROXY: ...".
  asio::awaitable<base::Error> Run(base::ContextPtr ctx);

  // One session: connect, start the multiplexer, open the control stream,
  // register every tunnel, then serve streams, read the control stream and
  // send heartbeats until one of them fails. Returns why the session ended:
  // ctx's error once ctx has ended, otherwise the first failure. The
  // multiplexed session is closed on every way out; stream tasks still
  // running end on their own once they see the session's context cancelled.
  asio::awaitable<base::Error> RunOnce(base::ContextPtr ctx);

  // Connect (handshake.h) with this run's configuration, time-out and proxy.
  asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> Connect(base::ContextPtr stop = nullptr);

 private:
  void exitProcess(int code) const;

  config::ClientConfig cfg_;
  std::shared_ptr<base::Logger> logger_;
  Settings settings_;
  std::shared_ptr<RunStatus> status_;
  std::shared_ptr<const StreamEnv> streamEnv_;
  // The proxy to the server (none: direct), chosen once from ProxyURL and
  // the environment; an error when the setting is unusable.
  base::Result<std::optional<base::ProxyURL>> proxy_;
};

// The engine's constructor as the front end calls it.
std::unique_ptr<Client> New(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger, Settings settings = {});

}  // namespace engine
