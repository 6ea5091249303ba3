// A one-shot signal that blocking code waits on and handshake coroutines
// await, so that a handshake waiting for another one's load holds no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/async/context.h"
#include "platform/async/task.h"

namespace orvak::tolvane {

class WaitSignal {
 public:
  WaitSignal() = default;
  WaitSignal(const WaitSignal&) = delete;
  WaitSignal& operator=(const WaitSignal&) = delete;

  // Wakes every waiter; later waits return at once.
  void Fire();
  bool Fired() const;
  // Blocks until fired or `d` passed; true when fired.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Suspends the awaiting coroutine until fired, `d` passed or `ctx` ended
  // (looked at now and then); true when fired. The coroutine must run on a
  // single-threaded executor (a worker).
  async::Task<bool> AsyncWaitFor(std::chrono::nanoseconds d, const async::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable std::vector<std::function<void()>> wakers_;
};

}  // namespace orvak::tolvane
