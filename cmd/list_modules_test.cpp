#include "cmd/list_modules.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/value.h"

namespace acme::storage {
// A module type as a plug-in outside the system's namespace would declare it.
struct Bucket final : orvak::Module {
  orvak::ModuleInfo OrvakModule() const override {
    return {"orvak.storage.bucket", [] { return std::make_unique<Bucket>(); }};
  }
};
}  // namespace acme::storage

namespace orvak::orvakcmd {
namespace {

struct Local final : Module {
  ModuleInfo OrvakModule() const override {
    return {"test.local", [] { return std::make_unique<Local>(); }};
  }
};

TEST(PackagePathTest, FromTypeNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"orvak::modules::filestorage::FileStorage", "orvak.dev/orvak/modules/filestorage"},
      {"orvak::Thing", "orvak.dev/orvak"},
      {"orvak::a::(anonymous namespace)::T", "orvak.dev/orvak/a"},
      {"acme::storage::Bucket", "acme/storage"},
      {"acme::Box<orvak::x::Y, std::map<int, int> >", "acme"},
      {"acme::Outer<orvak::z::W>::Inner", "acme/Outer"},
      {"Global", ""},
      {"(anonymous namespace)::Hidden", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PackagePathFromTypeName(c.name), c.want) << c.name;
}

TEST(PackagePathTest, FromDynamicType) {
  Local local;
  acme::storage::Bucket bucket;
  const Module& as_base = bucket;
  EXPECT_EQ(PackagePathOf(local), "orvak.dev/orvak/orvakcmd");
  EXPECT_EQ(PackagePathOf(as_base), "acme/storage");
}

BuildInfo SampleBuild() {
  BuildInfo info;
  info.main = {.path = "orvak.dev/orvak", .version = "(devel)", .sum = "", .replace = std::nullopt};
  info.deps = {
      {.path = "acme",
       .version = "v1.2.0",
       .sum = "h1:abc",
       .replace = BuildModule::Replacement{"../acme-fork", "", ""}},
      {.path = "acme/storage", .version = "v2.0.0", .sum = "", .replace = std::nullopt},
  };
  return info;
}

TEST(ClassifyModulesTest, GroupsAndRecords) {
  const ModuleGroups g = ClassifyModules(
      SampleBuild(), {
                         {.id = "a.std", .package_path = "orvak.dev/orvak/modules/x", .err = {}},
                         {.id = "b.deep", .package_path = "acme/storage/s3", .err = {}},
                         {.id = "c.shallow", .package_path = "acme/other", .err = {}},
                         {.id = "d.lookalike", .package_path = "acmeish/x", .err = {}},
                         {.id = "e.core_lookalike", .package_path = "orvak.dev/orvakplus/y", .err = {}},
                         {.id = "f.broken", .package_path = "", .err = Errorf("module not registered: f.broken")},
                     });
  ASSERT_EQ(g.standard.size(), 1u);
  EXPECT_EQ(g.standard[0].orvakModuleID, "a.std");
  ASSERT_TRUE(g.standard[0].moduleRecord);
  EXPECT_EQ(g.standard[0].moduleRecord->path, "orvak.dev/orvak");

  ASSERT_EQ(g.nonstandard.size(), 4u);
  // The longest matching module wins; prefixes match whole path elements.
  EXPECT_EQ(g.nonstandard[0].moduleRecord->path, "acme/storage");
  EXPECT_EQ(g.nonstandard[1].moduleRecord->path, "acme");
  EXPECT_FALSE(g.nonstandard[2].moduleRecord);
  EXPECT_EQ(g.nonstandard[3].orvakModuleID, "e.core_lookalike");
  EXPECT_FALSE(g.nonstandard[3].moduleRecord);

  ASSERT_EQ(g.unknown.size(), 1u);
  EXPECT_EQ(g.unknown[0].err.message(), "module not registered: f.broken");
  EXPECT_FALSE(g.unknown[0].moduleRecord);
}

ModuleGroups Groups(size_t standard, size_t nonstandard, size_t unknown) {
  BuildModule core{.path = "orvak.dev/orvak", .version = "(devel)", .sum = "", .replace = std::nullopt};
  BuildModule acme{.path = "acme", .version = "v1.2.0", .sum = "",
                   .replace = BuildModule::Replacement{"../acme-fork", "", ""}};
  ModuleGroups g;
  for (size_t i = 0; i < standard; ++i) g.standard.push_back({fmt::format("std.m{}", i), core, {}});
  for (size_t i = 0; i < nonstandard; ++i) g.nonstandard.push_back({fmt::format("ext.m{}", i), acme, {}});
  for (size_t i = 0; i < unknown; ++i) g.unknown.push_back({fmt::format("unk.m{}", i), std::nullopt, Errorf("boom")});
  return g;
}

TEST(PrintModuleGroupsTest, Layout) {
  struct Case {
    const char* name;
    ModuleGroups groups;
    ListModulesOptions options;
    std::string want;
  } cases[] = {
      {"only standard", Groups(2, 0, 0), {}, "std.m0\nstd.m1\n\n  Standard modules: 2\n"},
      {"only standard, skipped", Groups(2, 0, 0), {.skip_standard = true}, ""},
      {"no modules at all", Groups(0, 0, 0), {}, "\n  Standard modules: 0\n"},
      {"versions and packages", Groups(1, 1, 0), {.packages = true, .versions = true},
       "std.m0 (devel) orvak.dev/orvak\n\n  Standard modules: 1\n\n"
       "ext.m0 v1.2.0 acme => ../acme-fork\n\n  Non-standard modules: 1\n"},
      {"non-standard only, standard skipped", Groups(1, 1, 0), {.versions = true, .skip_standard = true},
       "ext.m0 v1.2.0\n\n  Non-standard modules: 1\n"},
      {"unknown after standard", Groups(1, 0, 1), {.packages = true},
       "std.m0 orvak.dev/orvak\n\n  Standard modules: 1\n\nunk.m0 [boom]\n\n  Unknown modules: 1\n"},
      {"unknown after skipped standard and non-standard", Groups(1, 1, 1), {.skip_standard = true},
       "ext.m0\n\n  Non-standard modules: 1\n\nunk.m0 [boom]\n\n  Unknown modules: 1\n"},
      {"unknown alone", Groups(1, 0, 1), {.skip_standard = true}, "unk.m0 [boom]\n\n  Unknown modules: 1\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    PrintModuleGroups(out, c.groups, c.options);
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(ModuleGroupsJSONTest, EntriesInGroupOrder) {
  ModuleGroups g = Groups(1, 1, 1);
  Result<std::string> text = ModuleGroupsJSON(g, false);
  ASSERT_TRUE(text) << text.error();
  const std::string want = R"json([
  {
    "module_name": "std.m0",
    "module_type": "standard",
    "version": "(devel)",
    "package_url": "orvak.dev/orvak"
  },
  {
    "module_name": "ext.m0",
    "module_type": "non-standard",
    "version": "v1.2.0",
    "package_url": "acme"
  },
  {
    "module_name": "unk.m0",
    "module_type": "unknown"
  }
])json";
  EXPECT_EQ(*text, want);

  text = ModuleGroupsJSON(Groups(3, 0, 0), true);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "[]");
}

TEST(FormatBuildInfoTest, OneItemPerLine) {
  BuildInfo info = SampleBuild();
  info.settings = {{"vcs.revision", "0123abcd"}, {"vcs.modified", "true"}, {"note", "two words"}};
  EXPECT_EQ(FormatBuildInfo(info, "gcc 12.2.0", kMainPackagePath),
            "toolchain\tgcc 12.2.0\n"
            "path\torvak.dev/orvak/cmd/orvak\n"
            "mod\torvak.dev/orvak\t(devel)\n"
            "dep\tacme\tv1.2.0\th1:abc\n"
            "=>\t../acme-fork\n"
            "dep\tacme/storage\tv2.0.0\n"
            "build\tnote=\"two words\"\n"
            "build\tvcs.modified=true\n"
            "build\tvcs.revision=0123abcd\n");
}

}  // namespace
}  // namespace orvak::orvakcmd
