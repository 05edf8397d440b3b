// The send path over real connections whose peer stops reading: what a
// writer hands the session is the only thing on the wire for its stream, even
// when the writer gives up while its frame is inside a pending write and
// reuses its memory at once.
#include <sys/socket.h>

#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "mux/mux_peer.h"
#include "mux/session.h"
#include "net/conn_fixture.h"
#include "support/run.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace mux {
namespace {

// Everything a stream carries until the peer's FIN.
asio::awaitable<std::vector<std::byte>> readToEnd(base::ByteStream& s) {
  std::vector<std::byte> got;
  std::vector<std::byte> buf(64 << 10);
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Text();
      co_return got;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<void> giveUpInsideAPendingWrite(bool tls) {
  auto ex = co_await asio::this_coro::executor;
  auto [c, s] = co_await net::testing::ConnectedPair(tls);
  CO_ASSERT(c && s);
  // Small buffers, and a server that starts reading only later: the
  // first stream's first frame stays inside the client's write.
  const int small = 32 << 10;
  ::setsockopt(c->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(s->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Settings settings;
  settings.enableKeepAlive = false;
  settings.connectionWriteTimeout = 300ms;
  auto client = Client(ex, std::move(c), settings);
  CO_ASSERT(client.has_value());
  auto a = co_await client->Open();
  auto b = co_await client->Open();
  CO_ASSERT(a.has_value() && b.has_value());

  auto bufA = muxtest::Filled(1 << 20, 1);
  const auto wantA = bufA;
  auto err = co_await (*a)->Write(bufA);
  EXPECT_TRUE(base::Is(err, ErrConnectionWriteTimeout)) << err.Text();
  // The writer's memory goes back to its owner, who reuses it at once.
  std::fill(bufA.begin(), bufA.end(), std::byte{0xee});
  base::Ignore((*a)->Close());

  auto server = Server(ex, std::move(s), settings);
  CO_ASSERT(server.has_value());
  const auto wantB = muxtest::Filled(300 << 10, 2);
  auto writeB = [&]() -> asio::awaitable<base::Error> {
    auto werr = co_await (*b)->Write(wantB);
    base::Ignore((*b)->Close());
    co_return werr;
  };
  auto readBoth = [&]() -> asio::awaitable<std::vector<std::vector<std::byte>>> {
    auto sa = co_await server->Accept();
    auto sb = co_await server->Accept();
    if (!sa || !sb) {
      ADD_FAILURE() << "accept";
      co_return std::vector<std::vector<std::byte>>{};
    }
    auto [ga, gb] = co_await (readToEnd(**sa) && readToEnd(**sb));
    co_return std::vector{ga, gb};
  };
  auto [berr, got] = co_await (writeB() && readBoth());
  EXPECT_FALSE(berr) << berr.Text();
  CO_ASSERT(got.size() == 2);
  // The frame that was on its way goes out whole, with the writer's
  // bytes as they were when it was handed over; nothing after it.
  EXPECT_EQ(got[0].size(), std::size_t{kInitialWindow});
  EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), wantA.begin())) << "stream A carries other bytes";
  EXPECT_TRUE(got[1] == wantB) << "stream B carries other bytes";
}

TEST(SendPath, WriterGivingUpInsideAPendingWriteKeepsEveryStreamsBytes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    asio::io_context ioc;
    testing_support::RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
      co_await giveUpInsideAPendingWrite(tls);
      co_return true;
    });
  }
}

}  // namespace
}  // namespace mux
