// The clock that background work reads and waits on, injectable so that
// renewal windows, retries and rate limits are tested without sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/async/task.h"

namespace orvak::async {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  // Waits `d` of this clock's time on the awaiting coroutine's executor:
  // true when it passed, false when the wait was cancelled.
  virtual Task<bool> Sleep(std::chrono::nanoseconds d) = 0;
};

// The system's clocks and timers.
Clock& SystemClock();

// A clock that moves only when told: Advance wakes the sleepers whose time
// has come.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  ~FakeClock() override;

  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Monotonic() const override;
  Task<bool> Sleep(std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  // Sleepers not yet woken.
  size_t Sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  std::chrono::nanoseconds elapsed_{0};
  std::chrono::system_clock::time_point start_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace orvak::async
