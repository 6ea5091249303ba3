/*
 * Turns outside text into storage keys, writes groups of keys with undo on failure, and tracks the
 * locks this process holds so that they can be released at exit. Key building passes each outside
 * name through Safe and joins the results with JoinKey, so a name cannot add path levels of its
 * own. The lock functions share one registry, guarded by a mutex, that maps a lock name to its
 * storage: acquiring adds the entry once the storage has granted the lock, releasing takes it out
 * before unlocking. No storage call is made while that mutex is held, so a slow backend does not
 * hold up other users of the registry.
 */
#include "tolvane/storage.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <set>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

namespace orvak::tolvane {

std::string Storage::String() const { return TypeName(*this); }

// Storage has virtual functions, so typeid looks through the reference to the object's real class.
// When demangling fails, the raw mangled name is returned instead.
std::string TypeName(const Storage& storage) {
  const char* mangled = typeid(storage).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  // The demangler allocates its result with malloc, so it must go back through free, which also
  // accepts the null of a failed call.
  std::free(demangled);
  return out;
}

std::string fastHash(std::string_view data) {
  uint32_t h = 0x811c9dc5u;
  // Reading bytes as unsigned keeps those from 0x80 up from being sign-extended, which would flip
  // the upper 24 bits of the hash too.
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:x}", h);
}

namespace {

// The length of the Unicode white space character at the start of `s`
// (ASCII or a multi-byte one), or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (size_t n : {size_t{2}, size_t{3}}) {
    // The match must fill the whole tail. For "a b" the last two bytes are " b", where
    // LeadingSpace finds 1 and not 2, so nothing is trimmed.
    if (s.size() >= n && LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Lower case. Non-ASCII letters are dropped later anyway, except the two
// whose lower case is an ASCII letter.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i).starts_with("\xC4\xB0")) {  // capital I with dot above
      // The combining dot that follows the "i" is dropped by KeepInKey later, so Safe ends up with
      // a plain "i". The extra step of the index skips the second byte of the input character.
      out += "i\xCC\x87";
      ++i;
    } else if (s.substr(i).starts_with("\xE2\x84\xAA")) {  // Kelvin sign
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool KeepInKey(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '.' || c == '-';
}

}  // namespace

std::string KeyBuilder::Safe(std::string_view text) const {
  std::string lowered = Lower(text);
  // Trimming comes before the replacements below, or outer spaces would turn into underscores and
  // stay.
  std::string_view s = lowered;
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);

  std::string replaced;
  replaced.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // These characters are replaced before the filter runs, because KeepInKey would drop them:
    // "[::1]:443" becomes "[--1]-443" here and "--1-443" after it.
    switch (s[i]) {
      case ' ': replaced += '_'; break;
      case '+': replaced += "_plus_"; break;
      case '*': replaced += "wildcard_"; break;
      case ':': replaced += '-'; break;
      case '.':
        // Dots are consumed in pairs from the left, so "..." leaves one dot, which the last step
        // of Safe turns into "_".
        if (i + 1 < s.size() && s[i + 1] == '.') {
          ++i;  // ".." goes
        } else {
          replaced += '.';
        }
        break;
      default: replaced += s[i];
    }
  }

  std::string out;
  out.reserve(replaced.size());
  for (char c : replaced) {
    if (KeepInKey(c)) out.push_back(c);
  }
  // Dots can meet again once what stood between them is dropped; a part
  // that is "." or ".." must not name the directory itself or its parent.
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

std::string JoinKey(std::initializer_list<std::string_view> parts) {
  // The segments are views into the caller's strings. Temporaries passed in the braces live until
  // the call returns, and the result is built as a string of its own before that.
  std::vector<std::string_view> stack;
  bool any = false;
  bool rooted = false;
  bool first = true;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (first && part.front() == '/') rooted = true;
    first = false;
    any = true;
    size_t pos = 0;
    // A part ending in "/" brings pos to exactly part.size(), where substr is still valid and
    // yields an empty segment that vanishes.
    while (pos <= part.size()) {
      size_t slash = part.find('/', pos);
      std::string_view seg = part.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      if (seg.empty() || seg == ".") {
        // vanishes
      } else if (seg == "..") {
        // A leading ".." has nothing to remove: a relative path keeps it, a rooted one drops it.
        // So "a", "..", ".." gives "..", while "/", "../x" gives "/x".
        if (!stack.empty() && stack.back() != "..") {
          stack.pop_back();
        } else if (!rooted) {
          stack.push_back(seg);
        }
      } else {
        stack.push_back(seg);
      }
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
  }
  // Tells no input from input that cancelled out: only empty parts give "", but "a", ".." gives
  // ".".
  if (!any) return "";
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) out += '/';
    out += stack[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string KeyBuilder::CertsPrefix(std::string_view issuer_key) const {
  return JoinKey({"certificates", Safe(issuer_key)});
}

// The certificate, private key and metadata of a site all lie under this prefix, so deleting it as
// a prefix removes them together.
std::string KeyBuilder::CertsSitePrefix(std::string_view issuer_key, std::string_view domain) const {
  return JoinKey({CertsPrefix(issuer_key), Safe(domain)});
}

std::string KeyBuilder::SiteCert(std::string_view issuer_key, std::string_view domain) const {
  return JoinKey({CertsSitePrefix(issuer_key, domain), Safe(domain) + ".crt"});
}

std::string KeyBuilder::SitePrivateKey(std::string_view issuer_key, std::string_view domain) const {
  return JoinKey({CertsSitePrefix(issuer_key, domain), Safe(domain) + ".key"});
}

std::string KeyBuilder::SiteMeta(std::string_view issuer_key, std::string_view domain) const {
  return JoinKey({CertsSitePrefix(issuer_key, domain), Safe(domain) + ".json"});
}

std::string KeyBuilder::OCSPStaple(std::span<const std::string> names, std::string_view pem_bundle) const {
  std::string name;
  // Only the first name goes into the key. The hash of the bundle sets apart bundles that share
  // it, and without names it stands alone.
  if (!names.empty()) name = Safe(names.front()) + "-";
  return JoinKey({"ocsp", name + fastHash(pem_bundle)});
}

Error storeTx(const Context& ctx, Storage& storage, std::span<const std::pair<std::string, std::string>> pairs) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (Error err = storage.Store(ctx, pairs[i].first, pairs[i].second)) {
      // The index is tested before it is decremented, so the unsigned count stops after 0: a
      // failure at i = 2 deletes pairs 1 and 0, one at i = 0 deletes nothing. Undoing means
      // deleting, even where a key held a value before the call. Errors of the deletes are ignored
      // so that the store's own error is the one returned.
      for (size_t j = i; j-- > 0;) (void)storage.Delete(ctx, pairs[j].first);
      return err;
    }
  }
  return Error();
}

namespace {

struct LockRegistry {
  std::mutex mu;
  // Keyed by name alone, so one name has one entry whatever the storage. The shared pointer keeps
  // the storage alive until its lock is released.
  std::map<std::string, std::shared_ptr<Storage>, std::less<>> locks;
  // Locks the clean-up took over from their holders: a holder releasing one
  // later finds it released already.
  std::set<std::string, std::less<>> cleanedUp;
};

LockRegistry& Registry() {
  // Never destroyed, so the registry can still be used while other static objects are torn down at
  // exit.
  static LockRegistry* r = new LockRegistry();
  return *r;
}

}  // namespace

void recordLock(std::string_view name, const std::shared_ptr<Storage>& storage) {
  LockRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  // The name is held anew, so an old clean-up mark must go. Left in place, it could make a later
  // release return without unlocking.
  r.cleanedUp.erase(std::string(name));
  r.locks.insert_or_assign(std::string(name), storage);
}

Error acquireLock(const Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name) {
  // The registry is not locked while Lock waits, so other tasks can record
  // and release their locks meanwhile.
  if (Error err = storage->Lock(ctx, name)) return err;
  recordLock(name, storage);
  return Error();
}

Result<bool> tryAcquireLock(const Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name) {
  // A cast across to an unrelated base: it succeeds only if the object's class also derives from
  // TryLocker, and gives null otherwise.
  auto* locker = dynamic_cast<TryLocker*>(storage.get());
  if (!locker) return Fail(Errorf("{} does not implement TryLocker", TypeName(*storage)));
  Result<bool> got = locker->TryLock(ctx, name);
  // An error and a busy lock both leave the registry alone, as the clean-up would otherwise unlock
  // something this process does not hold.
  if (got && *got) recordLock(name, storage);
  return got;
}

Error releaseLock(const Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name) {
  LockRegistry& r = Registry();
  // The entry is taken out before unlocking, so that a clean-up running
  // meanwhile never unlocks it a second time.
  std::shared_ptr<Storage> recorded;
  {
    std::lock_guard lock(r.mu);
    // The storage must match too: an entry that another storage has under the same name stays.
    // With neither an entry nor a mark, the unlock below is still tried.
    if (auto it = r.locks.find(name); it != r.locks.end() && it->second == storage) {
      recorded = it->second;
      r.locks.erase(it);
    } else if (auto c = r.cleanedUp.find(name); c != r.cleanedUp.end()) {
      // The mark answers for one release only; the next release of this name reaches the storage
      // again.
      r.cleanedUp.erase(c);
      return Error();
    }
  }
  // A lock is released even when the caller's scope has already ended.
  const WithoutCancel uncancelled(ctx);
  Error err = storage->Unlock(uncancelled, name);
  if (err && recorded) {
    std::lock_guard lock(r.mu);
    // After a failed unlock the entry returns, so the clean-up can try again. emplace leaves alone
    // an entry recorded under this name in the meantime.
    r.locks.emplace(std::string(name), std::move(recorded));
  }
  return err;
}

void CleanUpOwnLocks(const Context& ctx, const Logger& logger) {
  LockRegistry& r = Registry();
  std::map<std::string, std::shared_ptr<Storage>, std::less<>> taken;
  {
    std::lock_guard lock(r.mu);
    taken.swap(r.locks);
    // Marked under the same mutex hold that empties the registry, so a concurrent release sees
    // either the entry or the mark, never a gap between them.
    for (const auto& [name, storage] : taken) r.cleanedUp.insert(name);
  }
  for (auto& [name, storage] : taken) {
    Error err = storage->Unlock(ctx, name);
    if (!err) continue;
    logger.Error("unable to clean up lock in storage backend",
                 {{"storage", storage->String()}, {"lock_key", name}, {"error", err.message()}});
    std::lock_guard lock(r.mu);
    // The lock is still held, so the mark is withdrawn and the entry restored; the holder's
    // release or another clean-up then really unlocks it.
    r.cleanedUp.erase(name);
    r.locks.emplace(name, storage);
  }
}

std::vector<std::string> OwnLockNames() {
  LockRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, storage] : r.locks) out.push_back(name);
  return out;
}

}  // namespace orvak::tolvane
