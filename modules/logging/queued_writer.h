// A bounded queue in front of a slow log destination (a file, a socket):
// Write only enqueues, so a log call never waits for the disk or the
// network; one thread per writer drains the queue in order. When the queue
// is full the entry is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/logger.h"

namespace orvak::modules::logging {

// What the queue's thread drives. Everything but Sync comes from that one
// thread; Sync may come from another one at the same time.
class QueueSink {
 public:
  virtual ~QueueSink() = default;
  virtual Error Write(std::string_view bytes) = 0;
  virtual Error Close() = 0;
  virtual Error Sync() { return {}; }
  // When the sink wants Tick called without a write (time-based rolling).
  virtual std::optional<std::chrono::system_clock::time_point> NextTick() const { return std::nullopt; }
  virtual void Tick() {}
};

class QueuedWriter final : public LogWriter {
 public:
  static constexpr size_t kDefaultMaxBytes = 16 << 20;
  static constexpr std::chrono::seconds kDropReportInterval{10};

  // `name` says which writer a drop report is about (its destination).
  QueuedWriter(std::unique_ptr<QueueSink> sink, std::string name, size_t max_bytes = kDefaultMaxBytes);
  ~QueuedWriter() override;

  // Never waits for the sink. A dropped entry is not an error here: the
  // logger would print each one to standard error, which is what the
  // counted, rate-limited report avoids.
  Error Write(std::string_view bytes) override;
  // Drains the queue, then closes the sink; later writes are dropped.
  Error Close() override;
  // Waits until every entry queued so far has reached the sink, then syncs it.
  Error Sync() override;

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run();
  // On the queue's thread only.
  void ReportDrops(bool closing);

  std::unique_ptr<QueueSink> sink_;
  const std::string name_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable cv_;       // work for the thread
  std::condition_variable drained_;  // the thread caught up
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  uint64_t enqueued_ = 0;
  uint64_t done_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  Error close_err_;
  std::atomic<uint64_t> dropped_{0};
  uint64_t reported_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_report_;
  std::thread thread_;
};

}  // namespace orvak::modules::logging
