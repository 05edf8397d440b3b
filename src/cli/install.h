// `tunnel install` and `tunnel uninstall`: a quick tunnel as a systemd service.
// install writes /etc/systemd/system/tunnel-<name>.service and prints the
// systemctl commands to enable it; uninstall only prints the removal commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

base::Error runInstall(const std::vector<std::string>& args);
base::Error runUninstall(const std::vector<std::string>& args);

// 1 to 32 bytes of [a-z0-9._-].
bool validUnitName(std::string_view name);

// Parses the mode's arguments with a silent copy of that subcommand's flags:
// flag syntax and value types, and a local port for tcp and http. Returns the
// parser's error ("flag: help requested" for -h), or "unknown mode %q ...",
// "http needs a local port", "tcp needs a local port".
base::Error dryRunSubcommand(std::string_view mode, const std::vector<std::string>& args);

// A POSIX shell word that reads back as exactly s.
std::string shellQuote(std::string_view s);

// An ExecStart= argument that systemd reads back as exactly s: the shellQuote
// form (which systemd's own quoting understands), with % written as %%, $ as
// $$, backslashes doubled and control characters as C escapes, so that no
// specifier, variable, escape or line break changes the argument. Fails for
// text that is not valid UTF-8, which systemd cannot be given byte for byte.
base::Result<std::string> systemdQuote(std::string_view s);

// The ExecStart= value: exe, the mode word, then each argument through
// systemdQuote. Fails when exe or an argument cannot be written so that
// systemd reads it back unchanged.
base::Result<std::string> composeCommandLine(std::string_view exe, std::string_view mode,
                                             const std::vector<std::string>& args);

// The 18-line unit file.
std::string unitText(std::string_view name, std::string_view user, std::string_view command);

base::Error runInstallLinux(const std::string& name, const std::string& mode, const std::vector<std::string>& args,
                            const std::string& exe);

// Resolves the service user (SUDO_USER, else userName), fills the template and
// writes the file, with mode 0644 when it is new.
base::Error writeUnit(const std::string& path, const std::string& command, const std::string& name);

// "root" for uid 0; otherwise the first /etc/passwd entry with ":x:<uid>:".
base::Result<std::string> userName();
// The same lookup in the given passwd text, for the given uid.
base::Result<std::string> userNameFromPasswd(std::string_view passwd, unsigned uid);

base::Error runUninstallLinux(const std::string& name);

}  // namespace cli
