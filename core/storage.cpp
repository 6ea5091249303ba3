/*
 * Works out the user's home, configuration and data directories from environment variables, where
 * an empty variable counts the same as an unset one. On top of that it keeps two process-wide
 * values, the autosave path and the default storage. Both are filled on first use under one mutex
 * and then stay as they are, even if the environment changes, until ReloadDirectories replaces
 * them together.
 */
#include "core/storage.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/logging.h"
#include "tolvane/filestorage.h"

namespace orvak {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Joins and cleans lexically, so "/x/" and "orvak" give "/x/orvak".
std::string Join(const std::string& dir, const std::string& name) {
  // Normalizing drops a leading "./" too, so "./orvak" and "autosave.json" give
  // "orvak/autosave.json".
  std::string out = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string UserDatabaseHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the default size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small for the entry. It is doubled until it reaches 1 MiB;
    // after that the lookup counts as failed.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // The pointer leads into buf, so the text must be copied into the result before buf goes away.
    return found->pw_dir;
  }
}

struct Directories {
  std::mutex mu;
  std::optional<std::string> autosave_path;
  std::shared_ptr<tolvane::Storage> default_storage;
};

Directories& ProcessDirectories() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static Directories* d = new Directories();
  return *d;
}

}  // namespace

std::string homeDirUnsafe() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  return UserDatabaseHome();
}

std::string HomeDir() {
  std::string home = homeDirUnsafe();
  return home.empty() ? "." : home;
}

std::string AppConfigDir() {
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return Join(xdg, "orvak");
  std::string home = Env("HOME");
  if (!home.empty()) return Join(Join(home, ".config"), "orvak");
  Log().Warn("unable to determine directory for user configuration; falling back to current directory",
             {ErrorField(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"))});
  return "./orvak";
}

std::string AppDataDir() {
  std::string xdg = Env("XDG_DATA_HOME");
  if (!xdg.empty()) return Join(xdg, "orvak");
  std::string home = Env("HOME");
  if (!home.empty()) return Join(Join(home, ".local/share"), "orvak");
  return "./orvak";
}

std::string ConfigAutosavePath() {
  Directories& d = ProcessDirectories();
  std::lock_guard lock(d.mu);
  if (!d.autosave_path) d.autosave_path = Join(AppConfigDir(), "autosave.json");
  return *d.autosave_path;
}

std::shared_ptr<tolvane::Storage> DefaultStorage() {
  Directories& d = ProcessDirectories();
  std::lock_guard lock(d.mu);
  if (!d.default_storage) d.default_storage = std::make_shared<tolvane::FileStorage>(AppDataDir());
  return d.default_storage;
}

void ReloadDirectories() {
  // Both values are built before the lock is taken, so the mutex is held only for the swap.
  std::string autosave = Join(AppConfigDir(), "autosave.json");
  auto storage = std::make_shared<tolvane::FileStorage>(AppDataDir());
  Directories& d = ProcessDirectories();
  std::lock_guard lock(d.mu);
  d.autosave_path = std::move(autosave);
  d.default_storage = std::move(storage);
}

}  // namespace orvak
