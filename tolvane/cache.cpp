/*
 * Keeps certificate records in a map by hash plus an index from name to hashes, and owns the
 * thread that maintains them. Records are immutable once stored: a change builds a copy and swaps
 * the pointer, so a reader keeps a consistent record after the lock is gone. mu_ guards both maps
 * and optionsMu_ the options; where both are needed, mu_ comes first. Inserts of new hashes go
 * through unsyncedCacheCertificate and removals through removeCertificate, which keep map and
 * index in step and expect the caller to hold mu_ for writing.
 */
#include "tolvane/cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/time_text.h"

namespace orvak::tolvane {

namespace {

std::string ExpirationText(const Certificate& cert) { return FormatRFC3339Nano(expiresAt(cert.Leaf.get())); }

}  // namespace

// The logger is taken from opts before the body moves opts away. The thread starts last because it
// runs against this object and needs the seams and options in place.
Cache::Cache(CacheOptions opts, CacheSeams seams)
    : clock_(seams.Clock ? seams.Clock : &async::SystemClock()),
      random_(seams.Random ? seams.Random : &async::SystemRandom()),
      timers_(seams.Timers ? seams.Timers : &SystemWaitClock()),
      maintain_(std::move(seams.Maintain)),
      beforePass_(std::move(seams.BeforePass)),
      logger_(opts.Logger ? opts.Logger : DefaultLogger()) {
  SetOptions(std::move(opts));
  startMaintenance(0);
}

Cache::~Cache() { Stop(); }

std::shared_ptr<Cache> NewCache(CacheOptions opts, CacheSeams seams) {
  return std::make_shared<Cache>(std::move(opts), std::move(seams));
}

void Cache::SetOptions(CacheOptions opts) {
  if (!opts.GetConfigForCert) Fatal("cache must be initialized with a GetConfigForCert callback");
  if (opts.OCSPCheckInterval <= std::chrono::nanoseconds::zero()) opts.OCSPCheckInterval = kDefaultOCSPCheckInterval;
  if (opts.RenewCheckInterval <= std::chrono::nanoseconds::zero()) opts.RenewCheckInterval = kDefaultRenewCheckInterval;
  if (opts.Capacity < 0) opts.Capacity = 0;
  std::unique_lock lock(optionsMu_);
  // Stored under the same lock as options_, so concurrent SetOptions calls leave both values from
  // the same caller.
  renew_check_ns_.store(opts.RenewCheckInterval.count());
  options_ = std::move(opts);
}

CacheOptions Cache::options() const {
  std::shared_lock lock(optionsMu_);
  return options_;
}

void Cache::startMaintenance(int restarts) {
  if (!maintain_) {
    loop_ = std::thread([this, restarts] { maintainAssets(restarts); });
    return;
  }
  loop_ = std::thread([this, restarts] { maintain_(*this, restarts); });
}

void Cache::Stop() {
  std::shared_ptr<async::CancelContext> pass;
  {
    std::lock_guard lock(stopMu_);
    // Set under the mutex waitStop waits with, so a waiter cannot check the flag, miss the
    // notification and then sleep out its full timeout.
    stopped_ = true;
    pass = passCtx_;
  }
  stopSignal_.Cancel();
  if (pass) pass->Cancel();
  stopCv_.notify_all();
  // A loop that already ended (for good, after its last restart) is simply
  // joined; a second Stop finds nothing to join.
  std::lock_guard lock(joinMu_);
  // A thread cannot join itself, so a Stop called from the loop only signals. joinMu_ keeps two
  // callers from joining at once.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

bool Cache::stopping() const {
  std::lock_guard lock(stopMu_);
  return stopped_;
}

bool Cache::waitStop(std::chrono::nanoseconds d) const {
  std::unique_lock lock(stopMu_);
  return stopCv_.wait_for(lock, d, [this] { return stopped_; });
}

size_t Cache::size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

void Cache::cacheCertificate(Certificate cert) {
  std::unique_lock lock(mu_);
  unsyncedCacheCertificate(std::move(cert));
}

void Cache::unsyncedCacheCertificate(Certificate cert) {
  auto found = cache_.find(cert.hash);
  if (found != cache_.end()) {
    if (!cert.Tags.empty()) {
      // Readers may hold the stored record without a lock, so the tags go into a copy. Tags {x}
      // merged with {y, x} give {x, y}. The stored names stay, so the index needs no update.
      auto merged = std::make_shared<Certificate>(*found->second);
      for (const std::string& tag : cert.Tags) {
        if (std::find(merged->Tags.begin(), merged->Tags.end(), tag) == merged->Tags.end()) merged->Tags.push_back(tag);
      }
      found->second = std::move(merged);
    }
    logger_->Debug(cert.Tags.empty() ? "certificate already cached"
                                     : "certificate already cached; appended any missing tags to cert",
                   {{"subjects", namesText(cert.Names)},
                    {"expiration", ExpirationText(cert)},
                    {"managed", cert.managed ? "true" : "false"},
                    {"issuer_key", cert.issuerKey},
                    {"hash", cert.hash},
                    {"tags", namesText(cert.Tags)}});
    return;
  }

  int capacity;
  {
    // The scope ends this shared lock before removeCertificate takes the same one; a thread must
    // not lock a std::shared_mutex it already holds.
    std::shared_lock lock(optionsMu_);
    capacity = options_.Capacity;
  }
  // One insert evicts at most one record, so lowering the capacity does not shrink the cache: with
  // 5 records and a new limit of 2, the next insert still leaves at least 5.
  if (capacity > 0 && cache_.size() >= static_cast<size_t>(capacity)) {
    // Only managed records may go: they can be loaded again from storage.
    // The walk starts at a random position and does not wrap around.
    const uint64_t r = random_->Below(cache_.size());
    uint64_t pos = 0;
    for (const auto& [hash, rec] : cache_) {
      // With two records and r = 1 the first is passed over; if the second is unmanaged, the loop
      // ends without a victim and the cache grows to 3.
      if (pos++ < r || !rec->managed) continue;
      logger_->Debug("cache full; evicting random certificate", {{"removing_subjects", namesText(rec->Names)},
                                                                 {"removing_hash", rec->hash},
                                                                 {"inserting_subjects", namesText(cert.Names)},
                                                                 {"inserting_hash", cert.hash}});
      // rec refers into the map entry that the removal erases, so this copy keeps the record alive
      // through the call. The erase also invalidates the iterator, hence the break.
      std::shared_ptr<const Certificate> victim = rec;
      removeCertificate(*victim);
      break;
    }
  }

  auto rec = std::make_shared<const Certificate>(std::move(cert));
  for (const std::string& name : rec->Names) cacheIndex_[name].push_back(rec->hash);
  cache_[rec->hash] = rec;

  std::shared_lock lock(optionsMu_);
  logger_->Debug("added certificate to cache", {{"subjects", namesText(rec->Names)},
                                                {"expiration", ExpirationText(*rec)},
                                                {"managed", rec->managed ? "true" : "false"},
                                                {"issuer_key", rec->issuerKey},
                                                {"hash", rec->hash},
                                                {"cache_size", std::to_string(cache_.size())},
                                                {"cache_capacity", std::to_string(options_.Capacity)}});
}

// Index entries are found through cert.Names, so cert must carry the names the record was indexed
// under. It must also outlive the erase, because the log call still reads it.
void Cache::removeCertificate(const Certificate& cert) {
  for (const std::string& name : cert.Names) {
    auto it = cacheIndex_.find(name);
    if (it == cacheIndex_.end()) continue;
    std::erase(it->second, cert.hash);
    if (it->second.empty()) cacheIndex_.erase(it);
  }
  cache_.erase(cert.hash);

  std::shared_lock lock(optionsMu_);
  logger_->Debug("removed certificate from cache", {{"subjects", namesText(cert.Names)},
                                                    {"expiration", ExpirationText(cert)},
                                                    {"managed", cert.managed ? "true" : "false"},
                                                    {"issuer_key", cert.issuerKey},
                                                    {"hash", cert.hash},
                                                    {"cache_size", std::to_string(cache_.size())},
                                                    {"cache_capacity", std::to_string(options_.Capacity)}});
}

void Cache::replaceCertificate(const Certificate& oldCert, Certificate newCert) {
  std::vector<std::string> subjects = newCert.Names;
  std::string expiration = ExpirationText(newCert);
  {
    std::unique_lock lock(mu_);
    // Removing first frees the old record's slot before the capacity check, and lets a new record
    // with the same hash be stored whole instead of only merging its tags.
    removeCertificate(oldCert);
    unsyncedCacheCertificate(std::move(newCert));
  }
  logger_->Info("replaced certificate in cache", {{"subjects", namesText(subjects)}, {"new_expiration", expiration}});
}

std::vector<std::shared_ptr<const Certificate>> Cache::unsyncedMatchingCerts(std::string_view name) const {
  std::vector<std::shared_ptr<const Certificate>> out;
  auto it = cacheIndex_.find(std::string(name));
  if (it == cacheIndex_.end()) return out;
  out.reserve(it->second.size());
  for (const std::string& hash : it->second) {
    auto rec = cache_.find(hash);
    if (rec != cache_.end()) out.push_back(rec->second);
  }
  return out;
}

std::vector<std::shared_ptr<const Certificate>> Cache::getAllMatchingCerts(std::string_view name) const {
  std::shared_lock lock(mu_);
  return unsyncedMatchingCerts(name);
}

// Each lookup takes the lock for itself, so the result is not one snapshot. A certificate naming
// both x.a.com and *.a.com appears twice for x.a.com.
std::vector<std::shared_ptr<const Certificate>> Cache::AllMatchingCertificates(std::string_view name) const {
  std::vector<std::shared_ptr<const Certificate>> out = getAllMatchingCerts(name);
  for (const std::string& form : wildcardForms(name, false)) {
    for (auto& rec : getAllMatchingCerts(form)) out.push_back(std::move(rec));
  }
  return out;
}

std::vector<std::shared_ptr<const Certificate>> Cache::getAllCerts() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const Certificate>> out;
  out.reserve(cache_.size());
  for (const auto& [hash, rec] : cache_) out.push_back(rec);
  return out;
}

std::shared_ptr<const Certificate> Cache::getByHash(std::string_view hash) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(std::string(hash));
  return it == cache_.end() ? nullptr : it->second;
}

bool Cache::updateInPlace(Certificate cert) {
  std::unique_lock lock(mu_);
  auto it = cache_.find(cert.hash);
  if (it == cache_.end()) return false;
  // The index still goes by the earlier names, so cert must carry the same ones.
  it->second = std::make_shared<const Certificate>(std::move(cert));
  return true;
}

std::shared_ptr<const Certificate> Cache::unsyncedReplaceARI(std::string_view hash,
                                                             const bexor::acme::RenewalInfo& ari) {
  auto it = cache_.find(std::string(hash));
  if (it == cache_.end()) return nullptr;
  // Copying the record as it is now, under the lock, keeps changes made since the caller last read
  // it.
  auto updated = std::make_shared<Certificate>(*it->second);
  updated->ari = ari;
  it->second = updated;
  return updated;
}

void Cache::RemoveManaged(const std::vector<SubjectIssuer>& subjects) {
  std::vector<std::string> hashes;
  for (const SubjectIssuer& s : subjects) {
    for (const auto& rec : getAllMatchingCerts(s.Subject)) {
      if (!rec->managed) continue;
      if (!s.IssuerKey.empty() && rec->issuerKey != s.IssuerKey) continue;
      hashes.push_back(rec->hash);
    }
  }
  // The matching above uses short read locks, released before Remove takes the write lock. A hash
  // that vanished in between, or was collected twice, is skipped there.
  Remove(hashes);
}

void Cache::Remove(const std::vector<std::string>& hashes) {
  std::unique_lock lock(mu_);
  for (const std::string& hash : hashes) {
    auto it = cache_.find(hash);
    if (it == cache_.end()) continue;
    std::shared_ptr<const Certificate> rec = it->second;
    removeCertificate(*rec);
  }
}

Result<std::shared_ptr<Config>> Cache::getConfig(const Certificate& cert) const {
  ConfigGetter getter;
  {
    std::shared_lock lock(optionsMu_);
    // Copied so that the getter runs with no lock held and may use the cache or its options
    // itself.
    getter = options_.GetConfigForCert;
  }
  Result<std::shared_ptr<Config>> cfg = getter(cert);
  if (!cfg) return cfg;
  if (!*cfg) return Fail(Errorf("no configuration associated with certificate: {};", namesText(cert.Names)));
  if (!(*cfg)->certCache) {
    return Fail(Errorf("config returned for certificate {} has nil cache; expected {} (this one)", namesText(cert.Names),
                       fmt::ptr(this)));
  }
  // Config methods such as CacheUnmanagedTLSCertificate store through certCache, so a config tied
  // to another cache would put its certificates there.
  if ((*cfg)->certCache.get() != this) {
    return Fail(Errorf("config returned for certificate {} is not nil and points to different cache; got {}, expected {} "
                       "(this one)",
                       namesText(cert.Names), fmt::ptr((*cfg)->certCache.get()), fmt::ptr(this)));
  }
  return cfg;
}

}  // namespace orvak::tolvane
