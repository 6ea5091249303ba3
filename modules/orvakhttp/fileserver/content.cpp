#include "modules/orvakhttp/fileserver/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <random>
#include <typeinfo>

#include "internal/filesystems/filesystems.h"
#include "platform/fs/os_fs.h"
#include "platform/async/blocking_pool.h"
#include "platform/http/content_type.h"
#include "platform/http/errors.h"
#include "platform/http/status.h"
#include "platform/base/strings.h"
#include "platform/base/time_text.h"

namespace orvak::modules::orvakhttp::fileserver {

namespace {

using Clock = std::chrono::system_clock;

// Reads beyond this size go to the blocking pool, off the I/O worker.
constexpr size_t kSmallRead = 64 * 1024;
constexpr size_t kChunk = 256 * 1024;
// Bodies up to this size are copied rather than sent with sendfile.
constexpr size_t kCopySmall = 16 * 1024;

async::BlockingPool& FileThreads() {
  static auto* pool = new async::BlockingPool();
  return *pool;
}

fs::FileInfo InfoOf(std::string_view name, const struct stat& st) {
  fs::FileInfo fi;
  fi.name = std::string(fs::BaseName(name));
  fi.size = st.st_size;
  fi.mode = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode)) fi.mode |= fs::kModeDir;
  else if (S_ISLNK(st.st_mode)) fi.mode |= fs::kModeSymlink;
  else if (!S_ISREG(st.st_mode)) fi.mode |= fs::kModeIrregular;
  fi.mod_time = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Entity tags of a precondition list; "*" comes back as itself.
std::vector<std::string_view> ETagList(std::string_view v) {
  std::vector<std::string_view> out;
  for (;;) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ',')) v.remove_prefix(1);
    if (v.empty()) break;
    if (v.front() == '*') {
      out.push_back("*");
      v.remove_prefix(1);
      continue;
    }
    size_t start = v.starts_with("W/") ? 2 : 0;
    if (v.size() <= start || v[start] != '"') break;  // malformed: stop here
    size_t close = v.find('"', start + 1);
    if (close == std::string_view::npos) break;
    out.push_back(v.substr(0, close + 1));
    v.remove_prefix(close + 1);
  }
  return out;
}

std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && !a.starts_with("W/") && !b.starts_with("W/") && a == b;
}
bool WeakMatch(std::string_view a, std::string_view b) { return !a.empty() && Opaque(a) == Opaque(b); }

enum class Cond { kNone, kTrue, kFalse };

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool ZeroTime(Clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s == 0 || t == Clock::time_point{};
}

Clock::time_point Seconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

Cond IfMatch(const http::Request& r, std::string_view etag) {
  std::string_view im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  for (std::string_view t : ETagList(im)) {
    if (t == "*" || StrongMatch(t, etag)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

Cond IfUnmodifiedSince(const http::Request& r, Clock::time_point modtime) {
  std::string_view v = r.header.Get("If-Unmodified-Since");
  if (v.empty() || ZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return Seconds(modtime) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond IfNoneMatch(const http::Request& r, std::string_view etag) {
  std::string_view inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  for (std::string_view t : ETagList(inm)) {
    if (t == "*" || WeakMatch(t, etag)) return Cond::kFalse;
  }
  return Cond::kTrue;
}

Cond IfModifiedSince(const http::Request& r, Clock::time_point modtime) {
  if (!IsGetOrHead(r.method)) return Cond::kNone;
  std::string_view v = r.header.Get("If-Modified-Since");
  if (v.empty() || ZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return Seconds(modtime) <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(const http::Request& r, std::string_view etag, Clock::time_point modtime) {
  std::string_view v = r.header.Get("If-Range");
  if (v.empty()) return Cond::kNone;
  if (v.starts_with('"') || v.starts_with("W/")) return StrongMatch(v, etag) ? Cond::kTrue : Cond::kFalse;
  if (ZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kFalse;
  return Seconds(modtime) == *t ? Cond::kTrue : Cond::kFalse;
}

// Whether the request may carry a precondition or a range: all of those
// fields start with "If-" or are "Range". Most requests carry none, and one
// pass over the names spares a search for each field.
bool MayHaveConditions(const http::Header& h) {
  for (const http::HeaderField& f : h) {
    const char c = f.name.empty() ? '\0' : static_cast<char>(f.name[0] | 0x20);
    if (c == 'i' || c == 'r') return true;
  }
  return false;
}

void WriteNotModified(http::ResponseWriter& w) {
  http::Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(http::kStatusNotModified);
}

std::string Boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b(30, '0');
  for (char& c : b) c = kHex[rng() & 15];
  return b;
}

}  // namespace

internal::filesystems::FileSystems* ProvisionFileSystems(Context& ctx,
                                                         std::shared_ptr<internal::filesystems::FileSystems>& own) {
  if (ctx.cfg()) return &ctx.FileSystems();
  own = std::make_shared<internal::filesystems::FileSystemMap>();
  return own.get();
}

bool IsOsFS(const fs::FS& fsys) {
  // Both types are final, so comparing the dynamic types is exact and much
  // cheaper than casting on every lookup. Names mostly come through the file
  // system map, whose wrapper is checked first.
  const std::type_info& t = typeid(fsys);
  if (t == typeid(internal::filesystems::wrapperFs)) {
    const fs::FS* inner = static_cast<const internal::filesystems::wrapperFs&>(fsys).wrapped().get();
    return inner && typeid(*inner) == typeid(fs::OsFS);
  }
  return t == typeid(fs::OsFS);
}

namespace {

// Descriptors of the files served last on this thread. Every request still
// reads the information of its name; a descriptor is reused only while that
// names the same file unchanged in metadata (same device, inode and change
// time: a replaced file is another inode, a chmod or a write moves the
// change time), so nothing on disk is missed, and the data always comes
// from the file itself. What is saved is the open, fstat and close.
struct OpenFd {
  explicit OpenFd(int f) : fd(f) {}
  ~OpenFd() { ::close(fd); }
  int fd;
};

struct FdEntry {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctim {};
  std::shared_ptr<const OpenFd> fd;
  std::chrono::steady_clock::time_point used;
};

// Few per thread: descriptors of deleted files stay open until they fall
// out, and every worker thread has its own list.
constexpr size_t kFdCacheSize = 16;
constexpr auto kFdIdle = std::chrono::seconds(10);

struct FdCache {
  std::vector<FdEntry> entries;
  // The last information read by name on this thread.
  std::string stat_name;
  struct stat st {};
  fs::FileInfo info;  // of st
  bool stat_valid = false;
};

FdCache& ThreadFdCache() {
  thread_local FdCache cache;
  return cache;
}

// The system calls take a name up to its first NUL, so a name holding one
// would reach another file (a request for "/.env\0.html" the file ".env"):
// such names take the general way, where the file system refuses them.
bool DirectName(const fs::FS& fsys, std::string_view name) {
  return IsOsFS(fsys) && name.find('\0') == std::string_view::npos;
}

bool SameFile(const FdEntry& e, const struct stat& st) {
  return e.dev == st.st_dev && e.ino == st.st_ino && e.ctim.tv_sec == st.st_ctim.tv_sec &&
         e.ctim.tv_nsec == st.st_ctim.tv_nsec;
}

}  // namespace

Result<fs::FileInfo> StatName(const fs::FS& fsys, const std::string& name) {
  if (!DirectName(fsys, name)) return fs::Stat(fsys, name);
  FdCache& cache = ThreadFdCache();
  cache.stat_valid = false;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return Fail(fs::ErrnoError("stat", name, errno));
  // The information is all from the name, size, mode and modification time:
  // a thread asked about the same unchanged file again keeps what it made.
  const bool same = cache.stat_name == name && cache.st.st_size == st.st_size && cache.st.st_mode == st.st_mode &&
                    cache.st.st_mtim.tv_sec == st.st_mtim.tv_sec && cache.st.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
  if (!same) {
    cache.stat_name = name;
    cache.info = InfoOf(name, st);
  }
  cache.st = st;
  cache.stat_valid = true;
  return cache.info;
}

ContentFile::~ContentFile() {
  if (fd_ >= 0 && !shared_fd_) ::close(fd_);
  if (file_) file_->Close();
}

void ContentFile::Reset() {
  if (fd_ >= 0 && !shared_fd_) ::close(fd_);
  fd_ = -1;
  shared_fd_.reset();
  if (file_) file_->Close();
  file_.reset();
  info_ = fs::FileInfo();
  no_sendfile_ = false;
}

Error ContentFile::Open(const fs::FS& fsys, const std::string& name) {
  if (IsOpen()) Reset();
  if (DirectName(fsys, name)) {
    FdCache& cache = ThreadFdCache();
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(cache.entries, [&](const FdEntry& e) { return now - e.used > kFdIdle; });
    // Only right after the name's information was read, and only for
    // regular files: that information is what the descriptor is checked
    // against.
    const bool fresh = cache.stat_valid && cache.stat_name == name && S_ISREG(cache.st.st_mode);
    cache.stat_valid = false;
    if (fresh) {
      for (FdEntry& e : cache.entries) {
        if (e.name != name) continue;
        if (!SameFile(e, cache.st)) break;
        e.used = now;
        shared_fd_ = e.fd;
        fd_ = e.fd->fd;
        info_ = cache.info;
        return Error();
      }
    }
    int fd;
    do {
      fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fs::ErrnoError("open", name, errno);
    fd_ = fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      Reset();
      return fs::ErrnoError("stat", name, e);
    }
    info_ = InfoOf(name, st);
    if (S_ISREG(st.st_mode)) {
      auto shared = std::make_shared<const OpenFd>(fd);
      shared_fd_ = shared;
      std::erase_if(cache.entries, [&](const FdEntry& e) { return e.name == name; });
      if (cache.entries.size() >= kFdCacheSize) {
        auto lru = std::min_element(cache.entries.begin(), cache.entries.end(),
                                    [](const FdEntry& a, const FdEntry& b) { return a.used < b.used; });
        cache.entries.erase(lru);
      }
      cache.entries.push_back(FdEntry{name, st.st_dev, st.st_ino, st.st_ctim, std::move(shared), now});
    }
    return Error();
  }
  auto file = fsys.Open(name);
  if (!file) return file.error();
  file_ = std::move(*file);
  auto info = file_->Stat();
  if (!info) {
    Error err = info.error();
    Reset();
    return err;
  }
  info_ = std::move(*info);
  return Error();
}

Result<size_t> ContentFile::ReadAt(char* buf, size_t n, int64_t offset) {
  if (fd_ >= 0) {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(fs::ErrnoError("read", info_.name, errno));
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  Result<size_t> got = file_->ReadAt(std::span<char>(buf, n), offset);
  if (got || !got.error().Is(fs::kUnsupported)) return got;
  // Without ReadAt the file is read in sequence from a seek.
  if (auto pos = file_->Seek(offset, fs::Whence::kStart); !pos) return Fail(pos.error());
  size_t done = 0;
  while (done < n) {
    Result<size_t> r = file_->Read(std::span<char>(buf + done, n - done));
    if (!r) return Fail(r.error());
    if (*r == 0) break;
    done += *r;
  }
  return done;
}

size_t ContentFile::ReadCached(char* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    struct iovec iov {buf + done, n - done};
    ssize_t got = ::preadv2(fd_, &iov, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // not cached, not supported, an error or the end: the caller reads the rest
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<std::string> ContentFile::Head(size_t n) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), info_.size)), '\0');
  Result<size_t> got = ReadAt(buf.data(), buf.size(), 0);
  if (!got) return Fail(got.error());
  buf.resize(*got);
  return buf;
}

int ContentFile::SendFileFd(int64_t len) const {
  return !no_sendfile_ && len > static_cast<int64_t>(kCopySmall) ? fd_ : -1;
}

bool ContentFile::WriteNow(http::ResponseWriter& w, int64_t offset, int64_t len, std::string& unsent) {
  if (len <= 0) return true;
  if (fd_ < 0 || len > static_cast<int64_t>(kCopySmall)) return false;
  // Used only between two suspensions of this thread's coroutines: the
  // writer copies what it takes.
  thread_local std::unique_ptr<char[]> scratch(new char[kCopySmall]);
  const size_t n = static_cast<size_t>(len);
  if (ReadCached(scratch.get(), n, offset) != n) return false;
  const std::string_view body(scratch.get(), n);
  if (w.WriteBuffered(body)) return true;
  unsent.assign(body);  // not read twice for writers that buffer nothing
  return false;
}

Task<Error> ContentFile::WriteRange(http::ResponseWriter& w, int64_t offset, int64_t len) {
  if (len <= 0) co_return Error();
  // A small body is copied instead: it then leaves in one send with the
  // response head, where sendfile would make that two sends and two
  // segments for the client to take in.
  if (SendFileFd(len) >= 0) {
    Error err = co_await w.SendFile(fd_, offset, len);
    if (!err.Is(http::kNotSupported)) co_return err;
    no_sendfile_ = true;
  }
  const size_t cap = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(kChunk)));
  std::unique_ptr<char[]> buf(new char[cap]);  // every byte is read before it is sent
  while (len > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(cap)));
    Result<size_t> got = 0;
    if (fd_ >= 0) {
      // What the page cache holds is read right here; only the rest, which
      // would wait on the disk, goes to the blocking pool.
      const size_t have = ReadCached(buf.get(), n, offset);
      got = have;
      if (have < n) {
        Result<size_t> more =
            co_await FileThreads().Run([&] { return ReadAt(buf.get() + have, n - have, offset + have); });
        got = more ? Result<size_t>(have + *more) : more;
      }
    } else if (n <= kSmallRead && info_.size <= static_cast<int64_t>(kSmallRead)) {
      got = ReadAt(buf.get(), n, offset);
    } else {
      got = co_await FileThreads().Run([&] { return ReadAt(buf.get(), n, offset); });
    }
    if (!got) co_return got.error();
    if (*got == 0) co_return Error::Of(http::kUnexpectedEOF);
    const std::string_view chunk(buf.get(), *got);
    if (!w.WriteBuffered(chunk)) {
      if (Error err = co_await w.Write(chunk)) co_return err;
    }
    offset += static_cast<int64_t>(*got);
    len -= static_cast<int64_t>(*got);
  }
  co_return Error();
}

Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return Fail(Errorf("invalid range"));
  bool no_overlap = false;
  std::string_view rest = s.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = TrimBlanks(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Fail(Errorf("invalid range"));
      std::string_view start = TrimBlanks(ra.substr(0, dash));
      std::string_view end = TrimBlanks(ra.substr(dash + 1));
      ByteRange br;
      int64_t v = 0;
      if (start.empty()) {
        // A suffix: the last n bytes; the last 0 bytes overlap nothing.
        if (end.empty() || !ParseInt64(end, v)) return Fail(Errorf("invalid range"));
        if (v > size) v = size;
        br.start = size - v;
        br.length = v;
      } else {
        if (!ParseInt64(start, v)) return Fail(Errorf("invalid range"));
        br.start = v;
        if (end.empty()) {
          br.length = size - v;
        } else {
          int64_t e = 0;
          if (!ParseInt64(end, e) || v > e) return Fail(Errorf("invalid range"));
          if (e >= size) e = size - 1;
          br.length = e - v + 1;
        }
      }
      if (br.length > 0 && br.start < size) {
        out.push_back(br);
      } else {
        no_overlap = true;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return Fail(Errorf("invalid range: failed to overlap"));
  return out;
}

PresentFields FindPresentFields(const http::Header& h) {
  PresentFields p;
  bool encoding_seen = false;
  for (const http::HeaderField& f : h) {
    const std::string_view n = f.name;
    switch (n.size()) {
      case 4:
        p.etag = p.etag || http::EqualFold(n, "Etag");
        break;
      case 12:
        p.content_type = p.content_type || http::EqualFold(n, "Content-Type");
        break;
      case 13:
        p.last_modified = p.last_modified || http::EqualFold(n, "Last-Modified");
        p.accept_ranges = p.accept_ranges || http::EqualFold(n, "Accept-Ranges");
        break;
      case 14:
        p.content_length = p.content_length || http::EqualFold(n, "Content-Length");
        break;
      case 16:
        if (!encoding_seen && http::EqualFold(n, "Content-Encoding")) {
          encoding_seen = true;  // the first value is what counts
          p.content_encoding = !f.value.empty();
        }
        break;
      default:
        break;
    }
  }
  return p;
}

namespace {

// Sets a field whose name is given in canonical form and whose presence is
// known, sparing a search and the canonicalisation of a new name.
void SetField(http::Header& h, bool& present, std::string_view name, std::string value) {
  if (present) {
    h.Set(name, value);
  } else {
    h.AddCanonical(name, std::move(value));
    present = true;
  }
}

}  // namespace

void ServeContentNow(http::ResponseWriter& w, const http::Request& r, Clock::time_point modtime, ContentFile& f,
                     bool plain, PresentFields& have, ContentRest& rest) {
  http::Header& h = w.Header();
  const int64_t size = f.Info().size;
  rest.kind = ContentRest::kNothing;
  if (!ZeroTime(modtime)) SetField(h, have.last_modified, "Last-Modified", FormatHTTPDate(modtime));

  std::string_view range;
  if (!plain && MayHaveConditions(r.header)) {
    const std::string etag(h.Get("Etag"));
    Cond c = IfMatch(r, etag);
    if (c == Cond::kNone) c = IfUnmodifiedSince(r, modtime);
    if (c == Cond::kFalse) {
      w.WriteHeader(412);
      return;
    }
    switch (IfNoneMatch(r, etag)) {
      case Cond::kFalse:
        if (IsGetOrHead(r.method)) {
          WriteNotModified(w);
        } else {
          w.WriteHeader(412);
        }
        return;
      case Cond::kNone:
        if (IfModifiedSince(r, modtime) == Cond::kFalse) {
          WriteNotModified(w);
          return;
        }
        break;
      case Cond::kTrue:
        break;
    }
    range = r.header.Get("Range");
    if (!range.empty() && IfRange(r, etag, modtime) == Cond::kFalse) range = {};
  }

  if (!have.content_type) {
    Result<std::string> head = f.Head(512);
    if (!head) {
      rest.err = head.error();
      return;
    }
    h.AddCanonical("Content-Type", std::string(http::DetectContentType(*head)));
    have.content_type = true;
  }

  int code = http::kStatusOK;
  int64_t send_start = 0;
  int64_t send_size = size;
  if (size >= 0 && !range.empty()) {
    Result<std::vector<ByteRange>> parsed = ParseRange(range, size);
    if (!parsed) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      h.Del("Content-Length");
      h.Del("Content-Encoding");
      h.Del("Etag");
      h.Del("Last-Modified");
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(416);
      rest.kind = ContentRest::kText;
      rest.text = parsed.error().message();
      rest.text += '\n';
      return;
    }
    std::vector<ByteRange>& ranges = rest.ranges;
    ranges = std::move(*parsed);
    int64_t sum = 0;
    for (const ByteRange& br : ranges) sum += br.length;
    // Ranges adding up to more than the file are cheaper sent whole.
    if (sum > size) ranges.clear();
    if (ranges.size() == 1) {
      const ByteRange& br = ranges[0];
      code = 206;
      send_start = br.start;
      send_size = br.length;
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    } else if (ranges.size() > 1) {
      code = 206;
      const std::string boundary = Boundary();
      send_size = 0;
      const std::string ctype(h.Get("Content-Type"));
      for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& br = ranges[i];
        std::string head = i == 0 ? "" : "\r\n";
        head += fmt::format("--{}\r\n", boundary);
        if (!ctype.empty()) head += fmt::format("Content-Type: {}\r\n", ctype);
        head += fmt::format("Content-Range: bytes {}-{}/{}\r\n\r\n", br.start, br.start + br.length - 1, size);
        send_size += static_cast<int64_t>(head.size()) + br.length;
        rest.part_heads.push_back(std::move(head));
      }
      rest.part_heads.push_back(fmt::format("\r\n--{}--\r\n", boundary));
      send_size += static_cast<int64_t>(rest.part_heads.back().size());
      h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
  }
  SetField(h, have.accept_ranges, "Accept-Ranges", "bytes");
  if (!have.content_encoding) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, send_size).ptr;
    SetField(h, have.content_length, "Content-Length", std::string(digits, end));
  }
  w.WriteHeader(code);
  if (std::string_view(r.method) == "HEAD") return;
  if (rest.ranges.size() > 1) {
    rest.kind = ContentRest::kParts;
    return;
  }
  if (f.WriteNow(w, send_start, send_size, rest.text)) return;
  if (!rest.text.empty()) {
    rest.kind = ContentRest::kText;
    return;
  }
  rest.kind = ContentRest::kBody;
  rest.start = send_start;
  rest.length = send_size;
}

Task<Error> FinishContent(http::ResponseWriter& w, ContentFile& f, ContentRest& rest) {
  switch (rest.kind) {
    case ContentRest::kNothing:
      co_return rest.err;
    case ContentRest::kText:
      co_return co_await w.Write(rest.text);
    case ContentRest::kBody:
      co_return co_await f.WriteRange(w, rest.start, rest.length);
    case ContentRest::kParts:
      break;
  }
  for (size_t i = 0; i < rest.ranges.size(); ++i) {
    if (Error err = co_await w.Write(rest.part_heads[i])) co_return err;
    if (Error err = co_await f.WriteRange(w, rest.ranges[i].start, rest.ranges[i].length)) co_return err;
  }
  co_return co_await w.Write(rest.part_heads.back());
}

}  // namespace orvak::modules::orvakhttp::fileserver
