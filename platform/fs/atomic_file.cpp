#include "platform/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "platform/base/quote.h"
#include "platform/fs/fs.h"

namespace orvak::fs {

namespace {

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
  if (n != static_cast<ssize_t>(sizeof v)) return Fail(ErrnoError("getrandom", "", n < 0 ? errno : EIO));
  return v;
}

class atomicFile final : public AtomicFile {
 public:
  atomicFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  ~atomicFile() override { (void)Cancel(); }

  Result<size_t> Write(std::string_view data) override {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(Error::Of(kAtomicFileClosed));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", temp_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<size_t> Read(std::span<char> buf) override {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(Error::Of(kAtomicFileClosed));
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", temp_, errno));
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
      Error e = ErrnoError("sync", temp_, errno);
      ::close(fd_);
      return fail(Wrapf(e, "failed to sync temp file {}: {}", QuoteText(temp_), e));
    }
    if (::close(fd_) != 0) {
      Error e = ErrnoError("close", temp_, errno);
      return fail(Wrapf(e, "failed to close temp file {}: {}", QuoteText(temp_), e));
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err_no = errno;
      Error e = ErrnoError("rename", temp_ + " " + target_, err_no);
      return fail(Wrapf(e, "failed to rename {} to {}: {}", QuoteText(temp_), QuoteText(target_), e));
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
    if (::unlink(temp_.c_str()) != 0) return ErrnoError("remove", temp_, errno);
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

Result<std::unique_ptr<AtomicFile>> CreateAtomic(std::string_view target, mode_t mode) {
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
      Error e = ErrnoError("open", temp, err_no);
      return Fail(Wrapf(e, "failed to create temp file: {}", e));
    }
    if (::fchmod(fd, mode) != 0) {
      Error e = ErrnoError("chmod", temp, errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(Wrapf(e, "failed to change temp file permissions: {}", e));
    }
    return std::unique_ptr<AtomicFile>(new atomicFile(std::string(target), std::move(temp), fd));
  }
}

Error WriteFileAtomic(std::string_view target, std::string_view data, mode_t mode) {
  auto file = CreateAtomic(target, mode);
  if (!file) return file.error();
  if (auto n = (*file)->Write(data); !n) return n.error();
  return (*file)->Close();
}

}  // namespace orvak::fs
