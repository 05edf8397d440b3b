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

// Starts xdg-open (from the search path, no shell) with url as its only
// argument and returns without waiting for it. Only http and https links are
// opened: anything else could make xdg-open run a local file or read the
// link as an option.
base::Error openBrowser(const std::string& url);

}  // namespace cli
