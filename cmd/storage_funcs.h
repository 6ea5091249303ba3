// `storage export` and `storage import`: every value of a configuration's
// storage into a tar archive, and such an archive back into a storage.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/commands.h"
#include "cmd/main.h"
#include "core/logger.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "tolvane/storage.h"

namespace orvak::orvakcmd {

// The one part of a configuration these commands read.
struct storVal {
  json::RawMessage StorageRaw;  // namespace orvak.storage, inline key module
  static const json::Record<storVal>& JsonFields();
};

// The storage member of the configuration at `config_file` (adapted with
// `adapter`, or by its name as LoadConfig does). None, without an error,
// when the document does not decode for syntax reasons: the default storage
// then applies. StorageRaw is empty when the configuration names none.
Result<std::optional<storVal>> determineStorage(std::string_view config_file, std::string_view adapter);

std::pair<int, Error> cmdExportStorage(const Flags& flags);
std::pair<int, Error> cmdImportStorage(const Flags& flags);

// The `storage` command with its two sub-commands.
Command StorageCommand();

// Takes archive bytes; returns the failed write's error.
using ArchiveWriteFunc = std::function<Error(std::string_view bytes)>;
// Fills up to `size` bytes of `buf`; 0 at the end of the input.
using ArchiveReadFunc = std::function<Result<size_t>(char* buf, size_t size)>;

// Writes every terminal key of `keys` (as listed from `storage`), in order,
// as one regular file entry (mode 0600, no owner, the key's modification
// time to the second). Keys that vanish meanwhile are skipped with a
// warning. Status 3 on any failure.
std::pair<int, Error> WriteStorageArchive(const async::Context& ctx, tolvane::Storage& storage,
                                          const std::vector<std::string>& keys, const ArchiveWriteFunc& out,
                                          const Logger& log);

// Stores every regular-file entry of the archive under its name, in archive
// order. Other entry types are skipped with a warning; a name that would
// leave the storage's tree stops the import. Status 3 on any failure;
// entries stored before it stay stored.
std::pair<int, Error> ReadStorageArchive(const async::Context& ctx, tolvane::Storage& storage,
                                         const ArchiveReadFunc& in, const Logger& log);

// What the import does with an entry.
enum class EntryAction { kStore, kSkip };

// kStore for a regular file (not a hard link) with a relative name free of
// ".." elements; kSkip for other entry types; an error naming the entry for
// a name that is absolute, climbs or names no key at all ("", "./"),
// whatever its type. `filetype` is the
// S_IFMT part of the entry's mode.
Result<EntryAction> CheckArchiveEntry(std::string_view name, mode_t filetype, bool hardlink);

}  // namespace orvak::orvakcmd
