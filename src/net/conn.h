// Conn: one asynchronous byte stream over a TCP socket or a TLS session on
// one, with per-direction deadlines and (for TCP) write-side shutdown.
// Dialing is in dial.h, the server side of TLS in accept.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include "base/stream.h"

namespace net {

using Tcp = asio::ip::tcp;

class TLSSession;

// All operations run on the socket's executor. One read (ReadSome or
// WaitReadable) and one write may be outstanding at once, from two coroutines.
// Both are safe to cancel (the `||` of awaitable operators): a cancelled read
// loses no data; a cancelled or timed-out write may have written part of its
// data, and on TLS it leaves the sending side unusable (later writes fail).
//
// TLS records are produced and consumed in memory (see tls_session.h): a read
// receives as much ciphertext as the socket has, up to 256 KiB, and decrypts
// it record by record; a write encrypts up to 256 KiB before one send.
//
// Memory under a pending system call: Write sends from the caller's memory,
// which the awaiting caller keeps until the write has completed (a cancelled
// or timed-out write completes before the caller resumes). WriteV reads its
// pieces only before it first suspends (encrypted, sent, or copied into a
// buffer of the Conn's), so their owners may reuse them from then on. The
// TLS queues a pending send or receive uses stay pinned until it completes:
// output that reading makes meanwhile (key update answers, alerts) waits
// behind the pending send, up to a bound (TLSSession::kMaxUnreadAnswers)
// past which reading fails.
//
// Errors: ErrEOF when the peer has ended its side (for TLS also when it closes
// without a close_notify alert); ErrClosed once Close has been called, also
// for an operation that was pending at the time; ErrIOTimeout ("i/o timeout",
// IsTimeout) when the direction's deadline passes; ErrCanceled when the
// awaiting coroutine was cancelled; "tls: ..." for a TLS failure; otherwise
// the system's text.
//
// The Conn must outlive its pending operations: Close it and let them finish
// before destroying it.
class Conn final : public base::ByteStream {
 public:
  // Takes over a connected TCP socket and turns on TCP_NODELAY.
  static std::unique_ptr<Conn> FromTCP(Tcp::socket socket);
  // Takes over a connected TCP socket for a TLS session made from ctx (which
  // the Conn keeps alive), in the server or the client role. The session must
  // be configured (NativeTLS) and its Handshake complete before any other use.
  static base::Result<std::unique_ptr<Conn>> NewTLS(Tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                                    bool server);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the TLS handshake. Failures read "tls: failed to verify certificate:
  // ...", "tls: handshake: connection closed by peer" or "tls: handshake: "
  // and the library's reason; closing the socket meanwhile ends it at once.
  asio::awaitable<base::Error> Handshake();

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
  // Resumes once a read would not wait for the socket: data (or ciphertext)
  // arrived, or the socket ended, failed or was closed, or the deadline passed.
  asio::awaitable<void> WaitReadable() override;
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override;
  // TCP sends the pieces with a gathering system call, and what the socket
  // does not take at once from a copy; TLS encrypts them into full records
  // (small pieces are packed together, large ones are encrypted in place)
  // before one send.
  asio::awaitable<base::Error> WriteV(std::span<const std::span<const std::byte>> pieces) override;

  // TLS 1.3: sends `times` key updates at once, each asking the peer to
  // update its keys as well when requestPeer. A write of its own: not while
  // another is pending.
  asio::awaitable<base::Error> UpdateKeys(bool requestPeer, int times = 1);
  // TLS 1.3: asks for a key update (both directions) whenever this many
  // bytes have been read and written since the last one, as a long-lived
  // server rotates its keys; 0 (the default) never.
  void SetKeyUpdateEvery(std::uint64_t bytes) { keyUpdateEvery_ = bytes; }
  // The key updates SetKeyUpdateEvery has asked for so far.
  std::uint64_t KeyUpdates() const { return keyUpdates_; }

  // Closes the socket at once (no TLS close_notify is sent, so it never
  // waits). Safe to call more than once.
  base::Error Close() override;
  // Closes with a TCP reset (SO_LINGER 0), so the peer sees a failure rather
  // than an end of data.
  base::Error Abort() override;
  // TCP: shuts down the sending side; the peer reads end of data. TLS has no
  // such half-close here, so it closes the whole connection.
  bool HasCloseWrite() const override { return !tls_; }
  base::Error CloseWrite() override;

  // A deadline applies to the pending operation of that direction as well as
  // to later ones; kNoDeadline removes it. ErrClosed after Close.
  base::Error SetReadDeadline(base::Deadline d) override;
  base::Error SetWriteDeadline(base::Deadline d) override;

  bool IsTLS() const { return tls_ != nullptr; }
  // The TLS session (null for TCP), for configuring it before the handshake.
  SSL* NativeTLS() const;
  // The negotiated version ("TLSv1.3"), empty for TCP.
  std::string TLSVersion() const;
  // "ip:port" ("[::1]:443" for IPv6); empty when unknown (closed).
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  asio::any_io_executor get_executor() { return socket_.get_executor(); }
  Tcp::socket& Socket() { return socket_; }
  // The socket's descriptor (for socket options and tests); -1 once closed.
  int NativeHandle() { return socket_.is_open() ? socket_.native_handle() : -1; }

 private:
  enum class Dir { Read, Write };

  explicit Conn(Tcp::socket socket);

  struct Side;
  Side& side(Dir d) { return d == Dir::Read ? read_ : write_; }
  void armDeadline(Dir d);
  // Runs one socket operation of a direction under its deadline and the
  // awaiting coroutine's cancellation.
  template <class Start>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> guarded(Dir d, Start start);
  // The error of a socket operation that moved nothing.
  base::Error ioError(Dir d, const std::error_code& ec) const;
  asio::awaitable<base::Result<std::size_t>> readTLS(std::span<std::byte> buf);
  asio::awaitable<base::Error> writeTLS(std::span<const std::byte> data);
  // Encrypts pieces into the TLS output as full records.
  base::Error encryptPieces(std::span<const std::span<const std::byte>> pieces);
  // Sends all TLS output.
  asio::awaitable<base::Error> flushTLS();
  // Sends TLS output that reading produced (alerts, key updates) when no
  // write is under way to carry it; what the socket does not take now goes
  // out with the next write.
  void sendAside();
  // Schedules a key update before the next records when SetKeyUpdateEvery's
  // count is reached.
  void scheduleKeyUpdate();

  // The most pieces one gathering send takes (the rest goes from the copy).
  static constexpr std::size_t kMaxGather = 512;

  struct Side {
    explicit Side(const asio::any_io_executor& ex) : timer(ex) {}
    base::Deadline deadline = base::kNoDeadline;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;  // bound to the pending operation
    bool pending = false;
    bool timedOut = false;  // the pending operation was stopped by the deadline
  };

  Tcp::socket socket_;
  std::vector<std::byte> sendBuf_;  // what a TCP WriteV still sends; untouched while it does
  std::vector<std::byte> staging_;  // small pieces packed into one record
  std::unique_ptr<TLSSession> tls_;
  std::shared_ptr<asio::ssl::context> ctx_;
  Side read_;
  Side write_;
  bool closed_ = false;
  bool writeShut_ = false;
  bool writeBroken_ = false;  // a TLS write was cut short: the record stream is lost
  std::uint64_t keyUpdateEvery_ = 0;
  std::uint64_t keyUpdateCount_ = 0;  // bytes read and written since the last key update
  std::uint64_t keyUpdates_ = 0;
  // Lets a timer handler that was already queued notice that the Conn is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Renders an endpoint as "ip:port", with brackets around IPv6 addresses.
std::string EndpointText(const Tcp::endpoint& ep);

}  // namespace net
