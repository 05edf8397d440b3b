/*
 * Tests the diagnostic commands status, list and doctor, mostly by running the tunnel program and
 * comparing its full output. Each run sees three things a test controls: a credentials file
 * written straight to the temporary home, a local HTTPS server that plays the control server, and
 * a private directory mounted over the systemd unit directory. Credentials and units have to be in
 * place before the run that reads them. Sockets that listen but never accept stand in for
 * reachable services, and ports just released stand in for services that are down. The helpers for
 * apex, padding and local time are tested directly.
 */
#include "cli/diag_commands.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "cli/tunnel_process.h"
#include "diag/test_https_server.h"

namespace cli {
namespace {

using testing_support::GetTestPKI;
using testing_support::HttpReply;
using testing_support::PrivateUnitDir;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::Reply;
using testing_support::RunTunnel;
using testing_support::ScopedEnv;
using testing_support::SeenRequest;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using Tls = TestHttpServer::Tls;

TEST(CredentialsApex, Cases) {
  struct Case {
    std::string server, apex, want;
  };
  // Without an apex the server address is cut at its last colon, so "a:b:c" gives "a:b" and a
  // bracketed IPv6 host survives. A colon in first place does not count, which leaves ":7443"
  // whole.
  const Case cases[] = {
      {"h.example:7443", "apex.example", "apex.example"},
      {"h.example:7443", "", "h.example"},
      {"h.example", "", "h.example"},
      {"[::1]:7443", "", "[::1]"},
      {"a:b:c", "", "a:b"},
      {":7443", "", ":7443"},
      {"", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.server);
    config::Credentials c;
    c.ServerAddr = tc.server;
    c.PublicHostApex = tc.apex;
    EXPECT_EQ(credentialsApex(c), tc.want);
  }
}

TEST(PadRight, CountsCodePoints) {
  EXPECT_EQ(padRight("tcp", 6), "tcp   ");
  // The letter is two bytes but one code point, so two spaces are added to reach a width of 3.
  // Text wider than the column is returned uncut.
  EXPECT_EQ(padRight("\xC3\xBC", 3), "\xC3\xBC  ");
  EXPECT_EQ(padRight("longer-than-width", 4), "longer-than-width");
  EXPECT_EQ(padRight("", 2), "  ");
}

TEST(LocalTimes, FollowTheZone) {
  struct Case {
    const char* tz;
    std::int64_t t;
    std::string rfc, clock;
  };
  // POSIX zone strings count hours west of UTC, so "XST-3" lies three hours east and prints as
  // +03:00. From 22:13:20 UTC that gives 01:13:20 on the next day, while "YST+5:30" gives 16:43:20
  // on the same day.
  const Case cases[] = {
      {"UTC0", 1700000000, "2023-11-14T22:13:20Z", "22:13:20 UTC"},
      {"XST-3", 1700000000, "2023-11-15T01:13:20+03:00", "01:13:20 XST"},
      {"YST+5:30", 1700000000, "2023-11-14T16:43:20-05:30", "16:43:20 YST"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tz);
    // Changing TZ is not enough, since the C library may keep the zone it has already loaded;
    // tzset makes it read the variable again. The call after the loop does the same once the last
    // row's setting has gone out of scope.
    ScopedEnv tz("TZ", tc.tz);
    ::tzset();
    EXPECT_EQ(base::FormatRFC3339(tc.t), tc.rfc);
    EXPECT_EQ(formatLocalClock(tc.t), tc.clock);
  }
  ::tzset();
}

// A loopback listener standing in for a service (sshd, the tunnel server).
class Listener {
 public:
  // Binds port 0 on loopback, so the kernel picks a free port and parallel runs do not collide.
  // There is no accept: the kernel completes incoming connections by itself up to the backlog,
  // which is enough for a check that only connects.
  Listener() {
    // Close-on-exec keeps the child processes from inheriting the socket, which would leave the
    // port listening after this object is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // Reads back the port the kernel chose. The length is both input and output, so it must hold
    // the buffer size before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Returns a port on which nothing listens: the number is copied out before the listener is
// destroyed. A connection to it is then refused at once instead of timing out.
int closedPort() {
  Listener l;
  return l.port();
}

class DiagCommands : public ::testing::Test {
 protected:
  // Runs the program with the temporary home and a fixed zone three hours east of UTC, on which
  // the expected local times below depend. Entries in env replace these defaults. With
  // private_units the command is started through a prefix that puts units_ in place of the systemd
  // directory.
  ProcessResult tunnel(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
                       bool private_units = false) {
    ProcessOptions o;
    o.env = {{"HOME", home_.Str()}, {"SSL_CERT_FILE", GetTestPKI().ca_cert}, {"TZ", "XST-3"}};
    for (auto& [k, v] : env) {
      o.env[k] = v;
    }
    if (private_units) {
      o.prefix = PrivateUnitDir(units_.Str());
    }
    return RunTunnel(args, o);
  }

  // Bypasses login, so a test can store contents such as an empty token or a missing server
  // address. Earlier contents are overwritten, and the temporary stream closes at the end of the
  // statement, so the file is complete before the next run.
  void writeCredentials(const std::string& yaml) {
    std::filesystem::create_directories(home_.Str() + "/.config/tunnel");
    std::ofstream(credPath()) << yaml;
  }
  std::string credPath() const { return home_.Str() + "/.config/tunnel/credentials.yaml"; }

  TempDir home_;
  TempDir units_;
};

// list and doctor read /etc/systemd/system: their tests mount a directory of
// their own over it, and are skipped where that is refused.
class DiagUnitCommands : public DiagCommands {
 protected:
  void SetUp() override {
    // The reason is empty when the mount works. A skip in SetUp also keeps the test body from
    // running.
    if (const auto& why = testing_support::PrivateUnitDirUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

// 64 characters is the length doctor takes as normal; a token of 20 draws a warning in
// DoctorFindsProblems.
const std::string kLongToken(64, 'k');

TEST_F(DiagCommands, StatusReportsTheServersView) {
  // The second tunnel has a kind that is two bytes but one column wide, and addresses longer than
  // their columns. Its start time of 0 is printed like any other, as 03:00:00 in this zone.
  const std::string body = R"({"ok":true,"client_id":"c-1","client_name":"laptop",
      "client_email":"me@example.test","last_seen_at":1700000000,"revoked":true,
      "tunnels":[{"id":1,"kind":"tcp","public_addr":"host:2222","local_addr":"127.0.0.1:22",
                  "started_at":1700000100},
                 {"id":2,"kind":"\u00fc","public_addr":"a-very-long.example.test",
                  "local_addr":"127.0.0.1:30000-and-more","started_at":0}]})";
  TestHttpServer srv(Tls::CASigned, [&](const SeenRequest&) { return Reply{HttpReply(200, "OK", body)}; });
  writeCredentials(fmt::format("server_addr: 127.0.0.1:7443\ntoken: {}\npublic_host_apex: {}\nclient_id: box\n",
                               kLongToken, srv.hostPort()));
  auto r = tunnel({"status", "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Kind, public address and local address are padded to 6, 12 and 20 columns, and longer values
  // push the rest of the line along. 1700000100 is 22:15:00 UTC, so the first tunnel shows
  // 01:15:00. A revoked client still exits with 0 here, because live tunnels are listed.
  EXPECT_EQ(r.out,
            fmt::format("server:    127.0.0.1:7443\n"
                        "apex:      {}\n"
                        "client_id: box\n"
                        "client:    laptop\n"
                        "owner:     me@example.test\n"
                        "last seen: 2023-11-15T01:13:20+03:00\n"
                        "REVOKED:   this client's token will not authenticate\n"
                        "tunnels:\n"
                        "  tcp    host:2222    -> 127.0.0.1:22          (since 01:15:00 XST)\n"
                        "  \u00fc      a-very-long.example.test -> 127.0.0.1:30000-and-more  (since 03:00:00 XST)\n",
                        srv.hostPort()));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/me");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + kLongToken);
}

// Names and reasons from the server reach the terminal with their control
// characters escaped; ordinary text, accents included, stays as it is.
TEST_F(DiagCommands, StatusEscapesWhatTheServerSent) {
  const std::string body = R"({"client_name":"Zoë\u001b]52;c;aGk=\u0007","client_email":"a\u009b31m@x",
      "tunnels":[{"kind":"tcp\u007f","public_addr":"h\u001b[2J","local_addr":"l\r","started_at":0}]})";
  TestHttpServer srv(Tls::CASigned, [&](const SeenRequest&) { return Reply{HttpReply(200, "OK", body)}; });
  writeCredentials(fmt::format("server_addr: x:1\ntoken: t\npublic_host_apex: {}\n", srv.hostPort()));
  auto r = tunnel({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Padding counts the escaped text: "h\x1b[2J" shows as 8 columns and gets 4 more to reach 12.
  // "tcp\x7f" is 7 wide and already overruns its column of 6.
  EXPECT_TRUE(
      r.out.ends_with("client:    Zoë\\x1b]52;c;aGk=\\x07\n"
                      "owner:     a\\u009b31m@x\n"
                      "tunnels:\n"
                      "  tcp\\x7f h\\x1b[2J     -> l\\x0d                 (since 03:00:00 XST)\n"))
      << r.out;

  // The error text in a refusal takes another path, to stderr, and must be escaped there too.
  TestHttpServer refusing(Tls::CASigned, [](const SeenRequest&) {
    return Reply{HttpReply(401, "Unauthorized", R"({"error":"revoked\u001b[2J"})")};
  });
  writeCredentials(fmt::format("server_addr: x:1\ntoken: t\npublic_host_apex: {}\n", refusing.hostPort()));
  r = tunnel({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tunnel status: diag: /api/me returned 401: revoked\\x1b[2J\n");
}

TEST_F(DiagCommands, StatusWithoutLiveTunnelsOrIdentity) {
  struct Case {
    const char* name;
    Reply reply;
    int code;
    std::string out_tail;
    std::string err;
  };
  // Having no live tunnel is exit code 1 with an empty stderr, since the request itself worked. A
  // last_seen_at of 0 prints no "last seen" line. For the refused row stdout ends after client_id:
  // the lines taken from the credentials are printed before the server's answer is known.
  const Case cases[] = {
      {"no tunnels, never seen",
       {HttpReply(200, "OK", R"({"client_name":"n","last_seen_at":0})")},
       1,
       "client:    n\ntunnels:   (none \u2014 the tunnel process is not currently connected to the server)\n",
       ""},
      {"refused",
       {HttpReply(401, "Unauthorized", R"({"ok":false,"error":"token revoked"})")},
       1,
       "client_id: \n",
       "tunnel status: diag: /api/me returned 401: token revoked\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv(Tls::CASigned, [&](const SeenRequest&) { return tc.reply; });
    writeCredentials(fmt::format("server_addr: x:1\ntoken: t\npublic_host_apex: {}\n", srv.hostPort()));
    auto r = tunnel({"status"});
    EXPECT_EQ(r.code, tc.code);
    // Only the tail is compared, because the lines above it contain the port of this row's server.
    EXPECT_TRUE(r.out.ends_with(tc.out_tail)) << r.out;
    EXPECT_EQ(r.err, tc.err);
  }
}

TEST_F(DiagCommands, StatusCredentialProblems) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string out;
    std::string err;
  };
  // The two rows stop at different points. With neither apex nor server address there is no host
  // to ask, so nothing is printed to stdout. With an empty token the host can be derived and the
  // heading lines appear before the request is refused locally.
  const Case cases[] = {
      {"no apex at all", "token: t\n", "",
       "tunnel: status: no apex in credentials \u2014 re-run `tunnel login --apex ...`\n"},
      {"empty token", "server_addr: h.example.test:7443\ntoken: ''\n",
       "server:    h.example.test:7443\napex:      h.example.test\nclient_id: \n",
       "tunnel status: diag: token is required\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeCredentials(tc.yaml);
    auto r = tunnel({"status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
  }
  // host:port without apex asks the host alone, on the https port.
  int port = closedPort();
  writeCredentials(fmt::format("server_addr: 127.0.0.1:{}\ntoken: t\n", port));
  auto r = tunnel({"status"});
  EXPECT_EQ(r.code, 1);
  // The URL carries no port: the one in server_addr is cut off together with the colon, and https
  // supplies its own.
  EXPECT_TRUE(r.err.starts_with("tunnel status: diag: GET https://127.0.0.1/api/me: ")) << r.err;
}

TEST_F(DiagCommands, StatusAcceptsASelfSignedServerWhenInsecure) {
  TestHttpServer srv(Tls::SelfSigned, [](const SeenRequest&) {
    return Reply{HttpReply(200, "OK", R"({"tunnels":[{"kind":"http"}]})")};
  });
  writeCredentials(
      fmt::format("server_addr: x:1\ntoken: t\npublic_host_apex: {}\ntls_insecure: true\n", srv.hostPort()));
  auto r = tunnel({"status"});
  // Exit code 0 needs a reply that lists a tunnel, so it shows that the self-signed certificate
  // was accepted and the body was read.
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(DiagUnitCommands, ListShowsUnitsWithTheirState) {
  auto r = tunnel({"list"}, {}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "(no tunnel-* services installed)\n\nInstall one with: sudo tunnel install <name> ssh --port <N>\n");

  // Written out of order on purpose for the check below, which expects the units sorted by name.
  // The last one has no ExecStart, so its command column stays empty.
  units_.Write("tunnel-b.service", "ExecStart=/x/tunnel http 3000\n");
  units_.Write("tunnel-a-rather-long-name.service", "ExecStart=/x/tunnel ssh --port 2201\n");
  units_.Write("tunnel-c.service", "[Unit]\n");
  TempDir bin;
  bin.Write("systemctl",
            "#!/bin/sh\n"
            "[ \"$1\" = is-active ] || exit 9\n"
            "case \"$2\" in\n"
            "  tunnel-a-rather-long-name) echo active; exit 0;;\n"
            "  tunnel-b) echo '  inactive  ' >&2; exit 3;;\n"
            "  *) exit 1;;\n"
            "esac\n");
  ::chmod(bin.Join("systemctl").c_str(), 0755);
  r = tunnel({"list", "--help"}, {{"PATH", bin.Str()}}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "tunnel-a-rather-long-name active     /x/tunnel ssh --port 2201\n"
            "tunnel-b             inactive   /x/tunnel http 3000\n"
            "tunnel-c             ?          \n");

  // With no systemctl on the search path, the states are unknown but the units are still listed
  // and the exit code is 0.
  TempDir empty;
  r = tunnel({"list"}, {{"PATH", empty.Str()}}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "tunnel-a-rather-long-name ?          /x/tunnel ssh --port 2201\n"
            "tunnel-b             ?          /x/tunnel http 3000\n"
            "tunnel-c             ?          \n");
}

TEST_F(DiagUnitCommands, ListUnreadableUnitDirectory) {
  ::chmod(units_.Str().c_str(), 0700);
  ProcessOptions o;
  o.prefix = PrivateUnitDir(units_.Str());
  // The prefix is a chain: the private mount is set up first, while the process still has the
  // rights for it, and only then does setpriv switch to another user. That user cannot read the
  // directory, whose mode 0700 admits only its owner.
  o.prefix.insert(o.prefix.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  auto r = RunTunnel({"list"}, o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tunnel: read systemd dir: open /etc/systemd/system: Permission denied\n");
}

TEST_F(DiagUnitCommands, DoctorWithoutCredentialsOrUnits) {
  auto r = tunnel({"doctor"}, {}, true);
  // The exit code is the number of failed checks; warnings do not add to it. Here the four checks
  // that need credentials fail, while the missing tunnel and the missing unit only warn.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\u2717 credentials file readable: " + credPath() +
                       " (credentials: not configured \u2014 run `tunnel login` first)\n"
                       "\u2717 credentials look valid: (no credentials)\n"
                       "\u2717 control endpoint reachable: (no credentials)\n"
                       "\u2717 /api/me returns identity: (credentials or apex missing)\n"
                       "\u26a0 client has a live tunnel server-side: no live tunnels \u2014 the tunnel "
                       "client is not currently connected\n"
                       "\u26a0 persistent service installed locally: no tunnel-*.service in "
                       "/etc/systemd/system \u2014 run `tunnel install ...`\n"
                       "\nSummary: 0 ok, 2 warning, 4 failures\n");
}

TEST_F(DiagUnitCommands, DoctorWithAWorkingSetup) {
  Listener sshd;
  TestHttpServer srv(Tls::CASigned, [](const SeenRequest&) {
    return Reply{HttpReply(200, "OK", R"({"client_id":"c-1","client_name":"lap \"top\"",
        "tunnels":[{"kind":"tcp","public_addr":"h:2201","local_addr":"127.0.0.1:22"},
                   {"kind":"http","public_addr":"w.example.test","local_addr":"127.0.0.1:3000"}]})")};
  });
  // The server's address serves as both server_addr and apex, so the connection check and the
  // /api/me request reach the same server.
  writeCredentials(fmt::format("server_addr: {0}\ntoken: {1}\npublic_host_apex: {0}\n", srv.hostPort(), kLongToken));
  units_.Write("tunnel-web.service", "ExecStart=/x/tunnel http 3000\n");
  // Only ssh units get checks of their own, one for a pinned port and one for the local sshd. With
  // the six general checks that makes the 8 in the summary; the http unit adds none.
  units_.Write("tunnel-ssh.service", fmt::format("ExecStart=/x/tunnel ssh --port 2201 --local {}\n", sshd.port()));
  auto r = tunnel({"doctor"}, {}, true);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, fmt::format("\u2713 credentials file readable: {0}\n"
                               "\u2713 credentials look valid: token 64 chars, apex={1}\n"
                               "\u2713 control endpoint reachable: {1}\n"
                               "\u2713 /api/me returns identity: client=\"lap \\\"top\\\"\" id=c-1\n"
                               "\u2713 client has a live tunnel server-side: tcp h:2201 -> 127.0.0.1:22, "
                               "http w.example.test -> 127.0.0.1:3000\n"
                               "\u2713 persistent service installed locally: tunnel-ssh, tunnel-web\n"
                               "\u2713 tunnel-ssh pins a --port: :2201 -> 127.0.0.1:{2}\n"
                               "\u2713 tunnel-ssh local sshd reachable: 127.0.0.1:{2}\n"
                               "\nSummary: 8 ok, 0 warning, 0 failures\n",
                               credPath(), srv.hostPort(), sshd.port()));
}

TEST_F(DiagUnitCommands, DoctorFindsProblems) {
  TestHttpServer srv(Tls::CASigned, [](const SeenRequest&) {
    return Reply{HttpReply(401, "Unauthorized", R"({"error":"token revoked"})")};
  });
  // Used twice, as the control server's port and as the local sshd's, so both connection checks
  // fail with a refusal.
  int down = closedPort();
  writeCredentials(fmt::format("server_addr: 127.0.0.1:{}\ntoken: short-token-of-20-ch\npublic_host_apex: {}\n", down,
                               srv.hostPort()));
  // The "--local=" spelling has to be understood like "--local " with a blank. The missing --port
  // is the problem the next check reports.
  units_.Write("tunnel-drift.service", fmt::format("ExecStart=/x/tunnel ssh --local={}\n", down));
  auto r = tunnel({"doctor"}, {}, true);
  // Once /api/me has failed, the live tunnel check counts as a failure marked as skipped, whereas
  // without credentials it is only a warning. The total is 2 ok, 1 warning and 5 failures for
  // eight checks.
  EXPECT_EQ(
      r.out,
      fmt::format(
          "\u2713 credentials file readable: {0}\n"
          "\u26a0 credentials look valid: token only 20 chars (server tokens are typically 64)\n"
          "\u2717 control endpoint reachable: 127.0.0.1:{1} (dial tcp 127.0.0.1:{1}: connect: Connection refused)\n"
          "\u2717 /api/me returns identity (diag: /api/me returned 401: token revoked)\n"
          "\u2717 client has a live tunnel server-side: (skipped \u2014 /api/me failed)\n"
          "\u2713 persistent service installed locally: tunnel-drift\n"
          "\u2717 tunnel-drift pins a --port: ExecStart has no --port \u2014 port will drift "
          "across reconnects. Run `tunnel uninstall drift` and reinstall with "
          "`tunnel install ... ssh --port N`.\n"
          "\u2717 tunnel-drift local sshd reachable: 127.0.0.1:{1} (dial tcp 127.0.0.1:{1}: "
          "connect: Connection refused)\n"
          "\nSummary: 2 ok, 1 warning, 5 failures\n",
          credPath(), down));
  EXPECT_EQ(r.code, 5);
}

// With the inspector's variable set, doctor says where it listens, and
// warns (the tunnel may simply not run) when nothing answers there.
TEST_F(DiagUnitCommands, DoctorNamesTheInspector) {
  Listener inspector;
  auto r = tunnel({"doctor"}, {{"GLIMMERWHARF_INSPECT_ADDR", std::to_string(inspector.port())}}, true);
  EXPECT_NE(r.out.find(fmt::format("\u2713 request inspector: http://127.0.0.1:{}/\n", inspector.port())),
            std::string::npos)
      << r.out;
  const int down = closedPort();
  r = tunnel({"doctor"}, {{"GLIMMERWHARF_INSPECT_ADDR", fmt::format("0.0.0.0:{}", down)}}, true);
  EXPECT_NE(r.out.find(fmt::format("\u26a0 request inspector: nothing answers at http://127.0.0.1:{}/ \u2014 it "
                                   "serves while a tunnel runs\n",
                                   down)),
            std::string::npos)
      << r.out;
  r = tunnel({"doctor"}, {{"GLIMMERWHARF_INSPECT_ADDR", "inspector:1"}}, true);
  // A value that cannot be used is a failure, not a warning, and the message repeats it together
  // with the variable's name.
  EXPECT_NE(r.out.find("\u2717 request inspector: GLIMMERWHARF_INSPECT_ADDR \"inspector:1\" (host"), std::string::npos)
      << r.out;
  r = tunnel({"doctor"}, {}, true);
  EXPECT_EQ(r.out.find("request inspector"), std::string::npos) << "mentioned without the variable";
}

TEST_F(DiagUnitCommands, DoctorRunsSixChecksForHttpUnitsAndCapsItsStatus) {
  writeCredentials("server_addr: ''\ntoken: t\n");  // invalid: no server address
  units_.Write("tunnel-web.service", "ExecStart=/x/tunnel http 3000\n");
  auto r = tunnel({"doctor"}, {}, true);
  EXPECT_NE(r.out.find("\u2717 credentials look valid (credentials: server_addr is required)\n"), std::string::npos)
      << r.out;
  // The three counts add up to six, which shows that the http unit brought no checks of its own.
  EXPECT_NE(r.out.find("\nSummary: 2 ok, 1 warning, 3 failures\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 3);

  // 300 failing ssh units: more failures than an exit status can carry, which
  // must not wrap round to success.
  int down = closedPort();
  // Each unit fails two checks, for the missing --port and the closed local port. With the three
  // failures from the credentials that makes 3 + 2 * 150 = 303. An exit status keeps only eight
  // bits, so 303 would arrive as 47.
  for (int i = 0; i < 150; i++) {
    units_.Write(fmt::format("tunnel-s{}.service", i), fmt::format("ExecStart=/x ssh --local {}\n", down));
  }
  r = tunnel({"doctor"}, {}, true);
  EXPECT_NE(r.out.find("failures\n"), std::string::npos);
  // The highest value an exit status can hold, which is where the count is capped.
  EXPECT_EQ(r.code, 255);
}

}  // namespace
}  // namespace cli
