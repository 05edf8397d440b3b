// Starting the inspector's listener.
#include "inspect/inspector.h"

#include <fmt/format.h>

#include "base/text.h"
#include "config/listen_addr.h"
#include "inspect/api.h"

namespace inspect {

namespace {

// Room for an edited replay's body (base64 of a few MiB), and for a page
// that polls while its detail loads.
constexpr net::LocalServerLimits kLimits{
    .maxHeadBytes = 16 * 1024,
    .maxBodyBytes = 8 * 1024 * 1024,
    .exchangeTimeout = std::chrono::seconds(30),
    .maxConnections = 32,
};

}  // namespace

base::Result<std::unique_ptr<Inspector>> Inspector::Start(const asio::any_io_executor& ex, const std::string& addr,
                                                          std::shared_ptr<Store> store,
                                                          std::map<std::string, std::shared_ptr<Recorder>> recorders) {
  const auto prefix = fmt::format("inspect_addr {}", base::Quote(addr));
  auto parsed = config::ParseListenAddr(addr);
  if (!parsed) {
    return std::unexpected(base::Wrap(parsed.error(), prefix));
  }
  auto api = std::make_shared<Api>(std::move(store), std::move(recorders), parsed->host, ex);
  auto server = net::LocalServer::Listen(
      ex, parsed->host, parsed->port, [api](const net::LocalRequest& req) { return api->Handle(req); }, kLimits);
  if (!server) {
    return std::unexpected(base::Wrap(server.error(), prefix));
  }
  (*server)->Start();
  return std::unique_ptr<Inspector>(new Inspector(std::move(*server)));
}

}  // namespace inspect
