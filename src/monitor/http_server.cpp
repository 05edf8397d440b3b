// The endpoint's HTTP server: accept loop, request head, answer, close.
#include "monitor/http_server.h"

#include <array>

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "base/context.h"
#include "net/accept.h"
#include "net/dial.h"

namespace monitor {

namespace {

using base::kAsValue;

// After the answer: how long a client may take to finish sending before the
// connection is closed under it.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
// Pause after a failed accept (out of descriptors, say) before the next.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// A handler that answers with a new status needs a case here, or its number goes out with the
// default phrase.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

// The end of the head: the first empty line, with CRLF or bare LF endings.
std::size_t headEnd(std::string_view s) {
  // Returns the offset just past the empty line, or npos while it has not arrived. "GET /
  // HTTP/1.1" is 14 bytes, so with CRLF CRLF after it the result is 18.
  const auto crlf = s.find("\r\n\r\n");
  const auto lf = s.find("\n\n");
  if (crlf == std::string_view::npos) {
    return lf == std::string_view::npos ? lf : lf + 2;
  }
  // With both forms present the earlier one ends the head; the later one belongs to whatever
  // follows it.
  if (lf == std::string_view::npos || crlf < lf) {
    return crlf + 4;
  }
  return lf + 2;
}

// The characters HTTP allows in a method. The ranges are spelled out because isalnum depends on
// the locale and is undefined for negative char values.
bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

HTTPResponse plain(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body)}; }

// The length counts the body's bytes. The content type is inserted as it is, so a handler must not
// put a line break in it.
std::string renderResponse(const HTTPResponse& r) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      r.status, reasonPhrase(r.status), r.contentType, r.body.size(), r.body);
}

}  // namespace

base::Result<HTTPServer::RequestLine> HTTPServer::ParseRequestHead(std::string_view head) {
  const auto eol = head.find('\n');
  // Only the request line is examined; the headers after it are not looked at. Without a line
  // feed, eol is npos and the whole text is taken as the line.
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted. In "GET /ready?x=1 HTTP/1.1" they are at 3 and 14, which
  // leaves a target of 10 bytes.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::unexpected(base::New("malformed request line"));
  }
  const auto method = line.substr(0, sp1);
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
    return std::unexpected(base::New("malformed method"));
  }
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return std::unexpected(base::New("malformed target"));
  }
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    return std::unexpected(base::New("unsupported HTTP version"));
  }
  // Copies the parts, since the views point into the caller's buffer. "/ready?x=1" becomes
  // "/ready"; without a '?', find gives npos and the target is kept whole.
  return RequestLine{std::string(method), std::string(target.substr(0, target.find('?')))};
}

HTTPServer::HTTPServer(net::Tcp::acceptor acceptor, HTTPHandler handler, HTTPLimits limits)
    : acceptor_(std::move(acceptor)), handler_(std::move(handler)), limits_(limits) {
  // Asked of the socket rather than taken from the configuration: when port 0 is bound, the system
  // picks the port and only the socket knows it.
  std::error_code ec;
  addr_ = net::EndpointText(acceptor_.local_endpoint(ec));
}

base::Result<std::shared_ptr<HTTPServer>> HTTPServer::Listen(const asio::any_io_executor& ex,
                                                             const config::ListenAddr& addr, HTTPHandler handler,
                                                             HTTPLimits limits) {
  const auto text = net::JoinHostPort(addr.host, std::to_string(addr.port));
  std::error_code ec;
  // Takes numeric addresses only. A host name is not looked up and ends as an error here.
  const auto ip = asio::ip::make_address(addr.host, ec);
  if (ec) {
    return std::unexpected(base::Errorf("listen on {}: {}", text, ec.message()));
  }
  auto acceptor = net::ListenTCP(ex, net::Tcp::endpoint(ip, addr.port), ec);
  if (ec) {
    return std::unexpected(base::Errorf("listen on {}: {}", text, ec.message()));
  }
  // The constructor is private, which rules out make_shared. The shared_ptr is needed, as both
  // coroutines call shared_from_this.
  return std::shared_ptr<HTTPServer>(new HTTPServer(std::move(acceptor), std::move(handler), limits));
}

void HTTPServer::Start() { base::SpawnDetached(acceptor_.get_executor(), acceptLoop()); }

void HTTPServer::Close() {
  // Set before the acceptor closes, so that the accept this aborts makes the loop leave instead of
  // pausing to retry. The walk below needs Close not to resume a serve task within the call, as
  // that task erases its entry from open_.
  closed_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& c : open_) {
    base::Ignore(c->Close());
  }
}

asio::awaitable<void> HTTPServer::acceptLoop() {
  // Keeps the server alive while the loop waits. Dropping the outside pointers therefore does not
  // end the loop; Close does.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsValue);
    // Looked at again because Close may have run during the wait. A socket accepted meanwhile is
    // closed by its destructor.
    if (closed_) {
      break;
    }
    if (ec) {
      asio::steady_timer pause(ex, kAcceptRetryDelay);
      co_await pause.async_wait(kAsValue);
      continue;
    }
    std::shared_ptr<net::Conn> conn = net::Conn::FromTCP(std::move(socket));
    // With a limit of 16, the 17th connection is aborted without entering open_ or getting a task.
    if (open_.size() >= limits_.maxConnections) {
      base::Ignore(conn->Abort());
      continue;
    }
    // Counted now, not when its task first runs: the next accept may come first.
    open_.insert(conn);
    base::SpawnDetached(ex, serve(std::move(conn)));
  }
}

asio::awaitable<void> HTTPServer::serve(std::shared_ptr<net::Conn> conn) {
  auto self = shared_from_this();
  // Runs on every way out of the coroutine. It is declared after self, so it is destroyed first
  // and the server is still there to erase from.
  struct Forget {
    HTTPServer& s;
    std::shared_ptr<net::Conn> c;
    ~Forget() {
      base::Ignore(c->Close());
      s.open_.erase(c);
    }
  } forget{*this, conn};

  // Set once for the whole exchange, not per read, so a client sending a byte at a time gains no
  // extra time.
  base::Ignore(conn->SetDeadline(base::Clock::now() + limits_.exchangeTimeout));
  std::string head;
  std::array<std::byte, 2048> buf;
  std::size_t end = std::string::npos;
  // The size is tested before a read, so with the default limit head can reach 8192 + 2048 bytes.
  // That is why end is compared with the limit again below.
  while (end == std::string::npos && head.size() <= limits_.maxRequestBytes) {
    auto n = co_await conn->ReadSome(buf);
    if (!n) {
      co_return;  // gone, timed out or closed: nobody to answer
    }
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Searches from the start each time, since the empty line may be split between two reads.
    end = headEnd(head);
  }

  HTTPResponse response;
  if (end == std::string::npos || end > limits_.maxRequestBytes) {
    response = plain(431, "request too large\n");
  } else if (auto req = ParseRequestHead(std::string_view(head).substr(0, end)); !req) {
    response = plain(400, req.error().Text() + "\n");
  } else {
    response = handler_(req->method, req->path);
  }
  const auto out = renderResponse(response);
  // Write hands back an error, so true means it failed. The span points into out, which must live
  // until the write is done.
  if (co_await conn->Write(std::as_bytes(std::span(out)))) {
    co_return;
  }
  // Half-close and let the client finish: closing with its bytes unread
  // would reset the connection, and the answer could be lost with it.
  base::Ignore(conn->CloseWrite());
  base::Ignore(conn->SetReadDeadline(base::Clock::now() + kLingerTimeout));
  // Bounded by bytes as well as by time, so a client that keeps sending cannot hold its place. The
  // bytes are thrown away.
  for (std::size_t drained = 0; drained < limits_.maxRequestBytes;) {
    auto n = co_await conn->ReadSome(buf);
    if (!n) {
      break;
    }
    drained += *n;
  }
}

}  // namespace monitor
