#include "core/logging.h"

#include "core/context.h"
#include "core/modules.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace orvak {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

LogField String(std::string key, std::string value) {
  LogField f;
  f.key = std::move(key);
  f.s = std::move(value);
  return f;
}
LogField Int(std::string key, int64_t value) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kInt;
  f.i = value;
  return f;
}
LogField Uint(std::string key, uint64_t value) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kUint;
  f.u = value;
  return f;
}
LogField Float(std::string key, double value) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kFloat;
  f.f = value;
  return f;
}
LogField Bool(std::string key, bool value) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kBool;
  f.i = value ? 1 : 0;
  return f;
}
LogField NamedError(std::string key, const orvak::Error& err) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kError;
  f.s = err ? err.message() : "<nil>";
  return f;
}
LogField ErrorField(const orvak::Error& err) { return NamedError("error", err); }
LogField DurationField(std::string key, std::chrono::nanoseconds value) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kDuration;
  f.i = value.count();
  return f;
}
LogField TimeField(std::string key, std::chrono::system_clock::time_point value) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kTime;
  f.i = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count();
  return f;
}
LogField Strings(std::string key, std::vector<std::string> values) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kStrings;
  f.strings = std::move(values);
  return f;
}
LogField RawJSON(std::string key, std::string json) {
  LogField f;
  f.key = std::move(key);
  f.type = LogField::Type::kRawJSON;
  f.s = std::move(json);
  return f;
}

namespace {

class NopLogCore final : public LogCore {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(const LogEntry&, const std::vector<LogField>&, const std::vector<LogField>&) override {}
};

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendField(std::string& out, const LogField& f) {
  out.push_back(',');
  AppendQuoted(out, f.key);
  out.push_back(':');
  switch (f.type) {
    case LogField::Type::kString:
    case LogField::Type::kError: AppendQuoted(out, f.s); break;
    case LogField::Type::kInt: fmt::format_to(std::back_inserter(out), "{}", f.i); break;
    case LogField::Type::kUint: fmt::format_to(std::back_inserter(out), "{}", f.u); break;
    case LogField::Type::kFloat: fmt::format_to(std::back_inserter(out), "{}", f.f); break;
    case LogField::Type::kBool: out += f.i ? "true" : "false"; break;
    case LogField::Type::kDuration: fmt::format_to(std::back_inserter(out), "{}", static_cast<double>(f.i) / 1e9); break;
    case LogField::Type::kTime: fmt::format_to(std::back_inserter(out), "{:.9f}", static_cast<double>(f.i) / 1e9); break;
    case LogField::Type::kStrings: {
      out.push_back('[');
      for (size_t i = 0; i < f.strings.size(); ++i) {
        if (i) out.push_back(',');
        AppendQuoted(out, f.strings[i]);
      }
      out.push_back(']');
      break;
    }
    case LogField::Type::kRawJSON: out += f.s.empty() ? "null" : f.s; break;
  }
}

// Minimal JSON-lines core used until a configuration installs its own logs.
class StderrCore final : public LogCore {
 public:
  bool Enabled(Level level) const override { return level >= Level::kInfo; }
  void Write(const LogEntry& e, const std::vector<LogField>& context, const std::vector<LogField>& fields) override {
    std::string line = "{\"level\":";
    AppendQuoted(line, LevelName(e.level));
    fmt::format_to(std::back_inserter(line), ",\"ts\":{:.7f}",
                   std::chrono::duration<double>(e.time.time_since_epoch()).count());
    if (!e.logger_name.empty()) {
      line += ",\"logger\":";
      AppendQuoted(line, e.logger_name);
    }
    line += ",\"msg\":";
    AppendQuoted(line, e.message);
    for (const auto& f : context) AppendField(line, f);
    for (const auto& f : fields) AppendField(line, f);
    line += "}\n";
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

std::shared_mutex g_default_mu;
Logger& DefaultLogger() {
  static Logger* logger = new Logger(StderrJSONCore());
  return *logger;
}

}  // namespace

std::shared_ptr<LogCore> NopCore() {
  static auto core = std::make_shared<NopLogCore>();
  return core;
}

std::shared_ptr<LogCore> StderrJSONCore() {
  static auto core = std::make_shared<StderrCore>();
  return core;
}

Logger::Logger() : core_(NopCore()) {}
Logger::Logger(std::shared_ptr<LogCore> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {
  if (!core_) core_ = NopCore();
}

Logger Logger::Named(std::string_view name) const {
  Logger l = *this;
  if (name.empty()) return l;
  l.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return l;
}

Logger Logger::With(std::vector<LogField> fields) const {
  Logger l = *this;
  auto ctx = std::make_shared<std::vector<LogField>>();
  if (context_) *ctx = *context_;
  for (auto& f : fields) ctx->push_back(std::move(f));
  l.context_ = std::move(ctx);
  return l;
}

void Logger::Write(Level level, std::string_view message, std::vector<LogField> fields) const {
  if (!core_->Enabled(level)) return;
  LogEntry e;
  e.level = level;
  e.time = std::chrono::system_clock::now();
  e.logger_name = name_;
  e.message = message;
  static const std::vector<LogField> kNone;
  core_->Write(e, context_ ? *context_ : kNone, fields);
}

Logger Log() {
  std::shared_lock lock(g_default_mu);
  return DefaultLogger();
}

Logger SetDefaultLogger(Logger logger) {
  std::unique_lock lock(g_default_mu);
  Logger old = DefaultLogger();
  DefaultLogger() = std::move(logger);
  return old;
}

const json::Record<Logging>& Logging::JsonFields() {
  static const json::Record<Logging> r{
      json::Field("sink", &Logging::sink, json::kOmitEmpty),
      json::Field("logs", &Logging::logs, json::kOmitEmpty),
  };
  return r;
}

Error Logging::openLogs(Context& ctx) { return Error(); }

orvak::Logger Logging::Logger(const Module& mod) const { return Log().Named(mod.OrvakModule().ID.str()); }

}  // namespace orvak
