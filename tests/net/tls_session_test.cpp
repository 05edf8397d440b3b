#include "net/tls_session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "net/conn_fixture.h"

namespace net {
namespace {

using Status = TLSSession::Status;
using net::testing::LoopbackCert;
using net::testing::ServerContext;

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>(i * 31 + i / 251 + seed);
  }
  return s;
}

// A client and a server session with nothing but memory between them.
struct Pair {
  Pair() {
    client_ctx.set_verify_mode(asio::ssl::verify_none);
    TuneTLSContext(client_ctx.native_handle());
    auto c = TLSSession::New(client_ctx.native_handle(), false);
    auto s = TLSSession::New(server_ctx->native_handle(), true);
    EXPECT_TRUE(c && s);
    if (c && s) {
      client = std::move(*c);
      server = std::move(*s);
    }
  }
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  std::shared_ptr<asio::ssl::context> server_ctx = ServerContext(LoopbackCert());
  std::unique_ptr<TLSSession> client;
  std::unique_ptr<TLSSession> server;
};

// Moves up to limit bytes of from's output into to's input, as a socket
// would; returns how many it moved.
std::size_t transfer(TLSSession& from, TLSSession& to, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::size_t moved = 0;
  while (moved < limit && !from.Output().empty()) {
    const auto out = from.Output();
    const auto room = to.InputRoom();
    const auto n = std::min({out.size(), room.size(), limit - moved});
    std::memcpy(room.data(), out.data(), n);
    to.InputCommit(n, false);
    from.OutputConsume(n);
    moved += n;
  }
  return moved;
}

// Hands bytes taken from a send to `to`, as its receives would.
void deliver(TLSSession& to, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const auto room = to.InputRoom();
    const auto n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    to.InputCommit(n, false);
    bytes = bytes.subspan(n);
  }
}

// Runs both handshakes to the end; false when they do not get there.
bool handshake(Pair& p) {
  Status c = Status::WantInput;
  Status s = Status::WantInput;
  for (int round = 0; round < 10 && (c != Status::Ok || s != Status::Ok); ++round) {
    c = p.client->Handshake();
    transfer(*p.client, *p.server);
    s = p.server->Handshake();
    transfer(*p.server, *p.client);
    if (c == Status::Failed || s == Status::Failed) {
      ADD_FAILURE() << "handshake: " << p.client->Reason() << " / " << p.server->Reason();
      return false;
    }
  }
  return c == Status::Ok && s == Status::Ok;
}

// Everything s can decrypt from what it has; last is the status that ended it.
std::string readAll(TLSSession& s, Status& last) {
  std::string out;
  std::byte buf[5000];
  for (;;) {
    std::size_t n = 0;
    last = s.Read(buf, n);
    if (last != Status::Ok) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

TEST(TLSSession, HandshakeThenRecordsArrivingInPieces) {
  // Pieces smaller than a record, not dividing one, and larger than one.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{1000}, std::size_t{16 * 1024 + 13}, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(piece);
    Pair p;
    ASSERT_TRUE(handshake(p));
    EXPECT_EQ(SSL_version(p.client->Native()), TLS1_3_VERSION);
    const auto data = pattern(64 * 1024 + 77, 1);  // several records
    ASSERT_EQ(p.client->Write(bytesOf(data)), Status::Ok);
    std::string got;
    while (transfer(*p.client, *p.server, piece) > 0) {
      Status last;
      got += readAll(*p.server, last);
      ASSERT_EQ(last, Status::WantInput) << p.server->Reason();
    }
    EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
    EXPECT_FALSE(p.server->HasInput());
  }
}

// Decrypting what arrived earlier while a receive into the input room is
// pending must not move that room: the bytes the receive puts there are the
// next record.
TEST(TLSSession, InputRoomStaysPutWhileAReceiveIsPending) {
  Pair p;
  ASSERT_TRUE(handshake(p));
  ASSERT_EQ(p.client->Write(bytesOf("first")), Status::Ok);
  transfer(*p.client, *p.server);
  const auto room = p.server->InputRoom();  // the receive starts
  Status last;
  EXPECT_EQ(readAll(*p.server, last), "first");
  EXPECT_EQ(last, Status::WantInput);
  ASSERT_EQ(p.client->Write(bytesOf("second")), Status::Ok);
  const auto out = p.client->Output();
  ASSERT_LE(out.size(), room.size());
  std::memcpy(room.data(), out.data(), out.size());  // and completes
  p.server->InputCommit(out.size(), false);
  p.client->OutputConsume(out.size());
  EXPECT_EQ(readAll(*p.server, last), "second");
  EXPECT_EQ(last, Status::WantInput) << p.server->Reason();
}

// While a send is pending its bytes neither move nor change; what the
// session makes meanwhile (the answer to the peer's key update, our next
// write) queues behind them and follows, in order, however much of the send
// went out.
TEST(TLSSession, OutputIsPinnedWhileASendIsPending) {
  for (const double sent : {1.0, 0.5, 0.0}) {
    SCOPED_TRACE(sent);
    Pair p;
    ASSERT_TRUE(handshake(p));
    const auto first = pattern(40 * 1024, 2);
    ASSERT_EQ(p.server->Write(bytesOf(first)), Status::Ok);
    const auto pinned = p.server->BeginSend();
    ASSERT_FALSE(pinned.empty());
    const std::vector<std::byte> copy(pinned.begin(), pinned.end());

    // The client asks for new keys; the server reads the request and answers
    // it, then writes more, all while its send is pending.
    ASSERT_EQ(p.client->UpdateKeys(true), Status::Ok);
    transfer(*p.client, *p.server);
    Status last;
    EXPECT_EQ(readAll(*p.server, last), "");
    EXPECT_EQ(last, Status::WantInput) << p.server->Reason();
    ASSERT_EQ(p.server->Write(bytesOf("second")), Status::Ok);
    EXPECT_EQ(p.server->Output().data(), pinned.data());
    EXPECT_EQ(p.server->Output().size(), pinned.size());
    EXPECT_TRUE(std::equal(pinned.begin(), pinned.end(), copy.begin(), copy.end())) << "pinned bytes changed";
    EXPECT_GT(p.server->OutputSize(), pinned.size()) << "nothing queued behind the send";

    // The socket took part of it; everything else follows in order.
    const auto n = static_cast<std::size_t>(static_cast<double>(copy.size()) * sent);
    deliver(*p.client, std::span(copy).first(n));
    p.server->EndSend(n);
    EXPECT_FALSE(p.server->Sending());
    transfer(*p.server, *p.client);
    EXPECT_FALSE(p.server->HasOutput());
    const auto got = readAll(*p.client, last);
    EXPECT_EQ(last, Status::WantInput) << p.client->Reason();
    EXPECT_TRUE(got == first + "second") << got.size() << " bytes";

    // Both sides use their new keys.
    ASSERT_EQ(p.client->Write(bytesOf("after")), Status::Ok);
    transfer(*p.client, *p.server);
    EXPECT_EQ(readAll(*p.server, last), "after");
  }
}

// Answers to key update requests pile up while the peer takes none of our
// output; past the bound reading fails. A peer that takes our output now
// and then never gets near it, however many it sends in all. (The bound is
// lowered here; the connection tests reach the real one.)
TEST(TLSSession, AnswersThePeerDoesNotReadAreBounded) {
  constexpr std::size_t kBound = 16 * 1024;
  struct Case {
    const char* name;
    bool taken;  // the server's output goes to the peer after each burst
    bool refused;
  };
  for (const Case tc : {Case{"the peer reads", true, false}, Case{"the peer never reads", false, true}}) {
    SCOPED_TRACE(tc.name);
    Pair p;
    ASSERT_TRUE(handshake(p));
    p.server->SetMaxUnreadAnswers(kBound);
    Status last = Status::WantInput;
    // Each burst's answers (27 bytes each) come to about two thirds of the bound.
    for (int burst = 0; burst < 4 && last != Status::Failed; ++burst) {
      ASSERT_EQ(p.client->UpdateKeys(true, 400), Status::Ok);
      transfer(*p.client, *p.server);
      EXPECT_EQ(readAll(*p.server, last), "");
      if (tc.taken) {
        transfer(*p.server, *p.client);
        Status clientLast;
        EXPECT_EQ(readAll(*p.client, clientLast), "");
        EXPECT_EQ(clientLast, Status::WantInput) << p.client->Reason();
      }
    }
    if (tc.refused) {
      EXPECT_EQ(last, Status::Failed);
      EXPECT_EQ(p.server->Reason(), TLSSession::kReasonUnreadAnswers);
      EXPECT_LE(p.server->OutputSize(), kBound);
      std::byte buf[16];
      std::size_t n = 0;
      EXPECT_EQ(p.server->Read(buf, n), Status::Failed) << "a failed session read on";
      continue;
    }
    EXPECT_EQ(last, Status::WantInput) << p.server->Reason();
    ASSERT_EQ(p.server->Write(bytesOf("still here")), Status::Ok);
    transfer(*p.server, *p.client);
    EXPECT_EQ(readAll(*p.client, last), "still here");
  }
}

// The peer's end of data: close_notify, or its connection ending without
// one; either way what came before it is read first. Without either, the
// session waits.
TEST(TLSSession, EndsWithOrWithoutCloseNotify) {
  struct Case {
    const char* name;
    bool closeNotify;
    bool connectionEnds;
    Status want;
  };
  const Case cases[] = {
      {"close_notify", true, false, Status::End},
      {"close_notify, then the connection ends", true, true, Status::End},
      {"the connection ends without close_notify", false, true, Status::End},
      {"neither", false, false, Status::WantInput},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    ASSERT_TRUE(handshake(p));
    ASSERT_EQ(p.client->Write(bytesOf("last words")), Status::Ok);
    if (tc.closeNotify) {
      SSL_shutdown(p.client->Native());
    }
    transfer(*p.client, *p.server);
    if (tc.connectionEnds) {
      p.server->InputEnd();
    }
    Status last;
    EXPECT_EQ(readAll(*p.server, last), "last words");
    EXPECT_EQ(last, tc.want) << p.server->Reason();
    EXPECT_EQ(p.server->InputEnded(), tc.connectionEnds);
  }
}

TEST(ByteQueue, KeepsItsDataWhereverItMoves) {
  ByteQueue q(1 << 20);
  const auto data = pattern(30000, 3);
  q.Append(bytesOf(data));
  EXPECT_EQ(q.Size(), data.size());
  const std::size_t first = q.Allocated();
  q.Consume(20000);
  // The room after the data is short: the data moves to the front, intact.
  auto room = q.Room(first - 10000);
  EXPECT_EQ(q.Allocated(), first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.Data().data()), q.Size()), data.substr(20000));
  // More than the buffer holds: it grows, intact.
  room = q.Room(first);
  EXPECT_GE(room.size(), first);
  EXPECT_GT(q.Allocated(), first);
  std::memcpy(room.data(), "tail", 4);
  q.Commit(4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.Data().data()), q.Size()), data.substr(20000) + "tail");
  q.Consume(q.Size());
  EXPECT_TRUE(q.Empty());
}

// Emptied, a queue starts again at the front, unless a receive into its
// room is pending: then the room stays where the receive writes.
TEST(ByteQueue, ConsumingAllKeepsThePlaceOnRequest) {
  for (const bool keepPlace : {false, true}) {
    SCOPED_TRACE(keepPlace);
    ByteQueue q(1 << 20);
    q.Append(bytesOf("abc"));
    const auto front = q.Data().data();
    q.Consume(3, keepPlace);
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.Room().data(), keepPlace ? front + 3 : front);
  }
}

TEST(ByteQueue, GrowDoublesUpToTheCapacity) {
  ByteQueue q(100 * 1024);
  q.Grow();
  const auto initial = q.Allocated();
  EXPECT_GT(initial, 0u);
  q.Append(bytesOf("kept"));
  q.Grow();
  EXPECT_EQ(q.Allocated(), std::min<std::size_t>(2 * initial, 100 * 1024));
  for (int i = 0; i < 10; ++i) {
    q.Grow();
  }
  EXPECT_EQ(q.Allocated(), 100u * 1024);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.Data().data()), q.Size()), "kept");

  ByteQueue other(0);
  other.Swap(q);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Allocated(), 0u);
  EXPECT_EQ(other.Allocated(), 100u * 1024);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(other.Data().data()), other.Size()), "kept");
}

}  // namespace
}  // namespace net
