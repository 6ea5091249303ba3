/*
 * Keeps values as files under a root and coordinates processes through lock files. Keys turn into
 * paths in Filename, which the storage operations share. Locking runs through obtainLock: it tries
 * to create the lock file, and when the file already exists it reads the times inside, then either
 * waits or removes a stale file and tries again. A successful creation registers a HeldLock under
 * the file's path in a process-wide map and starts a coroutine that keeps renewing the `updated`
 * time. Unlock looks up that same HeldLock, marks it released and only then removes the file.
 */
#include "tolvane/filestorage.h"

#include "platform/base/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/fs/fs.h"
#include "platform/fs/os_fs.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/fs/atomic_file.h"
#include "platform/base/time_text.h"
#include "platform/base/stacktrace.h"

namespace orvak::tolvane {

namespace {

// An empty lock file is read again this many times before it counts as
// stale: a holder may be between creating and writing it, or a refresher
// between truncating and writing.
constexpr int kMaxEmptyReadings = 8;
// With two, a TryLock that spends its first attempt removing a stale file still has one left to
// create its own.
constexpr int kTryLockAttempts = 2;
// Bounds what a refresh reads while it holds the lock's mutex. A record cut off here fails to
// decode, which ends the refresher.
constexpr size_t kRefreshReadLimit = 2048;

// ---- time texts ----

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so that a leap day is the last day of its year: January and
  // February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and year-of-era 399, where plain
  // division would give era 0 and a negative remainder.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The month index runs from March = 0 to February = 11, and (153 * index + 2) / 5 is the number
  // of days before that month: for April, 155 / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, day-of-era 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}


bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The fraction with its dot and without trailing zeros: 500000000 gives ".5", 5000000 gives ".005"
// because the nine-digit padding keeps leading zeros. Zero must return early, or the loop would
// strip every digit and then look at the back of an empty string.
std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// The platform's default text form of a time: local date and time, the
// offset and the zone's abbreviation.
std::string DefaultTimeText(const lockMeta::Stamp& s) {
  // A missing member leaves unix_seconds at 0, which would print as a time in 1970 without this
  // case.
  if (s.zero) return "0001-01-01 00:00:00 +0000 UTC";
  const time_t t = static_cast<time_t>(s.unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  const long off_min = tm.tm_gmtoff / 60;
  // The sign is printed apart from the digits, so the division works on the absolute value: -210
  // minutes becomes "-0330".
  const long abs_min = off_min < 0 ? -off_min : off_min;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Fraction(s.nanos), off_min < 0 ? '-' : '+',
                     abs_min / 60, abs_min % 60, tm.tm_zone ? tm.tm_zone : "");
}

// Seconds and nanoseconds are summed as nanoseconds in 64 bits, which overflows some 292 years
// away from 1970. Callers must rule out such times first, as fileLockIsStale does.
std::chrono::system_clock::time_point ToTimePoint(const lockMeta::Stamp& s) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s.unix_seconds) + nanoseconds(s.nanos)));
}

// ---- paths ----

Error ErrnoErr(std::string_view op, std::string_view path, int err_no) { return fs::ErrnoError(op, path, err_no); }

// The part before the last slash: "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the
// result is never empty for these.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads up to the end of the file or `limit` bytes, whichever comes first; reaching the limit is
// not an error, the caller just gets the beginning. The descriptor stays open and remains the
// caller's to close.
Result<std::string> ReadWhole(int fd, const std::string& name, size_t limit = SIZE_MAX) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; errno is not a failure of the file.
      if (errno == EINTR) continue;
      return Fail(ErrnoErr("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A single write may accept only part of the data, so the loop drops what was taken and goes on
// with the rest.
Error WriteAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoErr("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Some file systems do not fill in d_type, and only then is the extra lstat paid for. It does not
// follow links, so a link to a directory counts as a plain entry and Walk cannot run in circles
// through it. An entry that cannot be examined counts as no directory.
bool IsDirEntry(const std::string& dir, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  const std::string full = dir + "/" + e->d_name;
  return ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(ErrnoErr("open", dir, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end; only
    // a cleared errno tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      // Saved first, since closedir may change errno.
      const int err_no = errno;
      ::closedir(d);
      if (err_no != 0) return Fail(ErrnoErr("readdirent", dir, err_no));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The name is copied because the next readdir may overwrite the entry it points into.
    out.push_back({std::string(n), IsDirEntry(dir, e)});
  }
  // readdir gives no useful order; sorting each directory by name is what makes the order of List
  // predictable.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Appends the key of each entry, then descends into it if it is a directory. `rel` is the path
// below the starting directory: with prefix "P", rel "y" and entry "z", the key is "P/y/z". The
// first failure anywhere ends the whole walk, for instance a subdirectory removed after its parent
// was read; `keys` then holds a partial result.
Error Walk(const Context& ctx, const std::string& dir, const std::string& rel, std::string_view prefix,
           bool recursive, std::vector<std::string>& keys) {
  auto entries = ReadDirSorted(dir);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    if (ctx.Done()) return ctx.Err();
    const std::string entry_rel = rel.empty() ? e.name : rel + "/" + e.name;
    keys.push_back(prefix.empty() ? entry_rel : JoinKey({prefix, entry_rel}));
    if (e.is_dir && recursive) {
      if (Error err = Walk(ctx, dir + "/" + e.name, entry_rel, prefix, recursive, keys)) return err;
    }
  }
  return Error();
}

// ---- lock files ----

// The refresher of a lock this process holds. Unlock marks it released
// under its mutex before removing the file, and a refresh checks the mark
// under the same mutex: without that, a refresh that read the file just
// before Unlock would write it back afterwards and bring the lock back.
struct HeldLock {
  std::mutex mu;
  // Set once and never cleared: taking the lock again makes a new HeldLock, so an old refresher
  // cannot mistake the new hold for its own.
  bool released = false;
};

// Guards the map alone. It is let go before a HeldLock's own mutex is taken, so an Unlock waiting
// for a slow refresh does not block other locks.
std::mutex held_locks_mu;
std::map<std::string, std::shared_ptr<HeldLock>>& HeldLocks() {
  // Allocated once and never destroyed, so the map still exists for code that runs during static
  // destruction.
  static auto* held = new std::map<std::string, std::shared_ptr<HeldLock>>;
  return *held;
}

// One refresh. True when the refresher should stop quietly: the lock was
// released, or the file now belongs to another holder.
Result<bool> updateLockfileFreshness(const std::string& filename, const std::string& own_created, HeldLock& held) {
  // Held from the check through the write, so Unlock either comes first and is seen here, or waits
  // until the refreshed file is in place and then removes it.
  std::lock_guard hold(held.mu);
  if (held.released) return true;
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err_no = errno;
    // A missing file means the lock is gone. Writing a new one would claim it again without going
    // through the exclusive creation.
    if (err_no == ENOENT) return true;
    return Fail(ErrnoErr("open", filename, err_no));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  auto data = ReadWhole(fd, filename, kRefreshReadLimit);
  if (!data) return Fail(data.error());
  auto meta = DecodeLockMeta(*data);
  if (!meta) return Fail(meta.error());
  // The file was removed and created again by another holder since the
  // last refresh: refreshing it would keep someone else's lock alive.
  if (meta->Created.text != own_created) return true;

  const auto now = std::chrono::system_clock::now();
  // Needed when the file had no `updated` member: EncodeLockMeta writes the zero time for a zero
  // stamp, whatever its text says. The numeric fields stay old, which is harmless as only the text
  // is written.
  meta->Updated.zero = false;
  meta->Updated.text = FormatRFC3339Nano(now);
  // Replaced whole, never rewritten in place: a reader that found the file
  // empty or half-written would take a live lock for a stale one.
  if (Error err = fs::WriteFileAtomic(filename, EncodeLockMeta(*meta), 0644)) return Fail(err);
  return false;
}

// Parameters by value: the coroutine frame keeps them.
async::Task<void> keepLockfileFresh(std::string filename, std::string own_created, LockTiming timing,
                                    std::shared_ptr<HeldLock> held) {
  for (;;) {
    // Cancelled when the process exits, which releases its locks.
    const bool slept = co_await async::Sleep(timing.refresh_interval);
    if (!slept) co_return;
    // The references captured here point into the coroutine frame, which stays alive while the
    // result is awaited.
    auto done = co_await async::Blocking().Run([&] { return updateLockfileFreshness(filename, own_created, *held); });
    if (!done) {
      // A failed refresh is not tried again. The file keeps its last `updated` time, so contenders
      // will see it as stale once stale_after has passed.
      StorageLogger()->Error(fmt::format("Keeping lock file fresh: {} - terminating lock maintenance (lockfile: {})",
                                         done.error(), filename));
      co_return;
    }
    if (*done) co_return;
  }
}

// An exception_ptr cannot be inspected directly; rethrowing it here is the way to reach its
// message.
void logLockingCrash(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    StorageLogger()->Error(fmt::format("active locking: {}\n{}", x.what(), StackTrace()));
  } catch (...) {
    StorageLogger()->Error(fmt::format("active locking: {}\n{}", "unknown failure", StackTrace()));
  }
}

// Takes the lock by creating its file and starts the refresher. The error of the open is returned
// unwrapped, so that obtainLock can tell "already exists", meaning held, from real failures.
Error createLockFile(const std::string& filename, const LockTiming& timing) {
  // A failure here shows in the creation below.
  (void)fs::MkdirAll(ParentDir(filename), 0700);
  // O_EXCL makes the check and the creation one step: of several contenders, one succeeds and the
  // others are told that the file exists.
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoErr("open", filename, errno);
  lockMeta meta;
  // This text also identifies the hold: the refresher receives it as own_created and stops when
  // the file shows another one.
  const std::string now = FormatRFC3339Nano(std::chrono::system_clock::now());
  meta.Created = {false, 0, 0, now};
  meta.Updated = meta.Created;
  Error err = WriteAll(fd, filename, EncodeLockMeta(meta));
  // The first error is the one kept; the descriptor is closed in either case.
  if (!err && ::fsync(fd) != 0) err = ErrnoErr("sync", filename, errno);
  if (::close(fd) != 0 && !err) err = ErrnoErr("close", filename, errno);
  // Left behind on failure: later attempts find it empty or unreadable.
  if (err) return err;
  auto held = std::make_shared<HeldLock>();
  {
    std::lock_guard lock(held_locks_mu);
    // Replaces an entry left from an earlier hold of the same path, such as one whose file was
    // taken over as stale.
    HeldLocks()[filename] = held;
  }
  async::Spawn(keepLockfileFresh(filename, now, timing, std::move(held)), logLockingCrash);
  return Error();
}

}  // namespace

// ---- time texts ----

Result<lockMeta::Stamp> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("parsing time \"{}\" as RFC 3339: cannot parse", text)); };
  // Reads exactly `n` decimal digits at `pos`. It checks the length itself, and refuses signs and
  // spaces.
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // The shortest valid text, "2024-03-01T12:00:00Z", has 20 characters. The size test must stay
  // ahead of the indexing, which relies on it.
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) ||
      text[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return bad();
  // February gets its 29th day in leap years only, so "2024-02-29" passes and "2023-02-29" does
  // not.
  const int64_t mdays = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day < 1 || day > mdays || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, which keeps nanos below one second.
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos = 5 and n = 1, and eight
    // multiplications give 500000000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int64_t sign = text[pos] == '-' ? -1 : 1;
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
    // A sign, two digits, a colon and two digits.
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != text.size()) return bad();
  lockMeta::Stamp s;
  // The offset is subtracted to reach UTC: "2024-03-01T12:00:00.5+01:00" is 11:00 UTC, which gives
  // 1709290800 with the half second kept in nanos.
  s.unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  s.nanos = static_cast<int32_t>(nanos);
  // Kept exactly as read, so a refresh writes `created` back unchanged and its comparison with
  // own_created still holds.
  s.text = std::string(text);
  // The zero time, written out, is still the zero time.
  s.zero = year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 && offset == 0;
  return s;
}

std::string EncodeLockMeta(const lockMeta& meta) {
  // The text is what gets written, not the numbers, so a stamp that is not zero must have its text
  // filled in.
  auto text = [](const lockMeta::Stamp& s) { return s.zero ? std::string("0001-01-01T00:00:00Z") : s.text; };
  json::Writer w;
  w.BeginObject();
  w.Key("created");
  w.String(text(meta.Created));
  w.Key("updated");
  w.String(text(meta.Updated));
  w.EndObject();
  return w.Take() + "\n";
}

Result<lockMeta> DecodeLockMeta(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return Fail(v.error());
  lockMeta meta;
  // A bare null leaves both times zero, which fileLockIsStale judges stale.
  if (v->is_null()) return meta;
  if (!v->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into a lock file record", json::KindName(v->kind())));
  }
  for (const auto& [key, member] : v->object()) {
    // Member names match without regard to case, as the record decoder does.
    lockMeta::Stamp* target = EqualFoldASCII(key, "created") ? &meta.Created
                              : EqualFoldASCII(key, "updated") ? &meta.Updated
                                                          : nullptr;
    // A null member is treated like a missing one: its stamp stays zero.
    if (!target || member.is_null()) continue;
    if (!member.is_string()) {
      return Fail(Errorf("json: cannot unmarshal {} into the time of \"{}\"", json::KindName(member.kind()), key));
    }
    auto stamp = ParseRFC3339(member.AsString());
    if (!stamp) return Fail(stamp.error());
    *target = std::move(*stamp);
  }
  return meta;
}

bool fileLockIsStale(const lockMeta& meta, std::chrono::nanoseconds stale_after,
                     std::chrono::system_clock::time_point now) {
  const lockMeta::Stamp& ref = meta.Updated.zero ? meta.Created : meta.Updated;
  // No time at all counts as stale. obtainLock relies on this for files that stay empty, where it
  // passes a default record.
  if (ref.zero) return true;
  using namespace std::chrono;
  const int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  // Compared in seconds first, so that times far from now cannot overflow.
  const int64_t diff_s = now_s - ref.unix_seconds;
  const int64_t limit_s = duration_cast<seconds>(stale_after).count();
  // Both sides were cut to whole seconds, so one second of margin is left to the exact comparison.
  // With a limit of 10s, a difference of 12 is stale and 8 is live, while 9 to 11 are decided
  // below. A time in the future gives a negative difference and counts as live.
  if (diff_s > limit_s + 1) return true;
  if (diff_s < limit_s - 1) return false;
  return now - ToTimePoint(ref) > stale_after;
}

// ---- FileStorage ----

std::string FileStorage::Filename(std::string_view key) const {
  // Cleaned as if rooted, so no ".." can leave the root.
  std::string rel = JoinKey({"/", key});
  // Drops the leading slash that the cleaning added: "../../etc/passwd" becomes "/etc/passwd",
  // then "etc/passwd", which lands below the root.
  rel.erase(0, 1);
  if (Path.empty()) return rel.empty() ? "." : rel;
  return JoinKey({Path, rel});
}

std::string FileStorage::String() const { return "FileStorage:" + Path; }

std::string FileStorage::lockDir() const { return JoinKey({Path.empty() ? "." : std::string_view(Path), "locks"}); }

std::string FileStorage::lockFilename(std::string_view name) const {
  // Safe also folds letter case, so names differing only in case share one file, and with it one
  // lock.
  return JoinKey({lockDir(), StorageKeys.Safe(name) + ".lock"});
}

bool FileStorage::Exists(const Context&, std::string_view key) {
  struct stat st {};
  if (::stat(Filename(key).c_str(), &st) == 0) return true;
  // When in doubt the key counts as there: a key below a plain file fails with ENOTDIR and gives
  // true.
  return errno != ENOENT;
}

Error FileStorage::Store(const Context&, std::string_view key, std::string_view value) {
  const std::string filename = Filename(key);
  if (Error err = fs::MkdirAll(ParentDir(filename), 0700)) return err;
  // The value goes through an atomic file, so a write that fails partway is cancelled and the old
  // value stays readable.
  auto file = fs::CreateAtomic(filename, 0600);
  if (!file) return file.error();
  if (auto n = (*file)->Write(value); !n) {
    (void)(*file)->Cancel();
    return n.error();
  }
  return (*file)->Close();
}

Result<std::string> FileStorage::Load(const Context&, std::string_view key) {
  const std::string filename = Filename(key);
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoErr("open", filename, errno));
  auto data = ReadWhole(fd, filename);
  ::close(fd);
  return data;
}

Error FileStorage::Delete(const Context&, std::string_view key) {
  const std::string filename = Filename(key);
  std::error_code ec;
  // Removes a prefix with everything below it. A missing key sets no error, so deleting twice
  // succeeds.
  std::filesystem::remove_all(filename, ec);
  if (ec) return ErrnoErr("unlinkat", filename, ec.value());
  return Error();
}

Result<std::vector<std::string>> FileStorage::List(const Context& ctx, std::string_view prefix, bool recursive) {
  const std::string dir = Filename(prefix);
  struct stat st {};
  // A missing prefix is an error here, unlike in Delete. stat follows links, so the starting
  // directory may be a link even though Walk does not descend into linked directories.
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoErr("lstat", dir, errno));
  std::vector<std::string> keys;
  if (!S_ISDIR(st.st_mode)) return keys;
  if (Error err = Walk(ctx, dir, "", prefix, recursive, keys)) return Fail(err);
  return keys;
}

Result<KeyInfo> FileStorage::Stat(const Context&, std::string_view key) {
  const std::string filename = Filename(key);
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) return Fail(ErrnoErr("stat", filename, errno));
  using namespace std::chrono;
  KeyInfo info;
  info.Key = std::string(key);
  info.Modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  info.Size = static_cast<int64_t>(st.st_size);
  // Whatever is not a directory holds a value; a directory is only a prefix of other keys.
  info.IsTerminal = !S_ISDIR(st.st_mode);
  return info;
}

Error FileStorage::Lock(const Context& ctx, std::string_view name) {
  // With unlimited attempts obtainLock never returns false, so a result without error means that
  // the lock is held.
  auto got = obtainLock(ctx, name, -1);
  if (!got) return got.error();
  return Error();
}

Result<bool> FileStorage::TryLock(const Context& ctx, std::string_view name) {
  return obtainLock(ctx, name, kTryLockAttempts);
}

Error FileStorage::Unlock(const Context&, std::string_view name) {
  const std::string filename = lockFilename(name);
  std::shared_ptr<HeldLock> held;
  {
    std::lock_guard lock(held_locks_mu);
    auto it = HeldLocks().find(filename);
    if (it != HeldLocks().end()) {
      held = std::move(it->second);
      HeldLocks().erase(it);
    }
  }
  // Declared outside the block below so that the mutex stays held until after the unlink. Being
  // declared after `held`, it is also unlocked before the last reference to the HeldLock can go
  // away.
  std::unique_lock<std::mutex> stop_refresher;
  if (held) {
    stop_refresher = std::unique_lock(held->mu);
    held->released = true;
  }
  if (::unlink(filename.c_str()) != 0) return ErrnoErr("remove", filename, errno);
  return Error();
}

Result<bool> FileStorage::obtainLock(const Context& ctx, std::string_view name, int attempts) {
  const std::string filename = lockFilename(name);
  int empty_readings = 0;
  // A positive count falls with every pass, including those that continue early; a negative one is
  // left as it is and never reaches zero.
  for (; attempts != 0; attempts = attempts > 0 ? attempts - 1 : attempts) {
    Error err = createLockFile(filename, Timing);
    if (!err) return true;
    if (!err.Is(fs::kExist)) return Fail(Errorf("creating lock file: {}", err));

    // Stays at zero times when the file cannot be decoded, which makes the staleness check below
    // succeed.
    lockMeta meta;
    int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err_no = errno;
      if (err_no == ENOENT) continue;  // released meanwhile
      return Fail(Errorf("accessing lock file: {}", ErrnoErr("open", filename, err_no)));
    }
    auto data = ReadWhole(fd, filename);
    ::close(fd);
    if (!data) return Fail(Errorf("accessing lock file: {}", data.error()));
    auto decoded = DecodeLockMeta(*data);
    if (decoded) {
      meta = std::move(*decoded);
    } else if (decoded.error().Is(json::kEOF) || decoded.error().Is(json::kUnexpectedEOF)) {
      // Empty, or cut short: its writer may still be at work, or it died
      // mid-write. Either way the file must not count as held forever.
      ++empty_readings;
      // The first seven empty readings each wait and look again; the eighth goes on to the stale
      // path. At the default delay of 250ms that is 1.75s of waiting.
      if (empty_readings < kMaxEmptyReadings) {
        if (Error e = Sleep(ctx, Timing.empty_retry_delay)) return Fail(e);
        continue;
      }
      StorageLogger()->Info(fmt::format(
          "[{}] {}: Empty lockfile ({}) - likely previous process crashed or storage medium failure; treating as stale",
          String(), filename, decoded.error()));
    } else {
      // Content that is not a lock record ends the call with an error, and the file is left in
      // place.
      return Fail(Wrapf(decoded.error(), "decoding lockfile contents: {}", decoded.error()));
    }

    if (fileLockIsStale(meta, Timing.stale_after)) {
      StorageLogger()->Info(fmt::format("[{}] Lock for '{}' is stale (created: {}, last update: {}); removing then retrying: {}",
                                        String(), name, DefaultTimeText(meta.Created), DefaultTimeText(meta.Updated),
                                        filename));
      // Another contender may have removed the file first. That is no failure: both go back to the
      // creation, where only one can win.
      if (::unlink(filename.c_str()) != 0 && errno != ENOENT) {
        Error e = ErrnoErr("remove", filename, errno);
        return Fail(Wrapf(e, "unable to delete stale lockfile; deadlocked: {}", e));
      }
      // No wait after removing a stale file: the next pass tries to create the lock at once.
      continue;
    }

    // The lock is live. The wait also follows the last attempt, so TryLock gives up only after its
    // second poll interval.
    if (Error e = Sleep(ctx, Timing.poll_interval)) return Fail(e);
  }
  return false;
}

// ---- default root ----

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string homeDir() {
  // Worked out on the first call and kept, so later changes to the environment have no effect.
  static const std::string home = [] {
    std::string h = Env("HOME");
    if (!h.empty()) return h;
    const std::string drive = Env("HOMEDRIVE"), path = Env("HOMEPATH");
    if (!drive.empty() && !path.empty()) return drive + path;
    h = Env("USERPROFILE");
    return h.empty() ? std::string(".") : h;
  }();
  return home;
}

std::string dataDir() {
  static const std::string dir = [] {
    std::string base = Env("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME counts as unset, because Env returns an empty string for both.
    if (base.empty()) base = JoinKey({homeDir(), ".local", "share"});
    return JoinKey({base, "tolvane"});
  }();
  return dir;
}

}  // namespace orvak::tolvane
