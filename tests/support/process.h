// Child processes for tests: a chosen environment, standard output and error
// captured in files, a time limit, and signals while the process runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace testing_support {

struct ProcessResult {
  int code = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt), on top of this process's
  // environment. The variables the program reads (see ReadByProgram) are
  // never passed on: only those given here reach the child.
  std::map<std::string, std::optional<std::string>> env;
  // Words placed before the command (a wrapper such as unshare).
  std::vector<std::string> prefix;
  // The working directory (where the program looks for .env); empty: this
  // process's.
  std::string cwd;
  // How long Wait waits before it kills the process and fails the test.
  std::chrono::milliseconds limit{30000};
};

// A running process started from argv (argv[0] looked up on this process's
// PATH when it has no slash; the child's PATH then applies to whatever the
// child starts), with standard input from /dev/null. One that is still
// running when the object goes is killed, by its PID.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const ProcessOptions& opts = {}) : limit_(opts.limit) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; e++) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      auto name = kv.substr(0, eq);
      if (!ReadByProgram(name)) {
        vars[name] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      }
    }
    for (const auto& [k, v] : opts.env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) {
      env.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : env) {
      envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = opts.prefix;
    args.insert(args.end(), argv.begin(), argv.end());
    name_ = args.empty() ? "" : args[0];
    std::vector<char*> cargv;
    for (auto& a : args) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    const int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string& cwd = opts.cwd;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Everything here runs between fork and exec: no allocation.
      ::dup2(nullFd, STDIN_FILENO);
      ::dup2(outFd, STDOUT_FILENO);
      ::dup2(errFd, STDERR_FILENO);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
      }
      ::execvpe(cargv[0], cargv.data(), envp.data());
      ::_exit(127);
    }
    ::close(nullFd);
    ::close(outFd);
    ::close(errFd);
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start " << name_;
    }
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig) const {
    if (pid_ > 0) {
      ::kill(pid_, sig);
    }
  }
  pid_t Pid() const { return pid_; }

  // Waits for the process to end and returns what it printed. Past the limit
  // (ProcessOptions::limit unless given) it is killed and the test fails.
  ProcessResult Wait() { return Wait(limit_); }
  ProcessResult Wait(std::chrono::milliseconds limit) {
    ProcessResult r;
    if (pid_ <= 0) {
      return r;
    }
    int status = 0;
    if (BlockingEventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ADD_FAILURE() << name_ << " did not finish in time";
    }
    pid_ = -1;
    r.out = SlurpFile(out_);
    r.err = SlurpFile(err_);
    return r;
  }

 private:
  std::chrono::milliseconds limit_;
  TempDir files_;
  std::string out_ = files_.Join("out");
  std::string err_ = files_.Join("err");
  std::string name_;
  pid_t pid_ = -1;
};

// Runs argv to its end (see Process).
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {}) {
  Process p(argv, opts);
  return p.Wait();
}

}  // namespace testing_support
