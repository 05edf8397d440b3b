// tunneld's tunnel side: the multiplexed session of each authenticated
// client, its control stream (registrations, pings, the misbehaviour
// switches), the public TCP listeners of tcp tunnels, the HTTP listener that
// routes requests to http tunnels by Host header, and the relay of every
// public connection over a stream opened towards the client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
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
#include "devserver/options.h"
#include "devserver/server.h"
#include "mux/session.h"
#include "net/conn.h"
#include "net/proxy.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

namespace devserver {

// A live tunnel as the server sees it.
struct TunnelInfo {
  std::int64_t Serial = 0;  // the server's identifier, unique for the process
  std::string ID;           // the client's identifier of the tunnel
  std::string Kind;         // "http" or "tcp"
  std::string PublicHost;   // http: the routed host name (lower case)
  int PublicPort = 0;       // tcp: the public port
  std::string PublicAddr;   // what the client was told
  std::string LocalAddr;
  std::string ClientID;
  std::int64_t StartedAt = 0;  // seconds since the Unix epoch
};

// Made with Create and shared with every task it starts, so those tasks may
// end after the last outside handle is gone. Everything runs on one executor.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> Create(asio::any_io_executor ex, Options opts,
                                     std::shared_ptr<base::Logger> logger);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // Binds the HTTP listener (when Options::HTTPAddr is not empty) and checks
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
  struct Session;
  struct Tunnel;
  // The answer to one register_tunnel: accepted, or rejected with reasons.
  struct Decision {
    std::optional<protocol::TunnelAccepted> accepted;
    protocol::TunnelRejected rejected;
  };

  Hub(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger);

  // The session's tasks. Each takes the Hub's own handle, so that the Hub
  // outlives every task it started.
  asio::awaitable<base::Error> readControl(std::shared_ptr<Hub> self, std::shared_ptr<Session> s);
  asio::awaitable<base::Error> runFaults(std::shared_ptr<Hub> self, std::shared_ptr<Session> s);
  static asio::awaitable<base::Error> refuseExtraStreams(mux::Session m);
  static asio::awaitable<base::Error> writeControl(std::shared_ptr<Session> s, protocol::Frame frame);

  Decision registerTunnel(const std::shared_ptr<Session>& s, const protocol::RegisterTunnel& req);
  Decision registerTCP(const std::shared_ptr<Session>& s, const protocol::RegisterTunnel& req);
  Decision registerHTTP(const std::shared_ptr<Session>& s, const protocol::RegisterTunnel& req,
                        const std::string& host);
  std::shared_ptr<Tunnel> addTunnel(const std::shared_ptr<Session>& s, const protocol::RegisterTunnel& req);
  // A listener on a free port of the public bind address, held for the
  // session until it asks for that port; the port, or 0.
  int reservePort(Session& s);
  std::string alternateHost(const std::string& host, const Session& s) const;
  // An earlier session of the same client holding what s now asks for gives
  // it up: that session is ended.
  bool takeOver(const std::shared_ptr<Session>& holder, const Session& s);
  void endSession(Session& s, const char* why);
  void releaseTunnel(Tunnel& t);

  asio::awaitable<void> acceptPublic(std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t);
  asio::awaitable<void> serveHTTPConn(std::shared_ptr<Hub> self, net::Tcp::socket socket);
  // Opens a stream towards the tunnel's client and writes its new_stream
  // header and then `head` (what was already read from the visitor).
  asio::awaitable<base::Result<mux::StreamPtr>> openStream(std::shared_ptr<Tunnel> t, std::string remoteIP,
                                                           std::string head);
  // Copies between the visitor and the stream until both directions end, or
  // the client's session ends.
  asio::awaitable<void> relay(std::shared_ptr<Hub> self, std::shared_ptr<Tunnel> t,
                              std::unique_ptr<net::Conn> visitor, mux::StreamPtr stream);

  asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<base::Logger> log_;
  base::ContextPtr ctx_;  // ends every session on Close
  bool closed_ = false;
  std::optional<net::Tcp::acceptor> http_;
  std::uint16_t httpPort_ = 0;
  asio::ip::address publicBind_;

  std::int64_t sessionCount_ = 0;
  std::int64_t tunnelSerial_ = 0;
  std::map<std::int64_t, std::shared_ptr<Session>> sessions_;  // by number, oldest first
  std::map<std::string, std::shared_ptr<Tunnel>> hosts_;
  std::map<int, std::shared_ptr<Tunnel>> ports_;
  struct Seen {
    std::string clientID;
    std::int64_t at = 0;
  };
  std::map<std::string, Seen, std::less<>> lastSeen_;  // by token
};

// The host a request is for: the Host header's value without its port, in
// lower case, without a trailing dot; nullopt when the head has no single
// usable Host header. `head` is the request line and header lines.
std::optional<std::string> HostOfRequest(std::string_view head);

// Whether name can be a public host: dot-separated labels of letters,
// digits and hyphens (not at either end of a label), at most 253 characters.
bool ValidHostName(std::string_view name);

}  // namespace devserver
