// The append encoder (adds configured constant or placeholder fields to
// every entry) and the mock log core.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/replacer.h"
#include "modules/logging/filter.h"
#include "platform/json/value.h"

namespace orvak::modules::logging {

// `orvak.logging.encoders.append`
class AppendEncoder final : public Module, public JSONModule<AppendEncoder>, public WrappingEncoder, public LogEncoder {
 public:
  std::map<std::string, json::Value> Fields;
  static const json::Record<AppendEncoder>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  // `append`, then a block of `wrap`, `fields` and field lines.
  Error UnmarshalOrvakfile(Dispenser& d) override;

  std::unique_ptr<LogEncoder> Clone() const override;
  void AddFields(const std::vector<LogField>& fields) override;
  void EncodeEntry(const LogEntry& entry, const std::vector<LogField>& fields, std::string& out) const override;

 private:
  // The configured fields as log fields, placeholders resolved now.
  void appendConfigured(std::vector<LogField>& out) const;

  std::shared_ptr<const std::map<std::string, json::Value>> fields_;
  std::shared_ptr<Replacer> repl;
};

// `orvak.logging.cores.mock`: enabled for no level, so a log that tees it
// writes what it wrote before.
class MockCore final : public Module, public LogCore, public OrvakfileUnmarshaler {
 public:
  ModuleInfo OrvakModule() const override;
  // No settings: whatever follows its name is its own and ignored.
  Error UnmarshalOrvakfile(Dispenser&) override { return {}; }
  bool Enabled(Level) const override { return false; }
  void Check(const LogEntry&, CheckedEntry&) override {}
  void Write(const LogEntry&, const std::vector<LogField>&, const std::vector<LogField>&) override {}
};

}  // namespace orvak::modules::logging
