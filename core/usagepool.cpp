#include "core/usagepool.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

namespace orvak {

namespace {

// The value's dynamic type and address, for the consistency stop.
std::string Describe(const std::shared_ptr<PoolValue>& v) {
  if (!v) return "<nil>";
  const PoolValue& ref = *v;
  const char* mangled = typeid(ref).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return fmt::format("&{}{{{}}}", name, fmt::ptr(v.get()));
}

}  // namespace

std::unique_ptr<UsagePool> NewUsagePool() { return std::make_unique<UsagePool>(); }

void UsagePool::RemoveFailed(std::string_view key, const std::shared_ptr<usagePoolVal>& entry) {
  std::unique_lock lock(mu_);
  auto it = pool_.find(key);
  // Only this entry: the key may already name a newer one.
  if (it != pool_.end() && it->second == entry) pool_.erase(it);
}

UsagePool::LoadResult UsagePool::LoadOrNew(std::string_view key, const PoolConstructor& construct) {
  std::shared_ptr<usagePoolVal> entry;
  {
    std::unique_lock lock(mu_);
    auto it = pool_.find(key);
    if (it != pool_.end()) {
      entry = it->second;
      entry->refs.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      // Waits while another caller is still constructing the value.
      std::shared_lock entry_lock(entry->mu);
      return {entry->value, true, entry->err};
    }
    entry = std::make_shared<usagePoolVal>();
    entry->mu.lock();
    pool_.emplace(std::string(key), entry);
  }

  // Only the entry's lock is held, so callers for other keys go on and
  // callers for this key wait.
  Result<std::shared_ptr<PoolValue>> made;
  try {
    if (construct) {
      made = construct();
    } else {
      made = Fail(Error::New("usage pool: no constructor"));
    }
  } catch (...) {
    entry->err = Error::New("usage pool: constructor threw an exception");
    RemoveFailed(key, entry);
    entry->mu.unlock();
    throw;
  }

  LoadResult result;
  if (made) {
    entry->value = *made;
    result.value = std::move(*made);
  } else {
    // Waiters must see a failure even if the constructor returned a null error.
    result.err = made.error() ? made.error() : Error::New("usage pool: construction failed");
    entry->err = result.err;
    RemoveFailed(key, entry);
  }
  entry->mu.unlock();
  return result;
}

std::pair<std::shared_ptr<PoolValue>, bool> UsagePool::LoadOrStore(std::string_view key,
                                                                   std::shared_ptr<PoolValue> value) {
  for (;;) {
    std::shared_ptr<usagePoolVal> entry;
    {
      std::unique_lock lock(mu_);
      auto it = pool_.find(key);
      if (it == pool_.end()) {
        auto fresh = std::make_shared<usagePoolVal>();
        fresh->value = value;
        pool_.emplace(std::string(key), std::move(fresh));
        return {std::move(value), false};
      }
      entry = it->second;
      entry->refs.fetch_add(1, std::memory_order_relaxed);
    }
    std::shared_lock entry_lock(entry->mu);
    if (!entry->err) return {entry->value, true};
    // The construction we waited for failed, and its entry has already left
    // the map together with the reference just taken: it is no longer the
    // key's entry, so look again as if nothing had been found.
  }
}

void UsagePool::Range(const std::function<bool(const std::string&, const std::shared_ptr<PoolValue>&)>& f) {
  std::vector<std::pair<std::string, std::shared_ptr<PoolValue>>> entries;
  {
    std::shared_lock lock(mu_);
    entries.reserve(pool_.size());
    for (const auto& [key, entry] : pool_) {
      // Never wait for an entry under the pool's lock: a failing
      // construction holds the entry and waits for the pool's lock.
      std::shared_lock entry_lock(entry->mu, std::try_to_lock);
      if (!entry_lock.owns_lock() || entry->err) continue;
      entries.emplace_back(key, entry->value);
    }
  }
  for (const auto& [key, value] : entries) {
    if (!f(key, value)) return;
  }
}

std::pair<bool, Error> UsagePool::Delete(std::string_view key) {
  std::shared_ptr<usagePoolVal> entry;
  {
    std::unique_lock lock(mu_);
    auto it = pool_.find(key);
    if (it == pool_.end()) return {false, Error()};
    entry = it->second;
    const int32_t remaining = entry->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining < 0) {
      std::shared_ptr<PoolValue> v;
      if (std::shared_lock entry_lock(entry->mu, std::try_to_lock); entry_lock.owns_lock()) v = entry->value;
      Fatal(fmt::format("deleted more than stored: {} (usage: {})", Describe(v), remaining));
    }
    if (remaining > 0) return {false, Error()};
    pool_.erase(it);
  }
  std::shared_ptr<PoolValue> value;
  {
    std::shared_lock entry_lock(entry->mu);
    value = entry->value;
  }
  if (auto* d = dynamic_cast<Destructor*>(value.get())) return {true, d->Destruct()};
  return {true, Error()};
}

std::pair<int32_t, bool> UsagePool::References(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = pool_.find(key);
  if (it == pool_.end()) return {0, false};
  return {it->second->refs.load(std::memory_order_relaxed), true};
}

}  // namespace orvak
