// A usage pool: values shared by several users (above all by an old and a
// new configuration while one replaces the other), reference-counted per
// key and destroyed when the last reference is given back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/base/error.h"

namespace orvak {

// The base of every pooled value. A value that is not also a Destructor is
// simply dropped at its last release.
class PoolValue {
 public:
  virtual ~PoolValue() = default;
};

// A pooled value that must be destroyed explicitly at its last release.
// Virtual, so a value may name both bases.
class Destructor : public virtual PoolValue {
 public:
  virtual Error Destruct() = 0;
};

// Makes the value of a new key.
using PoolConstructor = std::function<Result<std::shared_ptr<PoolValue>>()>;

class UsagePool {
 public:
  struct LoadResult {
    std::shared_ptr<PoolValue> value;
    bool loaded = false;
    Error err;
  };

  UsagePool() = default;
  UsagePool(const UsagePool&) = delete;
  UsagePool& operator=(const UsagePool&) = delete;

  // The value of `key` with one more reference (loaded true), or a new value
  // from `construct` with one reference (loaded false). Concurrent callers
  // for one key construct once: the others wait and share the result. When
  // construction fails, every one of them gets the error and holds no
  // reference, and the key is gone, so the next call constructs afresh.
  LoadResult LoadOrNew(std::string_view key, const PoolConstructor& construct);

  // The stored value of `key` with one more reference (loaded true; `value`
  // is not used), or `value` stored under `key` with one reference (loaded
  // false).
  std::pair<std::shared_ptr<PoolValue>, bool> LoadOrStore(std::string_view key, std::shared_ptr<PoolValue> value);

  // Calls `f` for the entries, in no fixed order, until it returns false.
  // Entries still being constructed or whose construction failed are
  // skipped. `f` runs without the pool's lock held, so it may use the pool.
  void Range(const std::function<bool(const std::string& key, const std::shared_ptr<PoolValue>& value)>& f);

  // Gives one reference back. `deleted` is true when it was the last; the
  // value is then removed and, if it is a Destructor, destroyed, and the
  // error is Destruct's. Deleting an absent key does nothing.
  std::pair<bool, Error> Delete(std::string_view key);

  // The number of references to `key` (a snapshot) and whether it exists.
  std::pair<int32_t, bool> References(std::string_view key) const;

 private:
  struct usagePoolVal {
    std::atomic<int32_t> refs{1};
    std::shared_ptr<PoolValue> value;
    Error err;
    // Held for writing while the value is constructed.
    std::shared_mutex mu;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<usagePoolVal>, Hash, std::equal_to<>>;

  void RemoveFailed(std::string_view key, const std::shared_ptr<usagePoolVal>& entry);

  mutable std::shared_mutex mu_;
  Map pool_;
};

std::unique_ptr<UsagePool> NewUsagePool();

}  // namespace orvak
