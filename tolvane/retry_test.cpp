/*
 * Drives the retry loop on a fake clock, so that a month of waits takes no real time, and checks
 * lock leases against storages that record or refuse renewals. A lambda plays the work: it returns
 * scripted errors, after which the tests compare the result, the sleeps and the log entries. The
 * cancellation test needs a second thread, as the loop must be parked in a wait when the context
 * ends. The lease test changes process-wide state, the own-lock names and the default issuer, and
 * puts it back.
 */
#include "tolvane/retry.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "tolvane/certmanager.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/config.h"
#include "tolvane/fixtures_test.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono_literals;
using testing::CancelContext;
using testing::FakeWaitClock;
using testing::RecordingLogger;

// The 30-day test counts its attempts from this sum, so a changed schedule entry has to be
// balanced by another or both tests updated.
TEST(RetryTest, ScheduleSumsToOneDayAndEndsOnSixHours) {
  const auto total = std::accumulate(retryIntervals.begin(), retryIntervals.end(), std::chrono::seconds(0));
  EXPECT_EQ(total, std::chrono::hours(24));
  EXPECT_EQ(retryIntervals.back(), std::chrono::hours(6));
}

TEST(RetryTest, SuccessAtOnceIsOneCallWithoutWaiting) {
  FakeWaitClock clock(true);
  RecordingLogger log;
  int calls = 0;
  // Stays empty unless the work finds a counter in its context, so the comparison with 0 below
  // also proves that one was there.
  std::optional<int> seen;
  Error err = doWithRetry(
      async::BackgroundContext(), log,
      [&](const async::Context& ctx) {
        calls++;
        seen = RetryAttempt(ctx);
        return Error();
      },
      clock);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(RetryAttempt(async::BackgroundContext()), std::nullopt);
}

TEST(RetryTest, StopsAtOnceOnNoRetryAndCancellation) {
  CancelContext cancelled;
  // The loop does not look at the context before the first attempt, so the work still runs once
  // with a context that is already cancelled.
  cancelled.Cancel();
  const Error base = Errorf("order rejected");
  struct Case {
    const char* name;
    const async::Context* ctx;
    Error returned;
    const ErrorKind* kind;
  } cases[] = {
      {"no retry", &async::BackgroundContext(), ErrNoRetry(base), &kErrNoRetry},
      {"wrapped no retry", &async::BackgroundContext(), Wrapf(ErrNoRetry(base), "issuer: {}", base.message()),
       &kErrNoRetry},
      {"cancellation", &cancelled, Error::Of(testing::kTestCanceled), &testing::kTestCanceled},
      {"wrapped cancellation", &cancelled, Wrapf(Error::Of(testing::kTestCanceled), "obtaining: context canceled"),
       &testing::kTestCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWaitClock clock(true);
    RecordingLogger log;
    int calls = 0;
    Error err = doWithRetry(
        *c.ctx, log,
        [&](const async::Context&) {
          calls++;
          return c.returned;
        },
        clock);
    EXPECT_EQ(calls, 1);
    // The error comes back as it was returned, wrapping included, not reduced to the cause that
    // stopped the loop.
    EXPECT_EQ(err, c.returned);
    EXPECT_TRUE(err.Is(*c.kind));
    // Errors that end the loop are returned ahead of the log call, so no retry is announced that
    // will not happen.
    EXPECT_TRUE(log.WithMessage("will retry").empty());
    EXPECT_TRUE(clock.Sleeps().empty());
  }
  // The no-retry mark keeps the text and the cause of what it wraps.
  EXPECT_EQ(ErrNoRetry(base).message(), "order rejected");
  EXPECT_EQ(ErrNoRetry(base).cause(), base);
}

TEST(RetryTest, WaitsFollowTheScheduleAndAttemptsSeeTheirNumber) {
  FakeWaitClock clock(true);
  RecordingLogger log;
  std::vector<int> numbers;
  // More failures than the schedule has entries, so the last 5 of the 30 waits must repeat the
  // final one. The time slept is 24 h + 5 * 6 h = 54 h, far below the 30-day limit.
  constexpr int kFailures = 30;
  Error err = doWithRetry(
      async::BackgroundContext(), log,
      [&](const async::Context& ctx) {
        // A missing counter is stored as -1, which no expected number equals.
        numbers.push_back(RetryAttempt(ctx).value_or(-1));
        return static_cast<int>(numbers.size()) <= kFailures ? Errorf("try {}", numbers.size()) : Error();
      },
      clock);
  EXPECT_FALSE(err);
  ASSERT_EQ(numbers.size(), size_t{kFailures + 1});
  for (int i = 0; i <= kFailures; i++) EXPECT_EQ(numbers[i], i);

  const auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), size_t{kFailures});
  for (size_t i = 0; i < sleeps.size(); i++) {
    // Indexes 0 to 24 come from the schedule; 25 to 29 are the repeated 6 hours.
    const std::chrono::nanoseconds want = i < retryIntervals.size() ? retryIntervals[i] : 6h;
    EXPECT_EQ(sleeps[i], want) << "wait " << i + 1;
  }
  const auto retries = log.WithMessage("will retry");
  ASSERT_EQ(retries.size(), size_t{kFailures});
  EXPECT_EQ(retries[0].Field("attempt"), "1");
  EXPECT_EQ(retries[0].Field("retrying_in"), "60");
  EXPECT_EQ(retries[0].Field("error"), "try 1");
  EXPECT_EQ(retries[0].Field("max_duration"), "2592000");
  // The 25th failure is the first to announce the last entry, 6 h = 21600 s.
  EXPECT_EQ(retries[24].Field("retrying_in"), "21600");
  EXPECT_EQ(retries[0].level, LogLevel::kError);
}

TEST(RetryTest, GivesUpAfterThirtyDaysWithTheLastError) {
  FakeWaitClock clock(true);
  RecordingLogger log;
  int calls = 0;
  Error last;
  Error err = doWithRetry(
      async::BackgroundContext(), log,
      [&](const async::Context&) {
        // Kept outside the lambda so that the result can be compared with the very last failure.
        last = Errorf("failure {}", ++calls);
        return last;
      },
      clock);
  // A failure that outlasted the retries is still a failure.
  ASSERT_TRUE(err);
  EXPECT_EQ(err, last);
  // 26 attempts fill the first day; then one every 6 hours for 29 days.
  EXPECT_EQ(calls, 26 + 29 * 4);
  EXPECT_GE(clock.Elapsed(), kMaxRetryDuration);
  const auto final = log.WithMessage("final attempt; giving up");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0].Field("attempt"), std::to_string(calls));
  EXPECT_EQ(final[0].Field("error"), last.message());
  // 24 h + 29 * 24 h = 720 h = 2592000 s, with no overshoot because 6 hours divides the remaining
  // time evenly.
  EXPECT_EQ(final[0].Field("elapsed"), "2592000");
  // Each failure but the last logs a retry: 141 entries.
  EXPECT_EQ(log.WithMessage("will retry").size(), size_t(calls - 1));
}

TEST(RetryTest, CancellingDuringAWaitReturnsTheContextError) {
  // Here the sleeps must not finish by themselves, or the loop would run on before the cancel.
  FakeWaitClock clock(false);
  RecordingLogger log;
  CancelContext ctx;
  std::atomic<int> calls{0};
  // Written by the runner thread and read after the join, so it needs no lock.
  Error err;
  std::thread runner([&] {
    err = doWithRetry(
        ctx, log,
        [&](const async::Context&) {
          calls++;
          return Errorf("not yet");
        },
        clock);
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // Sent once the loop is known to be asleep, so it is the wait that reports the cancellation, not
  // the attempt.
  ctx.Cancel();
  runner.join();
  EXPECT_TRUE(err.Is(testing::kTestCanceled)) << err;
  EXPECT_EQ(calls.load(), 1);
  // The one-minute wait was abandoned, not completed.
  EXPECT_EQ(clock.Elapsed(), 0ns);
}

// A storage that does nothing and does not implement LockLeaseRenewer, which makes the renewal a
// no-op.
class NullStorage : public Storage {
 public:
  Error Delete(const Context&, std::string_view) override { return Error(); }
  bool Exists(const Context&, std::string_view) override { return false; }
  Result<std::vector<std::string>> List(const Context&, std::string_view, bool) override { return {}; }
  Result<std::string> Load(const Context&, std::string_view) override { return Fail(Errorf("none")); }
  Error Lock(const Context&, std::string_view) override { return Error(); }
  Result<KeyInfo> Stat(const Context&, std::string_view) override { return Fail(Errorf("none")); }
  Error Store(const Context&, std::string_view, std::string_view) override { return Error(); }
  Error Unlock(const Context&, std::string_view) override { return Error(); }
};

// Records lease renewals, or fails them.
class LeaseStorage : public NullStorage, public LockLeaseRenewer {
 public:
  Error RenewLockLease(const Context&, std::string_view name, std::chrono::nanoseconds lease) override {
    // Noted before the outcome is decided, so the test can also read the lease that a refused
    // renewal asked for.
    renewed.emplace_back(std::string(name), lease);
    return fail;
  }
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> renewed;
  Error fail;
};


TEST(RetryTest, LeaseCoversTheNextWaitPlusTheObtainTimeout) {
  // Attempt 24 uses the last schedule entry; 25, 30 and -1 lie outside the schedule and fall back
  // to the full retry time.
  struct Case {
    int attempt;
    std::chrono::nanoseconds want;
  } cases[] = {{0, 1min}, {1, 2min}, {3, 5min}, {24, 6h}, {25, kMaxRetryDuration}, {30, kMaxRetryDuration},
               {-1, kMaxRetryDuration}};
  for (const auto& c : cases) {
    EXPECT_EQ(lockLeaseDuration(c.attempt, 0ns), c.want) << c.attempt;
    EXPECT_EQ(lockLeaseDuration(c.attempt, 90s), c.want + 90s) << c.attempt;
  }

  RecordingLogger log;
  // Without lease renewal there is nothing to do.
  EXPECT_FALSE(renewLockLease(BackgroundContext(), std::make_shared<NullStorage>(), "issue_cert_plain", 3, 0ns, log));
  EXPECT_TRUE(log.Entries().empty());

  auto storage = std::make_shared<LeaseStorage>();
  ASSERT_FALSE(renewLockLease(BackgroundContext(), storage, "issue_cert_lease.example", 0, 0ns, log));
  ASSERT_EQ(storage->renewed.size(), 1u);
  EXPECT_EQ(storage->renewed[0].second, 1min);
  // The names are those recorded for the whole process, so the test searches for its own instead
  // of comparing the list.
  auto held = OwnLockNames();
  EXPECT_NE(std::find(held.begin(), held.end(), "issue_cert_lease.example"), held.end());
  const auto debug = log.WithMessage("renewing lock lease");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].Field("lockKey"), "issue_cert_lease.example");
  EXPECT_EQ(debug[0].Field("attempt"), "0");
  // Hands the lock back, so the recorded name does not outlive the test.
  ASSERT_FALSE(releaseLock(BackgroundContext(), storage, "issue_cert_lease.example"));

  // A failed renewal is returned and records nothing.
  storage->fail = Errorf("lease refused");
  EXPECT_EQ(renewLockLease(BackgroundContext(), storage, "issue_cert_refused", 30, 0ns, log), storage->fail);
  EXPECT_EQ(storage->renewed.back().second, kMaxRetryDuration);
  held = OwnLockNames();
  EXPECT_EQ(std::find(held.begin(), held.end(), "issue_cert_refused"), held.end());

  // A configuration's renewal logs on its logger and adds the default
  // issuer's obtain timeout.
  const ACMEIssuer saved = DefaultACMEIssuer();
  ACMEIssuer slow = saved;
  slow.CertObtainTimeout = 90s;
  SetDefaultACMEIssuer(slow);
  auto cfg_log = std::make_shared<RecordingLogger>();
  Config cfg;
  cfg.Logger = cfg_log;
  // Clears the refusal set above, which would otherwise fail this renewal too.
  storage->fail = Error();
  EXPECT_FALSE(renewLockLease(cfg, BackgroundContext(), storage, "issue_cert_cfg", 1));
  SetDefaultACMEIssuer(saved);
  // Attempt 1 is followed by the 2-minute wait, and the changed issuer adds 90 s: 210 s in all.
  EXPECT_EQ(storage->renewed.back().second, 2min + 90s);
  EXPECT_EQ(cfg_log->WithMessage("renewing lock lease").size(), 1u);
  ASSERT_FALSE(releaseLock(BackgroundContext(), storage, "issue_cert_cfg"));
}

}  // namespace
}  // namespace orvak::tolvane
