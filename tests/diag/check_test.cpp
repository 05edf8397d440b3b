#include "diag/check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diag/probe.h"

namespace diag {
namespace {

using namespace std::chrono_literals;

Check fixed(std::string name, Result r) {
  return Check{std::move(name), [r] { return r; }};
}

TEST(Report, Text) {
  struct Case {
    const char* name;
    std::vector<Check> checks;
    std::string want;
    int exit_code;
  };
  const Case cases[] = {
      {"no checks", {}, "\nSummary: 0 ok, 0 warning, 0 failures\n", 0},
      {"one of each, detail and error",
       {fixed("plain", {StatusOK, "", {}}), fixed("warned", {StatusWarn, "token short", {}}),
        fixed("failed", {StatusFail, "h:1", base::New("connection refused")}),
        fixed("error only", {StatusFail, "", base::New("boom")})},
       "\u2713 plain\n"
       "\u26a0 warned: token short\n"
       "\u2717 failed: h:1 (connection refused)\n"
       "\u2717 error only (boom)\n"
       "\nSummary: 1 ok, 1 warning, 2 failures\n",
       2},
      {"one failure is singular, warnings never plural",
       {fixed("a", {StatusFail, "", {}}), fixed("b", {StatusWarn, "", {}}),
        fixed("c", {StatusWarn, "", {}}), fixed("d", {StatusWarn, "", {}})},
       "\u2717 a\n\u26a0 b\n\u26a0 c\n\u26a0 d\n\nSummary: 0 ok, 3 warning, 1 failure\n", 1},
      {"unknown status: no marker, not counted",
       {fixed("odd", {static_cast<Status>(7), "x", {}}), fixed("ok", {StatusOK, "", {}})},
       "odd: x\n\u2713 ok\n\nSummary: 1 ok, 0 warning, 0 failures\n", 0},
      {"what a server said is escaped",
       {fixed("name \x1b[2J", {StatusFail, "client=\x1b]52;c;aGk=\x07", base::New("reason \xc2\x9b" "1m")})},
       "\u2717 name \\x1b[2J: client=\\x1b]52;c;aGk=\\x07 (reason \\u009b1m)\n"
       "\nSummary: 0 ok, 0 warning, 1 failure\n",
       1},
      {"warnings only exit 0",
       {fixed("w", {StatusWarn, "", {}})}, "\u26a0 w\n\nSummary: 0 ok, 1 warning, 0 failures\n", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Report rep = RunChecks(tc.checks);
    EXPECT_EQ(rep.String(), tc.want);
    EXPECT_EQ(rep.ExitCode(), tc.exit_code);
    EXPECT_EQ(rep.Results.size(), tc.checks.size());
  }
}

TEST(RunChecks, RunsInOrderOnce) {
  std::vector<std::string> ran;
  std::vector<Check> checks;
  for (const char* n : {"first", "second", "third"}) {
    checks.push_back({n, [&ran, n] {
                        ran.push_back(n);
                        return Result{StatusOK, n, {}};
                      }});
  }
  Report rep = RunChecks(checks);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_EQ(rep.Results.size(), 3u);
  EXPECT_EQ(rep.Results[2].Name, "third");
  EXPECT_EQ(rep.Results[2].Result.Detail, "third");
  EXPECT_EQ(rep.OKCount, 3);
}

// A loopback listener; with `fill` its accept queue is stuffed so that the
// kernel drops further connection attempts, which then hang like packets to a
// filtering host.
class Listener {
 public:
  explicit Listener(bool fill) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, fill ? 0 : 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!fill) {
      return;
    }
    for (int i = 0; i < 4; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // Let the handshakes of the fillers land in the queue.
    std::this_thread::sleep_for(50ms);
  }
  ~Listener() {
    for (int c : fillers_) {
      ::close(c);
    }
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(ProbeTCP, Outcomes) {
  Listener open(false);
  int closed_port;
  {
    Listener gone(false);
    closed_port = gone.port();
  }
  Listener full(true);

  struct Case {
    std::string name;
    std::string addr;
    int timeout_ms;
    std::string want_err;  // empty: success
    bool timeout;
    std::chrono::milliseconds max_time;
  };
  const Case cases[] = {
      {"listening", fmt::format("127.0.0.1:{}", open.port()), 2000, "", false, 1000ms},
      {"by name", fmt::format("localhost:{}", open.port()), 2000, "", false, 1500ms},
      {"refused", fmt::format("127.0.0.1:{}", closed_port), 2000,
       fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", closed_port), false,
       1000ms},
      {"dropped", fmt::format("127.0.0.1:{}", full.port()), 300,
       fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", full.port()), true, 1500ms},
      {"no port", "127.0.0.1", 300, "dial tcp: address 127.0.0.1: missing port in address", false,
       100ms},
      {"too many colons", "::1:22", 300, "dial tcp: address ::1:22: too many colons in address",
       false, 100ms},
      {"unknown service", "127.0.0.1:no-such-service", 300,
       "dial tcp: lookup tcp/no-such-service: unknown port", false, 1000ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto start = std::chrono::steady_clock::now();
    auto err = ProbeTCP(tc.addr, tc.timeout_ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, tc.max_time);
    EXPECT_EQ(err.Text(), tc.want_err);
    EXPECT_EQ(base::IsTimeout(err), tc.timeout);
  }
}

}  // namespace
}  // namespace diag
