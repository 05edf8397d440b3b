// A small plain-HTTP server for the client's local endpoints (readiness and
// metrics, the request inspector): one request per connection, on the run's
// event loop, every connection bounded in size, time and number.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/http1.h"

namespace net {

struct LocalRequest {
  http1::RequestHead head;
  std::string body;        // as sent (Content-Length only)
  std::string remoteAddr;  // "ip:port"
};

// Answers one well-formed request. Runs on the loop thread and must not block.
using LocalHandler = std::function<http1::Response(const LocalRequest&)>;

struct LocalServerLimits {
  // The request line and headers together; more is answered with 431.
  std::size_t maxHeadBytes = 8 * 1024;
  // A request body beyond this is answered with 413 (0: no body at all).
  std::size_t maxBodyBytes = 0;
  // From the accept to the head's empty line. Short, so that connections
  // that send nothing cannot hold the slots for long.
  base::Duration headTimeout = std::chrono::seconds(2);
  // From the accept to the answer's last byte.
  base::Duration exchangeTimeout = std::chrono::seconds(10);
  // Connections served at once. When all are taken, a new connection
  // replaces the one that has waited longest without a complete head; only
  // when every one has sent its head is the new one reset.
  std::size_t maxConnections = 16;
};

class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  // Binds and listens at once, so that a taken address is an error now:
  // "listen on ADDR: <reason>". host is an IP address without brackets.
  // Serves nothing until Start.
  static base::Result<std::shared_ptr<LocalServer>> Listen(const asio::any_io_executor& ex, const std::string& host,
                                                           std::uint16_t port, LocalHandler handler,
                                                           LocalServerLimits limits = {});
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The bound address, "ip:port" ("[::1]:9100").
  std::string Addr() const { return addr_; }
  // Accepts connections and answers each in a task of its own, until Close.
  void Start();
  // Stops accepting and closes every open connection. Idempotent.
  void Close();
  // Connections being served now.
  std::size_t OpenConnections() const { return live_; }

 private:
  struct Slot {
    std::shared_ptr<Conn> conn;
    base::Deadline accepted;
    bool headDone = false;
    bool evicted = false;  // reset to make room; its task has yet to end
  };
  using Slots = std::list<Slot>;

  LocalServer(Tcp::acceptor acceptor, LocalHandler handler, LocalServerLimits limits);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(Slots::iterator slot);
  // Makes room for one more connection: resets the one that has waited
  // longest without a complete head. False when every one has sent its head.
  bool evictIdlest();
  // The answer to the request that starts with head (and whatever followed
  // it); reads the rest of the body from conn.
  asio::awaitable<http1::Response> answer(Conn& conn, std::string head);

  Tcp::acceptor acceptor_;
  LocalHandler handler_;
  LocalServerLimits limits_;
  std::string addr_;
  Slots open_;
  std::size_t live_ = 0;  // entries of open_ not evicted
  bool closed_ = false;
};

}  // namespace net
