// The time that retries and rate limits read and wait on: the system's, or
// a test's that moves only when told, so nothing sleeps for real in tests.
#pragma once

#include <chrono>

#include "platform/async/context.h"
#include "platform/base/error.h"

namespace orvak::tolvane {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  // Monotonic: only differences between readings mean anything.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Waits `d` unless `ctx` ends first; the context's error in that case.
  virtual Error Sleep(const async::Context& ctx, std::chrono::nanoseconds d) = 0;
};

WaitClock& SystemWaitClock();

}  // namespace orvak::tolvane
