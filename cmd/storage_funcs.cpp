#include "cmd/storage_funcs.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cmd/load_config.h"
#include "core/context.h"
#include "core/logging.h"
#include "core/orvak.h"
#include "core/storage.h"
#include "platform/fs/fs.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/fs/atomic_file.h"

namespace orvak::orvakcmd {

namespace {

constexpr size_t kChunk = 64 * 1024;

using WriteArchive = std::unique_ptr<archive, int (*)(archive*)>;
using ReadArchive = std::unique_ptr<archive, int (*)(archive*)>;
using Entry = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

// What the callbacks of one archive share with the code driving it: the
// caller's function and the first error it gave, which says more than
// libarchive's copy of it.
template <class F>
struct Client {
  const F* fn;
  Error err;
  std::vector<char> buf;
  bool failed = false;  // writing: nothing more goes out, the end blocks included
};

la_ssize_t WriteCallback(archive* a, void* data, const void* buffer, size_t length) {
  auto* c = static_cast<Client<ArchiveWriteFunc>*>(data);
  if (c->failed) {
    archive_set_error(a, EIO, "archive abandoned");
    return -1;
  }
  if (Error err = (*c->fn)(std::string_view(static_cast<const char*>(buffer), length))) {
    if (!c->err) c->err = err;
    archive_set_error(a, EIO, "%s", err.message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

la_ssize_t ReadCallback(archive* a, void* data, const void** buffer) {
  auto* c = static_cast<Client<ArchiveReadFunc>*>(data);
  Result<size_t> n = (*c->fn)(c->buf.data(), c->buf.size());
  if (!n) {
    if (!c->err) c->err = n.error();
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  *buffer = c->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// The archive's failure, preferring the error our own callback met.
template <class F>
Error ArchiveError(archive* a, const Client<F>& client) {
  if (client.err) return client.err;
  const char* text = archive_error_string(a);
  return Error::New(text && *text ? text : "unknown archive error");
}

// Seconds since the epoch, to the nearest second (halves away from the past).
int64_t RoundedSeconds(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return rem >= 500'000'000 ? s + 1 : s;
}

// The entry's name as it was written: the UTF-8 form when the header gave
// one (pax paths), else its raw bytes (binary pax paths, classic fields).
std::string EntryName(archive_entry* e) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return utf8;
  if (const char* raw = archive_entry_pathname(e)) return raw;
  return {};
}

std::string_view TypeWord(mode_t filetype, bool hardlink) {
  if (hardlink) return "hard link";
  switch (filetype) {
    case AE_IFDIR:
      return "directory";
    case AE_IFLNK:
      return "symbolic link";
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFIFO:
      return "fifo";
    case AE_IFSOCK:
      return "socket";
    default:
      return "unknown type";
  }
}

Error WriteAllFd(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::ErrnoError("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadFd(int fd, char* buf, size_t size, std::string_view name) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(fs::ErrnoError("read", name, errno));
  }
}

// While armed, SIGINT, SIGTERM and SIGHUP first remove a temporary file and
// then end the process as they would have: an interrupted export leaves
// nothing behind. (SIGKILL cannot be caught; the output path is still never
// touched by a partial archive.)
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path) {
    if (path.size() >= sizeof path_) return;  // never remove a cut name
    std::memcpy(path_, path.c_str(), path.size() + 1);
    struct sigaction sa {};
    sa.sa_handler = Handle;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~RemoveOnSignal() {
    if (path_[0] == '\0') return;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    path_[0] = '\0';
  }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  static void Handle(int sig) {
    ::unlink(path_);
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered once this handler returns
  }
  static inline char path_[4096] = {};
  struct sigaction old_[std::size(kSignals)] {};
};

// Status 3 is the parser's cue to stay silent; these commands say
// themselves what went wrong and with which archive.
std::pair<int, Error> Reported(const Flags& flags, std::string_view what, std::pair<int, Error> result) {
  auto& [code, err] = result;
  if (code >= 2 && err) {
    err = Wrapf(err, "{}: {}", what, err);
    flags.Parser().Err() << "Error: " << err.message() << "\n";
  }
  return result;
}

// The storage the commands work on, and the Context its module lives in;
// the Context is cancelled (its modules cleaned up) when this goes away.
struct OpenedStorage {
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<tolvane::Storage> storage;

  OpenedStorage() = default;
  OpenedStorage(const OpenedStorage&) = delete;
  OpenedStorage& operator=(const OpenedStorage&) = delete;
  ~OpenedStorage() {
    if (cancel) cancel();
  }
};

Error OpenStorage(const std::string& config_file, OpenedStorage& out) {
  Result<std::optional<storVal>> sv = determineStorage(config_file, "");
  if (!sv) return sv.error();
  std::tie(out.ctx, out.cancel) = NewContext(Context());
  if (*sv && !(*sv)->StorageRaw.empty()) {
    auto mod = out.ctx.LoadModule(**sv, &storVal::StorageRaw);
    if (!mod) return Wrapf(mod.error(), "loading storage module: {}", mod.error());
    auto* converter = dynamic_cast<StorageConverter*>(mod->get());
    if (!converter) return Errorf("creating storage value: module {} is not a storage module", GetModuleID(*mod));
    auto storage = converter->TolvaneStorage();
    if (!storage) return Wrapf(storage.error(), "creating storage value: {}", storage.error());
    out.storage = std::move(*storage);
  } else {
    out.storage = DefaultStorage();
  }
  return {};
}

}  // namespace

const json::Record<storVal>& storVal::JsonFields() {
  static const json::Record<storVal> r{
      json::Field("storage", &storVal::StorageRaw, json::kOmitEmpty, "namespace=orvak.storage inline_key=module"),
  };
  return r;
}

Result<std::optional<storVal>> determineStorage(std::string_view config_file, std::string_view adapter) {
  Result<LoadedConfig> loaded = LoadConfig(config_file, adapter);
  if (!loaded) return Fail(loaded.error());
  // Only an empty document gets this far without being JSON.
  if (!json::ParseAll(loaded->config)) return Fail(Error::Of(json::kSyntaxError));
  storVal sv;
  Error err = json::Unmarshal(loaded->config, sv, json::DecodeOptions{.disallow_unknown_fields = false});
  if (err) {
    if (err.Is(json::kSyntaxError)) return std::optional<storVal>();
    return Fail(err);
  }
  return std::optional<storVal>(std::move(sv));
}

Result<EntryAction> CheckArchiveEntry(std::string_view name, mode_t filetype, bool hardlink) {
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("archive entry {}: {}", json::Quote(name, false), why));
  };
  if (!name.empty() && name.front() == '/') return refuse("absolute path refused");
  bool names_something = false;
  for (size_t start = 0; start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view element = name.substr(start, slash - start);
    if (element == "..") return refuse("parent-directory element refused");
    if (!element.empty() && element != ".") names_something = true;
    start = slash + 1;
  }
  // "" or "./" would name the storage's root itself.
  if (!names_something) return refuse("empty name");
  if (filetype != AE_IFREG || hardlink) return EntryAction::kSkip;
  return EntryAction::kStore;
}

std::pair<int, Error> WriteStorageArchive(const async::Context& ctx, tolvane::Storage& storage,
                                          const std::vector<std::string>& keys, const ArchiveWriteFunc& out,
                                          const Logger& log) {
  Client<ArchiveWriteFunc> client{.fn = &out, .err = {}, .buf = {}, .failed = false};
  // Declared after the client: freeing the archive may still call back.
  WriteArchive a(archive_write_new(), archive_write_free);
  // A failed export must not end in the end-of-archive blocks, which would
  // make the partial archive look complete.
  auto abandon = [&](std::pair<int, Error> result) {
    client.failed = true;
    return result;
  };
  auto fail = [&](int code) {
    Error err = ArchiveError(a.get(), client);
    return abandon({code, Wrapf(err, "writing archive: {}", err)});
  };
  // pax: names of any length, extended headers only where needed.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &client, nullptr, WriteCallback, nullptr, nullptr) != ARCHIVE_OK) {
    return fail(3);
  }

  for (const std::string& key : keys) {
    Result<tolvane::KeyInfo> info = storage.Stat(ctx, key);
    if (!info) {
      if (info.error().Is(fs::kNotExist)) {
        log.Warn(fmt::format("key: {} removed while export is in-progress", key));
        continue;
      }
      return abandon({3, info.error()});
    }
    if (!info->IsTerminal) continue;
    Result<std::string> value = storage.Load(ctx, key);
    if (!value) {
      if (value.error().Is(fs::kNotExist)) {
        log.Warn(fmt::format("key: {} removed while export is in-progress", key));
        continue;
      }
      return abandon({3, value.error()});
    }

    Entry e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), key.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(value->size()));
    archive_entry_set_mtime(e.get(), RoundedSeconds(info->Modified), 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    // A warning means the name is not text in this locale; the header then
    // carries its bytes as they are (pax hdrcharset=BINARY), which is what
    // a key needs.
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) return fail(3);
    std::string_view rest = *value;
    while (!rest.empty()) {
      la_ssize_t n = archive_write_data(a.get(), rest.data(), rest.size());
      if (n <= 0) return fail(3);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(3);
  return {0, Error()};
}

std::pair<int, Error> ReadStorageArchive(const async::Context& ctx, tolvane::Storage& storage,
                                         const ArchiveReadFunc& in, const Logger& log) {
  Client<ArchiveReadFunc> client{.fn = &in, .err = {}, .buf = std::vector<char>(kChunk), .failed = false};
  ReadArchive a(archive_read_new(), archive_read_free);
  auto fail = [&] {
    Error err = ArchiveError(a.get(), client);
    return std::pair<int, Error>{3, Wrapf(err, "reading archive: {}", err)};
  };
  // Tar only; a zero-byte input is an archive without entries.
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_empty(a.get()) != ARCHIVE_OK ||
      archive_read_open(a.get(), &client, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return fail();
  }

  std::string content;
  std::vector<char> buf(kChunk);
  size_t entries = 0;  // stored so far
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      // The tar reader also takes an input that stops right after an entry
      // for the end; only the zero blocks tell a complete archive from one
      // cut at an entry's edge. (An input of no bytes at all holds nothing.)
      if (archive_format(a.get()) != ARCHIVE_FORMAT_EMPTY &&
          archive_filter_bytes(a.get(), 0) <= archive_read_header_position(a.get())) {
        return {3, Errorf("reading archive: truncated: the archive ends without its end-of-archive blocks, "
                          "after {} {}",
                          entries, entries == 1 ? "entry" : "entries")};
      }
      return {0, Error()};
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail();

    const std::string name = EntryName(e);
    const mode_t type = archive_entry_filetype(e);
    const bool hardlink = archive_entry_hardlink(e) != nullptr;
    Result<EntryAction> action = CheckArchiveEntry(name, type, hardlink);
    if (!action) return {3, action.error()};
    if (*action == EntryAction::kSkip) {
      log.Warn("skipping archive entry that is not a regular file",
               {String("entry", name), String("type", std::string(TypeWord(type, hardlink)))});
      continue;  // the next header call skips its data
    }

    content.clear();
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return fail();
      if (n == 0) break;
      content.append(buf.data(), static_cast<size_t>(n));
    }
    if (Error err = storage.Store(ctx, name, content)) return {3, Wrapf(err, "reading archive: {}", err)};
    ++entries;
  }
}

std::pair<int, Error> cmdExportStorage(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::string output = flags.String("output");
  if (config.empty()) return {1, Errorf("--config is required")};
  if (output.empty()) return {1, Errorf("--output is required")};

  OpenedStorage opened;
  if (Error err = OpenStorage(config, opened)) return {1, err};

  Result<std::vector<std::string>> keys = opened.storage->List(opened.ctx, "", true);
  if (!keys) return {1, keys.error()};

  if (output == "-") {
    std::ostream& out = flags.Parser().Out();
    ArchiveWriteFunc write;
    if (&out == &std::cout) {
      // Straight to the descriptor: its errors are worth reporting.
      std::cout.flush();
      write = [](std::string_view b) { return WriteAllFd(STDOUT_FILENO, b, "/dev/stdout"); };
    } else {
      write = [&out](std::string_view b) {
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
        return out ? Error() : Errorf("write: output stream failed");
      };
    }
    return Reported(flags, "exporting to standard output",
                    WriteStorageArchive(opened.ctx, *opened.storage, *keys, write, Log()));
  }

  // A device or a pipe is written in place; a file is replaced by a
  // temporary file beside it once the archive is complete, so that a failed
  // or killed export never leaves a partial archive under its name. The
  // archive holds private keys: owner-only from the first byte.
  struct stat st;
  if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      Error err = fs::ErrnoError("open", output, errno);
      return {1, Wrapf(err, "opening output file: {}", err)};
    }
    auto result = WriteStorageArchive(opened.ctx, *opened.storage, *keys,
                                      [fd, &output](std::string_view b) { return WriteAllFd(fd, b, output); }, Log());
    if (::close(fd) != 0 && result.first == 0) {
      Error err = fs::ErrnoError("close", output, errno);
      result = {3, Wrapf(err, "writing archive: {}", err)};
    }
    return Reported(flags, "exporting to " + output, std::move(result));
  }
  std::string target = output;
  if (struct stat lst; ::lstat(output.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Replace the file the link names, not the link.
    if (char* real = ::realpath(output.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  auto file = fs::CreateAtomic(target, 0600);
  if (!file) return {1, Wrapf(file.error(), "opening output file: {}", file.error())};
  RemoveOnSignal guard((*file)->TempName());
  auto result = WriteStorageArchive(
      opened.ctx, *opened.storage, *keys,
      [&file](std::string_view b) -> Error {
        Result<size_t> n = (*file)->Write(b);
        return n ? Error() : n.error();
      },
      Log());
  if (result.first == 0 && !result.second) {
    if (Error err = (*file)->Close()) result = {3, Wrapf(err, "writing archive: {}", err)};
  } else {
    (void)(*file)->Cancel();
  }
  return Reported(flags, "exporting to " + output, std::move(result));
}

std::pair<int, Error> cmdImportStorage(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::string input = flags.String("input");
  if (config.empty()) return {1, Errorf("--config is required")};
  if (input.empty()) return {1, Errorf("--input is required")};

  OpenedStorage opened;
  if (Error err = OpenStorage(config, opened)) return {1, err};

  int fd = STDIN_FILENO;
  std::string name = "/dev/stdin";
  if (input != "-") {
    fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Error err = fs::ErrnoError("open", input, errno);
      return {1, Wrapf(err, "opening input file: {}", err)};
    }
    name = input;
  }
  auto read = [fd, &name](char* buf, size_t size) { return ReadFd(fd, buf, size, name); };
  auto [code, err] = ReadStorageArchive(opened.ctx, *opened.storage, read, Log());
  if (fd != STDIN_FILENO) ::close(fd);
  if (code == 0 && !err) flags.Parser().Out() << "Successfully imported storage\n";
  return Reported(flags, input == "-" ? std::string("importing from standard input") : "importing from " + input,
                  {code, err});
}

Command StorageCommand() {
  return Command{
      .Name = "storage",
      .Usage = "",
      .Short = "Commands for working with Orvak's storage (EXPERIMENTAL)",
      .Long = R"(Copies what a storage holds: 'export' writes every value of a
configuration's storage to a tar archive, 'import' stores every entry of
such an archive in a configuration's storage.

Joined in a pipeline, they move the contents of one storage into another,
"-" standing for standard output and standard input:

  $ orvak storage export --config old.json --output - |
      orvak storage import --config new.json --input -

With the default file system storage, run the commands as the user who
owns its root directory, so that the files keep the owner the server
expects.

EXPERIMENTAL: may change or go away.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            auto exp = std::make_unique<cli::Command>("export --config <path> --output <path>");
            exp->short_text = "Exports storage assets as a tarball";
            exp->long_text = R"(Writes the contents of the configured storage module (certificates,
keys and the like) as a tar archive.

--output is required; "-" writes the archive to standard output. A file
is created readable by its owner only, since the archive holds private
keys; it is written beside the output path and takes its place only once
the archive is complete, so a failed or interrupted export leaves what
was there before.
)";
            exp->Flags().String("config", "c", "", "Input configuration file (required)");
            exp->Flags().String("output", "o", "", "Output path");
            exp->run = WrapCommandFunc(cmdExportStorage);
            cmd.AddCommand(std::move(exp));

            auto imp = std::make_unique<cli::Command>("import --config <path> --input <path>");
            imp->short_text = "Imports storage assets from a tarball.";
            imp->long_text = R"(Stores the entries of a tar archive in the configured storage module,
each under its name as the key.

--input is required; "-" reads the archive from standard input. Entries
other than regular files are skipped; a name that is absolute or climbs
with ".." stops the import.
)";
            imp->Flags().String("config", "c", "", "Configuration file to load (required)");
            imp->Flags().String("input", "i", "", "Tar of assets to load (required)");
            imp->run = WrapCommandFunc(cmdImportStorage);
            cmd.AddCommand(std::move(imp));
          },
  };
}

}  // namespace orvak::orvakcmd
