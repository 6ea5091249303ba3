// The start-up log buffer: while the first configuration is still being
// read and loaded, the default log's logger is replaced by one that keeps
// entries in memory; they are written out into the first default log a
// configuration installs, or into the previous logger when start-up fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"

namespace orvak::internal::logbuffer {

class LogBufferCore final : public LogCore, public EntryBuffer {
 public:
  explicit LogBufferCore(LevelEnabler enabler) : enabler_(enabler) {}

  bool Enabled(Level level) const override { return enabler_.Enabled(level); }
  // Bound fields are not kept: a derived logger buffers into this core.
  std::shared_ptr<LogCore> With(const std::shared_ptr<LogCore>& self, const std::vector<LogField>&) override {
    return self;
  }
  void Write(const LogEntry& entry, const std::vector<LogField>& context,
             const std::vector<LogField>& fields) override;
  Error Sync() override { return {}; }

  // Re-logs every buffered entry through `logger` by level, message and
  // fields (taking the logger's time, name, options and cores), then empties
  // the buffer.
  void FlushTo(const Logger& logger) override;

  size_t size() const;

 private:
  struct Buffered {
    Level level;
    std::chrono::system_clock::time_point time;
    std::string logger_name;
    std::string message;
    LogCaller caller;
    std::string stack;
  };

  mutable std::mutex mu_;
  std::vector<Buffered> entries_;
  std::vector<std::vector<LogField>> fields_;
  LevelEnabler enabler_;
};

std::shared_ptr<LogBufferCore> NewLogBufferCore(LevelEnabler enabler);

// Puts a buffering logger (level info, no options) in place of the default
// log's logger. Returns the buffering logger, the logger it replaced and
// the buffer.
std::tuple<Logger, Logger, std::shared_ptr<LogBufferCore>> BufferedLog();

// At most `max_to_display` names of the set (in its iteration order), then,
// when some were left out, "(and N more...)".
template <class Set>
std::vector<std::string> MaxSizeSubjectsListForLog(const Set& subjects, size_t max_to_display) {
  std::vector<std::string> out;
  out.reserve(std::min(subjects.size(), max_to_display) + 1);
  for (const auto& s : subjects) {
    if (out.size() >= max_to_display) break;
    if constexpr (requires { s.first; }) {
      out.emplace_back(s.first);
    } else {
      out.emplace_back(s);
    }
  }
  if (subjects.size() > max_to_display) out.push_back(fmt::format("(and {} more...)", subjects.size() - max_to_display));
  return out;
}

}  // namespace orvak::internal::logbuffer
