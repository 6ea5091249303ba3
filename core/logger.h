// The structured logger: typed fields, log entries, log cores (where entries
// go and which levels pass), encoders (entry to bytes), writers (bytes to a
// destination) and the Logger that modules write through.
//
// A log call builds one entry, asks the logger's core tree which cores take
// it (Check), and hands the entry with its fields to each of them. An I/O
// core encodes straight into a reusable per-thread buffer and writes the
// whole entry with one call to its writer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3, kPanic = 4, kFatal = 5 };

// Lower case: "info". UpperLevelName: "INFO".
std::string_view LevelName(Level level);
std::string_view UpperLevelName(Level level);

// One typed field of a log entry.
struct LogField {
  enum class Type : uint8_t {
    kString,
    kInt,
    kUint,
    kFloat,
    kBool,
    kError,
    kDuration,
    kTime,
    kStrings,
    kRawJSON,
    kObject,     // `fields` nested under the key
    kNamespace,  // every later field of the entry nests under the key
  };
  std::string key;
  Type type = Type::kString;
  int64_t i = 0;  // kInt, kDuration (ns), kTime (ns since the epoch), kBool
  uint64_t u = 0;
  double f = 0;
  std::string s;  // kString, kError, kRawJSON (compact JSON)
  std::vector<std::string> strings;
  std::vector<LogField> fields;  // kObject
};

LogField String(std::string key, std::string value);
LogField Int(std::string key, int64_t value);
LogField Uint(std::string key, uint64_t value);
LogField Float(std::string key, double value);
LogField Bool(std::string key, bool value);
LogField ErrorField(const Error& err);  // key "error"
LogField NamedError(std::string key, const Error& err);
LogField DurationField(std::string key, std::chrono::nanoseconds value);
LogField TimeField(std::string key, std::chrono::system_clock::time_point value);
LogField Strings(std::string key, std::vector<std::string> values);
// A field whose value is already-encoded JSON (an object or array). It is
// compacted here, once; text that is not JSON becomes a string field.
LogField RawJSON(std::string key, std::string json);
// An object built from fields, for structured values such as a request.
LogField Object(std::string key, std::vector<LogField> fields);
// Opens a nested object: the fields after it in the same entry (or, bound by
// With, every field after it) go inside.
LogField Namespace(std::string key);

// Where a log call was made. `file` points to static storage (it comes from
// std::source_location).
struct LogCaller {
  std::string_view file;
  uint32_t line = 0;
  bool defined() const { return line != 0; }
};

struct LogEntry {
  Level level = Level::kInfo;
  // The epoch means "no timestamp".
  std::chrono::system_clock::time_point time;
  std::string_view logger_name;
  std::string_view message;
  LogCaller caller;
  std::string stack;
};

class LogCore;

// An entry and the cores that agreed to write it. The cores are borrowed from
// the logger that made the check, which must outlive this value.
class CheckedEntry {
 public:
  LogEntry entry;

  void AddCore(LogCore* core);
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  LogCore* core(size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

  // Writes the entry with `fields` through every core that took it.
  void Write(const std::vector<LogField>& fields);

 private:
  std::array<LogCore*, 4> inline_{};
  std::vector<LogCore*> more_;
  size_t count_ = 0;
};

// Where entries go: decides which levels pass and writes them. Cores are
// shared by many threads and must be safe for concurrent use.
class LogCore {
 public:
  static constexpr std::string_view kInterfaceName = "a log core";
  virtual ~LogCore() = default;

  virtual bool Enabled(Level level) const = 0;

  // A core that adds `fields` to every entry; `self` is the shared pointer
  // that owns this core. The default keeps the fields beside this core and
  // hands them to Write as `context`.
  virtual std::shared_ptr<LogCore> With(const std::shared_ptr<LogCore>& self, const std::vector<LogField>& fields);

  // Adds the core(s) that will write `entry` to `ce`; the default adds this
  // core when the level is enabled.
  virtual void Check(const LogEntry& entry, CheckedEntry& ce);

  // Writes one entry. `context` holds fields bound by With that the core did
  // not absorb itself (usually none), `fields` the entry's own.
  virtual void Write(const LogEntry& entry, const std::vector<LogField>& context,
                     const std::vector<LogField>& fields) = 0;

  virtual Error Sync() { return {}; }
};

// A core that collects entries to write them out later; the default log's
// set-up flushes such a core into the logger that replaces it.
class EntryBuffer {
 public:
  virtual ~EntryBuffer() = default;
  virtual void FlushTo(const class Logger& logger) = 0;
};

// Admits the levels at or above a minimum.
class LevelEnabler {
 public:
  constexpr LevelEnabler(Level min = Level::kInfo) : min_(min) {}
  bool Enabled(Level level) const { return level >= min_; }
  Level min() const { return min_; }
  bool operator==(const LevelEnabler&) const = default;

 private:
  Level min_;
};

// Turns entries into bytes. EncodeEntry is const and may run on many threads
// at once; AddFields is for a fresh Clone only, before it is shared.
class LogEncoder {
 public:
  static constexpr std::string_view kInterfaceName = "a log encoder";
  virtual ~LogEncoder() = default;
  // A copy with the same settings and the context fields added so far.
  virtual std::unique_ptr<LogEncoder> Clone() const = 0;
  // Binds fields to every entry encoded from now on; they are encoded once, here.
  virtual void AddFields(const std::vector<LogField>& fields) = 0;
  // Appends the whole encoded entry, line ending included, to `out`.
  virtual void EncodeEntry(const LogEntry& entry, const std::vector<LogField>& fields, std::string& out) const = 0;
};

// A destination of encoded entries. Each Write carries one whole entry;
// writers are shared by every log that names their destination and must be
// safe for concurrent use. After Close nothing more reaches the destination.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Error Write(std::string_view bytes) = 0;
  virtual Error Close() = 0;
  // Flushes to stable storage where the destination can; else nothing.
  virtual Error Sync() { return {}; }
};

// A writer on a file descriptor: one write call per entry under the writer's
// own lock, so entries from many threads never interleave. Close closes the
// descriptor when the writer owns it; later writes are dropped, so a closed
// (and possibly reused) descriptor is never written.
class FdWriter final : public LogWriter {
 public:
  FdWriter(int fd, bool owns_fd);
  ~FdWriter() override;
  Error Write(std::string_view bytes) override;
  Error Close() override;
  Error Sync() override;
  bool closed() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The process's standard output and error (one writer each, shared), and a
// writer that drops everything. Their Close does nothing.
std::shared_ptr<LogWriter> StdoutLogWriter();
std::shared_ptr<LogWriter> StderrLogWriter();
std::shared_ptr<LogWriter> DiscardLogWriter();
// Wraps a writer so that its Close does nothing.
std::shared_ptr<LogWriter> NotClosable(std::shared_ptr<LogWriter> w);

// A core that drops everything.
std::shared_ptr<LogCore> NopCore();
// Encodes entries at the enabler's levels with `encoder` and writes them to
// `writer`, one write per entry.
std::shared_ptr<LogCore> NewIOCore(std::shared_ptr<const LogEncoder> encoder, std::shared_ptr<LogWriter> writer,
                                   LevelEnabler enabler);
// Forwards to every core: none gives NopCore, one gives that core itself.
std::shared_ptr<LogCore> NewTee(std::vector<std::shared_ptr<LogCore>> cores);
// Within each `tick`, of the entries with the same level and message, lets
// the first `first` through, then every `thereafter`-th (0: none more).
// Counters are kept in a fixed table per level, indexed by a hash of the
// message, so memory stays bounded whatever the messages.
std::shared_ptr<LogCore> NewSampler(std::shared_ptr<LogCore> core, std::chrono::nanoseconds tick, int first,
                                    int thereafter);
// The core of `core` with `fields` bound.
inline std::shared_ptr<LogCore> CoreWith(const std::shared_ptr<LogCore>& core, const std::vector<LogField>& fields) {
  return core->With(core, fields);
}

// What a logger records besides the message.
struct LoggerOptions {
  bool add_caller = false;
  // With add_caller, the caller recorded is this many frames above the log
  // call (for helpers that log on behalf of their own caller). Honoured only
  // where CallerSkipSupported is true.
  int caller_skip = 0;
  // Record a stack trace for entries at or above this level.
  std::optional<Level> stacktrace_level;

  bool empty() const { return !add_caller && caller_skip == 0 && !stacktrace_level; }
  bool operator==(const LoggerOptions&) const = default;
};

class Logger {
 public:
  Logger();  // writes nowhere
  explicit Logger(std::shared_ptr<LogCore> core, std::string name = {});
  Logger(std::shared_ptr<LogCore> core, LoggerOptions options);

  // A child logger whose name is this one's, a dot and `name`.
  Logger Named(std::string_view name) const;
  // A child logger that adds `fields` to every entry.
  Logger With(std::vector<LogField> fields) const;
  Logger WithOptions(LoggerOptions options) const;

  const std::string& name() const { return name_; }
  const std::shared_ptr<LogCore>& core() const { return core_; }
  const LoggerOptions& options() const { return options_; }
  bool Enabled(Level level) const { return core_->Enabled(level); }

  // The entry a log call at `level` would make, with the cores that take it;
  // write it with CheckedEntry::Write. This logger must outlive the result.
  CheckedEntry Check(Level level, std::string_view message,
                     std::source_location loc = std::source_location::current()) const;

  void Write(Level level, std::string_view message, std::vector<LogField> fields = {},
             std::source_location loc = std::source_location::current()) const;
  void Debug(std::string_view m, std::vector<LogField> f = {},
             std::source_location loc = std::source_location::current()) const {
    Write(Level::kDebug, m, std::move(f), loc);
  }
  void Info(std::string_view m, std::vector<LogField> f = {},
            std::source_location loc = std::source_location::current()) const {
    Write(Level::kInfo, m, std::move(f), loc);
  }
  void Warn(std::string_view m, std::vector<LogField> f = {},
            std::source_location loc = std::source_location::current()) const {
    Write(Level::kWarn, m, std::move(f), loc);
  }
  void Error(std::string_view m, std::vector<LogField> f = {},
             std::source_location loc = std::source_location::current()) const {
    Write(Level::kError, m, std::move(f), loc);
  }

  orvak::Error Sync() const { return core_->Sync(); }

 private:
  std::shared_ptr<LogCore> core_;
  std::string name_;
  LoggerOptions options_;
};

// Whether this executable can tell the callers above a log call: it needs
// its line tables (a build with debug information) and libbacktrace.
bool CallerSkipSupported();

// The stack of the calling thread, innermost frame first, one frame per line
// pair ("function\n\tmodule+offset"); `skip` frames above the caller dropped.
std::string CaptureStack(int skip = 0);

}  // namespace orvak
