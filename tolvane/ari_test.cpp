#include "tolvane/ari.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane/cache.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/manage_fixtures_test.h"
#include "tolvane/resource.h"
#include "tolvane/resource_fixtures_test.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::TempDir;
using bexor::acme::RenewalInfo;

// Quick to take and to hand on, but never stale within a test: a holder
// whose refresher a busy machine starves must not look gone.
constexpr LockTiming kFastLocks{50ms, 60s, 10ms, 10ms};

// A CA that answers renewal-information questions as told.
class ARICA final : public testing::TestCA, public RenewalInfoGetter {
 public:
  using TestCA::TestCA;
  Result<RenewalInfo> GetRenewalInfo(const Context&, const Certificate&) override {
    ++asked;
    if (beforeAnswer) beforeAnswer();
    if (fail) return Fail(fail);
    return answer;
  }
  std::atomic<int> asked{0};
  RenewalInfo answer;
  Error fail;
  std::function<void()> beforeAnswer;
};

class ARITest : public ::testing::Test {
 protected:
  ARITest() {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
    cache = NewCache(o, {.Clock = &clock});
    Config c;
    c.Issuers = std::vector<std::shared_ptr<Issuer>>{ca};
    c.Storage = files;
    c.Logger = log;
    c.retryClock = &waits;
    cfg = New(cache, std::move(c));
    EXPECT_FALSE(cfg->ManageSync(BackgroundContext(), {"a.example"}));
    // The cached record and its stored metadata share the first answer.
    first.SuggestedWindow = {t(24 * 60), t(24 * 61)};
    first.SelectedTime = t(24 * 60 + 5);
    first.UniqueIdentifier = "aaa.bbb";
    first.RetryAfter = t(6);
    Certificate c0 = *Cached();
    c0.ari = first;
    EXPECT_TRUE(cache->updateInPlace(c0));
    StoreARI(first);
  }
  ~ARITest() override { cache->Stop(); }

  bexor::acme::Time t(int hours) const { return clock.Now() + std::chrono::hours(hours); }
  std::shared_ptr<const Certificate> Cached() const { return cache->getAllMatchingCerts("a.example").at(0); }
  std::string MetaKey() const { return StorageKeys.SiteMeta("ca-one", "a.example"); }
  void StoreARI(const std::optional<RenewalInfo>& ari) {
    bexor::acme::Certificate acme;
    acme.URL = "https://ca.example/cert/1";
    acme.RenewalInfo = ari;
    CertificateResource res;
    res.SANs = {"a.example"};
    res.IssuerData = *bexor::acme::EncodeCertificate(acme);
    ASSERT_FALSE(files->Store(BackgroundContext(), MetaKey(), *encodeCertResourceMeta(res)));
  }
  std::optional<RenewalInfo> StoredARI() {
    auto meta = loadStoredACMECertificateMetadata(*cfg, BackgroundContext(), *Cached());
    EXPECT_TRUE(meta) << meta.error();
    return meta ? meta->RenewalInfo : std::nullopt;
  }
  Config::ARIUpdate Update() { return cfg->updateARI(BackgroundContext(), *Cached(), *log); }

  TempDir dir;
  async::FakeClock clock{system_clock::from_time_t(system_clock::to_time_t(system_clock::now()))};
  testing::FakeWaitClock waits{true};
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FileStorage> files = std::make_shared<FileStorage>(dir.path(), kFastLocks);
  std::shared_ptr<ARICA> ca = std::make_shared<ARICA>("ca-one", clock);
  std::shared_ptr<Cache> cache;
  std::shared_ptr<Config> cfg;
  RenewalInfo first;
};

TEST_F(ARITest, TheSameWindowKeepsTheSelectedTimeAndStoresTheNewRetryAfter) {
  ca->answer = first;
  ca->answer.SelectedTime = t(24 * 60 + 20);
  ca->answer.RetryAfter = t(12);
  auto up = Update();
  ASSERT_FALSE(up.err) << up.err;
  EXPECT_FALSE(up.changed);
  EXPECT_EQ(up.updated->ari.SelectedTime, first.SelectedTime);
  EXPECT_EQ(Cached()->ari.RetryAfter, t(12));
  EXPECT_EQ(StoredARI()->RetryAfter, t(12));
  EXPECT_EQ(StoredARI()->SelectedTime, first.SelectedTime);
  EXPECT_TRUE(log->WithMessage("ARI window or selected renewal time changed").empty());
  EXPECT_EQ(log->WithMessage("updated and stored ACME renewal information").size(), 1u);
}

TEST_F(ARITest, AMovedWindowTakesItsSelectedTimeAndIsReportedChanged) {
  ca->answer.SuggestedWindow = {t(1), t(2)};
  ca->answer.SelectedTime = t(1);
  ca->answer.RetryAfter = t(6);
  auto up = Update();
  ASSERT_FALSE(up.err) << up.err;
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(Cached()->ari.SelectedTime, t(1));
  EXPECT_EQ(StoredARI()->SuggestedWindow.Start, t(1));
  EXPECT_EQ(log->WithMessage("ARI window or selected renewal time changed").size(), 1u);
  // The renewal rule now follows the new window.
  clock.Advance(90min);
  EXPECT_TRUE(Cached()->NeedsRenewal(*cfg));
}

TEST_F(ARITest, NewerInformationInStorageIsAdoptedWithoutAskingTheCA) {
  RenewalInfo other = first;
  other.RetryAfter = t(9);
  other.SuggestedWindow = {t(24 * 10), t(24 * 11)};
  StoreARI(other);
  auto up = Update();
  ASSERT_FALSE(up.err) << up.err;
  EXPECT_EQ(ca->asked, 0);
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(Cached()->ari.SuggestedWindow.Start, t(24 * 10));
  EXPECT_EQ(log->WithMessage("reloaded ARI with newer one in storage").size(), 1u);

  // Stored information without a retry time is never adopted.
  RenewalInfo noRetry = other;
  noRetry.RetryAfter.reset();
  noRetry.SuggestedWindow = {t(24 * 20), t(24 * 21)};
  StoreARI(noRetry);
  ca->answer = Cached()->ari;
  up = Update();
  EXPECT_EQ(ca->asked, 1);
  EXPECT_EQ(Cached()->ari.SuggestedWindow.Start, t(24 * 10));
}

TEST_F(ARITest, FailuresLeaveStorageAsItWas) {
  const std::string before = *files->Load(BackgroundContext(), MetaKey());
  // No configured issuer has the certificate's key.
  Certificate foreign = *Cached();
  foreign.issuerKey = "another-ca";
  auto up = cfg->updateARI(BackgroundContext(), foreign, *log);
  ASSERT_TRUE(up.err);
  EXPECT_THAT(up.err.message(), HasSubstr("could not fully update ACME renewal info"));
  EXPECT_FALSE(up.changed);
  EXPECT_EQ(ca->asked, 0);

  // The certificate leaves the cache while the CA answers.
  ca->answer.SuggestedWindow = {t(1), t(2)};
  ca->beforeAnswer = [&] { cache->Remove({Cached()->hash}); };
  auto gone = Update();
  ASSERT_FALSE(gone.err) << gone.err;
  EXPECT_EQ(gone.updated->ari.SuggestedWindow.Start, t(1));
  EXPECT_EQ(*files->Load(BackgroundContext(), MetaKey()), before);
  EXPECT_EQ(log->WithMessage("obtained ARI update, but certificate no longer in cache; ARI update will be returned to "
                             "caller, but not stored")
                .size(),
            1u);
}

TEST_F(ARITest, AnotherHolderOfTheLockMeansNoChange) {
  auto other = std::make_shared<FileStorage>(dir.path(), kFastLocks);
  ASSERT_FALSE(other->Lock(BackgroundContext(), "ari_aaa.bbb"));
  auto up = Update();
  EXPECT_FALSE(up.err);
  EXPECT_FALSE(up.changed);
  EXPECT_EQ(ca->asked, 0);
  EXPECT_EQ(log->WithMessage("attempted to obtain ARI lock but it was already taken").size(), 1u);
  ASSERT_FALSE(other->Unlock(BackgroundContext(), "ari_aaa.bbb"));
}

}  // namespace
}  // namespace orvak::tolvane
