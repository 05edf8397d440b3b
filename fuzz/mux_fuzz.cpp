// Feeds arbitrary bytes into a multiplexer session's receive path, as if a
// peer had sent them, while the application side accepts, opens, reads,
// writes and closes streams. Every input must end the session cleanly: no
// crash, no sanitizer report, no task left hanging.
//
// The first byte picks the role and the application's behaviour; the rest is
// what the peer sends, followed by the end of the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "mux/session.h"
#include "support/pipe.h"

namespace {

using asio::awaitable;

// Reads a stream to its end with small reads; echoes some of it back.
awaitable<void> serveStream(mux::StreamPtr st, std::uint8_t mode) {
  std::vector<std::byte> buf(1 + mode % 64);
  for (;;) {
    auto n = co_await st->ReadSome(buf);
    if (!n) {
      break;
    }
    if (mode & 1) {
      auto err = co_await st->Write(std::span(buf).first(*n));
      if (err) {
        break;
      }
    }
  }
  if (mode & 2) {
    st->Close();
  }
}

awaitable<void> acceptAll(mux::Session s, std::uint8_t mode) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto st = co_await s.Accept();
    if (!st) {
      co_return;
    }
    asio::co_spawn(ex, serveStream(*st, mode), asio::detached);
  }
}

awaitable<void> openSome(mux::Session s, std::uint8_t mode) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < (mode >> 4); ++i) {
    auto st = co_await s.Open();
    if (!st) {
      co_return;
    }
    std::vector<std::byte> hello(300, std::byte{0x42});
    auto err = co_await (*st)->Write(hello);
    if (err) {
      co_return;
    }
    asio::co_spawn(ex, serveStream(*st, mode), asio::detached);
  }
}

// The peer: sends the input, then ends the connection; drains what the
// session writes so the session is never stuck on a full pipe.
awaitable<void> peerSend(base::ByteStream* conn, std::vector<std::byte> input) {
  // Split the input into a few writes so frames straddle reads.
  std::size_t at = 0;
  std::size_t step = 7;
  while (at < input.size()) {
    const auto n = std::min(step, input.size() - at);
    auto err = co_await conn->Write(std::span(input).subspan(at, n));
    if (err) {
      co_return;
    }
    at += n;
    step = step * 3 + 1;
  }
  conn->CloseWrite();
}

awaitable<void> peerDrain(base::ByteStream* conn) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await conn->ReadSome(buf);
    if (!n) {
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  std::vector<std::byte> input(size - 1);
  for (std::size_t i = 1; i < size; ++i) {
    input[i - 1] = std::byte(data[i]);
  }

  asio::io_context ioc;
  {
    auto [a, b] = testing_support::MakePipe(ioc.get_executor());
    mux::Settings settings;
    settings.enableKeepAlive = false;
    settings.acceptBacklog = 4;
    auto made = (mode & 0x8) ? mux::Server(ioc.get_executor(), std::move(a), settings)
                             : mux::Client(ioc.get_executor(), std::move(a), settings);
    if (!made) {
      std::abort();
    }
    mux::Session s = *made;
    asio::co_spawn(ioc, acceptAll(s, mode), asio::detached);
    asio::co_spawn(ioc, openSome(s, mode), asio::detached);
    asio::co_spawn(ioc, peerSend(b.get(), std::move(input)), asio::detached);
    asio::co_spawn(ioc, peerDrain(b.get()), asio::detached);

    // The end of the input ends the session; everything must wind down.
    ioc.run_for(std::chrono::seconds(10));
    if (!s.IsClosed()) {
      std::abort();  // the session outlived the end of its connection
    }
    s.Close();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
    if (!ioc.stopped()) {
      std::abort();  // a task or timer is still pending after shutdown
    }
    b->Close();
  }
  return 0;
}
