/*
 * One loop thread grants tickets to queued callers in order of arrival and notes each grant time
 * in a ring of maxEvents slots. The slot at the cursor belongs to the ticket maxEvents earlier, so
 * the loop sleeps until that is a window old, then hands out the next.
 */
#include "tolvane/ratelimiter.h"

#include <exception>

#include "tolvane/plainlog.h"

namespace orvak::tolvane {

// Waiters poll their own context this often: a context cannot wake them.
constexpr std::chrono::milliseconds kWaitPoll{20};

// A slot no ticket has used yet: it frees the next ticket at once.
constexpr std::chrono::steady_clock::time_point kNever = std::chrono::steady_clock::time_point::min();

RingBufferRateLimiter::RingBufferRateLimiter(int maxEvents, std::chrono::nanoseconds window, WaitClock& clock)
    : window_(window),
      clock_(clock),
      ring_(static_cast<size_t>(maxEvents < 0 ? 0 : maxEvents), kNever) {
  loop_ = std::thread([this] { Loop(); });
}

RingBufferRateLimiter::~RingBufferRateLimiter() {
  stopped_.Cancel();
  {
    // Taking the lock keeps the notification from falling between the loop's check of `stopped_`
    // and its sleep, where it would be lost.
    std::lock_guard lock(hand_mu_);
    hand_cv_.notify_all();
  }
  if (loop_.joinable()) loop_.join();
}

std::shared_ptr<RingBufferRateLimiter> NewRateLimiter(int maxEvents, std::chrono::nanoseconds window,
                                                      WaitClock& clock) {
  if (maxEvents < 0) Fatal("maxEvents cannot be less than zero");
  if (maxEvents == 0 && window != std::chrono::nanoseconds::zero()) {
    Fatal("NewRateLimiter: invalid configuration: maxEvents = 0 and window != 0 would not allow any events");
  }
  return std::make_shared<RingBufferRateLimiter>(maxEvents, window, clock);
}

void RingBufferRateLimiter::Loop() {
  try {
    while (!stopped_.Done()) {
      if (ring_.empty()) {
        if (window_ != std::chrono::nanoseconds::zero()) {
          Fatal("invalid configuration: maxEvents = 0 and window != 0 does not allow any events");
        }
        permit();
        continue;
      }
      std::chrono::steady_clock::time_point used;
      {
        std::lock_guard lock(mu_);
        used = ring_[cursor_];
      }
      // Tested first because arithmetic on the minimum time point would overflow. With a 10 s
      // window, a slot used at 0 s and the clock at 4 s, 6 s are left.
      if (used != kNever) {
        const auto left = used + window_ - clock_.Now();
        if (left > std::chrono::nanoseconds::zero() && clock_.Sleep(stopped_, left)) return;
      }
      permit();
    }
  } catch (...) {
    // The limiter grants nothing more; its waiters wait out their contexts.
    LogPanic("ring buffer rate limiter", std::current_exception());
  }
}

bool RingBufferRateLimiter::permit() {
  {
    std::unique_lock lock(hand_mu_);
    hand_cv_.wait(lock, [&] { return !waiters_.empty() || stopped_.Done(); });
    if (stopped_.Done()) return false;
    waiters_.front()->granted = true;
    waiters_.pop_front();
    // The loop and the waiters share this condition variable, so waking just one might miss the
    // caller granted.
    hand_cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  if (!ring_.empty()) {
    // Stamped after the hand-over, so the window never starts before the grant.
    ring_[cursor_] = clock_.Now();
    cursor_ = (cursor_ + 1) % ring_.size();
  }
  return true;
}

Error RingBufferRateLimiter::Wait(const async::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  auto me = std::make_shared<Waiter>();
  std::unique_lock lock(hand_mu_);
  waiters_.push_back(me);
  hand_cv_.notify_all();
  // The grant is checked before the context, so a ticket already handed over is not lost when the
  // context ends too.
  while (!me->granted) {
    if (ctx.Done()) {
      // Withdraw, so the ticket goes to a caller still waiting.
      std::erase(waiters_, me);
      return ctx.Err();
    }
    hand_cv_.wait_for(lock, kWaitPoll);
  }
  return Error();
}

}  // namespace orvak::tolvane
