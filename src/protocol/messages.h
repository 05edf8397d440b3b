// The control message records, their type names and their JSON payloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace protocol {

// The `type` of a frame ("hello", "auth_challenge", ...).
using MessageType = std::string;
// The `kind` of a tunnel.
using TunnelKind = std::string;
inline constexpr std::string_view kTunnelHTTP = "http";
inline constexpr std::string_view kTunnelTCP = "tcp";

// Byte fields travel as standard Base64 text; empty is written as null.
using Bytes = std::vector<std::uint8_t>;

// Every field has an initialiser, so designated initialisers may leave any out.
// Payload keys are written in the order of the fields below; the fields noted
// "omitted when empty" are left out when they hold "", 0 or false.

// The control protocol's version, sent in Hello; the only one there is.
inline constexpr std::int32_t kProtocolVersion = 1;

struct Hello {
  std::int32_t Version = 0;
  std::string ClientID{};       // always written
  std::string Token{};          // omitted when empty
  std::string ClientVersion{};  // omitted when empty
  bool operator==(const Hello&) const = default;
};

struct AuthChallenge {
  Bytes Nonce{};
  bool operator==(const AuthChallenge&) const = default;
};

struct AuthResponse {
  Bytes MAC{};
  bool operator==(const AuthResponse&) const = default;
};

struct AuthResult {
  bool OK = false;
  std::string Reason{};  // omitted when empty
  bool operator==(const AuthResult&) const = default;
};

struct RegisterTunnel {
  std::string ID{};
  TunnelKind Kind{};
  std::string PublicHost{};     // omitted when empty
  std::int32_t PublicPort = 0;  // omitted when zero
  std::string LocalAddr{};
  bool operator==(const RegisterTunnel&) const = default;
};

struct TunnelAccepted {
  std::string ID{};
  std::string PublicAddr{};
  bool operator==(const TunnelAccepted&) const = default;
};

struct TunnelRejected {
  std::string ID{};
  std::string Reason{};                  // always written
  std::string Code{};                    // omitted when empty
  std::string AlternatePublicHost{};     // omitted when empty
  std::int32_t AlternatePublicPort = 0;  // omitted when zero
  std::int32_t RetryAfterSec = 0;        // omitted when zero
  bool operator==(const TunnelRejected&) const = default;
};

struct NewStream {
  std::string TunnelID{};
  std::string StreamID{};
  std::string RemoteIP{};  // omitted when empty
  std::string LocalAddr{};
  bool operator==(const NewStream&) const = default;
};

struct Ping {
  std::uint64_t Seq = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::uint64_t Seq = 0;
  bool operator==(const Pong&) const = default;
};

struct Bye {
  std::string Reason{};  // omitted when empty
  bool operator==(const Bye&) const = default;
};

// The catalogue: each record's type name on the wire and its name in messages.
// Only these records are messages; anything else does not compile as one.
template <class T>
struct MessageTraits;

#define TUNNEL_PROTOCOL_MESSAGE(Record, wireName)                  \
  template <>                                                      \
  struct MessageTraits<Record> {                                   \
    static constexpr std::string_view kType = wireName;            \
    static constexpr std::string_view kName = "protocol." #Record; \
  };
TUNNEL_PROTOCOL_MESSAGE(Hello, "hello")
TUNNEL_PROTOCOL_MESSAGE(AuthChallenge, "auth_challenge")
TUNNEL_PROTOCOL_MESSAGE(AuthResponse, "auth_response")
TUNNEL_PROTOCOL_MESSAGE(AuthResult, "auth_result")
TUNNEL_PROTOCOL_MESSAGE(RegisterTunnel, "register_tunnel")
TUNNEL_PROTOCOL_MESSAGE(TunnelAccepted, "tunnel_accepted")
TUNNEL_PROTOCOL_MESSAGE(TunnelRejected, "tunnel_rejected")
TUNNEL_PROTOCOL_MESSAGE(NewStream, "new_stream")
TUNNEL_PROTOCOL_MESSAGE(Ping, "ping")
TUNNEL_PROTOCOL_MESSAGE(Pong, "pong")
TUNNEL_PROTOCOL_MESSAGE(Bye, "bye")
#undef TUNNEL_PROTOCOL_MESSAGE

template <class T>
concept Message = requires {
  { MessageTraits<std::remove_cvref_t<T>>::kType } -> std::convertible_to<std::string_view>;
};

// The record's type name, the same whether it is named by value or by reference.
template <Message T>
constexpr std::string_view typeOf() {
  return MessageTraits<std::remove_cvref_t<T>>::kType;
}
template <Message T>
constexpr std::string_view typeOf(const T&) {
  return typeOf<T>();
}

// The record as compact JSON, keys in field order.
template <Message T>
base::Result<std::string> MarshalPayload(const T& msg);

// Fills msg from JSON text. null leaves msg unchanged; unknown keys are
// ignored; keys match exactly, else without regard to ASCII case. A value of
// the wrong JSON type, a number that does not fit its field or has a fraction
// or exponent, and invalid Base64 fail. On failure msg may be partly filled.
template <Message T>
base::Error UnmarshalPayload(std::string_view json, T& msg);

}  // namespace protocol
