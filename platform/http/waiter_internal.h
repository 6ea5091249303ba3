// A one-waiter wake-up for coroutines of one worker, shared by this layer's
// HTTP/2 engines. Included only by .cpp files of platform/http.
#pragma once

#include "platform/http/asio_internal.h"

namespace orvak::http::internal {

// Wakes one waiting coroutine; a wake-up before the wait is kept. The
// timer's own expiry serves as the wait's deadline.
class Waiter {
 public:
  explicit Waiter(Executor ex) : timer_(ex) {}

  void Notify() {
    notified_ = true;
    if (waiting_) {
      waiting_ = false;  // one cancel is enough
      timer_.cancel();
    }
  }
  // False when `deadline` passed before a wake-up.
  Task<bool> Wait(Deadline deadline) {
    if (!notified_) {
      timer_.expires_at(DeadlineSet(deadline) ? deadline : Deadline::max());
      waiting_ = true;
      co_await timer_.async_wait(kDeferredTuple);
      waiting_ = false;
    }
    bool woke = notified_;
    notified_ = false;
    co_return woke || !DeadlinePassed(deadline);
  }

 private:
  Timer timer_;
  bool notified_ = false;
  bool waiting_ = false;
};

}  // namespace orvak::http::internal
