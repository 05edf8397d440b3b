// Discovery of installed tunnel units: the tunnel-<name>.service files of a
// unit directory, their ExecStart= and User= values, and what their command
// lines say about the subcommand and ports.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace diag {

inline constexpr std::size_t kUnitFileLimit = 1 << 20;  // bytes read of one unit file

struct Unit {
  std::string Name;       // file name without ".service", "tunnel-" kept
  std::string Path;       // directory and file name
  std::string ExecStart;  // first non-empty ExecStart= value
  std::string User;       // first non-empty User= value

  // "ssh", "tcp", "http" or empty, from ExecStart (computed on every call).
  std::string Subcommand() const;
  // ssh: --port, default 2222; tcp: --port, default 0; otherwise 0.
  int PublicPort() const;
  // ssh: --local, default 22; otherwise 0.
  int LocalSSHPort() const;
};

// The units of dir whose file names are tunnel-*.service, sorted by Name.
// Subdirectories and files that cannot be read are left out silently; only a
// directory that cannot be listed is an error ("open <dir>: ...").
base::Result<std::vector<Unit>> ListUnitsInDir(const std::string& dir);

// ExecStart and User of a unit file's text (Name and Path stay empty). Lines
// are trimmed; blank lines and comments (# or ;) are skipped; sections and
// continuation lines are not interpreted. Never fails.
Unit ParseSystemdUnit(std::string_view data);

// The value of `key=value` in a trimmed line: the key must start the line
// (case-sensitive), blanks and tabs may precede the "=", and the value is
// trimmed. nullopt when the line is not that directive (ExecStartPre is not
// ExecStart).
std::optional<std::string> directiveValue(std::string_view line, std::string_view key);

// The second white-space separated field when it is "ssh", "tcp" or "http".
std::string SubcommandFrom(std::string_view command_line);

// The port given by the first occurrence of flag ("--port", as "--port N" or
// "--port=N") in the command line's fields, or def when it is absent, has no
// value or is not a port number.
int ExtractFlagInt(std::string_view command_line, std::string_view flag, int def);

// text as a decimal number from 1 to 65535 (a leading sign is accepted), or def.
int parsePortOrDefault(std::string_view text, int def);

}  // namespace diag
