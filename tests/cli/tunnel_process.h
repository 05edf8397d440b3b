// Runs the built tunnel executable for tests: chosen environment, output
// captured, a time limit, and optionally inside a private mount namespace in
// which a test directory stands in for /etc/systemd/system.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

inline const std::string kTunnelBin = TUNNEL_BINARY_DIR "/tunnel";

struct ProcessResult {
  int code = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt), on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  // Words placed before the tunnel executable (a wrapper such as unshare).
  std::vector<std::string> prefix;
  std::chrono::milliseconds limit{30000};
};

inline std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv (argv[0] looked up on PATH when it has no slash) and waits for it,
// killing it after the limit.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) {
    envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);

  char outPath[] = "/tmp/tunnel-test-out-XXXXXX";
  char errPath[] = "/tmp/tunnel-test-err-XXXXXX";
  const int outFd = ::mkstemp(outPath);
  const int errFd = ::mkstemp(errPath);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // argv[0] is looked up on this process's PATH; the child's PATH then
  // applies to whatever the child starts.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    // Everything here runs between fork and exec: no allocation.
    ::execvpe(cargv[0], cargv.data(), envp.data());
    ::_exit(127);
  }
  ::close(nullFd);
  ProcessResult r;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + opts.limit;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not finish in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(outFd);
  ::close(errFd);
  r.out = SlurpFile(outPath);
  r.err = SlurpFile(errPath);
  ::unlink(outPath);
  ::unlink(errPath);
  return r;
}

inline ProcessResult RunTunnel(const std::vector<std::string>& args,
                               const ProcessOptions& opts = {}) {
  std::vector<std::string> argv = opts.prefix;
  argv.push_back(kTunnelBin);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, opts);
}

// A fresh directory under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tunnel-cli-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    path_ = d != nullptr ? d : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }

 private:
  std::string path_;
};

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
    auto r = RunProcess({"unshare", "--mount", "--", "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs /etc/systemd/system"},
                        o);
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
inline std::vector<std::string> PrivateUnitDir(const std::string& unit_dir,
                                               const std::string& fake_passwd = "") {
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
