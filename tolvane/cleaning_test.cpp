#include "tolvane/cleaning.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/time_text.h"
#include "tolvane/cache.h"
#include "tolvane/certs_testing.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/manage_fixtures_test.h"
#include "tolvane/ocsp.h"
#include "tolvane/ocsp_fixtures_test.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::TempDir;

// Quick to take and to hand on, but never stale within a test: a holder
// whose refresher a busy machine starves must not look gone.
constexpr LockTiming kFastLocks{50ms, 60s, 10ms, 10ms};

class CleaningTest : public ::testing::Test {
 protected:
  // A certificate for `name` that expired `ago` before the clock's now.
  void StoreExpired(const std::string& issuer, const std::string& name, nanoseconds ago) {
    const auto end = clock.Now() - ago;
    testing::CertPEM pem = testing::MakeCert({.cn = name, .dns = {name}, .not_before = end - hours(24 * 90),
                                              .not_after = end - 1s});
    const Context& ctx = BackgroundContext();
    ASSERT_FALSE(files->Store(ctx, StorageKeys.SiteCert(issuer, name), pem.cert));
    ASSERT_FALSE(files->Store(ctx, StorageKeys.SitePrivateKey(issuer, name), pem.key));
    ASSERT_FALSE(files->Store(ctx, StorageKeys.SiteMeta(issuer, name), "{}"));
  }
  bool Has(const std::string& key) { return files->Exists(BackgroundContext(), key); }
  StorageCleaningOptions Opts(nanoseconds interval = 24h) {
    return {.Logger = log,
            .InstanceID = "instance-one",
            .Interval = interval,
            .CleanOCSPStaples = true,
            .CleanExpiredCerts = true,
            .ExpiredGracePeriod = hours(24 * 14),
            .Clock = &clock};
  }

  TempDir dir;
  async::FakeClock clock{system_clock::from_time_t(system_clock::to_time_t(system_clock::now()))};
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FileStorage> files = std::make_shared<FileStorage>(dir.path(), kFastLocks);
  std::shared_ptr<Storage> storage = files;
};

TEST_F(CleaningTest, ExpiredCertificatesGoAfterTheGracePeriodWithTheirKeyMetadataAndFolder) {
  StoreExpired("ca", "young.example", hours(24 * 13));
  StoreExpired("ca", "old.example", hours(24 * 14));
  // A site that holds only a moved-aside key stays.
  ASSERT_FALSE(files->Store(BackgroundContext(), StorageKeys.SitePrivateKey("ca", "kept.example") + ".compromised", "k"));

  ASSERT_FALSE(CleanStorage(BackgroundContext(), storage, Opts()));
  EXPECT_TRUE(Has(StorageKeys.SiteCert("ca", "young.example")));
  for (const std::string& key : {StorageKeys.SiteCert("ca", "old.example"), StorageKeys.SitePrivateKey("ca", "old.example"),
                                 StorageKeys.SiteMeta("ca", "old.example"),
                                 StorageKeys.CertsSitePrefix("ca", "old.example")}) {
    EXPECT_FALSE(Has(key)) << key;
  }
  EXPECT_TRUE(Has(StorageKeys.CertsSitePrefix("ca", "kept.example")));
  EXPECT_EQ(log->WithMessage("deleting asset because resource expired").size(), 3u);
  EXPECT_EQ(log->WithMessage("deleting site folder because key is empty").size(), 1u);

  // The record of the run: compact, with the instance.
  auto record = files->Load(BackgroundContext(), "last_clean.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, "{\"tls\":{\"timestamp\":\"" + FormatRFC3339NanoUTC(clock.Now()) +
                         "\",\"instance_id\":\"instance-one\"}}");
}

TEST_F(CleaningTest, ARecentRunRecordSkipsCleaningAndIsNotRewritten) {
  ASSERT_FALSE(CleanStorage(BackgroundContext(), storage, Opts()));
  const std::string first = *files->Load(BackgroundContext(), "last_clean.json");
  StoreExpired("ca", "old.example", hours(24 * 30));
  clock.Advance(3h);
  // Another instance sharing the storage, with its own identifier.
  StorageCleaningOptions other = Opts();
  other.InstanceID = "instance-two";
  ASSERT_FALSE(CleanStorage(BackgroundContext(), storage, other));
  EXPECT_TRUE(Has(StorageKeys.SiteCert("ca", "old.example")));
  EXPECT_EQ(*files->Load(BackgroundContext(), "last_clean.json"), first);
  const auto skipped = log->WithMessage("storage cleaning happened too recently; skipping for now");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Field("instance"), "instance-one");
  // With no interval the record is not read, and still written.
  ASSERT_FALSE(CleanStorage(BackgroundContext(), storage, Opts(0ns)));
  EXPECT_FALSE(Has(StorageKeys.SiteCert("ca", "old.example")));
  EXPECT_NE(*files->Load(BackgroundContext(), "last_clean.json"), first);
}

TEST_F(CleaningTest, AGarbageCertificateEndsTheSweepButTheRunIsRecorded) {
  ASSERT_FALSE(files->Store(BackgroundContext(), StorageKeys.SiteCert("ca", "bad.example"), "garbage"));
  ASSERT_FALSE(CleanStorage(BackgroundContext(), storage, Opts()));
  const auto err = log->WithMessage("deleting expired certificates staples");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].Field("error"), "certificate file " + StorageKeys.SiteCert("ca", "bad.example") +
                                       " does not contain PEM-encoded certificate");
  EXPECT_TRUE(Has("last_clean.json"));
  // A record that does not decode fails the run before anything is cleaned.
  ASSERT_FALSE(files->Store(BackgroundContext(), "last_clean.json", "{not json"));
  Error bad = CleanStorage(BackgroundContext(), storage, Opts());
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.message(), ::testing::StartsWith("decoding last clean data: "));
}

TEST_F(CleaningTest, StaplesThatExpiredOrDoNotParseGo) {
  testing::OCSPIssuer ca;
  auto leaf = ca.Issue("s.example", clock.Now() - 1h, clock.Now() + hours(24 * 30));
  const Context& ctx = BackgroundContext();
  ASSERT_FALSE(files->Store(ctx, "ocsp/fresh", ca.Response(leaf, kOCSPGood, clock.Now() - 1h, clock.Now() + 1h)));
  ASSERT_FALSE(files->Store(ctx, "ocsp/stale", ca.Response(leaf, kOCSPGood, clock.Now() - 3h, clock.Now() - 1h)));
  ASSERT_FALSE(files->Store(ctx, "ocsp/corrupt", "not a response"));
  ASSERT_FALSE(CleanStorage(ctx, storage, Opts()));
  EXPECT_TRUE(Has("ocsp/fresh"));
  EXPECT_FALSE(Has("ocsp/stale"));
  EXPECT_FALSE(Has("ocsp/corrupt"));
}

TEST_F(CleaningTest, TwoInstancesSharingStorageCleanOneAtATime) {
  for (int i = 0; i < 20; ++i) StoreExpired("ca", fmt::format("s{}.example", i), hours(24 * 30));
  std::atomic<int> errors{0};
  std::vector<std::thread> instances;
  for (const char* id : {"a", "b"}) {
    instances.emplace_back([&, id] {
      StorageCleaningOptions o = Opts();
      o.InstanceID = id;
      if (CleanStorage(BackgroundContext(), storage, o)) ++errors;
    });
  }
  for (auto& t : instances) t.join();
  EXPECT_EQ(errors, 0);
  // One cleaned, the other found its record and skipped.
  EXPECT_EQ(log->WithMessage("cleaning storage unit").size(), 1u);
  EXPECT_EQ(log->WithMessage("storage cleaning happened too recently; skipping for now").size(), 1u);
  EXPECT_EQ(log->WithMessage("deleting site folder because key is empty").size(), 20u);
  EXPECT_TRUE(log->WithMessage("could not clean up asset related to expired certificate").empty());
}

// Forced renewal of managed certificates.
class ForceRenewTest : public ::testing::Test {
 protected:
  ForceRenewTest() {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
    cache = NewCache(o, {.Clock = &clock});
    Config c;
    c.Issuers = std::vector<std::shared_ptr<Issuer>>{ca};
    c.Storage = files;
    c.Logger = log;
    c.retryClock = &waits;
    c.ReusePrivateKeys = true;
    cfg = New(cache, std::move(c));
  }
  ~ForceRenewTest() override { cache->Stop(); }
  // The cached record with a staple that says revoked for `reason`.
  Certificate Revoked(int reason) {
    Certificate c = *cache->getAllMatchingCerts("r.example").at(0);
    auto resp = std::make_shared<OCSPResponse>();
    resp->Status = kOCSPRevoked;
    resp->RevocationReason = reason;
    c.ocsp = resp;
    return c;
  }
  std::string StoredKey() { return *files->Load(BackgroundContext(), StorageKeys.SitePrivateKey("ca-one", "r.example")); }

  TempDir dir;
  async::FakeClock clock{system_clock::from_time_t(system_clock::to_time_t(system_clock::now()))};
  testing::FakeWaitClock waits{true};
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FileStorage> files = std::make_shared<FileStorage>(dir.path(), kFastLocks);
  std::shared_ptr<testing::TestCA> ca = std::make_shared<testing::TestCA>("ca-one", clock);
  std::shared_ptr<Cache> cache;
  std::shared_ptr<Config> cfg;
};

TEST_F(ForceRenewTest, KeyCompromiseMovesTheKeyAsideAndObtainsAnew) {
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"r.example"}));
  const std::string oldKey = StoredKey();
  auto renewed = cfg->forceRenew(BackgroundContext(), *log, Revoked(1));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(*files->Load(BackgroundContext(), StorageKeys.SitePrivateKey("ca-one", "r.example") + ".compromised"), oldKey);
  EXPECT_NE(StoredKey(), oldKey);  // never reused, even with ReusePrivateKeys
  EXPECT_EQ(ca->Calls(), 2);
  EXPECT_EQ(log->WithMessage("removed certificate's compromised private key from use").size(), 1u);
  ASSERT_EQ(cache->getAllMatchingCerts("r.example").size(), 1u);
  EXPECT_EQ(cache->getAllMatchingCerts("r.example")[0]->hash, (*renewed)->hash);
}

TEST_F(ForceRenewTest, OtherReasonsRenewByForceKeepingTheKey) {
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"r.example"}));
  const std::string oldKey = StoredKey();
  auto renewed = cfg->forceRenew(BackgroundContext(), *log, Revoked(4));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(StoredKey(), oldKey);
  EXPECT_EQ(ca->Calls(), 2);
  EXPECT_EQ(log->WithMessage("OCSP status for managed certificate is REVOKED; attempting to replace with new certificate")
                .size(),
            1u);
}

TEST_F(ForceRenewTest, AFailedReplacementDropsOnlyARevokedCertificate) {
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"r.example"}));
  ca->hook = [](int, const Context&) { return ErrNoRetry(Errorf("CA refuses")); };
  Certificate notRevoked = *cache->getAllMatchingCerts("r.example").at(0);
  auto kept = cfg->forceRenew(BackgroundContext(), *log, notRevoked);
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().message(), HasSubstr("unable to forcefully get new certificate for [r.example]: "));
  EXPECT_EQ(cache->getAllMatchingCerts("r.example").size(), 1u);
  auto dropped = cfg->forceRenew(BackgroundContext(), *log, Revoked(4));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(cache->getAllMatchingCerts("r.example").empty());
}

}  // namespace
}  // namespace orvak::tolvane
