// Account commands: `tunnel login` saves the credentials file, `tunnel whoami`
// shows it with the token masked, `tunnel dashboard` fetches a short-lived
// link to the web dashboard and opens it in a browser.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

inline constexpr std::chrono::seconds kDashboardTimeout{30};
inline constexpr std::size_t kDashboardBodyLimit = 8192;

base::Error runLogin(const std::vector<std::string>& args);
base::Error runWhoami(const std::vector<std::string>& args);
base::Error runDashboard(const std::vector<std::string>& args);

// The token as its first six bytes, an ellipsis and its last four bytes.
std::string maskToken(std::string_view token);

// A dashboard-link reply: {"ok":true,"url":"..."} with keys in any case.
// Fails when the body is not a JSON object or a known key has the wrong type.
struct DashboardLink {
  bool ok = false;
  std::string url;
};
base::Result<DashboardLink> decodeDashboardLink(std::string_view body);

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool hasDisplay();

// True for an http or https link (the scheme in any case) without blanks or
// control characters. Only these are opened: anything else could make
// xdg-open run a local file or read the link as an option.
bool isWebLink(std::string_view url);

// Starts xdg-open (from the search path, no shell) with url as its only
// argument and returns without waiting for it; a link that is not a web link
// fails with "not a web link: %q" before anything is started.
base::Error openBrowser(const std::string& url);

}  // namespace cli
