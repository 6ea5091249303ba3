#include "tolvane/internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "platform/fs/fs.h"

namespace orvak::tolvane::internal::atomicfile {

namespace {

// A text in double quotes with backslash escapes, for file names in errors.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<uint64_t> RandomSuffix() {
  uint64_t v = 0;
  ssize_t n = ::getrandom(&v, sizeof v, 0);
  if (n != static_cast<ssize_t>(sizeof v)) return Fail(fs::ErrnoError("getrandom", "", n < 0 ? errno : EIO));
  return v;
}

class AtomicFile final : public File {
 public:
  AtomicFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  ~AtomicFile() override { (void)Cancel(); }

  Result<size_t> Write(std::string_view data) override {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(Error::Of(kClosed));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fs::ErrnoError("write", temp_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<size_t> Read(std::span<char> buf) override {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(Error::Of(kClosed));
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fs::ErrnoError("read", temp_, errno));
      }
      return static_cast<size_t>(n);
    }
  }

  Error Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    auto fail = [&](Error err) {
      ::unlink(temp_.c_str());
      return err;
    };
    if (::fsync(fd_) != 0) {
      Error e = fs::ErrnoError("sync", temp_, errno);
      ::close(fd_);
      return fail(Wrapf(e, "failed to sync temp file {}: {}", Quote(temp_), e));
    }
    if (::close(fd_) != 0) {
      Error e = fs::ErrnoError("close", temp_, errno);
      return fail(Wrapf(e, "failed to close temp file {}: {}", Quote(temp_), e));
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err_no = errno;
      Error e = fs::ErrnoError("rename", temp_ + " " + target_, err_no);
      return fail(Wrapf(e, "failed to rename {} to {}: {}", Quote(temp_), Quote(target_), e));
    }
    // The rename itself reaches the disk with the directory.
    int dir = ::open(DirOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return Error();
  }

  const std::string& TempName() const override { return temp_; }

  Error Cancel() override {
    std::unique_lock lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    ::close(fd_);
    if (::unlink(temp_.c_str()) != 0) return fs::ErrnoError("remove", temp_, errno);
    return Error();
  }

 private:
  const std::string target_;
  const std::string temp_;
  const int fd_;
  std::shared_mutex mu_;  // Read and Write share it; Close and Cancel exclude them
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<File>> New(std::string_view target, mode_t mode) {
  const std::string dir = DirOf(target);
  const std::string base = BaseOf(target);
  for (int tries = 0;; ++tries) {
    auto suffix = RandomSuffix();
    if (!suffix) return Fail(Wrapf(suffix.error(), "failed to create temp file: {}", suffix.error()));
    std::string temp = fmt::format("{}/.{}.{:016x}.tmp", dir, base, *suffix);
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err_no = errno;
      if (err_no == EEXIST && tries < 100) continue;
      Error e = fs::ErrnoError("open", temp, err_no);
      return Fail(Wrapf(e, "failed to create temp file: {}", e));
    }
    if (::fchmod(fd, mode) != 0) {
      Error e = fs::ErrnoError("chmod", temp, errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(Wrapf(e, "failed to change temp file permissions: {}", e));
    }
    return std::unique_ptr<File>(new AtomicFile(std::string(target), std::move(temp), fd));
  }
}

}  // namespace orvak::tolvane::internal::atomicfile
