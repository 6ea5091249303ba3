/*
 * Exercises the cache with hand-made records, whose hashes are plain labels such as h1 because the
 * cache takes the hash as given. Rec and Opts build the input, and Hashes reduces results to
 * labels that can be compared in order. Eviction is driven through a seeded random source, and the
 * loop's life cycle through a Maintain callback that replaces the real maintenance. Caches are
 * declared after the objects their seams and getters point to, so destruction joins the thread
 * before those objects go.
 */
#include "tolvane/cache.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane/certs_testing.h"
#include "tolvane/filestorage.h"

namespace orvak::tolvane {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

Certificate Rec(std::string hash, std::vector<std::string> names, bool managed = false, std::string issuer = "",
                std::vector<std::string> tags = {}) {
  Certificate c;
  c.hash = std::move(hash);
  c.Names = std::move(names);
  c.managed = managed;
  c.issuerKey = std::move(issuer);
  c.Tags = std::move(tags);
  return c;
}

CacheOptions Opts(int capacity = 0) {
  CacheOptions o;
  // The getter must be set or the constructor ends the process. It succeeds with a null config,
  // which getConfig turns into an error.
  o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
  o.Capacity = capacity;
  return o;
}

std::vector<std::string> Hashes(const std::vector<std::shared_ptr<const Certificate>>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c->hash);
  return out;
}

// The later inserts differ in managed and issuer, and neither may overwrite the stored values:
// only the unknown tag y is added, after x.
TEST(Cache, SecondInsertKeepsTheRecordAndMergesTags) {
  auto cache = NewCache(Opts());
  cache->cacheCertificate(Rec("h1", {"a.com"}, true, "acme", {"x"}));
  // From an unmanaged source, with one known and one new tag.
  cache->cacheCertificate(Rec("h1", {"a.com"}, false, "", {"y", "x"}));
  cache->cacheCertificate(Rec("h1", {"a.com"}, false, "", {}));
  ASSERT_EQ(cache->size(), 1u);
  auto got = cache->getAllMatchingCerts("a.com");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0]->Tags, ElementsAre("x", "y"));
  EXPECT_TRUE(got[0]->managed);
  EXPECT_EQ(got[0]->issuerKey, "acme");
}

TEST(Cache, MergingTagsLeavesEarlierCopiesAlone) {
  auto cache = NewCache(Opts());
  cache->cacheCertificate(Rec("h1", {"a.com"}, false, "", {"x"}));
  auto held = cache->getByHash("h1");  // as a handshake would hold it
  // The merge swaps in a new record, so held still points at the one with only x. Appending to the
  // shared record would fail the first expectation.
  cache->cacheCertificate(Rec("h1", {"a.com"}, false, "", {"y"}));
  EXPECT_THAT(held->Tags, ElementsAre("x"));
  EXPECT_THAT(cache->getByHash("h1")->Tags, ElementsAre("x", "y"));
}

TEST(Cache, EvictionKeepsTheCapacityAndSparesUnmanagedRecords) {
  // Every seed draws another position; the outcome must hold for all.
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    async::SeededRandom random(seed);
    {
      // Both old records are managed, so whether the draw is 0 or 1 the walk finds a victim where
      // it starts: 2 - 1 + 1 = 2 records, with exactly one old name gone.
      auto cache = NewCache(Opts(2), {.Random = &random});
      cache->cacheCertificate(Rec("m1", {"a.com"}, true));
      cache->cacheCertificate(Rec("m2", {"b.com"}, true));
      cache->cacheCertificate(Rec("new", {"c.com"}, true));
      EXPECT_EQ(cache->size(), 2u);
      EXPECT_EQ(cache->getAllMatchingCerts("c.com").size(), 1u);
      EXPECT_EQ(cache->getAllMatchingCerts("a.com").size() + cache->getAllMatchingCerts("b.com").size(), 1u);
    }
    {
      // The map's order is unspecified. If m comes first and the walk starts at u, it ends without
      // a victim and the size becomes 3; otherwise m goes and the size stays 2.
      auto cache = NewCache(Opts(2), {.Random = &random});
      cache->cacheCertificate(Rec("m", {"a.com"}, true));
      cache->cacheCertificate(Rec("u", {"b.com"}, false));
      cache->cacheCertificate(Rec("new", {"c.com"}, true));
      EXPECT_EQ(cache->getAllMatchingCerts("b.com").size(), 1u);  // never the unmanaged one
      const bool evicted = cache->getAllMatchingCerts("a.com").empty();
      EXPECT_EQ(cache->size(), evicted ? 2u : 3u);
    }
    {
      // The one cached record is unmanaged, so the limit of 1 gives way and the new record is
      // added anyway.
      auto cache = NewCache(Opts(1), {.Random = &random});
      cache->cacheCertificate(Rec("u", {"a.com"}, false));
      cache->cacheCertificate(Rec("new", {"b.com"}, true));
      EXPECT_EQ(cache->size(), 2u);
    }
  }
}

TEST(Cache, EvictionHappensOnlyAtCapacity) {
  async::SeededRandom random(1);
  auto cache = NewCache(Opts(3), {.Random = &random});
  cache->cacheCertificate(Rec("m1", {"a.com"}, true));
  cache->cacheCertificate(Rec("m2", {"b.com"}, true));
  // The check runs before the insert: the size is still 2 here, below 3, so nothing is evicted.
  cache->cacheCertificate(Rec("m3", {"c.com"}, true));
  EXPECT_EQ(cache->size(), 3u);
  // Unlimited: nothing goes.
  auto unlimited = NewCache(Opts(0));
  for (int i = 0; i < 50; ++i) unlimited->cacheCertificate(Rec("h" + std::to_string(i), {"x.com"}, true));
  EXPECT_EQ(unlimited->size(), 50u);
  EXPECT_EQ(unlimited->getAllMatchingCerts("x.com").size(), 50u);
}

// Results come in lookup order, the exact name first and then one more leading label replaced each
// time. sub.example.com tries itself, *.example.com, *.*.com and *.*.*, so "two" does not match;
// a.sub.example.com has four labels and reaches it as *.*.example.com.
TEST(Cache, WildcardLookups) {
  auto cache = NewCache(Opts());
  cache->cacheCertificate(Rec("exact", {"sub.example.com"}));
  cache->cacheCertificate(Rec("one", {"*.example.com"}));
  cache->cacheCertificate(Rec("two", {"*.*.example.com"}));
  cache->cacheCertificate(Rec("all", {"*.*.*"}));
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"sub.example.com", {"exact", "one", "all"}},
      {"a.sub.example.com", {"two"}},
      {"other.example.com", {"one", "all"}},
      {"example.com", {}},
      {"a.b.c", {"all"}},
      {"SUB.example.com", {"one", "all"}},  // the case asked for is kept: no exact match
  };
  for (const auto& c : cases) EXPECT_EQ(Hashes(cache->AllMatchingCertificates(c.name)), c.want) << c.name;
}

TEST(Cache, IndexFollowsInsertAndRemove) {
  auto cache = NewCache(Opts());
  cache->cacheCertificate(Rec("h1", {"example.com", "api.example.com"}));
  cache->cacheCertificate(Rec("h2", {"example.com"}));
  cache->cacheCertificate(Rec("dup", {"d.com", "d.com"}));
  EXPECT_THAT(Hashes(cache->getAllMatchingCerts("example.com")), ElementsAre("h1", "h2"));
  EXPECT_THAT(Hashes(cache->getAllMatchingCerts("d.com")), ElementsAre("dup", "dup"));

  // h1 shares example.com with h2, so only its own hash may leave that list, while api.example.com
  // loses its last one. dup was indexed twice under d.com, and both entries must go. The unknown
  // hash is skipped.
  cache->Remove({"h1", "dup", "not-cached"});
  EXPECT_TRUE(cache->getAllMatchingCerts("api.example.com").empty());
  EXPECT_THAT(Hashes(cache->getAllMatchingCerts("example.com")), ElementsAre("h2"));
  EXPECT_TRUE(cache->getAllMatchingCerts("d.com").empty());
  EXPECT_EQ(cache->size(), 1u);
  // A lookup of a removed name must not bring it back into the index.
  cache->Remove({"h2"});
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_TRUE(cache->AllMatchingCertificates("example.com").empty());
}

TEST(Cache, RemoveManaged) {
  auto fill = [] {
    auto cache = NewCache(Opts());
    cache->cacheCertificate(Rec("m-acme", {"a.com"}, true, "acme"));
    cache->cacheCertificate(Rec("m-other", {"a.com"}, true, "other"));
    cache->cacheCertificate(Rec("user", {"a.com"}, false));
    cache->cacheCertificate(Rec("wild", {"*.a.com"}, true, "acme"));
    return cache;
  };
  auto any = fill();
  any->RemoveManaged({{"a.com", ""}});
  EXPECT_THAT(Hashes(any->getAllMatchingCerts("a.com")), ElementsAre("user"));
  EXPECT_EQ(any->size(), 2u);  // the wildcard stays: only the exact subject counts

  auto one = fill();
  // The issuer key narrows the match: m-other fails the comparison and user is unmanaged, so only
  // m-acme goes.
  one->RemoveManaged({{"a.com", "acme"}});
  EXPECT_THAT(Hashes(one->getAllMatchingCerts("a.com")), UnorderedElementsAre("m-other", "user"));
}

TEST(Cache, ReplaceAndUpdateInPlace) {
  auto cache = NewCache(Opts());
  cache->cacheCertificate(Rec("old", {"a.com", "b.com"}, true));
  // The first argument is a fresh record, not the cached one: removal goes by its hash and names.
  // b.com belonged to old only, so it must vanish from the index.
  cache->replaceCertificate(Rec("old", {"a.com", "b.com"}), Rec("new", {"a.com"}, true));
  EXPECT_THAT(Hashes(cache->getAllMatchingCerts("a.com")), ElementsAre("new"));
  EXPECT_TRUE(cache->getAllMatchingCerts("b.com").empty());

  Certificate changed = *cache->getByHash("new");
  changed.Tags = {"t"};
  EXPECT_TRUE(cache->updateInPlace(changed));
  EXPECT_THAT(cache->getAllMatchingCerts("a.com")[0]->Tags, ElementsAre("t"));
  // The hash decides, not the name: a.com is indexed, but "gone" is not cached, so nothing is
  // stored and the size stays 1.
  EXPECT_FALSE(cache->updateInPlace(Rec("gone", {"a.com"})));
  EXPECT_EQ(cache->size(), 1u);
}

TEST(Cache, OptionDefaults) {
  auto cache = NewCache(Opts());
  // Both intervals are left at zero, so all three fallbacks apply. SetOptions takes its argument
  // by value, so o itself still holds -5 and the zeros afterwards.
  CacheOptions o = Opts(-5);
  cache->SetOptions(o);
  EXPECT_EQ(cache->options().Capacity, 0);
  EXPECT_EQ(cache->options().OCSPCheckInterval, std::chrono::hours(1));
  EXPECT_EQ(cache->options().RenewCheckInterval, std::chrono::minutes(10));
  EXPECT_EQ(cache->renewCheckInterval(), std::chrono::minutes(10));
  o.RenewCheckInterval = std::chrono::minutes(3);
  o.OCSPCheckInterval = std::chrono::minutes(4);
  o.Capacity = 7;
  cache->SetOptions(o);
  EXPECT_EQ(cache->renewCheckInterval(), std::chrono::minutes(3));
  EXPECT_EQ(cache->options().OCSPCheckInterval, std::chrono::minutes(4));
  EXPECT_EQ(cache->options().Capacity, 7);
}

// EXPECT_DEATH runs its statement in a child process, so the test itself survives. GoogleTest runs
// suites whose names end in DeathTest before the others, here ahead of tests that start threads.
TEST(CacheDeathTest, MissingConfigGetter) {
  EXPECT_DEATH(NewCache(CacheOptions{}), "cache must be initialized with a GetConfigForCert callback");
  auto cache = NewCache(Opts());
  EXPECT_DEATH(cache->SetOptions(CacheOptions{}), "cache must be initialized with a GetConfigForCert callback");
}

TEST(Cache, GetConfigChecksTheCache) {
  std::shared_ptr<Config> answer;
  CacheOptions o;
  // Capturing answer by reference lets the test walk one cache through getConfig's outcomes
  // without new options: getter error, missing cache, wrong cache, match.
  o.GetConfigForCert = [&](const Certificate&) -> Result<std::shared_ptr<Config>> {
    if (!answer) return Fail(Errorf("lookup failed"));
    return answer;
  };
  auto cache = NewCache(o);
  auto other = NewCache(o);
  const Certificate cert = Rec("h", {"a.com", "b.com"});

  auto err = cache->getConfig(cert);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "lookup failed");

  answer = std::make_shared<Config>();
  err = cache->getConfig(cert);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            fmt::format("config returned for certificate [a.com b.com] has nil cache; expected {} (this one)",
                        fmt::ptr(cache.get())));

  answer->certCache = other;
  err = cache->getConfig(cert);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            fmt::format("config returned for certificate [a.com b.com] is not nil and points to different cache; got "
                        "{}, expected {} (this one)",
                        fmt::ptr(other.get()), fmt::ptr(cache.get())));

  answer->certCache = cache;
  auto ok = cache->getConfig(cert);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, answer);
  answer->certCache = nullptr;  // no cycle left behind
}

TEST(Cache, GetConfigWithoutConfiguration) {
  auto cache = NewCache(Opts());
  // A getter that succeeds with null is a different case from one that fails, and gets its own
  // message.
  auto got = cache->getConfig(Rec("h", {"a.com", "b.com"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no configuration associated with certificate: [a.com b.com];");
}

TEST(Cache, StopEndsTheMaintenanceLoopOnce) {
  std::atomic<int> runs{0};
  std::atomic<bool> saw_stop{false};
  auto cache = NewCache(Opts(), {.Maintain = [&](Cache& c, int restarts) {
                                   EXPECT_EQ(restarts, 0);
                                   ++runs;
                                   // waitStop returns false after each 10 seconds until Stop sets
                                   // the flag, which wakes it. Stop joins the thread, so saw_stop
                                   // is certain to be set when it returns.
                                   while (!c.waitStop(std::chrono::seconds(10))) {
                                   }
                                   saw_stop = true;
                                 }});
  cache->Stop();
  EXPECT_TRUE(saw_stop);
  cache->Stop();  // idempotent
  EXPECT_EQ(runs, 1);
  // Still usable after Stop.
  cache->cacheCertificate(Rec("h", {"a.com"}));
  EXPECT_EQ(cache->size(), 1u);
}

TEST(Cache, StopReturnsWhenTheLoopEndedByItself) {
  // A finished std::thread remains joinable, so Stop still joins it. The sleep makes it likely
  // that the thread has ended by then, but the outcome does not depend on it.
  auto cache = NewCache(Opts(), {.Maintain = [](Cache&, int) {}});
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cache->Stop();
  EXPECT_TRUE(cache->stopping());
}

TEST(Cache, ConcurrentReadersAndWriters) {
  async::SeededRandom random(3);
  auto cache = NewCache(Opts(8), {.Random = &random});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // The returned pointers keep each record alive while the writer evicts or removes it.
      for (const auto& c : cache->AllMatchingCertificates("x.a.com")) EXPECT_FALSE(c->hash.empty());
    }
  });
  // Even numbers are managed and can be evicted, odd ones cannot, so the cache outgrows its limit
  // of 8. Of the 250 unmanaged records, Remove takes 35 (h11, h25 and so on to h487) and 215 stay,
  // so the final check bounds the size by the number of inserts instead.
  for (int i = 0; i < 500; ++i) {
    cache->cacheCertificate(Rec("h" + std::to_string(i), {"x.a.com", "*.a.com"}, i % 2 == 0));
    if (i % 7 == 0) cache->Remove({"h" + std::to_string(i - 3)});
  }
  done = true;
  reader.join();
  EXPECT_LE(cache->size(), 500u);
}

}  // namespace
}  // namespace orvak::tolvane
