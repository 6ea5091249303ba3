// Structured logging: a message plus typed fields, written through a log
// core. `Log()` is the process-wide default logger, present from process
// start; configurations replace the default core when they load.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kPanic = 4, kFatal = 5 };

std::string_view LevelName(Level level);  // lower case: "info"

// One typed field of a log entry.
struct LogField {
  enum class Type : uint8_t { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kTime, kStrings, kRawJSON };
  std::string key;
  Type type = Type::kString;
  int64_t i = 0;  // kInt, kDuration (ns), kTime (ns since the epoch), kBool
  uint64_t u = 0;
  double f = 0;
  std::string s;  // kString, kError, kRawJSON
  std::vector<std::string> strings;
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
// A field whose value is already-encoded JSON (an object or array).
LogField RawJSON(std::string key, std::string json);

struct LogEntry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string_view logger_name;
  std::string_view message;
  std::string caller;
  std::string stack;
};

// Where entries go: decides which levels pass and writes them.
class LogCore {
 public:
  virtual ~LogCore() = default;
  virtual bool Enabled(Level level) const = 0;
  // `context` holds the fields bound to the logger, `fields` the entry's own.
  virtual void Write(const LogEntry& entry, const std::vector<LogField>& context,
                     const std::vector<LogField>& fields) = 0;
  virtual void Sync() {}
};

// A core that drops everything.
std::shared_ptr<LogCore> NopCore();
// The start-up core: one JSON object per line on standard error, level info.
std::shared_ptr<LogCore> StderrJSONCore();

class Logger {
 public:
  Logger();  // writes nowhere
  explicit Logger(std::shared_ptr<LogCore> core, std::string name = {});

  // A child logger whose name is this one's, a dot and `name`.
  Logger Named(std::string_view name) const;
  // A child logger that adds `fields` to every entry.
  Logger With(std::vector<LogField> fields) const;

  const std::string& name() const { return name_; }
  const std::shared_ptr<LogCore>& core() const { return core_; }
  bool Enabled(Level level) const { return core_ && core_->Enabled(level); }

  void Write(Level level, std::string_view message, std::vector<LogField> fields = {}) const;
  void Debug(std::string_view m, std::vector<LogField> f = {}) const { Write(Level::kDebug, m, std::move(f)); }
  void Info(std::string_view m, std::vector<LogField> f = {}) const { Write(Level::kInfo, m, std::move(f)); }
  void Warn(std::string_view m, std::vector<LogField> f = {}) const { Write(Level::kWarn, m, std::move(f)); }
  void Error(std::string_view m, std::vector<LogField> f = {}) const { Write(Level::kError, m, std::move(f)); }

 private:
  std::shared_ptr<LogCore> core_;
  std::string name_;
  std::shared_ptr<const std::vector<LogField>> context_;
};

class Context;
class Module;

// The `logging` member of a configuration.
class Logging {
 public:
  json::RawMessage sink;
  std::map<std::string, json::RawMessage> logs;
  static const json::Record<Logging>& JsonFields();

  // Opens the configuration's logs; registers their release on the Context.
  Error openLogs(Context& ctx);
  // The logger of a module, named by its module ID.
  orvak::Logger Logger(const Module& mod) const;
};

// The process-wide default logger.
Logger Log();
// Installs a new default logger; returns the old one.
Logger SetDefaultLogger(Logger logger);

}  // namespace orvak
