#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/certs_testing.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/keys.h"
#include "tolvane/resource.h"
#include "tolvane/resource_fixtures_test.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using testing::CertTemplate;
using testing::KeyedIssuer;
using testing::MakeCert;
using testing::MemStorage;
using testing::RecordingLogger;

struct ManagedFixture : ::testing::Test {
  ManagedFixture() {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
    cache = NewCache(o, {.Clock = &clock});
    cfg = New(cache, {.OnEvent =
                          [this](const Context&, std::string_view name, const EventData& data) {
                            events.emplace_back(std::string(name), data);
                            return Error();
                          },
                      .Issuers = std::vector<std::shared_ptr<Issuer>>{issuer},
                      .Storage = storage,
                      .SubjectTransformer =
                          [](const Context&, std::string_view name) {
                            return name == "alias.example" ? std::string("site.example") : std::string(name);
                          },
                      .Logger = log});
  }

  // Stores a certificate for site.example as the issuer would have.
  testing::CertPEM Store(CertTemplate tmpl, std::string issuerData) {
    auto pem = MakeCert(tmpl);
    CertificateResource res{.SANs = {"site.example"},
                            .CertificatePEM = pem.cert,
                            .PrivateKeyPEM = pem.key,
                            .IssuerData = std::move(issuerData)};
    EXPECT_FALSE(saveCertResource(*cfg, BackgroundContext(), *issuer, res));
    return pem;
  }

  static std::string ACMEData(Time selected) {
    bexor::acme::Certificate c{.URL = "https://ca.example/cert/1"};
    c.RenewalInfo.emplace();
    c.RenewalInfo->SuggestedWindow = {selected - hours(1), selected + hours(1)};
    c.RenewalInfo->SelectedTime = selected;
    return *bexor::acme::EncodeCertificate(c);
  }

  async::FakeClock clock{system_clock::from_time_t(system_clock::to_time_t(system_clock::now()))};
  std::shared_ptr<KeyedIssuer> issuer = std::make_shared<KeyedIssuer>("acme-test");
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::vector<std::pair<std::string, EventData>> events;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<Config> cfg;
};

TEST_F(ManagedFixture, CachedFromStorageWithIssuerAndRenewalInformation) {
  const Time selected = clock.Now() + hours(24 * 50);
  auto pem = Store({.cn = "site.example", .dns = {"site.example"}}, ACMEData(selected));

  auto got = cfg->CacheManagedCertificate(BackgroundContext(), "alias.example");
  ASSERT_TRUE(got) << got.error();
  const Certificate& rec = **got;
  EXPECT_TRUE(rec.managed);
  EXPECT_EQ(rec.issuerKey, "acme-test");
  EXPECT_THAT(rec.Names, ElementsAre("site.example"));
  auto pair = X509KeyPair(pem.cert, pem.key);
  ASSERT_TRUE(pair);
  EXPECT_EQ(rec.hash, hashCertificateChain(pair->Chain));
  EXPECT_EQ(rec.ari.SelectedTime, selected);
  EXPECT_EQ(rec.ari.SuggestedWindow.Start, selected - hours(1));

  auto cached = cache->getAllMatchingCerts("site.example");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]->hash, rec.hash);
  EXPECT_TRUE(cached[0]->managed);

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "cached_managed_cert");
  ASSERT_EQ(events[0].second.at("sans").array().size(), 1u);
  EXPECT_EQ(events[0].second.at("sans").array()[0].AsString(), "site.example");
  // No key material in the logs.
  EXPECT_EQ(log->AllText().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ManagedFixture, OtherIssuerDataLoadsWithoutRenewalInformation) {
  Store({.cn = "site.example"}, "\"just a string\"");
  auto got = cfg->CacheManagedCertificate(BackgroundContext(), "site.example");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)->ari, bexor::acme::RenewalInfo{});
  EXPECT_TRUE((*got)->managed);
}

TEST_F(ManagedFixture, MissingResourceCachesNothing) {
  auto got = cfg->CacheManagedCertificate(BackgroundContext(), "site.example");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(fs::kNotExist)) << got.error();
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_TRUE(events.empty());
}

TEST_F(ManagedFixture, ReloadReplacesAndAFailedReloadKeepsTheOldRecord) {
  Store({.cn = "site.example", .serial = 1}, "");
  auto first = cfg->CacheManagedCertificate(BackgroundContext(), "site.example");
  ASSERT_TRUE(first);

  Store({.cn = "site.example", .serial = 2}, "");  // renewed, by us or another process
  auto second = cfg->reloadManagedCertificate(BackgroundContext(), **first);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->hash, (*first)->hash);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->getAllMatchingCerts("site.example")[0]->hash, (*second)->hash);
  EXPECT_EQ(log->WithMessage("reloading managed certificate").size(), 1u);

  storage->values.clear();
  auto failed = cfg->reloadManagedCertificate(BackgroundContext(), **second);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("loading managed certificate for [site.example] from storage: "))
      << failed.error();
  EXPECT_TRUE(failed.error().Is(fs::kNotExist));
  EXPECT_EQ(cache->getAllMatchingCerts("site.example")[0]->hash, (*second)->hash);
}

TEST_F(ManagedFixture, StoredCopyRenewalCheck) {
  Certificate cached;
  cached.Names = {"site.example"};
  struct Case {
    const char* name;
    std::function<void()> store;
    bool want;
  } cases[] = {
      {"fresh copy", [&] { Store({.cn = "site.example", .not_before = clock.Now() - hours(1)}, ""); }, false},
      {"copy in its renewal window",
       [&] {
         Store({.cn = "site.example", .not_before = clock.Now() - hours(24 * 80), .not_after = clock.Now() + hours(24)},
               "");
       },
       true},
      {"copy whose renewal time has come",
       [&] { Store({.cn = "site.example", .not_before = clock.Now() - hours(1)}, ACMEData(clock.Now())); }, true},
      {"chain that does not parse",
       [&] {
         Store({.cn = "site.example"}, "");
         storage->values[StorageKeys.SiteCert("acme-test", "site.example")] = "not a certificate";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.store();
    auto due = cfg->managedCertInStorageNeedsRenewal(BackgroundContext(), cached);
    ASSERT_TRUE(due) << due.error();
    EXPECT_EQ(*due, c.want);
  }
  storage->values.clear();
  EXPECT_FALSE(cfg->managedCertInStorageNeedsRenewal(BackgroundContext(), cached));
}

}  // namespace
}  // namespace orvak::tolvane
