// Building a ClientConfig from defaults, the YAML file, the dotenv file and
// the environment, and checking it before a run.
#include "config/client_config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/env.h"
#include "base/proxy_url.h"
#include "base/text.h"
#include "config/dotenv.h"
#include "config/listen_addr.h"
#include "config/read_file.h"
#include "config/yaml_reader.h"

namespace config {

using namespace std::chrono_literals;

namespace {

// Layers a client configuration from its sources, weakest first: built-in defaults, the YAML file,
// then environment variables, which the .env file may have supplied. LoadClient drives that
// sequence and leaves checking to a separate Validate call. On the YAML side, tables of fields
// bound by reference to a record are handed to DecodeMapping, which rejects unknown keys; the work
// happens on a copy that replaces the caller's record only on success. Quick tunnels use just
// ApplyQuickTunnelEnv and CheckQuickTunnelEnv. The stream window is held in three fields that must
// agree, so the setters change them together.
base::Error decodeTunnel(const yaml::Node& node, TunnelSpec& t) {
  const yaml::Field fields[] = {
      yaml::TextField("name", t.Name),
      yaml::TextField("kind", t.Kind),
      yaml::TextField("public_host", t.PublicHost),
      yaml::Int32Field("public_port", t.PublicPort),
      yaml::TextField("local_addr", t.LocalAddr),
      yaml::TextField("proxy_protocol", t.ProxyProtocol),
      yaml::BoolField("inspect", t.Inspect),
  };
  return yaml::DecodeMapping(node, fields, /*rejectUnknown=*/true);
}

// The returned field keeps a reference to dst, so it must not outlive the record it fills.
yaml::Field tunnelsField(std::vector<TunnelSpec>& dst) {
  return {"tunnels", [&dst](const yaml::Node& v) -> base::Error {
            if (v.kind != yaml::Node::Kind::Sequence) {
              return yaml::ErrorAt(v, "tunnels: expected a sequence of tunnels");
            }
            std::vector<TunnelSpec> tunnels;
            for (const auto& item : v.items) {
              // A null item passes this check, so an empty list entry is not refused here as a
              // wrong type.
              if (item->kind != yaml::Node::Kind::Mapping && item->kind != yaml::Node::Kind::Null) {
                return yaml::ErrorAt(*item, "tunnels: expected a mapping for each tunnel");
              }
              // The reference from emplace_back is used up within this call, before the next item
              // can make the vector reallocate and invalidate it.
              if (auto err = decodeTunnel(*item, tunnels.emplace_back())) {
                return err;
              }
            }
            // Replaces the list instead of appending to it, and only once each item has decoded,
            // so an error part-way leaves dst untouched.
            dst = std::move(tunnels);
            return {};
          }};
}

// stream_window: a size, or the word auto.
yaml::Field streamWindowField(ClientConfig& c) {
  return {"stream_window", [&c](const yaml::Node& v) -> base::Error {
            if (v.kind == yaml::Node::Kind::Scalar && v.value == "auto") {
              c.StreamWindowAuto = true;
              c.StreamWindow = 0;
              return {};
            }
            // Cleared before the size is read. If the size is malformed, the half-changed record
            // is the scratch copy in DecodeClientYAML, which is then dropped.
            c.StreamWindowAuto = false;
            return yaml::SizeField("stream_window", c.StreamWindow).set(v);
          }};
}

base::Error decodeClient(std::string_view text, ClientConfig& c) {
  auto root = yaml::ParseFirstDocument(text);
  if (!root) {
    return root.error();
  }
  const yaml::Field fields[] = {
      yaml::TextField("server_addr", c.ServerAddr),
      yaml::TextField("token", c.Token),
      yaml::TextField("shared_secret", c.SharedSecret),
      yaml::BoolField("tls_disable", c.TLSDisable),
      yaml::BoolField("tls_insecure", c.TLSInsecure),
      yaml::TextField("tls_server_name", c.TLSServerName),
      yaml::BoolField("dev", c.Dev),
      yaml::TextField("client_id", c.ClientID),
      yaml::TextField("public_host_apex", c.PublicHostApex),
      tunnelsField(c.Tunnels),
      yaml::DurationField("min_backoff", c.MinBackoff),
      yaml::DurationField("max_backoff", c.MaxBackoff),
      yaml::DurationField("handshake_timeout", c.HandshakeTimeout),
      yaml::TextField("log_format", c.LogFormat),
      streamWindowField(c),
      yaml::SizeField("stream_window_max", c.StreamWindowMax),
      yaml::TextField("proxy_url", c.ProxyURL),
      yaml::TextField("metrics_addr", c.MetricsAddr),
      yaml::TextField("inspect_addr", c.InspectAddr),
      yaml::BoolField("access_log", c.AccessLog),
  };
  return yaml::DecodeMapping(**root, fields, /*rejectUnknown=*/true);
}

}  // namespace

// Start from this record, not a bare ClientConfig: a bare one has zero back-offs, which Validate
// refuses.
ClientConfig DefaultClientConfig() {
  ClientConfig c;
  c.MinBackoff = 1s;
  c.MaxBackoff = 30s;
  c.HandshakeTimeout = 10s;
  c.LogFormat = "text";
  return c;
}

base::Error loadYAML(const std::string& path, ClientConfig& dst) {
  auto text = ReadFile(path);
  if (!text) {
    return base::Wrap(text.error(), fmt::format("config: read {}", path));
  }
  if (auto err = DecodeClientYAML(*text, dst)) {
    return base::Wrap(err, fmt::format("config: parse {}", path));
  }
  return {};
}

base::Error DecodeClientYAML(std::string_view text, ClientConfig& dst) {
  // Decode into a copy so that a failure leaves dst as it was.
  ClientConfig c = dst;
  if (auto err = decodeClient(text, c)) {
    return err;
  }
  dst = std::move(c);
  return {};
}

base::Error ApplyClientEnv(ClientConfig& cfg, const base::Getenv& getenv) {
  // Since an empty value counts as unset, a variable can replace a text from the YAML file but
  // cannot blank it.
  auto apply = [&getenv](const char* name, std::string& field) {
    if (auto v = getenv(name); !v.empty()) {
      field = std::move(v);
    }
  };
  apply("GLIMMERWHARF_SERVER_ADDR", cfg.ServerAddr);
  apply("GLIMMERWHARF_SHARED_SECRET", cfg.SharedSecret);
  apply("GLIMMERWHARF_CLIENT_ID", cfg.ClientID);
  apply("GLIMMERWHARF_LOG_FORMAT", cfg.LogFormat);
  // This variable can only switch development mode on; "0" or "false" leaves a dev: true from the
  // file in force.
  if (auto v = getenv("GLIMMERWHARF_DEV"); v == "1" || v == "true") {
    cfg.Dev = true;
  }
  apply("GLIMMERWHARF_PUBLIC_HOST_APEX", cfg.PublicHostApex);
  apply("GLIMMERWHARF_CLIENT_TOKEN", cfg.Token);
  apply("GLIMMERWHARF_PROXY_URL", cfg.ProxyURL);
  // Runs last, so when it reports a bad stream window the overrides above are already in cfg;
  // LoadClient discards the whole record in that case.
  return ApplyQuickTunnelEnv(cfg, getenv);
}

base::Error ApplyQuickTunnelEnv(ClientConfig& cfg, const base::Getenv& getenv) {
  if (auto v = getenv("GLIMMERWHARF_METRICS_ADDR"); !v.empty()) {
    cfg.MetricsAddr = std::move(v);
  }
  if (auto v = getenv("GLIMMERWHARF_INSPECT_ADDR"); !v.empty()) {
    cfg.InspectAddr = std::move(v);
  }
  if (auto v = getenv("GLIMMERWHARF_ACCESS_LOG"); v == "1" || v == "true") {
    cfg.AccessLog = true;
  } else if (v == "0" || v == "false") {
    cfg.AccessLog = false;
  }
  // Selecting auto keeps StreamWindowMax, so a limit from the file still applies to the automatic
  // window.
  if (auto v = getenv("GLIMMERWHARF_STREAM_WINDOW"); v == "auto") {
    cfg.StreamWindowAuto = true;
    cfg.StreamWindow = 0;
  } else if (!v.empty()) {
    auto n = base::ParseSize(v);
    if (!n) {
      return base::Wrap(n.error(), "GLIMMERWHARF_STREAM_WINDOW");
    }
    cfg.StreamWindowAuto = false;
    // A fixed size makes any earlier maximum meaningless. Without this reset, a file with
    // stream_window: auto and a stream_window_max, overridden here by a size, would fail Validate,
    // which accepts a maximum only with auto.
    cfg.StreamWindowMax = 0;
    cfg.StreamWindow = *n;
  }
  return {};
}

// Both bounds are inclusive: 262144 bytes (256 KiB) and 67108864 bytes (64 MiB) pass, while 262143
// is refused. Zero is refused too, so callers for which 0 means "not set" must test for that
// first.
base::Error CheckStreamWindow(std::string_view what, std::uint64_t size) {
  if (size < kMinStreamWindow || size > kMaxStreamWindow) {
    return base::Errorf("{} {} is out of range: it must be between {} and {}", what, base::FormatSize(size),
                        base::FormatSize(kMinStreamWindow), base::FormatSize(kMaxStreamWindow));
  }
  return {};
}

base::Error CheckQuickTunnelEnv(const ClientConfig& cfg) {
  // The parser also runs on an empty address, but its result counts only when the address is not
  // empty.
  if (auto addr = ParseListenAddr(cfg.MetricsAddr); !cfg.MetricsAddr.empty() && !addr) {
    return base::Wrap(addr.error(), fmt::format("GLIMMERWHARF_METRICS_ADDR {}", base::Quote(cfg.MetricsAddr)));
  }
  if (auto addr = ParseListenAddr(cfg.InspectAddr); !cfg.InspectAddr.empty() && !addr) {
    return base::Wrap(addr.error(), fmt::format("GLIMMERWHARF_INSPECT_ADDR {}", base::Quote(cfg.InspectAddr)));
  }
  if (cfg.StreamWindow != 0) {
    return CheckStreamWindow("GLIMMERWHARF_STREAM_WINDOW", cfg.StreamWindow);
  }
  return {};
}

base::Result<ClientConfig> LoadClient(const std::string& path) {
  // Must come before ApplyClientEnv, which reads the process environment that this call fills.
  // Variables already set there are kept, so they win over .env, and both win over the YAML file.
  // A missing .env is no error.
  if (auto err = LoadDotenv(".env")) {
    return std::unexpected(err);
  }
  ClientConfig c = DefaultClientConfig();
  if (!path.empty()) {
    if (auto err = loadYAML(path, c)) {
      return std::unexpected(err);
    }
  }
  if (auto err = ApplyClientEnv(c, base::ProcessEnv)) {
    return std::unexpected(err);
  }
  return c;
}

base::Error ClientConfig::Validate() const {
  if (ServerAddr.empty()) {
    return base::New("config: server_addr is required");
  }
  // These two checks work as a pair: the first demands some secret, the second lets a shared
  // secret stand alone only in development mode. A token passes both, whatever Dev says.
  if (Token.empty() && SharedSecret.empty()) {
    return base::New("config: token is required (or shared_secret + dev: true)");
  }
  if (Token.empty() && !Dev) {
    return base::New("config: shared_secret is dev-only; set token instead (or dev: true)");
  }
  if (Tunnels.empty()) {
    return base::New("config: at least one tunnel must be configured");
  }
  // Messages carry the zero-based index, so a fault in the second tunnel is reported as
  // tunnels[1].
  for (std::size_t i = 0; i < Tunnels.size(); ++i) {
    const auto& t = Tunnels[i];
    if (t.LocalAddr.empty()) {
      return base::Errorf("config: tunnels[{}].local_addr is required", i);
    }
    switch (t.KindOf()) {
      case TunnelKind::TCP:
        if (t.PublicPort == 0) {
          return base::Errorf("config: tunnels[{}].public_port is required for tcp", i);
        }
        break;
      case TunnelKind::HTTP:
        if (t.PublicHost.empty()) {
          return base::Errorf("config: tunnels[{}].public_host is required for http", i);
        }
        break;
      case TunnelKind::Unknown: return base::Errorf("config: tunnels[{}].kind must be http or tcp", i);
    }
    // ProxyVersionOf falls back to Off for a text it cannot parse, so this check is what stops a
    // mistyped version from silently turning the header off.
    if (!ParseProxyVersion(t.ProxyProtocol)) {
      return base::Errorf("config: tunnels[{}].proxy_protocol must be v1 or v2", i);
    }
  }
  // Equal values are allowed and give a constant bound; 1s with 30s passes, 0s with 30s or 5s with
  // 2s does not.
  if (MinBackoff <= base::Duration::zero() || MaxBackoff < MinBackoff) {
    return base::New("config: min_backoff/max_backoff invalid");
  }
  if ((TLSDisable || TLSInsecure) && !Dev) {
    return base::New("config: tls_disable/tls_insecure require dev: true");
  }
  // Zero stands for the protocol's own window, and is also what auto stores here, so it skips the
  // range check.
  if (StreamWindow != 0) {
    if (auto err = CheckStreamWindow("config: stream_window", StreamWindow)) {
      return err;
    }
  }
  if (StreamWindowMax != 0) {
    if (!StreamWindowAuto) {
      return base::New("config: stream_window_max applies only with stream_window: auto");
    }
    if (auto err = CheckStreamWindow("config: stream_window_max", StreamWindowMax)) {
      return err;
    }
  }
  // An empty text and "direct" are settings of their own, not URLs, and must not reach the parser.
  if (!ProxyURL.empty() && ProxyURL != "direct") {
    if (auto u = base::ParseProxyURL(ProxyURL, /*defaultHTTP=*/false); !u) {
      return base::Wrap(u.error(), "config: proxy_url");
    }
  }
  if (auto addr = ParseListenAddr(MetricsAddr); !MetricsAddr.empty() && !addr) {
    return base::Wrap(addr.error(), fmt::format("config: metrics_addr {}", base::Quote(MetricsAddr)));
  }
  if (auto addr = ParseListenAddr(InspectAddr); !InspectAddr.empty() && !addr) {
    return base::Wrap(addr.error(), fmt::format("config: inspect_addr {}", base::Quote(InspectAddr)));
  }
  return {};
}

}  // namespace config
