// A small plain-HTTP server for the readiness and metrics endpoint: one
// request per connection, on the run's event loop, with every connection
// bounded in size, time and number.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"
#include "config/listen_addr.h"
#include "net/conn.h"

namespace monitor {

struct HTTPResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Answers one well-formed request: its method and its path (any query
// removed), as the request line has them. Runs on the loop thread.
using HTTPHandler = std::function<HTTPResponse(std::string_view method, std::string_view path)>;

struct HTTPLimits {
  // The request line and headers together; more is answered with 431.
  std::size_t maxRequestBytes = 8 * 1024;
  // Reading the request and writing the answer, together.
  base::Duration exchangeTimeout = std::chrono::seconds(10);
  // Connections served at once; more are reset as they arrive.
  std::size_t maxConnections = 16;
};

class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  // Binds and listens at once, so that a taken address is an error now:
  // "listen on ADDR: <reason>". Serves nothing until Start.
  static base::Result<std::shared_ptr<HTTPServer>> Listen(const asio::any_io_executor& ex,
                                                          const config::ListenAddr& addr, HTTPHandler handler,
                                                          HTTPLimits limits = {});
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The bound address, "ip:port".
  std::string Addr() const { return addr_; }
  // Accepts connections and answers each in a task of its own, until Close.
  void Start();
  // Stops accepting and closes every open connection. Idempotent.
  void Close();
  // Connections being served now.
  std::size_t OpenConnections() const { return open_.size(); }

  // Parses a request head (through its empty line) into method and path; the
  // path drops any query. Fails for anything but "METHOD TARGET HTTP/1.x".
  struct RequestLine {
    std::string method;
    std::string path;
  };
  static base::Result<RequestLine> ParseRequestHead(std::string_view head);

 private:
  HTTPServer(net::Tcp::acceptor acceptor, HTTPHandler handler, HTTPLimits limits);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<net::Conn> conn);

  net::Tcp::acceptor acceptor_;
  HTTPHandler handler_;
  HTTPLimits limits_;
  std::string addr_;
  std::set<std::shared_ptr<net::Conn>> open_;
  bool closed_ = false;
};

}  // namespace monitor
