// Client of the service's identity endpoint.
#include "diag/me_client.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "diag/http_get.h"

namespace diag {
namespace {

using Json = nlohmann::ordered_json;

// Each setter leaves the field alone when the value has another type.
void setString(std::string& field, const Json& v) {
  if (v.is_string()) {
    field = v.get<std::string>();
  }
}

void setBool(bool& field, const Json& v) {
  if (v.is_boolean()) {
    field = v.get<bool>();
  }
}

// Only integer literals that fit: 1.5, 1e3 and 2^63 leave the field alone.
void setInt(std::int64_t& field, const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    field = v.get<std::int64_t>();
    return;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      field = static_cast<std::int64_t>(u);
    }
  }
}

MeTunnel decodeTunnel(const Json& obj) {
  MeTunnel t;
  if (!obj.is_object()) {
    return t;
  }
  for (const auto& [key, v] : obj.items()) {
    if (base::EqualFoldASCII(key, "id")) {
      setInt(t.ID, v);
    } else if (base::EqualFoldASCII(key, "kind")) {
      setString(t.Kind, v);
    } else if (base::EqualFoldASCII(key, "public_addr")) {
      setString(t.PublicAddr, v);
    } else if (base::EqualFoldASCII(key, "local_addr")) {
      setString(t.LocalAddr, v);
    } else if (base::EqualFoldASCII(key, "started_at")) {
      setInt(t.StartedAt, v);
    }
  }
  return t;
}

void setTunnels(std::vector<MeTunnel>& field, const Json& v) {
  if (v.is_null()) {
    field.clear();
    return;
  }
  if (!v.is_array()) {
    return;
  }
  field.clear();
  for (const auto& item : v) {
    field.push_back(decodeTunnel(item));
  }
}

}  // namespace

MeResponse DecodeMeResponse(std::string_view body) {
  MeResponse me;
  // Invalid UTF-8 inside a string becomes U+FFFD instead of spoiling the whole
  // reply; outside strings it stays a syntax error either way.
  std::string text = ToValidUTF8(body);
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return me;
  }
  for (const auto& [key, v] : doc.items()) {
    if (base::EqualFoldASCII(key, "ok")) {
      setBool(me.OK, v);
    } else if (base::EqualFoldASCII(key, "client_id")) {
      setString(me.ClientID, v);
    } else if (base::EqualFoldASCII(key, "client_name")) {
      setString(me.ClientName, v);
    } else if (base::EqualFoldASCII(key, "client_email")) {
      setString(me.ClientEmail, v);
    } else if (base::EqualFoldASCII(key, "last_seen_at")) {
      setInt(me.LastSeenAt, v);
    } else if (base::EqualFoldASCII(key, "revoked")) {
      setBool(me.Revoked, v);
    } else if (base::EqualFoldASCII(key, "tunnels")) {
      setTunnels(me.Tunnels, v);
    } else if (base::EqualFoldASCII(key, "error")) {
      setString(me.Error, v);
    }
  }
  return me;
}

base::Result<MeResponse> FetchMe(std::string_view apex, std::string_view token, bool insecure,
                                 std::string_view scheme, std::chrono::nanoseconds timeout) {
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
  req.verify_tls = !insecure;
  req.use_env_proxy = false;
  req.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  req.max_body = kMeBodyLimit;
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
  std::string_view why = me.Error.empty() ? StatusText(resp->status) : me.Error;
  return std::unexpected(base::Errorf("diag: /api/me returned {}: {}", resp->status, why));
}

}  // namespace diag
