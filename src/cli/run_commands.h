// The tunnel runs: quick tunnels (`tunnel http`, `tunnel tcp`, `tunnel ssh`)
// built from the saved credentials, and `tunnel run --config FILE` for a
// configuration file. Each ends in runClient, which runs the engine in the
// foreground until it is interrupted or gives up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/client_config.h"
#include "config/credentials.h"

namespace cli {

base::Error runHTTP(const std::vector<std::string>& args);
base::Error runTCP(const std::vector<std::string>& args);
base::Error runSSH(const std::vector<std::string>& args);
// Also reached as `tunnel --config FILE`, with the arguments from --config on.
base::Error runConfigFile(const std::vector<std::string>& args);

// The saved credentials, refused when they lack the server address or the token.
base::Result<config::Credentials> mustCredentials();

// The configuration of a quick tunnel: the defaults, the credentials and the
// given tunnels; development mode exactly when the credentials skip
// certificate checks. Neither the environment nor Validate is involved.
config::ClientConfig credsToClientConfig(const config::Credentials& creds, std::vector<config::TunnelSpec> tunnels);

// Runs the engine in the foreground: logger, banner, SIGINT and SIGTERM
// cancel the run (further signals are absorbed until it has ended). Returns
// success after an interruption, otherwise the engine's error after logging
// "client exited". With MetricsAddr set it serves /ready and /metrics, and
// with NOTIFY_SOCKET set it notifies the service manager; an address that
// cannot be bound, or a malformed variable, fails the run before it starts.
base::Error runClient(const config::ClientConfig& cfg);

// The banner: one line per http or tcp tunnel, then an empty line.
std::string bannerText(const config::ClientConfig& cfg);

// A local port argument: an optional sign and decimal digits, 1 to 65535.
bool validLocalPort(std::string_view arg);

}  // namespace cli
