// A rate limiter that hands out at most maxEvents tickets in any sliding
// window: ticket k + maxEvents comes no earlier than `window` after ticket k.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/context.h"
#include "platform/base/error.h"
#include "tolvane/waitclock.h"

namespace orvak::tolvane {

class RingBufferRateLimiter {
 public:
  // Use NewRateLimiter.
  RingBufferRateLimiter(int maxEvents, std::chrono::nanoseconds window, WaitClock& clock);
  // Ends the loop; nothing can be waiting, since waiters hold a reference.
  ~RingBufferRateLimiter();

  RingBufferRateLimiter(const RingBufferRateLimiter&) = delete;
  RingBufferRateLimiter& operator=(const RingBufferRateLimiter&) = delete;

  // Blocks until a ticket is granted, or until `ctx` ends (its error).
  Error Wait(const async::Context& ctx);

 private:
  struct Waiter {
    bool granted = false;
  };

  void Loop();
  // Hands one ticket to the longest waiter; false when stopped first.
  bool permit();

  const std::chrono::nanoseconds window_;
  WaitClock& clock_;
  // The loop's stop signal, a context so the clock's waits end with it.
  async::CancelContext stopped_{Error::New("rate limiter stopped")};

  std::mutex mu_;  // guards ring_ and cursor_
  std::vector<std::chrono::steady_clock::time_point> ring_;
  size_t cursor_ = 0;

  // The hand-over between the loop and the waiters.
  std::mutex hand_mu_;
  std::condition_variable hand_cv_;
  std::deque<std::shared_ptr<Waiter>> waiters_;

  std::thread loop_;
};

// A running limiter. A negative maxEvents, or 0 with a window other than 0,
// stops the program; 0 events with a 0 window is unlimited.
std::shared_ptr<RingBufferRateLimiter> NewRateLimiter(int maxEvents, std::chrono::nanoseconds window,
                                                      WaitClock& clock = SystemWaitClock());

}  // namespace orvak::tolvane
