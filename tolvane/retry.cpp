/*
 * Runs a piece of work again and again until it succeeds, fails for good or runs out of time, and
 * keeps a storage lock leased across the waits. The loop shares its attempt counter with the work
 * through the context, so the work can ask how many attempts are behind it. The lease calculation
 * takes such a number and picks the wait to outlast from the same schedule the loop sleeps by.
 */
#include "tolvane/retry.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "tolvane/certmanager.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/config.h"
#include "tolvane/resource.h"

namespace orvak::tolvane {

namespace {

// A text key no caller can spell by accident.
constexpr std::string_view kRetryStateKey = "tolvane.retryStateCtxKey";

using RetryState = std::shared_ptr<std::atomic<int>>;

// Whether `err` is, or wraps, the error `ctx` ended with.
bool IsContextError(const async::Context& ctx, const Error& err) {
  // While the context is live, even a cancellation error counts as an ordinary failure and is
  // retried.
  if (!ctx.Done()) return false;
  const Error done = ctx.Err();
  if (!done) return false;
  for (Error e = err; e; e = e.cause()) {
    if (e == done) return true;
    // A kind matches on its own, whatever the text; text is compared only when neither error has a
    // kind.
    if (done.kind() != nullptr && e.kind() == done.kind()) return true;
    if (done.kind() == nullptr && e.kind() == nullptr && e.message() == done.message()) return true;
  }
  return false;
}

}  // namespace

Error ErrNoRetry(Error err) {
  const std::string text = err.message();
  return Error::Wrap(std::move(err), text, &kErrNoRetry);
}

std::string DurationField(std::chrono::nanoseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

std::optional<int> RetryAttempt(const async::Context& ctx) {
  const std::any* v = ctx.Value(kRetryStateKey);
  if (v == nullptr) return std::nullopt;
  // The cast yields null unless the value has exactly this type, so a foreign value under the key
  // reads as no attempt.
  const RetryState* state = std::any_cast<RetryState>(v);
  if (state == nullptr || !*state) return std::nullopt;
  return (*state)->load();
}

Error doWithRetry(const async::Context& ctx, const Logger& logger,
                  const std::function<Error(const async::Context&)>& attempt, WaitClock& clock) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  const async::WithValue attempt_ctx(ctx, std::string(kRetryStateKey), RetryState(counter));
  const auto start = clock.Now();
  // -1: before the first entry, so the first attempt runs at once.
  int position = -1;
  Error last;
  while (clock.Now() - start < kMaxRetryDuration) {
    if (position >= 0) {
      // A wait cut short ends the loop with the wait's error, not with the last attempt's.
      if (Error err = clock.Sleep(ctx, retryIntervals[static_cast<size_t>(position)])) return err;
    }
    last = attempt(attempt_ctx);
    // Raised after the attempt returns, so the attempt itself read one less: 0 in the first, 1 in
    // the second.
    const int attempts = ++*counter;
    if (!last) return Error();
    if (last.Is(kErrNoRetry) || IsContextError(ctx, last)) return last;
    // Failure 1 moves -1 to 0, a wait of 1 minute; failure 25 reaches index 24, where later
    // failures stay at 6 hours.
    if (position < static_cast<int>(retryIntervals.size()) - 1) position++;
    const auto elapsed = clock.Now() - start;
    if (elapsed >= kMaxRetryDuration) {
      // Giving up is still a failure: the caller must not take it for done.
      logger.Error("final attempt; giving up", {{"error", last.message()},
                                                {"attempt", std::to_string(attempts)},
                                                {"elapsed", DurationField(elapsed)},
                                                {"max_duration", DurationField(kMaxRetryDuration)}});
      return last;
    }
    logger.Error("will retry", {{"error", last.message()},
                                {"attempt", std::to_string(attempts)},
                                {"retrying_in", DurationField(retryIntervals[static_cast<size_t>(position)])},
                                {"elapsed", DurationField(elapsed)},
                                {"max_duration", DurationField(kMaxRetryDuration)}});
  }
  // Reached when the limit passes between the elapsed check and the loop test; the failure just
  // logged is returned.
  return last;
}

std::chrono::nanoseconds lockLeaseDuration(int attempt, std::chrono::nanoseconds obtain_timeout) {
  std::chrono::nanoseconds lease = kMaxRetryDuration;
  // With a 90 s obtain timeout, attempt 3 gives 5 min + 90 s = 390 s; a negative number or one
  // past 24 gives 30 days + 90 s.
  if (attempt >= 0 && attempt < static_cast<int>(retryIntervals.size())) {
    lease = retryIntervals[static_cast<size_t>(attempt)];
  }
  return lease + obtain_timeout;
}

Error renewLockLease(const async::Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view lock_key,
                     int attempt, std::chrono::nanoseconds obtain_timeout, const Logger& logger) {
  auto* renewer = dynamic_cast<LockLeaseRenewer*>(storage.get());
  if (renewer == nullptr) return Error();
  logger.Log(LogLevel::kDebug, "renewing lock lease",
             {{"lockKey", std::string(lock_key)}, {"attempt", std::to_string(attempt)}});
  if (Error err = renewer->RenewLockLease(ctx, lock_key, lockLeaseDuration(attempt, obtain_timeout))) return err;
  recordLock(lock_key, storage);
  return Error();
}

Error renewLockLease(const Config& cfg, const async::Context& ctx, const std::shared_ptr<Storage>& storage,
                     std::string_view lock_key, int attempt) {
  return renewLockLease(ctx, storage, lock_key, attempt, DefaultACMEIssuer().CertObtainTimeout, configLogger(cfg));
}

}  // namespace orvak::tolvane
