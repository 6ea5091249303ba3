// Encoders that wrap another encoder: the filter encoder passes named fields
// (nested object fields included, by ">"-joined paths) through field
// filters; the append encoder adds configured fields to every entry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log_encoder.h"
#include "core/logging.h"
#include "core/modules.h"
#include "modules/logging/filters.h"
#include "platform/json/fields.h"

namespace orvak::modules::logging {

// What the filter and append encoders share: the wrapped encoder, loaded
// from `wrap` or a default JSON one that ConfigureDefaultFormat may turn into
// console output.
class WrappingEncoder : public Provisioner, public ConfiguresFormatterDefault, public OrvakfileUnmarshaler {
 public:
  json::RawMessage WrappedRaw;
  Error ConfigureDefaultFormat(WriterOpener& wo) override;

 protected:
  Error provisionWrapped(Context& ctx);
  // Steps onto the encoder's name, which must stand alone on its line: with
  // words after it the block would silently not be read.
  static Error unmarshalName(Dispenser& d);
  // `d` on a `wrap` line: the named encoder parses the rest of the line and
  // its block, and is kept in `wrap`.
  Error unmarshalWrap(Dispenser& d);
  // The encoder's block: `wrap` lines, a `fields` block whose lines and any
  // other line go to `line` (which reads the line `d` stands on).
  Error unmarshalBlock(Dispenser& d, const std::function<Error()>& line);

  std::shared_ptr<LogEncoder> wrapped;
  bool wrappedIsDefault = false;
  // No Context is kept for the console encoder built later: the Context
  // holds the configuration, which holds this encoder, and the cycle would
  // keep every replaced configuration alive.
};

using FilterMap = std::map<std::string, std::shared_ptr<const LogFieldFilter>>;

// `orvak.logging.encoders.filter`
class FilterEncoder final : public Module, public JSONModule<FilterEncoder>, public WrappingEncoder, public LogEncoder {
 public:
  json::ModuleMap FieldsRaw;  // field path to a filter named by its `filter` member
  static const json::Record<FilterEncoder>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  // `filter`, then a block of `wrap`, `fields` and filter lines.
  Error UnmarshalOrvakfile(Dispenser& d) override;

  std::unique_ptr<LogEncoder> Clone() const override;
  void AddFields(const std::vector<LogField>& fields) override;
  void EncodeEntry(const LogEntry& entry, const std::vector<LogField>& fields, std::string& out) const override;

  // The fields with every filtered path rewritten; `prefix` is the path of
  // the object they stand in, with a trailing ">".
  void filterFields(const std::vector<LogField>& in, const std::string& prefix, std::vector<LogField>& out) const;

  std::shared_ptr<const FilterMap> Fields;
};

// Registers the filter encoder, the append encoder, the mock core and the
// field filters; a second call does nothing.
void RegisterWrappingEncoders();

}  // namespace orvak::modules::logging
