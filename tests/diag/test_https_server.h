// Test doubles for HTTP(S) clients: a throw-away certificate authority made
// with the openssl command, and a small scripted HTTP/1.1 server on loopback
// that runs on its own thread (the clients under test block).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/as_value.h"
#include "base/text.h"
#include "support/env.h"
#include "support/wait.h"

namespace testing_support {

// A CA, a server certificate it signed (localhost, 127.0.0.1) and an unrelated
// self-signed certificate for the same names, made once per test program.
struct TestPKI {
  // The other fields are full paths inside this directory. If the directory could not be made, all
  // of them are empty and a test failure has been recorded.
  std::string dir;
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string self_cert;
  std::string self_key;
};

// A function-local static is initialised once even when several threads arrive together, so the
// openssl commands run on first use and later calls reuse the files.
inline const TestPKI& GetTestPKI() {
  static const TestPKI pki = [] {
    char tmpl[] = "/tmp/tunnel-pki-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself and returns a pointer to that same array.
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return TestPKI{};
    }
    TestPKI p;
    p.dir = d;
    p.ca_cert = p.dir + "/ca.pem";
    p.server_cert = p.dir + "/server.pem";
    p.server_key = p.dir + "/server.key";
    p.self_cert = p.dir + "/self.pem";
    p.self_key = p.dir + "/self.key";
    // -nodes leaves the keys unencrypted, so the server can load them without a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
    // Order matters: the third command signs the request written by the second with the CA key
    // written by the first. The fourth stands alone.
    std::vector<std::string> cmds = {
        fmt::format("openssl req -x509 {} -keyout {}/ca.key -out {} -days 2 -subj /CN=tunnel-test-ca "
                    "-addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign,cRLSign",
                    ec, p.dir, p.ca_cert),
        fmt::format("openssl req {} -keyout {} -out {}/server.csr -subj /CN=localhost", ec, p.server_key, p.dir),
        fmt::format("openssl x509 -req -in {0}/server.csr -CA {1} -CAkey {0}/ca.key "
                    "-CAcreateserial -out {2} -days 2 -extfile {0}/server.ext",
                    p.dir, p.ca_cert, p.server_cert),
        fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj /CN=localhost "
                    "-addext {}",
                    ec, p.self_key, p.self_cert, san),
    };
    {
      // The block closes the stream, so the file is complete before openssl reads it. The names
      // have to come from this file because the signing command is not told to copy any from the
      // request.
      std::ofstream ext(p.dir + "/server.ext");
      ext << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    for (const auto& c : cmds) {
      std::string quiet = c + " >/dev/null 2>&1";
      if (std::system(quiet.c_str()) != 0) {
        ADD_FAILURE() << "failed: " << c;
      }
    }
    // The static is gone by the time atexit handlers run; keep a copy of the path.
    static char to_remove[sizeof tmpl];
    // d points into tmpl, so sizeof tmpl covers the whole path and its terminating zero.
    std::memcpy(to_remove, d, sizeof tmpl);
    // atexit takes a plain function pointer, so the lambda cannot capture; it reaches to_remove
    // because that array is static. The error_code overload keeps a failed removal from throwing
    // during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(to_remove, ec);
    });
    return p;
  }();
  return pki;
}

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFoldASCII(k, name)) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// A complete HTTP/1.1 reply with Content-Length and Connection: close.
inline std::string HttpReply(int code, std::string_view reason, std::string_view body,
                             std::string_view extra_headers = {}) {
  // Each extra header must end in \r\n itself. With "Location: /x\r\n" the format's next \r\n
  // becomes the blank line before the body; without that ending, the header would run straight
  // into it.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n{}\r\n{}",
      code, reason, body.size(), extra_headers, body);
}

// What the server does with one request.
struct Reply {
  std::string bytes;   // written as they are (a status line and headers, or anything)
  bool stall = false;  // after writing bytes, keep the connection open and silent
};

class TestHttpServer {
 public:
  enum class Tls { None, CASigned, SelfSigned };
  using Handler = std::function<Reply(const SeenRequest&)>;

  // The acceptor is bound to a free port and listening before the constructor returns, so
  // hostPort() is usable at once and early connections wait in the queue.
  TestHttpServer(Tls tls, Handler handler)
      : handler_(std::move(handler)),
        ssl_(asio::ssl::context::tls_server),
        acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls_(tls) {
    if (tls != Tls::None) {
      const auto& pki = GetTestPKI();
      bool ca = tls == Tls::CASigned;
      ssl_.use_certificate_chain_file(ca ? pki.server_cert : pki.self_cert);
      ssl_.use_private_key_file(ca ? pki.server_key : pki.self_key, asio::ssl::context::pem);
    }
    // The accept loop is queued before the thread starts, because run() returns immediately when
    // the context has no work.
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~TestHttpServer() {
    // Stopping the context also abandons replies that are stalling, so the join does not wait out
    // their hour. A handler already running is not interrupted; the join waits for it, and must
    // finish before the members it uses are destroyed.
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "127.0.0.1:<port>", the apex to hand to clients.
  std::string hostPort() const { return fmt::format("127.0.0.1:{}", port()); }

  // Returns a copy made under the lock, since the server thread may append while the test reads.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(base::kAsValue);
      if (ec) {
        co_return;
      }
      // Each connection gets a coroutine of its own, so a stalled one does not hold up the next
      // accept.
      asio::co_spawn(ioc_, serve(std::move(sock), this), asio::detached);
    }
  }

  template <class Stream>
  static asio::awaitable<void> exchange(Stream& s, TestHttpServer* self) {
    // Caps the request head at 64 KiB; a longer one makes the read fail, and the connection ends
    // without a record.
    asio::streambuf buf(64 * 1024);
    auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", base::kAsValue);
    if (ec) {
      co_return;
    }
    // n counts up to and including the blank line, while the buffer may already hold bytes after
    // it.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    SeenRequest req;
    std::string_view rest = head;
    auto line_end = rest.find("\r\n");
    std::string_view first = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    // For "GET /api/me HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters
    // starting at 4.
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    while (!rest.empty() && !rest.starts_with("\r\n")) {
      auto e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest.remove_prefix(e + 2);
      auto colon = h.find(':');
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') {
        v.remove_prefix(1);
      }
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    {
      // Recorded before the handler runs, so a request that never gets an answer is still visible.
      // The lock is released first, so a handler may call requests() itself.
      std::lock_guard lock(self->mu_);
      self->seen_.push_back(req);
    }
    // Runs on the server thread, so state that a handler shares with the test needs its own
    // synchronisation.
    Reply reply = self->handler_(req);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(reply.bytes), base::kAsValue);
    (void)wn;
    if (wec) {
      co_return;
    }
    if (reply.stall) {
      co_await Sleep(std::chrono::hours(1));
    }
  }

  static asio::awaitable<void> serve(asio::ip::tcp::socket sock, TestHttpServer* self) {
    if (self->tls_ == Tls::None) {
      co_await exchange(sock, self);
      std::error_code ec;
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      co_return;
    }
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), self->ssl_);
    // A client that rejects the certificate during the handshake ends here, and no request is
    // recorded for it.
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, base::kAsValue);
    if (ec) {
      co_return;
    }
    co_await exchange(s, self);
    std::error_code ig;
    s.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ig);
  }

  Handler handler_;
  asio::io_context ioc_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  Tls tls_;
  std::thread thread_;
  // Guards seen_, which the server thread writes and the test thread reads; mutable so that the
  // const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace testing_support
