// tunneld's tunnel side: the life of each authenticated client's multiplexed
// session and its control stream, the accepting of public connections (on the
// TCP listeners of tcp tunnels, and on the HTTP listener that routes requests
// to http tunnels by Host header), and the relay of each one over a stream
// opened towards the client. Its records of sessions and tunnels are shared
// with the registry and the faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "devserver/api.h"
#include "devserver/fault_conn.h"
#include "devserver/options.h"
#include "devserver/registry.h"
#include "devserver/server.h"
#include "mux/session.h"
#include "net/conn.h"
#include "net/relay.h"
#include "protocol/frame.h"

namespace devserver {

// Seconds since the Unix epoch, as tunnels and the API report times.
inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A live tunnel as the server sees it.
struct TunnelInfo {
  std::int64_t serial = 0;  // the server's identifier, unique for the process
  std::string id;           // the client's identifier of the tunnel
  std::string kind;         // "http" or "tcp"
  std::string publicHost;   // http: the routed host name (lower case)
  int publicPort = 0;       // tcp: the public port
  std::string publicAddr;   // what the client was told
  std::string localAddr;
  std::string clientID;
  std::int64_t startedAt = 0;  // seconds since the Unix epoch
};

// A registered tunnel, with the public listener of a tcp tunnel.
struct Tunnel {
  TunnelInfo info;
  std::weak_ptr<ClientSession> session;
  std::optional<net::Tcp::acceptor> acceptor;  // tcp tunnels
  net::ByteCounter counter;
  std::int64_t connections = 0;
  bool released = false;
};

// One authenticated client's multiplexed session and what it holds.
struct ClientSession {
  explicit ClientSession(const asio::any_io_executor& ex) : controlIdle(ex) {}

  std::int64_t number = 0;
  Peer peer;
  // Who the client is, for taking over an earlier session's tunnels: its
  // token, or its client identifier when it signed with the shared secret.
  std::string identity;
  mux::Session mux;
  FaultConn* faults = nullptr;  // owned by mux; set only when needed
  net::Conn* conn = nullptr;    // owned by mux
  bool faulty = false;
  base::ContextPtr ctx;
  mux::StreamPtr control;
  bool controlBusy = false;
  base::Event controlIdle;
  std::vector<std::shared_ptr<Tunnel>> tunnels;  // in registration order
  std::map<int, net::Tcp::acceptor> reserved;    // ports offered as alternates
  std::set<std::string> suggestedHosts;
  base::Clock::time_point started = base::Clock::now();
  bool ended = false;
};

// Writes one frame on the session's control stream. The control reader's
// replies and a bye from the fault task share the stream, and a frame is two
// writes, so one writer goes at a time.
asio::awaitable<base::Error> WriteControl(std::shared_ptr<ClientSession> s, protocol::Frame frame);

// Made with Create and shared with every task it starts, so those tasks may
// end after the last outside handle is gone. Everything runs on one executor.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> Create(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // Binds the HTTP listener (when Options::httpAddr is not empty) and checks
  // the public bind address. Call once, before ServeHTTP.
  base::Error Listen();
  // The HTTP listener's address ("127.0.0.1:7080"); empty without one.
  std::string HTTPAddr() const;
  // Accepts HTTP connections until Close; returns at once without a listener.
  asio::awaitable<void> ServeHTTP();

  // What Server runs for each authenticated connection: the client's session
  // until the client leaves, the connection fails or Close.
  AuthenticatedHook Hook();
  asio::awaitable<void> ServeClient(std::unique_ptr<net::Conn> conn, Peer peer);

  // Ends every session, closes every listener. Safe to call more than once.
  void Close();

  // Live tunnels, in the order they were registered.
  std::vector<TunnelInfo> Tunnels() const;
  // Sessions now running.
  std::size_t Sessions() const { return sessions_.size(); }
  // /api/me's view of the client behind a token: its identifier, when it was
  // last seen on a control stream, its live tunnels.
  ApiLive Live(std::string_view token) const;

 private:
  Hub(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger);

  // The session's tasks. Each takes the Hub's own handle, so that the Hub
  // outlives every task it started.
  asio::awaitable<base::Error> readControl(std::shared_ptr<Hub> self, std::shared_ptr<ClientSession> s);
  static asio::awaitable<base::Error> refuseExtraStreams(mux::Session m);
  void endSession(ClientSession& s, const char* why);

  asio::awaitable<void> acceptPublic(std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t);
  asio::awaitable<void> serveHTTPConn(std::shared_ptr<Hub> self, net::Tcp::socket socket);
  // Opens a stream towards the tunnel's client and writes its new_stream
  // header and then `head` (what was already read from the visitor).
  asio::awaitable<base::Result<mux::StreamPtr>> openStream(std::shared_ptr<Tunnel> t, std::string remoteIP,
                                                           std::string head);
  // Copies between the visitor and the stream until both directions end, or
  // the client's session ends.
  asio::awaitable<void> relay(std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t, std::unique_ptr<net::Conn> visitor,
                              mux::StreamPtr stream);

  asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<base::Logger> log_;
  base::ContextPtr ctx_;  // ends every session on Close
  bool closed_ = false;
  std::optional<net::Tcp::acceptor> http_;
  Registry registry_;

  std::int64_t sessionCount_ = 0;
  std::map<std::int64_t, std::shared_ptr<ClientSession>> sessions_;  // by number, oldest first
  struct Seen {
    std::string clientID;
    std::int64_t at = 0;
  };
  std::map<std::string, Seen, std::less<>> lastSeen_;  // by token
};

}  // namespace devserver
