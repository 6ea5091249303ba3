/*
 * Builds path errors from system error numbers or error kinds, and provides helpers that read
 * through any FS. Stat, ReadDir and ReadFile first ask by dynamic_cast whether the file system
 * offers the operation itself; otherwise they open the name, work on the File and close it before
 * returning the outcome.
 */
#include "platform/fs/fs.h"

#include <cerrno>
#include <cstring>

#include <algorithm>

#include <fmt/format.h>

namespace orvak::fs {

namespace {

// The returned pointer is what counts, since the GNU form may leave buf untouched. Only a capital
// not followed by another is lowered: "No such file" becomes "no such file", while a text that
// begins with an acronym stays as it is.
std::string ErrnoText(int err_no) {
  char buf[256];
  std::string s = strerror_r(err_no, buf, sizeof buf);  // the GNU form returns the text
  // System texts start with a capital; ours are lower case throughout.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error UnsupportedOp(std::string_view op) {
  return Error::New(fmt::format("{}: {}", op, kUnsupported.name), &kUnsupported);
}

template <class T>
void CloseQuietly(T& file) {
  // Read-only: nothing is lost if close fails, and the caller's error, if
  // any, matters more.
  (void)file->Close();
}

}  // namespace

const ErrorKind* KindOfErrno(int err_no) {
  switch (err_no) {
    case ENOENT: return &kNotExist;
    case EACCES:
    case EPERM: return &kPermission;
    case EEXIST:
    case ENOTEMPTY: return &kExist;
    case EINVAL: return &kInvalid;
    case ENOTSUP: return &kUnsupported;
    default: return nullptr;
  }
}

Error ErrnoError(std::string_view op, std::string_view path, int err_no) {
  auto detail = std::make_shared<PathError>();
  detail->op = std::string(op);
  detail->path = std::string(path);
  detail->err_no = err_no;
  return Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(err_no)), KindOfErrno(err_no), std::move(detail));
}

Error PathErrorOf(std::string_view op, std::string_view path, const ErrorKind& kind) {
  auto detail = std::make_shared<PathError>();
  detail->op = std::string(op);
  detail->path = std::string(path);
  return Error::New(fmt::format("{} {}: {}", op, path, kind.name), &kind, std::move(detail));
}

Result<size_t> File::ReadAt(std::span<char>, int64_t) { return Fail(UnsupportedOp("readat")); }
Result<int64_t> File::Seek(int64_t, Whence) { return Fail(UnsupportedOp("seek")); }
Result<std::vector<FileInfo>> File::ReadDir(int) { return Fail(UnsupportedOp("readdir")); }

Result<std::vector<DirEntry>> File::ReadDirEntries(int n) {
  Result<std::vector<FileInfo>> infos = ReadDir(n);
  if (!infos) return Fail(infos.error());
  std::vector<DirEntry> out;
  out.reserve(infos->size());
  // ReadDir fails as a whole, so entries that arrive here have their information and get an empty
  // error.
  for (FileInfo& info : *infos) out.push_back({std::move(info), Error()});
  return out;
}

std::string_view BaseName(std::string_view name) {
  // "a/b/" is cut to "a/b" and gives "b"; "///" is cut to "/". Apart from ".", the result is a
  // view into the caller's name and lives no longer than it.
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return name;
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Result<FileInfo> Stat(const FS& fsys, std::string_view name) {
  if (auto* s = dynamic_cast<const StatFS*>(&fsys)) return s->Stat(name);
  auto file = fsys.Open(name);
  if (!file) return Fail(file.error());
  auto info = (*file)->Stat();
  CloseQuietly(*file);
  return info;
}

Result<std::vector<FileInfo>> ReadDir(const FS& fsys, std::string_view name) {
  if (auto* r = dynamic_cast<const ReadDirFS*>(&fsys)) return r->ReadDir(name);
  auto file = fsys.Open(name);
  if (!file) return Fail(file.error());
  auto entries = (*file)->ReadDir(-1);
  CloseQuietly(*file);
  if (!entries) {
    // The default File::ReadDir does not know the name it was opened under, so its error is
    // rebuilt here with the path.
    if (entries.error().Is(kUnsupported)) return Fail(PathErrorOf("readdir", name, kUnsupported));
    return entries;
  }
  // File::ReadDir gives directory order, but this helper promises order by name.
  std::sort(entries->begin(), entries->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ReadAll(File& file) {
  size_t hint = 512;
  if (auto info = file.Stat(); info && info->size > 0 && info->IsRegular()) {
    hint = static_cast<size_t>(info->size) + 1;  // one more, to see the end in one read
  }
  std::string data;
  data.resize(hint);
  size_t used = 0;
  for (;;) {
    // Must come before the read: an empty span would read 0 bytes and pass for the end of the
    // file. For a regular 10-byte file the buffer starts at 11, so the read that returns 0 still
    // has a byte of room and nothing grows.
    if (used == data.size()) data.resize(data.size() * 2);
    auto n = file.Read(std::span<char>(data.data() + used, data.size() - used));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  data.resize(used);
  return data;
}

Result<std::string> ReadFile(const FS& fsys, std::string_view name) {
  if (auto* r = dynamic_cast<const ReadFileFS*>(&fsys)) return r->ReadFile(name);
  auto file = fsys.Open(name);
  if (!file) return Fail(file.error());
  auto data = ReadAll(**file);
  CloseQuietly(*file);
  return data;
}

}  // namespace orvak::fs
