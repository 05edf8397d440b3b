// JSON payloads of the control messages, described once per record as a list
// of fields that both directions walk.
#include "protocol/messages.h"

#include <charconv>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "protocol/base64.h"
#include "protocol/json_scan.h"

namespace protocol {

namespace {

using Json = nlohmann::ordered_json;

// Converts records to JSON text and back, driven by one table of keys and member pointers per
// record. Writing walks the table and builds an object in table order; reading scans the text and
// looks up each member's key in the same table. The type of the member pointer selects the
// conversion at compile time. A new record needs a fieldsOf specialization and a line in the
// instantiation list at the end.
enum class Omit { Never, WhenEmpty };

// R is the record and M the member's type. Omit affects writing only; the reader does not insist
// on any key being present.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Omit omit = Omit::Never;
};

// Lets R and M be deduced from the member pointer, so a table can mix member types without
// spelling them out.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Omit omit = Omit::Never) {
  return {key, member, omit};
}

// Declared without a body: a record that has no specialization fails to compile when it is used.
template <class R>
constexpr auto fieldsOf();

template <>
constexpr auto fieldsOf<Hello>() {
  return std::tuple{field("version", &Hello::Version), field("client_id", &Hello::ClientID),
                    field("token", &Hello::Token, Omit::WhenEmpty),
                    field("client_version", &Hello::ClientVersion, Omit::WhenEmpty)};
}
template <>
constexpr auto fieldsOf<AuthChallenge>() {
  return std::tuple{field("nonce", &AuthChallenge::Nonce)};
}
template <>
constexpr auto fieldsOf<AuthResponse>() {
  return std::tuple{field("mac", &AuthResponse::MAC)};
}
template <>
constexpr auto fieldsOf<AuthResult>() {
  // ok is written whatever its value, while an empty reason is left out.
  return std::tuple{field("ok", &AuthResult::OK), field("reason", &AuthResult::Reason, Omit::WhenEmpty)};
}
template <>
constexpr auto fieldsOf<RegisterTunnel>() {
  return std::tuple{field("id", &RegisterTunnel::ID), field("kind", &RegisterTunnel::Kind),
                    field("public_host", &RegisterTunnel::PublicHost, Omit::WhenEmpty),
                    field("public_port", &RegisterTunnel::PublicPort, Omit::WhenEmpty),
                    field("local_addr", &RegisterTunnel::LocalAddr)};
}
template <>
constexpr auto fieldsOf<TunnelAccepted>() {
  return std::tuple{field("id", &TunnelAccepted::ID), field("public_addr", &TunnelAccepted::PublicAddr)};
}
template <>
constexpr auto fieldsOf<TunnelRejected>() {
  // id and reason are written even when empty. The other keys are dropped when empty, and a reader
  // then leaves those members as they were.
  return std::tuple{field("id", &TunnelRejected::ID),
                    field("reason", &TunnelRejected::Reason),
                    field("code", &TunnelRejected::Code, Omit::WhenEmpty),
                    field("alternate_public_host", &TunnelRejected::AlternatePublicHost, Omit::WhenEmpty),
                    field("alternate_public_port", &TunnelRejected::AlternatePublicPort, Omit::WhenEmpty),
                    field("retry_after_sec", &TunnelRejected::RetryAfterSec, Omit::WhenEmpty)};
}
template <>
constexpr auto fieldsOf<NewStream>() {
  return std::tuple{field("tunnel_id", &NewStream::TunnelID), field("stream_id", &NewStream::StreamID),
                    field("remote_ip", &NewStream::RemoteIP, Omit::WhenEmpty),
                    field("local_addr", &NewStream::LocalAddr)};
}
template <>
constexpr auto fieldsOf<Ping>() {
  return std::tuple{field("seq", &Ping::Seq)};
}
template <>
constexpr auto fieldsOf<Pong>() {
  return std::tuple{field("seq", &Pong::Seq)};
}
template <>
constexpr auto fieldsOf<Bye>() {
  // With an empty reason the whole payload is {}.
  return std::tuple{field("reason", &Bye::Reason, Omit::WhenEmpty)};
}

// --- writing ---

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<M>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

template <class M>
Json toJson(const M& v) {
  if constexpr (std::is_same_v<M, Bytes>) {
    // Empty bytes are written as null, not as "". The reader leaves the member alone on null, so a
    // fresh record ends up with empty bytes again.
    if (v.empty()) {
      return nullptr;
    }
    return Base64Encode(v);
  } else {
    return v;
  }
}

// --- reading ---

template <class M>
constexpr std::string_view fieldTypeName() {
  // Used only in error texts. A member type not named here is reported as "string".
  if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return "bytes";
  } else {
    return "string";
  }
}

// The record's short name: "Hello" for protocol.Hello.
template <class R>
constexpr std::string_view shortName() {
  // For a name without a dot, npos + 1 wraps to 0 and the whole name is kept.
  auto n = MessageTraits<R>::kName;
  return n.substr(n.find('.') + 1);
}

template <class R, class M>
base::Error typeError(std::string_view what, const Field<R, M>& f) {
  return base::Errorf("cannot unmarshal {} into field {}.{} of type {}", what, shortName<R>(), f.key,
                      fieldTypeName<M>());
}

template <class Int>
bool parseInteger(std::string_view token, Int& out) {
  // A fraction or exponent is refused even when the value is whole: 1.0 and 1e3 both fail.
  if (token.find_first_of(".eE") != std::string_view::npos) {
    return false;
  }
  std::int64_t wide = 0;
  if constexpr (std::is_signed_v<Int>) {
    // Parsed at 64 bits and then checked against the target's range, so 2147483648 parses but is
    // refused for an int32. out is written only on success.
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), wide);
    if (ec != std::errc() || ptr != token.data() + token.size() || wide < std::numeric_limits<Int>::min() ||
        wide > std::numeric_limits<Int>::max()) {
      return false;
    }
    out = static_cast<Int>(wide);
    return true;
  } else {
    // Unsigned values are parsed directly, because the top half of uint64 does not fit the signed
    // variable. from_chars takes no minus sign here, so -1 fails, and an overflowing number leaves
    // out unchanged.
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    return ec == std::errc() && ptr == token.data() + token.size();
  }
}

template <class R, class M>
base::Error fromToken(std::string_view token, const Field<R, M>& f, M& out) {
  const auto kind = KindOfToken(token);
  // null counts as success for every type and keeps what the member holds, even a value set by an
  // earlier duplicate key.
  if (kind == JSONKind::Null) {
    return {};
  }
  // bool has to be tested before the integers, since is_integral_v is true for it as well and
  // would demand a number.
  if constexpr (std::is_same_v<M, bool>) {
    if (kind != JSONKind::Bool) {
      return typeError(JSONKindName(kind), f);
    }
    out = token.front() == 't';
  } else if constexpr (std::is_integral_v<M>) {
    if (kind != JSONKind::Number) {
      return typeError(JSONKindName(kind), f);
    }
    if (!parseInteger(token, out)) {
      return typeError(fmt::format("number {}", token), f);
    }
  } else if constexpr (std::is_same_v<M, Bytes>) {
    if (kind != JSONKind::String) {
      return typeError(JSONKindName(kind), f);
    }
    auto decoded = Base64Decode(UnquoteJSONString(token));
    if (!decoded) {
      // The decoder's error is passed on as it is, so unlike a type error it does not name the
      // field.
      return decoded.error();
    }
    out = std::move(*decoded);
  } else {
    if (kind != JSONKind::String) {
      return typeError(JSONKindName(kind), f);
    }
    out = UnquoteJSONString(token);
  }
  return {};
}

std::string keyText(std::string_view token) {
  // Without a backslash the text between the quotes is already the key, and decoding can be
  // skipped.
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  return UnquoteJSONString(token);
}

}  // namespace

template <Message T>
base::Result<std::string> MarshalPayload(const T& msg) {
  Json j = Json::object();
  // The comma fold calls put from left to right, and ordered_json keeps insertion order, so the
  // keys come out in the order of the table.
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& fd) {
          const auto& v = msg.*(fd.member);
          if (fd.omit == Omit::WhenEmpty && isEmpty(v)) {
            return;
          }
          j[std::string(fd.key)] = toJson(v);
        };
        (put(f), ...);
      },
      fieldsOf<T>());
  try {
    // Invalid UTF-8 in a text field is written as U+FFFD rather than failing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(base::New(e.what()));
  }
}

template <Message T>
base::Error UnmarshalPayload(std::string_view json, T& msg) {
  auto doc = ScanJSON(json);
  if (!doc) {
    return doc.error();
  }
  // A null payload succeeds and leaves msg untouched.
  if (doc->kind == JSONKind::Null) {
    return {};
  }
  if (doc->kind != JSONKind::Object) {
    return base::Errorf("cannot unmarshal {} into value of type {}", JSONKindName(doc->kind), MessageTraits<T>::kName);
  }
  constexpr auto fields = fieldsOf<T>();
  // Members are stored as they are met, so the last of several duplicates wins, and a failure
  // leaves the earlier members already written to msg. A key that matches no field is ignored.
  for (const auto& m : doc->members) {
    const auto key = keyText(m.key);
    // An exact match wins over one that differs only in case.
    base::Error err;
    // Shared by both passes below. Once a field has taken the value, the remaining calls return at
    // once, so a member fills at most one field.
    bool matched = false;
    auto tryField = [&](const auto& fd, bool exact) {
      if (matched || !(exact ? fd.key == key : base::EqualFoldASCII(fd.key, key))) {
        return;
      }
      matched = true;
      err = fromToken(m.value, fd, msg.*(fd.member));
    };
    // All fields are tried for an exact match before the second pass ignores case. "ID" finds
    // nothing here and then matches "id" below.
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    if (err) {
      return err;
    }
  }
  return {};
}

// The template bodies are in this source file, so other sources link against the instantiations
// made here. A record left out of the list compiles there but fails to link.
#define TUNNEL_PROTOCOL_INSTANTIATE(Record)                         \
  template base::Result<std::string> MarshalPayload(const Record&); \
  template base::Error UnmarshalPayload(std::string_view json, Record& msg);
TUNNEL_PROTOCOL_INSTANTIATE(Hello)
TUNNEL_PROTOCOL_INSTANTIATE(AuthChallenge)
TUNNEL_PROTOCOL_INSTANTIATE(AuthResponse)
TUNNEL_PROTOCOL_INSTANTIATE(AuthResult)
TUNNEL_PROTOCOL_INSTANTIATE(RegisterTunnel)
TUNNEL_PROTOCOL_INSTANTIATE(TunnelAccepted)
TUNNEL_PROTOCOL_INSTANTIATE(TunnelRejected)
TUNNEL_PROTOCOL_INSTANTIATE(NewStream)
TUNNEL_PROTOCOL_INSTANTIATE(Ping)
TUNNEL_PROTOCOL_INSTANTIATE(Pong)
TUNNEL_PROTOCOL_INSTANTIATE(Bye)
#undef TUNNEL_PROTOCOL_INSTANTIATE

}  // namespace protocol
