/*
 * Checks how messages travel on a byte stream: a four-byte big-endian length, then a JSON body
 * with a type and a payload. readFrom and captureWrite run a read or a write over an in-memory
 * pipe, each in an io_context of its own, and the round trip joins them by feeding the bytes from
 * one to the other. Where a pipe would hide what matters, two small streams take its place:
 * TrickleStream notes the buffer sizes a reader offers, RecordingStream the separate write calls.
 * Many checks compare whole error texts, so rewording an error breaks them.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/pipe.h"
#include "support/result.h"
#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;

namespace protocol {
namespace {

std::span<const std::byte> asBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The length as four bytes, highest first; each cast keeps the low 8 bits. 4097 is 0x1001 and
// gives 00 00 10 01.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string wire(std::string_view body) { return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// Everything a stream yields until its end.
asio::awaitable<std::string> drain(base::ByteStream& s) {
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    // Any error counts as the end, not only ErrEOF, so a stream that breaks looks the same here as
    // one that finishes.
    if (!n) {
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

struct ReadOutcome {
  base::Result<Frame> frame;
  std::string rest;  // what the stream still held afterwards
};

// Feeds bytes to ReadFrame through an in-memory stream that then ends.
ReadOutcome readFrom(const std::string& bytes) {
  asio::io_context ioc;
  return RunCoro(ioc, [&bytes](asio::any_io_executor ex) -> asio::awaitable<ReadOutcome> {
    auto [a, b] = testing_support::MakePipe(ex);
    // The whole input is written before anything reads, so the pipe has to take it all without a
    // reader, up to a full frame of the largest size.
    co_await a->Write(asBytes(bytes));
    // Without this end of stream, a read of a torn frame, and the drain below, would wait forever.
    base::Ignore(a->CloseWrite());
    ReadOutcome out;
    out.frame = co_await ReadFrame(*b);
    // Drained after a failed ReadFrame too, so a test can tell which bytes the failure left
    // unread.
    out.rest = co_await drain(*b);
    co_return out;
  });
}

// Runs write(stream) and returns the bytes it wrote and its result.
template <class Write>
std::pair<std::string, base::Error> captureWrite(Write write) {
  asio::io_context ioc;
  return RunCoro(ioc, [&write](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, base::Error>> {
    auto [a, b] = testing_support::MakePipe(ex);
    // Nothing reads until write is done, so a write that outgrows the pipe would never finish. The
    // stream is closed whatever the result, which lets drain end and return what a failed write
    // had already sent.
    auto err = co_await write(*a);
    base::Ignore(a->CloseWrite());
    auto got = co_await drain(*b);
    co_return std::pair{got, err};
  });
}

TEST(Frame, WriteMessageBytes) {
  auto [got, err] = captureWrite([](base::ByteStream& s) { return WriteMessage(s, Ping{.Seq = 1}); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, wire(R"({"type":"ping","payload":{"seq":1}})"));
}

TEST(Frame, EveryMessageRoundTrips) {
  // Values that a careless codec would damage: 2^64 - 1, which a double cannot hold exactly, the
  // largest int32, a negative port, bytes 0, 254 and 255, text beyond ASCII, and quotes and a
  // newline that need escaping.
  const auto samples = std::tuple{
      Hello{.Version = 1, .ClientID = "box \xc3\xa9", .Token = "tok", .ClientVersion = "git-abcdef0"},
      AuthChallenge{.Nonce = {0, 1, 2, 3, 254, 255}},
      AuthResponse{.MAC = Bytes(32, 0x5a)},
      AuthResult{.OK = false, .Reason = "revoked"},
      RegisterTunnel{
          .ID = "web", .Kind = "http", .PublicHost = "a.example", .PublicPort = 8080, .LocalAddr = "127.0.0.1:3000"},
      TunnelAccepted{.ID = "web", .PublicAddr = "https://a.example"},
      TunnelRejected{.ID = "web",
                     .Reason = "taken",
                     .Code = "host_taken",
                     .AlternatePublicHost = "b.example",
                     .AlternatePublicPort = -1,
                     .RetryAfterSec = 2147483647},
      NewStream{.TunnelID = "web", .StreamID = "s-1", .RemoteIP = "2001:db8::1", .LocalAddr = "[::1]:22"},
      Ping{.Seq = 18446744073709551615u},
      Pong{.Seq = 42},
      Bye{.Reason = "bye \"now\"\n"},
  };
  std::apply(
      [](const auto&... msg) {
        // A failed ASSERT returns only from this lambda, so the fold below still checks the
        // remaining message types.
        auto check = [](const auto& want) {
          using T = std::remove_cvref_t<decltype(want)>;
          SCOPED_TRACE(std::string(typeOf<T>()));
          auto [bytes, err] = captureWrite([&want](base::ByteStream& s) { return WriteMessage(s, want); });
          ASSERT_FALSE(err) << err.Text();
          auto out = readFrom(bytes);
          ASSERT_TRUE(out.frame.has_value()) << out.frame.error().Text();
          EXPECT_EQ(out.frame->Type, typeOf<T>());
          T got;
          auto derr = out.frame->Decode(got);
          ASSERT_FALSE(derr) << derr.Text();
          EXPECT_EQ(got, want);
        };
        (check(msg), ...);
      },
      samples);
}

TEST(Frame, SizeLimits) {
  // A body of exactly the limit: {"type":"bye","payload":{"reason":"xxx..."}}.
  const std::string shell = R"({"type":"bye","payload":{"reason":""}})";
  // The shell is 38 bytes and the limit 1048576, so the reason gets 1048538 characters. An x needs
  // no escaping in JSON, so each adds exactly one byte to the body.
  const Bye fits{.Reason = std::string(kMaxFrameSize - shell.size(), 'x')};
  auto [bytes, err] = captureWrite([&fits](base::ByteStream& s) { return WriteMessage(s, fits); });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(bytes.size(), 4 + kMaxFrameSize);
  // The prefix counts the body alone; its own four bytes are not part of the limit.
  EXPECT_EQ(bytes.substr(0, 4), prefix(kMaxFrameSize));
  auto out = readFrom(bytes);
  ASSERT_TRUE(out.frame.has_value()) << out.frame.error().Text();
  Bye back;
  ASSERT_FALSE(out.frame->Decode(back));
  EXPECT_EQ(back, fits);

  const Bye over{.Reason = fits.Reason + "x"};
  auto [none, tooBig] = captureWrite([&over](base::ByteStream& s) { return WriteMessage(s, over); });
  EXPECT_TRUE(base::Is(tooBig, ErrFrameTooLarge));
  EXPECT_EQ(tooBig.Text(), "protocol: frame too large: 1048577 bytes");
  // The size is checked before the first write. A prefix already sent would leave the peer waiting
  // for a body that never comes.
  EXPECT_EQ(none, "");

  // One past the limit, and the largest length a prefix can carry, 4294967295, which a signed
  // 32-bit integer would read as -1.
  for (std::uint32_t n : {kMaxFrameSize + 1, 0xffffffffu}) {
    SCOPED_TRACE(n);
    auto r = readFrom(prefix(n) + "{}");
    ASSERT_FALSE(r.frame.has_value());
    EXPECT_TRUE(base::Is(r.frame.error(), ErrFrameTooLarge));
    EXPECT_EQ(r.frame.error().Text(), fmt::format("protocol: frame too large: {} bytes", n));
    EXPECT_EQ(r.rest, "{}");  // the body is left unread
  }
}

// Serves fixed bytes a few at a time, then ends, and remembers the largest
// buffer a reader offered it: the room the reader had set aside.
class TrickleStream final : public base::ByteStream {
 public:
  TrickleStream(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::size_t LargestOffer() const { return largest_; }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    // Noted before the end check, so that an offer answered with ErrEOF counts as well. With a
    // prefix and no body, that is the only body buffer there is to see.
    largest_ = std::max(largest_, buf.size());
    if (at_ == bytes_.size()) {
      co_return std::unexpected(base::ErrEOF);
    }
    // The smallest of the reader's room, the piece size and what is left, so at_ never passes the
    // end of bytes_.
    const auto n = std::min({buf.size(), piece_, bytes_.size() - at_});
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  asio::awaitable<base::Error> Write(std::span<const std::byte>) override { co_return base::Error{}; }
  base::Error Close() override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::size_t largest_ = 0;
};

// The announced length reserves nothing: the body's buffer follows the bytes
// that arrive. A caller can set a lower limit than kMaxFrameSize.
TEST(Frame, BodyBufferFollowsArrivalsAndCallerLimit) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t limit;
    std::string wantErr;   // empty: a frame of type bye
    std::size_t maxOffer;  // the largest read buffer the reader may offer
  };
  const std::string big = R"({"type":"bye","payload":{"reason":")" + std::string(300000, 'r') + R"("}})";
  // An offer of 4 means that only the prefix was read before the refusal. The large body allows
  // twice its size, which leaves room for a buffer that grows by doubling. At the caller's limit,
  // 25 bytes before the x's and 2 after them make the 27 taken from 4096. The last case shows that
  // a caller can lower the protocol's limit but not raise it.
  const Case cases[] = {
      {"1 MiB announced, 1000 bytes sent", prefix(kMaxFrameSize) + std::string(1000, ' '), kMaxFrameSize,
       "protocol: read body: unexpected EOF", 4096},
      {"1 MiB announced, nothing sent", prefix(kMaxFrameSize), kMaxFrameSize, "protocol: read body: unexpected EOF",
       4096},
      {"large body in small pieces", wire(big), kMaxFrameSize, "", 2 * big.size()},
      {"over the caller's limit", prefix(4097) + "{}", 4096, "protocol: frame too large: 4097 bytes", 4},
      {"at the caller's limit", wire(R"({"type":"bye","payload":")" + std::string(4096 - 27, 'x') + "\"}"), 4096, "",
       4096},
      {"a limit above the protocol's", prefix(kMaxFrameSize + 1), 0xffffffffu,
       "protocol: frame too large: 1048577 bytes", 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ioc;
    // With pieces of 7000 bytes the large body of 300038 takes at least 43 reads, so its buffer
    // has to grow while keeping what came before.
    TrickleStream s(tc.bytes, 7000);
    auto got = RunCoro(ioc, [&](asio::any_io_executor) { return ReadFrame(s, tc.limit); });
    EXPECT_TRUE(testing_support::ErrorIs(got, tc.wantErr));
    if (got) {
      EXPECT_EQ(got->Type, "bye");
    }
    EXPECT_LE(s.LargestOffer(), tc.maxOffer);
  }
}

TEST(Frame, TornAndMalformedStreams) {
  struct Case {
    std::string name;
    std::string bytes;
    // Left empty where only the text is checked.
    base::Error is;  // identity the error must carry (or be, when exact)
    bool exact;      // the stream's own error, unwrapped
    std::string text;
  };
  // An end before the first byte is a plain EOF, which lets a caller tell a finished stream from a
  // torn one. An end inside the prefix or the body is ErrUnexpectedEOF, and only the body's is
  // wrapped with context. The two zero bytes need an explicit length, as a plain literal would
  // stop at the first.
  const Case cases[] = {
      {"empty stream", "", base::ErrEOF, true, "EOF"},
      {"two bytes of prefix", std::string("\0\0", 2), base::ErrUnexpectedEOF, true, "unexpected EOF"},
      {"body cut short", prefix(10) + "abc", base::ErrUnexpectedEOF, false, "protocol: read body: unexpected EOF"},
      {"body missing", prefix(10), base::ErrUnexpectedEOF, false, "protocol: read body: unexpected EOF"},
      {"empty body", prefix(0), {}, false, "protocol: unmarshal frame: unexpected end of JSON input"},
      {"not JSON",
       wire("{type:1}"),
       {},
       false,
       "protocol: unmarshal frame: invalid character 't' looking for beginning of object key string"},
      {"array body",
       wire("[]"),
       {},
       false,
       "protocol: unmarshal frame: cannot unmarshal array into value of type protocol.Frame"},
      {"number type",
       wire(R"({"type":5,"payload":{}})"),
       {},
       false,
       "protocol: unmarshal frame: cannot unmarshal number into field Frame.type of type protocol.MessageType"},
      {"trailing garbage",
       wire(R"({"type":"ping"}x)"),
       {},
       false,
       "protocol: unmarshal frame: invalid character 'x' after top-level value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = readFrom(tc.bytes);
    ASSERT_FALSE(r.frame.has_value());
    EXPECT_EQ(r.frame.error().Text(), tc.text);
    if (tc.exact) {
      // Equality fails for a wrapped error, while Is below also accepts the error inside a
      // wrapper.
      EXPECT_EQ(r.frame.error(), tc.is);
    } else if (tc.is) {
      EXPECT_TRUE(base::Is(r.frame.error(), tc.is));
    }
  }
}

TEST(Frame, LenientBodies) {
  struct Case {
    std::string name;
    std::string body;
    Frame want;
  };
  // The payload stays the raw text between its neighbours, inner spaces included, and is not
  // parsed into a message here. That keeps a null payload, "null", apart from a missing one, "". A
  // null body or a null type leaves the fields at their defaults.
  const Case cases[] = {
      {"extra keys", R"({"id":7,"type":"pong","payload":{"seq":3},"x":[1]})", {"pong", R"({"seq":3})"}},
      {"payload kept as sent", R"({"type":"pong","payload": { "seq" : 3 } })", {"pong", R"({ "seq" : 3 })"}},
      {"null payload", R"({"type":"bye","payload":null})", {"bye", "null"}},
      {"no payload", R"({"type":"bye"})", {"bye", ""}},
      {"null body", "null", {}},
      {"null type", R"({"type":null,"payload":1})", {"", "1"}},
      {"keys in any case", R"({"TYPE":"bye","Payload":{}})", {"bye", "{}"}},
      {"exact key beats folded one", R"({"type":"a","Type":"b"})", {"b", ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = readFrom(wire(tc.body));
    ASSERT_TRUE(r.frame.has_value()) << r.frame.error().Text();
    EXPECT_EQ(*r.frame, tc.want);
  }
}

TEST(Frame, ReadStopsAtTheFrameEnd) {
  // The length is given because the literal begins with a zero byte and would otherwise make an
  // empty string.
  const std::string mux = std::string("\x00\x00\x00\x01\x00\x00\x00\x01", 8);
  auto r = readFrom(wire(R"({"type":"auth_result","payload":{"ok":true}})") + mux);
  ASSERT_TRUE(r.frame.has_value());
  // Bytes after the frame belong to whoever reads the stream next, so ReadFrame must not read
  // ahead and lose them.
  EXPECT_EQ(r.rest, mux);

  // Two frames back to back come out one at a time.
  asio::io_context ioc;
  auto seqs = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::uint64_t>> {
    auto [a, b] = testing_support::MakePipe(ex);
    // Both frames are in the pipe before the first read, so a reader that took more than its own
    // frame would swallow the start of the second.
    co_await WriteMessage(*a, Ping{.Seq = 1});
    co_await WriteMessage(*a, Ping{.Seq = 2});
    base::Ignore(a->CloseWrite());
    std::vector<std::uint64_t> out;
    for (;;) {
      auto f = co_await ReadFrame(*b);
      if (!f) {
        // The stream ends between two frames, so the loop finishes on the unwrapped ErrEOF.
        EXPECT_EQ(f.error(), base::ErrEOF);
        co_return out;
      }
      Ping p;
      EXPECT_FALSE(f->Decode(p));
      out.push_back(p.Seq);
    }
  });
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2}));
}

TEST(Frame, DecodeChecksTheTypeFirst) {
  const Frame pong{"pong", R"({"seq":1})"};
  Ping ping;
  auto err = pong.Decode(ping);
  EXPECT_TRUE(base::Is(err, ErrTypeMismatch));
  EXPECT_EQ(err.Text(), "protocol: message type mismatch: have pong want ping");

  // The payload of a frame of the wrong type is never looked at.
  const Frame result{"auth_result", "not json"};
  AuthChallenge ch;
  err = result.Decode(ch);
  EXPECT_EQ(err.Text(), "protocol: message type mismatch: have auth_result want auth_challenge");

  // Type names compare byte for byte.
  EXPECT_TRUE(base::Is(Frame{"Ping", "{}"}.Decode(ping), ErrTypeMismatch));

  // The type matches, so the payload is parsed. It fails on the quoted "1" where a number belongs,
  // and the error must not pass for a type mismatch.
  const Frame bad{"hello", R"({"version":"1"})"};
  Hello hello;
  err = bad.Decode(hello);
  EXPECT_FALSE(base::Is(err, ErrTypeMismatch));
  EXPECT_EQ(err.Text(), "protocol: unmarshal hello: cannot unmarshal string into field Hello.version of type int32");

  // An empty payload, as read from a body without one, is an error, whereas the "null" below
  // decodes and leaves the message as it was: Seq stays 9.
  const Frame missing{"hello", ""};
  EXPECT_EQ(missing.Decode(hello).Text(), "protocol: unmarshal hello: unexpected end of JSON input");

  Pong p{.Seq = 9};
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  EXPECT_FALSE((Frame{"pong", "null"}.Decode(p)));
  EXPECT_EQ(p.Seq, 9u);
}

TEST(Frame, NewFrameAndTypeOf) {
  auto f = NewFrame(Hello{.Version = 1});
  ASSERT_TRUE(f.has_value());
  // An empty client_id is still written, while the empty token and client version are left out.
  EXPECT_EQ(*f, (Frame{"hello", R"({"version":1,"client_id":""})"}));
  const Hello h;
  const Hello& ref = h;
  static_assert(typeOf<Hello>() == "hello");
  // The type name is found through const and references, so a deduced type works as well as a
  // plain one.
  static_assert(typeOf<const Hello&>() == "hello");
  EXPECT_EQ(typeOf(ref), "hello");
  static_assert(!Message<int>);
  static_assert(!Message<Frame>);
}

// A stream that records each write call.
class RecordingStream final : public base::ByteStream {
 public:
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte>) override {
    co_return std::unexpected(base::ErrEOF);
  }
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override {
    // Recorded before the failure is decided, so a write that fails is listed too.
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    if (writes.size() == failAt) {
      co_return base::ErrClosed;
    }
    co_return base::Error{};
  }
  base::Error Close() override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

  std::vector<std::string> writes;
  // Which write fails, counted from 1. At 0 none does, since writes holds at least one entry when
  // the two are compared.
  std::size_t failAt = 0;
};

TEST(Frame, WriteFrameMakesTwoWrites) {
  struct Case {
    std::string name;
    Frame frame;
    std::size_t failAt;
    std::vector<std::string> writes;
    std::string err;
  };
  const std::string body = R"({"type":"pong","payload":{"seq":1}})";
  // Spaces in a payload are dropped on the way out, and the prefix counts the body as written: 29
  // bytes for the one with null. A failed prefix stops the body from being tried. A payload that
  // is not JSON fails before any write, so the stream stays usable for another frame.
  const Case cases[] = {
      {"prefix then body", {"pong", R"({ "seq": 1 })"}, 0, {prefix(body.size()), body}, ""},
      {"absent payload is null", {"bye", ""}, 0, {prefix(29), R"({"type":"bye","payload":null})"}, ""},
      {"header fails",
       {"pong", R"({"seq":1})"},
       1,
       {prefix(body.size())},
       "protocol: write header: use of closed network connection"},
      {"body fails",
       {"pong", R"({"seq":1})"},
       2,
       {prefix(body.size()), body},
       "protocol: write body: use of closed network connection"},
      {"payload that is not JSON", {"pong", "{"}, 0, {}, "protocol: marshal frame: unexpected end of JSON input"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ioc;
    RecordingStream s;
    s.failAt = tc.failAt;
    auto err = RunCoro(ioc, [&](asio::any_io_executor) { return WriteFrame(s, tc.frame); });
    EXPECT_EQ(err.Text(), tc.err);
    EXPECT_EQ(s.writes, tc.writes);
    if (tc.failAt) {
      EXPECT_TRUE(base::Is(err, base::ErrClosed));
    }
  }
}

TEST(Frame, WriteBodyTimesOut) {
  asio::io_context ioc;
  auto err = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<base::Error> {
    // Nobody reads b, so 8 bytes is all the pipe takes: the 4 of the prefix fit, the 35 of the
    // body do not. The deadline therefore strikes in the body, as the error text says.
    auto [a, b] = testing_support::MakePipe(ex, 8);
    base::Ignore(a->SetWriteDeadline(base::Clock::now() + 50ms));
    co_return co_await WriteMessage(*a, Ping{.Seq = 1});
  });
  EXPECT_TRUE(base::IsTimeout(err));
  EXPECT_EQ(err.Text(), "protocol: write body: i/o timeout");
}

}  // namespace
}  // namespace protocol
