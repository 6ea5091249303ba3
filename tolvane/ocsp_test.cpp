#include "tolvane/ocsp.h"

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane/cache.h"
#include "tolvane/filestorage.h"
#include "tolvane/keys.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/ocsp_fixtures_test.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/storage.h"
#include "tolvane/stub_http_test.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::OCSPIssuer;
using testing::OCSPLeaf;
using testing::RecordingLogger;
using testing::StubHTTP;
using testing::TempDir;

// Quick to take and to hand on, but never stale within a test: a holder
// whose refresher a busy machine starves must not look gone.
constexpr LockTiming kFastLocks{50ms, 60s, 10ms, 10ms};

TEST(FreshOCSP, HalfTheValidityCutAtTheRespondersExpiry) {
  const Time t0 = system_clock::from_time_t(1'700'000'000);
  struct Case {
    const char* label;
    Time next;
    std::optional<Time> responderNotAfter;
    nanoseconds at;
    bool fresh;
  };
  const Case cases[] = {
      {"four days, early", t0 + 96h, std::nullopt, 47h + 59min, true},
      {"four days, half way", t0 + 96h, std::nullopt, 48h, false},
      {"responder expires after a day", t0 + 96h, t0 + 24h, 11h + 59min, true},
      {"responder expires after a day, half way", t0 + 96h, t0 + 24h, 12h, false},
      {"no next update", Time{}, std::nullopt, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OCSPResponse r;
    r.ThisUpdate = t0;
    r.NextUpdate = c.next;
    r.ResponderNotAfter = c.responderNotAfter;
    EXPECT_EQ(freshOCSP(r, t0 + c.at), c.fresh);
  }
}

class StapleTest : public ::testing::Test {
 protected:
  StapleTest()
      : responder([this](const std::string& target) -> StubHTTP::Reply {
          if (target == "/issuer.der") return {200, "", ca.CertDER()};
          if (target == "/issuer.pem") return {200, "", ca.CertPEM()};
          ++asked;
          std::lock_guard lock(mu);
          auto it = answers.find(target);
          return {200, "", it == answers.end() ? answer : it->second};
        }) {}

  // A record of a leaf naming the stub as responder, with the issuer in
  // its chain unless `leafOnly`.
  Certificate Record(const OCSPLeaf& leaf, bool leafOnly = false) {
    auto cert = makeCertificate(leafOnly ? leaf.certPEM : leaf.certPEM + ca.CertPEM(), leaf.keyPEM);
    EXPECT_TRUE(cert) << cert.error();
    return *cert;
  }
  OCSPLeaf Leaf(const std::string& issuerPath = "") {
    return ca.Issue("s.example", now - 24h, now + hours(24 * 30), responder.Base() + "/ocsp",
                    issuerPath.empty() ? "" : responder.Base() + issuerPath);
  }
  void Answer(std::string der) {
    std::lock_guard lock(mu);
    answer = std::move(der);
  }

  Time now = system_clock::now();
  OCSPIssuer ca;
  std::mutex mu;
  std::string answer;
  std::map<std::string, std::string> answers;  // by target, before `answer`
  std::atomic<int> asked{0};
  StubHTTP responder;
  TempDir dir;
  std::shared_ptr<Storage> storage = std::make_shared<FileStorage>(dir.path(), kFastLocks);
};

TEST_F(StapleTest, AGoodResponseIsStapledStoredAndReusedWhileFresh) {
  OCSPLeaf leaf = Leaf();
  const std::string good = ca.Response(leaf, kOCSPGood, now - 1h, now + 96h);
  Answer(good);
  Certificate cert = Record(leaf);
  ASSERT_FALSE(stapleOCSP(BackgroundContext(), {}, storage, cert, ""));
  EXPECT_EQ(cert.OCSPStaple, good);
  ASSERT_TRUE(cert.ocsp);
  EXPECT_EQ(cert.ocsp->Status, kOCSPGood);
  EXPECT_EQ(asked, 1);
  std::string bundle = leaf.certPEM + ca.CertPEM();
  const std::string key = StorageKeys.OCSPStaple(cert, bundle);
  EXPECT_THAT(key, ::testing::StartsWith("ocsp/s.example-"));
  EXPECT_EQ(*storage->Load(BackgroundContext(), key), good);

  // A restart: the stored staple serves without asking.
  Certificate again = Record(leaf);
  ASSERT_FALSE(stapleOCSP(BackgroundContext(), {}, storage, again, ""));
  EXPECT_EQ(again.OCSPStaple, good);
  EXPECT_EQ(asked, 1);

  // A corrupt stored staple is replaced by a fresh answer.
  ASSERT_FALSE(storage->Store(BackgroundContext(), key, "garbage"));
  Certificate third = Record(leaf);
  ASSERT_FALSE(stapleOCSP(BackgroundContext(), {}, storage, third, ""));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(*storage->Load(BackgroundContext(), key), good);
}

TEST_F(StapleTest, ARevokedResponseIsAttachedButNeitherStapledNorStored) {
  OCSPLeaf leaf = Leaf();
  Answer(ca.Response(leaf, kOCSPRevoked, now - 1h, now + 96h, 1, now - 2h));
  Certificate cert = Record(leaf);
  cert.OCSPStaple = "earlier";
  ASSERT_FALSE(stapleOCSP(BackgroundContext(), {}, storage, cert, ""));
  ASSERT_TRUE(cert.ocsp);
  EXPECT_EQ(cert.ocsp->Status, kOCSPRevoked);
  EXPECT_EQ(cert.ocsp->RevocationReason, 1);
  EXPECT_EQ(cert.OCSPStaple, "earlier");
  EXPECT_FALSE(storage->List(BackgroundContext(), "ocsp", false));
}

TEST_F(StapleTest, ALeafAloneGetsItsIssuerDownloadedAsDER) {
  OCSPLeaf der = Leaf("/issuer.der");
  Answer(ca.Response(der, kOCSPGood, now - 1h, now + 96h));
  Certificate cert = Record(der, true);
  ASSERT_FALSE(stapleOCSP(BackgroundContext(), {}, storage, cert, "")) << "DER issuer";
  EXPECT_FALSE(cert.OCSPStaple.empty());

  OCSPLeaf pem = Leaf("/issuer.pem");
  auto got = getOCSPForCert({}, pem.certPEM);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("parsing issuer certificate: "));
  OCSPLeaf none = Leaf();
  got = getOCSPForCert({}, none.certPEM);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no URL to issuing certificate");
}

TEST_F(StapleTest, RefusalsAndSilences) {
  OCSPLeaf leaf = Leaf();
  Certificate cert = Record(leaf);
  // An override that disables the responder.
  OCSPConfig off;
  off.ResponderOverrides[responder.Base() + "/ocsp"] = "";
  Error err = stapleOCSP(BackgroundContext(), off, storage, cert, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no OCSP stapling for [s.example]: override disables querying OCSP responder: " +
                               responder.Base() + "/ocsp");
  // A response valid beyond the certificate is refused; the record stays.
  Answer(ca.Response(leaf, kOCSPGood, now - 1h, now + hours(24 * 40)));
  err = stapleOCSP(BackgroundContext(), {}, storage, cert, "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("invalid: OCSP response for [s.example] valid after certificate "
                                                   "expiration ("));
  EXPECT_FALSE(cert.ocsp);
  // Disabled stapling asks nobody.
  const int before = asked;
  EXPECT_FALSE(stapleOCSP(BackgroundContext(), {.DisableStapling = true}, storage, cert, ""));
  EXPECT_EQ(asked, before);
  // A certificate of six days without a responder: no staple, no error. A
  // longer one reports the missing responder by its kind.
  OCSPLeaf shortLived = ca.Issue("short.example", now - 1h, now + hours(24 * 6) - 1h);
  Certificate shortCert = Record(shortLived);
  EXPECT_FALSE(stapleOCSP(BackgroundContext(), {}, storage, shortCert, ""));
  EXPECT_FALSE(shortCert.ocsp);
  OCSPLeaf longLived = ca.Issue("long.example", now - 1h, now + hours(24 * 30));
  Certificate longCert = Record(longLived);
  err = stapleOCSP(BackgroundContext(), {}, storage, longCert, "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kErrNoOCSPServerSpecified));
}

// With HTTPProxy set, the issuer download and the OCSP request go to the
// proxy it names for each URL; its error fails the request.
TEST_F(StapleTest, HTTPProxyCarriesResponderTraffic) {
  OCSPLeaf leaf = ca.Issue("p.example", now - 24h, now + hours(24 * 30), "http://ocsp.invalid/ocsp",
                           "http://ocsp.invalid/issuer.der");
  const std::string good = ca.Response(leaf, kOCSPGood, now - 1h, now + 96h);
  {
    std::lock_guard lock(mu);
    answers["http://ocsp.invalid/issuer.der"] = ca.CertDER();
    answers["http://ocsp.invalid/ocsp"] = good;
  }
  std::vector<std::string> chosen;
  OCSPConfig cfg;
  cfg.HTTPProxy = [&](std::string_view url) -> Result<std::string> {
    chosen.emplace_back(url);
    return responder.Base();
  };
  Certificate cert = Record(leaf, true);
  ASSERT_FALSE(stapleOCSP(BackgroundContext(), cfg, storage, cert, ""));
  EXPECT_EQ(cert.OCSPStaple, good);
  EXPECT_EQ(chosen, (std::vector<std::string>{"http://ocsp.invalid/issuer.der", "http://ocsp.invalid/ocsp"}));
  EXPECT_EQ(responder.Targets(), chosen);

  cfg.HTTPProxy = [](std::string_view) -> Result<std::string> { return Fail(Errorf("no proxy for you")); };
  auto got = getOCSPForCert(cfg, leaf.certPEM);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("getting issuer certificate: "));
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("no proxy for you"));
  got = getOCSPForCert(cfg, leaf.certPEM + ca.CertPEM());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("making OCSP request: "));
}

// The OCSP pass of the maintenance loop.
class OCSPPassTest : public StapleTest {
 protected:
  OCSPPassTest() {
    CacheOptions o;
    o.GetConfigForCert = [this](const Certificate&) -> Result<std::shared_ptr<Config>> { return cfg; };
    o.Logger = log;
    cache = NewCache(o, {.Timers = &timers});
    Config c;
    c.Storage = storage;
    c.Logger = log;
    c.Issuers = std::vector<std::shared_ptr<Issuer>>{};
    c.OnEvent = [this](const Context&, std::string_view name, const EventData& data) -> Error {
      if (name == "cert_ocsp_revoked") {
        ++revokedEvents;
        reason = static_cast<int>(data.at("reason").AsNumber());
        revokedCert = data.at("certificate");
        revokedCert.Detach();
      }
      return Error();
    };
    cfg = New(cache, std::move(c));
    cfg->forceRenew = [this](const Context&, const Logger&, const Certificate& cert) -> Result<std::shared_ptr<const Certificate>> {
      forced.push_back(cert.Names.at(0));
      return Fail(Errorf("no CA here"));
    };
  }
  ~OCSPPassTest() override {
    cache->Stop();
    cfg = nullptr;
  }
  std::shared_ptr<const Certificate> Cache(const OCSPLeaf& leaf, bool managed) {
    Certificate c = Record(leaf);
    c.managed = managed;
    cache->cacheCertificate(c);
    return cache->getByHash(c.hash);
  }

  testing::FakeWaitClock timers{false};  // the loop's: moved only by tests that run it
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<tolvane::Cache> cache;
  std::shared_ptr<Config> cfg;
  int revokedEvents = 0;
  int reason = -1;
  json::Value revokedCert;
  std::vector<std::string> forced;
};

TEST_F(OCSPPassTest, StaleStaplesAdvanceAndRevokedManagedCertificatesAreReplaced) {
  OCSPLeaf managed = ca.Issue("m.example", now - 24h, now + hours(24 * 30), responder.Base() + "/ocsp/m");
  OCSPLeaf unmanaged = ca.Issue("u.example", now - 24h, now + hours(24 * 30), responder.Base() + "/ocsp/u");
  auto m = Cache(managed, true);
  auto u = Cache(unmanaged, false);

  // Both get a good staple.
  std::string goodM = ca.Response(managed, kOCSPGood, now - 1h, now + 96h);
  {
    std::lock_guard lock(mu);
    answers["/ocsp/m"] = goodM;
    answers["/ocsp/u"] = ca.Response(unmanaged, kOCSPGood, now - 1h, now + 96h);
  }
  cache->updateOCSPStaples(BackgroundContext());
  EXPECT_EQ(cache->getByHash(m->hash)->OCSPStaple, goodM);
  EXPECT_FALSE(cache->getByHash(u->hash)->OCSPStaple.empty());
  EXPECT_EQ(log->WithMessage("advancing OCSP staple").size(), 2u);
  const int afterFirst = asked;

  // Fresh staples are left alone.
  cache->updateOCSPStaples(BackgroundContext());
  EXPECT_EQ(asked, afterFirst);

  // Stale now, and the responder says revoked for both.
  for (auto* leaf : {&managed, &unmanaged}) {
    Certificate c = *cache->getAllMatchingCerts(leaf == &managed ? "m.example" : "u.example").at(0);
    auto stale = std::make_shared<OCSPResponse>(*c.ocsp);
    stale->ThisUpdate = now - 96h;
    stale->NextUpdate = now - 1h;
    c.ocsp = stale;
    ASSERT_TRUE(cache->updateInPlace(c));
  }
  {
    std::lock_guard lock(mu);
    answers["/ocsp/m"] = ca.Response(managed, kOCSPRevoked, now - 1h, now + 96h, 1, now - 2h);
    answers["/ocsp/u"] = ca.Response(unmanaged, kOCSPRevoked, now - 1h, now + 96h, 1, now - 2h);
  }
  // The stored good staples are stale too: drop them, as cleaning would.
  auto stored = storage->List(BackgroundContext(), "ocsp", false);
  ASSERT_TRUE(stored);
  for (const std::string& key : *stored) ASSERT_FALSE(storage->Delete(BackgroundContext(), key));
  cache->updateOCSPStaples(BackgroundContext());
  EXPECT_EQ(revokedEvents, 1);  // the unmanaged one gets no event
  EXPECT_EQ(reason, 1);
  // The event carries the certificate itself, without its key.
  ASSERT_TRUE(revokedCert.is_object());
  EXPECT_EQ(revokedCert.Find("hash")->AsString(), m->hash);
  ASSERT_EQ(revokedCert.Find("names")->array().size(), 1u);
  EXPECT_EQ(revokedCert.Find("names")->array()[0].AsString(), "m.example");
  EXPECT_TRUE(revokedCert.Find("managed")->AsBool());
  EXPECT_EQ(revokedCert.Find("not_after")->AsString(), FormatRFC3339Nano(notAfter(m->Leaf.get())));
  auto chain = parseCertsFromPEMBundle(revokedCert.Find("pem")->AsString());
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(X509_cmp(chain->front().get(), m->Leaf.get()), 0);
  EXPECT_EQ(revokedCert.Find("pem")->AsString().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(forced, std::vector<std::string>{"m.example"});
  EXPECT_EQ(cache->getByHash(m->hash)->OCSPStaple, goodM);  // keeps its previous staple
  EXPECT_EQ(log->WithMessage("forcefully renewing certificate due to REVOKED status").size(), 1u);
}

TEST_F(OCSPPassTest, StopEndsAForcedRenewalThatRetriesInsideTheLoopsPass) {
  // Revoked, and its CA unreachable: the replacement retries until its
  // context ends.
  OCSPLeaf leaf = ca.Issue("r.example", now - 24h, now + hours(24 * 30), responder.Base() + "/ocsp/r");
  Certificate c = Record(leaf);
  c.managed = true;
  auto revoked = std::make_shared<OCSPResponse>();
  revoked->Status = kOCSPRevoked;
  revoked->ThisUpdate = now - 1h;
  revoked->NextUpdate = now + 96h;
  c.ocsp = revoked;
  cache->cacheCertificate(c);
  std::atomic<bool> retrying{false}, cancelled{false}, release{false};
  cfg->forceRenew = [&](const Context& ctx, const Logger&, const Certificate&) -> Result<std::shared_ptr<const Certificate>> {
    retrying = true;
    while (!ctx.WaitFor(2ms) && !release) {
    }
    cancelled = ctx.Done();
    return Fail(Errorf("CA unreachable"));
  };
  ASSERT_TRUE(Eventually([&] { return timers.Sleepers() == 1; }));
  timers.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return retrying.load(); }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    cache->Stop();
    stopped = true;
  });
  const bool ended = Eventually([&] { return stopped.load(); });
  release = true;  // a loop that was never told still lets the test end
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(log->WithMessage("stopped background certificate maintenance").size(), 1u);
}

}  // namespace
}  // namespace orvak::tolvane
