// The build stamp: the build passes TUNNEL_BUILD_VERSION, TUNNEL_MODULE_VERSION
// and TUNNEL_VCS_REVISION as compile definitions of this file.
#include "engine/version.h"

#ifndef TUNNEL_BUILD_VERSION
#define TUNNEL_BUILD_VERSION ""
#endif
#ifndef TUNNEL_VCS_REVISION
#define TUNNEL_VCS_REVISION ""
#endif

namespace engine {

std::string ResolveClientVersion(std::string_view buildVersion, const std::optional<BuildInfo>& info) {
  if (!buildVersion.empty()) {
    return std::string(buildVersion);
  }
  if (!info) {
    return "dev";
  }
  if (!info->moduleVersion.empty() && info->moduleVersion != "(devel)") {
    return info->moduleVersion;
  }
  for (const auto& [key, value] : info->settings) {
    if (key == "vcs.revision" && !value.empty()) {
      return "git-" + value.substr(0, 7);
    }
  }
  return "dev";
}

const std::string& ClientBinaryVersion() {
  // A function-local static: initialised exactly once, even with concurrent callers.
  static const std::string version = [] {
    std::optional<BuildInfo> info;
#ifdef TUNNEL_MODULE_VERSION
    info = BuildInfo{TUNNEL_MODULE_VERSION, {{"vcs.revision", TUNNEL_VCS_REVISION}}};
#endif
    return ResolveClientVersion(TUNNEL_BUILD_VERSION, info);
  }();
  return version;
}

}  // namespace engine
