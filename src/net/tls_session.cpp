// TLS over memory buffers: a BIO of our own hands OpenSSL the received
// ciphertext and collects what it writes.
#include "net/tls_session.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace net {

// ---------------------------------------------------------------------------
// ByteQueue

void ByteQueue::Consume(std::size_t n, bool keepPlace) {
  begin_ += n;
  // When bioRead empties the queue during a pending receive, a reset would break InputCommit: with
  // the room starting at 100, committing 50 bytes would expose 0 to 50 instead of 100 to 150.
  if (begin_ == end_ && !keepPlace) {
    begin_ = end_ = 0;
  }
}

void ByteQueue::Swap(ByteQueue& other) noexcept {
  std::swap(buf_, other.buf_);
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
  std::swap(begin_, other.begin_);
  std::swap(end_, other.end_);
}

void ByteQueue::resize(std::size_t size) {
  auto bigger = std::make_unique_for_overwrite<std::byte[]>(size);
  // The first allocation has no old buffer, so the copy is skipped. Otherwise the unread bytes
  // land at the front, and size must be at least Size().
  if (end_ > begin_) {
    std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
  }
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(bigger);
  size_ = size;
}

std::span<std::byte> ByteQueue::Room(std::size_t min) {
  if (size_ - end_ < min) {
    // Sliding is tried before allocating. With 24576 allocated and data from 10000 to 12000, a
    // request for 16896 fits after the move, as 22576 bytes come free.
    if (begin_ > 0 && size_ - (end_ - begin_) >= min) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      // The capacity is no limit here, so a large Append fits even in a queue built with capacity
      // 0.
      std::size_t size = std::max(size_ == 0 ? kInitialSize : size_ * 2, end_ - begin_ + min);
      resize(size);
    }
  }
  return {buf_.get() + end_, size_ - end_};
}

void ByteQueue::Append(std::span<const std::byte> data) {
  auto room = Room(data.size());
  std::memcpy(room.data(), data.data(), data.size());
  end_ += data.size();
}

void ByteQueue::Grow() {
  if (size_ < capacity_) {
    // For in_, full receives step the buffer from 24576 through 49152, 98304 and 196608 to its
    // capacity of 279040, where growth stops.
    resize(std::min(capacity_, std::max(size_ * 2, kInitialSize)));
  }
}

// ---------------------------------------------------------------------------
// The memory BIO

int TLSSession::bioRead(BIO* b, char* out, std::size_t len, std::size_t* got) {
  auto* s = static_cast<TLSSession*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // Returning 0 means two things to OpenSSL: with the retry flag it is a wait for more input,
  // without it the end of the stream.
  if (s->in_.Empty()) {
    *got = 0;
    if (s->inputEnded_) {
      return 0;
    }
    BIO_set_retry_read(b);
    return 0;
  }
  const auto data = s->in_.Data();
  const std::size_t n = std::min(len, data.size());
  std::memcpy(out, data.data(), n);
  s->in_.Consume(n, s->receiving_);
  *got = n;
  return 1;
}

int TLSSession::bioWrite(BIO* b, const char* in, std::size_t len, std::size_t* put) {
  auto* s = static_cast<TLSSession*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (s->reading_) {
    // Counted before the check, so a write that brings the total to exactly the bound still passes
    // and the next byte fails.
    s->unreadAnswers_ += len;
    if (s->unreadAnswers_ > s->maxUnreadAnswers_) {
      // A failed write without a retry flag fails the SSL_read that made it.
      s->unreadOverflow_ = true;
      *put = 0;
      return 0;
    }
  }
  // Never into a queue a pending send is reading from.
  (s->sending_ ? s->later_ : s->out_).Append(std::as_bytes(std::span(in, len)));
  *put = len;
  return 1;
}

long TLSSession::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<TLSSession*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // the owner sends the output
    // The session pointer is null between BIO_new and BIO_set_data, so these queries answer 0
    // until New has attached it.
    case BIO_CTRL_PENDING: return s != nullptr ? static_cast<long>(s->in_.Size()) : 0;
    case BIO_CTRL_WPENDING: return s != nullptr ? static_cast<long>(s->OutputSize()) : 0;
    case BIO_CTRL_EOF: return s != nullptr && s->inputEnded_ && s->in_.Empty() ? 1 : 0;
    default: return 0;
  }
}

BIO_METHOD* TLSSession::bioMethod() {
  // Built once, on first use, and shared by all sessions; the static's initialization is
  // thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel memory");
    BIO_meth_set_read_ex(m, &TLSSession::bioRead);
    BIO_meth_set_write_ex(m, &TLSSession::bioWrite);
    BIO_meth_set_ctrl(m, &TLSSession::bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// ---------------------------------------------------------------------------
// The session

TLSSession::TLSSession(SSL* ssl) : ssl_(ssl) {}

// Frees the BIO too, since SSL_set_bio handed it over. The queues are members and outlive this
// body, so the callbacks can still reach them.
TLSSession::~TLSSession() { SSL_free(ssl_); }

base::Result<std::unique_ptr<TLSSession>> TLSSession::New(SSL_CTX* ctx, bool server) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    ERR_clear_error();
    return std::unexpected(base::New("tls: cannot make a session"));
  }
  // Owns ssl from here on, so the error return below frees it.
  std::unique_ptr<TLSSession> s(new TLSSession(ssl));
  BIO* bio = BIO_new(bioMethod());
  if (bio == nullptr) {
    ERR_clear_error();
    return std::unexpected(base::New("tls: cannot make a session"));
  }
  // The BIO keeps a bare pointer to the session, which works because the session lives on the heap
  // and can be neither copied nor moved.
  BIO_set_data(bio, s.get());
  SSL_set_bio(ssl, bio, bio);
  // OpenSSL's own record buffers go while the connection is idle; ours hold
  // the batches.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return s;
}

std::span<std::byte> TLSSession::InputRoom() {
  // Makes bioRead consume with keepPlace, so the span returned here stays the place where Commit
  // expects the bytes.
  receiving_ = true;
  return in_.Room(kRecordBytes);
}

void TLSSession::InputCommit(std::size_t n, bool filled) {
  receiving_ = false;
  in_.Commit(n);
  if (filled) {
    // Must follow Commit: resize copies only up to end_, so received bytes not yet committed would
    // be lost.
    in_.Grow();
  }
}

// OpenSSL may have taken bytes out of in_ without delivering them yet, so an empty queue alone
// does not mean there is nothing to read.
bool TLSSession::HasInput() const { return !in_.Empty() || SSL_has_pending(ssl_) == 1; }

void TLSSession::OutputConsume(std::size_t n) {
  out_.Consume(n);
  // The count falls only when both queues are empty; a partial send leaves it unchanged, even if
  // the answers themselves have gone out.
  if (!HasOutput()) {
    unreadAnswers_ = 0;
  }
}

std::span<const std::byte> TLSSession::BeginSend() {
  sending_ = true;
  return out_.Data();
}

void TLSSession::EndSend(std::size_t n) {
  sending_ = false;
  out_.Consume(n);
  // Unsent bytes must stay ahead of later_. If 60 of 100 bytes went out and 20 wait, out_ ends up
  // with the remaining 40 followed by those 20; if all 100 went, the buffers just trade places.
  if (!later_.Empty()) {
    if (out_.Empty()) {
      out_.Swap(later_);
    } else {
      out_.Append(later_.Data());
      later_.Consume(later_.Size());
    }
  }
  if (!HasOutput()) {
    unreadAnswers_ = 0;
  }
}

bool TLSSession::VerifyFailed() const {
  // Without SSL_VERIFY_PEER a bad result did not stop the handshake, so it is not reported as the
  // cause.
  return (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0 && SSL_get_verify_result(ssl_) != X509_V_OK;
}

TLSSession::Status TLSSession::failure(int ret) {
  // Checked first because OpenSSL knows nothing of the bound. The flag is never cleared, so later
  // failures give the same reason.
  if (unreadOverflow_) {
    ERR_clear_error();
    reason_ = kReasonUnreadAnswers;
    return Status::Failed;
  }
  // SSL_get_error also looks at this thread's error queue, so it has to run before another OpenSSL
  // call, and each path that ends the session clears the queue to keep stale entries from
  // colouring the next result.
  const int err = SSL_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      if (inputEnded_ && in_.Empty()) {
        ERR_clear_error();
        return Status::End;
      }
      return Status::WantInput;
    case SSL_ERROR_ZERO_RETURN: return Status::End;
    default: break;
  }
  // A connection that ends without close_notify (OpenSSL calls it an
  // unexpected end of file) is an end like any other.
  const unsigned long code = ERR_peek_error();
  if (inputEnded_ && in_.Empty() && (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    ERR_clear_error();
    return Status::End;
  }
  const char* why = code != 0 ? ERR_reason_error_string(code) : nullptr;
  reason_ = why != nullptr ? why : "internal error";
  ERR_clear_error();
  return Status::Failed;
}

TLSSession::Status TLSSession::Handshake() {
  const int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    return Status::Ok;
  }
  return failure(ret);
}

TLSSession::Status TLSSession::Read(std::span<std::byte> buf, std::size_t& n) {
  n = 0;
  if (failed_) {
    return Status::Failed;
  }
  // One record per call: go on while the buffered ciphertext holds more.
  while (n < buf.size()) {
    std::size_t got = 0;
    reading_ = true;
    const int ret = SSL_read_ex(ssl_, buf.data() + n, buf.size() - n, &got);
    reading_ = false;
    if (ret == 1) {
      n += got;
      continue;
    }
    const Status st = failure(ret);
    // If two good records precede a corrupt one, this call returns Ok with their bytes, and
    // failed_ makes the next call return Failed with reason_ intact.
    if (st == Status::Failed) {
      failed_ = true;  // kept for the next call when bytes go out with this one
    }
    return n > 0 ? Status::Ok : st;  // an end or a wait comes with the next call
  }
  return Status::Ok;
}

TLSSession::Status TLSSession::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    std::size_t put = 0;
    const int ret = SSL_write_ex(ssl_, data.data(), data.size(), &put);
    if (ret != 1) {
      const Status st = failure(ret);
      // WantInput is reported as End, so a caller of Write sees only Ok, End or Failed.
      return st == Status::Failed ? st : Status::End;
    }
    data = data.subspan(put);
  }
  return Status::Ok;
}

TLSSession::Status TLSSession::UpdateKeys(bool requestPeer, int times) {
  for (int i = 0; i < times; ++i) {
    // SSL_key_update only schedules the message, so each round must send its own before the next
    // is requested. Before TLS 1.3 the call is refused and failure reports why.
    if (SSL_key_update(ssl_, requestPeer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
      return failure(0);
    }
    // Sends it now rather than with the next write.
    const int ret = SSL_do_handshake(ssl_);
    if (ret != 1) {
      return failure(ret);
    }
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Context tuning

namespace {

bool hasAESInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
    return false;
  }
  // GCM needs carry-less multiplication for its authentication as well as AES, so both features
  // must be present.
  return (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0 && (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

}  // namespace

void TuneTLSContext(SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (hasAESInstructions()) {
    // The same suites as the default, AES-128-GCM first.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    // DEFAULT does not move suites already listed, so the two named ones stay in front and the
    // rest follow in their usual order.
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:DEFAULT");
  }
  // The results of the calls above are not checked; clearing keeps an error they queued from being
  // blamed on a later session on this thread.
  ERR_clear_error();
}

}  // namespace net
