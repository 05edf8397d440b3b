// The client's build version, sent to the server in the handshake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

// What the build stamped into the executable.
struct BuildInfo {
  std::string moduleVersion{};                                  // "(devel)" for a build without a version
  std::vector<std::pair<std::string, std::string>> settings{};  // e.g. {"vcs.revision", "<commit>"}
};

// The version text by precedence: buildVersion when set; else "dev" without
// build information; else the module version unless it is empty or "(devel)";
// else "git-" and the first 7 characters of the first non-empty "vcs.revision";
// else "dev". Never empty.
std::string ResolveClientVersion(std::string_view buildVersion, const std::optional<BuildInfo>& info);

// ResolveClientVersion over this executable's stamp, computed once per process.
const std::string& ClientBinaryVersion();

}  // namespace engine
