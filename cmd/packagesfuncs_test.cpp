#include "cmd/packagesfuncs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::orvakcmd {
namespace {

using ::testing::HasSubstr;

TEST(SplitModuleTest, Table) {
  struct Case {
    std::string arg, path, version, error;
  } cases[] = {
      {"example.com/a", "example.com/a", "", ""},
      {"example.com/a@v1.2.3", "example.com/a", "v1.2.3", ""},
      // The last at sign splits: paths may hold one.
      {"example.com/u@x/a@v2", "example.com/u@x/a", "v2", ""},
      {"example.com/a@", "example.com/a", "", ""},
      {"@v1", "", "", "module name is required"},
      {"", "", "", "module name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = splitModule(c.arg);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->version, c.version);
  }
}

moduleInfo Mod(std::string id, std::string path, std::string version, std::string replaced_by = {}) {
  moduleInfo m;
  m.orvakModuleID = std::move(id);
  BuildModule r;
  r.path = std::move(path);
  r.version = std::move(version);
  if (!replaced_by.empty()) r.replace = BuildModule::Replacement{replaced_by, "", ""};
  m.moduleRecord = r;
  return m;
}

TEST(PluginPackagesTest, OneEntryPerSourceModuleAndReplacementsRefused) {
  auto set = getPluginPackages({Mod("http.handlers.a", "example.com/plug", "v1.0.0"),
                                Mod("http.handlers.b", "example.com/plug", "v1.0.0"),
                                Mod("dns.providers.x", "example.com/dns", "")});
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ(set->at("example.com/plug").Version, "v1.0.0");
  EXPECT_EQ(set->at("example.com/dns").Path, "example.com/dns");

  auto replaced = getPluginPackages({Mod("http.handlers.a", "example.com/plug", "v1", "../local/plug")});
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().message(), HasSubstr("example.com/plug => ../local/plug"));

  moduleInfo orphan;
  orphan.orvakModuleID = "http.handlers.orphan";
  auto no_record = getPluginPackages({orphan});
  ASSERT_FALSE(no_record);
  EXPECT_THAT(no_record.error().message(), HasSubstr("http.handlers.orphan"));
}

TEST(PackageSetTest, AddAndRemove) {
  const PackageSet base{{"example.com/a", {"v1", "example.com/a"}}};
  struct Case {
    bool add;
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> want_p;  // the p values after the change
  } cases[] = {
      {true, {"example.com/a"}, "package is already added", {}},
      {true, {"example.com/a@v1"}, "package is already added", {}},
      {true, {"example.com/a@v2"}, "", {"example.com/a@v2"}},
      {true, {"example.com/b", "example.com/c@v3"}, "", {"example.com/a@v1", "example.com/b", "example.com/c@v3"}},
      {true, {"@v1"}, "invalid module name: module name is required", {}},
      {false, {"example.com/b"}, "package is not added", {}},
      {false, {"example.com/a@v9"}, "", {}},
      {false, {"@"}, "invalid module name: module name is required", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PackageSet set = base;
    Error err = c.add ? addPackages(set, c.args) : removePackages(set, c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    const http::Values q = buildQuery(set);
    const auto* p = q.All("p");
    EXPECT_EQ(p ? *p : std::vector<std::string>{}, c.want_p);
  }
}

TEST(BuildQueryTest, PlatformFirstAndNoPackagesWithoutPlugins) {
  EXPECT_EQ(buildQuery({}).Encode(), "arch=amd64&os=linux");
  const PackageSet set{{"example.com/b", {"", "example.com/b"}}, {"example.com/a", {"v1", "example.com/a"}}};
  EXPECT_EQ(buildQuery(set).Encode(), "arch=amd64&os=linux&p=example.com%2Fa%40v1&p=example.com%2Fb");
}

TEST(DownloadServerTest, DefaultAndSetting) {
  const std::string env(kDownloadServerEnv);
  struct Case {
    const char* value;  // null: unset
    std::string want;   // the URL, or part of the error
    bool error;
  } cases[] = {
      {nullptr, "https://orvak.dev/api/download", false},
      {"", "https://orvak.dev/api/download", false},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/api/download", false},
      {"https://builds.test/some/path?x=1", "https://builds.test/api/download", false},
      {"http://127.0.0.1:8080", "must be an https:// URL", true},
      {"127.0.0.1:8080", "must be an https:// URL", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv(env.c_str(), c.value, 1);
    } else {
      ::unsetenv(env.c_str());
    }
    auto got = downloadServer();
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->String(), c.want);
    }
  }
  ::unsetenv(env.c_str());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/packagesfuncs_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  size_t Entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
  }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WriteBinaryTest, KeepsTheOldModeExactlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string exe = dir / "orvak";
  for (mode_t mode : {mode_t{0755}, mode_t{0700}, mode_t{0775}}) {
    SCOPED_TRACE(mode);
    std::ofstream(exe) << "old";
    ASSERT_FALSE(writeOrvakBinary(exe, "#!/bin/sh\necho new\n", mode));
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(Slurp(exe), "#!/bin/sh\necho new\n");
    EXPECT_EQ(dir.Entries(), 1u);
  }
}

TEST(WriteBinaryTest, UnwritableDirectoryLeavesTheExecutable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  const std::string exe = dir / "orvak";
  std::ofstream(exe) << "old";
  ::chmod((dir / "").c_str(), 0500);
  Error err = writeOrvakBinary(exe, "new", 0755);
  ::chmod((dir / "").c_str(), 0700);
  EXPECT_THAT(err.message(), HasSubstr("unable to open destination file: "));
  EXPECT_EQ(Slurp(exe), "old");
}

TEST(ChildTest, FailingChecksAreErrors) {
  TempDir dir;
  const std::string ok = dir / "ok";
  const std::string bad = dir / "bad";
  std::ofstream(ok) << "#!/bin/sh\nexit 0\n";
  std::ofstream(bad) << "#!/bin/sh\nexit 3\n";
  ::chmod(ok.c_str(), 0755);
  ::chmod(bad.c_str(), 0755);
  EXPECT_FALSE(listModules(ok));
  EXPECT_FALSE(showVersion(ok));
  EXPECT_EQ(listModules(bad).message(), "exit status 3");
  EXPECT_THAT(showVersion(dir / "missing").message(), HasSubstr("missing"));
}

}  // namespace
}  // namespace orvak::orvakcmd
