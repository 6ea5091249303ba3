#include "modules/logging/encoders.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "modules/logging/filewriter.h"
#include "modules/logging/filter.h"
#include "modules/logging/netwriter.h"

namespace orvak::modules::logging {

const json::Record<LogEncoderConfig>& LogEncoderConfig::JsonFields() {
  static const json::Record<LogEncoderConfig> r{
      json::Field("message_key", &LogEncoderConfig::message_key, json::kOmitEmpty),
      json::Field("level_key", &LogEncoderConfig::level_key, json::kOmitEmpty),
      json::Field("time_key", &LogEncoderConfig::time_key, json::kOmitEmpty),
      json::Field("name_key", &LogEncoderConfig::name_key, json::kOmitEmpty),
      json::Field("caller_key", &LogEncoderConfig::caller_key, json::kOmitEmpty),
      json::Field("stacktrace_key", &LogEncoderConfig::stacktrace_key, json::kOmitEmpty),
      json::Field("line_ending", &LogEncoderConfig::line_ending, json::kOmitEmpty),
      json::Field("time_format", &LogEncoderConfig::time_format, json::kOmitEmpty),
      json::Field("time_local", &LogEncoderConfig::time_local, json::kOmitEmpty),
      json::Field("duration_format", &LogEncoderConfig::duration_format, json::kOmitEmpty),
      json::Field("level_format", &LogEncoderConfig::level_format, json::kOmitEmpty),
  };
  return r;
}

namespace {

TimeFormat TimeFormatFor(std::string_view name, bool local) {
  TimeFormat f;
  if (name.empty() || name == "unix_seconds_float") return f;
  if (name == "unix_milli_float") {
    f.kind = TimeFormat::Kind::kUnixMilliFloat;
    return f;
  }
  if (name == "unix_nano") {
    f.kind = TimeFormat::Kind::kUnixNano;
    return f;
  }
  if (name == "iso8601") {
    f.kind = TimeFormat::Kind::kISO8601;
    return f;
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"wall", kLayoutWall},          {"wall_milli", kLayoutWallMilli},
      {"wall_nano", kLayoutWallNano}, {"common_log", kLayoutCommonLog},
      {"rfc3339", kLayoutRFC3339},    {"rfc3339_nano", kLayoutRFC3339Nano},
  };
  std::string_view layout = name;
  for (const auto& [n, l] : kNamed) {
    if (n == name) layout = l;
  }
  return TimeFormat::Layout(layout, local);
}

DurationFormat DurationFormatFor(std::string_view name) {
  if (name == "ms" || name == "milli" || name == "millis") return DurationFormat::kMillis;
  if (name == "ns" || name == "nano" || name == "nanos") return DurationFormat::kNanos;
  if (name == "string") return DurationFormat::kString;
  return DurationFormat::kSeconds;
}

LevelFormat LevelFormatFor(std::string_view name) {
  if (name.empty() || name == "lower") return LevelFormat::kLower;
  if (name == "upper") return LevelFormat::kUpper;
  if (name == "color") return LevelFormat::kColor;
  return LevelFormat::kNone;
}

const LogEncoder& Fallback() {
  static const LogEncoder* e = NewJSONEncoder(LogEncoderSettings::Production()).release();
  return *e;
}

}  // namespace

LogEncoderSettings LogEncoderConfig::EncoderSettings() const {
  LogEncoderSettings s = LogEncoderSettings::Production();
  if (message_key) s.message_key = *message_key;
  if (level_key) s.level_key = *level_key;
  if (time_key) s.time_key = *time_key;
  if (name_key) s.name_key = *name_key;
  if (caller_key) s.caller_key = *caller_key;
  if (stacktrace_key) s.stacktrace_key = *stacktrace_key;
  if (line_ending) s.line_ending = *line_ending;
  s.time = TimeFormatFor(time_format, time_local);
  s.duration = DurationFormatFor(duration_format);
  s.level = LevelFormatFor(level_format);
  return s;
}

Error LogEncoderConfig::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  using Setting = std::optional<std::string> LogEncoderConfig::*;
  static constexpr std::pair<std::string_view, Setting> kKeys[] = {
      {"message_key", &LogEncoderConfig::message_key}, {"level_key", &LogEncoderConfig::level_key},
      {"time_key", &LogEncoderConfig::time_key},       {"name_key", &LogEncoderConfig::name_key},
      {"caller_key", &LogEncoderConfig::caller_key},   {"stacktrace_key", &LogEncoderConfig::stacktrace_key},
      {"line_ending", &LogEncoderConfig::line_ending},
  };
  using Text = std::string LogEncoderConfig::*;
  static constexpr std::pair<std::string_view, Text> kTexts[] = {
      {"time_format", &LogEncoderConfig::time_format},
      {"duration_format", &LogEncoderConfig::duration_format},
      {"level_format", &LogEncoderConfig::level_format},
  };
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string subdir = d.Val();
    if (subdir == "time_local") {
      if (d.NextArg()) return d.ArgErr();
      time_local = true;
      continue;
    }
    // The argument count is checked before the name.
    std::string arg;
    if (!d.AllArgs({&arg})) return d.ArgErr();
    bool known = false;
    for (const auto& [name, member] : kKeys) {
      if (name == subdir) {
        this->*member = arg;
        known = true;
      }
    }
    for (const auto& [name, member] : kTexts) {
      if (name == subdir) {
        this->*member = arg;
        known = true;
      }
    }
    if (!known) return d.Errf("unrecognized subdirective {}", subdir);
  }
  return {};
}

LogEncoderSettings EncoderSettings(const LogEncoderConfig* cfg) {
  return cfg ? cfg->EncoderSettings() : LogEncoderConfig{}.EncoderSettings();
}

// ---- shared ----

std::unique_ptr<LogEncoder> EncoderModule::Clone() const { return (Encoder ? *Encoder : Fallback()).Clone(); }

void EncoderModule::AddFields(const std::vector<LogField>& fields) {
  if (Encoder) Encoder->AddFields(fields);
}

void EncoderModule::EncodeEntry(const LogEntry& entry, const std::vector<LogField>& fields, std::string& out) const {
  (Encoder ? *Encoder : Fallback()).EncodeEntry(entry, fields, out);
}

Error EncoderModule::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the encoder's name
  if (d.NextArg()) return d.ArgErr();
  return LogEncoderConfig::UnmarshalOrvakfile(d);
}

// ---- console ----

const json::Record<ConsoleEncoder>& ConsoleEncoder::JsonFields() {
  static const json::Record<ConsoleEncoder> r{json::Embed<LogEncoderConfig>()};
  return r;
}

ModuleInfo ConsoleEncoder::OrvakModule() const {
  return {"orvak.logging.encoders.console", [] { return std::make_unique<ConsoleEncoder>(); }};
}

Error ConsoleEncoder::Provision(Context&) {
  if (level_format.empty()) level_format = "color";
  if (time_format.empty()) time_format = "wall_milli";
  LogEncoderSettings s = EncoderSettings();
  s.console_separator = "\t";
  Encoder = NewConsoleEncoder(std::move(s));
  return {};
}

// ---- JSON ----

const json::Record<JSONEncoder>& JSONEncoder::JsonFields() {
  static const json::Record<JSONEncoder> r{json::Embed<LogEncoderConfig>()};
  return r;
}

ModuleInfo JSONEncoder::OrvakModule() const {
  return {"orvak.logging.encoders.json", [] { return std::make_unique<JSONEncoder>(); }};
}

Error JSONEncoder::Provision(Context&) {
  Encoder = NewJSONEncoder(EncoderSettings());
  return {};
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule<ConsoleEncoder>();
    RegisterModule<JSONEncoder>();
    RegisterWrappingEncoders();
    RegisterModule<FileWriter>();
    RegisterModule<NetWriter>();
  });
}

}  // namespace orvak::modules::logging
