// The engine's Client: construction and shared state.
#include "engine/client.h"

namespace engine {

Client::Client(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger)
    : cfg_(std::move(cfg)), logger_(logger ? std::move(logger) : base::DefaultLogger()) {}

std::unique_ptr<Client> New(config::ClientConfig cfg, std::shared_ptr<base::Logger> logger) {
  return std::make_unique<Client>(std::move(cfg), std::move(logger));
}

}  // namespace engine
