/*
 * Tests the account commands, partly by calling their helpers directly and partly by running the
 * tunnel program as a child process and comparing exit code, stdout and stderr. The process tests
 * depend on order: login writes a credentials file under a temporary home directory, and later
 * whoami or dashboard runs read it back. Dashboard runs talk to a local HTTPS server that records
 * the requests it gets, so a test can check both what was printed and what was sent. Passing that
 * server's address as the apex is what directs the command to it.
 */
#include "cli/account.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/tunnel_process.h"
#include "diag/test_https_server.h"
#include "support/wait.h"

namespace cli {
namespace {

using testing_support::GetTestPKI;
using testing_support::HttpReply;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::Reply;
using testing_support::RunTunnel;
using testing_support::ScopedEnv;
using testing_support::SeenRequest;
using testing_support::SlurpFile;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using Tls = TestHttpServer::Tls;
using namespace std::chrono_literals;

TEST(MaskToken, Cases) {
  struct Case {
    std::string token, want;
  };
  // The result is up to six leading bytes, an ellipsis, and up to four trailing bytes. The two
  // parts may overlap: "abcde" gives "abcde" and "bcde". In the last row three two-byte letters
  // fill the first six bytes, and the last four start with the second byte of the third letter.
  const Case cases[] = {
      {"abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345wxyz", "abcdef\u2026wxyz"},
      {"abcdefghij", "abcdef\u2026ghij"},
      {"abcde", "abcde\u2026bcde"},
      {"abc", "abc\u2026abc"},
      {"", "\u2026"},
      // Bytes, not characters: a cut may fall inside a UTF-8 sequence.
      {"\xC3\xA9\xC3\xA9\xC3\xA9xyz", "\xC3\xA9\xC3\xA9\xC3\xA9\u2026\xA9xyz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token);
    EXPECT_EQ(maskToken(tc.token), tc.want);
  }
}

TEST(DecodeDashboardLink, Cases) {
  struct Case {
    std::string body;
    // Tells a body that cannot be decoded from one that decodes to a refusal. A body of null
    // decodes, with ok false and an empty url, whereas a field of the wrong type fails as a whole.
    bool decodes;
    bool ok;
    std::string url;
  };
  // Keys match whatever their case, unknown keys are skipped, and a null url counts as empty.
  const Case cases[] = {
      {R"({"ok":true,"url":"https://d.example.test/x"})", true, true, "https://d.example.test/x"},
      {R"({"OK":true,"Url":"https://u","extra":[1]})", true, true, "https://u"},
      {R"({"ok":false,"url":"https://u"})", true, false, "https://u"},
      {R"({"ok":true,"url":null})", true, true, ""},
      {R"({"ok":"true","url":"https://u"})", false, false, ""},
      {R"({"ok":true,"url":5})", false, false, ""},
      {R"(null)", true, false, ""},
      {R"([true])", false, false, ""},
      {R"({"ok":true,"url":"https://u")", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto got = decodeDashboardLink(tc.body);
    // Comparing with the expected flag, not just asserting success, lets the failing rows end
    // here; the fields are read only when there is a value.
    ASSERT_EQ(got.has_value(), tc.decodes);
    if (got) {
      EXPECT_EQ(got->ok, tc.ok);
      EXPECT_EQ(got->url, tc.url);
    }
  }
}

// A home directory of its own and a CA the child trusts; no display, proxy
// or sudo comes from the surroundings (see ProcessOptions).
class AccountCommands : public ::testing::Test {
 protected:
  // Runs the program once and returns when it has ended. HOME is the same directory for all runs
  // within a test, which is how one command finds what an earlier one saved. Entries in env are
  // applied last and so replace the defaults.
  ProcessResult tunnel(const std::vector<std::string>& args,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions o;
    o.env = {{"HOME", home_.Str()}, {"SSL_CERT_FILE", GetTestPKI().ca_cert}};
    for (auto& [k, v] : env) {
      o.env[k] = v;
    }
    return RunTunnel(args, o);
  }

  // Has to match the path the program derives from HOME, since tests compare it with printed text
  // and also create files there.
  std::string credPath() const { return home_.Str() + "/.config/tunnel/credentials.yaml"; }

  // Saves credentials for the commands that follow, replacing any earlier ones. An empty apex
  // leaves the flag out altogether, which makes dashboard derive its host from the server address.
  ProcessResult login(const std::string& apex, const std::string& server = "127.0.0.1:7443") {
    std::vector<std::string> args = {"login", "--token", kToken, "--server", server};
    if (!apex.empty()) {
      args.insert(args.end(), {"--apex", apex});
    }
    return tunnel(args);
  }

  // 22 bytes long, which whoami prints next to the masked form "tok012…fXYZ".
  static constexpr const char* kToken = "tok0123456789abcdefXYZ";
  // GoogleTest builds a new fixture for each test, so no credentials carry over from one test to
  // another.
  TempDir home_;
};

TEST_F(AccountCommands, LoginThenWhoami) {
  auto r = login("tunnels.example.test");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 credentials saved to " + credPath() +
                       "\n  server: 127.0.0.1:7443\n  apex:   tunnels.example.test\n"
                       "\nNow try:  tunnel http 3000\n");
  struct stat st {};
  ASSERT_EQ(::stat(credPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The file holds the token, so only
  // its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The expected text is the ordinary report: whoami does not take --help as a request for usage.
  r = tunnel({"whoami", "--help"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "credentials file: " + credPath() +
                       "\n"
                       "server:           127.0.0.1:7443\n"
                       "apex:             tunnels.example.test\n"
                       "client_id:        \n"
                       "token:            tok012\u2026fXYZ (length 22)\n");

  // Saved again without apex: the record is replaced, not merged.
  r = tunnel({"login", "--token=T", "--server", "h:1", "--client-id", "box", "--insecure"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("apex:"), std::string::npos);
  r = tunnel({"whoami"});
  // The blank apex shows that the value from the first login is gone. A token of one byte is both
  // its own head and its own tail, hence "T…T".
  EXPECT_NE(r.out.find("apex:             \nclient_id:        box\ntoken:            T\u2026T (length 1)\n"),
            std::string::npos)
      << r.out;
}

TEST_F(AccountCommands, LoginNeedsTokenAndServer) {
  // Leaves out each required flag in turn, then both; the same message covers the three cases.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"login", "--server", "h:7443"}, {"login", "--token", "t"}, {"login"}}) {
    auto r = tunnel(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Usage of login:\n")) << r.err;
    // Only the two ends of stderr and one flag's entry are compared, so the help for other flags
    // can change without breaking this test.
    EXPECT_TRUE(r.err.ends_with("tunnel: --token and --server are required\n")) << r.err;
    EXPECT_NE(r.err.find("  -server string\n    \tserver addr host:port (required, e.g. "), std::string::npos);
  }
  // A refused login must not leave a file behind, as later commands would then try to load it.
  EXPECT_FALSE(std::filesystem::exists(credPath()));
}

TEST_F(AccountCommands, BadCredentialsFiles) {
  struct Case {
    const char* name;
    // Puts something at the credentials path. The "missing" row does nothing, so the directory
    // exists but the file does not.
    std::function<void(const std::string&)> make;
    // Only the start is fixed, because what follows "parse" or "read" is the detail of the
    // particular failure.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, "tunnel: credentials: not configured \u2014 run `tunnel login` first\n"},
      {"broken YAML", [](const std::string& p) { std::ofstream(p) << "server_addr: [unclosed\n"; },
       "tunnel: credentials: parse "},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "tunnel: credentials: read "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the previous row made; otherwise the broken YAML file would stand where the last
    // row needs to create a directory.
    std::filesystem::remove_all(home_.Str() + "/.config");
    std::filesystem::create_directories(home_.Str() + "/.config/tunnel");
    tc.make(credPath());
    // The three commands load credentials first and must report a failure in the same words, with
    // nothing on stdout.
    for (const char* cmd : {"whoami", "dashboard", "status"}) {
      SCOPED_TRACE(cmd);
      auto r = tunnel({cmd});
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(r.err.starts_with(tc.want_prefix)) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// Dashboard replies and what the command makes of them.
TEST_F(AccountCommands, DashboardReplies) {
  struct Case {
    const char* name;
    Reply reply;
    int code;
    std::string out;
    std::string err;
  };
  // Valid JSON as a whole, but more than 9000 bytes long. Its first 8192 bytes end inside the url
  // string, so a reader that stops there is left with text that does not decode.
  const std::string cut = R"({"ok":true,"url":"https://d/)" + std::string(9000, 'a') + R"("})";
  // A link is shown only if the reply decodes, says ok and has a url; failing any of these gives
  // the same "unexpected response" message. For other statuses the server's own phrase is kept and
  // its body is trimmed, so "  no\t" prints as "no". In the rows with controls, the JSON escapes
  // are decoded first and the resulting characters are then printed in visible form.
  const Case cases[] = {
      {"link",
       {HttpReply(200, "OK", R"({"ok":true,"url":"https://dash.example.test/s/1"})")},
       0,
       "Your dashboard:\n  https://dash.example.test/s/1\n(link is valid for ~15 minutes)\n",
       ""},
      {"refused token",
       {HttpReply(401, "Unauthorized", "invalid token\n")},
       1,
       "",
       "tunnel: server returned 401 Unauthorized: invalid token\n"},
      {"server's own phrase",
       {HttpReply(403, "Go Away", "  no\t")},
       1,
       "",
       "tunnel: server returned 403 Go Away: no\n"},
      {"ok false",
       {HttpReply(200, "OK", R"({"ok":false,"url":"https://x"})")},
       1,
       "",
       "tunnel: unexpected response from server\n"},
      {"no url", {HttpReply(200, "OK", R"({"ok":true})")}, 1, "", "tunnel: unexpected response from server\n"},
      {"not JSON", {HttpReply(200, "OK", "<html>")}, 1, "", "tunnel: unexpected response from server\n"},
      {"link with controls",
       {HttpReply(200, "OK", R"({"ok":true,"url":"https://d.example.test/\u001b]52;c;aGk=\u0007\u009b"})")},
       0,
       "Your dashboard:\n  https://d.example.test/\\x1b]52;c;aGk=\\x07\\u009b\n(link is valid for ~15 minutes)\n",
       ""},
      {"refusal with controls",
       {HttpReply(401, "Unauthorized", "no\x1b[2J")},
       1,
       "",
       "tunnel: server returned 401 Unauthorized: no\\x1b[2J\n"},
      {"cut off at 8 KiB", {HttpReply(200, "OK", cut)}, 1, "", "tunnel: unexpected response from server\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A server per row keeps the request list down to what this row's command sent.
    TestHttpServer srv(Tls::CASigned, [&](const SeenRequest&) { return tc.reply; });
    // The server's address goes in as the apex, so dashboard connects to it and not to the default
    // server address.
    ASSERT_EQ(login(srv.hostPort()).code, 0);
    auto r = tunnel({"dashboard"});
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
    auto reqs = srv.requests();
    // Exactly one request, so a refusal is not retried. It is an ASSERT because the lines below
    // index the list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/dashboard-link");
    EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  }
}

// The handler would answer with a good link if a request reached it, so exit code 1 can only come
// from the certificate check, which dashboard makes whatever login was told.
TEST_F(AccountCommands, DashboardVerifiesTheCertificateEvenWhenLoginSaidInsecure) {
  TestHttpServer srv(Tls::SelfSigned, [](const SeenRequest&) {
    return Reply{HttpReply(200, "OK", R"({"ok":true,"url":"https://x"})")};
  });
  auto r = tunnel({"login", "--token", kToken, "--server", "h:1", "--apex", srv.hostPort(), "--insecure"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = tunnel({"dashboard"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with(fmt::format("tunnel: contact https://{}/api/dashboard-link: ", srv.hostPort())))
      << r.err;
  // The handshake fails before any HTTP is sent, so the bearer token does not leave the program.
  EXPECT_TRUE(srv.requests().empty());
}

// Goes through three stages that share one proxy: a request sent through it, a request that
// no_proxy keeps away from it, and a host that fails before any connection. The count of proxy
// requests carries over between the stages.
TEST_F(AccountCommands, DashboardHostAndProxy) {
  // A proxy that records the tunnel it is asked for and refuses it.
  TestHttpServer proxy(Tls::None,
                       [](const SeenRequest&) { return Reply{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}; });
  const std::string proxyURL = "http://" + proxy.hostPort();

  // Without an apex the host is the server address up to its first colon.
  ASSERT_EQ(login("", "127.0.0.1:7443").code, 0);
  auto r = tunnel({"dashboard"}, {{"https_proxy", proxyURL}});
  EXPECT_EQ(r.code, 1);
  // Port 7443 belongs to the server address and is dropped with the colon, so the URL falls back
  // to the https default.
  EXPECT_TRUE(r.err.starts_with("tunnel: contact https://127.0.0.1/api/dashboard-link: ")) << r.err;
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  // The proxy sees only host and port; 443 is the default filled in for the URL without a port.
  EXPECT_EQ(reqs[0].target, "127.0.0.1:443");

  // no_proxy is honoured as well: the request then goes straight to the server.
  TestHttpServer srv(Tls::CASigned, [](const SeenRequest&) {
    return Reply{HttpReply(200, "OK", R"({"ok":true,"url":"https://x"})")};
  });
  ASSERT_EQ(login(srv.hostPort()).code, 0);
  r = tunnel({"dashboard"}, {{"https_proxy", proxyURL}, {"no_proxy", "127.0.0.1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(srv.requests().size(), 1u);
  // Still the one CONNECT from the first stage; a request that ignored no_proxy would make it two.
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A host that cannot make a URL is reported as it is.
  ASSERT_EQ(login("bad host").code, 0);
  // Login stored "bad host" without complaint, so the URL is where it is first found to be
  // unusable.
  r = tunnel({"dashboard"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("tunnel: parse \"https://bad host/api/dashboard-link\": ")) << r.err;
}

TEST(HasDisplay, EitherVariableNotEmpty) {
  struct Case {
    std::optional<std::string> display, wayland;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"", "", false},         {":0", std::nullopt, true},
      {std::nullopt, "wayland-0", true},   {"", "wayland-0", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "DISPLAY=" << tc.display.value_or("(unset)")
                                    << " WAYLAND_DISPLAY=" << tc.wayland.value_or("(unset)"));
    // Both variables are set for each row, since the environment of the test run may have a
    // display of its own. A variable that is empty counts the same as one that is unset.
    ScopedEnv display("DISPLAY", tc.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", tc.wayland);
    EXPECT_EQ(hasDisplay(), tc.want);
  }
}

TEST(IsWebLink, OnlyPlainHTTPLinks) {
  struct Case {
    std::string url;
    bool want;
  };
  // The scheme may be in either case but needs both slashes, and a space, tab or DEL anywhere
  // refuses the link. "--help" matters because a program given it as an argument could take it for
  // an option.
  const Case cases[] = {
      {"https://dash.example.test/s/1", true},
      {"http://127.0.0.1:8080/x?y=1", true},
      {"HTTPS://DASH.EXAMPLE.TEST/", true},
      {"--help", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:/x", false},
      {"https://a b", false},
      {"https://a\tb", false},
      {"https://a\x7f", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(isWebLink(tc.url), tc.want);
  }
}

// xdg-open is started with a display and without --no-open; the command never
// waits for it. Where it must not start, no xdg-open is on the search path,
// so an attempt would show at once as "could not open a browser".
TEST_F(AccountCommands, DashboardOpensABrowser) {
  TempDir bin;
  const std::string opened = bin.Join("opened");
  bin.Write("xdg-open",
            fmt::format("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > {}.tmp\n/bin/mv {}.tmp {}\n", opened, opened, opened));
  ::chmod(bin.Join("xdg-open").c_str(), 0755);
  TempDir emptyBin;

  // Captured by reference in the handler and read at each request, so assigning a new value later
  // changes the reply of the same server.
  std::string url = "https://dash.example.test/s/1";
  TestHttpServer srv(Tls::CASigned, [&](const SeenRequest&) {
    // The doubled braces are fmt's escape for literal ones; only the inner pair takes the url.
    return Reply{HttpReply(200, "OK", fmt::format(R"({{"ok":true,"url":"{}"}})", url))};
  });
  ASSERT_EQ(login(srv.hostPort()).code, 0);

  // The command may exit before the script has run, so its file is polled for, up to ten seconds,
  // before it is read.
  auto waitOpened = [&] {
    testing_support::BlockingEventually([&] { return std::filesystem::exists(opened); }, 10s);
    return SlurpFile(opened);
  };

  // Goes to stderr only: the link has been printed by then, and the exit code stays 0.
  const std::string cannotOpen = "could not open a browser: exec: \"xdg-open\": No such file or directory\n";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    bool opens;
    std::string err;
  };
  const Case cases[] = {
      {"display", {{"DISPLAY", ":0"}, {"PATH", bin.Str()}}, {"dashboard"}, true, ""},
      {"wayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"PATH", bin.Str()}}, {"dashboard"}, true, ""},
      {"no display", {{"DISPLAY", ""}, {"PATH", emptyBin.Str()}}, {"dashboard"}, false, ""},
      {"no-open", {{"DISPLAY", ":0"}, {"PATH", emptyBin.Str()}}, {"dashboard", "--no-open"}, false, ""},
      {"no xdg-open", {{"DISPLAY", ":0"}, {"PATH", emptyBin.Str()}}, {"dashboard"}, false, cannotOpen},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this the file from the previous row would satisfy waitOpened at once, even if no
    // browser had been started.
    std::filesystem::remove(opened);
    auto r = tunnel(tc.args, tc.env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Your dashboard:\n  " + url + "\n(link is valid for ~15 minutes)\n");
    EXPECT_EQ(r.err, tc.err);
    if (tc.opens) {
      EXPECT_EQ(waitOpened(), "1|" + url + "|");
    }
  }

  // A link that is not a web link is printed but refused before anything starts.
  url = "--help";
  auto r = tunnel({"dashboard"}, {{"DISPLAY", ":0"}, {"PATH", emptyBin.Str()}});
  EXPECT_EQ(r.code, 0);
  // The search path has no xdg-open, so an attempt to start it would give the "No such file" text
  // instead. This message therefore shows that the link was checked first.
  EXPECT_EQ(r.err, "could not open a browser: not a web link: \"--help\"\n");
}

}  // namespace
}  // namespace cli
