// Atomic file writes: the content goes to a temporary file beside the
// target, which replaces the target only once it is complete and on disk.
// A reader sees either the old content or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak::fs {

// "file is closed": Read or Write after Close or Cancel.
inline constexpr ErrorKind kAtomicFileClosed{"file is closed"};

class AtomicFile {
 public:
  virtual ~AtomicFile() = default;
  // Discards the temporary file; once.
  virtual Error Cancel() = 0;
  // Commits: syncs, closes and renames the temporary file over the target;
  // once (later calls succeed without effect).
  virtual Error Close() = 0;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // The temporary file's name, for whoever must remove it when the process
  // is stopped before Close or Cancel could run.
  virtual const std::string& TempName() const = 0;
};

// A new temporary file with a unique random name in the directory of
// `target`, with permissions `mode`. Destroying the file without Close or
// Cancel cancels it.
Result<std::unique_ptr<AtomicFile>> CreateAtomic(std::string_view target, mode_t mode);

// Replaces `target` with `data` atomically (through CreateAtomic).
Error WriteFileAtomic(std::string_view target, std::string_view data, mode_t mode);

}  // namespace orvak::fs
