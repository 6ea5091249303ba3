// Test doubles shared by the certificate manager's tests: a clock that moves
// only when told, a context that can be cancelled, a logger that keeps what
// it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/context.h"
#include "tolvane/logger.h"
#include "tolvane/waitclock.h"

namespace orvak::tolvane::testing {

inline constexpr ErrorKind kTestCanceled{"context canceled"};

class CancelContext final : public async::CancelContext {
 public:
  CancelContext() : async::CancelContext(Error::Of(kTestCanceled)) {}
};

// With `auto_advance`, every Sleep moves the clock on by its duration at
// once; otherwise sleepers wait for Advance.
class FakeWaitClock final : public WaitClock {
 public:
  explicit FakeWaitClock(bool auto_advance) : auto_(auto_advance) {}

  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return start_ + elapsed_;
  }
  Error Sleep(const async::Context& ctx, std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    if (auto_) {
      if (ctx.Done()) return ctx.Err();
      elapsed_ += d;
      return Error();
    }
    const auto until = elapsed_ + d;
    auto me = std::make_shared<std::chrono::nanoseconds>(until);
    sleepers_.push_back(me);
    while (elapsed_ < until) {
      if (ctx.Done()) {
        std::erase(sleepers_, me);
        return ctx.Err();
      }
      // Contexts cannot wake us: look at it now and then.
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return Error();
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    // Woken sleepers stop counting at once, before they even run.
    std::erase_if(sleepers_, [&](const auto& until) { return *until <= elapsed_; });
    cv_.notify_all();
  }
  std::chrono::nanoseconds Elapsed() const {
    std::lock_guard lock(mu_);
    return elapsed_;
  }
  int Sleepers() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(sleepers_.size());
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  const bool auto_;
  // Far from the steady clock's epoch, as a running system's clock is.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::shared_ptr<std::chrono::nanoseconds>> sleepers_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

struct LogEntry {
  LogLevel level;
  std::string message;
  std::vector<LogField> fields;

  std::string Field(std::string_view key) const {
    for (const auto& f : fields) {
      if (f.key == key) return f.value;
    }
    return "<absent>";
  }
};

class RecordingLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const override {
    std::lock_guard lock(mu_);
    entries_.push_back(LogEntry{level, std::string(message), fields});
  }
  std::vector<LogEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<LogEntry> WithMessage(std::string_view message) const {
    std::vector<LogEntry> out;
    for (auto& e : Entries()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // Every logged field value, to check that a secret never shows up.
  std::string AllText() const {
    std::string out;
    for (const auto& e : Entries()) {
      out += e.message + "\n";
      for (const auto& f : e.fields) out += f.key + "=" + f.value + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<LogEntry> entries_;
};

// Polls `done` until it holds or `limit` passes; the limit is generous, as
// the machine running the tests may be busy.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvak::tolvane::testing
