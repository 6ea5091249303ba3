// The file storage: every key is a file under a root directory, every
// prefix a directory, and every lock a small JSON file that its holder
// refreshes while it holds it, so that several processes, on one machine or
// sharing a network file system, can coordinate.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/storage.h"
#include "platform/base/time_text.h"

namespace orvak::tolvane {

// The timing of lock files. Tests shorten it; the defaults are what other
// instances sharing the storage expect.
struct LockTiming {
  // How often a holder rewrites the `updated` time of its lock file.
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(5);
  // A lock whose reference time is older than this is stale.
  std::chrono::nanoseconds stale_after = std::chrono::seconds(10);
  // How long a contender waits before looking at a held lock again.
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  // How long a contender waits before reading an empty lock file again.
  std::chrono::nanoseconds empty_retry_delay = std::chrono::milliseconds(250);
};

class FileStorage final : public Storage, public TryLocker {
 public:
  FileStorage() = default;
  explicit FileStorage(std::string path, LockTiming timing = {}) : Path(std::move(path)), Timing(timing) {}

  // The root directory; empty means paths relative to the working directory.
  std::string Path;
  LockTiming Timing;

  Error Delete(const Context& ctx, std::string_view key) override;
  // True unless examining the key's file fails with "does not exist".
  bool Exists(const Context& ctx, std::string_view key) override;
  // Lexical order, a directory followed by its contents; directories are
  // listed too. A prefix that is a file lists nothing.
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix, bool recursive) override;
  Result<std::string> Load(const Context& ctx, std::string_view key) override;
  Error Lock(const Context& ctx, std::string_view name) override;
  Result<KeyInfo> Stat(const Context& ctx, std::string_view key) override;
  Error Store(const Context& ctx, std::string_view key, std::string_view value) override;
  // Two attempts: false without error after about two polls of a live lock.
  Result<bool> TryLock(const Context& ctx, std::string_view name) override;
  // Removes the lock file; nothing checks that the caller holds it.
  Error Unlock(const Context& ctx, std::string_view name) override;

  // The file of a key: the root joined with the cleaned key. A key never
  // resolves outside the root: ".." parts stop at the root.
  std::string Filename(std::string_view key) const;
  // "FileStorage:" and the root.
  std::string String() const override;

  std::string lockDir() const;
  std::string lockFilename(std::string_view name) const;

 private:
  // A negative number of attempts never runs out.
  Result<bool> obtainLock(const Context& ctx, std::string_view name, int attempts);
};

// The content of a lock file: when the lock was obtained and when its holder
// last refreshed it.
struct lockMeta {
  // A time as the file holds it; `zero` for a missing member (the zero time).
  struct Stamp {
    bool zero = true;
    int64_t unix_seconds = 0;
    int32_t nanos = 0;
    std::string text;  // as read or written
  };
  Stamp Created;
  Stamp Updated;
};

Result<lockMeta::Stamp> ParseRFC3339(std::string_view text);
// The lock file's JSON, with a trailing newline.
std::string EncodeLockMeta(const lockMeta& meta);
// Decodes the first JSON value of `data`; members other than the two are
// ignored. Errors keep the JSON reader's kinds (json::kEOF for no value).
Result<lockMeta> DecodeLockMeta(std::string_view data);
// Whether the lock has outlived `stale_after` since its reference time
// (`updated`, or `created` when `updated` is the zero time).
bool fileLockIsStale(const lockMeta& meta, std::chrono::nanoseconds stale_after,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The certificate manager's own default root: XDG_DATA_HOME, else the home
// directory's .local/share, joined with "tolvane".
std::string dataDir();
// HOME; else HOMEDRIVE and HOMEPATH together; else USERPROFILE; else ".".
std::string homeDir();

}  // namespace orvak::tolvane
