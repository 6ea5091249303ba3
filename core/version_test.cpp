#include "core/version.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "core/test_env.h"

namespace orvak {
namespace {

using testing_env::ScopedEnv;

constexpr const char* kRev = "0123abcd4567ef890123abcd4567ef890123abcd";

BuildModule Core(std::string version, std::string sum = "") {
  return {std::string(kCoreModulePath), std::move(version), std::move(sum), std::nullopt};
}

BuildInfo WithDeps(std::vector<BuildModule> deps, std::map<std::string, std::string> settings = {}) {
  BuildInfo info;
  info.main = {std::string(kCoreModulePath), "(devel)", "", std::nullopt};
  info.deps = std::move(deps);
  info.settings = std::move(settings);
  return info;
}

BuildModule Replaced(BuildModule m, std::string path, std::string version, std::string sum) {
  m.replace = BuildModule::Replacement{std::move(path), std::move(version), std::move(sum)};
  return m;
}

// Zone names come from the local zone only when its offset matches, so the
// zone is pinned for the whole table.
class VersionTest : public ::testing::Test {
 protected:
  void SetTZ(const char* tz) {
    env_.emplace();
    env_->Set("TZ", tz);
    ::tzset();
  }
  void TearDown() override {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

TEST_F(VersionTest, Table) {
  SetTZ("EST5");
  const BuildModule other{"example.com/other", "v1.0.0", "h1:other", std::nullopt};
  struct Case {
    const char* name;
    std::optional<BuildInfo> info;
    std::string custom;
    std::string simple;
    std::string full;
  } cases[] = {
      {"no record", std::nullopt, "", "unknown", "unknown"},
      {"no record, custom", std::nullopt, "v9-custom", "v9-custom", "v9-custom"},
      {"core with sum", WithDeps({other, Core("v2.7.0", "h1:abc=")}), "", "v2.7.0", "v2.7.0 h1:abc="},
      {"core without sum", WithDeps({Core("v2.7.0")}), "", "v2.7.0", "v2.7.0"},
      {"first core record wins", WithDeps({Core("v2.7.0"), Core("v3.0.0")}), "", "v2.7.0", "v2.7.0"},
      {"replaced with version and sum",
       WithDeps({Replaced(Core("v2.7.0", "h1:abc="), "../fork", "v2.7.1", "h1:def=")}), "", "v2.7.1_custom",
       "v2.7.0 h1:abc= => ../fork@v2.7.1 h1:def="},
      {"replaced by a path", WithDeps({Replaced(Core("v2.7.0", "h1:abc="), "../local", "", "")}), "", "v2.7.0",
       "v2.7.0 h1:abc= => ../local"},
      {"core found, custom prefixes full", WithDeps({Core("v2.7.0", "h1:abc=")}), "cv", "v2.7.0",
       "cv v2.7.0 h1:abc="},
      {"core in devel", WithDeps({Core("(devel)")}), "", "unknown", "(devel)"},
      {"core in devel, custom", WithDeps({Core("(devel)")}), "cv", "cv", "cv (devel)"},
      {"core record found: vcs ignored", WithDeps({Core("v2.7.0")}, {{"vcs.revision", kRev}}), "", "v2.7.0",
       "v2.7.0"},
      {"revision, time, modified",
       WithDeps({other}, {{"vcs.revision", kRev}, {"vcs.time", "2024-03-05T14:07:09Z"}, {"vcs.modified", "true"}}),
       "", "0123abcd-20240305", std::string(kRev) + "+modified (05 Mar 24 14:07 UTC)"},
      {"revision, time, clean tree",
       WithDeps({}, {{"vcs.revision", kRev}, {"vcs.time", "2024-03-05T14:07:09Z"}, {"vcs.modified", "false"}}), "",
       "0123abcd-20240305", std::string(kRev) + " (05 Mar 24 14:07 UTC)"},
      {"revision, custom",
       WithDeps({}, {{"vcs.revision", kRev}, {"vcs.time", "2024-03-05T14:07:09.123Z"}, {"vcs.modified", "1"}}),
       "cv", "0123abcd-20240305", "cv " + std::string(kRev) + "+modified (05 Mar 24 14:07 UTC)"},
      {"time keeps its own zone",
       WithDeps({}, {{"vcs.revision", kRev}, {"vcs.time", "2024-03-05T23:30:00+02:00"}}), "",
       "0123abcd-20240305", std::string(kRev) + " (05 Mar 24 23:30 +0200)"},
      {"local zone with the same offset gives its name",
       WithDeps({}, {{"vcs.revision", kRev}, {"vcs.time", "2024-12-31T19:45:00-05:00"}}), "",
       "0123abcd-20241231", std::string(kRev) + " (31 Dec 24 19:45 EST)"},
      {"no time", WithDeps({}, {{"vcs.revision", kRev}, {"vcs.modified", "yes"}}), "", "0123abcd",
       std::string(kRev) + " (01 Jan 01 00:00 UTC)"},
      {"unreadable time", WithDeps({}, {{"vcs.revision", kRev}, {"vcs.time", "2024-02-30T00:00:00Z"}}), "",
       "0123abcd", std::string(kRev) + " (01 Jan 01 00:00 UTC)"},
      {"odd-length hex is kept whole",
       WithDeps({}, {{"vcs.revision", "abcdef123"}, {"vcs.time", "2024-03-05T14:07:09Z"}}), "",
       "abcdef123-20240305", "abcdef123 (05 Mar 24 14:07 UTC)"},
      {"short hex is kept whole", WithDeps({}, {{"vcs.revision", "abcd"}}), "", "abcd",
       "abcd (01 Jan 01 00:00 UTC)"},
      {"non-hex revision", WithDeps({}, {{"vcs.revision", "feature-branch-1"}}), "", "feature-branch-1",
       "feature-branch-1 (01 Jan 01 00:00 UTC)"},
      {"record without anything", WithDeps({other}), "", "unknown", "unknown"},
      {"record without anything, custom", WithDeps({}), "cv", "cv", "cv"},
  };
  for (const auto& c : cases) {
    VersionInfo v = VersionFrom(c.info ? &*c.info : nullptr, c.custom);
    EXPECT_EQ(v.simple, c.simple) << c.name;
    EXPECT_EQ(v.full, c.full) << c.name;
  }
}

TEST(Version, TestBinaryCarriesNoBuildRecord) {
  EXPECT_EQ(ReadBuildInfo(), nullptr);
  VersionInfo v = Version();
  const std::string want(CustomVersion().empty() ? "unknown" : CustomVersion());
  EXPECT_EQ(v.simple, want);
  EXPECT_EQ(v.full, want);
}

}  // namespace
}  // namespace orvak
