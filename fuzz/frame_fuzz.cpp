// Feeds arbitrary bytes to the control frame reader and decodes every frame
// it yields as each message record. Whatever decodes must survive a round
// trip (written again, read again, decoded again: equal). When the first
// byte is odd the same bytes also play the server in a client handshake,
// which must end with an error or success, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "engine/handshake.h"
#include "protocol/frame.h"
#include "support/pipe.h"

namespace {

using asio::awaitable;

template <class T>
awaitable<void> decodeAs(const protocol::Frame& frame) {
  T msg;
  if (frame.Decode(msg)) {
    co_return;
  }
  // Decoded text is valid UTF-8 by construction, so writing it is lossless.
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = testing_support::MakePipe(ex);
  auto err = co_await protocol::WriteMessage(*a, msg);
  if (err) {
    // Only a record too large for one frame may fail to be written.
    if (!base::Is(err, protocol::ErrFrameTooLarge)) {
      std::abort();
    }
    co_return;
  }
  auto again = co_await protocol::ReadFrame(*b);
  if (!again) {
    std::abort();
  }
  T back;
  if (again->Decode(back) || !(back == msg)) {
    std::abort();
  }
}

awaitable<void> readFrames(std::string_view input) {
  auto ex = co_await asio::this_coro::executor;
  auto [w, r] = testing_support::MakePipe(ex);
  co_await w->Write(std::as_bytes(std::span(input.data(), input.size())));
  w->CloseWrite();
  for (;;) {
    auto frame = co_await protocol::ReadFrame(*r);
    if (!frame) {
      co_return;
    }
    co_await decodeAs<protocol::Hello>(*frame);
    co_await decodeAs<protocol::AuthChallenge>(*frame);
    co_await decodeAs<protocol::AuthResponse>(*frame);
    co_await decodeAs<protocol::AuthResult>(*frame);
    co_await decodeAs<protocol::RegisterTunnel>(*frame);
    co_await decodeAs<protocol::TunnelAccepted>(*frame);
    co_await decodeAs<protocol::TunnelRejected>(*frame);
    co_await decodeAs<protocol::NewStream>(*frame);
    co_await decodeAs<protocol::Ping>(*frame);
    co_await decodeAs<protocol::Pong>(*frame);
    co_await decodeAs<protocol::Bye>(*frame);
  }
}

// The input is everything "the server" says; the client must finish either way.
awaitable<void> handshake(std::string_view input) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = testing_support::MakePipe(ex);
  co_await server->Write(std::as_bytes(std::span(input.data(), input.size())));
  server->CloseWrite();
  config::ClientConfig cfg;
  cfg.Token = "fuzz-token";
  base::Ignore(co_await engine::Handshake(*client, cfg));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::io_context ioc;
  int finished = 0;
  auto done = [&finished](std::exception_ptr ep) {
    if (ep) {
      std::abort();
    }
    ++finished;
  };
  asio::co_spawn(ioc, readFrames(input), done);
  const bool withHandshake = size > 0 && (data[0] & 1) != 0;
  if (withHandshake) {
    asio::co_spawn(ioc, handshake(input.substr(1)), done);
  }
  ioc.run();
  if (finished != (withHandshake ? 2 : 1)) {
    std::abort();  // something waited for ever
  }
  return 0;
}
