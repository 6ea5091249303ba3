/*
 * Builds the loggers behind the Logger interface: one writes text lines to a file descriptor, one
 * adds fixed fields in front of another logger's, and one drops everything. An entry passes
 * through any field wrappers, which forward it with a longer field list, until a console logger
 * filters it by level, formats it and writes it under its mutex. Naming goes down the same chain:
 * the logger at the bottom decides whether it keeps names, and NamedLogger falls back to a field
 * when it does not. The storage logger is process-wide state behind one mutex, filled with the
 * default on first use.
 */
#include "tolvane/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace orvak::tolvane {

namespace {

// A value outside the enumerators falls through the switch and reads as "info".
std::string_view LevelText(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "info";
}

class ConsoleLogger final : public Logger {
 public:
  // The descriptor is borrowed: nothing here closes it, so it must stay open as long as the logger
  // is in use.
  ConsoleLogger(int fd, LogLevel min) : fd_(fd), min_(min) {}
  bool Enabled(LogLevel level) const override { return level >= min_; }

  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const override {
    if (level < min_) return;
    using namespace std::chrono;
    const int64_t us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // The fraction is padded to six digits: 1700000000000042 microseconds print as
    // 1700000000.000042, where an unpadded 42 would read as .42.
    std::string line = fmt::format("{}.{:06}\t{}\t{}", us / 1'000'000, us % 1'000'000, LevelText(level), message);
    if (!fields.empty()) {
      json::Writer w;
      w.BeginObject();
      for (const auto& f : fields) {
        w.Key(f.key);
        w.String(f.value);
      }
      w.EndObject();
      line += '\t';
      line += w.out();
    }
    line += '\n';
    // One write per line, so lines of concurrent lock tasks do not interleave.
    std::lock_guard lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // A write may take only part of the line, so the loop goes on from the first unwritten byte.
      // An interrupted call is repeated; on another error the rest of the line is dropped, since
      // Log has no way to report it.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  LogLevel min_;
  mutable std::mutex mu_;
};

class FieldsLogger final : public Logger {
 public:
  FieldsLogger(std::shared_ptr<const Logger> base, std::vector<LogField> fields)
      : base_(std::move(base)), fields_(std::move(fields)) {}
  // The level is left to the base logger. With nested wrappers the inner fields come first: x
  // inside, y outside and z on the entry arrive as x, y, z. Repeated keys are all passed on.
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const override {
    std::vector<LogField> all = fields_;
    all.insert(all.end(), fields.begin(), fields.end());
    base_->Log(level, message, all);
  }
  bool Enabled(LogLevel level) const override { return base_->Enabled(level); }
  // Names the base and wraps the child again, so the fixed fields survive the naming. Null from
  // the base is passed up, which tells NamedLogger to use its field instead.
  std::shared_ptr<const Logger> Named(std::string_view name) const override {
    std::shared_ptr<const Logger> named = base_->Named(name);
    return named ? std::make_shared<FieldsLogger>(std::move(named), fields_) : nullptr;
  }

 private:
  std::shared_ptr<const Logger> base_;
  std::vector<LogField> fields_;
};

class Nop final : public Logger {
 public:
  void Log(LogLevel, std::string_view, const std::vector<LogField>&) const override {}
  bool Enabled(LogLevel) const override { return false; }
};

struct StorageLogState {
  std::mutex mu;
  std::shared_ptr<const Logger> current;
};

// Allocated once and never deleted, so it still exists for code that logs during static
// destruction.
StorageLogState& LogState() {
  static StorageLogState* s = new StorageLogState();
  return *s;
}

std::shared_ptr<const Logger> DefaultStorageLogger() {
  static const std::shared_ptr<const Logger> l = NewConsoleLogger(STDERR_FILENO, LogLevel::kInfo);
  return l;
}

}  // namespace

std::shared_ptr<const Logger> NewConsoleLogger(int fd, LogLevel min_level) {
  return std::make_shared<ConsoleLogger>(fd, min_level);
}

std::shared_ptr<const Logger> WithFields(std::shared_ptr<const Logger> base, std::vector<LogField> fields) {
  return std::make_shared<FieldsLogger>(std::move(base), std::move(fields));
}

// The result is never null, even for a null base, so callers can log without a check. The base is
// moved only after Named has returned null.
std::shared_ptr<const Logger> NamedLogger(std::shared_ptr<const Logger> base, std::string_view name) {
  if (!base) base = NopLogger();
  if (auto named = base->Named(name)) return named;
  return WithFields(std::move(base), {{"logger", std::string(name)}});
}

std::shared_ptr<const Logger> NopLogger() {
  static const std::shared_ptr<const Logger> l = std::make_shared<Nop>();
  return l;
}

std::shared_ptr<const Logger> StorageLogger() {
  StorageLogState& s = LogState();
  std::lock_guard lock(s.mu);
  if (!s.current) s.current = DefaultStorageLogger();
  return s.current;
}

std::shared_ptr<const Logger> SetStorageLogger(std::shared_ptr<const Logger> logger) {
  StorageLogState& s = LogState();
  std::lock_guard lock(s.mu);
  // The old logger is read before it is replaced and is never null: if none was set yet, it is the
  // default. A caller can therefore hand it back later to restore the earlier state.
  std::shared_ptr<const Logger> old = s.current ? s.current : DefaultStorageLogger();
  s.current = logger ? std::move(logger) : DefaultStorageLogger();
  return old;
}

}  // namespace orvak::tolvane
