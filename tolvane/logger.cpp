#include "tolvane/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace orvak::tolvane {

namespace {

std::string_view LevelText(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "info";
}

class ConsoleLogger final : public Logger {
 public:
  ConsoleLogger(int fd, LogLevel min) : fd_(fd), min_(min) {}

  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const override {
    if (level < min_) return;
    using namespace std::chrono;
    const int64_t us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::string line = fmt::format("{}.{:06}\t{}\t{}", us / 1'000'000, us % 1'000'000, LevelText(level), message);
    if (!fields.empty()) {
      json::Writer w;
      w.BeginObject();
      for (const auto& f : fields) {
        w.Key(f.key);
        w.String(f.value);
      }
      w.EndObject();
      line += '\t';
      line += w.out();
    }
    line += '\n';
    // One write per line, so lines of concurrent lock tasks do not interleave.
    std::lock_guard lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  LogLevel min_;
  mutable std::mutex mu_;
};

struct StorageLogState {
  std::mutex mu;
  std::shared_ptr<const Logger> current;
};

StorageLogState& LogState() {
  static StorageLogState* s = new StorageLogState();
  return *s;
}

std::shared_ptr<const Logger> DefaultStorageLogger() {
  static const std::shared_ptr<const Logger> l = NewConsoleLogger(STDERR_FILENO, LogLevel::kInfo);
  return l;
}

}  // namespace

std::shared_ptr<const Logger> NewConsoleLogger(int fd, LogLevel min_level) {
  return std::make_shared<ConsoleLogger>(fd, min_level);
}

std::shared_ptr<const Logger> StorageLogger() {
  StorageLogState& s = LogState();
  std::lock_guard lock(s.mu);
  if (!s.current) s.current = DefaultStorageLogger();
  return s.current;
}

std::shared_ptr<const Logger> SetStorageLogger(std::shared_ptr<const Logger> logger) {
  StorageLogState& s = LogState();
  std::lock_guard lock(s.mu);
  std::shared_ptr<const Logger> old = s.current ? s.current : DefaultStorageLogger();
  s.current = logger ? std::move(logger) : DefaultStorageLogger();
  return old;
}

}  // namespace orvak::tolvane
