/*
 * Checks the in-memory pipe through its public stream interface: end of data after a half-close,
 * time-outs of reads and writes, and errors after a close. Each test runs one coroutine that holds
 * both ends, so the steps follow one another with no second task to unblock them. Only a deadline
 * can therefore end a wait here.
 */
#include "support/pipe.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::MakePipe;
using testing_support::RunCoro;

namespace base {
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(Pipe, ReadFullAndEndOfData) {
  asio::io_context ioc;
  auto got = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto [a, b] = MakePipe(ex);
    EXPECT_FALSE(co_await a->Write(bytes("hello")));
    base::Ignore(a->CloseWrite());
    std::string out(3, '\0');
    EXPECT_FALSE(co_await ReadFull(*b, std::as_writable_bytes(std::span(out))));
    std::string rest(5, '\0');
    // Only "lo" is left of "hello", so 2 of the 5 bytes arrive before the end of data, which makes
    // it unexpected.
    auto err = co_await ReadFull(*b, std::as_writable_bytes(std::span(rest)));
    EXPECT_TRUE(Is(err, ErrUnexpectedEOF)) << err.Text();
    auto n = co_await b->ReadSome(std::as_writable_bytes(std::span(rest)));
    EXPECT_TRUE(!n && Is(n.error(), ErrEOF));
    co_return out;
  });
  EXPECT_EQ(got, "hel");
}

TEST(Pipe, ReadDeadlineAndClose) {
  asio::io_context ioc;
  auto ok = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto [a, b] = MakePipe(ex);
    std::byte buf[4];
    base::Ignore(b->SetReadDeadline(Clock::now() + 20ms));
    // Nothing was written, so the read waits until its timer expires at the deadline.
    auto n = co_await b->ReadSome(buf);
    EXPECT_TRUE(!n && IsTimeout(n.error()));
    base::Ignore(b->SetReadDeadline(kNoDeadline));
    base::Ignore(b->Close());
    // Closing b marked this lane's reader as gone, so the write fails at once without buffering
    // "x".
    auto err = co_await a->Write(bytes("x"));
    EXPECT_TRUE(err);
    n = co_await b->ReadSome(buf);
    EXPECT_TRUE(!n && Is(n.error(), ErrClosed));
    co_return true;
  });
  EXPECT_TRUE(ok);
}

TEST(Pipe, CapacityBlocksWriterUntilRead) {
  asio::io_context ioc;
  auto ok = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto [a, b] = MakePipe(ex, 2);
    base::Ignore(a->SetWriteDeadline(Clock::now() + 20ms));
    // "ab" fills the 2 bytes of capacity; "cd" waits for a read that does not come, until the
    // write deadline passes.
    auto err = co_await a->Write(bytes("abcd"));
    EXPECT_TRUE(IsTimeout(err));
    co_return true;
  });
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace base
