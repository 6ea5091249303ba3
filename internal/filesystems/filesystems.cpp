#include "internal/filesystems/filesystems.h"

#include <mutex>

#include "platform/fs/os_fs.h"
#include "platform/base/runes.h"

namespace orvak::internal::filesystems {

namespace {

constexpr std::string_view kDefaultKey = "default";

// The map's key rule: the empty name means "default".
std::string_view Key(std::string_view name) { return name.empty() ? kDefaultKey : name; }

}  // namespace

const std::shared_ptr<const wrapperFs>& DefaultFileSystem() {
  // Never destroyed: lookups hand it out without sharing ownership, and
  // requests may still be using it while the process exits.
  static const auto* fsys = new std::shared_ptr<const wrapperFs>(
      std::make_shared<const wrapperFs>(std::string(kDefaultKey), std::make_shared<const fs::OsFS>()));
  return *fsys;
}

namespace {

// DefaultFileSystem() without a share of its ownership: copies of it touch
// no reference count.
const std::shared_ptr<const fs::FS>& BorrowedDefault() {
  static const std::shared_ptr<const fs::FS> borrowed(std::shared_ptr<const fs::FS>(), DefaultFileSystem().get());
  return borrowed;
}

}  // namespace

void FileSystemMap::noteDefault() {
  const auto it = m_.find(kDefaultKey);
  default_is_os_.store(it != m_.end() && it->second == DefaultFileSystem(), std::memory_order_release);
}

std::shared_ptr<const fs::FS> FileSystemMap::Default() { return Get(kDefaultKey).first; }

std::pair<std::shared_ptr<const fs::FS>, bool> FileSystemMap::Get(std::string_view name) {
  const std::string_view key = Key(name);
  // "default" trims to itself: the entry the locked lookup would find.
  if (key == kDefaultKey && default_is_os_.load(std::memory_order_acquire)) return {BorrowedDefault(), true};
  const std::string_view trimmed = TrimUnicodeSpace(key);
  {
    std::shared_lock lock(mu_);
    if (auto it = m_.find(trimmed); it != m_.end()) return {it->second, true};
  }
  // Only the untrimmed name: " default " finds nothing until "default" has
  // been filled in.
  if (key != kDefaultKey) return {nullptr, false};
  std::unique_lock lock(mu_);
  // Another thread may have registered "default" since the read above.
  auto [it, inserted] = m_.try_emplace(std::string(kDefaultKey), DefaultFileSystem());
  if (inserted) noteDefault();
  return {it->second, true};
}

void FileSystemMap::Register(std::string_view name, std::shared_ptr<const fs::FS> fsys) {
  if (!fsys) {
    Unregister(name);
    return;
  }
  const std::string_view key = Key(name);
  auto wrapped = std::make_shared<const wrapperFs>(std::string(key), std::move(fsys));
  std::unique_lock lock(mu_);
  if (auto it = m_.find(key); it != m_.end()) {
    it->second = std::move(wrapped);
  } else {
    m_.emplace(std::string(key), std::move(wrapped));
  }
  noteDefault();
}

void FileSystemMap::Unregister(std::string_view name) {
  const std::string_view key = Key(name);
  std::unique_lock lock(mu_);
  if (key == kDefaultKey) {
    m_.insert_or_assign(std::string(kDefaultKey), DefaultFileSystem());
    noteDefault();
    return;
  }
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

}  // namespace orvak::internal::filesystems
