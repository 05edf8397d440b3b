// Account commands: login, whoami, dashboard.
#include "cli/account.h"

#include <spawn.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "config/credentials.h"
#include "diag/http_get.h"

// Stores the client's credentials, shows them and uses them to fetch a dashboard link. Login
// builds and validates a Credentials value before saving it; the other two commands start by
// loading it and return the load error if that fails. The dashboard command derives a host from
// the credentials, requests a link with the token, decodes the reply and prints the link before it
// tries a browser. The commands share no state in memory, just the saved credentials.
extern char** environ;

namespace cli {
namespace {

bool nonEmptyEnv(const char* name) { return !base::ProcessEnv(name).empty(); }

}  // namespace

std::string maskToken(std::string_view token) {
  std::string_view head = token.substr(0, std::min<std::size_t>(6, token.size()));
  std::string_view tail = token.size() < 4 ? token : token.substr(token.size() - 4);
  return fmt::format("{}\u2026{}", head, tail);
}

base::Error runLogin(const std::vector<std::string>& args) {
  FlagSet fs("login");
  // These references point into storage owned by fs. They hold the defaults until Parse fills them
  // in, so read them after it and don't let them outlive fs.
  auto& token = fs.String("token", "", "per-client token from the admin UI (required)");
  auto& server = fs.String("server", "", "server addr host:port (required, e.g. tunnels.example.net:7443)");
  auto& apex = fs.String("apex", "", "wildcard apex, e.g. tunnels.example.net (optional but recommended)");
  auto& clientID = fs.String("client-id", "", "informational label shown in server logs (default: hostname)");
  auto& insecure = fs.Bool("insecure", false, "skip TLS verification (dev / staging certs only)");
  if (auto err = fs.Parse(args)) {
    return err;
  }
  // Tests the values, not whether the flags were given, so an empty --token counts as missing too.
  if (token.empty() || server.empty()) {
    fs.Usage();
    return base::New("--token and --server are required");
  }
  config::Credentials creds;
  creds.ServerAddr = server;
  creds.Token = token;
  creds.PublicHostApex = apex;
  creds.ClientID = clientID;
  creds.TLSInsecure = insecure;
  if (auto err = creds.Validate()) {
    return err;
  }
  if (auto err = config::SaveCredentials(creds)) {
    return err;
  }
  auto path = config::CredentialsPath();
  // The save has already succeeded here, so a failed path lookup just leaves the path blank in the
  // message.
  std::string out = fmt::format("\u2713 credentials saved to {}\n  server: {}\n", path ? *path : "", creds.ServerAddr);
  if (!creds.PublicHostApex.empty()) {
    out += fmt::format("  apex:   {}\n", creds.PublicHostApex);
  }
  out += "\nNow try:  tunnel http 3000\n";
  WriteStdout(out);
  return {};
}

base::Error runWhoami(const std::vector<std::string>&) {
  auto creds = config::LoadCredentials();
  if (!creds) {
    return creds.error();
  }
  auto path = config::CredentialsPath();
  WriteStdout(
      fmt::format("credentials file: {}\n"
                  "server:           {}\n"
                  "apex:             {}\n"
                  "client_id:        {}\n"
                  "token:            {} (length {})\n",
                  path ? *path : "", creds->ServerAddr, creds->PublicHostApex, creds->ClientID, maskToken(creds->Token),
                  creds->Token.size()));
  return {};
}

// A null document or a null member leaves the defaults, ok false and url empty, which runDashboard
// refuses. Unknown keys are skipped. Members are visited in document order, so of "url" and a
// later "URL" the later one wins.
base::Result<DashboardLink> decodeDashboardLink(std::string_view body) {
  using Json = nlohmann::ordered_json;
  // The parser rejects malformed UTF-8, hence the conversion first. With exceptions off, a syntax
  // error comes back as a discarded value.
  Json doc = Json::parse(diag::ToValidUTF8(body), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return std::unexpected(base::New("not JSON"));
  }
  DashboardLink link;
  if (doc.is_null()) {
    return link;
  }
  if (!doc.is_object()) {
    return std::unexpected(base::New("not a JSON object"));
  }
  for (const auto& [key, v] : doc.items()) {
    if (v.is_null()) {
      continue;
    }
    if (base::EqualFoldASCII(key, "ok")) {
      if (!v.is_boolean()) {
        return std::unexpected(base::New("ok is not a boolean"));
      }
      link.ok = v.get<bool>();
    } else if (base::EqualFoldASCII(key, "url")) {
      if (!v.is_string()) {
        return std::unexpected(base::New("url is not a string"));
      }
      link.url = v.get<std::string>();
    }
  }
  return link;
}

base::Error runDashboard(const std::vector<std::string>& args) {
  FlagSet fs("dashboard");
  auto& noOpen = fs.Bool("no-open", false, "print the link but don't open a browser");
  if (auto err = fs.Parse(args)) {
    return err;
  }
  auto creds = config::LoadCredentials();
  if (!creds) {
    return creds.error();
  }
  std::string host = creds->PublicHostApex;
  if (host.empty()) {
    // Without a colon find returns npos and substr keeps the whole address;
    // "tunnels.example.net:7443" becomes "tunnels.example.net".
    host = creds->ServerAddr.substr(0, creds->ServerAddr.find(':'));
  }
  std::string url = fmt::format("https://{}/api/dashboard-link", host);
  if (auto err = diag::CheckURL(url)) {
    return err;
  }

  diag::HttpRequest req;
  req.url = url;
  req.headers = {fmt::format("Authorization: Bearer {}", creds->Token)};
  req.verifyTLS = true;  // TLSInsecure of the credentials is for the tunnel server only
  req.useEnvProxy = true;
  req.timeout = kDashboardTimeout;
  req.maxBody = kDashboardBodyLimit;
  auto resp = diag::HttpGet(req);
  if (!resp) {
    return base::Wrap(resp.error(), fmt::format("contact {}", url));
  }
  if (resp->status != 200) {
    // The server's text goes into the error as received; exitCodeFor escapes control characters
    // when it prints it.
    return base::Errorf("server returned {}: {}", resp->statusText, base::TrimSpace(resp->body));
  }
  auto link = decodeDashboardLink(resp->body);
  // The failed result must be tested first, since link-> needs a value.
  if (!link || !link->ok || link->url.empty()) {
    return base::New("unexpected response from server");
  }
  // Printed before the browser is tried, so the user has the link even if that fails. The escaped
  // form is for the terminal; openBrowser gets the link unchanged.
  WriteStdout(fmt::format("Your dashboard:\n  {}\n(link is valid for ~15 minutes)\n", base::EscapeControl(link->url)));
  if (noOpen || !hasDisplay()) {
    return {};
  }
  // A browser that won't start is only a notice: the link was delivered, so the command still
  // succeeds.
  if (auto err = openBrowser(link->url)) {
    WriteStderr(fmt::format("could not open a browser: {}\n", base::EscapeControl(err.Text())));
  }
  return {};
}

bool isWebLink(std::string_view url) {
  std::string head = base::ToLowerASCII(url.substr(0, 8));
  if (!head.starts_with("https://") && !head.starts_with("http://")) {
    return false;
  }
  // Unsigned, so that bytes from 0x80 up don't compare as negative and fail the test below.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) {
      return false;
    }
  }
  return true;
}

bool hasDisplay() { return nonEmptyEnv("DISPLAY") || nonEmptyEnv("WAYLAND_DISPLAY"); }

base::Error openBrowser(const std::string& url) {
  if (!isWebLink(url)) {
    return base::Errorf("not a web link: {}", base::Quote(url));
  }
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp reports a program that cannot be started (not found, not
  // executable) and otherwise returns at once; the browser is not waited for.
  int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    // posix_spawnp returns the error number instead of setting errno, so rc is what gets
    // converted.
    return base::Wrap(base::FromErrno(rc), "exec: \"xdg-open\"");
  }
  return {};
}

}  // namespace cli
