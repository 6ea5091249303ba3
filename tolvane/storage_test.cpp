/*
 * Checks the key layout, the undo of multi-key stores and the lock registry against in-memory
 * storages. The fakes expose their state and can be told to fail, stay busy or pause, which lets a
 * test stop one unlock halfway and start a competing one. The registry is shared by the whole
 * process and so by all the tests here; they therefore use lock names of their own and look for
 * single names in OwnLockNames instead of comparing the full list.
 */
#include "tolvane/storage.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/fs.h"

namespace orvak::tolvane {
namespace {

// Each row goes through every step of Safe, so the order of steps shows. "./." has no adjacent
// dots until the slash is dropped, then becomes ".." and finally "__", whereas ".." is removed at
// once and leaves nothing. The literal with "cher" is split because a hex escape would otherwise
// swallow the "c" as another digit.
TEST(Safe, SanitisesOneKeyPart) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" Foo.Example.COM ", "foo.example.com"},
      {"*.example.com", "wildcard_.example.com"},
      {"a+b", "a_plus_b"},
      {"[::1]:443", "--1-443"},
      {"x..y", "xy"},
      {"a./.b", "a..b"},  // dots that meet only after a deletion stay together
      {"a/b\\c", "abc"},
      {"me@example.com", "me@example.com"},
      {"b\xC3\xBC" "cher.example", "bcher.example"},
      {"two words", "two_words"},
      {"\xC2\xA0 padded\t", "padded"},  // Unicode white space trims too
      {"\xE2\x84\xAA", "k"},            // the Kelvin sign lowers to an ASCII letter
      // Nothing may come out as the directory itself or its parent.
      {".", "_"},
      {"./.", "__"},
      {"...", "_"},
      {". .", "._."},
      {"..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StorageKeys.Safe(c.in), c.want) << c.in;
}

TEST(KeyBuilder, BuildsTheLayout) {
  const KeyBuilder k;
  EXPECT_EQ(k.SiteCert("acme.example-directory", "*.Example.com"),
            "certificates/acme.example-directory/wildcard_.example.com/wildcard_.example.com.crt");
  EXPECT_EQ(k.SitePrivateKey("ca", "a.com"), "certificates/ca/a.com/a.com.key");
  EXPECT_EQ(k.SiteMeta("ca", "a.com"), "certificates/ca/a.com/a.com.json");
  // An empty issuer leaves an empty part, which JoinKey skips without leaving a trailing slash.
  EXPECT_EQ(k.CertsPrefix(""), "certificates");

  // A local type is enough for the template overload, which asks only for a Names member that
  // converts to a span of strings.
  struct Cert {
    std::vector<std::string> Names;
  };
  // The second name does not show in the key: only the first is used, in its sanitised form.
  EXPECT_EQ(k.OCSPStaple(Cert{{"Example.com", "www.example.com"}}, "pem"), "ocsp/example.com-" + fastHash("pem"));
  EXPECT_EQ(k.OCSPStaple(Cert{}, "pem"), "ocsp/" + fastHash("pem"));
}

TEST(KeyBuilder, NamesThatSanitiseToDotsStayInsideTheirPrefix) {
  const KeyBuilder k;
  // "./." sanitises to ".."-like text; it must not remove the parts before it.
  const std::string key = k.CertsSitePrefix("./.", "./.");
  // Had either part stayed "..", JoinKey would have removed the part before it, and the key would
  // have left "certificates".
  EXPECT_EQ(key, "certificates/__/__");
  EXPECT_THAT(k.SiteCert(".", "."), ::testing::StartsWith("certificates/_/_/"));
}

TEST(JoinKey, CleansLikeAPath) {
  EXPECT_EQ(JoinKey({"a", "", "b"}), "a/b");
  // The first part leaves a and b on the stack, ".." removes b across the boundary between the
  // parts, and c follows.
  EXPECT_EQ(JoinKey({"a/./b/", "../c"}), "a/c");
  EXPECT_EQ(JoinKey({"a", "..", ".."}), "..");
  // The lone "/" adds no segment but marks the path as rooted, so the ".." after it is dropped.
  EXPECT_EQ(JoinKey({"/", "../x"}), "/x");
  EXPECT_EQ(JoinKey({"a", ".."}), ".");
  EXPECT_EQ(JoinKey({"", ""}), "");
}

TEST(FastHash, IsFNV1aInHexWithoutLeadingZeros) {
  // With no bytes the loop never runs, so the start value itself comes out.
  EXPECT_EQ(fastHash(""), "811c9dc5");
  EXPECT_EQ(fastHash("a"), "e40c292c");
  EXPECT_EQ(fastHash("foobar"), "bf9cf968");
}

// An in-memory storage that can be told to fail a store or an unlock.
class MemStorage : public Storage {
 public:
  // Removes just the exact key, not the keys below it, and a missing key is no error. That
  // suffices for storeTx, which deletes the keys it stored.
  Error Delete(const Context&, std::string_view key) override {
    std::lock_guard l(mu);
    values.erase(std::string(key));
    return Error();
  }
  bool Exists(const Context&, std::string_view key) override {
    std::lock_guard l(mu);
    return values.contains(std::string(key));
  }
  Result<std::vector<std::string>> List(const Context&, std::string_view, bool) override { return Fail(Errorf("no")); }
  Result<std::string> Load(const Context&, std::string_view key) override {
    std::lock_guard l(mu);
    auto it = values.find(std::string(key));
    if (it == values.end()) return Fail(fs::PathErrorOf("open", key, fs::kNotExist));
    return it->second;
  }
  // Never waits: locking a name that is already held succeeds and changes nothing, so this fake
  // cannot show contention.
  Error Lock(const Context&, std::string_view name) override {
    std::lock_guard l(mu);
    locked.insert(std::string(name));
    return Error();
  }
  Result<KeyInfo> Stat(const Context&, std::string_view) override { return Fail(Errorf("no")); }
  Error Store(const Context&, std::string_view key, std::string_view value) override {
    std::lock_guard l(mu);
    // Counted before the failure check, so a refused store counts as an attempt too.
    ++stores;
    if (std::string(key) == fail_store) return Errorf("disk full");
    values[std::string(key)] = std::string(value);
    return Error();
  }
  Error Unlock(const Context& ctx, std::string_view name) override {
    std::lock_guard l(mu);
    // Noted before the possible refusal, so it shows the state of the context that releaseLock
    // really passed on, even for a failing unlock.
    unlock_ctx_done = ctx.Done();
    if (fail_unlock) return Errorf("unlock refused");
    locked.erase(std::string(name));
    return Error();
  }
  std::string String() const override { return "MemStorage"; }

  // Guards the members below during calls. The tests set and read those members directly, without
  // it, while no other thread uses the storage.
  std::mutex mu;
  std::map<std::string, std::string> values;
  std::set<std::string> locked;
  std::string fail_store;
  bool fail_unlock = false;
  bool unlock_ctx_done = false;
  int stores = 0;
};

// Deriving from both bases is what lets the cast in tryAcquireLock find the TryLocker side of a
// Storage pointer.
class TryMemStorage : public MemStorage, public TryLocker {
 public:
  Result<bool> TryLock(const Context&, std::string_view name) override {
    // Busy is a successful result holding false, not an error.
    if (busy) return false;
    locked.insert(std::string(name));
    return true;
  }
  // Both bases declare this function, and this one override serves both. Without it the TryLocker
  // version would stay pure virtual and the class could not be instantiated.
  Error Unlock(const Context& ctx, std::string_view name) override { return MemStorage::Unlock(ctx, name); }
  bool busy = false;
};

TEST(StoreTx, UndoesEarlierStoresWhenOneFails) {
  MemStorage s;
  // An older value under the first key shows that the undo deletes and does not restore: the map
  // ends up empty.
  s.values["a"] = "old";
  s.fail_store = "b";
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  Error err = storeTx(BackgroundContext(), s, pairs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_TRUE(s.values.empty());  // the first is deleted again, the third never tried
  // One store for "a" and the refused one for "b"; "c" was never reached.
  EXPECT_EQ(s.stores, 2);

  s.fail_store.clear();
  EXPECT_FALSE(storeTx(BackgroundContext(), s, pairs));
  EXPECT_EQ(s.values.size(), 3u);
}

// Ended from the start: if releaseLock handed it on unchanged, MemStorage::Unlock would see Done()
// return true.
class CancelledContext : public Context {
 public:
  bool Done() const override { return true; }
  Error Err() const override { return Errorf("context canceled"); }
  bool WaitFor(std::chrono::nanoseconds) const override { return true; }
  const std::any* Value(std::string_view key) const override { return key == "k" ? &value : nullptr; }
  std::any value = 7;
};

class RecordingLogger : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const override {
    std::lock_guard l(mu);
    lines.push_back({level, std::string(message), fields});
  }
  struct Line {
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;
  };
  // Mutable because Log is const in the interface and still has to append.
  mutable std::mutex mu;
  mutable std::vector<Line> lines;
};

TEST(LockRegistry, RecordsAndReleasesLocks) {
  auto s = std::make_shared<MemStorage>();
  ASSERT_FALSE(acquireLock(BackgroundContext(), s, "issue_cert_a.com"));
  EXPECT_THAT(OwnLockNames(), ::testing::Contains("issue_cert_a.com"));

  // Released with a context that is never cancelled, even when the caller's is.
  CancelledContext done;
  ASSERT_FALSE(releaseLock(done, s, "issue_cert_a.com"));
  EXPECT_FALSE(s->unlock_ctx_done);
  EXPECT_THAT(OwnLockNames(), ::testing::Not(::testing::Contains("issue_cert_a.com")));
  EXPECT_TRUE(s->locked.empty());
}

TEST(LockRegistry, TryAcquireNeedsATryLocker) {
  auto plain = std::make_shared<MemStorage>();
  Result<bool> r = tryAcquireLock(BackgroundContext(), plain, "x");
  ASSERT_FALSE(r);
  // The pointer passed on is a Storage pointer, so the class name in this message shows that
  // TypeName reports the real type.
  EXPECT_EQ(r.error().message(), "orvak::tolvane::(anonymous namespace)::MemStorage does not implement TryLocker");

  auto tl = std::make_shared<TryMemStorage>();
  tl->busy = true;
  r = tryAcquireLock(BackgroundContext(), tl, "try_busy");
  // The result itself is good and only its value is false, which sets a busy lock apart from the
  // missing interface above.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_THAT(OwnLockNames(), ::testing::Not(::testing::Contains("try_busy")));
  tl->busy = false;
  r = tryAcquireLock(BackgroundContext(), tl, "try_free");
  ASSERT_TRUE(r && *r);
  EXPECT_THAT(OwnLockNames(), ::testing::Contains("try_free"));
  ASSERT_FALSE(releaseLock(BackgroundContext(), tl, "try_free"));
}

// Refuses to unlock what is not locked, as the file storage does, and holds
// its first unlock (after unlocking) until resumed.
class PausingUnlockStorage final : public MemStorage {
 public:
  Error Unlock(const Context&, std::string_view name) override {
    {
      std::lock_guard l(mu);
      // erase returns 0 for a name that is not held, so a second unlock of the same lock turns
      // into an error the test can see.
      if (!locked.erase(std::string(name))) return Errorf("{} is not locked", name);
      // Only the first call goes on to the pause; later ones return at once. The block ends before
      // the wait, so a competing unlock is not stuck on the mutex.
      if (paused++ > 0) return Error();
    }
    unlocked.Cancel();
    // The time limit keeps a test that never resumes from hanging for good.
    resume.WaitFor(std::chrono::seconds(20));
    return Error();
  }
  int paused = 0;
  // Used as one-shot signals between threads: Cancel raises one, WaitFor waits for it. The first
  // says that the unlock is under way, the second lets it finish.
  async::CancelContext unlocked, resume;
};

// Both orders must end in exactly one unlock. When the holder comes first, its entry is already
// gone and the clean-up finds nothing; when the clean-up comes first, its mark makes the release
// return without an unlock.
TEST(LockRegistry, AReleaseAndTheCleanUpAtStopUnlockOnce) {
  struct Case {
    std::string name;
    bool holderFirst;  // whose unlock is under way when the other comes
  } cases[] = {{"holder releases, then stop cleans up", true}, {"stop cleans up, then holder releases", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lockName = c.holderFirst ? "race_holder_first" : "race_cleanup_first";
    auto storage = std::make_shared<PausingUnlockStorage>();
    ASSERT_FALSE(acquireLock(BackgroundContext(), storage, lockName));
    RecordingLogger log;
    Error released;
    auto release = [&] { released = releaseLock(BackgroundContext(), storage, lockName); };
    auto cleanUp = [&] { CleanUpOwnLocks(BackgroundContext(), log); };
    // The two lambdas have different types, so both are wrapped in std::function to give the
    // conditional a common one.
    std::thread first(c.holderFirst ? std::function<void()>(release) : std::function<void()>(cleanUp));
    // From here the first unlock has taken effect but has not returned, so the other side runs
    // right in the middle of it.
    ASSERT_TRUE(storage->unlocked.WaitFor(std::chrono::seconds(20)));
    if (c.holderFirst) {
      cleanUp();
    } else {
      release();
    }
    storage->resume.Cancel();
    // Joining first makes it sound to read released and the log, which the other thread may have
    // written.
    first.join();
    // A second unlock would have failed with "is not locked", showing up here if the holder made
    // it and in the log if the clean-up did.
    EXPECT_FALSE(released) << released;
    EXPECT_TRUE(log.lines.empty()) << log.lines[0].message;
    EXPECT_TRUE(storage->locked.empty());
    EXPECT_THAT(OwnLockNames(), ::testing::Not(::testing::Contains(lockName)));
  }
}

TEST(LockRegistry, CleanUpReleasesRecordedLocksOnlyAndKeepsFailures) {
  auto good = std::make_shared<MemStorage>();
  auto bad = std::make_shared<MemStorage>();
  bad->fail_unlock = true;
  ASSERT_FALSE(acquireLock(BackgroundContext(), good, "cleanup_good"));
  ASSERT_FALSE(acquireLock(BackgroundContext(), bad, "cleanup_bad"));
  // Taken directly, not through the registry: not released at exit.
  ASSERT_FALSE(good->Lock(BackgroundContext(), "stek_check"));

  RecordingLogger log;
  CleanUpOwnLocks(BackgroundContext(), log);
  // The directly taken lock survives although its storage was cleaned up, since the registry goes
  // by recorded names and not by storage.
  EXPECT_EQ(good->locked, std::set<std::string>{"stek_check"});
  EXPECT_THAT(OwnLockNames(), ::testing::Contains("cleanup_bad"));
  EXPECT_THAT(OwnLockNames(), ::testing::Not(::testing::Contains("cleanup_good")));

  // Only the refused unlock is logged; the successful one leaves no line.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, LogLevel::kError);
  EXPECT_EQ(log.lines[0].message, "unable to clean up lock in storage backend");
  ASSERT_EQ(log.lines[0].fields.size(), 3u);
  EXPECT_EQ(log.lines[0].fields[0].key, "storage");
  EXPECT_EQ(log.lines[0].fields[0].value, "MemStorage");
  EXPECT_EQ(log.lines[0].fields[1].value, "cleanup_bad");
  EXPECT_EQ(log.lines[0].fields[2].key, "error");
  EXPECT_EQ(log.lines[0].fields[2].value, "unlock refused");

  // The entry kept after the failure is what lets this second pass release the lock, and it leaves
  // nothing behind for other tests.
  bad->fail_unlock = false;
  CleanUpOwnLocks(BackgroundContext(), log);
  EXPECT_THAT(OwnLockNames(), ::testing::Not(::testing::Contains("cleanup_bad")));
}

// The registry has one entry per name, so the second acquire replaces the first storage. The
// clean-up then unlocks only the second, and the lock in the first stays with its holder to
// release.
TEST(LockRegistry, ANameLockedInTwoStoragesIsRecordedForTheLast) {
  auto first = std::make_shared<MemStorage>();
  auto second = std::make_shared<MemStorage>();
  ASSERT_FALSE(acquireLock(BackgroundContext(), first, "shared_name"));
  ASSERT_FALSE(acquireLock(BackgroundContext(), second, "shared_name"));
  RecordingLogger log;
  CleanUpOwnLocks(BackgroundContext(), log);
  EXPECT_TRUE(second->locked.empty());
  EXPECT_EQ(first->locked.count("shared_name"), 1u);
}

}  // namespace
}  // namespace orvak::tolvane
