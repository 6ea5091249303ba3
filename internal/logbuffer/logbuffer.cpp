/*
 * Holds log entries in memory and later replays them into a real logger, with entries_ and fields_
 * growing and emptying together under mu_ so that one index names the same entry in both.
 */
#include "internal/logbuffer/logbuffer.h"

#include "core/logging.h"

namespace orvak::internal::logbuffer {

void LogBufferCore::Write(const LogEntry& entry, const std::vector<LogField>&, const std::vector<LogField>& fields) {
  std::lock_guard lock(mu_);
  entries_.push_back({entry.level, entry.time, std::string(entry.logger_name), std::string(entry.message),
                      entry.caller, entry.stack});
  fields_.push_back(fields);
}

// The logger must not write into this core, as Write would wait for the mu_ held here.
void LogBufferCore::FlushTo(const Logger& logger) {
  // Held throughout: an entry written meanwhile waits and stays for a later flush.
  std::lock_guard lock(mu_);
  // An entry whose level the logger does not take is skipped and then lost, since both vectors are
  // cleared below.
  for (size_t i = 0; i < entries_.size(); ++i) {
    CheckedEntry ce = logger.Check(entries_[i].level, entries_[i].message);
    if (!ce.empty()) ce.Write(fields_[i]);
  }
  entries_.clear();
  fields_.clear();
}

size_t LogBufferCore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<LogBufferCore> NewLogBufferCore(LevelEnabler enabler) {
  return std::make_shared<LogBufferCore>(enabler);
}

std::tuple<Logger, Logger, std::shared_ptr<LogBufferCore>> BufferedLog() {
  auto core = NewLogBufferCore(LevelEnabler(Level::kInfo));
  Logger buffered(core);
  Logger previous = SetDefaultLogger(buffered);
  return {buffered, previous, core};
}

}  // namespace orvak::internal::logbuffer
