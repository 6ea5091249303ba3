#include "tolvane/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tolvane/fixtures_test.h"
#include "tolvane/plainlog.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono_literals;
using testing::CancelContext;
using testing::FakeWaitClock;

TEST(RateLimiterTest, TenPerTenSecondsGrantsTenAtOnceAndTheEleventhAfterTheWindow) {
  FakeWaitClock clock(false);
  auto limiter = NewRateLimiter(10, 10s, clock);
  for (int i = 0; i < 10; i++) ASSERT_FALSE(limiter->Wait(async::BackgroundContext()));
  EXPECT_EQ(clock.Elapsed(), 0ns);

  std::atomic<bool> granted{false};
  std::thread eleventh([&] {
    EXPECT_FALSE(limiter->Wait(async::BackgroundContext()));
    granted = true;
  });
  // The loop waits on the clock for the first ticket's slot to free up.
  for (int i = 0; i < 10000 && clock.Sleepers() == 0 && !granted; i++) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(granted);
  ASSERT_EQ(clock.Sleepers(), 1);
  clock.Advance(9999ms);
  // Its time has not come: it sleeps on.
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_FALSE(granted);
  clock.Advance(1ms);
  eleventh.join();
  EXPECT_TRUE(granted);
  EXPECT_GE(clock.Elapsed(), 10s);
}

// With one consumer taking tickets while the clock moves in small steps,
// ticket k + maxEvents never comes less than a window after ticket k.
TEST(RateLimiterTest, NoWindowEverHoldsMoreThanMaxEvents) {
  struct Case {
    int max_events;
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds step;
  } cases[] = {{1, 3s, 1s}, {3, 10s, 700ms}, {5, 1min, 7s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_events);
    FakeWaitClock clock(false);
    auto limiter = NewRateLimiter(c.max_events, c.window, clock);
    constexpr int kTickets = 20;
    // Before asking and after receiving: the grant lies between.
    std::vector<std::chrono::nanoseconds> asked(kTickets), got(kTickets);
    std::atomic<int> done{0};
    std::thread consumer([&] {
      for (int i = 0; i < kTickets; i++) {
        asked[i] = clock.Elapsed();
        EXPECT_FALSE(limiter->Wait(async::BackgroundContext()));
        got[i] = clock.Elapsed();
        done++;
      }
    });
    while (done < kTickets) {
      if (clock.Sleepers() > 0) {
        clock.Advance(c.step);
      } else {
        std::this_thread::yield();
      }
    }
    consumer.join();
    for (int k = 0; k + c.max_events < kTickets; k++) {
      EXPECT_GE(got[k + c.max_events] - asked[k], c.window) << "ticket " << k;
    }
    // The limiter still hands out its tickets as fast as the window lets it.
    EXPECT_LE(clock.Elapsed(), c.window * (kTickets / c.max_events + 1) + c.step * kTickets);
  }
}

TEST(RateLimiterTest, ZeroEventsAndZeroWindowIsUnlimited) {
  FakeWaitClock clock(false);
  auto limiter = NewRateLimiter(0, 0ns, clock);
  for (int i = 0; i < 100; i++) ASSERT_FALSE(limiter->Wait(async::BackgroundContext()));
  EXPECT_EQ(clock.Elapsed(), 0ns);
}

TEST(RateLimiterTest, ImpossibleSettingsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewRateLimiter(-1, 0ns), "maxEvents cannot be less than zero");
  EXPECT_DEATH(NewRateLimiter(0, 1s),
               "NewRateLimiter: invalid configuration: maxEvents = 0 and window != 0 would not allow any events");
}

TEST(RateLimiterTest, AnEndedContextEndsTheWaitAndTheTicketGoesToTheNext) {
  FakeWaitClock clock(false);
  auto limiter = NewRateLimiter(1, 1min, clock);
  ASSERT_FALSE(limiter->Wait(async::BackgroundContext()));

  CancelContext ctx;
  Error err;
  std::thread waiter([&] { err = limiter->Wait(ctx); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(err.Is(testing::kTestCanceled)) << err;

  // The withdrawn waiter took no ticket.
  std::atomic<bool> granted{false};
  std::thread next([&] {
    EXPECT_FALSE(limiter->Wait(async::BackgroundContext()));
    granted = true;
  });
  clock.Advance(1min);
  next.join();
  EXPECT_TRUE(granted);

  CancelContext already;
  already.Cancel();
  EXPECT_TRUE(limiter->Wait(already).Is(testing::kTestCanceled));
}

// Throws from Now once armed, as a crashing loop would.
class ThrowingClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    if (armed) throw std::runtime_error("clock broke");
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  }
  Error Sleep(const async::Context& ctx, std::chrono::nanoseconds d) override { return inner.Sleep(ctx, d); }
  std::atomic<bool> armed{false};
  FakeWaitClock inner{false};
};

TEST(RateLimiterTest, ACrashedLoopIsReportedAndGrantsNothingMore) {
  std::mutex mu;
  std::vector<std::string> lines;
  PlainLogFunc old = SetPlainLog([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ThrowingClock clock;
  clock.armed = true;
  auto limiter = NewRateLimiter(2, 1s, clock);
  // The first ticket is handed over before the loop reads the clock.
  ASSERT_FALSE(limiter->Wait(async::BackgroundContext()));
  CancelContext ctx;
  std::thread canceller([&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (!lines.empty()) break;
      }
      std::this_thread::yield();
    }
    ctx.Cancel();
  });
  EXPECT_TRUE(limiter->Wait(ctx).Is(testing::kTestCanceled));
  canceller.join();
  SetPlainLog(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("panic: ring buffer rate limiter: clock broke\n", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace orvak::tolvane
