/*
 * Checks how a list of command-line strings, given without the program name, turns into filled-in
 * options or an error. The first test passes accepted lists to ParseArgs and compares the
 * resulting fields, some of which come from files it writes to a temporary directory. The second
 * walks a table of rejected lists and compares error texts, so a new wording in the parser has to
 * be repeated here. Neither test starts a server.
 */
#include "devserver/options.h"

#include <gtest/gtest.h>

#include "net/conn_fixture.h"
#include "support/result.h"

namespace devserver {
namespace {

using net::testing::TempDir;

TEST(ParseArgs, Flags) {
  TempDir dir;
  // Lines starting with # and the blank line yield nothing, and "  beta  " loses its spaces, so
  // these five lines give just alpha and beta.
  const auto tokens = dir.Write("tokens", "# accounts\nalpha\n\n  beta  \n#gamma\n");
  const auto secret = dir.Write("secret", "  s3cret\n");
  auto ck = net::MakeCertificate({.names = {"example.test"}});
  ASSERT_TRUE(ck.has_value());
  const auto cert = dir.Write("cert.pem", ck->certPEM);
  const auto key = dir.Write("key.pem", ck->keyPEM);

  // The list covers one dash and two, values joined with = and values in the next argument, a
  // switch without a value, and a flag given twice.
  auto got = ParseArgs({"--listen",
                        "127.0.0.1:0",
                        "-plain",
                        "--token=one",
                        "--tokens-file",
                        tokens,
                        "--shared-secret-file",
                        secret,
                        "--handshake-timeout",
                        "250ms",
                        "--misbehave",
                        "reject",
                        "--reject-reason",
                        "revoked",
                        "--log-format=json",
                        "--cert",
                        cert,
                        "--key",
                        key,
                        "--cert-name",
                        "a.test",
                        "--cert-name",
                        "10.0.0.1",
                        "--write-cert",
                        "/tmp/c.pem",
                        "--addr-file",
                        "/tmp/a"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->listenAddr, "127.0.0.1:0");
  EXPECT_TRUE(got->plain);
  // The token from --token and those from --tokens-file add up to one list, here with the flag's
  // token first.
  EXPECT_EQ(got->tokens, (std::vector<std::string>{"one", "alpha", "beta"}));
  EXPECT_EQ(got->sharedSecret, "s3cret");
  EXPECT_EQ(got->handshakeTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(got->mode, HandshakeMode::Reject);
  EXPECT_EQ(got->rejectReason, "revoked");
  EXPECT_EQ(got->logFormat, "json");
  // The flags name files, but the options carry the contents, so parsing has already read both.
  EXPECT_EQ(got->certPEM, ck->certPEM);
  EXPECT_EQ(got->keyPEM, ck->keyPEM);
  // Repeated --cert-name flags collect in order and replace the default names, which would
  // otherwise show up here.
  EXPECT_EQ(got->certNames, (std::vector<std::string>{"a.test", "10.0.0.1"}));
  EXPECT_EQ(got->writeCertFile, "/tmp/c.pem");
  EXPECT_EQ(got->addrFile, "/tmp/a");

  // The four delays differ (2s, 1.5s, 3s and 4s), so one stored in the wrong field fails the
  // checks.
  auto faults = ParseArgs({"--http-addr",
                           "127.0.0.1:0",
                           "--http-addr-file",
                           "/tmp/h",
                           "--public-bind",
                           "::1",
                           "--debug",
                           "--reject-tunnels",
                           "closed",
                           "--retry-after",
                           "30",
                           "--suggest-alternate",
                           "--no-pongs",
                           "--bye-after",
                           "2s",
                           "--go-away-after=1.5s",
                           "--go-away-code",
                           "2",
                           "--stall-after",
                           "3s",
                           "--drop-after",
                           "4s",
                           "--misbehave-sessions",
                           "1"});
  ASSERT_TRUE(faults.has_value()) << faults.error().Text();
  EXPECT_EQ(faults->httpAddr, "127.0.0.1:0");
  EXPECT_EQ(faults->httpAddrFile, "/tmp/h");
  EXPECT_EQ(faults->publicBind, "::1");
  EXPECT_TRUE(faults->debug);
  const auto& f = faults->faults;
  EXPECT_EQ(f.rejectTunnels, "closed");
  // A bare number counts as seconds here, whereas --drop-after 3 in the error table is refused for
  // want of a unit.
  EXPECT_EQ(f.retryAfter, std::chrono::seconds(30));
  EXPECT_TRUE(f.suggestAlternate);
  EXPECT_TRUE(f.noPongs);
  EXPECT_EQ(f.byeAfter, std::chrono::seconds(2));
  // Fractions are kept: 1.5s is 1500 ms.
  EXPECT_EQ(f.goAwayAfter, std::chrono::milliseconds(1500));
  EXPECT_EQ(f.goAwayCode, 2u);
  EXPECT_EQ(f.stallAfter, std::chrono::seconds(3));
  EXPECT_EQ(f.dropAfter, std::chrono::seconds(4));
  EXPECT_EQ(f.sessions, 1);
  EXPECT_TRUE(f.Any());

  auto window = ParseArgs({"--stream-window", "4MiB"});
  ASSERT_TRUE(window.has_value());
  // 4MiB is 4 * 2^20 = 4194304 bytes.
  EXPECT_EQ(window->tune.mux.streamWindow, 4u << 20);

  auto defaults = ParseArgs({});
  ASSERT_TRUE(defaults.has_value());
  // 256 * 2^10 = 262144 bytes, which is also the smallest window the parser accepts.
  EXPECT_EQ(defaults->tune.mux.streamWindow, 256u << 10);
  EXPECT_EQ(defaults->listenAddr, "127.0.0.1:7443");
  EXPECT_FALSE(defaults->plain);
  EXPECT_EQ(defaults->mode, HandshakeMode::Normal);
  EXPECT_EQ(defaults->certNames, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(defaults->httpAddr, "127.0.0.1:7080");
  EXPECT_EQ(defaults->publicBind, "127.0.0.1");
  EXPECT_FALSE(defaults->faults.Any());
}

TEST(ParseArgs, Errors) {
  // One rejected command line and its expected error. args needs at least one entry, because the
  // loop looks at args[0].
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Some rows pin the order of checks: --cert without --key fails on the missing partner although
  // its file does not exist either, so the pair is checked before the read. 128KiB is a
  // well-formed size, 131072 bytes, and fails on the range, while 4M fails on its form. An unknown
  // flag is reported with one dash even when typed with two. The /nonexistent paths must really be
  // absent.
  const Case cases[] = {
      {{"--bogus"}, "unknown flag -bogus"},
      {{"--listen"}, "flag needs a value: -listen"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--misbehave", "sulk"}, "invalid --misbehave \"sulk\": want normal, stall, result-first or reject"},
      {{"--handshake-timeout", "soon"}, "invalid --handshake-timeout \"soon\""},
      {{"--handshake-timeout", "-1s"}, "invalid --handshake-timeout \"-1s\""},
      {{"--log-format", "xml"}, "invalid --log-format \"xml\": want text or json"},
      {{"--stream-window", "4M"},
       "--stream-window: invalid size \"4M\" (write bytes, or a number with KiB, MiB or GiB: 4MiB)"},
      {{"--stream-window", "128KiB"}, "--stream-window 128KiB is out of range: it must be between 256KiB and 64MiB"},
      {{"--plain=maybe"}, "invalid --plain \"maybe\""},
      {{"--token", ""}, "--token must not be empty"},
      {{"--cert", "/nonexistent/c.pem"}, "--cert and --key go together"},
      {{"--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem"},
       "--cert: read /nonexistent/c.pem: No such file or directory"},
      {{"--tokens-file", "/nonexistent/t"}, "--tokens-file: read /nonexistent/t: No such file or directory"},
      // A directory opens but cannot be read: no empty secret from it.
      {{"--shared-secret-file", "/"}, "--shared-secret-file: read /: Is a directory"},
      {{"--retry-after", "0"}, "invalid --retry-after \"0\": want at least 1"},
      {{"--retry-after", "soon"}, "invalid --retry-after \"soon\": want a whole number from 0 to 86400"},
      {{"--go-away-code", "-1"}, "invalid --go-away-code \"-1\": want a whole number from 0 to 4294967295"},
      {{"--bye-after", "0s"}, "invalid --bye-after \"0s\": want a positive duration such as 5s"},
      {{"--drop-after", "3"}, "invalid --drop-after \"3\": want a positive duration such as 5s"},
      {{"--reject-tunnels", ""}, "--reject-tunnels needs a reason"},
      {{"--no-pongs=yes"}, "invalid --no-pongs \"yes\""},
      {{"-h"}, "help requested"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    auto got = ParseArgs(tc.args);
    // A mismatch ends the test here, since the next check needs an error to look at.
    ASSERT_TRUE(testing_support::ErrorIs(got, tc.err));
    // tunneld exits 0 for help and 2 for the rest: told apart by identity.
    EXPECT_EQ(base::Is(got.error(), ErrHelp), tc.args[0] == "-h");
  }
}

}  // namespace
}  // namespace devserver
