// The TCP/TLS connection and its deadlines.
#include "net/conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/as_value.h"
#include "net/tls_session.h"

namespace net {

namespace {

using base::kAsValue;

// A completion token for an operation that sig can cancel, completing with a
// tuple of its results.
auto bound(asio::cancellation_signal& sig) {
  // as_tuple delivers the error as a value, so a cancelled or failed operation resumes its
  // coroutine normally, together with the count of bytes it had already moved, instead of
  // throwing.
  return asio::experimental::as_tuple(asio::bind_cancellation_slot(sig.slot(), asio::use_awaitable));
}

bool passed(base::Deadline d) { return d != base::kNoDeadline && base::Clock::now() >= d; }

// Passes the awaiting coroutine's cancellation on to sig while an operation
// bound to sig is pending, so the operation stays cancellable from outside as
// well as by its deadline.
class ForwardCancel {
 public:
  ForwardCancel(asio::cancellation_slot outer, asio::cancellation_signal& sig) : outer_(outer) {
    // The slot is unconnected when nobody outside can cancel the coroutine; then sig alone ends
    // the operation.
    if (outer_.is_connected()) {
      outer_.assign([&sig](asio::cancellation_type t) { sig.emit(t); });
    }
  }
  ~ForwardCancel() {
    if (outer_.is_connected()) {
      // The handler holds a reference to sig, so it must not stay in the coroutine's slot after
      // the operation.
      outer_.clear();
    }
  }
  ForwardCancel(const ForwardCancel&) = delete;
  ForwardCancel& operator=(const ForwardCancel&) = delete;

 private:
  asio::cancellation_slot outer_;
};

}  // namespace

// The executor comes from the member socket_, not from the parameter, which has been moved from by
// then; socket_ therefore has to be initialised before read_ and write_.
Conn::Conn(Tcp::socket socket)
    : socket_(std::move(socket)), read_(socket_.get_executor()), write_(socket_.get_executor()) {
  std::error_code ignored;
  socket_.set_option(Tcp::no_delay(true), ignored);
}

std::unique_ptr<Conn> Conn::FromTCP(Tcp::socket socket) { return std::unique_ptr<Conn>(new Conn(std::move(socket))); }

base::Result<std::unique_ptr<Conn>> Conn::NewTLS(Tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                                 bool server) {
  auto session = TLSSession::New(ctx->native_handle(), server);
  if (!session) {
    std::error_code ignored;
    // No Conn owns the socket yet, so it is closed here by hand; after this point the destructor
    // of Conn does it.
    socket.close(ignored);
    return std::unexpected(session.error());
  }
  std::unique_ptr<Conn> c(new Conn(std::move(socket)));
  c->tls_ = std::move(*session);
  c->ctx_ = std::move(ctx);
  return c;
}

Conn::~Conn() { base::Ignore(Close()); }

SSL* Conn::NativeTLS() const { return tls_ ? tls_->Native() : nullptr; }

// Starts or restarts the timer for one direction. Moving the expiry aborts the earlier wait, whose
// handler then sees an error and leaves, so calling this again during an operation replaces the
// old deadline. With kNoDeadline the timer is only stopped.
void Conn::armDeadline(Dir d) {
  Side& s = side(d);
  if (s.deadline == base::kNoDeadline) {
    s.timer.cancel();
    return;
  }
  s.timer.expires_at(s.deadline);
  // Cancelling a timer cannot recall a handler that is already queued, so one may run after the
  // Conn is gone. The weak pointer tells it so before it touches any member through this.
  s.timer.async_wait([this, d, alive = std::weak_ptr<bool>(alive_)](std::error_code ec) {
    if (ec || alive.expired()) {
      return;
    }
    // A handler queued before the deadline moved may still arrive: recheck.
    Side& s = side(d);
    // If the deadline moves from second 5 to second 10 just as the timer fires, the queued handler
    // finds that it has not passed and leaves the matter to the newly armed wait.
    if (!s.pending || s.timedOut || !passed(s.deadline)) {
      return;
    }
    // Set before the cancel, so that ioError reports the aborted operation as a timeout and not as
    // a cancellation.
    s.timedOut = true;
    s.cancel.emit(asio::cancellation_type::terminal);
  });
}

// Runs one socket operation under its direction's deadline and cancellation signal. While pending
// is set, the deadline setters re-arm the timer and its handler may cancel. A direction can have
// only one operation at a time, because its flags, timer and signal slot are single.
template <class Start>
asio::awaitable<std::tuple<std::error_code, std::size_t>> Conn::guarded(Dir d, Start start) {
  Side& s = side(d);
  s.pending = true;
  s.timedOut = false;
  armDeadline(d);
  std::tuple<std::error_code, std::size_t> r;
  {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    ForwardCancel forward(cs.slot(), s.cancel);
    r = co_await start(bound(s.cancel));
  }
  // Cleared before the timer is stopped, so a handler that is already queued finds nothing to
  // cancel.
  s.pending = false;
  if (s.deadline != base::kNoDeadline) {
    s.timer.cancel();
  }
  co_return r;
}

// Turns the outcome of an operation into the error callers see. The order matters: Close, a
// deadline and an outside cancellation can all end an operation with operation_aborted, so the
// flags are asked before the code. No error at all counts as end of stream, since the readers come
// here only with zero bytes.
base::Error Conn::ioError(Dir d, const std::error_code& ec) const {
  if (closed_) {
    return base::ErrClosed;
  }
  if ((d == Dir::Read ? read_ : write_).timedOut) {
    return base::ErrIOTimeout;
  }
  if (!ec || ec == asio::error::eof) {
    return base::ErrEOF;
  }
  if (ec == asio::error::operation_aborted) {
    return base::ErrCanceled;
  }
  return base::FromErrorCode(ec);
}

asio::awaitable<base::Result<std::size_t>> Conn::ReadSome(std::span<std::byte> buf) {
  if (closed_) {
    co_return std::unexpected(base::ErrClosed);
  }
  if (passed(read_.deadline)) {
    co_return std::unexpected(base::ErrIOTimeout);
  }
  // A zero-byte result from the socket would be taken for end of stream, so an empty buffer never
  // gets that far.
  if (buf.empty()) {
    co_return 0;
  }
  if (tls_) {
    co_return co_await readTLS(buf);
  }
  auto [ec, n] = co_await guarded(
      Dir::Read, [&](auto token) { return socket_.async_read_some(asio::buffer(buf.data(), buf.size()), token); });
  // Bytes that arrived win over an error or a timeout in the same completion; a lasting condition
  // shows up on the next call.
  if (n > 0) {
    co_return n;
  }
  co_return std::unexpected(ioError(Dir::Read, ec));
}

// Asks the session for plaintext first and reads the socket only when it wants more input, so
// records already buffered are served without waiting. Each pass commits what arrived and tries to
// decrypt again.
asio::awaitable<base::Result<std::size_t>> Conn::readTLS(std::span<std::byte> buf) {
  for (;;) {
    std::size_t n = 0;
    const auto st = tls_->Read(buf, n);
    // Received bytes count towards the next key update just as written ones do.
    keyUpdateCount_ += n;
    if (tls_->HasOutput()) {
      sendAside();
    }
    switch (st) {
      case TLSSession::Status::Ok: co_return n;
      case TLSSession::Status::End: co_return std::unexpected(base::ErrEOF);
      case TLSSession::Status::Failed: co_return std::unexpected(base::Errorf("tls: {}", tls_->Reason()));
      case TLSSession::Status::WantInput: break;
    }
    if (closed_) {
      co_return std::unexpected(base::ErrClosed);
    }
    if (passed(read_.deadline)) {
      co_return std::unexpected(base::ErrIOTimeout);
    }
    const auto room = tls_->InputRoom();
    auto [ec, got] = co_await guarded(
        Dir::Read, [&](auto token) { return socket_.async_read_some(asio::buffer(room.data(), room.size()), token); });
    tls_->InputCommit(got, got == room.size());
    if (got > 0) {
      continue;
    }
    auto err = ioError(Dir::Read, ec);
    if (!base::Is(err, base::ErrEOF)) {
      co_return std::unexpected(err);
    }
    // The loop then runs the session once more, and its status, not the socket's, decides whether
    // the stream ended properly or failed.
    tls_->InputEnd();  // what is buffered may still hold records
  }
}

// Sends output that reading produced, without suspending, so a reader does not get stuck behind a
// peer that is not reading. What the socket does not take at once stays in the session and goes
// out with a later flush.
void Conn::sendAside() {
  if (tls_->Sending() || write_.pending || closed_) {
    return;  // it follows the pending send
  }
  const auto out = tls_->Output();
  const auto n = ::send(socket_.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    tls_->OutputConsume(static_cast<std::size_t>(n));
  }
}

// Reports no result: the caller learns of a timeout, a close or an end of stream from the read
// that follows. Input held by the TLS session counts as readable, because the socket would not
// signal again for bytes already taken from it.
asio::awaitable<void> Conn::WaitReadable() {
  if (closed_ || passed(read_.deadline) || (tls_ && tls_->HasInput())) {
    co_return;
  }
  read_.pending = true;
  read_.timedOut = false;
  armDeadline(Dir::Read);
  {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    ForwardCancel forward(cs.slot(), read_.cancel);
    auto r = co_await socket_.async_wait(Tcp::socket::wait_read, bound(read_.cancel));
    (void)r;
  }
  read_.pending = false;
  read_.timer.cancel();
}

asio::awaitable<base::Error> Conn::Write(std::span<const std::byte> data) {
  if (closed_ || writeShut_) {
    co_return base::ErrClosed;
  }
  if (writeBroken_ || passed(write_.deadline)) {
    co_return base::ErrIOTimeout;
  }
  if (data.empty()) {
    co_return base::Error{};
  }
  if (tls_) {
    co_return co_await writeTLS(data);
  }
  auto [ec, n] = co_await guarded(Dir::Write, [&](auto token) {
    return asio::async_write(socket_, asio::buffer(data.data(), data.size()), token);
  });
  if (!ec) {
    co_return base::Error{};
  }
  co_return ioError(Dir::Write, ec);
}

asio::awaitable<base::Error> Conn::writeTLS(std::span<const std::byte> data) {
  // Encrypt a batch, send it whole, and so on: one send per batch of records.
  while (!data.empty()) {
    const auto chunk = data.first(std::min(data.size(), TLSSession::kBatchBytes));
    // Called before the chunk is counted: the batch that reaches the threshold still goes out
    // under the old keys, and the update precedes the next one.
    scheduleKeyUpdate();
    keyUpdateCount_ += chunk.size();
    if (tls_->Write(chunk) != TLSSession::Status::Ok) {
      writeBroken_ = true;
      co_return base::Errorf("tls: {}", tls_->Reason());
    }
    data = data.subspan(chunk.size());
    auto err = co_await flushTLS();
    if (err) {
      co_return err;
    }
  }
  co_return base::Error{};
}

asio::awaitable<base::Error> Conn::flushTLS() {
  while (tls_->HasOutput()) {
    if (passed(write_.deadline)) {
      // Encrypted records carry an implied sequence number, so those left unsent can be neither
      // dropped nor skipped; the write side is finished.
      writeBroken_ = true;
      co_return base::ErrIOTimeout;
    }
    // Pinned until EndSend: reading meanwhile queues its output behind.
    const auto out = tls_->BeginSend();
    auto [ec, n] = co_await guarded(
        Dir::Write, [&](auto token) { return socket_.async_write_some(asio::buffer(out.data(), out.size()), token); });
    // Comes before the error check, since a failed send may still have taken some bytes and the
    // output has to be unpinned either way.
    tls_->EndSend(n);
    if (ec) {
      // Records may be half sent; nothing sensible can follow them.
      writeBroken_ = true;
      auto err = ioError(Dir::Write, ec);
      // End of stream means nothing to a writer, so the socket's own error is passed on in its
      // place.
      co_return base::Is(err, base::ErrEOF) ? base::FromErrorCode(ec) : err;
    }
  }
  co_return base::Error{};
}

base::Error Conn::encryptPieces(std::span<const std::span<const std::byte>> pieces) {
  // Records of 16 KiB: pieces smaller than what is left of the current record
  // are packed into it; a large piece tops the record up, and its whole
  // records are then encrypted straight from its memory.
  constexpr std::size_t kRecord = 16 * 1024;
  auto seal = [this](std::span<const std::byte> data) -> base::Error {
    if (!data.empty() && tls_->Write(data) != TLSSession::Status::Ok) {
      writeBroken_ = true;
      return base::Errorf("tls: {}", tls_->Reason());
    }
    return {};
  };
  scheduleKeyUpdate();
  staging_.clear();
  for (auto piece : pieces) {
    keyUpdateCount_ += piece.size();
    if (!staging_.empty()) {
      // Take pieces of 10 and 40 KiB: the first is staged, 6 KiB of the second fill the record,
      // the next 32 KiB are encrypted in place, and the last 2 KiB are staged and sealed at the
      // end.
      const std::size_t fill = std::min(kRecord - staging_.size(), piece.size());
      staging_.insert(staging_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(fill));
      piece = piece.subspan(fill);
      if (staging_.size() < kRecord) {
        continue;  // the piece fitted whole
      }
      if (auto err = seal(staging_)) {
        return err;
      }
      staging_.clear();
    }
    const std::size_t whole = piece.size() / kRecord * kRecord;
    if (auto err = seal(piece.first(whole))) {
      return err;
    }
    // The tail starts the next record.
    staging_.assign(piece.begin() + static_cast<std::ptrdiff_t>(whole), piece.end());
  }
  return seal(staging_);
}

asio::awaitable<base::Error> Conn::WriteV(std::span<const std::span<const std::byte>> pieces) {
  if (closed_ || writeShut_) {
    co_return base::ErrClosed;
  }
  if (writeBroken_ || passed(write_.deadline)) {
    co_return base::ErrIOTimeout;
  }
  if (tls_) {
    // Everything is encrypted before the first await, so the pieces are not
    // looked at again.
    if (auto err = encryptPieces(pieces)) {
      co_return err;
    }
    co_return co_await flushTLS();
  }
  // One gathering send that does not wait, straight from the pieces; what
  // it leaves is copied into a buffer of our own, and the rest of the write
  // goes out from there. So the pieces are read only before this first
  // suspends, as for TLS above.
  std::array<iovec, kMaxGather> iov;
  std::size_t count = 0;
  std::size_t total = 0;
  for (const auto& p : pieces) {
    total += p.size();
    // Pieces beyond kMaxGather are left out of the gathering send but counted in total, so they
    // reach the socket by way of sendBuf_.
    if (!p.empty() && count < iov.size()) {
      iov[count++] = iovec{const_cast<std::byte*>(p.data()), p.size()};
    }
  }
  std::size_t sent = 0;
  if (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full socket buffer or an interrupting signal means only that nothing was sent yet; the
    // whole write then goes through the copy.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return base::FromErrorCode(std::error_code(errno, std::system_category()));
    }
    sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  if (sent == total) {
    co_return base::Error{};
  }
  sendBuf_.clear();
  sendBuf_.reserve(total - sent);
  for (auto p : pieces) {
    // With pieces of 100 and 200 bytes and 150 sent, the first is skipped whole and the second
    // from byte 50 on is copied, which makes the 150 bytes reserved above.
    const std::size_t skip = std::min(sent, p.size());
    sent -= skip;
    sendBuf_.insert(sendBuf_.end(), p.begin() + static_cast<std::ptrdiff_t>(skip), p.end());
  }
  // sendBuf_ belongs to the connection and is cleared by the next WriteV, so a second write must
  // not start before this one completes.
  auto [ec, n] = co_await guarded(Dir::Write, [&](auto token) {
    return asio::async_write(socket_, asio::buffer(sendBuf_.data(), sendBuf_.size()), token);
  });
  if (ec) {
    auto err = ioError(Dir::Write, ec);
    co_return base::Is(err, base::ErrEOF) ? base::FromErrorCode(ec) : err;
  }
  co_return base::Error{};
}

void Conn::scheduleKeyUpdate() {
  // A keyUpdateEvery_ of zero turns scheduled updates off.
  if (keyUpdateEvery_ == 0 || keyUpdateCount_ < keyUpdateEvery_) {
    return;
  }
  keyUpdateCount_ = 0;
  // Goes out ahead of the records the next write makes. Refused only while
  // an update is still on its way: then the next write tries again.
  if (SSL_key_update(tls_->Native(), SSL_KEY_UPDATE_REQUESTED) != 1) {
    ERR_clear_error();
    return;
  }
  ++keyUpdates_;
}

asio::awaitable<base::Error> Conn::UpdateKeys(bool requestPeer, int times) {
  if (!tls_) {
    co_return base::New("tls: not a TLS connection");
  }
  if (closed_ || writeShut_) {
    co_return base::ErrClosed;
  }
  if (writeBroken_) {
    co_return base::ErrIOTimeout;
  }
  if (tls_->UpdateKeys(requestPeer, times) != TLSSession::Status::Ok) {
    writeBroken_ = true;
    co_return base::Errorf("tls: {}", tls_->Reason());
  }
  // Flushed here so that the update reaches the peer even if no data is written afterwards.
  co_return co_await flushTLS();
}

// Alternates between a step of the session, sending what it produced and reading what it asks for,
// until the session succeeds or fails. It does not go through guarded, so the read and write
// deadlines have no effect here; a caller that wants a time limit has to impose it from outside.
asio::awaitable<base::Error> Conn::Handshake() {
  if (!tls_) {
    co_return base::New("tls: handshake: not a TLS connection");
  }
  for (;;) {
    const auto st = tls_->Handshake();
    // What the step produced goes out first, a failure's alert included.
    while (tls_->HasOutput()) {
      const auto out = tls_->BeginSend();
      auto [ec, n] = co_await socket_.async_write_some(asio::buffer(out.data(), out.size()), kAsValue);
      tls_->EndSend(n);
      if (ec) {
        if (st == TLSSession::Status::Failed) {
          // Leaves only the sending loop; the switch below then reports the failure.
          break;  // the reason is the TLS failure, not the lost alert
        }
        co_return ec == asio::error::operation_aborted ? base::ErrCanceled
                                                       : base::Wrap(base::FromErrorCode(ec), "tls: handshake");
      }
    }
    switch (st) {
      case TLSSession::Status::Ok: co_return base::Error{};
      case TLSSession::Status::Failed:
      case TLSSession::Status::End:
        // Asked first, because a rejected certificate has a more telling message than the general
        // failure reason.
        if (tls_->VerifyFailed()) {
          co_return base::Errorf("tls: failed to verify certificate: {}",
                                 X509_verify_cert_error_string(SSL_get_verify_result(tls_->Native())));
        }
        if (st == TLSSession::Status::End) {
          co_return base::New("tls: handshake: connection closed by peer");
        }
        co_return base::Errorf("tls: handshake: {}", tls_->Reason());
      case TLSSession::Status::WantInput: break;
    }
    const auto room = tls_->InputRoom();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), kAsValue);
    tls_->InputCommit(n, false);
    if (n > 0) {
      continue;
    }
    if (ec == asio::error::eof) {
      // The next step sees the end of input and turns it into End or Failed, so the loop does not
      // come back here to read.
      tls_->InputEnd();
      continue;
    }
    if (ec == asio::error::operation_aborted) {
      co_return base::ErrCanceled;
    }
    co_return base::Wrap(base::FromErrorCode(ec), "tls: handshake");
  }
}

base::Error Conn::Close() {
  if (closed_) {
    return {};
  }
  // Set before anything is cancelled, so that the operations aborted below report ErrClosed. It
  // also makes a second call, such as the destructor's, do nothing.
  closed_ = true;
  read_.timer.cancel();
  write_.timer.cancel();
  read_.cancel.emit(asio::cancellation_type::terminal);
  write_.cancel.emit(asio::cancellation_type::terminal);
  std::error_code ignored;
  socket_.close(ignored);
  return {};
}

base::Error Conn::Abort() {
  if (closed_) {
    return {};
  }
  std::error_code ignored;
  // Lingering for zero seconds makes the close drop unsent data and reset the connection, so it
  // has to be set while the socket is still open.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  return Close();
}

// Plain TCP is shut in the sending direction only and can still be read. With TLS the whole
// connection closes, so anything still expected from the peer has to be read before.
base::Error Conn::CloseWrite() {
  if (tls_) {
    return Close();
  }
  if (closed_) {
    return base::ErrClosed;
  }
  // Set whatever shutdown returns, so later writes are refused even if it fails.
  writeShut_ = true;
  std::error_code ec;
  socket_.shutdown(Tcp::socket::shutdown_send, ec);
  return base::FromErrorCode(ec);
}

// Takes effect at once on a read that is under way; otherwise the next read arms it. A deadline
// already past makes the timer fire immediately, which is a way to interrupt a pending read.
base::Error Conn::SetReadDeadline(base::Deadline d) {
  if (closed_) {
    return base::ErrClosed;
  }
  read_.deadline = d;
  if (read_.pending) {
    armDeadline(Dir::Read);
  }
  return {};
}

base::Error Conn::SetWriteDeadline(base::Deadline d) {
  if (closed_) {
    return base::ErrClosed;
  }
  write_.deadline = d;
  if (write_.pending) {
    armDeadline(Dir::Write);
  }
  return {};
}

std::string Conn::TLSVersion() const {
  if (!tls_) {
    return "";
  }
  return SSL_get_version(tls_->Native());
}

std::string Conn::LocalAddr() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? "" : EndpointText(ep);
}

std::string Conn::RemoteAddr() const {
  std::error_code ec;
  // The system no longer knows the peer once the connection is gone, so the text is then empty;
  // callers that need it later should keep a copy.
  auto ep = socket_.remote_endpoint(ec);
  return ec ? "" : EndpointText(ep);
}

std::string EndpointText(const Tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace net
