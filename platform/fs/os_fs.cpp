#include "platform/fs/os_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvak::fs {

namespace {

FileInfo InfoFromStat(std::string_view name, const struct stat& st) {
  FileInfo info;
  info.name = std::string(BaseName(name));
  info.size = static_cast<int64_t>(st.st_size);
  FileMode mode = st.st_mode & kModePerm;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: break;
    case S_IFDIR: mode |= kModeDir; break;
    case S_IFLNK: mode |= kModeSymlink; break;
    case S_IFIFO: mode |= kModeNamedPipe; break;
    case S_IFSOCK: mode |= kModeSocket; break;
    case S_IFBLK: mode |= kModeDevice; break;
    case S_IFCHR: mode |= kModeDevice | kModeCharDevice; break;
    default: mode |= kModeIrregular; break;
  }
  if (st.st_mode & S_ISUID) mode |= kModeSetuid;
  if (st.st_mode & S_ISGID) mode |= kModeSetgid;
  if (st.st_mode & S_ISVTX) mode |= kModeSticky;
  info.mode = mode;
  info.mod_time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

// A path for the system calls; a NUL inside can name no file.
bool ToPath(std::string_view name, std::string& path) {
  if (name.find('\0') != std::string_view::npos) return false;
  path.assign(name);
  return true;
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override { (void)Close(); }

  Result<FileInfo> Stat() override {
    if (fd_ < 0) return Fail(PathErrorOf("stat", name_, kClosed));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat", name_, errno));
    return InfoFromStat(name_, st);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Fail(PathErrorOf("read", name_, kClosed));
    if (buf.empty()) return size_t{0};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("read", name_, errno));
    }
  }

  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (fd_ < 0) return Fail(PathErrorOf("read", name_, kClosed));
    if (offset < 0) return Fail(PathErrorOf("readat", name_, kInvalid));
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", name_, errno));
      }
      if (n == 0) break;  // end of file
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (fd_ < 0) return Fail(PathErrorOf("seek", name_, kClosed));
    const int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (pos < 0) return Fail(ErrnoError("seek", name_, errno));
    return static_cast<int64_t>(pos);
  }

  Result<std::vector<FileInfo>> ReadDir(int n) override {
    Result<std::vector<DirEntry>> entries = ReadDirEntries(n);
    if (!entries) return Fail(entries.error());
    std::vector<FileInfo> out;
    out.reserve(entries->size());
    for (DirEntry& e : *entries) {
      if (e.err) return Fail(std::move(e.err));
      out.push_back(std::move(e.info));
    }
    return out;
  }

  Result<std::vector<DirEntry>> ReadDirEntries(int n) override {
    if (fd_ < 0) return Fail(PathErrorOf("readdir", name_, kClosed));
    if (!dir_) {
      dir_ = ::fdopendir(fd_);  // takes over fd_; closedir closes it
      if (!dir_) return Fail(ErrnoError("readdir", name_, errno));
    }
    std::vector<DirEntry> out;
    while (n <= 0 || out.size() < static_cast<size_t>(n)) {
      errno = 0;
      const struct dirent* ent = ::readdir(dir_);
      if (!ent) {
        if (errno != 0) return Fail(ErrnoError("readdir", name_, errno));
        break;
      }
      const std::string_view entry_name = ent->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir_), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the listing was read
        DirEntry failed;
        failed.info.name = std::string(entry_name);
        failed.err = ErrnoError("lstat", name_ + "/" + std::string(entry_name), errno);
        out.push_back(std::move(failed));
        continue;
      }
      out.push_back({InfoFromStat(entry_name, st), Error()});
    }
    return out;
  }

  Error Close() override {
    if (fd_ < 0) return PathErrorOf("close", name_, kClosed);
    const int rc = dir_ ? ::closedir(dir_) : ::close(fd_);
    const int err = errno;
    fd_ = -1;
    dir_ = nullptr;
    // After close(2) the descriptor is released even on error; EINTR too.
    if (rc != 0 && err != EINTR) return ErrnoError("close", name_, err);
    return Error();
  }

 private:
  int fd_;
  DIR* dir_ = nullptr;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<File>> OsFS::Open(std::string_view name) const {
  std::string path;
  if (!ToPath(name, path)) return Fail(ErrnoError("open", name, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", name, errno));
  return std::unique_ptr<File>(std::make_unique<OsFile>(fd, std::move(path)));
}

Result<FileInfo> OsFS::Stat(std::string_view name) const {
  std::string path;
  if (!ToPath(name, path)) return Fail(ErrnoError("stat", name, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", name, errno));
  return InfoFromStat(name, st);
}

Result<std::vector<FileInfo>> OsFS::ReadDir(std::string_view name) const {
  auto dir = Open(name);
  if (!dir) return Fail(dir.error());
  auto entries = (*dir)->ReadDir(-1);
  (void)(*dir)->Close();
  if (!entries) return entries;
  std::sort(entries->begin(), entries->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return entries;
}

Result<std::vector<std::string>> OsFS::Glob(std::string_view pattern) const { return GlobWalk(*this, pattern); }

Result<std::string> OsFS::ReadFile(std::string_view name) const {
  auto file = Open(name);
  if (!file) return Fail(file.error());
  return ReadAll(**file);
}

Error MkdirAll(std::string_view dir, mode_t mode) {
  const std::string path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (const size_t slash = path.rfind('/', end - 1); slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err_no = errno;
    // Another task may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir", path, err_no);
  }
  return {};
}

}  // namespace orvak::fs
