/*
 * Drives one UsagePool per test through construction, storing, release and iteration, and checks
 * the reference counts and results that come back. Where calls must overlap, one thread is parked
 * inside its constructor by a Gate while a second enters the pool. That the second has arrived is
 * read from References reaching 2, since a caller adds its reference before it waits for the
 * entry. Then the gate opens and both results are compared. The release guard must be declared
 * after the futures, so that it runs before their destructors block.
 */
#include "core/usagepool.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvak {
namespace {

using namespace std::chrono_literals;

// Counts calls of Destruct, not of the C++ destructor. A pool that goes out of scope with entries
// left just drops its pointers, so the counter may be gone by then, as in tests that declare it
// after the pool.
class Counted : public Destructor {
 public:
  explicit Counted(std::atomic<int>* destructed, Error err = {}) : destructed_(destructed), err_(std::move(err)) {}
  Error Destruct() override {
    destructed_->fetch_add(1);
    return err_;
  }

 private:
  std::atomic<int>* destructed_;
  Error err_;
};

// Not a Destructor, so the dynamic_cast in Delete yields null and the release returns an empty
// error.
class Plain : public PoolValue {};

// Blocks a constructor until the test lets it go, and tells when it started.
struct Gate {
  // Can be set once, so a constructor using this gate may run a single time; a second set_value
  // would throw.
  std::promise<void> started;
  std::promise<void> open;
  // Must stay below `open`, because members are initialized in declaration order and this one
  // takes its future from it.
  std::shared_future<void> opened{open.get_future().share()};
  // Open is called by the test body and again by its OnExit guard. Without the flag the second
  // set_value would throw out of a destructor and end the process.
  std::once_flag once;
  void Open() {
    std::call_once(once, [&] { open.set_value(); });
  }
};

// Runs `f` at scope exit, so that a failed expectation does not leave a
// thread blocked and the test hanging in a future's destructor.
struct OnExit {
  std::function<void()> f;
  ~OnExit() { f(); }
};

// Waits up to a few seconds for `cond`; the tests use it to learn that a
// thread has reached a point, never to sleep a fixed time.
template <class F>
bool Eventually(F cond) {
  // 500 rounds of 10 ms make about 5 seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

TEST(UsagePoolTest, LoadOrNewConstructsOnce) {
  UsagePool pool;
  std::atomic<int> destructed{0};
  int constructed = 0;
  auto make = [&]() -> Result<std::shared_ptr<PoolValue>> {
    ++constructed;
    return std::make_shared<Counted>(&destructed);
  };
  auto first = pool.LoadOrNew("k", make);
  auto second = pool.LoadOrNew("k", make);
  EXPECT_FALSE(first.loaded);
  EXPECT_TRUE(second.loaded);
  EXPECT_TRUE(first.err.ok());
  EXPECT_TRUE(second.err.ok());
  ASSERT_NE(first.value, nullptr);
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(constructed, 1);
  // One reference from the construction and one from the call that found the entry.
  EXPECT_EQ(pool.References("k"), (std::pair<int32_t, bool>{2, true}));
  EXPECT_EQ(pool.References("other"), (std::pair<int32_t, bool>{0, false}));
}

TEST(UsagePoolTest, ConcurrentCallersShareOneSlowConstruction) {
  UsagePool pool;
  std::atomic<int> constructed{0};
  std::atomic<int> destructed{0};
  constexpr int kThreads = 8;
  // Releases the threads together, so that their calls are likely to meet in the pool.
  std::latch go(kThreads);
  std::vector<UsagePool::LoadResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Each thread writes its own element of a vector sized beforehand, so the results need no
      // lock.
      results[i] = pool.LoadOrNew("k", [&]() -> Result<std::shared_ptr<PoolValue>> {
        constructed.fetch_add(1);
        // Keeps the entry locked long enough for the other threads to find it unfinished. One that
        // comes later still gets the same value, so the checks don't depend on timing.
        std::this_thread::sleep_for(50ms);
        return std::make_shared<Counted>(&destructed);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(constructed.load(), 1);
  int fresh = 0;
  for (const auto& r : results) {
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.value, results[0].value);
    fresh += r.loaded ? 0 : 1;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(pool.References("k").first, kThreads);
  for (int i = 0; i < kThreads; ++i) {
    auto [deleted, err] = pool.Delete("k");
    // Eight references were taken, so the count falls from 8 to 0 and the call with i == 7 is the
    // one that deletes.
    EXPECT_EQ(deleted, i == kThreads - 1);
  }
  EXPECT_EQ(destructed.load(), 1);
}

TEST(UsagePoolTest, ReleaseOrder) {
  UsagePool pool;
  std::atomic<int> destructed{0};
  auto make = [&]() -> Result<std::shared_ptr<PoolValue>> {
    return std::make_shared<Counted>(&destructed, Error::New("destruct failed"));
  };
  pool.LoadOrNew("k", make);
  pool.LoadOrNew("k", make);

  auto [d1, e1] = pool.Delete("k");
  EXPECT_FALSE(d1);
  EXPECT_TRUE(e1.ok());
  EXPECT_EQ(destructed.load(), 0);
  EXPECT_EQ(pool.References("k").first, 1);

  auto [d2, e2] = pool.Delete("k");
  EXPECT_TRUE(d2);
  EXPECT_EQ(e2.message(), "destruct failed");
  EXPECT_EQ(destructed.load(), 1);
  EXPECT_FALSE(pool.References("k").second);

  // A release after the last is harmless, and the key can come back.
  auto [d3, e3] = pool.Delete("k");
  EXPECT_FALSE(d3);
  EXPECT_TRUE(e3.ok());
  EXPECT_FALSE(pool.LoadOrNew("k", make).loaded);
  // Still 1: the new value has been constructed but not released.
  EXPECT_EQ(destructed.load(), 1);
}

TEST(UsagePoolTest, PlainValueIsDroppedAtLastRelease) {
  UsagePool pool;
  std::weak_ptr<PoolValue> watch;
  {
    // The local pointer ends with this block, which leaves the pool as the sole owner; the weak
    // pointer watches without keeping the value alive.
    auto v = std::make_shared<Plain>();
    watch = v;
    EXPECT_FALSE(pool.LoadOrStore("k", v).second);
  }
  EXPECT_FALSE(watch.expired());
  auto [deleted, err] = pool.Delete("k");
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(watch.expired());
}

TEST(UsagePoolTest, FailingConstructor) {
  UsagePool pool;
  int calls = 0;
  auto fail = [&]() -> Result<std::shared_ptr<PoolValue>> {
    ++calls;
    return Fail(Error::New("cannot build"));
  };
  auto r = pool.LoadOrNew("k", fail);
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.err.message(), "cannot build");
  EXPECT_FALSE(pool.References("k").second);
  pool.LoadOrNew("k", fail);
  // The failed entry left the map, so the second call found no key and constructed again.
  EXPECT_EQ(calls, 2);
}

TEST(UsagePoolTest, WaiterSharesConstructionError) {
  UsagePool pool;
  Gate gate;
  auto builder = std::async(std::launch::async, [&] {
    return pool.LoadOrNew("k", [&]() -> Result<std::shared_ptr<PoolValue>> {
      gate.started.set_value();
      gate.opened.wait();
      return Fail(Error::New("cannot build"));
    });
  });
  // By now the builder's entry is in the map and locked. Without this wait the other call could
  // come first and become the constructing one.
  gate.started.get_future().wait();
  int waiter_calls = 0;
  auto waiter = std::async(std::launch::async, [&] {
    return pool.LoadOrNew("k", [&]() -> Result<std::shared_ptr<PoolValue>> {
      ++waiter_calls;
      return std::make_shared<Plain>();
    });
  });
  OnExit release{[&] { gate.Open(); }};
  // The builder's reference plus the waiter's. Once the count is 2 the waiter holds the entry
  // itself, so it reads the error even though the key is erased before it wakes.
  ASSERT_TRUE(Eventually([&] { return pool.References("k").first == 2; }));
  gate.Open();
  auto built = builder.get();
  auto waited = waiter.get();
  EXPECT_FALSE(built.loaded);
  EXPECT_EQ(built.err.message(), "cannot build");
  // Loaded means that an entry was found, not that a value came with it, so callers have to look
  // at the error as well.
  EXPECT_TRUE(waited.loaded);
  EXPECT_EQ(waited.value, nullptr);
  EXPECT_EQ(waited.err.message(), "cannot build");
  EXPECT_EQ(waiter_calls, 0);
  EXPECT_FALSE(pool.References("k").second);
}

TEST(UsagePoolTest, ThrowingConstructorLeavesNoEntry) {
  UsagePool pool;
  EXPECT_THROW(pool.LoadOrNew("k", []() -> Result<std::shared_ptr<PoolValue>> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(pool.References("k").second);
  EXPECT_FALSE(pool.LoadOrNew("k", [] { return Result<std::shared_ptr<PoolValue>>(std::make_shared<Plain>()); })
                   .loaded);
}

TEST(UsagePoolTest, LoadOrStore) {
  UsagePool pool;
  auto stored = std::make_shared<Plain>();
  auto other = std::make_shared<Plain>();
  auto [v1, loaded1] = pool.LoadOrStore("k", stored);
  EXPECT_EQ(v1, stored);
  EXPECT_FALSE(loaded1);
  auto [v2, loaded2] = pool.LoadOrStore("k", other);
  EXPECT_EQ(v2, stored);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(pool.References("k").first, 2);
}

// A LoadOrStore that waited for a construction which then failed must not
// adopt the failed entry: that entry has already left the map, so the value
// would never be released and the next user would construct another.
TEST(UsagePoolTest, LoadOrStoreAfterFailedConstructionStoresAfresh) {
  UsagePool pool;
  Gate gate;
  auto builder = std::async(std::launch::async, [&] {
    return pool.LoadOrNew("k", [&]() -> Result<std::shared_ptr<PoolValue>> {
      gate.started.set_value();
      gate.opened.wait();
      return Fail(Error::New("cannot build"));
    });
  });
  gate.started.get_future().wait();
  std::atomic<int> destructed{0};
  auto given = std::make_shared<Counted>(&destructed);
  auto storer = std::async(std::launch::async, [&] { return pool.LoadOrStore("k", given); });
  OnExit release{[&] { gate.Open(); }};
  // The storer now holds the entry that is about to fail. After the gate opens it sees the error,
  // looks the key up again, finds it absent and stores its own value.
  ASSERT_TRUE(Eventually([&] { return pool.References("k").first == 2; }));
  gate.Open();
  EXPECT_EQ(builder.get().err.message(), "cannot build");
  auto [value, loaded] = storer.get();
  EXPECT_EQ(value, given);
  EXPECT_FALSE(loaded);
  // A fresh entry starts at 1; the two earlier references went away with the failed one.
  EXPECT_EQ(pool.References("k"), (std::pair<int32_t, bool>{1, true}));

  int constructed = 0;
  auto next = pool.LoadOrNew("k", [&]() -> Result<std::shared_ptr<PoolValue>> {
    ++constructed;
    return std::make_shared<Plain>();
  });
  EXPECT_TRUE(next.loaded);
  EXPECT_EQ(next.value, given);
  EXPECT_EQ(constructed, 0);
  // The storer and the later LoadOrNew hold one reference each, so the count goes from 2 to 1 here
  // and to 0 on the next line.
  EXPECT_FALSE(pool.Delete("k").first);
  EXPECT_TRUE(pool.Delete("k").first);
  EXPECT_EQ(destructed.load(), 1);
}

TEST(UsagePoolTest, RangeStopsAtFirstFalse) {
  UsagePool pool;
  for (const char* k : {"a", "b", "c"}) pool.LoadOrStore(k, std::make_shared<Plain>());
  // Its entry is removed before the call returns, so Range finds just the three stored keys.
  pool.LoadOrNew("failed", [] { return Result<std::shared_ptr<PoolValue>>(Fail(Error::New("no"))); });
  std::vector<std::string> all;
  pool.Range([&](const std::string& k, const std::shared_ptr<PoolValue>& v) {
    EXPECT_NE(v, nullptr);
    all.push_back(k);
    return true;
  });
  // The pool's map is unordered, so the keys are sorted before comparing.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
  int calls = 0;
  // The first call returns 1 < 2, true, and the second 2 < 2, false, so the third entry is not
  // visited.
  pool.Range([&](const std::string&, const std::shared_ptr<PoolValue>&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

// A construction that is about to fail holds its entry and then needs the
// pool's lock; Range must not wait for that entry meanwhile.
TEST(UsagePoolTest, RangeSkipsEntryUnderConstruction) {
  UsagePool pool;
  // Gives Range an entry to call back for while the other one is locked.
  pool.LoadOrStore("ready", std::make_shared<Plain>());
  Gate gate;
  auto builder = std::async(std::launch::async, [&] {
    return pool.LoadOrNew("slow", [&]() -> Result<std::shared_ptr<PoolValue>> {
      gate.started.set_value();
      gate.opened.wait();
      return Fail(Error::New("cannot build"));
    });
  });
  gate.started.get_future().wait();

  std::promise<void> in_callback;
  std::promise<void> finish_callback;
  std::once_flag finished;
  auto finish = [&] { std::call_once(finished, [&] { finish_callback.set_value(); }); };
  std::vector<std::string> seen;
  auto ranger = std::async(std::launch::async, [&] {
    bool first = true;
    pool.Range([&](const std::string& k, const std::shared_ptr<PoolValue>&) {
      seen.push_back(k);
      // The promise can be set once, so just the first callback signals and waits.
      if (first) {
        first = false;
        in_callback.set_value();
        finish_callback.get_future().wait();
      }
      return true;
    });
  });
  // Frees both threads, since a failed assertion may leave the builder at the gate and the ranger
  // in its callback.
  OnExit release{[&] {
    gate.Open();
    finish();
  }};
  // The gate is still closed here, so reaching the callback shows that Range went past the locked
  // entry instead of waiting for it.
  ASSERT_EQ(in_callback.get_future().wait_for(5s), std::future_status::ready);
  // While Range is in its callback, the failing construction gets the
  // pool's lock and finishes.
  gate.Open();
  // The failing construction needs the pool's lock exclusively to remove its entry, and would time
  // out here if Range kept its shared lock during the callback.
  ASSERT_EQ(builder.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(builder.get().err.message(), "cannot build");
  finish();
  ASSERT_EQ(ranger.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready"}));
  EXPECT_FALSE(pool.References("slow").second);
}

TEST(UsagePoolTest, RangeCallbackMayUseThePool) {
  UsagePool pool;
  std::atomic<int> destructed{0};
  pool.LoadOrStore("a", std::make_shared<Counted>(&destructed));
  pool.LoadOrStore("b", std::make_shared<Counted>(&destructed));
  auto done = std::async(std::launch::async, [&] {
    pool.Range([&](const std::string& k, const std::shared_ptr<PoolValue>&) {
      EXPECT_TRUE(pool.References(k).second);
      // Delete takes the pool's lock exclusively and erases from the map. That works inside the
      // callback because Range walks a copied list, whose pointers also keep the values alive.
      EXPECT_TRUE(pool.Delete(k).first);
      return true;
    });
  });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(destructed.load(), 2);
}

}  // namespace
}  // namespace orvak
