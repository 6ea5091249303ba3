// The operating system's file system.
#pragma once

#include <sys/types.h>

#include "platform/fs/fs.h"

namespace orvak::fs {

// Names are operating-system paths, absolute or relative to the working
// directory, used as given: no rooting and no checking of their form.
// Stateless, so one instance may serve every thread.
class OsFS final : public StatFS, public ReadDirFS, public GlobFS, public ReadFileFS {
 public:
  // Opens a file or a directory for reading only.
  Result<std::unique_ptr<File>> Open(std::string_view name) const override;
  // Follows symbolic links.
  Result<FileInfo> Stat(std::string_view name) const override;
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) const override;
  Result<std::vector<std::string>> Glob(std::string_view pattern) const override;
  Result<std::string> ReadFile(std::string_view name) const override;
};

// Creates `dir` and every missing parent with `mode` (less the umask); an
// existing directory is left as it is.
Error MkdirAll(std::string_view dir, mode_t mode);

}  // namespace orvak::fs
