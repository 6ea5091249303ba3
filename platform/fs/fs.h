// A read-only file-system interface: what the file server and the file
// matcher read through, so that configurations can put other file systems
// in place of the disk. Names are slash-separated; what a name means is up
// to each file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::fs {

inline constexpr ErrorKind kNotExist{"file does not exist"};
inline constexpr ErrorKind kPermission{"permission denied"};
inline constexpr ErrorKind kExist{"file already exists"};
inline constexpr ErrorKind kInvalid{"invalid argument"};
inline constexpr ErrorKind kClosed{"file already closed"};
inline constexpr ErrorKind kUnsupported{"operation not supported"};
inline constexpr ErrorKind kBadPattern{"syntax error in pattern"};

// The operation, name and system error behind a failed call; the message is
// "op name: error text", e.g. "open /x: no such file or directory".
struct PathError : ErrorDetail {
  std::string op;
  std::string path;
  int err_no = 0;  // 0 when the failure was not a system error
};

// An error for a failed system call, its kind taken from `err_no`.
Error ErrnoError(std::string_view op, std::string_view path, int err_no);
// An error for a failure of another kind, with the kind's name as its text.
Error PathErrorOf(std::string_view op, std::string_view path, const ErrorKind& kind);
// The kind of a system error number: ENOENT is kNotExist, EACCES and EPERM
// are kPermission, EEXIST and ENOTEMPTY kExist, EINVAL kInvalid; null for
// the others.
const ErrorKind* KindOfErrno(int err_no);

// File mode: the permission bits (0777) and these type and flag bits.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeIrregular = 1u << 19;
inline constexpr FileMode kModeType =
    kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket | kModeDevice | kModeCharDevice | kModeIrregular;
inline constexpr FileMode kModePerm = 0777;

struct FileInfo {
  std::string name;  // the base name
  int64_t size = 0;
  FileMode mode = 0;
  std::chrono::system_clock::time_point mod_time;

  bool IsDir() const { return (mode & kModeDir) != 0; }
  bool IsRegular() const { return (mode & kModeType) == 0; }
};

// One entry of a directory: its information, or the error that reading
// that information gave.
struct DirEntry {
  FileInfo info;  // always holds the name
  Error err;
};

enum class Whence { kStart, kCurrent, kEnd };

// An open file. Not safe for concurrent use, except ReadAt where a file
// system provides it. The optional operations fail with kUnsupported unless
// overridden.
class File {
 public:
  virtual ~File() = default;

  virtual Result<FileInfo> Stat() = 0;
  // Reads up to buf.size() bytes; 0 means the end of the file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Error Close() = 0;

  // Reads buf.size() bytes at `offset`; fewer only at the end of the file.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  // Moves the read position; returns the new offset from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence);
  // The next directory entries in directory order: at most n if n > 0, else
  // all that remain. An empty result means the end of the directory.
  // Symbolic links are reported as links, not followed.
  virtual Result<std::vector<FileInfo>> ReadDir(int n);
  // ReadDir, but an entry whose information cannot be read is reported
  // with its error instead of failing the whole read. The default wraps
  // ReadDir.
  virtual Result<std::vector<DirEntry>> ReadDirEntries(int n);
};

class FS {
 public:
  virtual ~FS() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// Optional capabilities, found with dynamic_cast; the helpers below use them
// when present and fall back to Open otherwise.
class StatFS : public virtual FS {
 public:
  virtual Result<FileInfo> Stat(std::string_view name) const = 0;
};
class ReadDirFS : public virtual FS {
 public:
  // The entries, sorted by name.
  virtual Result<std::vector<FileInfo>> ReadDir(std::string_view name) const = 0;
};
class GlobFS : public virtual FS {
 public:
  virtual Result<std::vector<std::string>> Glob(std::string_view pattern) const = 0;
};
class ReadFileFS : public virtual FS {
 public:
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
};

Result<FileInfo> Stat(const FS& fsys, std::string_view name);
// Sorted by name.
Result<std::vector<FileInfo>> ReadDir(const FS& fsys, std::string_view name);
Result<std::string> ReadFile(const FS& fsys, std::string_view name);
// The rest of an open file, sized by its Stat where that helps (files such
// as those under /proc report no size and are read until the end).
Result<std::string> ReadAll(File& file);
// The names that match `pattern`, in lexical order within each directory;
// a malformed pattern is a kBadPattern error, a missing directory no match.
Result<std::vector<std::string>> Glob(const FS& fsys, std::string_view pattern);
// Glob by walking directories with Stat and ReadDir, without asking the
// file system's own Glob: for GlobFS implementations with nothing better.
Result<std::vector<std::string>> GlobWalk(const FS& fsys, std::string_view pattern);

// Shell-style matching of a whole name: `*` matches any run of characters
// and `?` any one character, neither matching '/'; `[a-z]` a character
// class, `[^...]` or `[!...]` its complement (classes never match '/'
// either); `\` makes the next character literal. A malformed pattern is a
// kBadPattern error whatever the name.
Result<bool> Match(std::string_view pattern, std::string_view name);

// The last element of a slash-separated name: "." for the empty name, "/"
// for a name of only slashes.
std::string_view BaseName(std::string_view name);

}  // namespace orvak::fs
