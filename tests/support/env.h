// Environments for tests: the variables the program reads (which tests keep
// away from it), a made-up environment for code that takes a base::Getenv,
// and variables of the process set or unset for a scope.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

extern char** environ;

namespace testing_support {

// Whether the program (or a library it uses) reads this variable, so that
// one in a developer's environment would change what a test sees: ours, by
// prefix, so that a new one is covered at once; the proxy variables in
// either case; the service manager's, the trust store's, the display's,
// sudo's and the configuration directory's.
inline bool ReadByProgram(std::string_view name) {
  static constexpr std::string_view kOthers[] = {
      "HTTPS_PROXY",  "https_proxy", "ALL_PROXY",       "all_proxy",     "NO_PROXY",        "no_proxy",
      "HTTP_PROXY",   "http_proxy",  "NOTIFY_SOCKET",   "WATCHDOG_USEC", "WATCHDOG_PID",    "SSL_CERT_FILE",
      "SSL_CERT_DIR", "DISPLAY",     "WAYLAND_DISPLAY", "SUDO_USER",     "XDG_CONFIG_HOME",
  };
  return name.starts_with("GLIMMERWHARF_") || std::ranges::find(kOthers, name) != std::end(kOthers);
}

// The names of this process's environment for which ReadByProgram holds.
inline std::vector<std::string> ProgramVariablesSet() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv = *e;
    auto name = kv.substr(0, kv.find('='));
    if (ReadByProgram(name)) {
      names.emplace_back(name);
    }
  }
  return names;
}

// A made-up environment for code that takes a base::Getenv: these
// variables, and none other; the process environment is not read.
inline base::Getenv FakeEnv(std::map<std::string, std::string> vars = {}) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Variables of the process environment set or unset for a scope; the
// earlier values come back at its end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable: set to value, or unset when value is nullopt.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      Set(name, *value);
    } else {
      Unset(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // Unsets every variable the program reads (see ReadByProgram).
  void ClearProgramVariables() {
    for (const auto& name : ProgramVariablesSet()) {
      Unset(name);
    }
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) {
      return;
    }
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support
