// The file-system map of a configuration: named file systems that modules
// serving or matching files read through, so that a configuration can put
// other file systems in place of the disk. "default" (also the empty name)
// is the operating system's file system unless something else is
// registered under it.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/fs/fs.h"

namespace orvak::internal::filesystems {

class FileSystems {
 public:
  virtual ~FileSystems() = default;
  // What Get gives for "default"; never null.
  virtual std::shared_ptr<const fs::FS> Default() = 0;
  virtual std::pair<std::shared_ptr<const fs::FS>, bool> Get(std::string_view name) = 0;
  // Registering no file system unregisters the name.
  virtual void Register(std::string_view name, std::shared_ptr<const fs::FS> fsys) = 0;
  // Unregistering "default" puts the operating system's file system back.
  virtual void Unregister(std::string_view name) = 0;
};

// A registered file system as users see it: only Open, so stat, directory
// reading and the like go through the generic forms built on Open.
class wrapperFs final : public fs::FS {
 public:
  wrapperFs(std::string key, std::shared_ptr<const fs::FS> fsys) : key_(std::move(key)), fs_(std::move(fsys)) {}

  Result<std::unique_ptr<fs::File>> Open(std::string_view name) const override { return fs_->Open(name); }

  const std::string& key() const { return key_; }
  const std::shared_ptr<const fs::FS>& wrapped() const { return fs_; }

 private:
  std::string key_;
  std::shared_ptr<const fs::FS> fs_;
};

// The operating system's file system under the key "default"; one value for
// the whole process.
const std::shared_ptr<const wrapperFs>& DefaultFileSystem();

// Safe for concurrent use: registrations happen while a configuration is
// provisioned and cleaned up, lookups on request threads at any time. Most
// lookups are of "default" while it is the operating system's file system:
// those take no lock and share no ownership, as that value lives as long
// as the process.
class FileSystemMap final : public FileSystems {
 public:
  std::shared_ptr<const fs::FS> Default() override;
  // Looks the name up with surrounding white space removed. Only the exact
  // name "default" (or the empty name) fills in the default on a miss.
  std::pair<std::shared_ptr<const fs::FS>, bool> Get(std::string_view name) override;
  void Register(std::string_view name, std::shared_ptr<const fs::FS> fsys) override;
  void Unregister(std::string_view name) override;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Called with mu_ held exclusively, after every change of m_.
  void noteDefault();

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const wrapperFs>, Hash, std::equal_to<>> m_;
  // Whether m_ maps "default" to DefaultFileSystem().
  std::atomic<bool> default_is_os_{false};
};

}  // namespace orvak::internal::filesystems
