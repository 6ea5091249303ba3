// The per-user configuration and data directories, found from the
// environment afresh on every call. Neither function creates its directory.
#pragma once

#include <memory>
#include <string>

namespace orvak {

namespace tolvane {
class Storage;
}

// HOME, else the user database's home directory, else empty.
std::string homeDirUnsafe();
// homeDirUnsafe, or "." when that is empty.
std::string HomeDir();

// XDG_CONFIG_HOME/orvak, else $HOME/.config/orvak, else "./orvak" after a
// warning.
std::string AppConfigDir();
// XDG_DATA_HOME/orvak, else $HOME/.local/share/orvak, else "./orvak".
std::string AppDataDir();

// The process-wide path of the autosaved configuration: AppConfigDir joined
// with "autosave.json", computed on first use and again by
// ReloadDirectories.
std::string ConfigAutosavePath();
// The process-wide default storage of configurations without a `storage`
// member: a file storage rooted at AppDataDir, computed on first use and
// again by ReloadDirectories.
std::shared_ptr<tolvane::Storage> DefaultStorage();

// Recomputes the process-wide directory values from the current
// environment, so variables set by an environment file take effect.
void ReloadDirectories();

}  // namespace orvak
