// `tunnel status`, `tunnel list` and `tunnel doctor`: read-only answers about
// this client, from the identity endpoint, the installed units and the local
// SSH daemon.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/credentials.h"

namespace cli {

// Who the server says this client is and which of its tunnels are live.
// Exits 1 (an errExit) when the request fails or no tunnel is live.
base::Error runStatus(const std::vector<std::string>& args);

// The installed tunnel-* units with their systemd state.
base::Error runList(const std::vector<std::string>& args);
base::Error runListLinux();

// `systemctl is-active <name>` (from the search path, no shell), its standard
// output and error together, trimmed; "?" when it cannot run or says nothing
// while failing.
std::string systemctlIsActive(const std::string& name);

// The checklist report; the exit status is the number of failed checks
// (capped at 255, the largest status a process can report).
base::Error runDoctor(const std::vector<std::string>& args);

// PublicHostApex, else ServerAddr up to its last colon (unless that colon
// comes first), else ServerAddr.
std::string credentialsApex(const config::Credentials& creds);

// s padded with blanks on the right to at least width code points.
std::string padRight(std::string_view s, std::size_t width);

// Seconds since the epoch in the local zone, as 15:04:05 and the zone's
// abbreviation.
std::string formatLocalClock(std::int64_t unix_seconds);

}  // namespace cli
