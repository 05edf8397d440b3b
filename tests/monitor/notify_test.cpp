/*
 * Checks the text sent to a service manager and the settings taken from it: choosing a socket from
 * NOTIFY_SOCKET, sending over it, deriving the watchdog interval and shaping a STATUS text.
 * Variables reach the code through a FakeEnv argument. A FakeManager picks a fresh name and binds
 * it in its constructor, so it has to exist before a test can pass that name on. Error texts are
 * compared exactly, so rewording a message breaks these tests.
 */
#include "monitor/notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "monitor/notify_fixture.h"
#include "support/env.h"
#include "support/result.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using testing::FakeManager;

using testing_support::FakeEnv;

TEST(NotifySocket, ReachesPathAndAbstractSockets) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    FakeManager manager(abstract);
    auto sock = NotifySocket::FromEnv(FakeEnv({{"NOTIFY_SOCKET", manager.Name()}}));
    ASSERT_TRUE(sock.has_value()) << sock.error().Text();
    ASSERT_NE(*sock, nullptr);
    EXPECT_FALSE((*sock)->Send("READY=1\nSTATUS=up\n"));
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=up\n");
  }
}

TEST(NotifySocket, FromEnv) {
  // The slash makes this 108 bytes, one past the longest name accepted.
  const std::string longPath = "/" + std::string(107, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},  // unset: no socket, no error
      {"run/notify", "NOTIFY_SOCKET \"run/notify\": want an absolute path or @ and an abstract socket name"},
      {"vsock:2:99", "NOTIFY_SOCKET \"vsock:2:99\": want an absolute path or @ and an abstract socket name"},
      {"@", "NOTIFY_SOCKET \"@\": the name must be 2 to 107 bytes long"},
      {longPath, "NOTIFY_SOCKET \"" + longPath + "\": the name must be 2 to 107 bytes long"},
  };
  // An empty want stands for success with a null socket, so an unset variable is told apart from a
  // malformed one.
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    auto got = NotifySocket::FromEnv(FakeEnv({{"NOTIFY_SOCKET", value}}));
    if (want.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, nullptr);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), want);
    }
  }
}

// Sending never blocks and reports a manager that is not there.
TEST(NotifySocket, SendReportsAMissingManager) {
  // The inner scope ends the manager's life, and its destructor removes the socket file. FromEnv
  // must still succeed on the leftover name; the absence shows only when Send is tried.
  std::string name;
  {
    FakeManager gone(false);
    name = gone.Name();
  }
  auto sock = NotifySocket::FromEnv(FakeEnv({{"NOTIFY_SOCKET", name}}));
  ASSERT_TRUE(sock.has_value() && *sock != nullptr);
  EXPECT_EQ((*sock)->Send("READY=1\n").Text(), "notify " + name + ": No such file or directory");
}

TEST(WatchdogInterval, Cases) {
  struct Case {
    std::map<std::string, std::string> env;
    base::Duration want;
    std::string err;
  };
  const pid_t pid = 4242;
  // The interval is half of WATCHDOG_USEC: 30000000 us is 30 s and gives 15 s, while 3 us gives
  // 1500 ns, so halving must not round to whole microseconds. A WATCHDOG_PID other than pid turns
  // the watchdog off without an error. The twenty-digit value does not fit in 64 bits and is
  // refused rather than wrapped.
  const Case cases[] = {
      {{}, 0ns, ""},
      {{{"WATCHDOG_USEC", "30000000"}}, 15s, ""},
      {{{"WATCHDOG_USEC", "3"}}, 1500ns, ""},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "4242"}}, 15s, ""},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "1"}}, 0ns, ""},
      {{{"WATCHDOG_PID", "4242"}}, 0ns, ""},
      {{{"WATCHDOG_USEC", "0"}}, 0ns, "WATCHDOG_USEC \"0\": not a positive decimal number"},
      {{{"WATCHDOG_USEC", "30s"}}, 0ns, "WATCHDOG_USEC \"30s\": not a positive decimal number"},
      {{{"WATCHDOG_USEC", "-5"}}, 0ns, "WATCHDOG_USEC \"-5\": not a positive decimal number"},
      {{{"WATCHDOG_USEC", "99999999999999999999"}},
       0ns,
       "WATCHDOG_USEC \"99999999999999999999\": not a positive decimal number"},
      {{{"WATCHDOG_USEC", "1000"}, {"WATCHDOG_PID", "me"}}, 0ns, "WATCHDOG_PID \"me\": not a positive decimal number"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.env));
    EXPECT_TRUE(testing_support::ResultIs(WatchdogInterval(FakeEnv(tc.env), pid), tc.want, tc.err));
  }
}

// A STATUS value cannot start a new assignment, and stays within what the
// manager reads whole.
TEST(StatusValue, EscapesAndCuts) {
  EXPECT_EQ(StatusValue("reconnecting after: bad\nREADY=1\r"), "reconnecting after: bad\\x0aREADY=1\\x0d");
  // 1020 letters and three two-byte characters make 1026 bytes. With three bytes for the dots, a
  // plain cut at 1024 would keep 1021 and split the first of those characters, so the cut has to
  // fall back to the last letter.
  std::string longText(1020, 'a');
  for (int i = 0; i < 3; ++i) {
    longText += "\u00e9";
  }
  const auto cut = StatusValue(longText);
  EXPECT_LE(cut.size(), 1024u);
  EXPECT_TRUE(cut.ends_with("a...")) << "cut inside a character";
}

}  // namespace
}  // namespace monitor
