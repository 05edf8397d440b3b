// What one tunnel's forwarded streams are watched for: the exchanges of an
// http tunnel go to the store (when inspected) and to the access log (when
// on); a tcp tunnel's connections only to the access log. The bytes are
// seen after they have been passed on, so watching never holds them up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/logger.h"
#include "base/stream.h"
#include "inspect/http_parser.h"
#include "inspect/store.h"
#include "net/http1.h"
#include "net/proxy_protocol.h"
#include "net/relay.h"

namespace inspect {

struct TunnelInfo {
  std::string name;  // the id it is registered under
  bool http = false;
  std::string localAddr;
  net::ProxyProtocol proxyProtocol = net::ProxyProtocol::Off;
};

// A request to send again, as it goes on the wire.
struct ReplayRequest {
  std::string method;
  std::string target;
  std::string proto;
  net::http1::Headers headers;  // framing headers are set from the body
  std::string body;
};

struct ReplayLimits {
  base::Duration connectTimeout = std::chrono::seconds(10);
  // From the connect to the answer's end; a longer answer is cut (aborted).
  base::Duration exchangeTimeout = std::chrono::seconds(60);
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // store: where exchanges go (null: not inspected); accessLog: where the
  // access records go (null: none).
  Recorder(TunnelInfo info, std::shared_ptr<Store> store, std::shared_ptr<base::Logger> accessLog,
           ParserLimits limits = {}, ReplayLimits replay = {});

  const TunnelInfo& Info() const { return info_; }
  bool Inspected() const { return store_ != nullptr; }

  // net::ProxyWithCounter between local and stream, watching the bytes as
  // they pass: remoteAddr is the visitor's address from the stream header.
  // Returns what the proxy returns.
  asio::awaitable<base::Error> Forward(base::ContextPtr ctx, base::ByteStream& local, base::ByteStream& stream,
                                       net::ByteCounter* counter, std::string remoteAddr);

  // Sends req to the tunnel's local address on a connection of its own
  // (with a PROXY header naming no visitor when the tunnel sends one) and
  // records the exchange as a replay of `of`. Returns the new record's
  // number at once; the exchange runs on ex. Inspected tunnels only.
  std::uint64_t Replay(const asio::any_io_executor& ex, const ReplayRequest& req, std::uint64_t of);

 private:
  class Sink;
  asio::awaitable<void> replay(std::shared_ptr<Sink> sink, std::shared_ptr<StreamParser> parser, std::string request);
  void logExchange(const Exchange& ex) const;

  TunnelInfo info_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<base::Logger> accessLog_;
  ParserLimits limits_;
  ReplayLimits replayLimits_;
};

// The request as it goes on the wire: its line, its headers without any
// Content-Length, Transfer-Encoding or Expect, then Content-Length (when
// there is a body or the request had a length) and the body.
std::string RenderRequest(const ReplayRequest& req);

}  // namespace inspect
