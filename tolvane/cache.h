// The in-memory certificate cache handshakes are served from: records by
// hash, an index from subject name to hashes, bounded by random eviction of
// managed records, with a background maintenance task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/random.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/logger.h"
#include "tolvane/waitclock.h"

namespace orvak::tolvane {

struct CacheOptions {
  // Required: the configuration that manages a certificate.
  ConfigGetter GetConfigForCert;
  // Zero or negative: 1 hour.
  std::chrono::nanoseconds OCSPCheckInterval{0};
  // Zero or negative: 10 minutes. Also bounds how late renewal may start.
  std::chrono::nanoseconds RenewCheckInterval{0};
  // Most certificates kept; 0 (or negative) for no limit.
  int Capacity = 0;
  std::shared_ptr<const tolvane::Logger> Logger;
};

inline constexpr std::chrono::nanoseconds kDefaultOCSPCheckInterval = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kDefaultRenewCheckInterval = std::chrono::minutes(10);

struct SubjectIssuer {
  std::string Subject;
  std::string IssuerKey;  // empty: any issuer
};

// What a cache takes from its surroundings, replaceable in tests.
struct CacheSeams {
  async::Clock* Clock = nullptr;    // null: the system clock
  async::Random* Random = nullptr;  // null: the system source; picks eviction victims
  // What the maintenance loop's timers read and wait on; null: the
  // system's.
  WaitClock* Timers = nullptr;
  // Runs the maintenance loop on its own thread until the cache's stop
  // signal; `restarts` counts earlier runs. Null: maintainAssets.
  std::function<void(Cache& cache, int restarts)> Maintain;
  // Called by the loop before each pass it starts ("renew" or "ocsp"),
  // with the context the pass runs under.
  std::function<void(std::string_view pass, const Context& ctx)> BeforePass;
};

class Cache {
 public:
  explicit Cache(CacheOptions opts, CacheSeams seams = {});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Applies the options (defaults filled in); the logger member is stored
  // but the cache's own logger stays. A missing GetConfigForCert ends the
  // process.
  void SetOptions(CacheOptions opts);
  CacheOptions options() const;
  // Holds the options still while a configuration is built against them.
  std::shared_lock<std::shared_mutex> optionsReadLock() const { return std::shared_lock(optionsMu_); }
  // The options without locking; the caller holds optionsReadLock.
  const CacheOptions& unsyncedOptions() const { return options_; }
  // Read without the options lock: renewal decisions and timers use it.
  std::chrono::nanoseconds renewCheckInterval() const { return std::chrono::nanoseconds(renew_check_ns_.load()); }

  // Ends the maintenance loop and waits for it; later calls return at once.
  void Stop();

  // The certificates listed under the name, then under each of its
  // wildcard forms (a.b.c, *.b.c, *.*.c, *.*.*).
  std::vector<std::shared_ptr<const Certificate>> AllMatchingCertificates(std::string_view name) const;
  void RemoveManaged(const std::vector<SubjectIssuer>& subjects);
  void Remove(const std::vector<std::string>& hashes);

  // Takes the write lock and inserts.
  void cacheCertificate(Certificate cert);
  // One write-lock section: remove `oldCert`, insert `newCert`.
  void replaceCertificate(const Certificate& oldCert, Certificate newCert);
  // Exactly the name, in index order.
  std::vector<std::shared_ptr<const Certificate>> getAllMatchingCerts(std::string_view name) const;
  std::vector<std::shared_ptr<const Certificate>> getAllCerts() const;
  // The record cached under the hash, or null.
  std::shared_ptr<const Certificate> getByHash(std::string_view hash) const;
  // Writes a changed record back under its hash (new staple, new renewal
  // information); the index stays. False when the hash is no longer cached.
  bool updateInPlace(Certificate cert);
  Result<std::shared_ptr<Config>> getConfig(const Certificate& cert) const;

  size_t size() const;

  // Callers that need several changes under one hold of the write lock
  // (replacement caching) use these with `lockForWrite`.
  std::unique_lock<std::shared_mutex> lockForWrite() { return std::unique_lock(mu_); }
  void unsyncedCacheCertificate(Certificate cert);
  void removeCertificate(const Certificate& cert);
  // Under the write lock: the record cached under the hash with `ari` as
  // its renewal information, stored back; null when not cached.
  std::shared_ptr<const Certificate> unsyncedReplaceARI(std::string_view hash, const bexor::acme::RenewalInfo& ari);
  std::vector<std::shared_ptr<const Certificate>> unsyncedMatchingCerts(std::string_view name) const;

  async::Clock& clock() const { return *clock_; }
  async::Random& random() const { return *random_; }
  std::shared_ptr<const Logger> logger() const { return logger_; }

  // Whether Stop was called; for the maintenance loop.
  bool stopping() const;
  // Waits up to `d` for the stop signal; true when it came.
  bool waitStop(std::chrono::nanoseconds d) const;
  // Cancelled by Stop.
  const Context& stopSignal() const { return stopSignal_; }
  WaitClock& timers() const { return *timers_; }

  // The maintenance loop: renewal passes and OCSP passes on their timers
  // until Stop. A crash restarts it in the same thread, at most 10 times.
  void maintainAssets(int restartCount);
  // One renewal pass over the managed certificates; problems with single
  // certificates are logged, never returned.
  // The renewal jobs it queues keep `ctx`.
  Error RenewManagedCertificates(std::shared_ptr<const Context> ctx);
  // Queues the renewal job of the certificate on the process-wide queue.
  void queueRenewalTask(std::shared_ptr<const Context> ctx, const Certificate& oldCert, std::shared_ptr<Config> cfg);
  // One OCSP pass: refreshes stale staples of all cached certificates and
  // replaces the managed ones found revoked.
  void updateOCSPStaples(const Context& ctx);

 private:
  void startMaintenance(int restarts);
  void runMaintenance(int restartCount);

  mutable std::shared_mutex optionsMu_;
  CacheOptions options_;
  std::atomic<int64_t> renew_check_ns_{kDefaultRenewCheckInterval.count()};

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Certificate>> cache_;
  std::unordered_map<std::string, std::vector<std::string>> cacheIndex_;

  // The stop and done signals of the maintenance loop.
  mutable std::mutex stopMu_;
  mutable std::condition_variable stopCv_;
  bool stopped_ = false;
  async::CancelContext stopSignal_;
  // The context of the running loop's passes and of the renewal jobs they
  // queued: Stop cancels it, so a forced renewal retrying inside a pass ends.
  std::shared_ptr<async::CancelContext> passCtx_;
  std::mutex joinMu_;
  std::thread loop_;

  async::Clock* clock_;
  async::Random* random_;
  WaitClock* timers_;
  std::function<void(Cache&, int)> maintain_;
  std::function<void(std::string_view, const Context&)> beforePass_;
  std::shared_ptr<const Logger> logger_;
};

std::shared_ptr<Cache> NewCache(CacheOptions opts, CacheSeams seams = {});

}  // namespace orvak::tolvane
