// Client of the service's identity endpoint (/api/me): who this client is,
// whether its token is revoked, and which tunnels the server sees for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace diag {

// One tunnel the server has registered for the client.
struct MeTunnel {
  std::int64_t ID = 0;
  std::string Kind;
  std::string PublicAddr;
  std::string LocalAddr;
  std::int64_t StartedAt = 0;  // seconds since the Unix epoch
  bool operator==(const MeTunnel&) const = default;
};

struct MeResponse {
  bool OK = false;  // decoded, never consulted: the HTTP status decides
  std::string ClientID;
  std::string ClientName;
  std::string ClientEmail;
  std::int64_t LastSeenAt = 0;  // seconds since the Unix epoch; <= 0 means never
  bool Revoked = false;
  std::vector<MeTunnel> Tunnels;
  std::string Error;  // the server's explanation of a failed request
  bool operator==(const MeResponse&) const = default;
};

inline constexpr std::chrono::seconds kMeTimeout{8};
inline constexpr std::size_t kMeBodyLimit = 1 << 20;

// Decodes a reply leniently: keys match without regard to ASCII case, unknown
// keys are ignored, a value of the wrong type leaves its field zero while the
// other fields are still decoded, and a body that is not one JSON object gives
// a zero reply. Never fails.
MeResponse DecodeMeResponse(std::string_view body);

// GET <scheme>://<apex>/api/me with the token as bearer credentials. Never
// uses a proxy; insecure switches off certificate verification. An empty
// scheme means "https", a zero timeout 8 s (covering the whole exchange).
// Errors: "diag: apex is required", "diag: token is required",
// "diag: build request: ...", "diag: GET <url>: ..." (no response),
// "diag: /api/me returned <code>: <server error or reason phrase>".
base::Result<MeResponse> FetchMe(std::string_view apex, std::string_view token, bool insecure,
                                 std::string_view scheme = {}, std::chrono::nanoseconds timeout = {});

}  // namespace diag
