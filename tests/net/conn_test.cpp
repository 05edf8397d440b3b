#include "net/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/conn_fixture.h"
#include "net/tls_session.h"
#include "support/run.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;
using testing_support::Sleep;

namespace net {
namespace {

using namespace net::testing;

asio::awaitable<std::string> readN(base::ByteStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto err = co_await base::ReadFull(s, std::as_writable_bytes(std::span(out)));
  EXPECT_FALSE(err) << err.Text();
  co_return out;
}

// Small socket buffers, so that a write of a few MiB has to wait for the peer.
void ShrinkBuffers(Conn& c, Conn& s) {
  const int small = 32 << 10;
  ::setsockopt(c.NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(s.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Runs body(client, server) on a fresh connected pair, once over TCP and once over TLS.
template <class Body>
void forBothKinds(Body body) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    asio::io_context ioc;
    RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
      auto [c, s] = co_await ConnectedPair(tls);
      if (!c || !s) {
        co_return false;
      }
      co_await body(*c, *s, tls);
      co_return true;
    });
  }
}

TEST(Conn, ConcurrentReadAndWriteCarryEveryByte) {
  forBothKinds([](Conn& c, Conn& s, bool) -> asio::awaitable<void> {
    std::string data(8 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>(i * 131 + i / 7);
    }
    auto echo = [](Conn& s, std::size_t total) -> asio::awaitable<void> {
      std::vector<std::byte> buf(64 << 10);
      std::size_t done = 0;
      while (done < total) {
        auto n = co_await s.ReadSome(buf);
        if (!n) {
          ADD_FAILURE() << n.error().Text();
          co_return;
        }
        auto err = co_await s.Write(std::span(buf).first(*n));
        EXPECT_FALSE(err) << err.Text();
        done += *n;
      }
    };
    auto send = [](Conn& c, const std::string& data) -> asio::awaitable<void> {
      // Many writes of odd sizes, so reads and writes interleave on the connection.
      for (std::size_t off = 0; off < data.size(); off += 100003) {
        auto err = co_await c.Write(asBytes(std::string_view(data).substr(off, 100003)));
        EXPECT_FALSE(err) << err.Text();
      }
    };
    auto got = co_await (readN(c, data.size()) && (send(c, data) && echo(s, data.size())));
    EXPECT_TRUE(got == data);
  });
}

// Gathered writes arrive as the concatenation of their pieces, whatever the
// pieces' sizes around TLS's 16 KiB records; once the write waits for the
// peer, the pieces' memory is the caller's again: overwriting it changes
// nothing on the wire.
TEST(Conn, WriteVCarriesThePiecesInOrder) {
  forBothKinds([](Conn& c, Conn& s, bool) -> asio::awaitable<void> {
    std::string data(3 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>(i * 7 + i / 4099);
    }
    std::string scratch = data;
    const std::size_t sizes[] = {12, 0, 16384, 12, 16383, 16385, 1, 300000, 12, 65536, 100, 2000000};
    std::vector<std::span<const std::byte>> pieces;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      pieces.push_back(asBytes(std::string_view(scratch).substr(at, n)));
      at += n;
    }
    pieces.push_back(asBytes(std::string_view(scratch).substr(at)));
    auto reuse = [&]() -> asio::awaitable<void> {
      co_await Sleep(20ms);
      std::fill(scratch.begin(), scratch.end(), 'x');
    };
    auto write = [&]() -> asio::awaitable<void> {
      auto err = co_await c.WriteV(pieces);
      EXPECT_FALSE(err) << err.Text();
    };
    auto read = [&]() -> asio::awaitable<std::string> {
      // The peer reads only later, so the write has to wait for it.
      co_await Sleep(50ms);
      co_return co_await readN(s, data.size());
    };
    ShrinkBuffers(c, s);
    auto got = co_await (write() && reuse() && read());
    EXPECT_TRUE(got == data);
  });
}

// A TLS 1.3 peer that stops reading while it sends key update requests
// makes our answers while our own write is waiting for it. They wait behind
// that write, which goes on unharmed, and both directions work with the new
// keys afterwards; a peer that asks for more answers than it reads, by the
// ten thousand, ends the connection with a clear error instead.
TEST(Conn, KeyUpdatesDuringAPendingWrite) {
  struct Case {
    int requests;
    bool refused;
  };
  for (const Case tc : {Case{5000, false}, Case{60000, true}}) {
    SCOPED_TRACE(tc.requests);
    asio::io_context ioc;
    RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
      auto [c, s] = co_await ConnectedPair(true);
      if (!c || !s) {
        co_return false;
      }
      ShrinkBuffers(*c, *s);
      std::string data(16 << 20, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 13 + i / 5003);
      }
      base::Error readErr;
      std::string answer;
      auto reader = [&]() -> asio::awaitable<void> {
        std::byte buf[16];
        auto n = co_await c->ReadSome(buf);
        if (!n) {
          readErr = n.error();
          base::Ignore(c->Close());
          co_return;
        }
        answer.assign(reinterpret_cast<const char*>(buf), *n);
      };
      auto writer = [&]() -> asio::awaitable<base::Error> { co_return co_await c->Write(asBytes(data)); };
      auto server = [&]() -> asio::awaitable<std::string> {
        co_await Sleep(50ms);  // the client's write waits for us by now
        for (int sent = 0; sent < tc.requests; sent += 500) {
          auto err = co_await s->UpdateKeys(true, 500);
          if (err) {
            EXPECT_TRUE(tc.refused) << err.Text();  // refused: the client has closed
            break;
          }
          co_await Sleep(1ms);
        }
        co_await Sleep(50ms);
        std::string got(data.size(), '\0');
        auto err = co_await base::ReadFull(*s, std::as_writable_bytes(std::span(got)));
        if (!err) {
          err = co_await s->Write(asBytes("done"));
          EXPECT_FALSE(err) << err.Text();
        }
        co_return got;
      };
      auto [werr, got] = co_await ((reader() && writer()) && server());
      if (tc.refused) {
        EXPECT_EQ(readErr.Text(), fmt::format("tls: {}", TLSSession::kReasonUnreadAnswers));
        EXPECT_TRUE(werr);
      } else {
        EXPECT_FALSE(readErr) << readErr.Text();
        EXPECT_FALSE(werr) << werr.Text();
        EXPECT_TRUE(got == data);
        EXPECT_EQ(answer, "done");
      }
      co_return true;
    });
  }
}

// A server that rotates its keys every few hundred KiB, both ways.
TEST(Conn, KeyRotationKeepsEveryByte) {
  asio::io_context ioc;
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto [c, s] = co_await ConnectedPair(true);
    if (!c || !s) {
      co_return false;
    }
    s->SetKeyUpdateEvery(300 << 10);
    std::string data(8 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>(i * 31 + i / 977);
    }
    auto send = [&](Conn& from) -> asio::awaitable<void> {
      for (std::size_t off = 0; off < data.size(); off += 70001) {
        CO_OK(from.Write(asBytes(std::string_view(data).substr(off, 70001))));
      }
    };
    auto [up, down] = co_await ((readN(*s, data.size()) && send(*c)) && (readN(*c, data.size()) && send(*s)));
    EXPECT_TRUE(up == data);
    EXPECT_TRUE(down == data);
    co_return true;
  });
}

TEST(Conn, ReadDeadline) {
  forBothKinds([](Conn& c, Conn& s, bool) -> asio::awaitable<void> {
    std::byte buf[16];
    const auto start = base::Clock::now();
    base::Ignore(c.SetReadDeadline(start + 50ms));
    auto n = co_await c.ReadSome(buf);
    CO_ASSERT(!(n.has_value()));
    EXPECT_TRUE(base::IsTimeout(n.error()));
    EXPECT_EQ(n.error().Text(), "i/o timeout");
    EXPECT_GE(base::Clock::now() - start, 45ms);

    // A passed deadline fails at once; clearing it makes the connection usable again.
    n = co_await c.ReadSome(buf);
    EXPECT_TRUE(!n && base::IsTimeout(n.error()));
    base::Ignore(c.SetReadDeadline(base::kNoDeadline));
    co_await s.Write(asBytes("x"));
    n = co_await c.ReadSome(buf);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(*n, 1u);

    // Moved earlier while the read waits: the read ends.
    auto shorten = [](Conn& c) -> asio::awaitable<void> {
      co_await Sleep(20ms);
      base::Ignore(c.SetReadDeadline(base::Clock::now()));
    };
    auto r1 = co_await (c.ReadSome(buf) && shorten(c));
    EXPECT_TRUE(!r1 && base::IsTimeout(r1.error()));

    // Removed while the read waits: data arriving after the old deadline is read.
    base::Ignore(c.SetReadDeadline(base::Clock::now() + 40ms));
    auto lift = [](Conn& c, Conn& s) -> asio::awaitable<void> {
      base::Ignore(c.SetReadDeadline(base::kNoDeadline));
      co_await Sleep(120ms);
      co_await s.Write(asBytes("late"));
    };
    auto r2 = co_await (c.ReadSome(buf) && lift(c, s));
    CO_ASSERT(r2.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *r2), "late");
  });
}

TEST(Conn, WriteDeadline) {
  forBothKinds([](Conn& c, Conn&, bool tls) -> asio::awaitable<void> {
    // The peer never reads, so the socket buffers fill up.
    const std::string big(64 << 20, 'z');
    base::Ignore(c.SetWriteDeadline(base::Clock::now() + 200ms));
    auto err = co_await c.Write(asBytes(big));
    EXPECT_TRUE(base::IsTimeout(err));
    EXPECT_EQ(err.Text(), "i/o timeout");
    base::Ignore(c.SetWriteDeadline(base::kNoDeadline));
    if (tls) {
      // Half a record may be on the wire: later writes must not pretend otherwise.
      err = co_await c.Write(asBytes("x"));
      EXPECT_TRUE(err);
    }
  });
}

TEST(Conn, CloseEndsPendingOperations) {
  forBothKinds([](Conn& c, Conn&, bool) -> asio::awaitable<void> {
    std::byte buf[16];
    auto closeSoon = [](Conn& c) -> asio::awaitable<void> {
      co_await Sleep(20ms);
      EXPECT_FALSE(c.Close());
    };
    const std::string big(64 << 20, 'z');
    asio::co_spawn(co_await asio::this_coro::executor, closeSoon(c), asio::detached);
    auto [r, w] = co_await (c.ReadSome(buf) && c.Write(asBytes(big)));
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error(), base::ErrClosed);
    EXPECT_EQ(w, base::ErrClosed);

    auto again = co_await c.ReadSome(buf);
    EXPECT_EQ(again.error(), base::ErrClosed);
    EXPECT_EQ(co_await c.Write(asBytes("x")), base::ErrClosed);
    EXPECT_EQ(c.SetReadDeadline(base::kNoDeadline), base::ErrClosed);
    EXPECT_FALSE(c.Close());
    EXPECT_EQ(c.NativeHandle(), -1);
  });
}

TEST(Conn, PeerCloseReadsAsEndOfData) {
  forBothKinds([](Conn& c, Conn& s, bool) -> asio::awaitable<void> {
    co_await s.Write(asBytes("last words"));
    // No TLS close_notify is sent: a TLS peer's plain close is an end of data too.
    base::Ignore(s.Close());
    EXPECT_EQ(co_await readN(c, 10), "last words");
    std::byte buf[4];
    auto n = co_await c.ReadSome(buf);
    CO_ASSERT(!(n.has_value()));
    EXPECT_EQ(n.error(), base::ErrEOF);
  });
}

TEST(Conn, TLSCloseNotifyReadsAsEndOfData) {
  asio::io_context ioc;
  RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<bool> {
    Listener l(ex);
    auto serve = [](Listener& l) -> asio::awaitable<void> {
      auto ctx = ServerContext(LoopbackCert());
      TLSStream s(co_await l.AcceptRaw(), *ctx);
      auto [hs] = co_await s.async_handshake(asio::ssl::stream_base::server, kAsValue);
      EXPECT_FALSE(hs) << hs.message();
      auto [sh] = co_await s.async_shutdown(kAsValue);
      (void)sh;  // the client never answers the alert
    };
    auto client = [](std::string addr) -> asio::awaitable<void> {
      auto c = co_await DialTLS(addr, "", true, 5s);
      EXPECT_TRUE(c.has_value()) << c.error().Text();
      if (!c) {
        co_return;
      }
      std::byte buf[4];
      auto n = co_await (*c)->ReadSome(buf);
      EXPECT_TRUE(!n && n.error() == base::ErrEOF) << (n ? "data" : n.error().Text());
      base::Ignore((*c)->Close());
    };
    co_await (serve(l) && client(l.Addr()));
    co_return true;
  });
}

TEST(Conn, CloseWriteEndsOnlyTheSendingSide) {
  forBothKinds([](Conn& c, Conn& s, bool tls) -> asio::awaitable<void> {
    EXPECT_EQ(c.HasCloseWrite(), !tls);
    EXPECT_EQ(s.HasCloseWrite(), !tls);
    if (tls) {
      co_return;
    }
    co_await c.Write(asBytes("ping"));
    EXPECT_FALSE(c.CloseWrite());
    EXPECT_EQ(co_await c.Write(asBytes("more")), base::ErrClosed);
    EXPECT_EQ(co_await readN(s, 4), "ping");
    std::byte buf[8];
    auto n = co_await s.ReadSome(buf);
    EXPECT_TRUE(!n && n.error() == base::ErrEOF);
    // The other direction still flows.
    EXPECT_FALSE(co_await s.Write(asBytes("pong")));
    base::Ignore(s.Close());
    EXPECT_EQ(co_await readN(c, 4), "pong");
    n = co_await c.ReadSome(buf);
    EXPECT_TRUE(!n && n.error() == base::ErrEOF);
  });
}

TEST(Conn, CancelledWaitsLoseNothing) {
  forBothKinds([](Conn& c, Conn& s, bool) -> asio::awaitable<void> {
    std::byte buf[16];
    auto raced = co_await (c.ReadSome(buf) || Sleep(30ms));
    EXPECT_EQ(raced.index(), 1u);
    auto waited = co_await (c.WaitReadable() || Sleep(30ms));
    (void)waited;  // TLS may report readable at once
    co_await s.Write(asBytes("abc"));
    EXPECT_EQ(co_await readN(c, 3), "abc");
    // The connection's own deadline still works after a cancelled read.
    base::Ignore(c.SetReadDeadline(base::Clock::now() + 20ms));
    auto n = co_await c.ReadSome(buf);
    EXPECT_TRUE(!n && base::IsTimeout(n.error()));
  });
}

TEST(Conn, WaitReadableWaitsForData) {
  forBothKinds([](Conn& c, Conn& s, bool tls) -> asio::awaitable<void> {
    if (tls) {
      co_return;  // TLS resumes at once by design
    }
    auto raced = co_await (c.WaitReadable() || Sleep(50ms));
    EXPECT_EQ(raced.index(), 1u) << "resumed with nothing to read";

    auto sendLater = [](Conn& s) -> asio::awaitable<void> {
      co_await Sleep(20ms);
      co_await s.Write(asBytes("go"));
    };
    co_await (c.WaitReadable() && sendLater(s));
    EXPECT_EQ(co_await readN(c, 2), "go");  // nothing was consumed by the wait

    // Read empty, the wait parks again until new input arrives.
    raced = co_await (c.WaitReadable() || Sleep(50ms));
    EXPECT_EQ(raced.index(), 1u) << "resumed after the input was read";
    co_await (c.WaitReadable() && sendLater(s));
    EXPECT_EQ(co_await readN(c, 2), "go");

    // Input that arrived while nobody waited wakes the next wait at once,
    // however long ago it came.
    co_await s.Write(asBytes("early"));
    co_await Sleep(20ms);
    auto ready = co_await (c.WaitReadable() || Sleep(5s));
    EXPECT_EQ(ready.index(), 0u) << "input that came first was not seen";
    ready = co_await (c.WaitReadable() || Sleep(5s));
    EXPECT_EQ(ready.index(), 0u) << "a second wait on unread input parked";
    EXPECT_EQ(co_await readN(c, 5), "early");

    // The last bytes and the end arrive together: the read that takes the
    // bytes leaves the end behind, and the wait after it must still see it.
    auto [ours, peer] = co_await ConnectedPair(false);
    CO_ASSERT(ours && peer);
    co_await peer->Write(asBytes("last"));
    base::Ignore(peer->CloseWrite());
    co_await Sleep(20ms);
    co_await ours->WaitReadable();
    std::byte buf[64];
    auto got = co_await ours->ReadSome(buf);
    EXPECT_EQ(got.value_or(0), 4u);
    auto ended = co_await (ours->WaitReadable() || Sleep(5s));
    EXPECT_EQ(ended.index(), 0u) << "the end behind the last bytes was not seen";
    got = co_await ours->ReadSome(buf);
    EXPECT_TRUE(!got && got.error() == base::ErrEOF);

    base::Ignore(c.SetReadDeadline(base::Clock::now() + 30ms));
    auto deadline = co_await (c.WaitReadable() || Sleep(5s));
    EXPECT_EQ(deadline.index(), 0u) << "the read deadline did not end the wait";
    base::Ignore(c.SetReadDeadline(base::kNoDeadline));

    auto closeLater = [](Conn& s) -> asio::awaitable<void> {
      co_await Sleep(20ms);
      base::Ignore(s.Close());
    };
    auto closed = co_await ((c.WaitReadable() && closeLater(s)) || Sleep(5s));
    EXPECT_EQ(closed.index(), 0u) << "the peer's close did not end the wait";
  });
}

TEST(Conn, SocketOptionsAndAddresses) {
  forBothKinds([](Conn& c, Conn& s, bool tls) -> asio::awaitable<void> {
    for (Conn* conn : {&c, &s}) {
      int on = 0;
      socklen_t len = sizeof(on);
      CO_ASSERT(getsockopt(conn->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0);
      EXPECT_EQ(on, 1) << "Nagle's algorithm left on";
    }
    EXPECT_EQ(c.LocalAddr(), s.RemoteAddr());
    EXPECT_EQ(c.RemoteAddr(), s.LocalAddr());
    EXPECT_TRUE(c.RemoteAddr().starts_with("127.0.0.1:"));
    EXPECT_EQ(c.IsTLS(), tls);
    EXPECT_EQ(c.TLSVersion(), tls ? "TLSv1.3" : "");
    co_return;
  });
}

TEST(EndpointText, BracketsIPv6) {
  EXPECT_EQ(EndpointText({asio::ip::make_address("::1"), 443}), "[::1]:443");
  EXPECT_EQ(EndpointText({asio::ip::make_address("10.0.0.1"), 80}), "10.0.0.1:80");
}

}  // namespace
}  // namespace net
