// Long-running certificate work made polite: the retry loop with its fixed
// schedule of growing waits, and the renewal of a storage lock's lease
// across those waits.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/async/context.h"
#include "platform/base/error.h"
#include "tolvane/logger.h"
#include "tolvane/storage.h"
#include "tolvane/waitclock.h"

namespace orvak::tolvane {

// Marks an error that must end the retry loop at once. Its text is the
// wrapped error's, and the wrapped error stays findable through it.
inline constexpr ErrorKind kErrNoRetry{"no retry"};
Error ErrNoRetry(Error err);

// The waits before the 2nd, 3rd, ... attempt; the last one repeats.
inline constexpr std::array<std::chrono::seconds, 25> retryIntervals = {
    std::chrono::minutes(1),  std::chrono::minutes(2),  std::chrono::minutes(2),  std::chrono::minutes(5),
    std::chrono::minutes(10), std::chrono::minutes(10), std::chrono::minutes(10), std::chrono::minutes(20),
    std::chrono::minutes(20), std::chrono::minutes(20), std::chrono::minutes(20), std::chrono::minutes(30),
    std::chrono::minutes(30), std::chrono::minutes(30), std::chrono::minutes(30), std::chrono::minutes(30),
    std::chrono::minutes(30), std::chrono::hours(1),    std::chrono::hours(1),    std::chrono::hours(1),
    std::chrono::hours(2),    std::chrono::hours(2),    std::chrono::hours(3),    std::chrono::hours(3),
    std::chrono::hours(6),
};

inline constexpr std::chrono::hours kMaxRetryDuration{24 * 30};

// Calls `attempt` until it succeeds, returns an ErrNoRetry or a cancellation
// error, the context ends, or 30 days have passed; between attempts it waits
// the next entry of the schedule. The attempt's context carries the number
// of attempts finished so far (RetryAttempt). After 30 days the last error
// is returned: a failure is never reported as done.
Error doWithRetry(const async::Context& ctx, const Logger& logger,
                  const std::function<Error(const async::Context&)>& attempt,
                  WaitClock& clock = SystemWaitClock());

// The number of attempts finished before the current one (0 during the
// first), when `ctx` is inside doWithRetry.
std::optional<int> RetryAttempt(const async::Context& ctx);

// How long a lock taken for attempt number `attempt` must survive: the wait
// that follows the attempt should it fail, plus the time an obtain may take.
std::chrono::nanoseconds lockLeaseDuration(int attempt, std::chrono::nanoseconds obtain_timeout);

// Extends the lease of a held lock when the storage offers lease renewal
// (and records it, so it is released at exit); a no-op otherwise.
Error renewLockLease(const async::Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view lock_key,
                     int attempt, std::chrono::nanoseconds obtain_timeout, const Logger& logger);

struct Config;

// The same for a configuration: its logger, and the obtain timeout of the
// default ACME issuer.
Error renewLockLease(const Config& cfg, const async::Context& ctx, const std::shared_ptr<Storage>& storage,
                     std::string_view lock_key, int attempt);

// A duration as seconds in the shortest decimal form, as log fields show it.
std::string DurationField(std::chrono::nanoseconds d);

}  // namespace orvak::tolvane
