/*
 * Dials through proxies played by the tests on loopback and checks both sides: the bytes the proxy
 * receives and the error or data the client gets. For most tests dialScripted() runs a DialTCP()
 * call next to scripted(), which reads and answers turn by turn, and returns both results in one
 * Outcome. Where a fixed script does not fit, the test writes its own proxy: one records a locally
 * resolved address, another relays TLS to a real server. Client and proxy run concurrently on one
 * io_context, since each waits for the other's bytes.
 */
#include "net/outbound_proxy.h"

#include <algorithm>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "net/conn_fixture.h"
#include "support/lookup.h"
#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;

namespace net {
namespace {

using namespace net::testing;

// Gives each call an io_context of its own, so work left pending by one case cannot reach the
// next. The result type is whatever the coroutine of make yields.
template <class Make>
auto run(Make make) {
  asio::io_context ioc;
  return RunCoro(ioc, make);
}

// The proxy of url, moved to the loopback port given.
base::ProxyURL proxyAt(const std::string& url, std::uint16_t port) {
  auto u = base::ParseProxyURL(url, false);
  EXPECT_TRUE(u.has_value()) << url;
  // The fallback keeps the helper going after a URL that does not parse; the expectation above has
  // already failed the test.
  auto p = u.value_or(base::ProxyURL{});
  p.host = "127.0.0.1";
  p.port = std::to_string(port);
  return p;
}

// Bytes as C++ escapes, for telling two byte strings apart in a message.
std::string hex(std::string_view s) {
  std::string out;
  // unsigned char matters for bytes from 0x80 up: as a signed char, 0xff would be negative and
  // would not print as \xff.
  for (unsigned char c : s) {
    out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  }
  return out;
}

// One turn of a scripted proxy: read exactly `expect`, then write `reply`,
// then hang up when told to.
struct Turn {
  // hangUp defaults to false, so a row may give just two strings and leave the connection open
  // after its reply.
  Turn(std::string e, std::string r, bool h = false) : expect(std::move(e)), reply(std::move(r)), hangUp(h) {}
  std::string expect;
  std::string reply;
  bool hangUp;
};

// Serves one connection by the script, then waits for the client to hang
// up. Returns what differed from the script ("" when nothing did).
asio::awaitable<std::string> scripted(Listener& l, std::vector<Turn> turns) {
  // The turns are a parameter by value, so they live in the coroutine's frame for as long as it is
  // suspended.
  auto s = co_await l.AcceptRaw();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto& t = turns[i];
    if (!t.expect.empty()) {
      std::string got(t.expect.size(), '\0');
      // Waits for the full length of expect, or for an error. The error is not looked at: a client
      // that leaves early shows as a short n and so as a mismatch.
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), kAsValue);
      // Cuts the unread tail, which would otherwise appear in the message as \x00 bytes the client
      // did not send.
      got.resize(n);
      if (got != t.expect) {
        // Returning destroys the socket, so the client sees the connection end rather than waiting
        // for a reply that will not come.
        co_return fmt::format("turn {}: read \"{}\", want \"{}\"", i, hex(got), hex(t.expect));
      }
    }
    if (!t.reply.empty()) {
      co_await asio::async_write(s, asio::buffer(t.reply), kAsValue);
    }
    // Leaving the coroutine closes the socket, which is how the client comes to see EOF after this
    // reply.
    if (t.hangUp) {
      co_return "";
    }
  }
  // Keeps the connection open until the client goes. The stalled cases depend on it: were the
  // socket closed here, the dial would fail with EOF instead of a time-out. What arrives meanwhile
  // is thrown away.
  std::array<char, 256> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsValue);
    if (ec) {
      co_return "";
    }
  }
}

struct Outcome {
  std::string err;  // "" when the dial succeeded
  // Set from the dial's error, so a read that fails after a successful dial leaves it false.
  bool timeout = false;
  std::string first;   // the destination's first two bytes
  std::string script;  // what differed from the proxy's script
};

// Dials addr through a scripted proxy; on success reads two bytes from the
// destination's side of the tunnel.
Outcome dialScripted(const std::string& url, const std::string& addr, std::vector<Turn> turns,
                     base::Duration timeout = 5s) {
  return run([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Listener l(ex);
    // Captures nothing and takes its arguments by value, so the coroutine's frame owns what it
    // needs while suspended.
    auto dial = [](std::string addr, base::ProxyURL proxy, base::Duration timeout) -> asio::awaitable<Outcome> {
      auto c = co_await DialTCP(addr, timeout, proxy);
      if (!c) {
        co_return Outcome{c.error().Text(), base::IsTimeout(c.error()), "", ""};
      }
      // Two bytes are enough for the "hi" that the scripts append to the proxy's last reply. A
      // failed read puts its error text in first, where the comparison with "hi" will show it.
      std::string first(2, '\0');
      auto err = co_await base::ReadFull(**c, std::as_writable_bytes(std::span(first)));
      // Closing lets the final read loop of scripted() end; the && below waits for both
      // coroutines.
      base::Ignore((*c)->Close());
      co_return Outcome{"", false, err ? "read: " + err.Text() : first, ""};
    };
    // Both sides must run at the same time, because the dial cannot finish without the proxy's
    // replies. The results come in the order of the operands.
    auto [out, script] = co_await (dial(addr, proxyAt(url, l.Port()), timeout) && scripted(l, turns));
    out.script = script;
    co_return out;
  });
}

// The complete request as the proxy must receive it; scripted() compares it byte for byte, so
// field order counts.
const std::string kConnect = "CONNECT localhost:4242 HTTP/1.1\r\nHost: localhost:4242\r\n\r\n";
// What a proxy URL with user:pass must produce: the same request with one more header.
const std::string kConnectAuth =
    "CONNECT localhost:4242 HTTP/1.1\r\nHost: localhost:4242\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";

// text with its line ends turned into spaces, as an echo in one line has it.
std::string oneLine(std::string text) {
  // Replaces one character by one, so \r\n becomes two spaces. Left in place, the first line end
  // would finish the status line and the rest of the echo would not be part of the reason.
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Each case is a single turn: the proxy reads the whole CONNECT request and sends one answer. The
// destination is not contacted; the "hi" after the empty line stands for its first bytes, and the
// dial must not lose them while reading the header.
TEST(DialThroughProxy, HTTPConnectAnswers) {
  struct Case {
    std::string name;
    std::string url;
    std::string request;  // what the proxy must receive
    std::string answer;
    bool hangUp;
    std::string err;  // "" for a tunnel whose first bytes are "hi"
  };
  // The long reason is cut to its first 40 characters, which end at "203.", and "..." follows. A
  // hang-up before the first byte reads as EOF, one inside the header as unexpected EOF. The
  // endless header leaves the connection open, so the client must give up by its own size limit.
  const Case cases[] = {
      {"answer and the server's first bytes in one segment", "http://p", kConnect,
       "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\n\r\nhi", false, ""},
      {"HTTP/1.0 and any 2xx", "http://p", kConnect, "HTTP/1.0 204\r\n\r\nhi", false, ""},
      {"Basic credentials", "http://user:pass@p", kConnectAuth, "HTTP/1.1 200 OK\r\n\r\nhi", false, ""},
      {"escaped credentials", "http://a%40b:%3Apw%25@p",
       "CONNECT localhost:4242 HTTP/1.1\r\nHost: localhost:4242\r\n"
       "Proxy-Authorization: Basic YUBiOjpwdyU=\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\nhi", false, ""},
      {"authentication required", "http://p", kConnect,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
       "Content-Length: 0\r\n\r\n",
       false, "proxy connect: 407 Proxy Authentication Required"},
      {"forbidden, reason with a control character", "http://p", kConnect, "HTTP/1.1 403 Forbidden\x1b[2J\r\n\r\n",
       true, "proxy connect: 403 Forbidden\\x1b[2J"},
      {"no reason phrase", "http://p", kConnect, "HTTP/1.1 502\r\n\r\n", true, "proxy connect: 502"},
      {"long reason, cut", "http://p", kConnect,
       "HTTP/1.1 502 Bad Gateway: the upstream server at 203.0.113.9 reset the connection\r\n\r\n", true,
       "proxy connect: 502 Bad Gateway: the upstream server at 203...."},
      // A proxy that echoes the request into its answer: nothing of the
      // credentials may reach the error (or the log that shows it).
      {"request echoed into the reason", "http://user:pass@p", kConnectAuth,
       "HTTP/1.1 400 Bad request: " + oneLine(kConnectAuth) + "\r\n\r\n", true,
       "proxy connect: 400 (not shown: it repeats our credentials)"},
      {"part of the token echoed", "http://user:pass@p", kConnectAuth, "HTTP/1.1 400 bad value cjpwYXNz\r\n\r\n", true,
       "proxy connect: 400 (not shown: it repeats our credentials)"},
      {"the header named", "http://user:pass@p", kConnectAuth, "HTTP/1.1 400 bad PROXY-AUTHORIZATION\r\n\r\n", true,
       "proxy connect: 400 (not shown: it repeats our credentials)"},
      {"request echoed as the status line", "http://user:pass@p", kConnectAuth, oneLine(kConnectAuth) + "\r\n\r\n",
       true, "proxy connect: malformed response (not shown: it repeats our credentials)"},
      {"a reason of its own, with credentials sent", "http://user:pass@p", kConnectAuth,
       "HTTP/1.1 401 Unauthorized\r\n\r\n", true, "proxy connect: 401 Unauthorized"},
      {"not HTTP", "http://p", kConnect, "SSH-2.0-OpenSSH_9.2\r\n\r\n", true,
       "proxy connect: malformed response \"SSH-2.0-OpenSSH_9.2\""},
      {"hangs up at once", "http://p", kConnect, "", true, "proxy connect: read response: EOF"},
      {"hangs up mid-answer", "http://p", kConnect, "HTTP/1.1 200 OK\r\n", true,
       "proxy connect: read response: unexpected EOF"},
      {"endless header", "http://p", kConnect, "HTTP/1.1 200 OK\r\n" + std::string(17000, 'x'), false,
       "proxy connect: response header too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The host name goes to the proxy unresolved, as the expected CONNECT line shows.
    auto got = dialScripted(tc.url, "localhost:4242", {{tc.request, tc.answer, tc.hangUp}});
    EXPECT_EQ(got.script, "");
    EXPECT_EQ(got.err, tc.err);
    // On an expected failure first stays empty, so there is nothing to compare.
    if (tc.err.empty()) {
      EXPECT_EQ(got.first, "hi") << "the tunnel lost or mangled the server's first bytes";
    }
  }
}

// The scripts follow the SOCKS5 exchange: greeting and chosen method, then user and password if
// that method was chosen, then the connect request and its reply. A successful script ends in "hi"
// straight after the reply, so a client that misjudged the reply's length would return the wrong
// two bytes.
TEST(DialThroughProxy, SOCKS5Exchanges) {
  // The lengths are given because the strings contain zero bytes. Without the 3, construction
  // would stop at \x00 and leave two bytes.
  const std::string greet("\x05\x01\x00", 3);
  // With credentials in the URL two methods are offered, 0 for none and 2 for user and password,
  // and the proxy picks one.
  const std::string greetAuth("\x05\x02\x00\x02", 4);
  // \x09 is the length of "localhost", and the port follows high byte first: 0x10 * 256 + 0x92 =
  // 4096 + 146 = 4242.
  const std::string byName = std::string("\x05\x01\x00\x03\x09", 5) + "localhost" + std::string("\x10\x92", 2);
  // Success with an IPv4 bound address: 4 bytes of header, 4 of address and 2 of port, 10 in all.
  const std::string okIPv4("\x05\x00\x00\x01\x7f\x00\x00\x01\x10\x92", 10);
  struct Case {
    std::string name;
    std::string url;
    std::string addr;
    std::vector<Turn> turns;
    std::string err;  // "" for a tunnel whose first bytes are "hi"
  };
  // The bound address in the reply may be IPv4, a name or IPv6, and its length varies with the
  // kind: the IPv6 row has 16 address and 2 port bytes, hence 18 zeros. In the IPv6 request, 4
  // address bytes, 11 zeros and \x07 make up the 16 of 2001:db8::7. Port 443 is \x01\xbb, 256 +
  // 187. The reply code \x2a has no text of its own and is shown as 42.
  const Case cases[] = {
      {"socks5h sends the name",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\x00", 2)}, {byName, okIPv4 + "hi"}},
       ""},
      {"an address goes as an address",
       "socks5h://p",
       "192.0.2.7:443",
       {{greet, std::string("\x05\x00", 2)},
        {std::string("\x05\x01\x00\x01\xc0\x00\x02\x07\x01\xbb", 10), okIPv4 + "hi"}},
       ""},
      {"IPv6 address",
       "socks5://p",
       "[2001:db8::7]:443",
       {{greet, std::string("\x05\x00", 2)},
        {std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') + "\x07\x01\xbb", okIPv4 + "hi"}},
       ""},
      {"user and password, bound address as a name",
       "socks5h://user:pass@p",
       "localhost:4242",
       {{greetAuth, std::string("\x05\x02", 2)},
        {std::string("\x01\x04", 2) + "user" + std::string("\x04", 1) + "pass", std::string("\x01\x00", 2)},
        {byName, std::string("\x05\x00\x00\x03\x05", 5) + "proxy" + std::string("\x00\x50", 2) + "hi"}},
       ""},
      {"credentials offered, none needed",
       "socks5h://user:pass@p",
       "localhost:4242",
       {{greetAuth, std::string("\x05\x00", 2)}, {byName, okIPv4 + "hi"}},
       ""},
      {"bound address in IPv6",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\x00", 2)},
        {byName, std::string("\x05\x00\x00\x04", 4) + std::string(18, '\0') + "hi"}},
       ""},
      {"authentication required",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\xff", 2), true}},
       "socks5: the proxy requires authentication"},
      {"no acceptable method",
       "socks5h://u:p@p",
       "localhost:4242",
       {{greetAuth, std::string("\x05\xff", 2), true}},
       "socks5: the proxy accepts none of the offered authentication methods"},
      {"method not offered",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\x02", 2), true}},
       "socks5: the proxy chose an authentication method that was not offered"},
      {"wrong password",
       "socks5h://user:nope@p",
       "localhost:4242",
       {{greetAuth, std::string("\x05\x02", 2)},
        {std::string("\x01\x04", 2) + "user" + std::string("\x04", 1) + "nope", std::string("\x01\x01", 2), true}},
       "socks5: authentication failed"},
      {"connection refused",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\x00", 2)}, {byName, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10), true}},
       "socks5: connect localhost:4242: connection refused"},
      {"not allowed",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\x00", 2)}, {byName, std::string("\x05\x02\x00\x01\0\0\0\0\0\0", 10), true}},
       "socks5: connect localhost:4242: connection not allowed by ruleset"},
      {"unknown reply code",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\x00", 2)}, {byName, std::string("\x05\x2a\x00\x01\0\0\0\0\0\0", 10), true}},
       "socks5: connect localhost:4242: error code 42"},
      {"an HTTP proxy",
       "socks5h://p",
       "localhost:4242",
       {{greet, "HTTP/1.1 400 Bad Request\r\n\r\n", true}},
       "socks5: the proxy does not answer as a SOCKS5 proxy"},
      {"hangs up after the greeting",
       "socks5h://p",
       "localhost:4242",
       {{greet, "", true}},
       "socks5: read greeting reply: EOF"},
      {"hangs up mid-reply",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\x00", 2)}, {byName, std::string("\x05\x00\x00\x01\x7f", 5), true}},
       "socks5: read connect reply: unexpected EOF"},
      {"bad bound address type",
       "socks5h://p",
       "localhost:4242",
       {{greet, std::string("\x05\x00", 2)}, {byName, std::string("\x05\x00\x00\x09", 4), true}},
       "socks5: malformed connect reply"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A dial that stops early or sends something else shows up in script, even when its error text
    // happens to be right.
    auto got = dialScripted(tc.url, tc.addr, tc.turns);
    EXPECT_EQ(got.script, "");
    EXPECT_EQ(got.err, tc.err);
    if (tc.err.empty()) {
      EXPECT_EQ(got.first, "hi") << "the tunnel lost or mangled the server's first bytes";
    }
  }
}

// socks5 (without h) looks the name up here and sends an address.
TEST(DialThroughProxy, SOCKS5ResolvesLocally) {
  // The dial below needs localhost to resolve on this machine; a non-empty reason skips the test
  // rather than failing it.
  if (const auto& why = testing_support::LocalhostUnresolvable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // scripted() does not fit here, since the address may be IPv4 or IPv6 and so the request's
  // length is not known beforehand. This proxy records the request, and the comparison comes
  // afterwards.
  const auto request = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    Listener l(ex);
    auto proxy = [](Listener& l) -> asio::awaitable<std::string> {
      auto s = co_await l.AcceptRaw();
      // Three bytes, because a URL without credentials offers a single method.
      std::array<char, 3> greeting{};
      co_await asio::async_read(s, asio::buffer(greeting), kAsValue);
      co_await asio::async_write(s, asio::buffer(std::string("\x05\x00", 2)), kAsValue);
      std::string head(4, '\0');
      co_await asio::async_read(s, asio::buffer(head), kAsValue);
      // The fourth byte of the head gives the kind of address: 1 means 4 bytes, 4 means 16. For
      // another kind, such as a name, nothing is read as address, and the request then matches
      // neither expected value.
      std::string addr(head[3] == '\x01' ? 4 : head[3] == '\x04' ? 16 : 0, '\0');
      co_await asio::async_read(s, asio::buffer(addr), kAsValue);
      std::string port(2, '\0');
      co_await asio::async_read(s, asio::buffer(port), kAsValue);
      // A zero bound address and port will do, as this test checks nothing but the request and the
      // success of the dial.
      co_await asio::async_write(s, asio::buffer(std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10)), kAsValue);
      co_return head + addr + port;
    };
    auto dial = [](base::ProxyURL p) -> asio::awaitable<std::string> {
      auto c = co_await DialTCP("localhost:4242", 5s, p);
      co_return c ? std::string() : c.error().Text();
    };
    auto [err, req] = co_await (dial(proxyAt("socks5://p", l.Port())) && proxy(l));
    EXPECT_EQ(err, "");
    co_return req;
  });
  const std::string v4 = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x10\x92", 10);
  // The address ::1 is 15 zero bytes and a 1, which makes this request 4 + 16 + 2 = 22 bytes long.
  const std::string v6 = std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + "\x10\x92";
  // Both are right: which address localhost gives first depends on the machine.
  EXPECT_TRUE(request == v4 || request == v6) << hex(request);
}

// A proxy that accepts and never answers fails the dial at the time-out,
// named after its hop.
TEST(DialThroughProxy, StalledProxies) {
  struct Case {
    std::string url;
    std::vector<Turn> turns;
    std::string err;
  };
  // The second row sends a status line but not the empty line that ends the header, so a partial
  // answer must not count as success or stop the clock.
  const Case cases[] = {
      {"http://p", {{kConnect, ""}}, "proxy connect: i/o timeout"},
      {"http://p", {{kConnect, "HTTP/1.1 200 OK\r\n"}}, "proxy connect: i/o timeout"},
      {"socks5h://p", {{std::string("\x05\x01\x00", 3), ""}}, "socks5: i/o timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    // 300ms keeps the test short. The proxy holds the connection open after its last turn, so the
    // time-out is what ends the dial.
    auto got = dialScripted(tc.url, "localhost:4242", tc.turns, 300ms);
    EXPECT_EQ(got.script, "");
    EXPECT_EQ(got.err, tc.err);
    // The prefix naming the hop must not hide the kind of error: IsTimeout() still has to
    // recognise it.
    EXPECT_TRUE(got.timeout);
  }
}

TEST(DialThroughProxy, UnreachableProxy) {
  for (const std::string scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    const auto [addr, err] = run([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::string>> {
      std::uint16_t port;
      std::string addr;
      {
        // Opens a listener just to learn a free port, then closes it at the end of the block, so
        // the dial finds nobody listening there.
        Listener gone(ex);
        port = gone.Port();
        addr = gone.Addr();
      }
      // proxyAt() puts in the host and port, so the URL needs little more than the scheme.
      auto c = co_await DialTCP("localhost:4242", 5s, proxyAt(scheme + "://127.0.0.1", port));
      co_return std::pair{addr, c ? std::string() : c.error().Text()};
    });
    const std::string hop = scheme == "http" ? "proxy connect" : "socks5";
    // The address in the message must be the proxy's, not localhost:4242, so that a reader knows
    // which hop failed.
    EXPECT_EQ(err, hop + ": dial tcp " + addr + ": connect: Connection refused");
  }
}

// Copies both ways between two sockets until both directions have ended.
asio::awaitable<void> relay(Tcp::socket& a, Tcp::socket& b) {
  // Holds references to both sockets, which is sound because relay() does not return before both
  // pumps have.
  auto pump = [](Tcp::socket& from, Tcp::socket& to) -> asio::awaitable<void> {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kAsValue);
      if (ec) {
        std::error_code ignored;
        // Passes the end of input on as a half-close. The other direction stays open, so a reply
        // still on its way can arrive. The error is ignored because that socket may be closed
        // already.
        to.shutdown(Tcp::socket::shutdown_send, ignored);
        co_return;
      }
      // Writes the whole chunk before the next read, so buf is free to be reused and a slow
      // receiver holds the sender back.
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAsValue);
      if (wec) {
        co_return;
      }
    }
  };
  co_await (pump(a, b) && pump(b, a));
}

// A CONNECT proxy relaying to the real server: TLS runs end to end, with the
// server name checked against the certificate as on a direct dial.
TEST(DialThroughProxy, TLSEndToEndThroughCONNECT) {
  TempDir dir;
  // Makes the test's certificate a trusted one for the dials below. dir is declared first and so
  // destroyed last, which keeps the file there for as long as the variable is set.
  ScopedEnv trust("SSL_CERT_FILE", dir.Write("trust.pem", LoopbackCert().certPEM));
  struct Case {
    std::string serverName;
    std::string err;
  };
  // The server presents the same certificate in both cases; asking for other.example must fail
  // although the certificate itself is trusted.
  const Case cases[] = {
      {"", ""},
      {"other.example", "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.serverName);
    const auto [err, request] =
        run([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::string>> {
          Listener server(ex);
          Listener proxy(ex);
          // True once it has answered a ping.
          auto serve = [](Listener& l) -> asio::awaitable<bool> {
            // The TLS handshake happens here, with its bytes relayed by the proxy. False covers
            // both a handshake that fails and a client that leaves without a ping.
            auto c = co_await l.Accept(ServerContext(LoopbackCert()), 5s);
            if (!c) {
              co_return false;
            }
            std::string got(4, '\0');
            // got is compared only after a full read, so a short one does not pass for a ping.
            const bool pinged = !co_await base::ReadFull(**c, std::as_writable_bytes(std::span(got))) && got == "ping";
            if (pinged) {
              co_await (*c)->Write(asBytes("pong"));
            }
            base::Ignore((*c)->Close());
            co_return pinged;
          };
          auto forward = [](Listener& l, Tcp::endpoint to) -> asio::awaitable<std::string> {
            auto s = co_await l.AcceptRaw();
            std::string head;
            char ch;
            // Reads one byte at a time so as to stop exactly after the empty line. A larger read
            // could take in the start of the TLS handshake, which has to go through relay().
            while (!head.ends_with("\r\n\r\n")) {
              auto [ec, n] = co_await asio::async_read(s, asio::buffer(&ch, 1), kAsValue);
              if (ec) {
                co_return head;
              }
              head += ch;
            }
            Tcp::socket up(co_await asio::this_coro::executor);
            // Connects to the endpoint handed in, not to the name in the request, so the proxy
            // needs no lookup. The connect comes before the 200, after which the client begins
            // TLS.
            co_await up.async_connect(to, kAsValue);
            co_await asio::async_write(s, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                                       kAsValue);
            // Returns when both directions have ended, which needs the client and the server to
            // close their sides.
            co_await relay(s, up);
            co_return head;
          };
          auto dial = [](std::string addr, std::string name, base::ProxyURL p) -> asio::awaitable<std::string> {
            auto c = co_await DialTLS(addr, name, false, 5s, p);
            if (!c) {
              co_return c.error().Text();
            }
            if (auto werr = co_await (*c)->Write(asBytes("ping"))) {
              co_return "write: " + werr.Text();
            }
            std::string got(4, '\0');
            auto rerr = co_await base::ReadFull(**c, std::as_writable_bytes(std::span(got)));
            // Ends the tunnel, so that relay() and with it forward() can finish.
            base::Ignore((*c)->Close());
            // Empty means that the answer was right; otherwise the text tells a failed read from a
            // wrong answer.
            co_return rerr ? "read: " + rerr.Text() : got == "pong" ? "" : "answer: " + got;
          };
          const auto addr = "localhost:" + std::to_string(server.Port());
          // Three coroutines run together: client, proxy and server. The && waits for all of them,
          // and the results follow the order of the operands.
          auto [e, req, served] = co_await (dial(addr, tc.serverName, proxyAt("http://127.0.0.1", proxy.Port())) &&
                                            forward(proxy, server.Acceptor().local_endpoint()) && serve(server));
          // The server must see a ping exactly when the dial succeeds. With a wrong name the
          // client has to stop before it sends application data.
          EXPECT_EQ(served, e.empty());
          // The request names the dialled address in both cases; the server name to verify is a
          // matter for TLS and does not show in CONNECT.
          EXPECT_EQ(req, "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
          co_return std::pair{e, req};
        });
    EXPECT_EQ(err, tc.err);
  }
}

}  // namespace
}  // namespace net
