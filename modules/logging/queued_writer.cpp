#include "modules/logging/queued_writer.h"

#include "core/clock.h"
#include "core/logging.h"

namespace orvak::modules::logging {

QueuedWriter::QueuedWriter(std::unique_ptr<QueueSink> sink, std::string name, size_t max_bytes)
    : sink_(std::move(sink)), name_(std::move(name)), max_bytes_(max_bytes) {
  thread_ = std::thread([this] { Run(); });
}

QueuedWriter::~QueuedWriter() {
  Close();
  if (thread_.joinable()) thread_.join();
}

Error QueuedWriter::Write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    // One entry larger than the whole queue still goes through when the
    // queue is empty: it is refused only for want of room.
    if (!queue_.empty() && queued_bytes_ + bytes.size() > max_bytes_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    queue_.emplace_back(bytes);
    queued_bytes_ += bytes.size();
    ++enqueued_;
  }
  cv_.notify_one();
  return {};
}

void QueuedWriter::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (closing_) break;
      const auto tick = sink_->NextTick();
      if (tick) {
        if (cv_.wait_until(lock, *tick) == std::cv_status::timeout && queue_.empty() && !closing_) {
          lock.unlock();
          sink_->Tick();
          lock.lock();
        }
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    std::string entry = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= entry.size();
    lock.unlock();
    sink_->Write(entry);
    ReportDrops(false);
    lock.lock();
    ++done_;
    drained_.notify_all();
  }
  lock.unlock();
  ReportDrops(true);
  Error err = sink_->Close();
  lock.lock();
  close_err_ = std::move(err);
  closed_ = true;
  drained_.notify_all();
}

void QueuedWriter::ReportDrops(bool closing) {
  const uint64_t total = dropped();
  if (total == reported_) return;
  const auto now = Now().wall;
  if (!closing && last_report_ && now - *last_report_ < kDropReportInterval) return;
  last_report_ = now;
  const uint64_t n = total - reported_;
  reported_ = total;
  // Through the default log, which is never this writer once it is closing
  // (the default log holds its writer open); while running it may be, and a
  // report dropped there is counted and reported with the next one.
  Log().Warn("log writer queue full: entries dropped",
             {String("writer", name_), Uint("dropped", n), Uint("total_dropped", total)});
}

Error QueuedWriter::Close() {
  std::unique_lock lock(mu_);
  if (!closing_) {
    closing_ = true;
    cv_.notify_one();
  }
  drained_.wait(lock, [this] { return closed_; });
  return close_err_;
}

Error QueuedWriter::Sync() {
  std::unique_lock lock(mu_);
  const uint64_t target = enqueued_;
  drained_.wait(lock, [&] { return done_ >= target || closed_; });
  if (closed_) return {};
  lock.unlock();
  return sink_->Sync();
}

}  // namespace orvak::modules::logging
