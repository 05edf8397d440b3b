// Who holds which public port and host name: the registrations of tunnels,
// the alternates offered when what a session asked for is taken, and a
// client's newer session taking over what its earlier one held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include "base/logger.h"
#include "devserver/options.h"
#include "protocol/messages.h"

namespace devserver {

struct ClientSession;
struct Tunnel;

class Registry {
 public:
  // Ends a session, which releases everything it holds; used for take-overs.
  using EndSession = std::function<void(ClientSession&, const char* why)>;

  Registry(asio::any_io_executor ex, const Options& opts, std::shared_ptr<base::Logger> log, EndSession end);

  // Where tunnels are reached: the address public ports of tcp tunnels bind
  // to, and the HTTP listener's port (0: none, http tunnels are refused).
  void SetPublic(asio::ip::address bind, std::uint16_t httpPort);

  // The answer to one register_tunnel: accepted, with the new tunnel (also
  // added to the session's; a tcp one with its public listener open and not
  // yet accepting), or rejected with reasons.
  struct Decision {
    std::optional<protocol::TunnelAccepted> accepted{};
    protocol::TunnelRejected rejected{};
    std::shared_ptr<Tunnel> tunnel{};
  };
  Decision Register(const std::shared_ptr<ClientSession>& s, const protocol::RegisterTunnel& req);

  // Gives up what s holds: its tunnels' public ports and host names (their
  // listeners closed) and the alternates offered to it.
  void Release(ClientSession& s);

  // The tunnel that requests for host go to, or null.
  std::shared_ptr<Tunnel> ForHost(const std::string& host) const;

 private:
  Decision registerTCP(const std::shared_ptr<ClientSession>& s, const protocol::RegisterTunnel& req);
  Decision registerHTTP(const std::shared_ptr<ClientSession>& s, const protocol::RegisterTunnel& req,
                        const std::string& host);
  // A new tunnel of s for req, still to be placed on a port or host.
  std::shared_ptr<Tunnel> addTunnel(const std::shared_ptr<ClientSession>& s, const protocol::RegisterTunnel& req);
  // Logs the placed tunnel and says it is accepted.
  Decision accepted(std::shared_ptr<Tunnel> t);
  // A listener on a free port of the public bind address, held for the
  // session until it asks for that port; the port, or 0.
  int reservePort(ClientSession& s);
  std::string alternateHost(const std::string& host, const ClientSession& s) const;
  // An earlier session of the same client holding what s now asks for gives
  // it up: that session is ended.
  bool takeOver(const std::shared_ptr<ClientSession>& holder, const ClientSession& s);
  void release(Tunnel& t);

  asio::any_io_executor ex_;
  std::shared_ptr<base::Logger> log_;
  EndSession end_;
  std::size_t maxTunnels_;
  bool suggestAlternate_;  // for faulty sessions
  asio::ip::address publicBind_;
  std::uint16_t httpPort_ = 0;
  std::int64_t serial_ = 0;
  std::map<std::string, std::shared_ptr<Tunnel>> hosts_;
  std::map<int, std::shared_ptr<Tunnel>> ports_;
};

}  // namespace devserver
