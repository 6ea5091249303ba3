// The caches of the dynamic upstream sources: lookup results by key, fresh
// for the refresh interval stored with them, kept across reloads. A stale
// key gets one lookup at a time, run in the background, whose outcome every
// caller that asked meanwhile shares; callers wait for it without holding a
// lock, so no I/O worker ever blocks on another's DNS.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/random.h"
#include "platform/async/task.h"
#include "platform/base/error.h"

namespace orvak::modules::orvakhttp::reverseproxy {

// One cached lookup: the dial addresses found, fresh while less than
// `refresh` has passed since `mark`.
struct cachedLookup {
  std::chrono::system_clock::time_point mark;
  std::chrono::nanoseconds refresh{0};
  std::vector<std::string> dials;

  bool isFresh(std::chrono::system_clock::time_point now) const { return now - mark < refresh; }
};

// What one refresh gives its callers, and what it leaves in the cache.
struct refreshOutcome {
  Result<std::vector<std::string>> dials = std::vector<std::string>{};
  // None leaves the cache as it was.
  std::optional<cachedLookup> store;
  // Whether a new key makes room in a full cache first.
  bool evict = true;
};

class lookupFlight;

class lookupCache {
 public:
  static constexpr size_t kMaxEntries = 100;

  // The refresh of one key, given the entry it had (none when absent).
  using refreshFunc = std::function<async::Task<refreshOutcome>(std::optional<cachedLookup> previous)>;

  explicit lookupCache(async::Random& random = async::SystemRandom()) : random_(random) {}
  lookupCache(const lookupCache&) = delete;
  lookupCache& operator=(const lookupCache&) = delete;

  // The dial addresses of `key`: the cached ones while fresh, else those of
  // a refresh, started with `refresh` unless one runs for the key already.
  // Cancelling the caller ends its wait, not the refresh.
  async::Task<Result<std::vector<std::string>>> get(std::string key, async::Clock& clock, refreshFunc refresh);

  size_t size() const;
  std::optional<cachedLookup> entry(const std::string& key) const;
  // Refreshes running now.
  size_t running() const;

 private:
  struct refreshEnd;
  static async::Task<void> runRefresh(lookupCache& cache, std::string key, std::shared_ptr<lookupFlight> flight,
                                      refreshFunc refresh, std::optional<cachedLookup> previous);
  // Stores the outcome, retires the flight and wakes its callers.
  void finish(const std::string& key, const std::shared_ptr<lookupFlight>& flight, refreshOutcome out);

  async::Random& random_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, cachedLookup> entries_;
  std::unordered_map<std::string, std::shared_ptr<lookupFlight>> flights_;
};

// The two process-wide caches, never cleared.
lookupCache& srvCache();
lookupCache& addressCache();

}  // namespace orvak::modules::orvakhttp::reverseproxy
