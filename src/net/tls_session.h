// A TLS session driven through memory: the ciphertext that arrives is handed
// in, the ciphertext to send is collected, and the owner moves both over the
// socket. One receive then feeds many records and one send carries many, where
// a socket-bound session makes a system call per 16 KiB record. Synchronous;
// Conn does the socket I/O and the waiting.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// A byte buffer with a read and a write position; the room after the data
// moves to the front when it runs short.
//
// Room, Append and Grow may move the data or replace the buffer: whoever
// hands Data() or Room() to a pending system call must see to it that none
// of them runs until the call has completed (TLSSession pins its queues for
// that).
class ByteQueue {
 public:
  explicit ByteQueue(std::size_t capacity) : capacity_(capacity) {}
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  std::span<const std::byte> Data() const { return {buf_.get() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  bool Empty() const { return begin_ == end_; }
  // Drops the first n bytes. Once the queue is empty its positions go back
  // to the front, unless keepPlace: then the room stays where it is (a
  // receive into it is pending).
  void Consume(std::size_t n, bool keepPlace = false);
  // Room for at least `min` bytes after the data (more when the buffer has
  // it). The buffer starts small and grows: Grow doubles it up to the
  // capacity given at construction, Room and Append grow it as far as they
  // need. Commit(n) appends n bytes written into the room.
  std::span<std::byte> Room(std::size_t min = 1);
  void Commit(std::size_t n) { end_ += n; }
  void Append(std::span<const std::byte> data);
  void Grow();
  std::size_t Allocated() const { return size_; }
  void Swap(ByteQueue& other) noexcept;

 private:
  static constexpr std::size_t kInitialSize = 24 * 1024;
  void resize(std::size_t size);

  std::unique_ptr<std::byte[]> buf_;
  std::size_t capacity_;
  std::size_t size_ = 0;  // allocated
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class TLSSession {
 public:
  // The ciphertext queues' sizes: a receive or send of up to this much at once.
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  enum class Status {
    Ok,         // progress: the handshake is complete, or bytes were read
    WantInput,  // more ciphertext is needed (send the pending output first)
    End,        // the peer ended the session (close_notify, or its connection closed)
    Failed,     // a TLS error; Error() tells which
  };

  // A session over ctx in the client or server role. Fails only when OpenSSL
  // cannot make one.
  static base::Result<std::unique_ptr<TLSSession>> New(SSL_CTX* ctx, bool server);
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  SSL* Native() const { return ssl_; }

  // Ciphertext received from the peer: receive into InputRoom, then
  // InputCommit (also with n = 0 when the receive failed); InputEnd once the
  // peer's connection has ended. From InputRoom to InputCommit the room is
  // pinned: decrypting meanwhile never moves it.
  std::span<std::byte> InputRoom();
  // A receive that filled the room says the peer sends faster: receive more at once.
  void InputCommit(std::size_t n, bool filled);
  void InputEnd() { inputEnded_ = true; }
  // Whether a Read could make progress without new ciphertext.
  bool HasInput() const;

  // Ciphertext to send, in order. Sent either at once, without waiting
  // (Output, then OutputConsume with what the socket took), or by a send
  // that waits: BeginSend hands out the bytes and pins them, and until
  // EndSend(n) says the send has completed they neither move nor go away.
  // Output made meanwhile (the answer to a key update or an alert that
  // decrypting produces) queues behind them and follows once EndSend has
  // consumed what was sent. One send at a time.
  std::span<const std::byte> Output() const { return out_.Data(); }
  void OutputConsume(std::size_t n);
  std::span<const std::byte> BeginSend();
  void EndSend(std::size_t n);
  bool Sending() const { return sending_; }
  bool HasOutput() const { return !out_.Empty() || !later_.Empty(); }
  std::size_t OutputSize() const { return out_.Size() + later_.Size(); }

  // Output that reading may produce (key update answers, alerts) while the
  // peer takes none of ours: beyond this, decrypting fails with
  // ReasonUnreadOutput instead of queueing more. A peer that rotates keys
  // now and then stays far below it; one that requests key updates by the
  // ten thousand without reading the answers is refused.
  static constexpr std::size_t kMaxUnreadAnswers = 1024 * 1024;
  static constexpr std::string_view kReasonUnreadAnswers =
      "peer does not read the answers to its key updates (more than 1 MiB waiting)";
  // Lowers the bound, for tests that would otherwise need tens of thousands
  // of key updates to reach it.
  void SetMaxUnreadAnswers(std::size_t bytes) { maxUnreadAnswers_ = bytes; }

  // Runs the handshake as far as the input allows.
  Status Handshake();
  // Decrypts into buf as much as the buffered ciphertext holds; n > 0 with Ok.
  Status Read(std::span<std::byte> buf, std::size_t& n);
  // Encrypts all of data into the output.
  Status Write(std::span<const std::byte> data);
  // Puts `times` key updates into the output (TLS 1.3 only): our sending
  // keys change, and with requestPeer the peer is asked to change its own.
  Status UpdateKeys(bool requestPeer, int times = 1);

  // Why the last call failed ("tls: ..." texts are made by the caller).
  // verifyFailed: the peer's certificate was refused; reason: OpenSSL's reason.
  bool VerifyFailed() const;
  const std::string& Reason() const { return reason_; }
  bool InputEnded() const { return inputEnded_; }

 private:
  // The largest TLS record with its overhead: what one receive must fit at least.
  static constexpr std::size_t kRecordBytes = 16 * 1024 + 512;

  TLSSession(SSL* ssl);
  Status failure(int ret);
  static int bioRead(BIO* b, char* out, std::size_t len, std::size_t* got);
  static int bioWrite(BIO* b, const char* in, std::size_t len, std::size_t* put);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* bioMethod();

  SSL* ssl_;
  ByteQueue in_{kBatchBytes + kRecordBytes};
  ByteQueue out_{kBatchBytes + 2 * kRecordBytes};
  ByteQueue later_{0};           // output made while out_ is pinned by a send
  bool receiving_ = false;       // a receive into in_'s room is pending
  bool sending_ = false;         // a send from out_ is pending
  bool reading_ = false;         // inside SSL_read: output now is the peer's doing
  bool unreadOverflow_ = false;  // reading would have queued past maxUnreadAnswers_
  std::size_t maxUnreadAnswers_ = kMaxUnreadAnswers;
  std::size_t unreadAnswers_ = 0;  // output reading made since the output last ran empty
  bool inputEnded_ = false;
  bool failed_ = false;  // reading hit a TLS error after delivering bytes
  std::string reason_;
};

// Orders a context's cipher suites for speed, keeping the default set: on a
// CPU with AES instructions AES-128-GCM comes first (TLS 1.3 and the ECDHE
// suites of TLS 1.2). Also turns off renegotiation and session tickets, which
// a long-lived tunnel connection never uses.
void TuneTLSContext(SSL_CTX* ctx);

}  // namespace net
