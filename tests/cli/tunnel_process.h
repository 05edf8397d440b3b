// Runs the built tunnel executable for tests (see support/process.h),
// optionally inside a private mount namespace in which a test directory
// stands in for /etc/systemd/system.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace testing_support {

inline const std::string kTunnelBin = TUNNEL_BINARY_DIR "/tunnel";

// The command line of the tunnel executable with args; a cross-compiled one
// runs under the emulator that runs these tests.
inline std::vector<std::string> TunnelCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
#ifdef TUNNEL_EMULATOR
  std::string_view words = TUNNEL_EMULATOR;
  while (!words.empty()) {
    const auto space = words.find(' ');
    argv.emplace_back(words.substr(0, space));
    words = space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
  }
#endif
  argv.push_back(kTunnelBin);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline ProcessResult RunTunnel(const std::vector<std::string>& args, const ProcessOptions& opts = {}) {
  return RunProcess(TunnelCommand(args), opts);
}

// Empty when this machine lets tests make a private mount namespace (root, or
// user namespaces) with /etc/systemd/system to mount over; otherwise why not.
// Containers refuse the namespace, and in a chroot whose root is no mount
// point unshare cannot change its propagation.
inline const std::string& PrivateUnitDirUnavailable() {
  static const std::string why = []() -> std::string {
    if (!std::filesystem::is_directory("/etc/systemd/system")) {
      return "there is no /etc/systemd/system to mount over";
    }
    ProcessOptions o;
    o.limit = std::chrono::milliseconds(10000);
    auto r = RunProcess({"unshare", "--mount", "--", "/bin/sh", "-c", "mount -t tmpfs tmpfs /etc/systemd/system"}, o);
    if (r.code == 0) {
      return "";
    }
    auto said = r.err.substr(0, r.err.find('\n'));
    return "cannot mount a private /etc/systemd/system here (needs a mount namespace): " +
           (said.empty() ? "unshare --mount exited with " + std::to_string(r.code) : said);
  }();
  return why;
}

// Base of the fixtures whose tests run tunnel under PrivateUnitDir: where the
// machine refuses it, each of their tests is skipped with the reason.
class PrivateUnitDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = PrivateUnitDirUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

// The absolute path of a program on this process's PATH, or the bare name.
inline std::string FindOnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::string candidate = dir + "/" + prog;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return prog;
}

// Prefix words that run the command in a private mount namespace where unit_dir
// is mounted over /etc/systemd/system (and, when given, fake_passwd over
// /etc/passwd). The host's directories are never written.
inline std::vector<std::string> PrivateUnitDir(const std::string& unit_dir, const std::string& fake_passwd = "") {
  // The command may run with a PATH of its own, so mount is called by path.
  const std::string mount = FindOnPath("mount");
  std::string script = mount + " --bind \"$0\" /etc/systemd/system || exit 99; ";
  if (!fake_passwd.empty()) {
    script += mount + " --bind \"$1\" /etc/passwd || exit 99; ";
  }
  script += fake_passwd.empty() ? "exec \"$@\"" : "shift; exec \"$@\"";
  std::vector<std::string> p = {"unshare", "--mount", "--", "/bin/sh", "-c", script, unit_dir};
  if (!fake_passwd.empty()) {
    p.push_back(fake_passwd);
  }
  return p;
}

}  // namespace testing_support
