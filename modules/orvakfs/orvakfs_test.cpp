/*
 * Checks that provisioning fills a configuration's file-system map and that cleanup empties it,
 * even after an entry has failed to load. Each test starts with a new map inside a new Config; a
 * Context made from that Config leads Provision to the map, and idOf reports which TestFS stands
 * behind a name.
 */
#include "modules/orvakfs/orvakfs.h"

#include <gtest/gtest.h>

#include "core/orvak.h"
#include "internal/filesystems/filesystems.h"

namespace orvak::modules::orvakfs {
namespace {

// A file system that opens nothing; its `id` tells instances apart.
struct TestFS final : Module, JSONModule<TestFS>, fs::FS {
  std::string id;
  static const json::Record<TestFS>& JsonFields() {
    static const json::Record<TestFS> r{json::Field("id", &TestFS::id, json::kOmitEmpty)};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"orvak.fs.orvakfs_test", [] { return std::make_unique<TestFS>(); }};
  }
  Result<std::unique_ptr<fs::File>> Open(std::string_view) const override { return Fail(Error::New("empty")); }
};

class FilesystemsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Register();
    RegisterModule<TestFS>();
  }
  void SetUp() override {
    cfg_ = std::make_shared<Config>();
    // Kept by the fixture as well as the Config, so that the tests look into the same map that
    // Provision writes to.
    map_ = std::make_shared<internal::filesystems::FileSystemMap>();
    cfg_->fileSystems = map_;
  }

  std::string idOf(std::string_view name) {
    auto [fsys, ok] = map_->Get(name);
    if (!ok) return "<none>";
    // A registered file system may sit inside a wrapperFs, which has to be opened before the cast
    // to TestFS can succeed; without a wrapper the pointer is cast directly.
    const auto* w = dynamic_cast<const internal::filesystems::wrapperFs*>(fsys.get());
    const auto* t = dynamic_cast<const TestFS*>(w ? w->wrapped().get() : fsys.get());
    return t ? t->id : "<other>";
  }

  std::shared_ptr<Config> cfg_;
  std::shared_ptr<internal::filesystems::FileSystemMap> map_;
};

TEST_F(FilesystemsTest, RegistersWhileProvisionedAndUnregistersAtCleanup) {
  Filesystems app;
  ASSERT_FALSE(
      app.DecodeModuleJSON(R"({"filesystems":[{"name":"site","file_system":{"backend":"orvakfs_test","id":"one"}},)"
                           R"({"name":"assets","file_system":{"backend":"orvakfs_test","id":"two"}}]})"));
  auto [ctx, cancel] = NewContextForConfig(Context(), cfg_);
  ASSERT_FALSE(app.Provision(ctx));
  EXPECT_EQ(idOf("site"), "one");
  EXPECT_EQ(idOf("assets"), "two");

  EXPECT_FALSE(app.Cleanup());
  EXPECT_EQ(idOf("site"), "<none>");
  EXPECT_EQ(idOf("assets"), "<none>");
  cancel(Error());
}

TEST_F(FilesystemsTest, AFailedEntryLeavesTheEarlierOnesToCleanup) {
  Filesystems app;
  ASSERT_FALSE(
      app.DecodeModuleJSON(R"({"filesystems":[{"name":"site","file_system":{"backend":"orvakfs_test","id":"one"}},)"
                           R"({"name":"bad","file_system":{"backend":"no_such_fs"}}]})"));
  auto [ctx, cancel] = NewContextForConfig(Context(), cfg_);
  Error err = app.Provision(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("loading file system module: ")) << err;
  // "site" was registered before "bad" failed, and the error does not undo it; that is left to the
  // step Cleanup runs.
  EXPECT_EQ(idOf("site"), "one");
  EXPECT_FALSE(app.Cleanup());
  EXPECT_EQ(idOf("site"), "<none>");
  cancel(Error());
}

}  // namespace
}  // namespace orvak::modules::orvakfs
