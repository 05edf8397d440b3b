#include "diag/probe.h"

#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/lookup.h"

namespace diag {
namespace {

using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A listener on a loopback port of its own. Nothing ever accepts: the kernel
// completes connections into the queue, and with a backlog of 0 and one
// connection held there, it drops further attempts like a filtering host.
struct Listener {
  explicit Listener(asio::io_context& ioc, int backlog = 16) : acceptor(ioc) {
    acceptor.open(Tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(backlog);
  }
  unsigned short Port() const { return acceptor.local_endpoint().port(); }
  Tcp::acceptor acceptor;
};

TEST(ProbeTCP, Outcomes) {
  asio::io_context ioc;
  Listener open(ioc);
  unsigned short closedPort = 0;
  {
    Listener gone(ioc);
    closedPort = gone.Port();
  }
  Listener full(ioc, 0);
  Tcp::socket filler(ioc);
  filler.connect(full.acceptor.local_endpoint());

  struct Case {
    std::string name;
    std::string addr;
    std::chrono::milliseconds timeout;
    std::string wantErr;  // empty: success
    bool timedOut;
  };
  const Case cases[] = {
      {"listening", fmt::format("127.0.0.1:{}", open.Port()), 2000ms, "", false},
      {"no limit", fmt::format("127.0.0.1:{}", open.Port()), 0ms, "", false},
      {"refused", fmt::format("127.0.0.1:{}", closedPort), 2000ms,
       fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", closedPort), false},
      {"dropped", fmt::format("127.0.0.1:{}", full.Port()), 300ms,
       fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", full.Port()), true},
      {"no port", "127.0.0.1", 300ms, "dial tcp: address 127.0.0.1: missing port in address", false},
      {"too many colons", "::1:22", 300ms, "dial tcp: address ::1:22: too many colons in address", false},
      {"bracket inside the host", "a[b]:22", 300ms, "dial tcp: address a[b]:22: unexpected '[' in address", false},
      {"unknown service", "127.0.0.1:no-such-service", 2000ms, "dial tcp: lookup 127.0.0.1: Service not found", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto err = ProbeTCP(tc.addr, tc.timeout);
    EXPECT_EQ(err.Text(), tc.wantErr);
    EXPECT_EQ(base::IsTimeout(err), tc.timedOut);
  }
}

// localhost may resolve to ::1 first, where nothing listens: the next
// address is tried.
TEST(ProbeTCP, ByName) {
  if (const auto& why = testing_support::LocalhostUnresolvable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  asio::io_context ioc;
  Listener open(ioc);
  EXPECT_EQ(ProbeTCP(fmt::format("localhost:{}", open.Port()), 2000ms).Text(), "");
}

}  // namespace
}  // namespace diag
