// The local endpoints' HTTP server: accept loop, slots, request, answer.
#include "net/local_server.h"

#include <array>
#include <charconv>

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "base/context.h"
#include "base/host_port.h"
#include "net/accept.h"
#include "net/dial.h"

namespace net {

namespace {

using base::kAsValue;

// Pause after a failed accept (out of descriptors, say) before the next.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

http1::Response plain(int status, std::string body) {
  return {.status = status, .body = std::move(body), .noStore = true};
}

}  // namespace

LocalServer::LocalServer(Tcp::acceptor acceptor, LocalHandler handler, LocalServerLimits limits)
    : acceptor_(std::move(acceptor)), handler_(std::move(handler)), limits_(limits) {
  std::error_code ec;
  // Read back from the socket because with port 0 the system picks the port.
  addr_ = EndpointText(acceptor_.local_endpoint(ec));
}

base::Result<std::shared_ptr<LocalServer>> LocalServer::Listen(const asio::any_io_executor& ex, const std::string& host,
                                                               std::uint16_t port, LocalHandler handler,
                                                               LocalServerLimits limits) {
  const auto text = base::JoinHostPort(host, std::to_string(port));
  std::error_code ec;
  // Accepts address literals only: a name such as "localhost" is an error here and is not looked
  // up.
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    return std::unexpected(base::Errorf("listen on {}: {}", text, ec.message()));
  }
  auto acceptor = ListenTCP(ex, Tcp::endpoint(ip, port), ec);
  if (ec) {
    return std::unexpected(base::Errorf("listen on {}: {}", text, ec.message()));
  }
  // make_shared cannot reach the private constructor. The object must be owned by a shared_ptr, as
  // its tasks call shared_from_this.
  return std::shared_ptr<LocalServer>(new LocalServer(std::move(acceptor), std::move(handler), limits));
}

// From here acceptLoop files each connection in open_ and spawns serve for it, which reads the
// head, has answer produce a response, sends it and takes the slot out again.
void LocalServer::Start() { base::SpawnDetached(acceptor_.get_executor(), acceptLoop()); }

void LocalServer::Close() {
  // Set before the acceptor closes, so that acceptLoop finds it when its pending accept fails and
  // ends instead of retrying.
  closed_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  // Slots are closed but not erased: each serve task still holds an iterator to its own and erases
  // it on the way out.
  for (const auto& s : open_) {
    base::Ignore(s.conn->Close());
  }
}

bool LocalServer::evictIdlest() {
  Slot* idlest = nullptr;
  for (auto& s : open_) {
    if (!s.headDone && !s.evicted && (idlest == nullptr || s.accepted < idlest->accepted)) {
      idlest = &s;
    }
  }
  if (idlest == nullptr) {
    return false;
  }
  // The place is given back at once, while the slot stays until its task ends. The flag keeps
  // Forget from lowering live_ a second time.
  idlest->evicted = true;
  --live_;
  base::Ignore(idlest->conn->Abort());
  return true;
}

asio::awaitable<void> LocalServer::acceptLoop() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsValue);
    // Close may have run while the accept was pending.
    if (closed_) {
      break;
    }
    if (ec) {
      asio::steady_timer pause(ex, kAcceptRetryDelay);
      co_await pause.async_wait(kAsValue);
      continue;
    }
    std::shared_ptr<Conn> conn = Conn::FromTCP(std::move(socket));
    // A connection that sends nothing must not keep out one that asks.
    if (live_ >= limits_.maxConnections && !evictIdlest()) {
      base::Ignore(conn->Abort());
      continue;
    }
    // Counted now, not when its task first runs: the next accept may come first.
    open_.push_back({conn, base::Clock::now()});
    ++live_;
    // With a limit of 16 and all taken, an eviction lowers live_ to 15 and this connection brings
    // it back to 16, though open_ may briefly hold 17. List iterators stay valid while other slots
    // come and go.
    base::SpawnDetached(ex, serve(std::prev(open_.end())));
  }
}

asio::awaitable<void> LocalServer::serve(Slots::iterator slot) {
  auto self = shared_from_this();
  std::shared_ptr<Conn> conn = slot->conn;
  // Cleans up on every way out of serve. It is declared after self, so it is destroyed first and
  // the server still exists when it runs.
  struct Forget {
    LocalServer& s;
    Slots::iterator slot;
    ~Forget() {
      base::Ignore(slot->conn->Close());
      if (!slot->evicted) {
        --s.live_;
      }
      s.open_.erase(slot);
    }
  } forget{*this, slot};

  // Both limits count from the accept, not from this task's first run. By default the head is due
  // after 2 seconds and the whole exchange after 10.
  const auto until = slot->accepted + limits_.exchangeTimeout;
  base::Ignore(conn->SetReadDeadline(std::min(until, slot->accepted + limits_.headTimeout)));
  base::Ignore(conn->SetWriteDeadline(until));
  auto head = co_await http1::ReadHead(*conn, limits_.maxHeadBytes);
  if (!head) {
    if (base::Is(head.error(), http1::ErrHeadTooLarge)) {
      // Set before answering, so that evictIdlest no longer picks this connection and cuts off the
      // answer.
      slot->headDone = true;
      co_await http1::Respond(*conn, plain(431, "request too large\n"));
    }
    co_return;  // gone, timed out or closed: nobody to answer
  }
  slot->headDone = true;
  // The head is in; the body may use the rest of the exchange's time.
  base::Ignore(conn->SetReadDeadline(until));
  const auto response = co_await answer(*conn, std::move(*head));
  co_await http1::Respond(*conn, response);
}

asio::awaitable<http1::Response> LocalServer::answer(Conn& conn, std::string head) {
  // Never npos, since ReadHead succeeds only once the empty line is there; the substr for the body
  // below depends on it.
  const auto end = http1::HeadEnd(head);
  auto req = http1::ParseRequestHead(std::string_view(head).substr(0, end));
  if (!req) {
    co_return plain(400, req.error().Text() + "\n");
  }
  LocalRequest request{std::move(*req), head.substr(end), conn.RemoteAddr()};
  const auto& h = request.head;
  if (h.Header("transfer-encoding")) {
    co_return plain(411, "send the body with a Content-Length\n");
  }
  std::size_t length = 0;
  if (auto cl = h.Header("content-length")) {
    const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    // The number must fill the whole value: "12x" stops early, "-1" does not parse as unsigned,
    // and one too large for size_t sets ec.
    if (ec != std::errc() || p != cl->data() + cl->size() || cl->empty()) {
      co_return plain(400, "malformed Content-Length\n");
    }
  }
  // Checked before more is read, so an oversized body is refused on its announced length alone.
  if (length > limits_.maxBodyBytes) {
    co_return plain(413, "request body too large\n");
  }
  if (request.body.size() > length) {
    // Pipelined requests are not served: one request per connection.
    request.body.resize(length);
  }
  std::array<std::byte, 4096> buf;
  while (request.body.size() < length) {
    auto n = co_await conn.ReadSome(buf);
    if (!n) {
      co_return plain(400, "request body cut short\n");
    }
    // Takes no more than is missing: with length 10 and 6 bytes held, a read of 8 adds 4.
    request.body.append(reinterpret_cast<const char*>(buf.data()), std::min(*n, length - request.body.size()));
  }
  co_return handler_(request);
}

}  // namespace net
