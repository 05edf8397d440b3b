// The tunnel runs: argument checks, the configuration they build, and the
// foreground run of the engine with signal handling.
#include "cli/run_commands.h"

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/env.h"
#include "base/host_port.h"
#include "base/logger.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/logger.h"
#include "cli/output.h"
#include "engine/client.h"
#include "inspect/inspector.h"
#include "monitor/monitor.h"
#include "net/proxy_protocol.h"

namespace cli {

namespace {

constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";

// The first SIGINT or SIGTERM cancels the run; later ones are taken and
// dropped, so a second Ctrl-C during shutdown does not kill the process.
void absorbSignals(asio::signal_set& signals, base::ContextPtr ctx) {
  signals.async_wait([&signals, ctx](const std::error_code& ec, int) {
    if (ec) {
      return;
    }
    ctx->Cancel();
    absorbSignals(signals, ctx);
  });
}

base::Error publicPortOutOfRange(std::int64_t port) { return base::Errorf("invalid --port {}", port); }

bool fitsPublicPort(std::int64_t port) {
  return port >= std::numeric_limits<std::int32_t>::min() && port <= std::numeric_limits<std::int32_t>::max();
}

// A quick tunnel's run: its one tunnel and the few variables it reads.
base::Error runQuickTunnel(const config::Credentials& creds, config::TunnelSpec tunnel) {
  auto cfg = credsToClientConfig(creds, {std::move(tunnel)});
  if (auto err = config::ApplyQuickTunnelEnv(cfg, base::ProcessEnv)) {
    return err;
  }
  if (auto err = config::CheckQuickTunnelEnv(cfg)) {
    return err;
  }
  return runClient(cfg);
}

}  // namespace

bool validLocalPort(std::string_view arg) {
  std::string_view digits = arg;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return false;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
    if (value > 65535) {
      return false;  // stays out of range whatever follows
    }
  }
  return !negative && value >= 1;
}

base::Result<config::Credentials> mustCredentials() {
  auto creds = config::LoadCredentials();
  if (!creds) {
    return std::unexpected(creds.error());
  }
  if (auto err = creds->Validate()) {
    return std::unexpected(err);
  }
  return creds;
}

config::ClientConfig credsToClientConfig(const config::Credentials& creds, std::vector<config::TunnelSpec> tunnels) {
  // The defaults stand for everything credentials do not say.
  auto cfg = config::DefaultClientConfig();
  cfg.ServerAddr = creds.ServerAddr;
  cfg.Token = creds.Token;
  cfg.TLSInsecure = creds.TLSInsecure;
  cfg.Dev = creds.TLSInsecure;
  cfg.ClientID = creds.ClientID;
  cfg.PublicHostApex = creds.PublicHostApex;
  cfg.Tunnels = std::move(tunnels);
  return cfg;
}

std::string bannerText(const config::ClientConfig& cfg) {
  std::string out;
  for (const auto& t : cfg.Tunnels) {
    if (t.KindOf() == config::TunnelKind::TCP) {
      out += fmt::format("  \u2192 {}:{}  forwards to  {}\n", base::BeforeLastColon(cfg.ServerAddr), t.PublicPort,
                         t.LocalAddr);
    } else if (t.Kind == "http") {
      // The engine derives the missing host at registration.
      const std::string host = t.PublicHost.empty() ? "<halfmac>." + cfg.PublicHostApex : t.PublicHost;
      out += fmt::format("  \u2192 https://{}/  forwards to  http://{}\n", host, t.LocalAddr);
    }
  }
  out += "\n";
  return out;
}

base::Error runClient(const config::ClientConfig& cfg) {
  auto logger = newLogger(cfg.LogFormat);
  base::SetDefaultLogger(logger);

  // Watchers of the tunnels' streams, only where the inspector or the
  // access log asks for them: every other stream is forwarded untouched.
  auto store = cfg.InspectAddr.empty() ? nullptr : std::make_shared<inspect::Store>();
  std::map<std::string, std::shared_ptr<inspect::Recorder>> inspected;
  engine::Settings settings;
  if (store || cfg.AccessLog) {
    settings.recorderFor = [&](const config::TunnelSpec& t,
                               const std::string& id) -> std::shared_ptr<inspect::Recorder> {
      const bool http = t.KindOf() == config::TunnelKind::HTTP;
      auto into = http && t.Inspect ? store : nullptr;
      if (!into && !cfg.AccessLog) {
        return nullptr;
      }
      inspect::TunnelInfo info{id, http, t.LocalAddr, t.ProxyVersionOf()};
      auto r = std::make_shared<inspect::Recorder>(std::move(info), into, cfg.AccessLog ? logger : nullptr);
      if (into) {
        inspected.emplace(id, r);
      }
      return r;
    };
  }

  // The client outlives the loop: tasks that are still closing when Run
  // returns are destroyed with the loop, and they may refer to it.
  auto client = engine::New(cfg, logger, std::move(settings));
  asio::io_context ioc;
  // Before the banner: an endpoint that cannot listen ends the run at once.
  auto started = monitor::Monitor::Start(ioc.get_executor(), cfg.MetricsAddr, client->Status(), logger,
                                         base::ProcessEnv, ::getpid());
  if (!started) {
    return started.error();
  }
  std::unique_ptr<monitor::Monitor> mon = std::move(*started);
  std::unique_ptr<inspect::Inspector> inspector;
  if (store) {
    auto made = inspect::Inspector::Start(ioc.get_executor(), cfg.InspectAddr, store, std::move(inspected));
    if (!made) {
      return made.error();
    }
    inspector = std::move(*made);
    logger->Info("inspecting http requests", {{"url", inspector->URL()}});
  }
  // Once per run, not per connection: the setting holds for every session.
  if (cfg.TLSInsecure && !cfg.TLSDisable) {
    logger->Warn("TLS verification is off: the server's certificate is not verified", {{"server", cfg.ServerAddr}});
  }
  WriteStdout(bannerText(cfg));

  const auto start = base::Clock::now();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  absorbSignals(signals, ctx);
  // The service manager hears of a stop when the signal comes, not once
  // the sessions have wound down.
  auto stopping = ctx->OnDone([m = mon.get()] { m->Stopping(); });

  base::Error result;
  asio::co_spawn(ioc, client->Run(ctx), [&](std::exception_ptr ep, base::Error err) {
    result = ep ? base::ErrorFromException(ep) : std::move(err);
    // Streams still closing are not waited for: the process is about to end.
    ioc.stop();
  });
  ioc.run();
  stopping.Reset();
  mon->Stop();
  if (inspector) {
    inspector->Stop();
  }

  if (result && !base::Is(result, base::ErrCanceled)) {
    logger->Error("client exited", {{"err", result}, {"ran_for", base::Clock::now() - start}});
    signals.clear();
    return result;
  }
  signals.clear();
  return {};
}

base::Error runHTTP(const std::vector<std::string>& args) {
  FlagSet fs("http");
  auto& hostname = fs.String("hostname", "", "public subdomain to request (default: halfmac of NIC)");
  if (auto err = fs.Parse(args)) {
    return err;
  }
  if (fs.NArg() == 0) {
    fs.Usage();
    return base::New("expected: tunnel http <local-port>");
  }
  const std::string port = fs.Arg(0);
  if (!validLocalPort(port)) {
    return base::Errorf("invalid local port {}", base::Quote(port));
  }
  auto creds = mustCredentials();
  if (!creds) {
    return creds.error();
  }
  std::string host = hostname;
  if (!host.empty() && host.find('.') == std::string::npos && !creds->PublicHostApex.empty()) {
    host += "." + creds->PublicHostApex;
  }
  config::TunnelSpec t;
  t.Name = "http-" + port;
  t.Kind = "http";
  t.PublicHost = host;
  t.LocalAddr = std::string(kLoopbackPrefix) + port;
  return runQuickTunnel(*creds, std::move(t));
}

base::Error runTCP(const std::vector<std::string>& args) {
  FlagSet fs("tcp");
  auto& publicPort = fs.Int("port", 0, "public TCP port on the server (required)");
  if (auto err = fs.Parse(args)) {
    return err;
  }
  if (fs.NArg() == 0) {
    fs.Usage();
    return base::New("expected: tunnel tcp <local-port> --port <public-port>");
  }
  if (publicPort == 0) {
    return base::New("--port is required (the public TCP port on the server)");
  }
  // Any other value goes to the server as given, as long as the protocol's
  // 32-bit field holds it unchanged.
  if (!fitsPublicPort(publicPort)) {
    return publicPortOutOfRange(publicPort);
  }
  const std::string port = fs.Arg(0);
  if (!validLocalPort(port)) {
    return base::Errorf("invalid local port {}", base::Quote(port));
  }
  auto creds = mustCredentials();
  if (!creds) {
    return creds.error();
  }
  config::TunnelSpec t;
  t.Name = fmt::format("tcp-{}", publicPort);
  t.Kind = "tcp";
  t.PublicPort = static_cast<std::int32_t>(publicPort);
  t.LocalAddr = std::string(kLoopbackPrefix) + port;
  return runQuickTunnel(*creds, std::move(t));
}

base::Error runSSH(const std::vector<std::string>& args) {
  FlagSet fs("ssh");
  auto& publicPort = fs.Int("port", 2222, "public TCP port on the server");
  auto& localPort = fs.Int("local", 22, "local sshd port");
  if (auto err = fs.Parse(args)) {
    return err;
  }
  if (publicPort < 1 || publicPort > 65535) {
    return publicPortOutOfRange(publicPort);
  }
  if (localPort < 1 || localPort > 65535) {
    return base::Errorf("invalid --local {}", localPort);
  }
  auto creds = mustCredentials();
  if (!creds) {
    return creds.error();
  }
  config::TunnelSpec t;
  t.Name = fmt::format("ssh-{}", publicPort);
  t.Kind = "tcp";
  t.PublicPort = static_cast<std::int32_t>(publicPort);
  t.LocalAddr = fmt::format("{}{}", kLoopbackPrefix, localPort);
  return runQuickTunnel(*creds, std::move(t));
}

base::Error runConfigFile(const std::vector<std::string>& args) {
  FlagSet fs("run");
  auto& path = fs.String("config", "", "path to YAML config file");
  auto& server = fs.String("server", "", "server address host:port (overrides config)");
  auto& secret = fs.String("shared-secret", "", "HMAC shared secret (overrides config)");
  auto& dev = fs.Bool("dev", false, "enable dev mode (allows plaintext + insecure TLS)");
  if (auto err = fs.Parse(args)) {
    return err;
  }
  if (path.empty()) {
    return base::New("expected: tunnel run --config <FILE>");
  }
  auto cfg = config::LoadClient(path);
  if (!cfg) {
    return cfg.error();
  }
  if (!server.empty()) {
    cfg->ServerAddr = server;
  }
  if (!secret.empty()) {
    cfg->SharedSecret = secret;
  }
  if (dev) {
    cfg->Dev = true;
  }
  if (auto err = cfg->Validate()) {
    return err;
  }
  return runClient(*cfg);
}

}  // namespace cli
