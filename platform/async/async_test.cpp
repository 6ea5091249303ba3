#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.h"
#include "platform/async/cancel_signal.h"
#include "platform/async/clock.h"
#include "platform/async/gate.h"
#include "platform/async/io_pool.h"
#include "platform/async/random.h"
#include "platform/async/runtime.h"

namespace orvak::async {
namespace {

using namespace std::chrono_literals;

// Listeners that note being told, one of them stopping another as it is.
TEST(CancelSignalTest, TellsEachListenerOnceAndLetsThemGoAnyTime) {
  struct noting final : CancelSignal::Listener {
    int told = 0;
    noting* stops = nullptr;
    void Cancelled() override {
      ++told;
      if (stops) stops->Unlisten();
    }
  };
  CancelSignal sig;
  int watch_starts = 0;
  sig.OnListen([](void* n) { ++*static_cast<int*>(n); }, &watch_starts);
  noting a, b, c, gone_early;
  sig.Listen(a);
  sig.Listen(b);
  sig.Listen(c);
  // The last to listen is told first: it stops the one before it.
  c.stops = &b;
  {
    noting scoped;
    sig.Listen(scoped);
  }  // unlinked as it goes
  sig.Listen(gone_early);
  gone_early.Unlisten();
  EXPECT_EQ(watch_starts, 5);
  sig.Fire();
  sig.Fire();
  EXPECT_EQ(a.told, 1);
  EXPECT_EQ(b.told, 0);
  EXPECT_EQ(c.told, 1);
  EXPECT_EQ(gone_early.told, 0);
  EXPECT_FALSE(sig.HasListeners());
  // Listening after the fact is told at once, and never linked.
  noting late;
  sig.Listen(late);
  EXPECT_EQ(late.told, 1);
  EXPECT_FALSE(late.Listening());
  EXPECT_EQ(watch_starts, 5);
  // Re-armed for the next request.
  sig.Reset();
  EXPECT_FALSE(sig.Fired());
  sig.Listen(late);
  EXPECT_TRUE(late.Listening());
  sig.Reset();
  EXPECT_FALSE(late.Listening());
}

TEST(GateTest, CloseRefusesNewMembersAndWaitsForPresentOnes) {
  Gate g;
  ASSERT_TRUE(g.TryEnter());
  std::atomic<int> stops{0};
  g.OnStop([&] { stops++; });
  const uint64_t removed = g.OnStop([&] { stops += 100; });
  g.RemoveOnStop(removed);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    g.Close();
    closed = true;
  });
  ASSERT_TRUE(g.WaitForStop(5s));
  EXPECT_FALSE(g.TryEnter());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed) << "Close returned with a member inside";
  g.Leave();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(stops, 1);
  // Late callbacks run at once.
  EXPECT_EQ(g.OnStop([&] { stops++; }), 0u);
  EXPECT_EQ(stops, 2);
  // A bounded close reports members left behind.
  Gate h;
  ASSERT_TRUE(h.TryEnter());
  EXPECT_FALSE(h.Close(10ms));
  h.Leave();
  EXPECT_TRUE(h.Close(10ms));
}

TEST(GateTest, MemberClosingItsOwnGateDoesNotWaitForItself) {
  Gate g;
  ASSERT_TRUE(g.TryEnter());
  {
    Gate::Membership own(g);
    EXPECT_TRUE(g.Close(1s));
  }
  g.Leave();
}

TEST(RuntimeTest, StopCancelsSleepingTasksAndCloseWaitsForThem) {
  Gate g;
  std::promise<bool> slept;
  std::atomic<bool> finished{false};
  // Named: a coroutine lambda's captures live in the lambda, which must
  // outlive the task.
  auto body = [&]() -> Task<void> {
    slept.set_value(co_await Sleep(1h));
    std::this_thread::sleep_for(20ms);  // work after the wake-up still counts
    finished = true;
  };
  ASSERT_TRUE(Spawn(g, body()));
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(g.Close(10s));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(slept.get_future().get());
  auto nothing = []() -> Task<void> { co_return; };
  EXPECT_FALSE(Spawn(g, nothing())) << "a closed gate took a task";
}

TEST(RuntimeTest, CrashesAreHandedOverAndBlockingWorkIsAwaited) {
  Gate g;
  std::promise<std::string> crash;
  auto boom = []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  ASSERT_TRUE(Spawn(
      g, boom(),
      [&](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          crash.set_value(x.what());
        }
      }));
  EXPECT_EQ(crash.get_future().get(), "boom");
  std::atomic<bool> ran{false};
  ASSERT_TRUE(Go(g, [&] {
    std::this_thread::sleep_for(30ms);
    ran = true;
  }));
  EXPECT_TRUE(g.Close(10s));
  EXPECT_TRUE(ran);
}

TEST(BlockingPoolTest, RunsOffTheWorkerAndResumesOnIt) {
  IoPool io(1);
  BlockingPool pool(2);
  std::promise<void> done;
  std::thread::id worker_thread, job_thread, resumed_thread;
  int v = 0;
  std::string thrown;
  auto body = [&]() -> Task<void> {
        worker_thread = std::this_thread::get_id();
        v = co_await pool.Run([&] {
          job_thread = std::this_thread::get_id();
          std::this_thread::sleep_for(20ms);  // blocking, as file work would
          return 42;
        });
        resumed_thread = std::this_thread::get_id();
        try {
          co_await pool.Run([] { throw std::runtime_error("job failed"); });
        } catch (const std::exception& e) {
          thrown = e.what();
        }
        done.set_value();
  };
  boost::asio::co_spawn(io.Context(0), body(), boost::asio::detached);
  done.get_future().get();
  EXPECT_EQ(v, 42);
  EXPECT_EQ(thrown, "job failed");
  EXPECT_NE(job_thread, worker_thread);
  EXPECT_EQ(resumed_thread, worker_thread);
}

TEST(FakeClockTest, AdvanceWakesDueSleepersOnly) {
  FakeClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  Gate g;
  std::atomic<int> woke{0};
  std::promise<bool> long_result;
  auto short_sleep = [&]() -> Task<void> {
    const bool slept = co_await clock.Sleep(10s);
    if (slept) woke++;
  };
  auto long_sleep = [&]() -> Task<void> { long_result.set_value(co_await clock.Sleep(1h)); };
  ASSERT_TRUE(Spawn(g, short_sleep()));
  ASSERT_TRUE(Spawn(g, long_sleep()));
  for (int i = 0; i < 500 && clock.Sleepers() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.Sleepers(), 2u);
  clock.Advance(9s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke, 0);
  clock.Advance(1s);
  for (int i = 0; i < 500 && woke == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.Now(), std::chrono::system_clock::from_time_t(1'700'000'010));
  // The long sleeper ends with its gate, unwoken.
  EXPECT_TRUE(g.Close(10s));
  EXPECT_FALSE(long_result.get_future().get());
}

TEST(RandomTest, BoundsAndRepeatability) {
  SeededRandom a(7), b(7);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Uint64(), b.Uint64());
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = SystemRandom().Below(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
    const double f = a.Float();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(SystemRandom().Below(0), 0u);
}

}  // namespace
}  // namespace orvak::async
