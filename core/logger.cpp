/*
 * Turns log calls into entries and carries them through a tree of cores to writers. Logger::Check
 * tests the level, then lets the core tree put the cores that accept the entry into a
 * CheckedEntry; Write then hands the entry and its fields to those cores. An I/O core encodes into
 * a buffer leased from a per-thread pool and passes the bytes to its writer, while the tee,
 * sampler and context cores shape which cores are reached and with what fields. With derives new
 * cores instead of changing shared ones, so loggers can be copied and used across threads; the
 * samplers derived this way still share one counter table.
 */
#include "core/logger.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#if ORVAK_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

#include "core/clock.h"
#include "platform/json/writer.h"

namespace orvak {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer. The switch has
  // no default, so a compiler can warn when a new level is not handled here.
  return "info";
}

std::string_view UpperLevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  return "INFO";
}

// ---- fields ----

namespace {

LogField Make(std::string key, LogField::Type type) {
  LogField f;
  f.key = std::move(key);
  f.type = type;
  return f;
}

}  // namespace

LogField String(std::string key, std::string value) {
  LogField f = Make(std::move(key), LogField::Type::kString);
  f.s = std::move(value);
  return f;
}
LogField Int(std::string key, int64_t value) {
  LogField f = Make(std::move(key), LogField::Type::kInt);
  f.i = value;
  return f;
}
LogField Uint(std::string key, uint64_t value) {
  LogField f = Make(std::move(key), LogField::Type::kUint);
  f.u = value;
  return f;
}
LogField Float(std::string key, double value) {
  LogField f = Make(std::move(key), LogField::Type::kFloat);
  f.f = value;
  return f;
}
LogField Bool(std::string key, bool value) {
  LogField f = Make(std::move(key), LogField::Type::kBool);
  // Booleans share the integer slot, so an encoder has to look at the type to tell true from 1.
  f.i = value ? 1 : 0;
  return f;
}
LogField NamedError(std::string key, const orvak::Error& err) {
  LogField f = Make(std::move(key), LogField::Type::kError);
  // An unset error still yields a field, with the text "<nil>"; message() is called only when
  // there is an error.
  f.s = err ? err.message() : "<nil>";
  return f;
}
LogField ErrorField(const orvak::Error& err) { return NamedError("error", err); }
LogField DurationField(std::string key, std::chrono::nanoseconds value) {
  LogField f = Make(std::move(key), LogField::Type::kDuration);
  f.i = value.count();
  return f;
}
LogField TimeField(std::string key, std::chrono::system_clock::time_point value) {
  LogField f = Make(std::move(key), LogField::Type::kTime);
  // The clock's own tick may be coarser or finer than a nanosecond, so the cast fixes the unit
  // that kTime promises. Times before the epoch come out negative.
  f.i = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count();
  return f;
}
LogField Strings(std::string key, std::vector<std::string> values) {
  LogField f = Make(std::move(key), LogField::Type::kStrings);
  f.strings = std::move(values);
  return f;
}
LogField RawJSON(std::string key, std::string json) {
  // Compacted once here so that every encoder can paste it as is: the line
  // stays one line and the output stays valid JSON.
  std::string compact;
  // A true result means the text could not be compacted. The original text, which has not been
  // moved from yet, then becomes a plain string field, so bad input cannot break the JSON around
  // it.
  if (json::Compact(json, compact, false)) return String(std::move(key), std::move(json));
  LogField f = Make(std::move(key), LogField::Type::kRawJSON);
  f.s = std::move(compact);
  return f;
}
LogField Object(std::string key, std::vector<LogField> fields) {
  LogField f = Make(std::move(key), LogField::Type::kObject);
  f.fields = std::move(fields);
  return f;
}
LogField Namespace(std::string key) { return Make(std::move(key), LogField::Type::kNamespace); }

// ---- checked entries ----

namespace {

// The vector is allocated once and not destroyed, so the reference stays valid even for entries
// logged during static destruction.
const std::vector<LogField>& NoFields() {
  static const std::vector<LogField>* none = new std::vector<LogField>();
  return *none;
}

}  // namespace

// The first four cores go into the inline array and need no allocation; the fifth (count_ is 4)
// lands in more_[0]. core(i) relies on this split, so both must change together. The pointer is
// borrowed, and no check is made for duplicates: a core added twice writes twice.
void CheckedEntry::AddCore(LogCore* core) {
  if (count_ < inline_.size()) {
    inline_[count_] = core;
  } else {
    more_.push_back(core);
  }
  ++count_;
}

void CheckedEntry::Write(const std::vector<LogField>& fields) {
  // The context is empty here because bound fields already live inside the cores: absorbed by the
  // encoder, or added by ContextCore in its own Write.
  for (size_t i = 0; i < count_; ++i) core(i)->Write(entry, NoFields(), fields);
}

// ---- cores ----

namespace {

// The fields bound to a core that does not derive cores itself.
class ContextCore final : public LogCore {
 public:
  ContextCore(std::shared_ptr<LogCore> inner, std::vector<LogField> fields)
      : inner_(std::move(inner)), fields_(std::move(fields)) {}

  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  std::shared_ptr<LogCore> With(const std::shared_ptr<LogCore>&, const std::vector<LogField>& more) override {
    // The new core wraps inner_ directly with the joined list, older fields first. Repeated With
    // calls therefore stay one wrapper deep instead of building a chain.
    std::vector<LogField> all = fields_;
    all.insert(all.end(), more.begin(), more.end());
    return std::make_shared<ContextCore>(inner_, std::move(all));
  }
  void Check(const LogEntry& entry, CheckedEntry& ce) override {
    // The inner core would add itself to ce and then be written without the bound fields. Its
    // answer is collected in a throwaway entry instead, and this core takes its place, so that
    // Write below runs and supplies fields_.
    CheckedEntry probe;
    inner_->Check(entry, probe);
    if (!probe.empty()) ce.AddCore(this);
  }
  void Write(const LogEntry& entry, const std::vector<LogField>& context,
             const std::vector<LogField>& fields) override {
    if (context.empty()) {
      inner_->Write(entry, fields_, fields);
      return;
    }
    // This core's fields come before those passed in. The order matters, since a namespace field
    // nests whatever follows it.
    std::vector<LogField> all = fields_;
    all.insert(all.end(), context.begin(), context.end());
    inner_->Write(entry, all, fields);
  }
  Error Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<LogCore> inner_;
  std::vector<LogField> fields_;
};

class NopLogCore final : public LogCore {
 public:
  bool Enabled(Level) const override { return false; }
  // There is nothing to bind fields to, so the same core serves the derived logger and no
  // allocation is made.
  std::shared_ptr<LogCore> With(const std::shared_ptr<LogCore>& self, const std::vector<LogField>&) override {
    return self;
  }
  void Check(const LogEntry&, CheckedEntry&) override {}
  void Write(const LogEntry&, const std::vector<LogField>&, const std::vector<LogField>&) override {}
};

// Reusable encode buffers, one stack per thread: a writer that itself logs
// (a network writer reporting a failure) takes the next buffer instead of
// clobbering the one being written.
class BufferLease {
 public:
  BufferLease() {
    ThreadPool* p = Pool();
    if (p && !p->free.empty()) {
      // Taking the buffer off the stack is what makes nested logging work: an inner lease on the
      // same thread finds either another buffer or an empty stack, and then allocates.
      buf_ = p->free.back();
      p->free.pop_back();
    } else {
      buf_ = new std::string();
      buf_->reserve(1024);
    }
  }
  ~BufferLease() {
    ThreadPool* p = Pool();
    // Keep ordinary buffers; let an occasional huge entry go.
    if (!p || buf_->capacity() > (64u << 10) || p->free.size() >= 4) {
      delete buf_;
    } else {
      // Clearing keeps the capacity but empties the text. EncodeEntry appends, so a buffer
      // returned with old content would prefix the next entry with it.
      buf_->clear();
      p->free.push_back(buf_);
    }
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  std::string& get() { return *buf_; }

 private:
  struct ThreadPool {
    std::vector<std::string*> free;
    ~ThreadPool() {
      // The flag lives outside the pool and has no destructor, so it can still be read after the
      // pool itself has been destroyed on this thread.
      gone = true;
      for (auto* b : free) delete b;
    }
    static thread_local bool gone;
  };
  // Null once the thread's pool is destroyed: a logger used from another
  // thread-local's destructor still works, without reuse.
  static ThreadPool* Pool() {
    if (ThreadPool::gone) return nullptr;
    thread_local ThreadPool pool;
    return &pool;
  }
  std::string* buf_;
};
thread_local bool BufferLease::ThreadPool::gone = false;

// Reports a failed write where it can still be seen; never through a logger,
// which could be the one failing.
void ReportWriteError(const Error& err) {
  // The text is formatted first so that it goes out in one write call. The result is ignored, as
  // there is nowhere further to report to.
  const std::string line = fmt::format("log write error: {}\n", err);
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

class IOCore final : public LogCore {
 public:
  IOCore(std::shared_ptr<const LogEncoder> encoder, std::shared_ptr<LogWriter> writer, LevelEnabler enabler)
      : encoder_(std::move(encoder)), writer_(std::move(writer)), enabler_(enabler) {}

  bool Enabled(Level level) const override { return enabler_.Enabled(level); }
  std::shared_ptr<LogCore> With(const std::shared_ptr<LogCore>&, const std::vector<LogField>& fields) override {
    // The shared encoder may be in use by other threads, so the fields are added to a private
    // clone, which becomes const and shared only afterwards. The writer is shared with the parent
    // core.
    std::unique_ptr<LogEncoder> enc = encoder_->Clone();
    enc->AddFields(fields);
    return std::make_shared<IOCore>(std::shared_ptr<const LogEncoder>(std::move(enc)), writer_, enabler_);
  }
  void Write(const LogEntry& entry, const std::vector<LogField>& context,
             const std::vector<LogField>& fields) override {
    BufferLease lease;
    std::string& buf = lease.get();
    if (context.empty()) {
      encoder_->EncodeEntry(entry, fields, buf);
    } else {
      // The encoder takes a single field list, so context goes first and the entry's own fields
      // after it; a namespace bound earlier then encloses them. The copy is made only when there
      // is context.
      std::vector<LogField> all = context;
      all.insert(all.end(), fields.begin(), fields.end());
      encoder_->EncodeEntry(entry, all, buf);
    }
    if (Error err = writer_->Write(buf)) ReportWriteError(err);
    // Entries that may end the process must reach the destination first.
    if (entry.level > Level::kError) (void)writer_->Sync();
  }
  Error Sync() override { return writer_->Sync(); }

 private:
  std::shared_ptr<const LogEncoder> encoder_;
  std::shared_ptr<LogWriter> writer_;
  LevelEnabler enabler_;
};

class TeeCore final : public LogCore {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<LogCore>> cores) : cores_(std::move(cores)) {}

  bool Enabled(Level level) const override {
    for (const auto& c : cores_) {
      if (c->Enabled(level)) return true;
    }
    return false;
  }
  std::shared_ptr<LogCore> With(const std::shared_ptr<LogCore>&, const std::vector<LogField>& fields) override {
    std::vector<std::shared_ptr<LogCore>> derived;
    derived.reserve(cores_.size());
    // Each child derives itself in its own way, for example by cloning an encoder, so the tee
    // needs no field list of its own.
    for (const auto& c : cores_) derived.push_back(c->With(c, fields));
    return std::make_shared<TeeCore>(std::move(derived));
  }
  void Check(const LogEntry& entry, CheckedEntry& ce) override {
    // The children add themselves and the tee does not, so a child's own level or sampling decides
    // whether it takes the entry. The pointers placed in ce are kept alive by this tee.
    for (const auto& c : cores_) c->Check(entry, ce);
  }
  void Write(const LogEntry& entry, const std::vector<LogField>& context,
             const std::vector<LogField>& fields) override {
    for (const auto& c : cores_) c->Write(entry, context, fields);
  }
  Error Sync() override {
    Error first;
    for (const auto& c : cores_) {
      // A failure does not stop the loop: the remaining cores are still synced and the first error
      // is the one returned.
      if (Error err = c->Sync(); err && !first) first = err;
    }
    return first;
  }

 private:
  std::vector<std::shared_ptr<LogCore>> cores_;
};

constexpr size_t kSamplerSlots = 4096;
// Must match the Level enumerators, which run from -1 to 5 without gaps; it sizes the counter
// table and bounds the index computed in SamplerCore::Check.
constexpr int kLevelCount = 7;  // debug .. fatal

// One message's count within the current tick.
struct SampleCounter {
  // Nanoseconds on the same scale as the entry's time. Starting at zero makes the first entry with
  // a present-day time open a tick.
  std::atomic<int64_t> reset_at{0};
  std::atomic<uint64_t> count{0};

  // Returns the entry's position within its tick, starting at 1. There is no lock, so entries
  // racing at a tick boundary may be counted slightly off; the cost is an entry more or fewer let
  // through, not a corrupted counter.
  uint64_t IncCheckReset(int64_t now, int64_t tick) {
    int64_t reset = reset_at.load(std::memory_order_acquire);
    // The deadline is still ahead, so this entry belongs to the running tick. With a deadline of
    // 1000, now = 999 is counted here and now = 1000 starts a new tick.
    if (reset > now) return count.fetch_add(1, std::memory_order_acq_rel) + 1;
    // A new tick: the first to swap the deadline restarts the count.
    count.store(1, std::memory_order_release);
    const int64_t next = now + tick;
    if (!reset_at.compare_exchange_strong(reset, next, std::memory_order_acq_rel)) {
      // Another thread started this tick first: count with it.
      return count.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    return 1;
  }
};

struct SampleCounters {
  // Seven levels of 4096 slots make 28,672 counters, about 448 KiB with 8-byte atomics. That is
  // why derived samplers share one table and why it belongs on the heap.
  SampleCounter slots[kLevelCount][kSamplerSlots];
};

uint32_t Fnv32a(std::string_view s) {
  uint32_t h = 2166136261u;
  // Reading bytes as unsigned char keeps values above 127 from being sign-extended into the upper
  // bits before the XOR.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

class SamplerCore final : public LogCore {
 public:
  SamplerCore(std::shared_ptr<LogCore> inner, std::shared_ptr<SampleCounters> counters, int64_t tick, uint64_t first,
              uint64_t thereafter)
      : inner_(std::move(inner)),
        counters_(std::move(counters)),
        tick_(tick),
        first_(first),
        thereafter_(thereafter) {}

  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  std::shared_ptr<LogCore> With(const std::shared_ptr<LogCore>&, const std::vector<LogField>& fields) override {
    // Derived loggers count together with their parent.
    return std::make_shared<SamplerCore>(inner_->With(inner_, fields), counters_, tick_, first_, thereafter_);
  }
  void Check(const LogEntry& entry, CheckedEntry& ce) override {
    // Levels the inner core rejects leave here, before they can use up any of the count.
    if (!Enabled(entry.level)) return;
    // kDebug is -1, so subtracting it gives indexes 0 (debug) to 6 (fatal). A level outside that
    // range skips the sampling and goes straight to the inner core.
    const int idx = static_cast<int>(entry.level) - static_cast<int>(Level::kDebug);
    if (idx >= 0 && idx < kLevelCount) {
      // The tick follows the entry's own timestamp, not a fresh clock reading.
      const int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(entry.time.time_since_epoch()).count();
      // Different messages that hash to the same slot share one count, so one of them can use up
      // the other's allowance; fields play no part in the choice of slot.
      SampleCounter& c = counters_->slots[idx][Fnv32a(entry.message) % kSamplerSlots];
      const uint64_t n = c.IncCheckReset(now, tick_);
      // With first_ = 2 and thereafter_ = 3, entries 1 and 2 pass, 3 and 4 are dropped, 5 passes
      // because (5 - 2) % 3 is 0, and the next to pass is 8. Testing for zero first also avoids a
      // modulo by zero.
      if (n > first_ && (thereafter_ == 0 || (n - first_) % thereafter_ != 0)) return;
    }
    // The inner core adds itself to ce, so a sampled entry is then written straight to it without
    // passing through this core's Write.
    inner_->Check(entry, ce);
  }
  void Write(const LogEntry& entry, const std::vector<LogField>& context,
             const std::vector<LogField>& fields) override {
    inner_->Write(entry, context, fields);
  }
  Error Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<LogCore> inner_;
  std::shared_ptr<SampleCounters> counters_;
  int64_t tick_;
  uint64_t first_;
  uint64_t thereafter_;
};

}  // namespace

std::shared_ptr<LogCore> LogCore::With(const std::shared_ptr<LogCore>& self, const std::vector<LogField>& fields) {
  if (fields.empty()) return self;
  // The wrapper holds self as a shared pointer, so the original core lives as long as any core
  // derived from it.
  return std::make_shared<ContextCore>(self, fields);
}

void LogCore::Check(const LogEntry& entry, CheckedEntry& ce) {
  if (Enabled(entry.level)) ce.AddCore(this);
}

std::shared_ptr<LogCore> NopCore() {
  static const std::shared_ptr<LogCore>* core = new std::shared_ptr<LogCore>(std::make_shared<NopLogCore>());
  return *core;
}

std::shared_ptr<LogCore> NewIOCore(std::shared_ptr<const LogEncoder> encoder, std::shared_ptr<LogWriter> writer,
                                   LevelEnabler enabler) {
  return std::make_shared<IOCore>(std::move(encoder), std::move(writer), enabler);
}

std::shared_ptr<LogCore> NewTee(std::vector<std::shared_ptr<LogCore>> cores) {
  // Null cores are dropped first, so callers may pass optional ones and the tee can dereference
  // its children without checking.
  std::erase(cores, nullptr);
  if (cores.empty()) return NopCore();
  if (cores.size() == 1) return cores.front();
  return std::make_shared<TeeCore>(std::move(cores));
}

std::shared_ptr<LogCore> NewSampler(std::shared_ptr<LogCore> core, std::chrono::nanoseconds tick, int first,
                                    int thereafter) {
  return std::make_shared<SamplerCore>(std::move(core), std::make_shared<SampleCounters>(), tick.count(),
                                       static_cast<uint64_t>(std::max(first, 0)),
                                       static_cast<uint64_t>(std::max(thereafter, 0)));
}

// ---- writers ----

struct FdWriter::State {
  std::mutex mu;
  int fd;
  bool owns;
  bool closed = false;
};

FdWriter::FdWriter(int fd, bool owns_fd) : st_(std::make_unique<State>()) {
  st_->fd = fd;
  st_->owns = owns_fd;
}

// For a writer that owns its descriptor, this closes it if Close was not called before. An error
// has nobody to receive it here.
FdWriter::~FdWriter() { (void)Close(); }

Error FdWriter::Write(std::string_view bytes) {
  std::lock_guard lock(st_->mu);
  // Writing after Close is not an error: the entry is dropped and the caller sees success, so
  // loggers still holding this writer stay quiet.
  if (st_->closed) return {};
  // One write call may accept only part of the entry. The loop sends the rest while the lock is
  // still held, so another thread's entry cannot land in the middle.
  while (!bytes.empty()) {
    const ssize_t n = ::write(st_->fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again. Other errors end the entry, of which a first part may already have gone out.
      if (errno == EINTR) continue;
      return Errorf("write: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error FdWriter::Close() {
  std::lock_guard lock(st_->mu);
  if (st_->closed) return {};
  // Set before the close call, whatever its result: a second Close must not close the same number
  // again, as the system may have given it to another file by then.
  st_->closed = true;
  if (st_->owns && ::close(st_->fd) != 0) return Errorf("close: {}", std::strerror(errno));
  return {};
}

Error FdWriter::Sync() {
  std::lock_guard lock(st_->mu);
  // Terminals and pipes cannot be synced; only owned files are.
  if (st_->closed || !st_->owns) return {};
  // EINVAL and EROFS are what fsync reports for a descriptor that does not support syncing, such
  // as some special files, so they count as having nothing to do.
  if (::fsync(st_->fd) != 0 && errno != EINVAL && errno != EROFS) return Errorf("sync: {}", std::strerror(errno));
  return {};
}

bool FdWriter::closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

namespace {

class NotClosableWriter final : public LogWriter {
 public:
  explicit NotClosableWriter(std::shared_ptr<LogWriter> w) : w_(std::move(w)) {}
  Error Write(std::string_view bytes) override { return w_->Write(bytes); }
  // FdWriter::Close marks the writer closed even when it does not own the descriptor, which would
  // silence the other loggers sharing it. Stopping the call here prevents that.
  Error Close() override { return {}; }
  Error Sync() override { return w_->Sync(); }

 private:
  std::shared_ptr<LogWriter> w_;
};

class DiscardingWriter final : public LogWriter {
 public:
  Error Write(std::string_view) override { return {}; }
  Error Close() override { return {}; }
};

}  // namespace

std::shared_ptr<LogWriter> NotClosable(std::shared_ptr<LogWriter> w) {
  return std::make_shared<NotClosableWriter>(std::move(w));
}

std::shared_ptr<LogWriter> StdoutLogWriter() {
  static const std::shared_ptr<LogWriter>* w =
      new std::shared_ptr<LogWriter>(NotClosable(std::make_shared<FdWriter>(STDOUT_FILENO, false)));
  return *w;
}

std::shared_ptr<LogWriter> StderrLogWriter() {
  static const std::shared_ptr<LogWriter>* w =
      new std::shared_ptr<LogWriter>(NotClosable(std::make_shared<FdWriter>(STDERR_FILENO, false)));
  return *w;
}

std::shared_ptr<LogWriter> DiscardLogWriter() {
  static const std::shared_ptr<LogWriter>* w = new std::shared_ptr<LogWriter>(std::make_shared<DiscardingWriter>());
  return *w;
}

// ---- logger ----

Logger::Logger() : core_(NopCore()) {}

Logger::Logger(std::shared_ptr<LogCore> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {
  // A null core becomes the no-op core, so the other methods can use core_ without testing it.
  if (!core_) core_ = NopCore();
}

Logger::Logger(std::shared_ptr<LogCore> core, LoggerOptions options)
    : core_(std::move(core)), options_(std::move(options)) {
  if (!core_) core_ = NopCore();
}

Logger Logger::Named(std::string_view name) const {
  Logger l = *this;
  if (name.empty()) return l;
  // A logger named "a" asked for "b" gives "a.b"; from an unnamed logger the result is just "b",
  // without a leading dot. An empty name returned an unchanged copy above.
  l.name_ = name_.empty() ? std::string(name) : fmt::format("{}.{}", name_, name);
  return l;
}

Logger Logger::With(std::vector<LogField> fields) const {
  if (fields.empty()) return *this;
  Logger l = *this;
  l.core_ = core_->With(core_, fields);
  return l;
}

Logger Logger::WithOptions(LoggerOptions options) const {
  Logger l = *this;
  // The options are replaced as a whole, not merged: a setting left at its default in the argument
  // is reset in the child.
  l.options_ = std::move(options);
  return l;
}

namespace {

std::string_view FileBase(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

#if ORVAK_HAVE_LIBBACKTRACE

// One state for the process: it keeps the line tables it has read, and the
// file names it hands out live as long as it does.
backtrace_state* BacktraceState() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// Walks the stack from the innermost frame (inlined calls are frames too):
// finds the log call at `loc`, then takes the frame `skip` above it.
struct CallerWalk {
  std::string_view base;  // of loc's file
  uint32_t line;
  int skip;
  int left = -1;  // frames still to climb once the call site is found
  LogCaller found;
};

// Called by backtrace_full for one frame at a time, innermost first; returning 0 continues the
// walk and 1 stops it. With skip = 2, the frame matching the log call sets left to 2, the next
// lowers it to 1, and the one after reaches 0 and is recorded.
int OnFrame(void* data, uintptr_t, const char* file, int line, const char*) {
  auto* w = static_cast<CallerWalk*>(data);
  if (w->left < 0) {
    // Only the file's base name is compared, because the debug information and source_location may
    // spell the directory differently.
    if (file && line > 0 && static_cast<uint32_t>(line) == w->line && FileBase(file) == w->base) w->left = w->skip;
    return 0;
  }
  if (--w->left > 0) return 0;
  // No line table for that frame: the caller is undefined, as when the
  // stack is not that deep.
  if (file && line > 0) w->found = LogCaller{file, static_cast<uint32_t>(line)};
  return 1;
}

#endif

// The caller `skip` frames above the log call at `loc`; undefined when the
// stack cannot say; the call site itself when the call cannot be found in it.
LogCaller CallerAbove(const std::source_location& loc, int skip) {
  const LogCaller site{loc.file_name(), loc.line()};
#if ORVAK_HAVE_LIBBACKTRACE
  if (skip <= 0 || !BacktraceState()) return site;
  // The walk starts with left at -1, meaning the log call has not been seen yet; the last line
  // below tells the outcomes apart by it.
  CallerWalk w{.base = FileBase(loc.file_name()), .line = loc.line(), .skip = skip};
  backtrace_full(BacktraceState(), 0, OnFrame, [](void*, const char*, int) {}, &w);
  // A negative left means that no frame matched, so the call site is returned. Otherwise found is
  // returned, which stays undefined when the stack ended too early or the frame had no line.
  return w.left < 0 ? site : w.found;
#else
  (void)skip;
  return site;
#endif
}

#if ORVAK_HAVE_LIBBACKTRACE
// A frame whose line is known, from code built with this file's options.
__attribute__((noinline)) bool ProbeLineTables() {
  bool known = false;
  backtrace_full(
      BacktraceState(), 0,
      [](void* data, uintptr_t, const char* file, int line, const char*) {
        *static_cast<bool*>(data) = file && line > 0;
        // Stopping after the first frame is enough, since that frame alone answers whether line
        // tables can be read.
        return 1;
      },
      [](void*, const char*, int) {}, &known);
  return known;
}
#endif

}  // namespace

bool CallerSkipSupported() {
#if ORVAK_HAVE_LIBBACKTRACE
  // The probe walks the stack and may load line tables, so it runs once and the answer is kept.
  // Initialization of a local static is thread-safe.
  static const bool supported = BacktraceState() && ProbeLineTables();
  return supported;
#else
  return false;
#endif
}

CheckedEntry Logger::Check(Level level, std::string_view message, std::source_location loc) const {
  CheckedEntry ce;
  // A cheap level test first: most debug calls end here.
  if (!core_->Enabled(level)) return ce;
  ce.entry.level = level;
  ce.entry.time = Now().wall;
  // The name and message are views, not copies: this logger and the caller's message text must
  // both outlive the returned value.
  ce.entry.logger_name = name_;
  ce.entry.message = message;
  // The cores see the entry before its caller and stack are filled in. Those are costly, so they
  // are gathered below only once some core has accepted the entry.
  core_->Check(ce.entry, ce);
  if (ce.empty()) return ce;
  if (options_.add_caller) {
    ce.entry.caller =
        options_.caller_skip > 0 ? CallerAbove(loc, options_.caller_skip) : LogCaller{loc.file_name(), loc.line()};
  }
  // CaptureStack skips its own frame plus these two, so output begins at frame 3. When the call
  // came through Logger::Write and nothing was inlined, frames 1 and 2 are Check and Write.
  if (options_.stacktrace_level && level >= *options_.stacktrace_level) ce.entry.stack = CaptureStack(2);
  return ce;
}

void Logger::Write(Level level, std::string_view message, std::vector<LogField> fields,
                   std::source_location loc) const {
  CheckedEntry ce = Check(level, message, loc);
  if (!ce.empty()) ce.Write(fields);
}

// ---- stack traces ----

std::string CaptureStack(int skip) {
  void* frames[64];
  // Frames beyond the 64th, the outermost ones, are left out of the trace.
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1 + std::max(skip, 0); i < n; ++i) {
    std::string_view sym = symbols ? symbols[i] : "";
    // "module(mangled+0xoff) [0xaddr]"
    std::string function = "???";
    std::string where(sym);
    const size_t open = sym.find('(');
    // Searching from the parenthesis onward keeps a plus sign in the module's path, as in
    // "libc++.so", from being taken for the offset.
    const size_t plus = sym.find('+', open == std::string_view::npos ? 0 : open);
    const size_t close = sym.find(')', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      const std::string module(sym.substr(0, open));
      const size_t name_end = plus != std::string_view::npos && plus < close ? plus : close;
      const std::string mangled(sym.substr(open + 1, name_end - open - 1));
      if (!mangled.empty()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        // Names that are not mangled C++, such as main, fail to demangle and are used as they
        // stand.
        function = status == 0 && demangled ? demangled : mangled;
        std::free(demangled);
      }
      where = module + std::string(name_end < close ? sym.substr(name_end, close - name_end) : "");
    }
    if (!out.empty()) out.push_back('\n');
    out += function;
    out += "\n\t";
    out += where;
  }
  // The array and its strings are one allocation, so a single free releases them; out holds its
  // own copies.
  std::free(symbols);
  return out;
}

}  // namespace orvak
