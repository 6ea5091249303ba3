// The storage interface every storage implements, its optional lock
// extensions, the layout of keys, multi-key stores, and the process-wide
// registry of the locks this process holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/async/context.h"
#include "tolvane/logger.h"

namespace orvak::tolvane {

using async::BackgroundContext;
using async::Context;
using async::Sleep;
using async::WithoutCancel;

// What Stat reports of a key.
struct KeyInfo {
  std::string Key;  // as asked
  std::chrono::system_clock::time_point Modified;
  int64_t Size = 0;
  bool IsTerminal = false;  // false for a prefix
};

// Keys are "/"-separated paths; a key holds a value or groups other keys.
// Load, Stat and List report a missing key or prefix with an error of kind
// fs::kNotExist. Implementations are used by many tasks at once.
class Storage {
 public:
  virtual ~Storage() = default;

  // Removes the key; for a prefix, everything below it.
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  virtual bool Exists(const Context& ctx, std::string_view key) = 0;
  // The keys below `prefix`, each as a full key; only the direct children
  // unless `recursive`.
  virtual Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix, bool recursive) = 0;
  virtual Result<std::string> Load(const Context& ctx, std::string_view key) = 0;
  // Waits as long as it takes, or until `ctx` ends (its error is returned).
  virtual Error Lock(const Context& ctx, std::string_view name) = 0;
  virtual Result<KeyInfo> Stat(const Context& ctx, std::string_view key) = 0;
  // Creates or replaces the value, creating the prefixes above it.
  virtual Error Store(const Context& ctx, std::string_view key, std::string_view value) = 0;
  virtual Error Unlock(const Context& ctx, std::string_view name) = 0;

  // The text form used in log lines; the type's name unless overridden.
  virtual std::string String() const;
};

// Locking without waiting indefinitely.
class TryLocker {
 public:
  virtual ~TryLocker() = default;
  // Whether the lock was obtained.
  virtual Result<bool> TryLock(const Context& ctx, std::string_view name) = 0;
  virtual Error Unlock(const Context& ctx, std::string_view name) = 0;
};

// Extends a held lock during long operations.
class LockLeaseRenewer {
 public:
  virtual ~LockLeaseRenewer() = default;
  virtual Error RenewLockLease(const Context& ctx, std::string_view name, std::chrono::nanoseconds lease) = 0;
};

// The 32-bit FNV-1a hash of the bytes in lower-case hexadecimal without
// leading zeros.
std::string fastHash(std::string_view data);

// Builds the keys of the storage layout. Every name part that comes from
// outside data passes through Safe.
struct KeyBuilder {
  // The text made safe for one key part: lower case, trimmed, a few
  // characters spelled out, everything outside [a-z0-9_@.-] dropped. A
  // result of only one or two dots would climb when joined, so its dots
  // become underscores.
  std::string Safe(std::string_view text) const;

  std::string CertsPrefix(std::string_view issuer_key) const;
  std::string CertsSitePrefix(std::string_view issuer_key, std::string_view domain) const;
  std::string SiteCert(std::string_view issuer_key, std::string_view domain) const;
  std::string SitePrivateKey(std::string_view issuer_key, std::string_view domain) const;
  std::string SiteMeta(std::string_view issuer_key, std::string_view domain) const;

  // The OCSP response key of a certificate (its subject names, in order)
  // and its PEM bundle.
  std::string OCSPStaple(std::span<const std::string> names, std::string_view pem_bundle) const;
  template <class Cert>
    requires requires(const Cert& c) { std::span<const std::string>(c.Names); }
  std::string OCSPStaple(const Cert& cert, std::string_view pem_bundle) const {
    return OCSPStaple(std::span<const std::string>(cert.Names), pem_bundle);
  }
};

inline constexpr KeyBuilder StorageKeys{};

// Joins key parts with "/" and cleans the result: empty and "." parts
// vanish and ".." removes the part before it.
std::string JoinKey(std::initializer_list<std::string_view> parts);

// Stores the pairs in order as one unit: when one store fails, the pairs
// stored before it are deleted again, newest first, and its error returned.
Error storeTx(const Context& ctx, Storage& storage, std::span<const std::pair<std::string, std::string>> pairs);

// The lock registry: the locks this process obtained through these
// functions, released by CleanUpOwnLocks at exit.

// Storage::Lock; on success the lock is recorded.
Error acquireLock(const Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name);
// TryLocker::TryLock, recorded when it obtained the lock.
Result<bool> tryAcquireLock(const Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name);
// Storage::Unlock with a never-cancelled copy of `ctx`; on success the lock
// is forgotten.
Error releaseLock(const Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name);
// Records a lock this process holds by other means (a renewed lease).
void recordLock(std::string_view name, const std::shared_ptr<Storage>& storage);
// Releases every recorded lock; failures are logged and stay recorded.
void CleanUpOwnLocks(const Context& ctx, const Logger& logger);

// The names currently recorded, sorted; for tests and diagnostics.
std::vector<std::string> OwnLockNames();

// The demangled name of the value's dynamic type.
std::string TypeName(const Storage& storage);

}  // namespace orvak::tolvane
