// The logging seam of the ACME client: callers hand a Client a Logger, and
// a null one means no logging. Field values are text; a group is its JSON
// object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvak::bexor::acme {

enum class LogLevel { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

struct LogField {
  std::string key;
  std::string value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const = 0;
};

}  // namespace orvak::bexor::acme
