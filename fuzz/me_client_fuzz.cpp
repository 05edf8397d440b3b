// Feeds arbitrary bytes to the decoder of the identity endpoint's reply (the
// body a server sends to `tunnel status` and `tunnel doctor`). It never fails;
// whatever it decodes must be UTF-8 text and must come back the same when
// written as a reply with the canonical keys and decoded again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "diag/me_client.h"

namespace {

nlohmann::ordered_json encode(const diag::MeResponse& me) {
  nlohmann::ordered_json tunnels = nlohmann::ordered_json::array();
  for (const auto& t : me.Tunnels) {
    tunnels.push_back({{"id", t.ID},
                       {"kind", t.Kind},
                       {"public_addr", t.PublicAddr},
                       {"local_addr", t.LocalAddr},
                       {"started_at", t.StartedAt}});
  }
  return {{"ok", me.OK},
          {"client_id", me.ClientID},
          {"client_name", me.ClientName},
          {"client_email", me.ClientEmail},
          {"last_seen_at", me.LastSeenAt},
          {"revoked", me.Revoked},
          {"tunnels", tunnels},
          {"error", me.Error}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const diag::MeResponse me = diag::DecodeMeResponse(body);
  std::string text;
  try {
    // Strict: a decoded text that is not UTF-8 throws here.
    text = encode(me).dump();
  } catch (const nlohmann::json::exception& e) {
    fuzz::Require(false, e.what());
  }
  fuzz::Require(diag::DecodeMeResponse(text) == me, "a decoded reply does not read back the same");
  return 0;
}
