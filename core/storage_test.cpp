/*
 * Checks how the directory functions choose between environment variables, the user database and
 * the current directory, and that the process-wide autosave path changes only on reload. Each case
 * sets its variables through a ScopedEnv and compares the returned path; CaptureLog stands in for
 * the default logger where the presence or absence of a warning matters.
 */
#include "core/storage.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/test_env.h"

namespace orvak {
namespace {

using testing_env::ScopedEnv;

// Of the fields only the keys are kept, which is enough to tell that an error was attached.
struct Captured {
  Level level;
  std::string message;
  std::vector<std::string> keys;
};

class CaptureCore : public LogCore {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& e, const std::vector<LogField>&, const std::vector<LogField>& fields) override {
    std::lock_guard lock(mu);
    Captured c{e.level, std::string(e.message), {}};
    for (const auto& f : fields) c.keys.push_back(f.key);
    entries.push_back(std::move(c));
  }
  std::mutex mu;
  std::vector<Captured> entries;
};

// Routes the default logger into a capture for one scope.
class CaptureLog {
 public:
  // core_ is declared before old_ and so is built first; the initializer of old_ already uses it.
  CaptureLog() : core_(std::make_shared<CaptureCore>()), old_(SetDefaultLogger(Logger(core_))) {}
  ~CaptureLog() { SetDefaultLogger(old_); }
  const std::vector<Captured>& entries() const { return core_->entries; }

 private:
  std::shared_ptr<CaptureCore> core_;
  Logger old_;
};

struct DirCase {
  const char* xdg;  // null: unset
  const char* home;
  std::string want;
};

TEST(AppDataDir, FromEnvironment) {
  // A trailing slash must not double up, a relative path is kept relative, and an empty variable
  // falls through to the next choice just like an unset one.
  const DirCase cases[] = {
      {"/data", "/home/u", "/data/orvak"},
      {"/data/", nullptr, "/data/orvak"},
      {"rel", nullptr, "rel/orvak"},
      {"", "/home/u", "/home/u/.local/share/orvak"},
      {nullptr, "/home/u", "/home/u/.local/share/orvak"},
      {nullptr, nullptr, "./orvak"},
      {"", "", "./orvak"},
  };
  CaptureLog log;
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(AppDataDir(), c.want) << (c.xdg ? c.xdg : "<unset>") << " " << (c.home ? c.home : "<unset>");
  }
  // Holds for the "./orvak" rows too: unlike AppConfigDir, AppDataDir falls back without a
  // warning.
  EXPECT_TRUE(log.entries().empty());
}

TEST(AppConfigDir, FromEnvironment) {
  const DirCase cases[] = {
      {"/cfg", "/home/u", "/cfg/orvak"},
      {"/cfg//", nullptr, "/cfg/orvak"},
      {"", "/home/u", "/home/u/.config/orvak"},
      {nullptr, "/home/u/", "/home/u/.config/orvak"},
  };
  // Every row has at least one usable variable, so no warning may appear.
  CaptureLog log;
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(AppConfigDir(), c.want) << (c.xdg ? c.xdg : "<unset>") << " " << (c.home ? c.home : "<unset>");
  }
  EXPECT_TRUE(log.entries().empty());
}

TEST(AppConfigDir, UndeterminedWarnsAndFallsBack) {
  // The cast gives both list elements the type const char*; the list's type could not be deduced
  // from nullptr and "" alone.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    CaptureLog log;
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", "");
    env.Set("HOME", home);
    EXPECT_EQ(AppConfigDir(), "./orvak");
    ASSERT_EQ(log.entries().size(), 1u);
    const Captured& e = log.entries()[0];
    EXPECT_EQ(e.level, Level::kWarn);
    EXPECT_EQ(e.message, "unable to determine directory for user configuration; falling back to current directory");
    EXPECT_EQ(e.keys, std::vector<std::string>{"error"});
  }
}

// Asks the user database separately, so the expected value does not come from the code under test.
// It is empty when there is no entry, and HomeDir must then give ".".
std::string PasswdHome() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(HomeDir, FromHomeElseUserDatabase) {
  {
    ScopedEnv env;
    env.Set("HOME", "/home/someone");
    EXPECT_EQ(homeDirUnsafe(), "/home/someone");
    EXPECT_EQ(HomeDir(), "/home/someone");
  }
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env;
    env.Set("HOME", home);
    const std::string want = PasswdHome();
    EXPECT_EQ(homeDirUnsafe(), want);
    EXPECT_EQ(HomeDir(), want.empty() ? "." : want);
  }
}

TEST(ConfigAutosavePath, RecomputedOnlyOnReload) {
  {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", "/first");
    ReloadDirectories();
    EXPECT_EQ(ConfigAutosavePath(), "/first/orvak/autosave.json");

    env.Set("XDG_CONFIG_HOME", "/second");
    // The variable has changed, but the remembered path must hold until the reload.
    EXPECT_EQ(ConfigAutosavePath(), "/first/orvak/autosave.json");
    ReloadDirectories();
    EXPECT_EQ(ConfigAutosavePath(), "/second/orvak/autosave.json");
  }
  // Runs after the ScopedEnv is gone, so the process-wide values no longer come from this test's
  // "/second".
  ReloadDirectories();
}

}  // namespace
}  // namespace orvak
