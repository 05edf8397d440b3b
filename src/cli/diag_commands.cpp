// `tunnel status`, `tunnel list` and `tunnel doctor`.
#include "cli/diag_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/exit.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "config/listen_addr.h"
#include "diag/check.h"
#include "diag/me_client.h"
#include "diag/probe.h"
#include "diag/unit.h"
#include "net/dial.h"

// Reports on this client from the server's identity reply, the installed systemd units and TCP
// probes. Status and doctor both load the credentials, derive the apex with credentialsApex and
// fetch the identity; list needs neither and asks systemctl about each unit through runCaptured.
// Doctor gathers its inputs once, turns them into a list of checks and lets RunChecks evaluate
// them, after which the failure count decides the exit status. Commands that have already printed
// their findings return an errExit, so that nothing more is printed for them.
extern char** environ;

namespace cli {
namespace {

constexpr std::string_view kSystemdDir = "/etc/systemd/system";
constexpr std::chrono::milliseconds kServerProbeTimeout{4000};
// Used for the inspector probe as well as for sshd.
constexpr std::chrono::milliseconds kSSHProbeTimeout{2000};
// Enough for any state systemctl prints; the rest is drained and dropped.
constexpr std::size_t kMaxCapture = 64 * 1024;

// Runs argv[0] from the search path with standard output and error into one
// pipe; returns the exit status (-1 when it could not run) and the output.
std::pair<int, std::string> runCaptured(const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the started program. The copies made by
  // dup2 below don't inherit the flag, so its standard output and error stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {-1, ""};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn; the list must end with a
  // null pointer.
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  // The parent's write end is closed right after this, before reading: while it stayed open, read
  // would never see the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {-1, ""};
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // A signal that interrupts the read is no end of output, so the read is repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    // Reading goes on past the limit, because a program blocked on a full pipe would never exit
    // and waitpid would hang. With 65000 bytes held and 4096 read, the last 536 that fit are
    // appended.
    if (out.size() < kMaxCapture) {
      out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxCapture - out.size()));
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit status; it gives -1, but with the output read so far.
  if (!WIFEXITED(status)) {
    return {-1, out};
  }
  return {WEXITSTATUS(status), out};
}

std::string joinTunnels(const std::vector<diag::MeTunnel>& tunnels) {
  std::string out;
  for (const auto& t : tunnels) {
    if (!out.empty()) {
      out += ", ";
    }
    out += fmt::format("{} {} -> {}", t.Kind, t.PublicAddr, t.LocalAddr);
  }
  return out;
}

// Where the request inspector of a tunnel run with inspectAddr (the
// variable's value) can be reached, and whether it answers.
diag::Check inspectorCheck(const std::string& inspectAddr) {
  // The address is captured by value and parsed when the check runs, so a malformed one becomes a
  // failed check instead of stopping the report.
  return {
      "request inspector", [inspectAddr] {
        auto addr = config::ParseListenAddr(inspectAddr);
        if (!addr) {
          return diag::Result{diag::StatusFail, "GLIMMERWHARF_INSPECT_ADDR " + base::Quote(inspectAddr), addr.error()};
        }
        // A wildcard address is reached on loopback.
        std::string host = addr->host == "0.0.0.0" ? "127.0.0.1" : addr->host == "::" ? "::1" : addr->host;
        const auto hostPort = base::JoinHostPort(host, std::to_string(addr->port));
        // ProbeTCP returns an error when nothing answers. That is only a warning, as the inspector
        // is down whenever no tunnel runs.
        if (diag::ProbeTCP(hostPort, kSSHProbeTimeout)) {
          return diag::Result{
              diag::StatusWarn,
              fmt::format("nothing answers at http://{}/ \u2014 it serves while a tunnel runs", hostPort),
              {}};
        }
        return diag::Result{diag::StatusOK, fmt::format("http://{}/", hostPort), {}};
      }};
}

// Builds the checks in the order they are listed; the probes happen when a check is run, not here.
// The lambdas capture copies, so they don't depend on the lifetime of the arguments. Checks that
// need the credentials test for them again, so they give a result of their own even when an
// earlier check failed.
std::vector<diag::Check> doctorChecks(const base::Result<config::Credentials>& creds, const std::string& apex,
                                      const base::Result<diag::MeResponse>& me, const std::vector<diag::Unit>& units) {
  using diag::Result;
  using diag::StatusFail;
  using diag::StatusOK;
  using diag::StatusWarn;
  std::vector<diag::Check> checks;

  auto path = config::CredentialsPath();
  std::string credPath = path ? *path : "";
  checks.push_back({"credentials file readable", [creds, credPath] {
                      if (!creds) {
                        return Result{StatusFail, credPath, creds.error()};
                      }
                      return Result{StatusOK, credPath, {}};
                    }});

  checks.push_back({"credentials look valid", [creds, apex] {
                      if (!creds) {
                        // No error is attached: the check before this one already carries the
                        // reason.
                        return Result{StatusFail, "(no credentials)", {}};
                      }
                      if (auto err = creds->Validate()) {
                        return Result{StatusFail, "", err};
                      }
                      // A short token is a warning, not a failure: 31 characters warn, 32 pass.
                      if (creds->Token.size() < 32) {
                        return Result{StatusWarn,
                                      fmt::format("token only {} chars (server tokens are "
                                                  "typically 64)",
                                                  creds->Token.size()),
                                      {}};
                      }
                      return Result{StatusOK, fmt::format("token {} chars, apex={}", creds->Token.size(), apex), {}};
                    }});

  checks.push_back({"control endpoint reachable", [creds] {
                      if (!creds) {
                        return Result{StatusFail, "(no credentials)", {}};
                      }
                      if (auto err = diag::ProbeTCP(creds->ServerAddr, kServerProbeTimeout)) {
                        return Result{StatusFail, creds->ServerAddr, err};
                      }
                      return Result{StatusOK, creds->ServerAddr, {}};
                    }});

  checks.push_back(
      {"/api/me returns identity", [creds, apex, me] {
         // This test must come before me is looked at. Without credentials or apex runDoctor makes
         // no request and passes an empty MeResponse, which would otherwise count as a success
         // with a blank client name.
         if (!creds || apex.empty()) {
           return Result{StatusFail, "(credentials or apex missing)", {}};
         }
         if (!me) {
           return Result{StatusFail, "", me.error()};
         }
         return Result{StatusOK, fmt::format("client={} id={}", base::Quote(me->ClientName), me->ClientID), {}};
       }});

  checks.push_back({"client has a live tunnel server-side", [me] {
                      if (!me) {
                        return Result{StatusFail, "(skipped \u2014 /api/me failed)", {}};
                      }
                      if (me->Tunnels.empty()) {
                        return Result{StatusWarn,
                                      "no live tunnels \u2014 the tunnel client is not currently "
                                      "connected",
                                      {}};
                      }
                      return Result{StatusOK, joinTunnels(me->Tunnels), {}};
                    }});

  // Joined up front so that the check captures one string; it stays empty when there are no units.
  std::string names;
  for (const auto& u : units) {
    if (!names.empty()) {
      names += ", ";
    }
    names += u.Name;
  }
  checks.push_back({"persistent service installed locally", [names] {
                      if (names.empty()) {
                        return Result{StatusWarn,
                                      "no tunnel-*.service in /etc/systemd/system \u2014 run "
                                      "`tunnel install ...`",
                                      {}};
                      }
                      return Result{StatusOK, names, {}};
                    }});

  // Units that run the ssh subcommand add two checks each, so the length of the report depends on
  // what is installed.
  for (const auto& u : units) {
    if (u.Subcommand() != "ssh") {
      continue;
    }
    checks.push_back(
        {fmt::format("{} pins a --port", u.Name), [u] {
           // A plain text search, so "--port 2222" and "--port=2222" both pass.
           if (u.ExecStart.find("--port") == std::string::npos) {
             std::string install = u.Name;
             // The advice names the service without its prefix: for "tunnel-home" it says `tunnel
             // uninstall home`.
             if (install.starts_with("tunnel-")) {
               install.erase(0, std::string_view("tunnel-").size());
             }
             return Result{StatusFail,
                           "ExecStart has no --port \u2014 port will drift across reconnects. "
                           "Run `tunnel uninstall " +
                               install + "` and reinstall with `tunnel install ... ssh --port N`.",
                           {}};
           }
           return Result{StatusOK, fmt::format(":{} -> 127.0.0.1:{}", u.PublicPort(), u.LocalSSHPort()), {}};
         }});
    checks.push_back({fmt::format("{} local sshd reachable", u.Name), [u] {
                        std::string addr = fmt::format("127.0.0.1:{}", u.LocalSSHPort());
                        if (auto err = diag::ProbeTCP(addr, kSSHProbeTimeout)) {
                          return Result{StatusFail, addr, err};
                        }
                        return Result{StatusOK, addr, {}};
                      }});
  }
  return checks;
}

}  // namespace

// The result is empty only when both fields are empty; runStatus then stops with an error and
// runDoctor skips the identity request.
std::string credentialsApex(const config::Credentials& creds) {
  if (!creds.PublicHostApex.empty()) {
    return creds.PublicHostApex;
  }
  // The host as the address has it; an address that starts with its colon is taken whole.
  auto host = base::BeforeLastColon(creds.ServerAddr);
  return host.empty() ? creds.ServerAddr : host;
}

// Longer text is returned whole, so an oversized cell shifts the columns after it instead of
// losing characters.
std::string padRight(std::string_view s, std::size_t width) {
  std::size_t runes = 0;
  // Steps by the byte length of each code point, so a name of three two-byte letters counts as 3
  // and gets 3 blanks for a width of 6.
  for (std::size_t i = 0; i < s.size();) {
    i += base::DecodeRune(s, i).second;
    runes++;
  }
  std::string out(s);
  if (runes < width) {
    out.append(width - runes, ' ');
  }
  return out;
}

std::string formatLocalClock(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r fails when the year doesn't fit its result; the bare number is shown then.
  if (::localtime_r(&t, &tm) == nullptr) {
    return std::to_string(unix_seconds);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return fmt::format("{} {}", buf, tm.tm_zone != nullptr ? tm.tm_zone : "");
}

base::Error runStatus(const std::vector<std::string>&) {
  auto creds = config::LoadCredentials();
  if (!creds) {
    return creds.error();
  }
  std::string apex = credentialsApex(*creds);
  if (apex.empty()) {
    return base::New("status: no apex in credentials \u2014 re-run `tunnel login --apex ...`");
  }
  // Written before the request, so the user sees which server and apex were used even if it fails.
  WriteStdout(fmt::format("server:    {}\napex:      {}\nclient_id: {}\n", creds->ServerAddr, apex, creds->ClientID));
  auto me = diag::FetchMe(apex, creds->Token, creds->TLSInsecure);
  if (!me) {
    WriteStderr(fmt::format("tunnel status: {}\n", base::EscapeControl(me.error().Text())));
    // The message is already on standard error, so the returned error carries just the exit code
    // and mustExit adds no second line.
    return errExit(1);
  }
  // Everything below the credentials came from the server.
  using base::EscapeControl;
  std::string out = fmt::format("client:    {}\n", EscapeControl(me->ClientName));
  if (!me->ClientEmail.empty()) {
    out += fmt::format("owner:     {}\n", EscapeControl(me->ClientEmail));
  }
  // Zero or less counts as no known time, and the line is left out.
  if (me->LastSeenAt > 0) {
    out += fmt::format("last seen: {}\n", base::FormatRFC3339(me->LastSeenAt));
  }
  if (me->Revoked) {
    out += "REVOKED:   this client's token will not authenticate\n";
  }
  if (me->Tunnels.empty()) {
    out += "tunnels:   (none \u2014 the tunnel process is not currently connected to the server)\n";
    // The text collected so far has to be written before this early return, or the client details
    // would be lost.
    WriteStdout(out);
    return errExit(1);
  }
  out += "tunnels:\n";
  for (const auto& t : me->Tunnels) {
    // Escaping comes before padding, since an escape makes the text longer and the width must
    // count what is printed.
    out += fmt::format("  {} {} -> {}  (since {})\n", padRight(EscapeControl(t.Kind), 6),
                       padRight(EscapeControl(t.PublicAddr), 12), padRight(EscapeControl(t.LocalAddr), 20),
                       formatLocalClock(t.StartedAt));
  }
  WriteStdout(out);
  return {};
}

base::Error runList(const std::vector<std::string>&) { return runListLinux(); }

base::Error runListLinux() {
  auto units = diag::ListUnitsInDir(std::string(kSystemdDir));
  if (!units) {
    return base::Wrap(units.error(), "read systemd dir");
  }
  if (units->empty()) {
    WriteStdout(
        "(no tunnel-* services installed)\n\nInstall one with: sudo tunnel install <name> ssh "
        "--port <N>\n");
    return {};
  }
  // Each row waits for its own systemctl run and is written as soon as the state is known.
  for (const auto& u : *units) {
    WriteStdout(fmt::format("{} {} {}\n", padRight(u.Name, 20), padRight(systemctlIsActive(u.Name), 10), u.ExecStart));
  }
  return {};
}

std::string systemctlIsActive(const std::string& name) {
  auto [code, out] = runCaptured({"systemctl", "is-active", name});
  std::string text(base::TrimSpace(out));
  // A non-zero status with text is still an answer: systemctl prints "inactive" and exits non-zero
  // for a stopped unit.
  if (code == 0 || !text.empty()) {
    return text;
  }
  return "?";
}

base::Error runDoctor(const std::vector<std::string>&) {
  auto creds = config::LoadCredentials();
  std::string apex;
  if (creds) {
    apex = credentialsApex(*creds);
  }
  // A placeholder for when no request can be made; the /api/me check tests the credentials and
  // apex before using it.
  base::Result<diag::MeResponse> me = diag::MeResponse{};
  if (creds && !apex.empty()) {
    // Fetched once here, so both checks that use the identity judge the same reply.
    me = diag::FetchMe(apex, creds->Token, creds->TLSInsecure);
  }
  auto units = diag::ListUnitsInDir(std::string(kSystemdDir));
  // Unlike runList, a directory that can't be read counts as having no units, so the rest of the
  // report still appears.
  std::vector<diag::Unit> list = units ? std::move(*units) : std::vector<diag::Unit>{};

  auto checks = doctorChecks(creds, apex, me, list);
  // A variable that is set but empty is treated like an unset one, and no inspector check is
  // added.
  if (const char* inspect = std::getenv("GLIMMERWHARF_INSPECT_ADDR"); inspect != nullptr && *inspect != '\0') {
    checks.push_back(inspectorCheck(inspect));
  }
  diag::Report rep = diag::RunChecks(std::move(checks));
  WriteStdout(rep.String());
  if (rep.FailCount != 0) {
    // Exit statuses keep eight bits, so 256 failures would otherwise come out as 0, a success.
    return errExit(std::min(rep.ExitCode(), 255));
  }
  return {};
}

}  // namespace cli
