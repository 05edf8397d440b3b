// A TCP reachability probe on the network layer's dialer, run on a loop of
// its own for the one call.
#include "diag/probe.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/context.h"
#include "net/dial.h"

namespace diag {

base::Error ProbeTCP(std::string_view address, std::chrono::milliseconds timeout) {
  timeout = std::max(timeout, std::chrono::milliseconds::zero());
  asio::io_context ioc;
  base::Error result;
  asio::co_spawn(
      ioc,
      [](std::string addr, base::Duration timeout) -> asio::awaitable<base::Error> {
        auto conn = co_await net::DialTCP(std::move(addr), timeout);
        if (!conn) {
          co_return conn.error();
        }
        base::Ignore((*conn)->Close());
        co_return base::Error{};
      }(std::string(address), timeout),
      [&result](std::exception_ptr ep, base::Error err) { result = ep ? base::ErrorFromException(ep) : err; });
  ioc.run();
  return result;
}

}  // namespace diag
