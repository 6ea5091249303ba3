// The logging seam of the certificate manager library: its callers hand it
// a Logger (the core adapts its own), and the storage layer writes its lock
// messages through a console logger of its own on standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::tolvane {

enum class LogLevel { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

struct LogField {
  std::string key;
  std::string value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const = 0;
  // Whether an entry at `level` would be written: a caller may skip making
  // the fields of one that would not.
  virtual bool Enabled(LogLevel level) const {
    (void)level;
    return true;
  }

  void Debug(std::string_view m, const std::vector<LogField>& f = {}) const { Log(LogLevel::kDebug, m, f); }
  void Info(std::string_view m, const std::vector<LogField>& f = {}) const { Log(LogLevel::kInfo, m, f); }
  void Warn(std::string_view m, const std::vector<LogField>& f = {}) const { Log(LogLevel::kWarn, m, f); }
  void Error(std::string_view m, const std::vector<LogField>& f = {}) const { Log(LogLevel::kError, m, f); }

  // The child logger called `name`, for loggers that keep names (the
  // core's); null for the others.
  virtual std::shared_ptr<const Logger> Named(std::string_view name) const {
    (void)name;
    return nullptr;
  }
};

// `base`'s child logger called `name`; for a logger without names, one that
// puts the name in a "logger" field.
std::shared_ptr<const Logger> NamedLogger(std::shared_ptr<const Logger> base, std::string_view name);

// Writes through `base` with `fields` put before each entry's own.
std::shared_ptr<const Logger> WithFields(std::shared_ptr<const Logger> base, std::vector<LogField> fields);
// Discards everything.
std::shared_ptr<const Logger> NopLogger();

// Console lines to `fd` for entries at `min_level` and above: the time as
// Unix seconds with a fraction, the lower-case level, the message and the
// fields as one JSON object, separated by tabs.
std::shared_ptr<const Logger> NewConsoleLogger(int fd, LogLevel min_level = LogLevel::kInfo);

// The storage layer's logger (console lines on standard error, info and
// above), independent of the configured logs.
std::shared_ptr<const Logger> StorageLogger();
// Replaces it and returns the previous one; null puts the default back.
std::shared_ptr<const Logger> SetStorageLogger(std::shared_ptr<const Logger> logger);

}  // namespace orvak::tolvane
