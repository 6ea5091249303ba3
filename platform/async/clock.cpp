#include "platform/async/clock.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.h"

namespace orvak::async {

namespace asio = boost::asio;

namespace {

class systemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() const override { return std::chrono::steady_clock::now(); }
  Task<bool> Sleep(std::chrono::nanoseconds d) override { return async::Sleep(d); }
};

}  // namespace

Clock& SystemClock() {
  static systemClock clock;
  return clock;
}

// A sleeper waits on a timer that never expires by itself; Advance cancels
// it from the timer's own executor once its time has come.
struct FakeClock::Sleeper {
  explicit Sleeper(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::chrono::nanoseconds due{0};
  bool woken = false;  // set on the timer's executor
};

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : start_(start) {}

FakeClock::~FakeClock() = default;

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::chrono::steady_clock::time_point FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point{} + std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_);
}

Task<bool> FakeClock::Sleep(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) co_return true;
  auto s = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    s->due = elapsed_ + d;
    sleepers_.push_back(s);
  }
  bool cancelled = false;
  try {
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  {
    std::lock_guard lock(mu_);
    std::erase(sleepers_, s);
  }
  co_return !cancelled && s->woken;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if ((*it)->due <= elapsed_) {
        due.push_back(*it);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : due) {
    asio::post(s->timer.get_executor(), [s] {
      s->woken = true;
      s->timer.cancel();
    });
  }
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace orvak::async
