// The server's side of the tunnel handshake, scripted for tests: read the
// client's hello, send a challenge, check the MAC of the response against
// the keys the server knows, send the result. The steps are offered one by
// one for tests that misbehave between them. Needs the protocol library.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/sign.h"

namespace testing_support {

struct HandshakeScript {
  // The keys a client may sign with (tokens, shared secrets): a MAC made
  // with none of them is refused with "bad mac".
  std::vector<std::string> keys;
  protocol::Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // false: even a good MAC is refused, with reason.
  bool admit = true;
  std::string reason = "revoked";
};

// What the server saw.
struct HandshakeSeen {
  protocol::Frame hello;
  std::string macKey;     // the key of HandshakeScript::keys the MAC was made with; empty: none
  bool admitted = false;  // the result said ok
};

// The client's first frame, whatever its type.
inline asio::awaitable<base::Result<protocol::Frame>> ReadHello(base::ByteStream& c) {
  auto f = co_await protocol::ReadFrame(c);
  co_return f;
}

inline asio::awaitable<base::Error> SendChallenge(base::ByteStream& c, protocol::Bytes nonce) {
  protocol::AuthChallenge ch;
  ch.Nonce = std::move(nonce);
  auto err = co_await protocol::WriteMessage(c, ch);
  co_return err;
}

// Reads the auth_response; returns the key among keys whose MAC over nonce
// it carries, or an empty text when none matches.
inline asio::awaitable<base::Result<std::string>> ReadResponse(base::ByteStream& c, const protocol::Bytes& nonce,
                                                               const std::vector<std::string>& keys) {
  auto f = co_await protocol::ReadFrame(c);
  if (!f) {
    co_return std::unexpected(f.error());
  }
  protocol::AuthResponse resp;
  if (auto err = f->Decode(resp)) {
    co_return std::unexpected(err);
  }
  for (const auto& key : keys) {
    const auto mac = protocol::Sign(key, nonce);
    if (resp.MAC == protocol::Bytes(mac.begin(), mac.end())) {
      co_return key;
    }
  }
  co_return std::string();
}

inline asio::awaitable<base::Error> SendResult(base::ByteStream& c, bool ok, std::string reason) {
  protocol::AuthResult r;
  r.OK = ok;
  r.Reason = std::move(reason);
  auto err = co_await protocol::WriteMessage(c, r);
  co_return err;
}

// The whole exchange. Fails only when the connection or a frame does; a
// refused client is a success with admitted false.
inline asio::awaitable<base::Result<HandshakeSeen>> ServeHandshake(base::ByteStream& c, const HandshakeScript& script) {
  HandshakeSeen seen;
  auto hello = co_await ReadHello(c);
  if (!hello) {
    co_return std::unexpected(hello.error());
  }
  seen.hello = std::move(*hello);
  if (auto err = co_await SendChallenge(c, script.nonce)) {
    co_return std::unexpected(err);
  }
  auto key = co_await ReadResponse(c, script.nonce, script.keys);
  if (!key) {
    co_return std::unexpected(key.error());
  }
  seen.macKey = std::move(*key);
  seen.admitted = script.admit && !seen.macKey.empty();
  const std::string reason = seen.macKey.empty() ? "bad mac" : script.admit ? "" : script.reason;
  if (auto err = co_await SendResult(c, seen.admitted, reason)) {
    co_return std::unexpected(err);
  }
  co_return seen;
}

}  // namespace testing_support
