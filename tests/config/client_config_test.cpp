#include "config/client_config.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "config_test_env.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using config_test::ScopedEnv;
using config_test::TempDir;

const char* const kEnvNames[] = {
    "GLIMMERWHARF_SERVER_ADDR",  "GLIMMERWHARF_SHARED_SECRET", "GLIMMERWHARF_CLIENT_ID",
    "GLIMMERWHARF_LOG_FORMAT",   "GLIMMERWHARF_DEV",           "GLIMMERWHARF_PUBLIC_HOST_APEX",
    "GLIMMERWHARF_CLIENT_TOKEN", "GLIMMERWHARF_PROXY_URL",     "GLIMMERWHARF_METRICS_ADDR",
    "GLIMMERWHARF_INSPECT_ADDR", "GLIMMERWHARF_ACCESS_LOG",    "GLIMMERWHARF_STREAM_WINDOW",
};

TunnelSpec T(std::string name, std::string kind, std::string host, std::int32_t port, std::string local,
             std::string proxyProtocol = "") {
  return {std::move(name), std::move(kind), std::move(host), port, std::move(local), std::move(proxyProtocol)};
}

TEST(LoadYAML, FullFile) {
  ClientConfig got = DefaultClientConfig();
  auto err = loadYAML(TUNNEL_TESTDATA "/config/valid/full.yaml", got);
  ASSERT_FALSE(err) << err.Text();
  ClientConfig want;
  want.ServerAddr = "tunnels.example.net:7443";
  want.Token = "tok-123";
  want.SharedSecret = "dev-secret";
  want.TLSDisable = false;
  want.TLSInsecure = true;
  want.TLSServerName = "edge.example.net";
  want.Dev = true;
  want.ClientID = "laptop";
  want.PublicHostApex = "tunnels.example.net";
  want.Tunnels = {T("web", "http", "demo.tunnels.example.net", 0, "127.0.0.1:3000"),
                  T("", "tcp", "", 2222, "127.0.0.1:22")};
  want.MinBackoff = 500ms;
  want.MaxBackoff = 90s;
  want.HandshakeTimeout = 0s;
  want.LogFormat = "json";
  EXPECT_EQ(got, want);
}

// A document applied over the defaults, and the change it must make.
struct AcceptCase {
  const char* name;
  std::string yaml;
  std::function<void(ClientConfig&)> want;  // applied to the defaults
};

TEST(LoadYAML, Accepted) {
  auto dev = [](bool v) { return [v](ClientConfig& c) { c.Dev = v; }; };
  const AcceptCase cases[] = {
      {"only server_addr keeps the defaults", "server_addr: s:1\n", [](auto& c) { c.ServerAddr = "s:1"; }},
      {"true", "dev: true\n", dev(true)},
      {"True", "dev: True\n", dev(true)},
      {"TRUE", "dev: TRUE\n", dev(true)},
      {"y", "dev: y\n", dev(true)},
      {"Y", "dev: Y\n", dev(true)},
      {"yes", "dev: yes\n", dev(true)},
      {"Yes", "dev: Yes\n", dev(true)},
      {"YES", "dev: YES\n", dev(true)},
      {"on", "dev: on\n", dev(true)},
      {"On", "dev: On\n", dev(true)},
      {"ON", "dev: ON\n", dev(true)},
      {"false after true", "tls_disable: true\ndev: yes\ntls_insecure: NO\n",
       [](auto& c) { c.TLSDisable = c.Dev = true; }},
      {"scalars of any kind are text", "token: 12345\nclient_id: yes\nlog_format: 1.5\nshared_secret: ~x\n",
       [](auto& c) {
         c.Token = "12345";
         c.ClientID = "yes";
         c.LogFormat = "1.5";
         c.SharedSecret = "~x";
       }},
      {"quoted and block text", "token: 'it''s'\nclient_id: \"a\\tb\"\nshared_secret: |\n  line\n",
       [](auto& c) {
         c.Token = "it's";
         c.ClientID = "a\tb";
         c.SharedSecret = "line\n";
       }},
      {"quoted zero duration", "min_backoff: '0'\nhandshake_timeout: \"0\"\n",
       [](auto& c) { c.MinBackoff = c.HandshakeTimeout = 0s; }},
      {"duration texts", "min_backoff: 300ms\nmax_backoff: 2h45m\nhandshake_timeout: 1.5s\n",
       [](auto& c) {
         c.MinBackoff = 300ms;
         c.MaxBackoff = 2h + 45min;
         c.HandshakeTimeout = 1500ms;
       }},
      {"stream window as size text", "stream_window: 4MiB\n", [](auto& c) { c.StreamWindow = 4 << 20; }},
      {"stream window in bytes", "stream_window: 524288\n", [](auto& c) { c.StreamWindow = 524288; }},
      {"stream window following the path", "stream_window: auto\nstream_window_max: 8MiB\n",
       [](auto& c) {
         c.StreamWindowAuto = true;
         c.StreamWindowMax = 8 << 20;
       }},
      {"proxy settings", "proxy_url: socks5h://u:p@proxy:1080\ntunnels:\n- local_addr: l:1\n  proxy_protocol: v2\n",
       [](auto& c) {
         c.ProxyURL = "socks5h://u:p@proxy:1080";
         c.Tunnels = {T("", "", "", 0, "l:1", "v2")};
       }},
      {"metrics address as text", "metrics_addr: '[::1]:9100'\n", [](auto& c) { c.MetricsAddr = "[::1]:9100"; }},
      {"metrics port as a number", "metrics_addr: 9100\n", [](auto& c) { c.MetricsAddr = "9100"; }},
      {"inspector and access log", "inspect_addr: 4040\naccess_log: yes\ntunnels:\n- local_addr: l:1\n  inspect: off\n",
       [](auto& c) {
         c.InspectAddr = "4040";
         c.AccessLog = true;
         c.Tunnels = {T("", "", "", 0, "l:1")};
         c.Tunnels[0].Inspect = false;
       }},
      {"negative and micro durations", "min_backoff: -1s\nhandshake_timeout: 3\xC2\xB5s\n",
       [](auto& c) {
         c.MinBackoff = -1s;
         c.HandshakeTimeout = 3us;
       }},
      {"null values keep defaults", "log_format:\nmin_backoff: ~\ntunnels: null\ntoken: Null\n", [](auto&) {}},
      {"port forms",
       "tunnels:\n- public_port: -1\n- public_port: 0x10\n- public_port: 2147483647\n"
       "- public_port: -2147483648\n- public_port: +7\n",
       [](auto& c) {
         c.Tunnels = {T("", "", "", -1, ""), T("", "", "", 16, ""), T("", "", "", INT32_MAX, ""),
                      T("", "", "", INT32_MIN, ""), T("", "", "", 7, "")};
       }},
      {"flow style", "{server_addr: a:1, tunnels: [{kind: tcp, public_port: 1, local_addr: x}]}",
       [](auto& c) {
         c.ServerAddr = "a:1";
         c.Tunnels = {T("", "tcp", "", 1, "x")};
       }},
      {"anchors and aliases", "server_addr: &s host:1\ntls_server_name: *s\ntoken: !!str &t 'a''b'\n",
       [](auto& c) {
         c.ServerAddr = c.TLSServerName = "host:1";
         c.Token = "a'b";
       }},
      {"only the first document", "token: one\n---\ntoken: two\n---\n: : [\n", [](auto& c) { c.Token = "one"; }},
      {"explicit core tags", "dev: !!bool yes\ntoken: !!str 12\ntunnels:\n- public_port: !!int 5\n",
       [](auto& c) {
         c.Dev = true;
         c.Token = "12";
         c.Tunnels = {T("", "", "", 5, "")};
       }},
      {"byte order mark", "\xEF\xBB\xBFtoken: t\n", [](auto& c) { c.Token = "t"; }},
      {"empty document marker", "---\n", [](auto&) {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const auto path = dir.Write("c.yaml", tc.yaml);
    ClientConfig got = DefaultClientConfig();
    auto err = loadYAML(path, got);
    ASSERT_FALSE(err) << err.Text();
    ClientConfig want = DefaultClientConfig();
    tc.want(want);
    EXPECT_EQ(got, want);
  }
  for (std::string word : {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    const auto path = dir.Write("c.yaml", "dev: " + word + "\n");
    ClientConfig got = DefaultClientConfig();
    got.Dev = true;
    ASSERT_FALSE(loadYAML(path, got));
    EXPECT_FALSE(got.Dev);
  }
}

// Each file of testdata/config/invalid, named for what is wrong with it, and
// what loading it says: the cause after "config: parse <path>: " for a file
// that does not parse, or the rule Validate names for one that does.
struct InvalidFile {
  const char* file;
  std::string err;
  bool start = false;  // err is how the cause starts: the YAML parser's own words follow
};

const InvalidFile kInvalidFiles[] = {
    {"empty.yaml", "EOF"},
    {"comments_only.yaml", "EOF"},
    {"misspelt_key.yaml", "yaml: line 2, column 1: unknown key \"server_adress\""},
    {"unknown_tunnel_key.yaml", "yaml: line 3, column 5: unknown key \"local\""},
    {"duplicate_key.yaml", "yaml: line 3, column 1: duplicate key \"token\" (first given at line 1)"},
    {"duplicate_tunnel_key.yaml", "yaml: line 3, column 3: duplicate key \"kind\" (first given at line 2)"},
    {"duration_bare_number.yaml",
     "yaml: line 1, column 20: handshake_timeout: cannot read 10 as a duration "
     "(write it with a unit, for example 10s or 1m30s)"},
    {"duration_bare_zero.yaml",
     "yaml: line 1, column 14: min_backoff: cannot read 0 as a duration "
     "(write it with a unit, for example 10s or 1m30s)"},
    {"duration_float.yaml",
     "yaml: line 1, column 14: max_backoff: cannot read 1.5 as a duration "
     "(write it with a unit, for example 10s or 1m30s)"},
    {"duration_quoted_number.yaml", "yaml: line 1, column 14: max_backoff: time: missing unit in duration \"10\""},
    {"duration_unknown_unit.yaml",
     "yaml: line 1, column 14: max_backoff: time: unknown unit \" sec\" in duration \"10 sec\""},
    {"duration_list.yaml", "yaml: line 1, column 14: max_backoff: expected a duration, found a sequence"},
    {"stream_window_unknown_unit.yaml",
     "yaml: line 1, column 16: stream_window: invalid size \"4MB\" (write bytes, or a number with KiB, "
     "MiB or GiB: 4MiB)"},
    {"stream_window_list.yaml", "yaml: line 1, column 16: stream_window: expected a size, found a sequence"},
    {"boolean_unknown_word.yaml",
     "yaml: line 1, column 6: dev: cannot read \"maybe\" as a boolean (use true or false)"},
    {"boolean_number.yaml", "yaml: line 1, column 14: tls_disable: cannot read \"1\" as a boolean (use true or false)"},
    {"boolean_quoted.yaml",
     "yaml: line 1, column 6: dev: cannot read quoted text \"true\" as a boolean (use true or false)"},
    {"port_quoted.yaml", "yaml: line 2, column 16: public_port: cannot read quoted text \"2222\" as an integer"},
    {"port_too_large.yaml", "yaml: line 2, column 16: public_port: 2147483648 is out of range for a 32-bit integer"},
    {"port_too_small.yaml", "yaml: line 2, column 16: public_port: -2147483649 is out of range for a 32-bit integer"},
    {"port_text.yaml", "yaml: line 2, column 16: public_port: cannot read \"ssh\" as an integer"},
    {"port_float.yaml", "yaml: line 2, column 16: public_port: cannot read \"22.0\" as an integer"},
    {"tunnels_text.yaml", "yaml: line 1, column 10: tunnels: expected a sequence of tunnels"},
    {"tunnels_mapping.yaml", "yaml: line 2, column 3: tunnels: expected a sequence of tunnels"},
    {"tunnel_text.yaml", "yaml: line 1, column 11: tunnels: expected a mapping for each tunnel"},
    {"text_list.yaml", "yaml: line 1, column 14: server_addr: expected text, found a sequence"},
    {"top_level_list.yaml", "yaml: line 1, column 1: expected a mapping, found a sequence"},
    {"top_level_text.yaml", "yaml: line 1, column 1: expected a mapping, found a single value"},
    {"mapping_as_key.yaml", "yaml: line 1, column 3: expected a key, found a mapping"},
    {"latin1.yaml", "yaml: line 2, column 15: invalid UTF-8 (the file must be UTF-8 text)"},
    {"utf16.yaml", "yaml: line 1, column 1: invalid UTF-8 (the file must be UTF-8 text)"},
    {"nul_byte.yaml", "yaml: line 1, column 9: control character 0x00 is not allowed"},
    // Malformed YAML never escapes as an exception, and the message names the place.
    {"unclosed_flow_sequence.yaml", "yaml: line 2, column 1: ", true},
    {"unclosed_flow_mapping.yaml", "yaml: line 2, column 1: ", true},
    {"bad_indent.yaml", "yaml: line 2, column 6: ", true},
    {"sequence_indent_mismatch.yaml", "yaml: line 3, column 2: ", true},
    {"mapping_in_plain_value.yaml", "yaml: line 1, column 5: ", true},
    {"unknown_alias.yaml", "yaml: line 1, column 8: ", true},
    {"unknown_yaml_version.yaml", "yaml: line 1, column 1: ", true},
    {"unclosed_double_quote.yaml", "yaml: line 1, column 8: quoted text is never closed"},
    {"unclosed_double_quote_swallowing_lines.yaml", "yaml: line 1, column 8: quoted text is never closed"},
    {"unclosed_single_quote.yaml", "yaml: line 1, column 8: quoted text is never closed"},
    {"unclosed_quote_after_tag_and_anchor.yaml", "yaml: line 1, column 8: quoted text is never closed"},
    {"unclosed_single_quote_after_doubled_quote.yaml", "yaml: line 1, column 8: quoted text is never closed"},
    {"alias_inside_its_sequence.yaml", "yaml: line 1, column 14: alias refers to a node that contains it"},
    {"alias_inside_its_mapping.yaml", "yaml: line 1, column 8: alias refers to a node that contains it"},
    // These parse, and break a rule.
    {"no_tunnels.yaml", "config: at least one tunnel must be configured"},
    {"tls_disable_without_dev.yaml", "config: tls_disable/tls_insecure require dev: true"},
    {"no_token.yaml", "config: token is required (or shared_secret + dev: true)"},
};

TEST(LoadYAML, InvalidFiles) {
  const std::filesystem::path dir = TUNNEL_TESTDATA "/config/invalid";
  std::set<std::string> listed;
  for (const auto& tc : kInvalidFiles) {
    SCOPED_TRACE(tc.file);
    listed.insert(tc.file);
    const auto path = (dir / tc.file).string();
    ClientConfig got = DefaultClientConfig();
    got.Token = "before";
    if (auto err = loadYAML(path, got)) {
      const auto text = err.Text();
      const auto want = "config: parse " + path + ": " + tc.err;
      EXPECT_EQ(tc.start ? text.substr(0, want.size()) : text, want);
      // A failed load changes nothing.
      ClientConfig before = DefaultClientConfig();
      before.Token = "before";
      EXPECT_EQ(got, before);
      continue;
    }
    got = DefaultClientConfig();
    ASSERT_FALSE(loadYAML(path, got));
    EXPECT_EQ(got.Validate().Text(), tc.err);
  }
  // A file added to the folder needs its row.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_TRUE(listed.contains(entry.path().filename().string())) << entry.path() << " has no row";
  }
}

TEST(LoadYAML, EmptyFileWrapsEOF) {
  ClientConfig c;
  EXPECT_TRUE(base::Is(loadYAML(TUNNEL_TESTDATA "/config/invalid/empty.yaml", c), base::ErrEOF));
}

TEST(LoadYAML, ReadErrors) {
  TempDir dir;
  ClientConfig c;
  auto missing = loadYAML(dir.Join("nope.yaml"), c);
  EXPECT_TRUE(missing.Text().starts_with("config: read " + dir.Join("nope.yaml") + ": ")) << missing.Text();
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist));
  auto directory = loadYAML(dir.Str(), c);
  EXPECT_EQ(directory.Text(), "config: read " + dir.Str() + ": Is a directory");
}

// Runs in a fresh working directory (for ".env") with none of the variables set.
class LoadClientTest : public testing::Test {
 protected:
  void SetUp() override {
    for (auto name : kEnvNames) {
      env_.Unset(name);
    }
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path old_;
};

TEST_F(LoadClientTest, NoFileNoDotenvGivesDefaultsAndEnvironment) {
  auto got = LoadClient("");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, DefaultClientConfig());
  EXPECT_EQ(got->MinBackoff, 1s);
  EXPECT_EQ(got->MaxBackoff, 30s);
  EXPECT_EQ(got->HandshakeTimeout, 10s);
  EXPECT_EQ(got->LogFormat, "text");

  env_.Set("GLIMMERWHARF_SERVER_ADDR", "env:1");
  env_.Set("GLIMMERWHARF_DEV", "1");
  got = LoadClient("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ServerAddr, "env:1");
  EXPECT_TRUE(got->Dev);
}

// Defaults < file < .env < environment, per variable.
TEST_F(LoadClientTest, Precedence) {
  dir_.Write("c.yaml", "server_addr: file:1\ntoken: file-token\nclient_id: file-id\nlog_format: json\n");
  dir_.Write(".env",
             "GLIMMERWHARF_CLIENT_TOKEN=dotenv-token\nGLIMMERWHARF_CLIENT_ID=dotenv-id\n"
             "GLIMMERWHARF_SERVER_ADDR=dotenv:1\n");
  env_.Set("GLIMMERWHARF_CLIENT_ID", "env-id");
  env_.Set("GLIMMERWHARF_SERVER_ADDR", "");  // present but empty: keeps .env out, overrides nothing
  auto got = LoadClient("c.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Token, "dotenv-token");
  EXPECT_EQ(got->ClientID, "env-id");
  EXPECT_EQ(got->ServerAddr, "file:1");
  EXPECT_EQ(got->LogFormat, "json");
  EXPECT_EQ(got->MinBackoff, 1s);
}

TEST_F(LoadClientTest, ErrorsPassThroughUnchanged) {
  dir_.Write(".env", "not an assignment\n");
  auto got = LoadClient("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "config: .env:1: malformed line (want KEY=VALUE)");

  dir_.Write(".env", "");
  dir_.Write("c.yaml", "bogus: 1\n");
  got = LoadClient("c.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "config: parse c.yaml: yaml: line 1, column 1: unknown key \"bogus\"");
}

TEST(ApplyClientEnv, Variables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::function<void(ClientConfig&)> want;
  };
  const Case cases[] = {
      {{}, [](auto&) {}},
      {{{"GLIMMERWHARF_SERVER_ADDR", " s:1 "},
        {"GLIMMERWHARF_SHARED_SECRET", "sec"},
        {"GLIMMERWHARF_CLIENT_ID", "id"},
        {"GLIMMERWHARF_LOG_FORMAT", "json"},
        {"GLIMMERWHARF_PUBLIC_HOST_APEX", "apex"},
        {"GLIMMERWHARF_CLIENT_TOKEN", "tok"},
        {"GLIMMERWHARF_PROXY_URL", "direct"}},
       [](auto& c) {
         c.ServerAddr = " s:1 ";  // not trimmed
         c.SharedSecret = "sec";
         c.ClientID = "id";
         c.LogFormat = "json";
         c.PublicHostApex = "apex";
         c.Token = "tok";
         c.ProxyURL = "direct";
       }},
      {{{"GLIMMERWHARF_SERVER_ADDR", ""}, {"GLIMMERWHARF_CLIENT_TOKEN", ""}}, [](auto&) {}},
      {{{"GLIMMERWHARF_DEV", "1"}}, [](auto& c) { c.Dev = true; }},
      {{{"GLIMMERWHARF_DEV", "true"}}, [](auto& c) { c.Dev = true; }},
      {{{"GLIMMERWHARF_DEV", "TRUE"}}, [](auto&) {}},
      {{{"GLIMMERWHARF_DEV", "yes"}}, [](auto&) {}},
      {{{"GLIMMERWHARF_DEV", " 1"}}, [](auto&) {}},
      {{{"GLIMMERWHARF_TLS_INSECURE", "1"}, {"GLIMMERWHARF_MIN_BACKOFF", "5s"}}, [](auto&) {}},
      {{{"GLIMMERWHARF_METRICS_ADDR", ":9100"}}, [](auto& c) { c.MetricsAddr = ":9100"; }},
      {{{"GLIMMERWHARF_INSPECT_ADDR", "[::1]:4040"}}, [](auto& c) { c.InspectAddr = "[::1]:4040"; }},
      {{{"GLIMMERWHARF_ACCESS_LOG", "1"}}, [](auto& c) { c.AccessLog = true; }},
      {{{"GLIMMERWHARF_ACCESS_LOG", "true"}}, [](auto& c) { c.AccessLog = true; }},
      {{{"GLIMMERWHARF_ACCESS_LOG", "yes"}}, [](auto&) {}},
      {{{"GLIMMERWHARF_STREAM_WINDOW", "auto"}}, [](auto& c) { c.StreamWindowAuto = true; }},
      {{{"GLIMMERWHARF_STREAM_WINDOW", "1MiB"}}, [](auto& c) { c.StreamWindow = 1 << 20; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.env));
    ClientConfig got = DefaultClientConfig();
    got.ServerAddr = "file:1";
    got.Token = "file-token";
    auto err = ApplyClientEnv(got, [&tc](const std::string& name) {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? std::string() : it->second;
    });
    EXPECT_FALSE(err) << err.Text();
    ClientConfig want = DefaultClientConfig();
    want.ServerAddr = "file:1";
    want.Token = "file-token";
    tc.want(want);
    EXPECT_EQ(got, want);
  }
  // No variable switches dev mode off.
  ClientConfig c;
  c.Dev = true;
  EXPECT_FALSE(ApplyClientEnv(c, [](const std::string&) { return std::string("0"); }));
  EXPECT_TRUE(c.Dev);
  // A window that is no size names the variable, and changes nothing.
  ClientConfig w;
  w.StreamWindow = 1 << 20;
  auto err = ApplyClientEnv(
      w, [](const std::string& name) { return std::string(name == "GLIMMERWHARF_STREAM_WINDOW" ? "4M" : ""); });
  EXPECT_EQ(err.Text(),
            "GLIMMERWHARF_STREAM_WINDOW: invalid size \"4M\" (write bytes, or a number with KiB, MiB or GiB: 4MiB)");
  EXPECT_EQ(w.StreamWindow, 1u << 20);
}

// A record that passes every rule; each case breaks it one way.
ClientConfig validConfig() {
  ClientConfig c = DefaultClientConfig();
  c.ServerAddr = "s:1";
  c.Token = "tok";
  c.Tunnels = {T("web", "http", "demo.example.net", 0, "127.0.0.1:3000"), T("ssh", "tcp", "", 2222, "127.0.0.1:22")};
  return c;
}

TEST(ClientConfigValidate, Rules) {
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const char* want;  // "" for valid
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no server", [](auto& c) { c.ServerAddr.clear(); }, "config: server_addr is required"},
      {"no server, no token", [](auto& c) { c.ServerAddr.clear(), c.Token.clear(); },
       "config: server_addr is required"},
      {"no token", [](auto& c) { c.Token.clear(); }, "config: token is required (or shared_secret + dev: true)"},
      {"secret without dev",
       [](auto& c) {
         c.Token.clear();
         c.SharedSecret = "x";
       },
       "config: shared_secret is dev-only; set token instead (or dev: true)"},
      {"secret with dev",
       [](auto& c) {
         c.Token.clear();
         c.SharedSecret = "x";
         c.Dev = true;
       },
       ""},
      {"token and secret without dev", [](auto& c) { c.SharedSecret = "x"; }, ""},
      {"no tunnels", [](auto& c) { c.Tunnels.clear(); }, "config: at least one tunnel must be configured"},
      {"second tunnel lacks local_addr and has kind udp",
       [](auto& c) {
         c.Tunnels = {c.Tunnels[0], T("", "udp", "", 0, ""), c.Tunnels[1]};
       },
       "config: tunnels[1].local_addr is required"},
      {"tcp without port", [](auto& c) { c.Tunnels[1].PublicPort = 0; },
       "config: tunnels[1].public_port is required for tcp"},
      {"tcp with negative port", [](auto& c) { c.Tunnels[1].PublicPort = -1; }, ""},
      {"http without host", [](auto& c) { c.Tunnels[0].PublicHost.clear(); },
       "config: tunnels[0].public_host is required for http"},
      {"kind in capitals", [](auto& c) { c.Tunnels[0].Kind = "HTTP"; }, "config: tunnels[0].kind must be http or tcp"},
      {"empty kind", [](auto& c) { c.Tunnels[1].Kind.clear(); }, "config: tunnels[1].kind must be http or tcp"},
      {"unnamed tunnel", [](auto& c) { c.Tunnels[0].Name.clear(); }, ""},
      {"equal backoff bounds", [](auto& c) { c.MinBackoff = c.MaxBackoff = 5s; }, ""},
      {"zero min backoff before TLS rule",
       [](auto& c) {
         c.MinBackoff = 0s;
         c.TLSInsecure = true;
       },
       "config: min_backoff/max_backoff invalid"},
      {"negative min backoff", [](auto& c) { c.MinBackoff = -1s; }, "config: min_backoff/max_backoff invalid"},
      {"max below min", [](auto& c) { c.MaxBackoff = 500ms; }, "config: min_backoff/max_backoff invalid"},
      {"insecure without dev", [](auto& c) { c.TLSInsecure = true; },
       "config: tls_disable/tls_insecure require dev: true"},
      {"plaintext without dev", [](auto& c) { c.TLSDisable = true; },
       "config: tls_disable/tls_insecure require dev: true"},
      {"insecure with dev",
       [](auto& c) {
         c.TLSInsecure = c.TLSDisable = true;
         c.Dev = true;
       },
       ""},
      {"stream window at the bounds", [](auto& c) { c.StreamWindow = 256 << 10; }, ""},
      {"largest stream window", [](auto& c) { c.StreamWindow = 64 << 20; }, ""},
      {"stream window too small", [](auto& c) { c.StreamWindow = 128 << 10; },
       "config: stream_window 128KiB is out of range: it must be between 256KiB and 64MiB"},
      {"stream window too large", [](auto& c) { c.StreamWindow = (64 << 20) + 1; },
       "config: stream_window 67108865B is out of range: it must be between 256KiB and 64MiB"},
      {"auto windows with a cap",
       [](auto& c) {
         c.StreamWindowAuto = true;
         c.StreamWindowMax = 64 << 20;
       },
       ""},
      {"a cap without auto", [](auto& c) { c.StreamWindowMax = 4 << 20; },
       "config: stream_window_max applies only with stream_window: auto"},
      {"a cap below the initial window",
       [](auto& c) {
         c.StreamWindowAuto = true;
         c.StreamWindowMax = 64 << 10;
       },
       "config: stream_window_max 64KiB is out of range: it must be between 256KiB and 64MiB"},
      {"PROXY header versions", [](auto& c) { c.Tunnels[0].ProxyProtocol = "v1", c.Tunnels[1].ProxyProtocol = "v2"; },
       ""},
      {"PROXY header version in capitals", [](auto& c) { c.Tunnels[1].ProxyProtocol = "V1"; },
       "config: tunnels[1].proxy_protocol must be v1 or v2"},
      {"unknown PROXY header version", [](auto& c) { c.Tunnels[0].ProxyProtocol = "true"; },
       "config: tunnels[0].proxy_protocol must be v1 or v2"},
      {"proxy URL", [](auto& c) { c.ProxyURL = "http://user:pw@proxy.example:3128"; }, ""},
      {"no proxy", [](auto& c) { c.ProxyURL = "direct"; }, ""},
      {"HTTPS proxy scheme", [](auto& c) { c.ProxyURL = "https://proxy.example:3128"; },
       "config: proxy_url: unsupported scheme \"https\" (use http, socks5 or socks5h)"},
      {"proxy without a scheme", [](auto& c) { c.ProxyURL = "proxy.example:3128"; },
       "config: proxy_url: missing scheme (such as http:// or socks5://)"},
      // The message must not repeat the password.
      {"proxy with a broken password", [](auto& c) { c.ProxyURL = "socks5://user:s3cr%zzet@proxy:1080"; },
       "config: proxy_url: invalid percent-encoding in the credentials"},
      {"unchecked fields",
       [](auto& c) {
         c.HandshakeTimeout = -1s;
         c.LogFormat = "xml";
       },
       ""},
      {"metrics address", [](auto& c) { c.MetricsAddr = "0.0.0.0:9100"; }, ""},
      {"metrics address without a port", [](auto& c) { c.MetricsAddr = "localhost"; },
       "config: metrics_addr \"localhost\": port \"localhost\" is not a number from 1 to 65535"},
      {"metrics address with a host name", [](auto& c) { c.MetricsAddr = "metrics.example:9100"; },
       "config: metrics_addr \"metrics.example:9100\": host \"metrics.example\" is not an IPv4 address, "
       "an IPv6 address in brackets or localhost"},
      {"inspector address with a host name", [](auto& c) { c.InspectAddr = "inspect.example:4040"; },
       "config: inspect_addr \"inspect.example:4040\": host \"inspect.example\" is not an IPv4 address, "
       "an IPv6 address in brackets or localhost"},
      {"metrics address after the TLS rule",
       [](auto& c) {
         c.MetricsAddr = "x";
         c.TLSInsecure = true;
       },
       "config: tls_disable/tls_insecure require dev: true"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig c = validConfig();
    tc.change(c);
    const ClientConfig before = c;
    EXPECT_EQ(c.Validate().Text(), tc.want);
    EXPECT_EQ(c, before);
  }
}

// Quick tunnels read the local endpoints' addresses and the access log
// switch and nothing else from the environment, and check them in the
// variables' names.
TEST(QuickTunnelEnv, LocalEndpointsOnly) {
  const std::map<std::string, std::string> env = {
      {"GLIMMERWHARF_METRICS_ADDR", "9100"},       {"GLIMMERWHARF_INSPECT_ADDR", "4040"},
      {"GLIMMERWHARF_ACCESS_LOG", "true"},         {"GLIMMERWHARF_STREAM_WINDOW", "auto"},
      {"GLIMMERWHARF_SERVER_ADDR", "elsewhere:1"}, {"GLIMMERWHARF_CLIENT_TOKEN", "other"}};
  ClientConfig c = validConfig();
  EXPECT_FALSE(ApplyQuickTunnelEnv(c, [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  }));
  ClientConfig want = validConfig();
  want.MetricsAddr = "9100";
  want.InspectAddr = "4040";
  want.AccessLog = true;
  want.StreamWindowAuto = true;
  EXPECT_EQ(c, want);
  EXPECT_FALSE(CheckQuickTunnelEnv(c));
  c.InspectAddr = "0.0.0.0:x";
  EXPECT_EQ(CheckQuickTunnelEnv(c).Text(),
            "GLIMMERWHARF_INSPECT_ADDR \"0.0.0.0:x\": port \"x\" is not a number from 1 to 65535");
  c.MetricsAddr = "127.0.0.1:http";
  EXPECT_EQ(CheckQuickTunnelEnv(c).Text(),
            "GLIMMERWHARF_METRICS_ADDR \"127.0.0.1:http\": port \"http\" is not a number from 1 to 65535");
  c = validConfig();
  c.StreamWindow = 128 << 10;
  EXPECT_EQ(CheckQuickTunnelEnv(c).Text(),
            "GLIMMERWHARF_STREAM_WINDOW 128KiB is out of range: it must be between 256KiB and 64MiB");
}

}  // namespace
}  // namespace config
