/*
 * Pins which source a client version string comes from and how the running binary reports its own.
 * The table walks the order of preference: an explicit build version, then a real module version,
 * then a shortened revision, and "dev" when none is left. The second test can't know how its own
 * binary was built, so it checks just shape and identity.
 */
#include "engine/version.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ResolveClientVersion, Precedence) {
  const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string name;
    std::string buildVersion;
    std::optional<BuildInfo> info;
    std::string want;
  };
  const Case cases[] = {
      {"build version wins", "1.2.3", BuildInfo{"v9.9.9", {{"vcs.revision", rev40}}}, "1.2.3"},
      {"build version without build info", "1.2.3", std::nullopt, "1.2.3"},
      {"no build info", "", std::nullopt, "dev"},
      {"module version", "", BuildInfo{"v0.4.1", {{"vcs.revision", rev40}}}, "v0.4.1"},
      {"development build with revision", "", BuildInfo{"(devel)", {{"vcs.revision", rev40}}}, "git-0123456"},
      {"empty module version", "", BuildInfo{"", {{"vcs.revision", rev40}}}, "git-0123456"},
      {"short revision kept whole", "", BuildInfo{"(devel)", {{"vcs.revision", "abc"}}}, "git-abc"},
      {"seven characters", "", BuildInfo{"(devel)", {{"vcs.revision", "abcdefg"}}}, "git-abcdefg"},
      {"first non-empty revision", "",
       BuildInfo{"(devel)", {{"vcs.time", "x"}, {"vcs.revision", ""}, {"vcs.revision", "fedcba987"}}}, "git-fedcba9"},
      {"no revision", "", BuildInfo{"(devel)", {{"vcs.modified", "true"}}}, "dev"},
      {"empty revision", "", BuildInfo{"(devel)", {{"vcs.revision", ""}}}, "dev"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ResolveClientVersion(tc.buildVersion, tc.info), tc.want);
  }
}

TEST(ClientBinaryVersion, StampedOnceAndNeverEmpty) {
  const auto& v = ClientBinaryVersion();
  EXPECT_FALSE(v.empty());
  // Equal addresses show that both calls hand out one stored string.
  EXPECT_EQ(&ClientBinaryVersion(), &v);
  if (v.starts_with("git-")) {
    // Four characters of "git-" and seven of the revision make 11; a version from another source
    // skips this check.
    EXPECT_EQ(v.size(), 11u) << "a revision is cut to seven characters: " << v;
  }
}

}  // namespace
}  // namespace engine
