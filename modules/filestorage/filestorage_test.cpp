/*
 * Runs the file storage module as a configuration would: loaded by its ID from JSON, chosen as the
 * storage of a whole configuration, and parsed from Orvakfile text. The storage tests work in
 * temporary directories and compare the storage's String() to see which root is in use. Some tests
 * change state shared by the whole process, such as the module registry, the default storage and
 * the exit function, so the exit test has to stay last.
 */
#include "modules/filestorage/filestorage.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/orvak.h"
#include "core/storage.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/fs/fs.h"
#include "tolvane/config.h"
#include "tolvane/filestorage.h"

namespace orvak::modules::filestorage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Each instance makes its own directory and deletes it with all its contents when it goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsmodule-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FileSystemModuleTest : public ::testing::Test {
 protected:
  // The module must be registered before any test can load it by ID or name.
  static void SetUpTestSuite() { Register(); }

  // Loads the module and converts it as a configuration would. On failure it records the error and
  // returns null, so callers assert on the result first. The context and the module handle end
  // with this call; the returned storage is shared and lives on.
  std::shared_ptr<tolvane::Storage> Load(std::string_view json) {
    Context ctx;
    auto mod = ctx.LoadModuleByID("orvak.storage.file_system", json);
    if (!mod) {
      ADD_FAILURE() << mod.error();
      return nullptr;
    }
    auto* conv = dynamic_cast<StorageConverter*>(mod->get());
    if (!conv) {
      ADD_FAILURE() << "not a StorageConverter";
      return nullptr;
    }
    auto st = conv->TolvaneStorage();
    EXPECT_TRUE(st);
    return st ? *st : nullptr;
  }
};

TEST_F(FileSystemModuleTest, StoresUnderItsRoot) {
  TempDir dir;
  // Doubled braces are fmt's way of writing literal ones; only the inner {} takes the path.
  auto s = Load(fmt::format(R"({{"root":"{}"}})", dir.path()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), "FileStorage:" + dir.path());
  const auto& ctx = async::BackgroundContext();

  for (const char* k : {"certificates/ca/a.com/a.com.crt", "certificates/ca/a.com/a.com.key", "last_clean.json"}) {
    // Each key is stored with its own name as the value.
    ASSERT_FALSE(s->Store(ctx, k, k));
  }
  ASSERT_FALSE(s->Store(ctx, "last_clean.json", "replaced"));
  // Reads the file directly, which shows that a key is a path below the root and that a second
  // Store replaces the first value.
  std::ifstream in(dir.path() + "/last_clean.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "replaced");

  struct ListCase {
    std::string_view prefix;
    bool recursive;
    std::vector<std::string> want;
  } lists[] = {
      {"", false, {"certificates", "last_clean.json"}},
      {"certificates", true, {"certificates/ca", "certificates/ca/a.com", "certificates/ca/a.com/a.com.crt",
                              "certificates/ca/a.com/a.com.key"}},
      {"certificates/ca", false, {"certificates/ca/a.com"}},
  };
  // Without recursion only the direct children are listed; with it, directories appear as well as
  // files. The vectors are compared whole, so the order counts too.
  for (const auto& c : lists) {
    auto keys = s->List(ctx, c.prefix, c.recursive);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, c.want) << c.prefix;
  }

  auto info = s->Stat(ctx, "last_clean.json");
  ASSERT_TRUE(info);
  // "replaced" is eight bytes long.
  EXPECT_EQ(info->Size, 8);
  EXPECT_TRUE(info->IsTerminal);
  EXPECT_TRUE(s->Exists(ctx, "certificates/ca"));
  // Deleting a key that is a directory must take everything below it along, as the next checks
  // show.
  ASSERT_FALSE(s->Delete(ctx, "certificates/ca"));
  EXPECT_FALSE(s->Exists(ctx, "certificates/ca/a.com/a.com.crt"));
  auto gone = s->Load(ctx, "certificates/ca/a.com/a.com.crt");
  ASSERT_FALSE(gone);
  // A missing key must be recognizable by its error kind, so callers need not compare the message.
  EXPECT_TRUE(gone.error().Is(fs::kNotExist));
}

TEST_F(FileSystemModuleTest, RootIsTakenAsGiven) {
  auto s = Load("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), "FileStorage:");
  // With an empty root the file name is the key itself, a relative path. Nothing is stored here,
  // so the working directory stays untouched.
  EXPECT_EQ(dynamic_cast<tolvane::FileStorage&>(*s).Filename("k"), "k");

  Context ctx;
  // A misspelled member must fail the load rather than be dropped, which would leave the root
  // empty.
  auto bad = ctx.LoadModuleByID("orvak.storage.file_system", R"({"path":"/x"})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("unknown field"));
}

// The configuration's storage becomes the certificate manager's default; a
// failed load puts the running configuration's back.
TEST_F(FileSystemModuleTest, ConfigurationsChooseTheDefaultStorage) {
  TempDir data, first, second;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", data.path().c_str(), 1);
  // Has to follow the two setenv calls, so that the data directory expected at the end of this
  // test lies under `data`.
  ReloadDirectories();
  // Members without the outer braces, spliced into each configuration below. They disable the
  // admin endpoint and keep the configuration from being persisted. As a format argument the text
  // needs no doubled braces.
  constexpr std::string_view kQuiet = R"("admin":{"disabled":true,"config":{"persist":false}})";

  ASSERT_FALSE(orvak::Load(fmt::format(R"({{{},"storage":{{"module":"file_system","root":"{}"}}}})", kQuiet,
                                       first.path()),
                           true));
  // Both the process-wide default and the active context must use the configured root.
  EXPECT_EQ(tolvane::DefaultStorage()->String(), "FileStorage:" + first.path());
  ASSERT_TRUE(ActiveContext().Storage());
  EXPECT_EQ(ActiveContext().Storage()->String(), "FileStorage:" + first.path());

  // The storage part is valid and names `second`, but the unknown app fails the load. The default
  // must still be `first`.
  Error err = orvak::Load(fmt::format(R"({{{},"storage":{{"module":"file_system","root":"{}"}},"apps":{{"no_such_app":{{}}}}}})",
                                      kQuiet, second.path()),
                          true);
  ASSERT_TRUE(err);
  EXPECT_EQ(tolvane::DefaultStorage()->String(), "FileStorage:" + first.path());

  // Here the storage module itself fails, on an unknown member, and the message must say which
  // step failed.
  err = orvak::Load(fmt::format(R"({{{},"storage":{{"module":"file_system","root":"{}","bogus":1}}}})", kQuiet,
                                second.path()),
                    true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("loading storage module: "));
  EXPECT_EQ(tolvane::DefaultStorage()->String(), "FileStorage:" + first.path());

  // Without the member: the file storage in the data directory.
  ASSERT_FALSE(orvak::Load(fmt::format("{{{}}}", kQuiet), true));
  EXPECT_EQ(tolvane::DefaultStorage()->String(), "FileStorage:" + data.path() + "/orvak");
  // Compares the pointers: it must be the same object, not another storage with an equal path.
  EXPECT_EQ(tolvane::DefaultStorage(), DefaultStorage());
  ASSERT_FALSE(Stop());
}

TEST(FileStorageOrvakfileTest, Forms) {
  struct Case {
    std::string input;
    std::string root;   // on success
    std::string error;  // the whole message; empty: success
  } cases[] = {
      {"file_system /var/lib/orvak", "/var/lib/orvak", ""},
      {"file_system {\n\troot /srv/data\n}", "/srv/data", ""},
      {"file_system", "", "missing root path (to use default, omit storage config entirely), at Testfile:1"},
      {"file_system {\n}", "", "missing root path (to use default, omit storage config entirely), at Testfile:2"},
      {"file_system /a /b", "", "wrong argument count or unexpected line ending after '/b', at Testfile:1"},
      {"file_system /a {\n\troot /b\n}", "", "root already set, at Testfile:2"},
      {"file_system {\n\troot\n}", "", "wrong argument count or unexpected line ending after 'root', at Testfile:2"},
      {"file_system {\n\troot /a /b\n}", "",
       "wrong argument count or unexpected line ending after '/b', at Testfile:2"},
      {"file_system {\n\tpath /a\n}", "", "unrecognized parameter 'path', at Testfile:2"},
      {"", "", "expected tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<orvakconfig::orvakfile::Token> tokens;
    // Empty input skips the lexer, so the dispenser holds no tokens and the error has no file or
    // line to name.
    if (!c.input.empty()) {
      auto lexed = orvakconfig::orvakfile::Tokenize(c.input, "Testfile");
      ASSERT_TRUE(lexed) << lexed.error();
      tokens = std::move(*lexed);
    }
    orvakconfig::orvakfile::Dispenser d(std::move(tokens));
    // A fresh module for each case, since a root left from the case before would cause "root
    // already set".
    FileStorage fs;
    Error err = fs.UnmarshalOrvakfile(d);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(fs.root, c.root);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

// -1 means the exit function has not been called yet. It is atomic because the call may come from
// another thread while the test polls.
std::atomic<int> g_exit_code{-1};

// Last: the exit routine runs once per process.
TEST_F(FileSystemModuleTest, TheExitRoutineReleasesRecordedLocks) {
  TempDir dir;
  auto s = std::make_shared<tolvane::FileStorage>(dir.path());
  // This lock goes through acquireLock, which records its name; the next one is taken directly on
  // the storage and is not recorded. Only the first should be released at exit.
  ASSERT_FALSE(tolvane::acquireLock(async::BackgroundContext(), s, "issue_cert_a.com"));
  ASSERT_FALSE(s->Lock(async::BackgroundContext(), "stek_check"));  // not through the registry
  // Must be in place before exitProcess runs, so that the exit code is stored instead of ending
  // the test process.
  SetProcessExitFuncForTest([](int code) { g_exit_code = code; });
  exitProcess(Context(), nullptr);
  // Waits at most about 2 s (200 times 10 ms). If the exit function never runs, the code is still
  // -1 and the next check fails.
  for (int i = 0; i < 200 && g_exit_code < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(s->lockFilename("issue_cert_a.com")));
  // The lock taken directly keeps its file, so the exit routine does not simply clear every lock
  // in the storage.
  EXPECT_TRUE(std::filesystem::exists(s->lockFilename("stek_check")));
  EXPECT_TRUE(tolvane::OwnLockNames().empty());
}

}  // namespace
}  // namespace orvak::modules::filestorage
