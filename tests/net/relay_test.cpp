#include "net/relay.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/as_value.h"
#include "base/pcg.h"
#include "base/text.h"
#include "support/pipe.h"
#include "support/run.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::RunCoro;
using testing_support::Settle;

namespace net {
namespace {

using asio::ip::tcp;
using base::ByteStream;
using base::Error;
using StreamPtr = std::unique_ptr<ByteStream>;

using base::kAsValue;

// A loopback TCP connection as a byte stream, with write shutdown and
// readiness waits like the program's own connections.
class TcpConn final : public ByteStream {
 public:
  explicit TcpConn(tcp::socket s) : s_(std::move(s)) {}

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kAsValue);
    if (ec) {
      co_return std::unexpected(base::FromErrorCode(ec));
    }
    co_return n;
  }
  asio::awaitable<void> WaitReadable() override { co_await s_.async_wait(tcp::socket::wait_read, kAsValue); }
  asio::awaitable<Error> Write(std::span<const std::byte> data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), kAsValue);
    co_return base::FromErrorCode(ec);
  }
  Error Close() override {
    std::error_code ec;
    s_.close(ec);
    return {};
  }
  bool HasCloseWrite() const override { return true; }
  Error CloseWrite() override {
    std::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    return base::FromErrorCode(ec);
  }
  Error SetReadDeadline(base::Deadline) override { return {}; }
  Error SetWriteDeadline(base::Deadline) override { return {}; }

  Error Abort() override {
    Reset();
    return {};
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    std::error_code ec;
    s_.set_option(asio::socket_base::linger(true, 0), ec);
    s_.close(ec);
  }

 private:
  tcp::socket s_;
};

// Passes everything on to the stream it wraps; the wrappers below change a part.
class Wrapped : public ByteStream {
 public:
  explicit Wrapped(StreamPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    auto n = co_await inner_->ReadSome(buf);
    co_return n;
  }
  asio::awaitable<void> WaitReadable() override { co_await inner_->WaitReadable(); }
  asio::awaitable<Error> Write(std::span<const std::byte> data) override {
    auto err = co_await inner_->Write(data);
    co_return err;
  }
  Error Close() override { return inner_->Close(); }
  Error Abort() override { return inner_->Abort(); }
  bool HasCloseWrite() const override { return inner_->HasCloseWrite(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error SetReadDeadline(base::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(base::Deadline d) override { return inner_->SetWriteDeadline(d); }

 protected:
  StreamPtr inner_;
};

// Turns reads or writes into the given errors: a read fails once data
// arrives, a write fails instead of writing.
class Faulty final : public Wrapped {
 public:
  Faulty(StreamPtr inner, Error readErr, Error writeErr)
      : Wrapped(std::move(inner)), readErr_(std::move(readErr)), writeErr_(std::move(writeErr)) {}

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    auto n = co_await inner_->ReadSome(buf);
    if (n && readErr_) {
      co_return std::unexpected(readErr_);
    }
    co_return n;
  }
  asio::awaitable<Error> Write(std::span<const std::byte> data) override {
    if (writeErr_) {
      co_return writeErr_;
    }
    auto err = co_await inner_->Write(data);
    co_return err;
  }

 private:
  Error readErr_;
  Error writeErr_;
};

// Keeps what arrives in a buffer of its own and lends it out in place, as a
// multiplexed stream does, so the proxy writes from it without a copy. The
// lent bytes stay valid through Close and Abort; reading during a loan is a
// fault.
class Lending final : public Wrapped {
 public:
  explicit Lending(StreamPtr inner) : Wrapped(std::move(inner)) {}

  asio::awaitable<void> WaitReadable() override {
    if (!held_.empty() || end_) {
      co_return;
    }
    std::vector<std::byte> chunk(16 * 1024);
    auto n = co_await inner_->ReadSome(chunk);
    if (!n) {
      end_ = n.error();
      co_return;
    }
    held_.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    EXPECT_FALSE(lent_) << "read during a loan";
    if (!held_.empty()) {
      const std::size_t n = std::min(buf.size(), held_.size());
      std::copy_n(held_.begin(), n, buf.begin());
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    }
    if (end_) {
      co_return std::unexpected(end_);
    }
    auto n = co_await inner_->ReadSome(buf);
    co_return n;
  }
  std::span<const std::byte> PeekBuffered() override {
    EXPECT_FALSE(lent_) << "lent twice";
    lent_ = !held_.empty();
    ++loans;
    return held_;
  }
  void Consume(std::size_t n) override {
    EXPECT_TRUE(lent_) << "nothing lent";
    EXPECT_LE(n, held_.size());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(std::min(n, held_.size())));
    lent_ = false;
  }

  int loans = 0;

 private:
  std::vector<std::byte> held_;
  Error end_;
  bool lent_ = false;
};

// Lending: pipes whose proxy-side ends lend what they received.
enum class Transport { Pipe, Tcp, Lending };
constexpr Transport kTransports[] = {Transport::Pipe, Transport::Tcp, Transport::Lending};

const char* transportName(Transport t) {
  switch (t) {
    case Transport::Pipe: return "pipe";
    case Transport::Tcp: return "tcp";
    case Transport::Lending: return "lending pipe";
  }
  return "?";
}

// Pipes are bounded so that writers wait for readers, as sockets do.
constexpr std::size_t kPipeCapacity = 64 * 1024;

asio::awaitable<std::pair<StreamPtr, StreamPtr>> connectedPair(asio::any_io_executor ex, Transport t,
                                                               std::size_t pipeCapacity) {
  if (t != Transport::Tcp) {
    co_return testing_support::MakePipe(ex, pipeCapacity);
  }
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  auto [cec] = co_await client.async_connect(acceptor.local_endpoint(), kAsValue);
  EXPECT_FALSE(cec) << cec.message();
  auto [aec, server] = co_await acceptor.async_accept(kAsValue);
  EXPECT_FALSE(aec) << aec.message();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  co_return std::pair<StreamPtr, StreamPtr>{std::make_unique<TcpConn>(std::move(client)),
                                            std::make_unique<TcpConn>(std::move(server))};
}

// firstPeer <-> first ==proxy== second <-> secondPeer
struct Rig {
  explicit Rig(asio::any_io_executor e) : ex(std::move(e)), done(ex) {}

  asio::any_io_executor ex;
  StreamPtr firstPeer, first, second, secondPeer;
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<Error> result;
  base::Event done;

  void Start(ByteCounter* counter) {
    asio::co_spawn(ex, ProxyWithCounter(ctx, *first, *second, counter), [this](std::exception_ptr ep, Error err) {
      result = ep ? base::ErrorFromException(ep) : err;
      done.Set();
    });
  }

  // The proxy's result, or a failure when it does not end in time.
  asio::awaitable<Error> Result() {
    using namespace asio::experimental::awaitable_operators;
    co_await (done.Wait() || testing_support::Sleep(10s));
    if (!result) {
      ADD_FAILURE() << "proxy did not return";
      co_await finish();
      co_return Error{};
    }
    co_return *result;
  }

  // Makes sure the proxy has returned before the rig goes away.
  asio::awaitable<void> finish() {
    if (!done.IsSet()) {
      ctx->Cancel();
      co_await done.Wait();
    }
  }
};

asio::awaitable<std::unique_ptr<Rig>> makeRig(asio::any_io_executor ex, Transport t,
                                              std::size_t pipeCapacity = kPipeCapacity) {
  auto rig = std::make_unique<Rig>(ex);
  auto a = co_await connectedPair(ex, t, pipeCapacity);
  auto b = co_await connectedPair(ex, t, pipeCapacity);
  rig->firstPeer = std::move(a.first);
  rig->first = std::move(a.second);
  rig->second = std::move(b.first);
  rig->secondPeer = std::move(b.second);
  if (t == Transport::Lending) {
    rig->first = std::make_unique<Lending>(std::move(rig->first));
    rig->second = std::make_unique<Lending>(std::move(rig->second));
  }
  co_return rig;
}

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Writes data in uneven chunks, so that reads and buffers never line up.
asio::awaitable<Error> writeAll(ByteStream& s, std::string_view data) {
  constexpr std::size_t kChunk = 10007;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    auto err = co_await s.Write(bytes(data.substr(at, kChunk)));
    if (err) {
      co_return err;
    }
  }
  co_return Error{};
}

asio::awaitable<Error> sendAndEnd(ByteStream& s, std::string_view data) {
  auto err = co_await writeAll(s, data);
  base::Ignore(s.CloseWrite());
  co_return err;
}

// Everything up to the end of data; an error if the stream fails first.
asio::awaitable<base::Result<std::string>> readToEnd(ByteStream& s) {
  std::string out;
  std::byte buf[16 * 1024];
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n && base::Is(n.error(), base::ErrEOF)) {
      co_return out;
    }
    if (!n) {
      co_return std::unexpected(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::string pattern(std::size_t size, std::uint64_t seed) {
  base::Pcg rng(seed, 1);
  std::string s(size, '\0');
  for (auto& c : s) {
    c = static_cast<char>(rng.Uint64());
  }
  return s;
}

// Either side ending first shuts down only the other connection's sending
// direction: its peer sees the end of data, and the relay goes on carrying
// the answer the whole way.
TEST(Proxy, OneSideEndingKeepsTheOtherDirectionOpen) {
  for (auto t : kTransports) {
    for (const bool firstEnds : {true, false}) {
      SCOPED_TRACE(std::string(transportName(t)) + (firstEnds ? ", first side ends" : ", second side ends"));
      asio::io_context ioc;
      RunCoro(ioc, [t, firstEnds](asio::any_io_executor ex) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto rig = co_await makeRig(ex, t);
        rig->Start(nullptr);
        ByteStream& ender = firstEnds ? *rig->firstPeer : *rig->secondPeer;
        ByteStream& answerer = firstEnds ? *rig->secondPeer : *rig->firstPeer;
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        const std::string reply = pattern(300 * 1024, firstEnds ? 7 : 3);
        auto sent = co_await ender.Write(bytes(request));
        EXPECT_FALSE(sent) << sent.Text();
        base::Ignore(ender.CloseWrite());
        auto gotRequest = co_await readToEnd(answerer);
        EXPECT_EQ(gotRequest.value_or("<failed>"), request);
        EXPECT_FALSE(rig->done.IsSet()) << "returned while the reply direction was open";
        auto [replied, gotReply] = co_await (sendAndEnd(answerer, reply) && readToEnd(ender));
        EXPECT_FALSE(replied) << replied.Text();
        EXPECT_TRUE(gotReply && *gotReply == reply);
        auto err = co_await rig->Result();
        EXPECT_FALSE(err) << err.Text();
        co_return true;
      });
    }
  }
}

// Any failure on either side aborts the whole exchange: the proxy returns at
// once with the first real failure (a connection closed under it is not one),
// and both peers see a reset, where a clean end would have claimed a cut
// transfer complete. A wrapped end of data is a clean end of its direction.
TEST(Proxy, AFailureAbortsBothPeers) {
  const Error reset = base::New("connection reset by peer");
  const Error brokenPipe = base::New("broken pipe");
  const Error other = base::New("input/output error");
  const struct {
    const char* name;
    Error secondRead, secondWrite, firstRead;
    bool firstPeerSends;  // else the second peer sends the byte that meets the fault
    bool aborts;
    Error want;
  } cases[] = {
      {"read fails on the second side", reset, {}, {}, false, true, reset},
      {"write fails on the second side", {}, brokenPipe, {}, true, true, brokenPipe},
      {"read fails on the first side", {}, {}, other, true, true, other},
      {"a connection closed under the proxy", base::Wrap(base::ErrClosed, "read"), {}, {}, false, true, {}},
      {"a wrapped end of data is a clean end", {}, {}, base::Wrap(base::ErrEOF, "read"), true, false, {}},
  };
  for (const auto& tc : cases) {
    for (const bool lend : {false, true}) {
      SCOPED_TRACE(tc.name);
      SCOPED_TRACE(lend ? "lending" : "copying");
      asio::io_context ioc;
      RunCoro(ioc, [&tc, lend](asio::any_io_executor ex) -> asio::awaitable<bool> {
        auto rig = co_await makeRig(ex, Transport::Pipe);
        rig->first = std::make_unique<Faulty>(std::move(rig->first), tc.firstRead, Error{});
        rig->second = std::make_unique<Faulty>(std::move(rig->second), tc.secondRead, tc.secondWrite);
        if (lend) {
          rig->first = std::make_unique<Lending>(std::move(rig->first));
          rig->second = std::make_unique<Lending>(std::move(rig->second));
        }
        rig->Start(nullptr);

        ByteStream& sender = tc.firstPeerSends ? *rig->firstPeer : *rig->secondPeer;
        ByteStream& receiver = tc.firstPeerSends ? *rig->secondPeer : *rig->firstPeer;
        auto sent = co_await sender.Write(bytes("x"));
        EXPECT_FALSE(sent) << sent.Text();
        base::Ignore(sender.CloseWrite());
        auto got = co_await readToEnd(receiver);
        if (!tc.aborts) {
          // The faulty read ended only its own direction; the other still works.
          EXPECT_EQ(got.value_or("<failed>"), "");
          EXPECT_FALSE(rig->done.IsSet()) << "returned while one direction was open";
          sent = co_await receiver.Write(bytes("y"));
          EXPECT_FALSE(sent) << sent.Text();
          base::Ignore(receiver.CloseWrite());
          auto back = co_await readToEnd(sender);
          EXPECT_EQ(back.value_or("<failed>"), "y");
          auto err = co_await rig->Result();
          EXPECT_FALSE(err) << err.Text();
          co_return true;
        }
        auto err = co_await rig->Result();
        EXPECT_TRUE(err == tc.want) << "got " << base::Quote(err.Text());
        // Neither peer is told that its transfer ended normally.
        EXPECT_FALSE(got) << "receiver read a clean end after " << base::Quote(got.value_or(""));
        auto senderSide = co_await readToEnd(sender);
        EXPECT_FALSE(senderSide) << "sender read a clean end";
        co_return true;
      });
    }
  }
}

TEST(Proxy, ConnectionResetIsReported) {
  asio::io_context ioc;
  RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto rig = co_await makeRig(ex, Transport::Tcp);
    rig->Start(nullptr);
    static_cast<TcpConn&>(*rig->secondPeer).Reset();
    // The reset is passed on as a reset, not as an end of data.
    auto got = co_await readToEnd(*rig->firstPeer);
    EXPECT_FALSE(got) << "read a clean end";
    auto err = co_await rig->Result();
    EXPECT_TRUE(err && !base::Is(err, base::ErrEOF) && !base::Is(err, base::ErrClosed) && !base::IsCancellation(err))
        << base::Quote(err.Text());
    co_return true;
  });
}

// Ending the caller's context closes both connections at once, even in the
// middle of a transfer that would never end by itself, and the proxy reports
// the context's error.
TEST(Proxy, CancellationClosesBothConnections) {
  enum class When { Before, During, Deadline };
  const struct {
    const char* name;
    When when;
    Error want;
  } cases[] = {
      {"cancelled before the start", When::Before, base::ErrCanceled},
      {"cancelled during a transfer", When::During, base::ErrCanceled},
      {"deadline during a transfer", When::Deadline, base::ErrDeadlineExceeded},
  };
  for (auto t : kTransports) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(testing::Message() << transportName(t) << ": " << tc.name);
      asio::io_context ioc;
      RunCoro(ioc, [t, &tc](asio::any_io_executor ex) -> asio::awaitable<bool> {
        auto rig = co_await makeRig(ex, t);
        if (tc.when == When::Before) {
          rig->ctx->Cancel();
        }
        if (tc.when == When::Deadline) {
          rig->ctx = base::Context::WithTimeout(ex, rig->ctx, 100ms);
        }
        rig->Start(nullptr);

        // An endless upload from the first peer, read as it arrives.
        std::size_t received = 0;
        base::Event writerDone(ex), readerDone(ex);
        asio::co_spawn(
            ex,
            [](ByteStream& s, base::Event& done) -> asio::awaitable<void> {
              const std::string chunk(16 * 1024, 'u');
              for (;;) {
                auto err = co_await s.Write(bytes(chunk));
                if (err) {
                  break;
                }
              }
              done.Set();
            }(*rig->firstPeer, writerDone),
            asio::detached);
        asio::co_spawn(
            ex,
            [](ByteStream& s, std::size_t& got, base::Event& done) -> asio::awaitable<void> {
              std::byte buf[16 * 1024];
              for (;;) {
                auto n = co_await s.ReadSome(buf);
                if (!n) {
                  break;
                }
                got += *n;
              }
              done.Set();
            }(*rig->secondPeer, received, readerDone),
            asio::detached);

        if (tc.when == When::During) {
          const std::function<bool()> flowingCond = [&received] { return received >= 512 * 1024; };
          auto flowing = co_await Eventually(flowingCond);
          EXPECT_TRUE(flowing);
          rig->ctx->Cancel();
        }
        auto err = co_await rig->Result();
        EXPECT_TRUE(err == tc.want) << base::Quote(err.Text());
        // Both peers notice: the writer fails, the reader sees the end.
        const std::function<bool()> bothEnded = [&] { return writerDone.IsSet() && readerDone.IsSet(); };
        auto noticed = co_await Eventually(bothEnded);
        EXPECT_TRUE(noticed);
        if (tc.when != When::Before) {
          EXPECT_GE(received, 1u);
        }
        // Releases the peers' pending operations before the rig goes away.
        base::Ignore(rig->firstPeer->Close());
        base::Ignore(rig->secondPeer->Close());
        co_await Eventually(bothEnded);
        co_return true;
      });
    }
  }
}

TEST(Proxy, CountsEachDirectionAndTheRun) {
  for (bool withCounter : {true, false}) {
    SCOPED_TRACE(withCounter ? "with counter" : "without counter");
    asio::io_context ioc;
    ByteCounter counter;
    ByteCounter* c = withCounter ? &counter : nullptr;
    RunCoro(ioc, [c](asio::any_io_executor ex) -> asio::awaitable<bool> {
      auto rig = co_await makeRig(ex, Transport::Pipe);
      rig->Start(c);
      auto up10 = co_await rig->firstPeer->Write(bytes("0123456789"));
      EXPECT_FALSE(up10);
      base::Ignore(rig->firstPeer->CloseWrite());
      auto down20 = co_await rig->secondPeer->Write(bytes("abcdefghijklmnopqrst"));
      EXPECT_FALSE(down20);
      base::Ignore(rig->secondPeer->CloseWrite());
      auto up = co_await readToEnd(*rig->secondPeer);
      auto down = co_await readToEnd(*rig->firstPeer);
      EXPECT_EQ(up.value_or(""), "0123456789");
      EXPECT_EQ(down.value_or(""), "abcdefghijklmnopqrst");
      auto err = co_await rig->Result();
      EXPECT_FALSE(err) << err.Text();
      co_return true;
    });
    EXPECT_EQ(counter.BytesIn(), withCounter ? 10 : 0);
    EXPECT_EQ(counter.BytesOut(), withCounter ? 20 : 0);
    EXPECT_EQ(counter.Requests(), withCounter ? 1 : 0);
  }
}

// Several megabytes both ways at once arrive byte for byte.
TEST(Proxy, LargeTransfersBothWaysAreExact) {
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  for (auto t : kTransports) {
    SCOPED_TRACE(transportName(t));
    asio::io_context ioc;
    ByteCounter counter;
    RunCoro(ioc, [t, &counter](asio::any_io_executor ex) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto rig = co_await makeRig(ex, t);
      rig->Start(&counter);
      const std::string up = pattern(kSize, 11);
      const std::string down = pattern(kSize + 13, 12);
      auto sendUp = sendAndEnd(*rig->firstPeer, up);
      auto sendDown = sendAndEnd(*rig->secondPeer, down);
      auto recvUp = readToEnd(*rig->secondPeer);
      auto recvDown = readToEnd(*rig->firstPeer);
      auto [e1, e2, gotUp, gotDown] =
          co_await (std::move(sendUp) && std::move(sendDown) && std::move(recvUp) && std::move(recvDown));
      EXPECT_FALSE(e1) << e1.Text();
      EXPECT_FALSE(e2) << e2.Text();
      EXPECT_TRUE(gotUp && *gotUp == up) << "upload differs";
      EXPECT_TRUE(gotDown && *gotDown == down) << "download differs";
      auto err = co_await rig->Result();
      EXPECT_FALSE(err) << err.Text();
      if (t == Transport::Lending) {
        // Both directions wrote from the sources' own buffers.
        EXPECT_GT(static_cast<Lending&>(*rig->first).loans, 0);
        EXPECT_GT(static_cast<Lending&>(*rig->second).loans, 0);
      }
      co_return true;
    });
    EXPECT_EQ(counter.BytesIn(), static_cast<std::int64_t>(kSize));
    EXPECT_EQ(counter.BytesOut(), static_cast<std::int64_t>(kSize + 13));
  }
}

// A direction borrows a copy buffer only while data is in flight: an idle
// proxy holds none, and a stalled one only for the stalled direction.
TEST(Proxy, IdleDirectionsHoldNoBuffer) {
  for (auto t : kTransports) {
    SCOPED_TRACE(transportName(t));
    asio::io_context ioc;
    RunCoro(ioc, [t](asio::any_io_executor ex) -> asio::awaitable<bool> {
      auto rig = co_await makeRig(ex, t, 16 * 1024);
      rig->Start(nullptr);
      co_await Settle();  // both directions wait for data by now
      EXPECT_EQ(CopyBuffersInUse(), 0u) << "idle";

      const std::string data = pattern(256 * 1024, 5);
      auto upload = [](ByteStream& s, std::string d) -> asio::awaitable<void> { co_await writeAll(s, d); };
      asio::co_spawn(ex, upload(*rig->firstPeer, data), asio::detached);
      if (t == Transport::Pipe) {
        // The second peer is not reading yet: only the upload waits in a write.
        const std::function<bool()> oneBusy = [] { return CopyBuffersInUse() == 1; };
        auto stalled = co_await Eventually(oneBusy);
        EXPECT_TRUE(stalled);
      }
      std::string got;
      std::byte buf[8192];
      while (got.size() < data.size()) {
        auto n = co_await rig->secondPeer->ReadSome(buf);
        if (!n) {
          break;
        }
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      EXPECT_TRUE(got == data);
      const std::function<bool()> noneBusy = [] { return CopyBuffersInUse() == 0; };
      auto idleAgain = co_await Eventually(noneBusy);
      EXPECT_TRUE(idleAgain) << "idle again";

      base::Ignore(rig->firstPeer->CloseWrite());
      base::Ignore(rig->secondPeer->CloseWrite());
      auto err = co_await rig->Result();
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(CopyBuffersInUse(), 0u);
      co_return true;
    });
  }
}

}  // namespace
}  // namespace net
