// The record of one tunnel run (ClientConfig) and its loading from the YAML
// file, the dotenv file and the environment, plus its validation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "config/tunnel_kind.h"

namespace config {

struct TunnelSpec {
  std::string Name;
  std::string Kind;             // "http" or "tcp"
  std::string PublicHost;       // http
  std::int32_t PublicPort = 0;  // tcp
  std::string LocalAddr;        // "host:port"
  // "v1" or "v2": each forwarded connection starts with a PROXY protocol
  // header naming the visitor. Empty: off.
  std::string ProxyProtocol{};
  // false keeps an http tunnel's requests out of the inspector.
  bool Inspect = true;
  bool operator==(const TunnelSpec&) const = default;

  // The texts decoded (Validate refuses a kind or version they do not know).
  TunnelKind KindOf() const { return ParseTunnelKind(Kind); }
  ProxyVersion ProxyVersionOf() const { return ParseProxyVersion(ProxyProtocol).value_or(ProxyVersion::Off); }
};

// The bounds of stream_window: the protocol's initial window, and a ceiling
// that keeps one stream's buffering reasonable.
inline constexpr std::uint64_t kMinStreamWindow = 256 * 1024;
inline constexpr std::uint64_t kMaxStreamWindow = 64 * 1024 * 1024;
// The largest window of a stream with stream_window: auto, unless stream_window_max says.
inline constexpr std::uint64_t kDefaultStreamWindowMax = 16 * 1024 * 1024;

// Refuses a window size outside those bounds: "what SIZE is out of range: it
// must be between 256KiB and 64MiB", `what` naming where the size came from.
base::Error CheckStreamWindow(std::string_view what, std::uint64_t size);

struct ClientConfig {
  std::string ServerAddr;
  std::string Token;
  std::string SharedSecret;
  bool TLSDisable = false;
  bool TLSInsecure = false;
  std::string TLSServerName;
  bool Dev = false;
  std::string ClientID;
  std::string PublicHostApex;
  std::vector<TunnelSpec> Tunnels;
  base::Duration MinBackoff{};
  base::Duration MaxBackoff{};
  base::Duration HandshakeTimeout{};
  std::string LogFormat;
  // The receive window each stream grants the server, in bytes; 0 keeps the
  // protocol's 256 KiB. A larger one lets one stream fill a long, fast link.
  std::uint64_t StreamWindow = 0;
  // stream_window: auto: each stream's windows follow the path, from the
  // protocol's 256 KiB up to StreamWindowMax (0: 16 MiB).
  bool StreamWindowAuto = false;
  std::uint64_t StreamWindowMax = 0;
  // The proxy for the connection to the server: a URL (http://, socks5://,
  // socks5h://), "direct" for none, or empty to follow HTTPS_PROXY,
  // ALL_PROXY and NO_PROXY.
  std::string ProxyURL;
  // Where to serve /ready and /metrics over plain HTTP ("host:port", ":port"
  // or "port"); empty serves nothing. See ParseListenAddr.
  std::string MetricsAddr;
  // Where to serve the request inspector (same forms as MetricsAddr);
  // empty: no inspector, and nothing of http traffic is parsed for it.
  std::string InspectAddr;
  // One log record per finished HTTP exchange and per TCP connection.
  bool AccessLog = false;
  bool operator==(const ClientConfig&) const = default;

  // Success, or the first rule that fails, with its exact message.
  base::Error Validate() const;
};

// A record holding the four defaults: back-off 1 s to 30 s, handshake 10 s, text logs.
ClientConfig DefaultClientConfig();

// Loads ".env", the defaults, the YAML file at path (skipped when empty) and the
// environment overrides, in that order. Does not validate.
base::Result<ClientConfig> LoadClient(const std::string& path);

// Fills cfg from the strict YAML file at path; cfg's contents act as defaults.
// "config: read <path>: ..." or "config: parse <path>: ..." on failure, and cfg
// is then left as it was. An empty file is a parse error wrapping base::ErrEOF.
base::Error loadYAML(const std::string& path, ClientConfig& cfg);

// The decoding step of loadYAML: fills cfg from the text of a configuration
// file. Returns the YAML reader's error (unwrapped), and cfg is then left as
// it was.
base::Error DecodeClientYAML(std::string_view text, ClientConfig& cfg);

// Applies the GLIMMERWHARF_* variables; an empty or unset variable changes
// nothing. Fails only for a variable that cannot be read as its field's type
// (GLIMMERWHARF_STREAM_WINDOW), naming the variable; cfg then keeps what
// it had for that field.
base::Error ApplyClientEnv(ClientConfig& cfg, const base::Getenv& getenv);

// The variables that quick tunnels read as well (they read no file and no
// other variable): GLIMMERWHARF_METRICS_ADDR, GLIMMERWHARF_INSPECT_ADDR,
// GLIMMERWHARF_ACCESS_LOG ("1" or "true" turns it on, "0" or "false" off,
// anything else changes nothing) and GLIMMERWHARF_STREAM_WINDOW (a size or
// "auto", as stream_window). Checked by CheckQuickTunnelEnv.
base::Error ApplyQuickTunnelEnv(ClientConfig& cfg, const base::Getenv& getenv);
// What Validate checks of those fields, in the variables' names, for quick
// tunnels, which are not validated as a whole.
base::Error CheckQuickTunnelEnv(const ClientConfig& cfg);

}  // namespace config
