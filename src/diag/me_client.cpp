// Client of the service's identity endpoint.
#include "diag/me_client.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "diag/http_get.h"
#include "net/http1.h"

namespace diag {
namespace {

using Json = nlohmann::json;

// Reads a reply in one pass, in document order, keeping only the fields it
// knows; a later key overwrites an earlier one. No tree is built: a tree of
// ordered objects would look each new key up among all the keys before it,
// so a reply of a hundred thousand keys would take the CPU for many seconds.
//
// depth_ counts the containers open around an event: 1 inside the reply
// object, 2 inside its "tunnels" list, 3 inside one tunnel object.
class replyReader final : public nlohmann::json_sax<Json> {
 public:
  MeResponse me;

  bool null() override {
    if (depth_ == 1 && tunnels_) {
      me.Tunnels.clear();
    }
    return element();
  }
  bool boolean(bool v) override {
    if (member() && flag_ != nullptr) {
      *flag_ = v;
    }
    return element();
  }
  bool number_integer(number_integer_t v) override {
    if (member() && number_ != nullptr) {
      *number_ = v;
    }
    return element();
  }
  // Only integers that fit: 2^63 and above leave the field alone, as do 1.5 and 1e3.
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return number_integer(static_cast<number_integer_t>(v));
    }
    return element();
  }
  bool number_float(number_float_t, const string_t&) override { return element(); }
  bool string(string_t& v) override {
    if (member() && text_ != nullptr) {
      *text_ = std::move(v);
    }
    return element();
  }
  bool binary(binary_t&) override { return element(); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      object_ = true;
    }
    if (inList()) {
      me.Tunnels.emplace_back();
      inTunnel_ = true;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    text_ = nullptr;
    flag_ = nullptr;
    number_ = nullptr;
    tunnels_ = false;
    if (depth_ == 1 && object_) {
      topKey(k);
    } else if (depth_ == 3 && inTunnel_) {
      tunnelKey(k, me.Tunnels.back());
    }
    return true;
  }
  bool end_object() override {
    if (--depth_ == 2) {
      inTunnel_ = false;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && tunnels_) {
      me.Tunnels.clear();
      inList_ = true;
    } else if (inList()) {
      me.Tunnels.emplace_back();  // a list where a tunnel belongs: a zero tunnel
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 1) {
      inList_ = false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value directly inside the reply object or inside a tunnel object.
  bool member() const { return (depth_ == 1 && object_) || (depth_ == 3 && inTunnel_); }
  bool inList() const { return depth_ == 2 && inList_; }
  // A scalar where a tunnel belongs is a zero tunnel.
  bool element() {
    if (inList()) {
      me.Tunnels.emplace_back();
    }
    return true;
  }

  void topKey(std::string_view k) {
    if (base::EqualFoldASCII(k, "ok")) {
      flag_ = &me.OK;
    } else if (base::EqualFoldASCII(k, "client_id")) {
      text_ = &me.ClientID;
    } else if (base::EqualFoldASCII(k, "client_name")) {
      text_ = &me.ClientName;
    } else if (base::EqualFoldASCII(k, "client_email")) {
      text_ = &me.ClientEmail;
    } else if (base::EqualFoldASCII(k, "last_seen_at")) {
      number_ = &me.LastSeenAt;
    } else if (base::EqualFoldASCII(k, "revoked")) {
      flag_ = &me.Revoked;
    } else if (base::EqualFoldASCII(k, "tunnels")) {
      tunnels_ = true;
    } else if (base::EqualFoldASCII(k, "error")) {
      text_ = &me.Error;
    }
  }

  void tunnelKey(std::string_view k, MeTunnel& t) {
    if (base::EqualFoldASCII(k, "id")) {
      number_ = &t.ID;
    } else if (base::EqualFoldASCII(k, "kind")) {
      text_ = &t.Kind;
    } else if (base::EqualFoldASCII(k, "public_addr")) {
      text_ = &t.PublicAddr;
    } else if (base::EqualFoldASCII(k, "local_addr")) {
      text_ = &t.LocalAddr;
    } else if (base::EqualFoldASCII(k, "started_at")) {
      number_ = &t.StartedAt;
    }
  }

  std::size_t depth_ = 0;
  bool object_ = false;    // the reply is an object
  bool inList_ = false;    // inside the "tunnels" list
  bool inTunnel_ = false;  // inside one tunnel object of it
  // Where the value of the last key goes, by its type; none for other keys.
  std::string* text_ = nullptr;
  bool* flag_ = nullptr;
  std::int64_t* number_ = nullptr;
  bool tunnels_ = false;
};

}  // namespace

MeResponse DecodeMeResponse(std::string_view body) {
  // Invalid UTF-8 inside a string becomes U+FFFD instead of spoiling the whole
  // reply; outside strings it stays a syntax error either way.
  const std::string text = ToValidUTF8(body);
  replyReader reader;
  if (!Json::sax_parse(text, &reader)) {
    return {};
  }
  return std::move(reader.me);
}

base::Result<MeResponse> FetchMe(std::string_view apex, std::string_view token, bool insecure, std::string_view scheme,
                                 std::chrono::nanoseconds timeout) {
  if (apex.empty()) {
    return std::unexpected(base::New("diag: apex is required"));
  }
  if (token.empty()) {
    return std::unexpected(base::New("diag: token is required"));
  }
  if (scheme.empty()) {
    scheme = "https";
  }
  if (timeout <= std::chrono::nanoseconds::zero()) {
    timeout = kMeTimeout;
  }
  std::string url = fmt::format("{}://{}/api/me", scheme, apex);
  if (auto err = CheckURL(url)) {
    return std::unexpected(base::Wrap(err, "diag: build request"));
  }

  HttpRequest req;
  req.url = url;
  req.headers = {fmt::format("Authorization: Bearer {}", token), "Accept: application/json"};
  req.verifyTLS = !insecure;
  req.useEnvProxy = false;
  req.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  req.maxBody = kMeBodyLimit;
  auto resp = HttpGet(req);
  if (!resp) {
    return std::unexpected(base::Wrap(resp.error(), fmt::format("diag: GET {}", url)));
  }

  MeResponse me;
  if (!resp->body.empty()) {
    me = DecodeMeResponse(resp->body);
  }
  if (resp->status >= 200 && resp->status <= 299) {
    return me;
  }
  std::string_view why = me.Error.empty() ? net::http1::ReasonPhrase(resp->status) : me.Error;
  return std::unexpected(base::Errorf("diag: /api/me returned {}: {}", resp->status, why));
}

}  // namespace diag
