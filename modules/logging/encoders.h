// The console and JSON log encoder modules: each holds encoder settings from
// its configuration and, once provisioned, encodes through the structured
// logger's encoder built from them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log_encoder.h"
#include "core/logger.h"
#include "core/modules.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::logging {

// Encoder settings as configured. The key settings and the line ending tell
// unset (the default) from set to the empty string (the element is left out;
// an empty line ending still ends entries with a newline).
struct LogEncoderConfig {
  std::optional<std::string> message_key;
  std::optional<std::string> level_key;
  std::optional<std::string> time_key;
  std::optional<std::string> name_key;
  std::optional<std::string> caller_key;
  std::optional<std::string> stacktrace_key;
  std::optional<std::string> line_ending;
  std::string time_format;
  bool time_local = false;
  std::string duration_format;
  std::string level_format;
  static const json::Record<LogEncoderConfig>& JsonFields();

  // Reads the subdirectives of the block after the current line.
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d);

  // The structured logger's settings for this configuration; values outside
  // the known names fall back as documented (an unknown time format is a
  // layout, an unknown duration format writes seconds, an unknown level
  // format leaves the level out).
  LogEncoderSettings EncoderSettings() const;
};

// The settings of an absent configuration are those of an empty one.
LogEncoderSettings EncoderSettings(const LogEncoderConfig* cfg);

// What both encoder modules share: their settings and the platform encoder
// built from them, to which every encoder operation goes.
class EncoderModule : public Module,
                      public Provisioner,
                      public LogEncoder,
                      public LogEncoderConfig,
                      public orvakconfig::orvakfile::Unmarshaler {
 public:
  // The encoder's name alone on its line, then its settings block.
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  std::unique_ptr<LogEncoder> Clone() const override;
  void AddFields(const std::vector<LogField>& fields) override;
  void EncodeEntry(const LogEntry& entry, const std::vector<LogField>& fields, std::string& out) const override;

  std::shared_ptr<LogEncoder> Encoder;
};

// `orvak.logging.encoders.console`
class ConsoleEncoder final : public EncoderModule, public JSONModule<ConsoleEncoder> {
 public:
  static const json::Record<ConsoleEncoder>& JsonFields();
  ModuleInfo OrvakModule() const override;
  // Fills in the console's own defaults (level "color", time "wall_milli")
  // and builds the encoder; never fails.
  Error Provision(Context& ctx) override;
};

// `orvak.logging.encoders.json`
class JSONEncoder final : public EncoderModule, public JSONModule<JSONEncoder> {
 public:
  static const json::Record<JSONEncoder>& JsonFields();
  ModuleInfo OrvakModule() const override;
  // Builds the compact JSON encoder; never fails.
  Error Provision(Context& ctx) override;
};

// Registers the encoder, filter and writer modules; a second call does
// nothing.
void Register();

}  // namespace orvak::modules::logging
