#include "tolvane/waitsignal.h"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvak::tolvane {

namespace asio = boost::asio;

namespace {

// How often an awaiting handshake looks at its context, which cannot wake it.
constexpr std::chrono::milliseconds kContextLook{250};

}  // namespace

void WaitSignal::Fire() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    wake.swap(wakers_);
  }
  cv_.notify_all();
  for (auto& w : wake) w();
}

bool WaitSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool WaitSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return fired_; });
}

async::Task<bool> WaitSignal::AsyncWaitFor(std::chrono::nanoseconds d, const async::Context& ctx) const {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  {
    std::lock_guard lock(mu_);
    if (fired_) co_return true;
    // Runs on the waiter's executor, so it never races the waiter's own use
    // of the timer: a wait in progress ends, one not yet begun ends at once.
    wakers_.push_back([ex, timer] {
      asio::post(ex, [timer] { timer->expires_at(std::chrono::steady_clock::time_point::min()); });
    });
  }
  for (;;) {
    if (Fired()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Done()) co_return false;
    timer->expires_at(std::min(deadline, now + kContextLook));
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace orvak::tolvane
