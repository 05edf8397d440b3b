// Waiting for readability on the in-memory pipe, which the proxy relies on to
// hold no buffer while a connection is idle.
#include "base/stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/pipe.h"
#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::MakePipe;
using testing_support::RunCoro;

namespace base {
namespace {

// Each way of becoming readable wakes a reader parked in WaitReadable, and
// nothing else does before it.
TEST(WaitReadable, WakesOnEveryReason) {
  enum class How { Data, PeerCloseWrite, PeerClose, OwnClose, Deadline };
  const struct {
    const char* name;
    How how;
  } cases[] = {
      {"data", How::Data},          {"peer ends writing", How::PeerCloseWrite}, {"peer closes", How::PeerClose},
      {"own close", How::OwnClose}, {"read deadline", How::Deadline},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ioc;
    const auto how = tc.how;
    auto woke = RunCoro(ioc, [how](asio::any_io_executor ex) -> asio::awaitable<Clock::duration> {
      auto [a, b] = MakePipe(ex);
      ByteStream* writer = a.get();
      ByteStream* reader = b.get();
      if (how == How::Deadline) {
        base::Ignore(reader->SetReadDeadline(Clock::now() + 30ms));
      }
      asio::steady_timer later(ex, 30ms);
      later.async_wait([ex, how, writer, reader](std::error_code) {
        static const std::byte x[1] = {std::byte{'x'}};
        switch (how) {
          case How::Data: asio::co_spawn(ex, writer->Write(x), asio::detached); break;
          case How::PeerCloseWrite: base::Ignore(writer->CloseWrite()); break;
          case How::PeerClose: base::Ignore(writer->Close()); break;
          case How::OwnClose: base::Ignore(reader->Close()); break;
          case How::Deadline: break;
        }
      });
      const auto start = Clock::now();
      co_await reader->WaitReadable();
      co_return Clock::now() - start;
    });
    EXPECT_GE(woke, 25ms);
    EXPECT_LT(woke, 5s);
  }
}

}  // namespace
}  // namespace base
