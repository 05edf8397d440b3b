// tunneld: the development tunnel server.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "base/file.h"
#include "devserver/api.h"
#include "devserver/hub.h"
#include "devserver/options.h"
#include "devserver/server.h"

namespace {

// Replaces the whole file. The state of the stream after the flush covers every step: a failed
// open leaves the stream failed, the write then does nothing, and the result is false, as it is
// when the data cannot be written out.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  // Every public connection holds a socket here; a burst of visitors easily
  // passes the usual soft limit of 1024 descriptors.
  base::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = devserver::ParseArgs(args);
  if (!opts) {
    // A request for help travels as an error too. It exits with 0, while a real mistake is printed
    // above the usage and exits with 2.
    const bool help = base::Is(opts.error(), devserver::ErrHelp);
    if (!help) {
      std::cerr << "tunneld: " << opts.error().Text() << "\n";
    }
    std::cerr << devserver::Usage();
    return help ? 0 : 2;
  }

  auto logger = std::make_shared<base::Logger>(
      opts->logFormat == "json" ? base::Logger::Format::JSON : base::Logger::Format::Text,
      opts->debug ? base::Level::Debug : base::Level::Info);
  if (opts->tokens.empty() && opts->sharedSecret.empty()) {
    logger->Warn("no tokens and no shared secret: every client will be refused");
  }

  // Declared before everything that uses its executor, so it is destroyed after them.
  asio::io_context ioc;
  devserver::Server server(ioc.get_executor(), *opts, logger);
  if (auto err = server.Listen()) {
    logger->Error("start", {{"err", err}});
    return 1;
  }
  auto hub = devserver::Hub::Create(ioc.get_executor(), *opts, logger);
  if (auto err = hub->Listen()) {
    logger->Error("start", {{"err", err}});
    return 1;
  }
  // Set before Serve is spawned below, so no client can authenticate while the hook is missing.
  server.OnAuthenticated(hub->Hook());
  if (!opts->writeCertFile.empty() && !writeFile(opts->writeCertFile, server.CertificatePEM())) {
    logger->Error("write certificate", {{"path", opts->writeCertFile}});
    return 1;
  }
  // The addresses are written only after both Listen calls succeeded, so a requested port 0 shows
  // up as the port really bound.
  if (!opts->addrFile.empty() && !writeFile(opts->addrFile, server.Addr() + "\n")) {
    logger->Error("write address", {{"path", opts->addrFile}});
    return 1;
  }
  if (!opts->httpAddrFile.empty() && !writeFile(opts->httpAddrFile, hub->HTTPAddr() + "\n")) {
    logger->Error("write address", {{"path", opts->httpAddrFile}});
    return 1;
  }

  // The API holds only a weak handle, so it does not prolong the hub's life. Once the hub is gone,
  // a lookup answers with an empty ApiLive.
  std::weak_ptr<devserver::Hub> weakHub = hub;
  devserver::ApiLiveLookup live = [weakHub](std::string_view token) {
    auto h = weakHub.lock();
    return h ? h->Live(token) : devserver::ApiLive{};
  };
  auto api = devserver::StartApi(ioc.get_executor(), *opts, server.TLSContext(), live);
  if (!api) {
    logger->Error("start api", {{"err", api.error()}});
    return 1;
  }
  auto apiCtx = base::Context::WithCancel(base::Context::Background());
  // StartApi can succeed with a null pointer, in which case there is nothing to serve.
  if (*api) {
    // Always HTTPS: on the tunnel listener's certificate, or on a self-signed
    // one for a plain server.
    logger->Info("api listening", {{"addr", (*api)->Addr()}, {"tls", true}});
    asio::co_spawn(ioc, (*api)->Serve(apiCtx), asio::detached);
  }

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Armed once: the first signal starts the shutdown and a later one does not repeat it. A
  // cancelled wait arrives with an error and closes nothing. The captured locals stay valid
  // because handlers run only inside ioc.run() below.
  signals.async_wait([&](const std::error_code& ec, int sig) {
    if (!ec) {
      logger->Info("shutting down", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
      apiCtx->Cancel();
      server.Close();
      hub->Close();
    }
  });
  // A pending signal wait counts as work and would by itself keep ioc.run() from returning, so it
  // is cancelled when Serve ends.
  asio::co_spawn(ioc, server.Serve(), [&](std::exception_ptr) { signals.cancel(); });
  asio::co_spawn(ioc, hub->ServeHTTP(), asio::detached);
  ioc.run();
  return 0;
}
