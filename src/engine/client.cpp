// The engine's Client: construction and shared state.
#include "engine/client.h"

#include <cstdio>
#include <cstdlib>

#include "net/outbound_proxy_env.h"

namespace engine {

// Builds the state that a run's sessions and stream tasks share, and provides the connect and
// process-exit steps. Construction goes in order: settings are derived from the stored
// configuration, the status from its tunnels, then the stream environment and the proxy choice
// from those. An unusable proxy setting is kept as an error and surfaces in Connect, not here.
Client::Client(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger, Settings settings)
    : cfg_(std::move(cfg)),
      logger_(logger ? std::move(logger) : base::DefaultLogger()),
      settings_(SettingsFrom(cfg_, std::move(settings))),
      status_(std::make_shared<RunStatus>(cfg_.Tunnels)) {
  // Captures the status by shared pointer instead of this, so the hook does not depend on the
  // Client's lifetime. A hook already set is kept and runs after the status update.
  settings_.mux.keepAliveAnswered = [status = status_,
                                     next = std::move(settings_.mux.keepAliveAnswered)](base::Duration rtt) {
    status->KeepAliveAnswered(rtt);
    if (next) {
      next(rtt);
    }
  };
  auto env = std::make_shared<StreamEnv>();
  env->logger = logger_;
  env->handshakeTimeout = settings_.handshakeTimeout;
  env->maxWaiting = settings_.maxWaitingStreams;
  env->status = status_;
  for (std::size_t i = 0; i < cfg_.Tunnels.size(); ++i) {
    const auto& t = cfg_.Tunnels[i];
    const auto pp = t.ProxyVersionOf();
    auto id = TunnelID(t, i);
    auto recorder = settings_.recorderFor ? settings_.recorderFor(t, id) : nullptr;
    env->targets.push_back({std::move(id), t.LocalAddr, pp, std::move(recorder)});
  }
  // From here the Client holds the environment as const, so its target list stays fixed while
  // stream tasks share it.
  streamEnv_ = std::move(env);
  proxy_ = net::ProxyFor(cfg_.ProxyURL, cfg_.ServerAddr, settings_.getenv ? settings_.getenv : net::ProcessEnv);
}

asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> Client::Connect(base::ContextPtr stop) {
  if (!proxy_) {
    co_return std::unexpected(base::Wrap(proxy_.error(), "client: dial"));
  }
  co_return co_await engine::Connect(cfg_, settings_.handshakeTimeout, *proxy_, std::move(stop));
}

void Client::exitProcess(int code) const {
  if (settings_.exitProcess) {
    settings_.exitProcess(code);
    return;
  }
  // Log records are written whole and unbuffered; the banner on standard
  // output may still sit in its buffer.
  std::fflush(nullptr);
  // Runs no destructors or atexit handlers, so whatever is still running is cut off here.
  std::_Exit(code);
}

std::unique_ptr<Client> New(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger, Settings settings) {
  return std::make_unique<Client>(std::move(cfg), std::move(logger), std::move(settings));
}

}  // namespace engine
