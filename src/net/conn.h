// Conn: one asynchronous byte stream over a TCP socket or a TLS session on
// one, with per-direction deadlines and (for TCP) write-side shutdown. The
// server side of TLS (accepting a handshake) lives here too; dialing is in
// dial.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include "base/stream.h"
#include "base/text.h"

namespace net {

using Tcp = asio::ip::tcp;
using TLSStream = asio::ssl::stream<Tcp::socket>;

// All operations run on the socket's executor. One read (ReadSome or
// WaitReadable) and one write may be outstanding at once, from two coroutines.
// Both are safe to cancel (the `||` of awaitable operators): a cancelled read
// loses no data; a cancelled or timed-out write may have written part of its
// data, and on TLS it leaves the sending side unusable (later writes fail).
//
// Errors: ErrEOF when the peer has ended its side (for TLS also when it closes
// without a close_notify alert); ErrClosed once Close has been called, also
// for an operation that was pending at the time; ErrIOTimeout ("i/o timeout",
// IsTimeout) when the direction's deadline passes; ErrCanceled when the
// awaiting coroutine was cancelled; otherwise the system's text.
//
// The Conn must outlive its pending operations: Close it and let them finish
// before destroying it.
class Conn final : public base::ByteStream {
 public:
  // Takes over a connected TCP socket and turns on TCP_NODELAY.
  static std::unique_ptr<Conn> FromTCP(Tcp::socket socket);
  // Takes over a TLS session whose handshake is complete. ctx is the context
  // the session was made from; the Conn keeps it alive.
  static std::unique_ptr<Conn> FromTLS(std::unique_ptr<TLSStream> stream,
                                       std::shared_ptr<asio::ssl::context> ctx);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
  // Plain TCP waits for the socket to become readable; TLS resumes at once
  // (decrypted data may already sit in the TLS layer).
  asio::awaitable<void> WaitReadable() override;
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override;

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
  // The negotiated version ("TLSv1.3"), empty for TCP.
  std::string TLSVersion() const;
  // "ip:port" ("[::1]:443" for IPv6); empty when unknown (closed).
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  asio::any_io_executor get_executor() { return lowest().get_executor(); }
  // The socket's descriptor (for socket options and tests); -1 once closed.
  int NativeHandle() { return lowest().is_open() ? lowest().native_handle() : -1; }

 private:
  enum class Dir { Read, Write };

  explicit Conn(Tcp::socket socket);
  Conn(std::unique_ptr<TLSStream> stream, std::shared_ptr<asio::ssl::context> ctx);

  Tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *tcp_; }
  const Tcp::socket& lowest() const { return tls_ ? tls_->next_layer() : *tcp_; }
  struct Side;
  Side& side(Dir d) { return d == Dir::Read ? read_ : write_; }
  void armDeadline(Dir d);

  struct Side {
    explicit Side(const asio::any_io_executor& ex) : timer(ex) {}
    base::Deadline deadline = base::kNoDeadline;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;  // bound to the pending operation
    bool pending = false;
    bool timedOut = false;  // the pending operation was stopped by the deadline
  };

  std::optional<Tcp::socket> tcp_;
  std::unique_ptr<TLSStream> tls_;
  std::shared_ptr<asio::ssl::context> ctx_;
  Side read_;
  Side write_;
  bool closed_ = false;
  bool writeShut_ = false;
  bool writeBroken_ = false;  // a TLS write was cut short: the record stream is lost
  // Lets a timer handler that was already queued notice that the Conn is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Renders an endpoint as "ip:port", with brackets around IPv6 addresses.
std::string EndpointText(const Tcp::endpoint& ep);

// A server TLS context with the certificate chain and private key given as
// PEM text: TLS 1.2 at least, no client certificates.
base::Result<std::shared_ptr<asio::ssl::context>> NewServerTLSContext(std::string_view certChainPEM,
                                                                      std::string_view keyPEM);

// Performs the server side of the TLS handshake on an accepted socket within
// timeout (zero: no bound). The socket is closed on failure.
asio::awaitable<base::Result<std::unique_ptr<Conn>>> AcceptTLS(
    Tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, base::Duration timeout);

}  // namespace net
