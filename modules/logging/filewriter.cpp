/*
 * Writes log entries to a file, either by plain appending or through a sink that moves the full or
 * due file to a time-stamped backup, compresses it and prunes old backups. Settings come from JSON
 * or from configuration directives, then Provision expands the filename, and only then should
 * OpenWriter run, since it builds on that name. OpenWriter creates the directory, opens the file
 * once to prove the path and set permissions, and wraps the chosen sink in a queued writer. In the
 * rolling sink, writes and timer ticks share one descriptor, size and next roll time under a
 * mutex.
 */
#include "modules/logging/filewriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include "core/duration.h"
#include "core/log_encoder.h"
#include "core/replacer.h"
#include "modules/logging/orvakfile_helpers.h"
#include "platform/base/quote.h"
#include "platform/base/strings.h"
#include "platform/fs/os_fs.h"

namespace orvak::modules::logging {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Padding never changes the value; it makes "" read as 0 and gives error texts a uniform form. For
// example "644" becomes "0644" and yields 420 decimal.
Result<uint32_t> parseFileMode(std::string_view text) {
  std::string padded(text);
  if (padded.size() < 4) padded.insert(0, 4 - padded.size(), '0');
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(padded.data(), padded.data() + padded.size(), v, 8);
  if (ec == std::errc::result_out_of_range)
    return Fail(Errorf("strconv.ParseUint: parsing \"{}\": value out of range", padded));
  // from_chars stops at the first character that is not an octal digit, so "0689" parses only
  // "06". Requiring the end pointer to reach the end of the text rejects such input instead of
  // accepting a prefix.
  if (ec != std::errc() || p != padded.data() + padded.size())
    return Fail(Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", padded));
  return v;
}

// A bare JSON number is refused because 644 would be read as decimal. On either error the previous
// mode stays as it was.
Error fileMode::UnmarshalJSON(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return Error::New("file mode must be a JSON string of octal digits", &json::kTypeError);
  auto m = parseFileMode(v->AsString());
  if (!m) return m.error();
  mode = *m;
  return {};
}

// Pads to four octal digits, so 420 is written as "0644" and parseFileMode reads the same value
// back.
void fileMode::MarshalJSON(json::Writer& w) const { w.String(fmt::format("{:04o}", mode)); }

namespace {

// The default argument reads errno at the moment of the call, so nothing that may change errno can
// come between the failing system call and this one.
Error Errno(std::string_view op, const std::string& path, int err = errno) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// mkdir -p with `perm` for every directory it creates; nothing for "".
Error MkdirAll(const std::string& dir, uint32_t perm) {
  if (dir.empty()) return {};
  return orvak::fs::MkdirAll(dir, perm);
}

// A directory needs the execute bit to be entered, so each class that may read also gets execute:
// 0640 becomes 0750. Write bits alone add nothing.
uint32_t AddExecForRead(uint32_t perm) {
  if (perm & 0400) perm |= 0100;
  if (perm & 040) perm |= 010;
  if (perm & 04) perm |= 01;
  return perm;
}

}  // namespace

// Walks upward from dir to the nearest ancestor that exists and uses its permission bits for every
// directory created below it. An existing dir is left untouched, whatever its mode.
Error mkdirAllInherit(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::string cur = dir;
  // Used only if the walk reaches the top without finding an ancestor that can be examined.
  uint32_t perm = 0700;
  while (true) {
    std::string parent = fs::path(cur).parent_path().string();
    // A relative path such as "logs" has an empty parent, which stands for the working directory.
    if (parent.empty()) parent = ".";
    // The root and "." are their own parents here, so this ends the walk.
    if (parent == cur) break;
    if (::stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("path component {} exists and is not a directory", parent);
      perm = st.st_mode & 0777;
      break;
    }
    cur = parent;
  }
  // The inherited mode may allow reading without entering, so it goes through the same widening:
  // an ancestor with 0640 gives 0750.
  return MkdirAll(dir, AddExecForRead(perm));
}

// Derives the directory mode from the log file's mode: 0640 gives 0750, and 0 gives 0700. An
// existing directory keeps its permissions.
Error mkdirAllFromFile(const std::string& dir, uint32_t file_mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // The owner must be able to enter the directory and create the log file
  // in it, whatever the file's own mode (0 or 0200 would give a directory
  // nobody can use).
  return MkdirAll(dir, AddExecForRead(file_mode & 0777) | 0700);
}

// ---- rolling file ----

namespace {

// Applies when no backup time format is set. It has hyphens where a clock time usually has colons,
// and its milliseconds keep rolls that follow each other closely from sharing a stamp.
constexpr std::string_view kDefaultBackupLayout = "2006-01-02T15-04-05.000";

// A sink that opens its file on demand: fd_ is -1 until the first write or due tick, and again
// after Close. Private methods that touch the state expect mu_ to be held, except for the
// constructor, which runs before the object is shared.
class RollingFile final : public QueueSink {
 public:
  explicit RollingFile(RollingOptions o) : o_(std::move(o)) {
    if (!o_.now) o_.now = [] { return Clock::now(); };
    layout_ = TimeLayout::Parse(o_.backup_time_format.empty() ? kDefaultBackupLayout : o_.backup_time_format);
    const fs::path p(o_.filename);
    dir_ = p.parent_path().string();
    // Backups are placed and searched in dir_, so a filename without a directory needs a real path
    // to pass to opendir.
    if (dir_.empty()) dir_ = ".";
    ext_ = p.extension().string();
    stem_ = p.stem().string();
    // Must be set before ScheduleNext, which counts the roll interval from it. A restart therefore
    // begins a new interval.
    last_roll_ = o_.now();
    ScheduleNext();
  }
  ~RollingFile() override { Close(); }

  // Rolls first if needed, then appends the whole entry, so an entry is not split between two
  // files. With a limit of 100 and 60 bytes present, 40 more still fit, while 41 cause a roll.
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (Error err = OpenIfNeeded()) return err;
    const auto now = o_.now();
    const bool time_due = next_ && now >= *next_;
    // An empty file is never rolled, which lets an entry larger than the limit go into a fresh
    // file instead of producing empty backups.
    if (size_ > 0 && (time_due || size_ + static_cast<int64_t>(bytes.size()) > o_.max_size)) {
      if (Error err = RollLocked(now)) return err;
    } else if (time_due) {
      // The set time has passed with nothing to back up, so only the schedule moves on. Otherwise
      // next_ would stay in the past.
      ScheduleNext();
    }
    size_t off = 0;
    while (off < bytes.size()) {
      // write may accept only part of the data or be interrupted by a signal, so the loop
      // continues from the offset reached.
      const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write", o_.filename);
      }
      off += static_cast<size_t>(n);
    }
    // Counted only once the full entry is written, so the size check needs no fstat for each
    // entry.
    size_ += static_cast<int64_t>(bytes.size());
    return {};
  }

  // Can be called repeatedly, and the destructor relies on that. Resetting fd_ prevents a second
  // close of a number the system may have reused.
  Error Close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return {};
  }

  Error Sync() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && ::fsync(fd_) != 0) return Errno("fsync", o_.filename);
    return {};
  }

  std::optional<Clock::time_point> NextTick() const override {
    std::lock_guard lock(mu_);
    return next_;
  }

  void Tick() override {
    std::lock_guard lock(mu_);
    const auto now = o_.now();
    // The time is checked again under the lock because a write may have rolled the file and moved
    // next_ since the caller read it.
    if (!next_ || now < *next_) return;
    // Opening here also picks up content left by an earlier run, so it is rolled on time even
    // without a new write. If the open fails or the file is empty, this roll is skipped and the
    // next one planned.
    if (OpenIfNeeded() || size_ == 0) {
      ScheduleNext();
      return;
    }
    RollLocked(now);
  }

 private:
  Error OpenIfNeeded() {
    if (fd_ >= 0) return {};
    const mode_t mode = o_.mode ? o_.mode : 0600;
    fd_ = ::open(o_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd_ < 0) return Errno("open", o_.filename);
    struct stat st;
    // Existing content counts toward the limit, so a restart does not let the file grow by another
    // full max_size.
    size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    return {};
  }

  // The next set roll time after now.
  void ScheduleNext() {
    const auto now = o_.now();
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      // Keeps the earliest candidate strictly after now. A time equal to now is dropped, or the
      // roll just done would be due again at once.
      if (t > now && (!next || t < *next)) next = t;
    };
    // Skips intervals that have already passed. With a last roll at 10:00, an interval of one hour
    // and now at 12:30, the result is 13:00, not three rolls in a row.
    if (o_.interval.count() > 0) {
      auto t = last_roll_ + std::chrono::duration_cast<Clock::duration>(o_.interval);
      while (t <= now) t += std::chrono::duration_cast<Clock::duration>(o_.interval);
      consider(t);
    }
    if (!o_.at_minutes.empty() || !o_.at.empty()) {
      const time_t secs = Clock::to_time_t(now);
      struct tm tm;
      if (o_.local_time) {
        localtime_r(&secs, &tm);
      } else {
        gmtime_r(&secs, &tm);
      }
      // Offsets within the current hour or day, so no zone arithmetic is needed.
      const auto hour_start =
          now - std::chrono::minutes(tm.tm_min) - std::chrono::seconds(tm.tm_sec) - (now - Clock::from_time_t(secs));
      // Offers each minute in this hour and the next, so one of them always lies ahead. At 10:20,
      // minute 15 gives 11:15 and minute 45 gives 10:45. Values outside 0 to 59 are passed over.
      for (int m : o_.at_minutes) {
        if (m < 0 || m > 59) continue;
        consider(hour_start + std::chrono::minutes(m));
        consider(hour_start + std::chrono::hours(1) + std::chrono::minutes(m));
      }
      const auto day_start = hour_start - std::chrono::hours(tm.tm_hour);
      // Works like the minutes but with today and 24 hours later: at 10:20, "02:30" selects the
      // later one. Entries that do not parse as an hour and minute in range are ignored.
      for (const auto& at : o_.at) {
        int h = -1, m = -1;
        if (std::sscanf(at.c_str(), "%d:%d", &h, &m) != 2 || h < 0 || h > 23 || m < 0 || m > 59) continue;
        const auto t = day_start + std::chrono::hours(h) + std::chrono::minutes(m);
        consider(t);
        consider(t + std::chrono::hours(24));
      }
    }
    // Stays empty when no interval and no usable time is set, in which case only the size limit
    // causes rolls.
    next_ = next;
  }

  // For access.log the name is "access-STAMP.log", and on a clash "access-STAMP.1.log", then ".2".
  // The compressed names are tested too, because compression removes the plain file and its name
  // would otherwise look free.
  std::string BackupName(Clock::time_point t) const {
    const std::string stamp = layout_.Format(t, o_.local_time);
    std::string base = (fs::path(dir_) / (stem_ + "-" + stamp + ext_)).string();
    std::string name = base;
    // Two rolls within one stamp tick must not overwrite each other.
    for (int i = 1; Exists(name) || Exists(name + ".gz") || Exists(name + ".zst"); ++i) {
      name = (fs::path(dir_) / fmt::format("{}-{}.{}{}", stem_, stamp, i, ext_)).string();
    }
    return name;
  }

  static bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }

  // Moves the live file aside, opens a new one and then tidies up. The caller must hold mu_ and
  // have an open descriptor. Compression and pruning run under the same lock, so writes wait for
  // them.
  Error RollLocked(Clock::time_point now) {
    struct stat st {};
    ::fstat(fd_, &st);
    // Read while the old descriptor is still open. It stays 0 if fstat fails, and the 0600
    // fallback then applies.
    const mode_t mode = st.st_mode & 07777;
    ::close(fd_);
    fd_ = -1;
    const std::string backup = BackupName(now);
    if (::rename(o_.filename.c_str(), backup.c_str()) != 0) {
      Error err = Errno("rename", o_.filename);
      // The file still has its old name, so it is reopened for later writes to append to, while
      // the caller gets the rename error.
      OpenIfNeeded();
      return err;
    }
    // The new file gets the permissions of the one it replaces.
    fd_ = ::open(o_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode ? mode : 0600);
    // The exclusive open fails if something else has created the file since the rename. In that
    // case the existing file is used.
    if (fd_ < 0) fd_ = ::open(o_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode ? mode : 0600);
    if (fd_ < 0) return Errno("open", o_.filename);
    // The mode passed to open is reduced by the process umask, so the old permissions are set
    // explicitly.
    if (mode) ::fchmod(fd_, mode);
    size_ = 0;
    last_roll_ = now;
    ScheduleNext();
    // Compression comes before pruning so that the new backup is counted under its final name.
    // Their failures are not reported, since the new log file is already in use.
    Compress(backup, mode);
    Prune(now);
    return {};
  }

  void Compress(const std::string& backup, mode_t mode) {
    if (o_.compression == "gzip") {
      CompressWith(backup, backup + ".gz", mode, true);
    } else if (o_.compression == "zstd") {
      CompressWith(backup, backup + ".zst", mode, false);
    }
  }

  // Writes `out` beside `in` and removes `in`; on any failure the plain
  // backup stays.
  static void CompressWith(const std::string& in, const std::string& out, mode_t mode, bool gzip) {
    const int ifd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (ifd < 0) return;
    // The data is built under a temporary name, synced and then renamed, so a file with the final
    // name is complete. The source is removed only after that rename succeeds.
    const std::string tmp = out + ".tmp";
    const int ofd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? mode : 0600);
    if (ofd < 0) {
      ::close(ifd);
      return;
    }
    if (mode) ::fchmod(ofd, mode);
    bool ok = gzip ? Gzip(ifd, ofd) : Zstd(ifd, ofd);
    ok = ::fsync(ofd) == 0 && ok;
    ::close(ofd);
    ::close(ifd);
    if (ok && ::rename(tmp.c_str(), out.c_str()) == 0) {
      ::unlink(in.c_str());
    } else {
      ::unlink(tmp.c_str());
    }
  }

  static bool WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  static bool Gzip(int ifd, int ofd) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer around the data. The
    // 15 selects the largest window, 32 KiB.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<unsigned char> in(1 << 16), out(1 << 16);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
      const ssize_t n = ::read(ifd, in.data(), in.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      // A read of zero bytes means end of file. The last pass then carries no input and only tells
      // deflate to finish the stream, so an empty file also gives a valid gzip file.
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
      // A completely filled output buffer means more output may be pending, so deflate is called
      // again until it leaves room.
      do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        if (deflate(&zs, flush) == Z_STREAM_ERROR) {
          ok = false;
          break;
        }
        ok = WriteAll(ofd, out.data(), out.size() - zs.avail_out);
      } while (ok && zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return ok;
  }

  static bool Zstd(int ifd, int ofd) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) return false;
    std::vector<char> in(ZSTD_CStreamInSize()), out(ZSTD_CStreamOutSize());
    bool ok = true, last = false;
    while (ok && !last) {
      const ssize_t n = ::read(ifd, in.data(), in.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      last = n == 0;
      ZSTD_inBuffer ib{in.data(), static_cast<size_t>(n), 0};
      bool finished = false;
      while (ok && !finished) {
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        const size_t rem = ZSTD_compressStream2(cctx, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(rem)) {
          ok = false;
          break;
        }
        ok = WriteAll(ofd, out.data(), ob.pos);
        // In the final pass the return value is the number of bytes still to flush, so 0 means the
        // frame is complete. Before that, a chunk is done once all its input is consumed, and the
        // library may hold output back.
        finished = last ? rem == 0 : ib.pos == ib.size;
      }
    }
    ZSTD_freeCCtx(cctx);
    return ok;
  }

  // Deletes backups beyond the count, and those older than the age limit.
  void Prune(Clock::time_point now) {
    struct Backup {
      std::string path;
      struct timespec mtime;
    };
    std::vector<Backup> backups;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return;
    const std::string prefix = stem_ + "-";
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!name.starts_with(prefix)) continue;
      std::string_view rest(name);
      for (std::string_view suffix : {".gz", ".zst"}) {
        if (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
      }
      // After a compression suffix is removed, the name must end like the log file. The separate
      // test for ".tmp" matters when the log file has no extension, because every name ends with
      // an empty string and half-written files would pass.
      if (!rest.ends_with(ext_) || rest.ends_with(".tmp")) continue;
      const std::string path = (fs::path(dir_) / name).string();
      if (path == o_.filename) continue;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      backups.push_back({path, st.st_mtim});
    }
    ::closedir(d);
    // Sorting by modification time makes the index a rank, and the path settles ties so that the
    // order is the same on each run.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
      if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
      return a.path > b.path;
    });
    const auto cutoff = now - std::chrono::hours(24) * o_.max_age_days;
    for (size_t i = 0; i < backups.size(); ++i) {
      const auto mtime = Clock::from_time_t(backups[i].mtime.tv_sec);
      // With a count of 10, indexes 0 to 9 stay and the rest go. Either limit alone is enough to
      // delete a backup, and a value of 0 or less switches that limit off.
      if ((o_.max_backups > 0 && i >= static_cast<size_t>(o_.max_backups)) || (o_.max_age_days > 0 && mtime < cutoff)) {
        ::unlink(backups[i].path.c_str());
      }
    }
  }

  RollingOptions o_;
  TimeLayout layout_;
  std::string dir_, stem_, ext_;
  // Mutable because the const NextTick must lock it as well.
  mutable std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  Clock::time_point last_roll_;
  std::optional<Clock::time_point> next_;
};

// Appends straight to an open file.
class PlainFile final : public QueueSink {
 public:
  PlainFile(int fd, std::string name) : w_(fd, true), name_(std::move(name)) {}
  Error Write(std::string_view bytes) override { return w_.Write(bytes); }
  Error Close() override { return w_.Close(); }
  Error Sync() override { return w_.Sync(); }

 private:
  FdWriter w_;
  std::string name_;
};

}  // namespace

std::unique_ptr<QueueSink> NewRollingFile(RollingOptions opts) {
  return std::make_unique<RollingFile>(std::move(opts));
}

// ---- the module ----

const json::Record<FileWriter>& FileWriter::JsonFields() {
  // Built once, on the first call. Some JSON names differ from their members: "roll_gzip" fills
  // RollCompress and "roll_minutes" fills RollAtMinutes.
  static const json::Record<FileWriter> r{
      json::Field("filename", &FileWriter::Filename, json::kOmitEmpty),
      json::Field("mode", &FileWriter::Mode, json::kOmitEmpty),
      json::Field("dir_mode", &FileWriter::DirMode, json::kOmitEmpty),
      json::Field("roll", &FileWriter::Roll, json::kOmitEmpty),
      json::Field("roll_size_mb", &FileWriter::RollSizeMB, json::kOmitEmpty),
      json::Field("roll_interval", &FileWriter::RollInterval, json::kOmitEmpty),
      json::Field("roll_minutes", &FileWriter::RollAtMinutes, json::kOmitEmpty),
      json::Field("roll_at", &FileWriter::RollAt, json::kOmitEmpty),
      json::Field("roll_gzip", &FileWriter::RollCompress, json::kOmitEmpty),
      json::Field("roll_compression", &FileWriter::RollCompression, json::kOmitEmpty),
      json::Field("roll_local_time", &FileWriter::RollLocalTime, json::kOmitEmpty),
      json::Field("roll_keep", &FileWriter::RollKeep, json::kOmitEmpty),
      json::Field("roll_keep_days", &FileWriter::RollKeepDays, json::kOmitEmpty),
      json::Field("backup_time_format", &FileWriter::BackupTimeFormat, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo FileWriter::OrvakModule() const {
  return {"orvak.logging.writers.file", [] { return std::make_unique<FileWriter>(); }};
}

// Writes the expanded name back into Filename, which the opening, display and key methods read.
// Calling them earlier would use the raw placeholders.
Error FileWriter::Provision(Context&) {
  auto repl = NewReplacer();
  auto name = repl->ReplaceOrErr(Filename, true, true);
  if (!name) return Wrapf(name.error(), "invalid filename for log file: {}", name.error());
  Filename = std::move(*name);
  return {};
}

// Gives the absolute path, or the name as configured if that cannot be determined.
std::string FileWriter::String() const {
  auto abs = FastAbs(Filename);
  return abs ? *abs : Filename;
}

namespace {
std::string TrimLower(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }
}  // namespace

Result<std::shared_ptr<LogWriter>> FileWriter::OpenWriter() {
  // An unset value means rolling is on; only an explicit false selects the plain file.
  const bool roll = !Roll || *Roll;
  std::string dir = fs::path(Filename).parent_path().string();
  if (!dir.empty()) {
    const std::string dm = TrimLower(DirMode);
    Error err;
    if (dm.empty() || dm == "0") {
      err = MkdirAll(dir, 0700);
    } else if (dm == "inherit") {
      err = mkdirAllInherit(dir);
    } else if (dm == "from_file") {
      err = mkdirAllFromFile(dir, Mode.mode);
    } else {
      auto m = parseFileMode(DirMode);
      if (!m) return Fail(Wrapf(m.error(), "dir_mode: {}", m.error()));
      err = MkdirAll(dir, *m);
    }
    if (err) return Fail(err);
  }
  // This open also happens for rolling files, so a bad path or missing permission is reported here
  // and not at the first log entry.
  const int fd = ::open(Filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, Mode.mode ? Mode.mode : 0600);
  if (fd < 0) return Fail(Errno("open", Filename));
  struct stat st;
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (Mode.mode) {
    if (!stat_ok) {
      Error err = Errorf("unable to stat log file to see if we need to set permissions: {}", std::strerror(errno));
      ::close(fd);
      return Fail(err);
    }
    // Corrects both a file that already existed with other permissions and a new one narrowed by
    // the umask: 0666 under umask 022 is created as 0644 and then changed to 0666.
    if ((st.st_mode & 0777) != (Mode.mode & 0777) && ::fchmod(fd, Mode.mode) != 0) {
      // The message is built before close, which could overwrite errno.
      Error err = Errno("chmod", Filename);
      ::close(fd);
      return Fail(err);
    }
  }
  if (!roll)
    return std::shared_ptr<LogWriter>(
        std::make_shared<QueuedWriter>(std::make_unique<PlainFile>(fd, Filename), String()));
  ::close(fd);

  RollingOptions o;
  o.filename = Filename;
  // Zero means "not set" for size, days and count alike, giving 100 MiB, 90 days and 10 backups.
  // The cast comes before the multiplication because 4096 * 1048576 is 2^32 and would overflow an
  // int.
  o.max_size = static_cast<int64_t>(RollSizeMB ? RollSizeMB : 100) * 1048576;
  o.max_age_days = RollKeepDays ? RollKeepDays : 90;
  o.max_backups = RollKeep ? RollKeep : 10;
  o.local_time = RollLocalTime;
  // The named method takes precedence over the older-style boolean, which is consulted only when
  // no name is given. With neither set, backups are gzipped.
  if (!RollCompression.empty()) {
    const std::string c = TrimLower(RollCompression);
    if (c != "none" && c != "gzip" && c != "zstd") return Fail(Errorf("invalid roll_compression: {}", RollCompression));
    o.compression = c;
  } else {
    o.compression = (!RollCompress || *RollCompress) ? "gzip" : "none";
  }
  o.interval = std::chrono::nanoseconds(RollInterval);
  o.at_minutes = RollAtMinutes;
  o.at = RollAt;
  o.backup_time_format = BackupTimeFormat;
  o.mode = Mode.mode;
  return std::shared_ptr<LogWriter>(std::make_shared<QueuedWriter>(NewRollingFile(std::move(o)), String()));
}

// Splits the text into a leading run of digits and dots and a unit, so "1.5GiB" gives 1.5 * 2^30 =
// 1610612736. A sign is not part of the run, so negative sizes fail. Fractions of a byte are cut
// off.
Result<uint64_t> ParseByteSize(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  size_t n = 0;
  while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
  const std::string number(s.substr(0, n));
  std::string_view unit = s.substr(n);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  double value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The scan accepts several dots, but from_chars stops at the second, so "1.2.3" is rejected
  // here.
  if (number.empty() || ec != std::errc() || p != number.data() + number.size()) {
    return Fail(Errorf("invalid size {}", QuoteText(text)));
  }
  std::string u;
  for (char c : unit) u.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"", 1},        {"b", 1},        {"k", 1e3},     {"kb", 1e3},     {"ki", 0x1p10}, {"kib", 0x1p10},
      {"m", 1e6},     {"mb", 1e6},     {"mi", 0x1p20}, {"mib", 0x1p20}, {"g", 1e9},     {"gb", 1e9},
      {"gi", 0x1p30}, {"gib", 0x1p30}, {"t", 1e12},    {"tb", 1e12},    {"ti", 0x1p40}, {"tib", 0x1p40},
      {"p", 1e15},    {"pb", 1e15},    {"pi", 0x1p50}, {"pib", 0x1p50}, {"e", 1e18},    {"eb", 1e18},
      {"ei", 0x1p60}, {"eib", 0x1p60},
  };
  for (const auto& [name, mult] : kUnits) {
    if (name != u) continue;
    const double bytes = value * mult;
    // Converting a double that does not fit in uint64_t is undefined, so 2^64 and above is refused
    // first. "16EiB" is exactly 2^64 and fails, while "15EiB" passes.
    if (bytes >= 0x1p64) return Fail(Errorf("size {} too large", QuoteText(text)));
    return static_cast<uint64_t>(bytes);
  }
  return Fail(Errorf("unknown size unit {} in {}", QuoteText(unit), QuoteText(text)));
}

namespace {

// Comma-separated pieces of every argument, trimmed; an empty piece fails.
Result<std::vector<std::string>> CommaPieces(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    std::string_view rest = arg;
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
      if (piece.empty()) return Fail(Error::New("empty value"));
      out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<int> ParseInt(std::string_view text) {
  auto v = ParseDecimal(text);
  if (!v) return Fail(v.error());
  // The range is tested on the parsed value before narrowing, so 2147483648 is an error instead of
  // wrapping to a negative number.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Fail(Errorf("parsing {}: value out of range", QuoteText(text)));
  }
  return static_cast<int>(*v);
}

}  // namespace

// Reads the filename and then one setting per pass through the block. A repeated setting replaces
// the earlier value, lists included, and the first error ends parsing with the settings read so
// far still stored.
Error FileWriter::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // "file"
  if (!d.AllArgs({&Filename})) return d.ArgErr();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string subdir = d.Val();
    std::string arg;
    // Subdirectives without arguments take none.
    auto noArgs = [&] { return !d.NextArg(); };
    auto oneArg = [&] { return d.AllArgs({&arg}); };
    if (subdir == "mode") {
      if (!oneArg()) return d.ArgErr();
      auto m = parseFileMode(arg);
      if (!m) return d.Errf("parsing mode: {}", m.error());
      Mode.mode = *m;
    } else if (subdir == "dir_mode") {
      if (!oneArg()) return d.ArgErr();
      std::string_view v = arg;
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      const std::string lower = TrimLower(v);
      // The mode is parsed here only to report mistakes early. The trimmed text is what gets
      // stored, since the two keywords have no numeric form, and OpenWriter interprets it again.
      if (lower != "inherit" && lower != "from_file") {
        auto m = parseFileMode(v);
        if (!m) return d.Errf("parsing dir_mode: {}", m.error());
      }
      DirMode = std::string(v);
    } else if (subdir == "roll_disabled") {
      if (!noArgs()) return d.ArgErr();
      Roll = false;
    } else if (subdir == "roll_size") {
      if (!oneArg()) return d.ArgErr();
      auto size = ParseByteSize(arg);
      if (size && (*size + 1048575) / 1048576 > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        size = Fail(Errorf("size {} too large", QuoteText(arg)));
      }
      if (!size) return d.Errf("parsing size: {}", size.error());
      // Rounds up to whole MiB, so 1 byte becomes 1 and "1.5MB" (1500000 bytes) becomes 2. A size
      // of 0 stays 0, which OpenWriter takes as the default.
      RollSizeMB = static_cast<int>((*size + 1048575) / 1048576);
    } else if (subdir == "roll_uncompressed") {
      if (!noArgs()) return d.ArgErr();
      RollCompress = false;
    } else if (subdir == "roll_compression") {
      if (!oneArg()) return d.ArgErr();
      const std::string c = TrimLower(arg);
      if (c != "gzip" && c != "none" && c != "zstd") {
        return d.Err("parsing roll_compression: must be 'none', 'gzip' or 'zstd'");
      }
      RollCompression = c;
    } else if (subdir == "roll_local_time") {
      if (!noArgs()) return d.ArgErr();
      RollLocalTime = true;
    } else if (subdir == "roll_keep") {
      if (!oneArg()) return d.ArgErr();
      auto n = ParseInt(arg);
      if (!n) return d.Errf("parsing roll_keep number: {}", n.error());
      RollKeep = *n;
    } else if (subdir == "roll_keep_for") {
      if (!oneArg()) return d.ArgErr();
      auto t = ParseDuration(arg);
      if (!t) return d.Errf("parsing roll_keep_for duration: {}", t.error());
      if (t->count() < 0) return d.Errf("negative roll_keep_for duration: {}", FormatDurationString(*t));
      // Counts hours, divides by 24 and rounds up, because the limit is kept in whole days: 36h
      // gives 1.5 and so 2. A zero duration gives 0, which later selects the default of 90.
      const double days = std::ceil(std::chrono::duration<double, std::ratio<3600>>(*t).count() / 24);
      if (days > std::numeric_limits<int>::max()) {
        return d.Errf("parsing roll_keep_for duration: {} too long", FormatDurationString(*t));
      }
      RollKeepDays = static_cast<int>(days);
    } else if (subdir == "roll_interval") {
      if (!oneArg()) return d.ArgErr();
      // The day unit of configuration durations is not one of this setting's.
      Result<std::chrono::nanoseconds> t =
          Fail(Errorf("time: unknown unit {} in duration {}", QuoteText("d"), QuoteText(arg)));
      // The result starts out as an error and is replaced only when the text has no "d", so "1d"
      // is refused while "24h" is parsed.
      if (arg.find('d') == std::string::npos) t = ParseDuration(arg);
      if (!t) return d.Errf("parsing roll_interval duration: {}", t.error());
      RollInterval = t->count();
    } else if (subdir == "roll_minutes") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      auto pieces = CommaPieces(args);
      if (!pieces) return d.Err("parsing roll_minutes: empty value");
      std::vector<int> minutes;
      for (const std::string& p : *pieces) {
        auto n = ParseInt(p);
        if (!n) return d.Errf("parsing roll_minutes number: {}", n.error());
        minutes.push_back(*n);
      }
      // Assigned only after every piece has parsed, so a bad number leaves the earlier list in
      // place.
      RollAtMinutes = std::move(minutes);
    } else if (subdir == "roll_at") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      auto pieces = CommaPieces(args);
      if (!pieces) return d.Err("parsing roll_at: empty value");
      RollAt = std::move(*pieces);
    } else if (subdir == "backup_time_format") {
      if (!oneArg()) return d.ArgErr();
      BackupTimeFormat = arg;
    } else {
      return d.Errf("unrecognized subdirective '{}'", subdir);
    }
  }
  return {};
}

}  // namespace orvak::modules::logging
