// Watching forwarded streams, the access log, and replays.
#include "inspect/recorder.h"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "base/text.h"
#include "mux/session.h"
#include "net/dial.h"

namespace inspect {

namespace {

using namespace asio::experimental::awaitable_operators;

// A stream that passes everything on to inner and hands what was written
// through it to a watcher once the write has completed.
class Tapped final : public base::ByteStream {
 public:
  // request: written bytes go from the visitor to the service.
  Tapped(base::ByteStream& inner, StreamParser* parser, bool request, std::int64_t& written)
      : inner_(inner), parser_(parser), request_(request), written_(written) {}

  // Reads are inner's own awaitables, not coroutines of their own: no frame
  // more per read.
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    return inner_.ReadSome(buf);
  }
  asio::awaitable<void> WaitReadable() override { return inner_.WaitReadable(); }
  std::span<const std::byte> PeekBuffered() override { return inner_.PeekBuffered(); }
  void Consume(std::size_t n) override { inner_.Consume(n); }
  // The span is read again after the await, so the caller's buffer must stay intact until the
  // write returns. A failed write is neither counted nor parsed, even if part of it went out.
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override {
    auto err = co_await inner_.Write(data);
    if (!err) {
      seen(data);
    }
    co_return err;
  }
  asio::awaitable<base::Error> WriteV(std::span<const std::span<const std::byte>> pieces) override {
    auto err = co_await inner_.WriteV(pieces);
    if (!err) {
      // Each piece is fed separately and in order; the parser accepts any split, so a head spread
      // over two pieces is still read as one.
      for (const auto& p : pieces) {
        seen(p);
      }
    }
    co_return err;
  }
  base::Error Close() override { return inner_.Close(); }
  base::Error Abort() override { return inner_.Abort(); }
  bool HasCloseWrite() const override { return inner_.HasCloseWrite(); }
  base::Error CloseWrite() override { return inner_.CloseWrite(); }
  base::Error SetReadDeadline(base::Deadline d) override { return inner_.SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return inner_.SetWriteDeadline(d); }

 private:
  // Counts before asking the parser, so the totals keep growing after an upgrade or after
  // unparsable bytes, when the parser takes no more. The parser is null for a tunnel that is not
  // http.
  void seen(std::span<const std::byte> data) {
    written_ += static_cast<std::int64_t>(data.size());
    if (parser_ != nullptr && !parser_->Done()) {
      request_ ? parser_->Request(data) : parser_->Response(data);
    }
  }

  // Nothing here is owned: the stream, the parser and the counter must outlive this object. In
  // Forward they do, since its locals and the caller's streams last across the awaited proxy call.
  base::ByteStream& inner_;
  StreamParser* parser_;
  bool request_;
  std::int64_t& written_;
};

// How a connection ended, for the access log.
std::string_view endOf(const base::Error& err) {
  // A reset can surface from the local socket or from the multiplexed stream, under different
  // error values; both are logged as the same end.
  if (!err) {
    return "closed";
  }
  if (base::Is(err, base::ErrConnReset) || base::Is(err, mux::ErrConnectionReset)) {
    return "reset";
  }
  return "failed";
}

// Names the headers that RenderRequest drops from a request, compared without regard to case.
bool framingHeader(std::string_view name) {
  return base::EqualFoldASCII(name, "content-length") || base::EqualFoldASCII(name, "transfer-encoding") ||
         base::EqualFoldASCII(name, "expect");
}

}  // namespace

// One stream's records: into the store, or kept alone when the tunnel is
// only logged.
class Recorder::Sink final : public ParserSink {
 public:
  // The shared owner keeps the recorder, and with it the store and the log, alive for as long as
  // the sink exists.
  Sink(std::shared_ptr<const Recorder> owner, std::string remote, std::optional<std::uint64_t> replayOf)
      : owner_(std::move(owner)), remote_(std::move(remote)), replayOf_(replayOf) {}

  std::shared_ptr<Exchange> Open() override {
    std::shared_ptr<Exchange> ex;
    if (owner_->store_) {
      ex = owner_->store_->Add(owner_->info_.name, remote_, replayOf_);
    } else {
      // Without a store nobody hands out a number or fills in the start times, so the fields that
      // the log needs are set here.
      ex = std::make_shared<Exchange>();
      ex->tunnel = owner_->info_.name;
      ex->remoteAddr = remote_;
      ex->startedAt = std::chrono::system_clock::now();
      ex->startMono = base::Clock::now();
    }
    // Only the first exchange is remembered. Replay takes its number from it, and the replay loop
    // watches it to know when to stop reading.
    if (!first_) {
      first_ = ex;
    }
    return ex;
  }
  void Changed(Exchange& ex) override {
    if (owner_->store_) {
      owner_->store_->Changed(ex);
    }
  }
  void Finished(Exchange& ex) override {
    // The store recounts the record's final size first; the log line is written whether or not
    // there is a store.
    Changed(ex);
    owner_->logExchange(ex);
  }
  const std::shared_ptr<Exchange>& First() const { return first_; }

 private:
  std::shared_ptr<const Recorder> owner_;
  std::string remote_;
  std::optional<std::uint64_t> replayOf_;
  std::shared_ptr<Exchange> first_;
};

// A tunnel that is not http drops the store it was given, so Inspected() is false for it. The test
// reads info_ rather than the moved-from parameter, which works because info_ is declared, and so
// initialized, before store_.
Recorder::Recorder(TunnelInfo info, std::shared_ptr<Store> store, std::shared_ptr<base::Logger> accessLog,
                   ParserLimits limits, ReplayLimits replay)
    : info_(std::move(info)),
      store_(info_.http ? std::move(store) : nullptr),
      accessLog_(std::move(accessLog)),
      limits_(limits),
      replayLimits_(replay) {}

void Recorder::logExchange(const Exchange& ex) const {
  // Bytes that were never a request are no exchange to log.
  if (!accessLog_ || ex.method.empty()) {
    return;
  }
  // An exchange that ended without an answer is logged with status 0, and one without a duration
  // with zero. The byte figures are the body sizes, not the bytes of the heads.
  accessLog_->Info("http request", {{"tunnel", ex.tunnel},
                                    {"remote", ex.remoteAddr},
                                    {"method", ex.method},
                                    {"target", ex.target},
                                    {"status", static_cast<std::int64_t>(ex.status.value_or(0))},
                                    {"bytes_in", ex.requestBody.size},
                                    {"bytes_out", ex.responseBody.size},
                                    {"duration", ex.duration.value_or(base::Duration::zero())}});
}

asio::awaitable<base::Error> Recorder::Forward(base::ContextPtr ctx, base::ByteStream& local, base::ByteStream& stream,
                                               net::ByteCounter* counter, std::string remoteAddr) {
  const auto start = base::Clock::now();
  std::optional<Sink> sink;
  std::optional<StreamParser> parser;
  if (info_.http) {
    // Needs the recorder to be owned by a shared_ptr already. The parser keeps a reference to the
    // sink, so the sink is declared first and destroyed last.
    sink.emplace(shared_from_this(), remoteAddr, std::nullopt);
    parser.emplace(*sink, limits_);
  }
  StreamParser* p = parser ? &*parser : nullptr;
  std::int64_t in = 0;
  std::int64_t out = 0;
  // The direction follows from where bytes are written: what goes into local came from the visitor
  // and is the request, what goes into stream is the response.
  Tapped tappedLocal(local, p, true, in);
  Tapped tappedStream(stream, p, false, out);
  auto err = co_await net::ProxyWithCounter(ctx, tappedLocal, tappedStream, counter);
  if (parser) {
    // Ends what is still open, which logs it through the sink. An http tunnel thus gets one line
    // per exchange and no connection line.
    parser->Finish(!err);
    co_return err;
  }
  if (accessLog_) {
    accessLog_->Info("connection closed", {{"tunnel", info_.name},
                                           {"remote", remoteAddr},
                                           {"bytes_in", in},
                                           {"bytes_out", out},
                                           {"duration", base::Clock::now() - start},
                                           {"end", endOf(err)}});
  }
  co_return err;
}

std::string RenderRequest(const ReplayRequest& req) {
  std::string out = fmt::format("{} {} {}\r\n", req.method, req.target, req.proto);
  bool hadLength = false;
  for (const auto& [name, value] : req.headers) {
    if (framingHeader(name)) {
      // Remembers that the request declared a body, even an empty one. Expect is dropped too but
      // says nothing about a body, so it does not count.
      hadLength = hadLength || !base::EqualFoldASCII(name, "expect");
      continue;
    }
    out += fmt::format("{}: {}\r\n", name, value);
  }
  // The length comes from the body as it is now: a chunked request with body "hello" gets 5, a
  // POST whose body was emptied gets 0, and a GET that had neither length nor body gets no header.
  if (!req.body.empty() || hadLength) {
    out += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  out += "\r\n";
  out += req.body;
  return out;
}

std::uint64_t Recorder::Replay(const asio::any_io_executor& ex, const ReplayRequest& req, std::uint64_t of) {
  auto sink = std::make_shared<Sink>(shared_from_this(), "", of);
  auto parser = std::make_shared<StreamParser>(*sink, limits_);
  auto request = RenderRequest(req);
  // Parsed before it is sent, so that its record exists now.
  parser->Request(std::as_bytes(std::span(request.data(), request.size())));
  // Read before the sink is moved into the coroutine below. The result is 0 when the parser opened
  // no exchange for these bytes.
  const auto seq = sink->First() ? sink->First()->seq : 0;
  base::SpawnDetached(ex, replay(std::move(sink), std::move(parser), std::move(request)));
  return seq;
}

asio::awaitable<void> Recorder::replay(std::shared_ptr<Sink> sink, std::shared_ptr<StreamParser> parser,
                                       std::string request) {
  // The coroutine starts only when the executor runs it; until then the sink's reference to its
  // owner keeps the recorder alive.
  auto self = shared_from_this();
  auto dialed = co_await net::DialTCP(info_.localAddr, replayLimits_.connectTimeout);
  if (!dialed) {
    // The record has existed since Replay, so each early exit must finish the parser, or it would
    // stay pending.
    parser->Finish(false);
    co_return;
  }
  std::unique_ptr<net::Conn> conn = std::move(*dialed);
  // Set once for all that follows, so an answer that trickles in cannot extend it. Connecting has
  // its own limit: with the defaults a replay lasts up to about 10 + 60 seconds.
  base::Ignore(conn->SetDeadline(base::Clock::now() + replayLimits_.exchangeTimeout));
  if (info_.proxyProtocol != net::ProxyProtocol::Off) {
    std::error_code ec;
    const auto dialled = conn->Socket().remote_endpoint(ec);
    const auto header = net::EncodeProxyHeader(info_.proxyProtocol, std::nullopt, dialled);
    // The header must precede the request on the wire. ec is tested first, so nothing is written
    // when the peer's address could not be read. The parser never sees these bytes, as they belong
    // to no exchange.
    if (ec || co_await conn->Write(std::as_bytes(std::span(header.data(), header.size())))) {
      parser->Finish(false);
      base::Ignore(conn->Close());
      co_return;
    }
  }
  bool clean = false;
  // Write yields an error, so the negation means that the whole request went out.
  if (!co_await conn->Write(std::as_bytes(std::span(request.data(), request.size())))) {
    std::array<std::byte, 16 * 1024> buf;
    const auto& first = sink->First();
    // Stops when the exchange ends, not when the connection does; a service that keeps the
    // connection open would otherwise hold the loop until the deadline.
    while (first && !first->Ended()) {
      auto n = co_await conn->ReadSome(buf);
      if (!n) {
        // Only a real end of data completes a response that runs until the close; a timeout or a
        // reset leaves it aborted.
        clean = base::Is(n.error(), base::ErrEOF);
        break;
      }
      parser->Response(std::span(buf.data(), *n));
    }
  }
  parser->Finish(clean);
  base::Ignore(conn->Close());
}

}  // namespace inspect
