// The logging core: the `logging` member of a configuration turned into
// logs, the loggers handed to modules, the process-wide default log (`Log()`,
// present from process start and replaced by each configuration that loads),
// the core's writer modules and the plain text log.
//
// Open writers live in a usage pool keyed by destination, so every log of
// every configuration that names one destination shares one open writer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_encoder.h"
#include "core/logger.h"
#include "core/modules.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak {

class Context;
class Logging;

// ---- what writer and encoder modules implement ----

// A log destination. Writer modules of `orvak.logging.writers` implement it.
class WriterOpener {
 public:
  static constexpr std::string_view kInterfaceName = "a log writer";
  virtual ~WriterOpener() = default;
  virtual Result<std::shared_ptr<LogWriter>> OpenWriter() = 0;
  // A human-readable name of the destination.
  virtual std::string String() const = 0;
  // Equal for two openers exactly when they write to the same destination.
  virtual std::string WriterKey() const = 0;
};

// An encoder module that picks its own defaults from the writer of the log
// it serves.
class ConfiguresFormatterDefault {
 public:
  virtual ~ConfiguresFormatterDefault() = default;
  virtual Error ConfigureDefaultFormat(WriterOpener& wo) = 0;
};

// Whether the opener is the stdout or the stderr writer module.
bool IsWriterStandardStream(const WriterOpener* wo);

// The core's writer modules; no configuration members.
class StdoutWriter final : public Module, public WriterOpener {
 public:
  ModuleInfo OrvakModule() const override;
  Result<std::shared_ptr<LogWriter>> OpenWriter() override;
  std::string String() const override { return "stdout"; }
  std::string WriterKey() const override { return "std:out"; }
};

class StderrWriter final : public Module, public WriterOpener {
 public:
  ModuleInfo OrvakModule() const override;
  Result<std::shared_ptr<LogWriter>> OpenWriter() override;
  std::string String() const override { return "stderr"; }
  std::string WriterKey() const override { return "std:err"; }
};

class DiscardWriter final : public Module, public WriterOpener {
 public:
  ModuleInfo OrvakModule() const override;
  Result<std::shared_ptr<LogWriter>> OpenWriter() override;
  std::string String() const override { return "discard"; }
  std::string WriterKey() const override { return "discard"; }
};

// Registers the stdout, stderr and discard writers, in that order; a second
// call does nothing.
void RegisterLoggingModules();

// The encoder a log gets when it names none: console lines when the writer
// is a standard stream and standard error is a terminal, else JSON lines.
std::shared_ptr<LogEncoder> newDefaultProductionLogEncoder(const WriterOpener& wo);

// The logger of a Context without a configuration: console lines (ISO 8601
// time, level in capitals, caller) at debug level and above on standard
// error, with stack traces from warn up. Made once.
const Logger& DevelopmentLogger();

// A level text (placeholders allowed) as a level enabler: "", info, debug,
// warn, error, panic, fatal, in any case.
Result<LevelEnabler> parseLevel(std::string_view text);

// ---- configuration ----

struct LogSampling {
  int64_t interval = 0;  // nanoseconds, as a plain number
  int first = 0;
  int thereafter = 0;
  static const json::Record<LogSampling>& JsonFields();
};

// What both kinds of log have; the members appear directly in the log's
// JSON object.
struct BaseLog {
  json::RawMessage writer;   // orvak.logging.writers, inline key output
  json::RawMessage encoder;  // orvak.logging.encoders, inline key format
  json::RawMessage core;     // orvak.logging.cores, inline key module
  std::string level;
  std::shared_ptr<LogSampling> sampling;
  bool with_caller = false;
  int with_caller_skip = 0;
  std::string with_stacktrace;
  static const json::Record<BaseLog>& JsonFields();

  // Set up by provisioning.
  std::shared_ptr<WriterOpener> writerOpener;
  std::shared_ptr<LogWriter> openedWriter;
  std::shared_ptr<const LogEncoder> logEncoder;
  LevelEnabler levelEnabler;
  std::shared_ptr<LogCore> logCore;

  // Loads the modules, opens the writer through the pool (recording its key
  // in `logging`), and builds the core.
  Error provisionCommon(Context& ctx, Logging& logging);
  // The core from the opened writer, encoder, level and sampling.
  void buildCore();
  // The logger options; on error, those built so far and the error.
  std::pair<LoggerOptions, Error> buildOptions() const;
};

struct CustomLog : BaseLog {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  static const json::Record<CustomLog>& JsonFields();

  Error provision(Context& ctx, Logging& logging);
  // Whether the log takes a logger name: in module mode `name` is a module
  // ID, else an entry's full logger name.
  bool loggerAllowed(std::string_view name, bool isModule) const;
  // Whether the log is attached to the logger of the module `moduleID`.
  bool matchesModule(std::string_view moduleID) const { return loggerAllowed(moduleID, true); }
};

// Where the plain text log goes.
struct SinkLog : BaseLog {
  static const json::Record<SinkLog>& JsonFields();
};

// The `logging` member of a configuration.
class Logging {
 public:
  std::shared_ptr<SinkLog> sink;
  // Log name to log; "default" configures the default log.
  std::map<std::string, std::shared_ptr<CustomLog>> logs;
  static const json::Record<Logging>& JsonFields();

  // Opens the configuration's logs and installs its default log; registers
  // closeLogs on the Context's cancellation.
  Error openLogs(Context& ctx);
  // The logger of a module, named by its module ID, writing into every log
  // that accepts the module.
  orvak::Logger Logger(const Module& mod) const;
  // Gives back every writer this configuration took from the pool.
  Error closeLogs();

  // The writer keys taken from the pool, in order.
  const std::vector<std::string>& writerKeys() const { return writer_keys_; }

 private:
  friend struct BaseLog;
  Error setupNewDefault(Context& ctx);
  Result<std::shared_ptr<LogWriter>> openWriter(WriterOpener& wo);

  std::vector<std::string> writer_keys_;
};

// ---- the process-wide logs ----

// The default log's logger.
orvak::Logger Log();
// Puts `logger` in place of the default log's logger, keeping the log;
// returns the logger it replaces.
orvak::Logger SetDefaultLogger(orvak::Logger logger);

// The plain text log: each line becomes one info-level entry of the logger
// that the latest redirection named (the default log's at start, a sink's
// once one is set up). A trailing newline is dropped.
void PlainLog(std::string_view line);
// Sends the plain text log into `logger` from now on.
void RedirectPlainLog(orvak::Logger logger);

// Whether standard error is a terminal (or what the test override says).
bool StderrIsConsole();
// Overrides the terminal test on standard error (null: ask the system).
void SetStderrIsConsoleForTest(std::optional<bool> is_console);

}  // namespace orvak
