#include "modules/logging/queued_writer.h"

namespace orvak::modules::logging {

QueuedWriter::QueuedWriter(std::unique_ptr<QueueSink> sink, size_t max_bytes)
    : sink_(std::move(sink)), max_bytes_(max_bytes) {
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
      return Error::New("log queue full: entry dropped");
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
    lock.lock();
    ++done_;
    drained_.notify_all();
  }
  close_err_ = sink_->Close();
  closed_ = true;
  drained_.notify_all();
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
