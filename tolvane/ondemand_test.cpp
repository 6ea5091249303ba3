/*
 * Runs handshake lookups against the fixture's own cache and file storage, with a test CA as
 * issuer and a fake clock, and checks what is served, how often the CA is called and what is
 * logged. A test that needs a certificate in storage calls Store first and Make afterwards,
 * because the cache takes a certificate's configuration from `current`, which Make replaces. To
 * look at an issuance while it runs, tests block the CA in its hook until they set `release`.
 * Renewals can go on behind a handshake, so their outcome is polled with Eventually.
 */
#include "tolvane/ondemand.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/certs_testing.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/jobs.h"
#include "tolvane/manage_fixtures_test.h"
#include "tolvane/ocsp.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::TempDir;
using testing::TestCA;

constexpr LockTiming kFastLocks{50ms, 500ms, 10ms, 10ms};

net::ClientHello Hello(std::string sni) {
  net::ClientHello h;
  h.server_name = std::move(sni);
  return h;
}

// Hands out one fixed certificate, or an error, counting the questions.
class FixedManager final : public Manager {
 public:
  // The question is counted before the delay, so one still being answered already shows in
  // `asked`. A set `fail` wins over `cert`. Only the counter is atomic: change the other fields
  // while no handshake is running.
  Result<std::shared_ptr<const TLSCertificate>> GetCertificate(const Context&, const net::ClientHello&) override {
    ++asked;
    std::this_thread::sleep_for(delay);
    if (fail) return Fail(fail);
    return cert;
  }
  std::atomic<int> asked{0};
  milliseconds delay{0};
  std::shared_ptr<const TLSCertificate> cert;
  Error fail;
};

class OnDemandTest : public ::testing::Test {
 protected:
  OnDemandTest() {
    CacheOptions o;
    // Whichever configuration put a certificate in the cache, its maintenance gets the one made
    // last. The lock is needed because maintenance asks from other threads.
    o.GetConfigForCert = [this](const Certificate&) -> Result<std::shared_ptr<Config>> {
      std::lock_guard lock(cfgMu);
      if (!current) return Fail(Errorf("no config for test"));
      return current;
    };
    // Still 0 here, since the constructor runs before a test body can set it; a test that wants a
    // limit has to call SetOptions.
    o.Capacity = capacity;
    cache = NewCache(o, {.Clock = &clock});
  }
  // Jobs can outlast the handshake that queued them, so the cache is stopped only once no worker
  // is active and the queue is empty. The time limits belong to the process, not the fixture, and
  // go back to their defaults for the next test.
  ~OnDemandTest() override {
    EXPECT_TRUE(Eventually([] { return jobs().activeWorkers() == 0 && jobs().queued() == 0; }));
    setHandshakeTimeLimitsForTest({});
    cache->Stop();
    std::lock_guard lock(cfgMu);
    current = nullptr;
  }

  // An on-demand configuration that allows what `allow` allows.
  std::shared_ptr<Config> Make(std::function<Error(std::string_view)> allow, bool onDemand = true) {
    Config c;
    c.Issuers = std::vector<std::shared_ptr<Issuer>>{ca};
    c.Storage = files;
    c.Logger = log;
    c.retryClock = &waits;
    if (onDemand) {
      c.OnDemand = std::make_shared<OnDemandConfig>();
      // A null `allow` leaves the decision function unset, so the allowlist decides. Without
      // `onDemand`, `allow` is ignored.
      if (allow) {
        c.OnDemand->DecisionFunc = [this, allow](const Context& ctx, std::string_view name) -> Error {
          // The pointer form of any_cast gives null for another type instead of throwing, so
          // `sawHello` changes only when the context really carries a ClientHelloInfo.
          if (const std::any* v = ctx.Value(HelloInfoContextKey)) {
            if (const auto* info = std::any_cast<ClientHelloInfo>(v)) sawHello = info->Hello.server_name;
          }
          ++decisions;
          return allow(name);
        };
      }
    }
    auto cfg = New(cache, std::move(c));
    // From here on the cache resolves its certificates to this configuration, so of several, the
    // one that maintenance should use must be made last.
    std::lock_guard lock(cfgMu);
    current = cfg;
    return cfg;
  }
  static Error AllowAll(std::string_view) { return Error(); }

  // The SNI is passed on as given, so its normalization is tested too. The background context sets
  // no deadline, which leaves the handshake time limits to bound the waits.
  Result<std::shared_ptr<const Certificate>> Handshake(const Config& cfg, std::string sni) {
    return GetCertificateWithContext(cfg, BackgroundContext(), Hello(std::move(sni)),
                                     HelloConn{"127.0.0.1:443", "10.0.0.9:5555"});
  }
  // Puts a certificate for the names in storage, through a configuration
  // that is not on demand.
  void Store(const std::vector<std::string>& names) {
    // ManageSync has the CA issue the certificate, so one stored name already counts as one CA
    // call in the tests. This also replaces `current`. A failing ASSERT leaves only Store, not the
    // calling test.
    auto plain = Make(nullptr, false);
    ASSERT_FALSE(plain->ManageSync(BackgroundContext(), names));
    // Emptying the cache makes the next handshake for these names go to storage.
    cache->Remove([&] {
      std::vector<std::string> hashes;
      for (auto& c : cache->getAllCerts()) hashes.push_back(c->hash);
      return hashes;
    }());
  }

  int capacity = 0;
  TempDir dir;
  // Starts at the present in whole seconds, the precision of the times in a certificate. Tests
  // move it with Advance.
  async::FakeClock clock{system_clock::from_time_t(system_clock::to_time_t(system_clock::now()))};
  testing::FakeWaitClock waits{true};
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FileStorage> files = std::make_shared<FileStorage>(dir.path(), kFastLocks);
  std::shared_ptr<TestCA> ca = std::make_shared<TestCA>("ca-one", clock);
  std::atomic<int> decisions{0};
  std::string sawHello;
  std::mutex cfgMu;
  std::shared_ptr<Config> current;
  // Members are destroyed in reverse order, so this reference is dropped before the clock whose
  // address the cache was given.
  std::shared_ptr<Cache> cache;
};

// Calls the check directly, one row per rule. The rows also fix the precedence: with a decision
// function that accepts "a.example" and an allowlist holding only "other.example", the name is
// allowed, because the list is not consulted. The "decision func: " prefix is added by the check,
// as the function itself returns just "refused no.example".
TEST_F(OnDemandTest, PermissionCheck) {
  struct Case {
    const char* label;
    bool onDemand;
    bool decision;  // a decision function that refuses "no.example"
    std::vector<std::string> allowlist;
    bool require;
    std::string name;
    std::string want;  // empty: allowed
  };
  const Case cases[] = {
      {"required but absent", false, false, {}, true, "a.example", "not configured for on-demand certificate issuance"},
      {"not required, absent", false, false, {}, false, "a.example", ""},
      {"does not qualify", true, false, {}, false, "a.example.",
       "subject name does not qualify for certificate: a.example."},
      {"decision refuses", true, true, {}, true, "no.example", "decision func: refused no.example"},
      {"decision wins over allowlist", true, true, {"other.example"}, true, "a.example", ""},
      {"allowlist refuses", true, false, {"x.example", "y.example"}, true, "a.example",
       "certificate for 'a.example' is not managed"},
      {"allowlist allows", true, false, {"x.example", "a.example"}, true, "a.example", ""},
      {"empty allowlist allows all", true, false, {}, true, "any.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config cfg;
    if (c.onDemand) {
      cfg.OnDemand = std::make_shared<OnDemandConfig>();
      if (c.decision) {
        cfg.OnDemand->DecisionFunc = [](const Context&, std::string_view n) -> Error {
          return n == "no.example" ? Errorf("refused {}", n) : Error();
        };
      }
      // Set even when the row has no names, so the last row tests an empty list rather than a
      // missing one.
      cfg.OnDemand->setHostAllowlist(
          std::make_shared<const std::set<std::string>>(c.allowlist.begin(), c.allowlist.end()));
    }
    Error err = checkIfCertShouldBeObtained(cfg, BackgroundContext(), c.name, c.require);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

// The first handshake issues and the others share its result. Each thread writes only its own
// element of `got`, which is read after the joins, so no lock is needed.
TEST_F(OnDemandTest, TenConcurrentHandshakesForANewNameCauseOneIssuance) {
  auto cfg = Make(AllowAll);
  std::atomic<bool> release{false};
  ca->hook = [&](int, const Context&) -> Error {
    while (!release) std::this_thread::sleep_for(1ms);
    return Error();
  };
  std::vector<std::thread> clients;
  std::vector<std::string> got(10);
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&, i] {
      auto cert = Handshake(*cfg, "new.example");
      got[i] = cert ? (*cert)->Names.at(0) : cert.error().message();
    });
  }
  // The call is counted before the hook returns, so at this point the issuance is under way and
  // held. The pause that follows gives the remaining clients time to arrive and wait for it.
  ASSERT_TRUE(Eventually([&] { return ca->Calls() == 1; }));
  std::this_thread::sleep_for(50ms);
  release = true;
  for (auto& t : clients) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "new.example");
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_EQ(log->WithMessage("obtaining new certificate").size(), 1u);
  EXPECT_EQ(sawHello, "new.example");  // the decision sees the handshake
  // From now on the cache serves it without asking again.
  const int asked = decisions;
  ASSERT_TRUE(Handshake(*cfg, "new.example"));
  EXPECT_EQ(decisions, asked);
}

TEST_F(OnDemandTest, ARefusedNameNeverReachesTheCAAndGetsNoDefault) {
  auto plain = Make(nullptr, false);
  testing::CertPEM fb = testing::MakeCert({.cn = "fallback.test", .dns = {"fallback.test"}});
  ASSERT_TRUE(plain->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), fb.cert, fb.key, {}));
  auto cfg = Make([](std::string_view n) -> Error { return Errorf("{} is not ours", n); });
  // The fallback is set on a copy, which shares the OnDemand settings with `cfg` and so refuses
  // the same names. The fallback certificate is in the cache by now, so the refusal below is not
  // caused by its absence.
  Config withFallback = *cfg;
  withFallback.FallbackServerName = "fallback.test";
  auto cert = Handshake(withFallback, "Evil.Example");
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().message(),
            "certificate is not allowed for server name evil.example: decision func: evil.example is not ours");
  EXPECT_EQ(ca->Calls(), 0);
  // Without on demand an unknown name still gets the fallback.
  Config plainFallback = *plain;
  plainFallback.FallbackServerName = "fallback.test";
  auto fallback = Handshake(plainFallback, "evil.example");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)->Names.at(0), "fallback.test");
}

// For "a.example.com" the wildcard is "*.example.com", which Store put there, so the CA count
// stays at 1. For "x.b.example.com" it would be "*.b.example.com", which is not stored, so a
// second issuance follows.
TEST_F(OnDemandTest, StorageIsSearchedForTheNameAndItsFirstLabelWildcardOnly) {
  Store({"*.example.com"});
  auto cfg = Make(AllowAll);
  auto loaded = Handshake(*cfg, "a.example.com");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)->Names.at(0), "*.example.com");
  EXPECT_EQ(ca->Calls(), 1);  // only the one Store made
  EXPECT_EQ(log->WithMessage("loaded certificate from storage").size(), 1u);
  // A grandparent's wildcard is not loaded: the name is obtained.
  auto deeper = Handshake(*cfg, "x.b.example.com");
  ASSERT_TRUE(deeper) << deeper.error();
  EXPECT_EQ((*deeper)->Names.at(0), "x.b.example.com");
  EXPECT_EQ(ca->Calls(), 2);
}

TEST_F(OnDemandTest, AWaiterGivesUpAfterItsLimitWhileTheLoaderGoesOn) {
  // Only the wait for another handshake is shortened; the obtaining itself keeps its default of
  // three minutes and can outlast the waiter.
  setHandshakeTimeLimitsForTest({.waitForOther = 100ms});
  auto cfg = Make(AllowAll);
  std::atomic<bool> release{false};
  ca->hook = [&](int, const Context&) -> Error {
    while (!release) std::this_thread::sleep_for(1ms);
    return Error();
  };
  Result<std::shared_ptr<const Certificate>> first = Fail(Errorf("not run"));
  std::thread loader([&] { first = Handshake(*cfg, "slow.example"); });
  // Makes sure the thread's handshake owns the operation before the second one starts; otherwise
  // the second could become the loader and block in the hook.
  ASSERT_TRUE(Eventually([&] { return ca->Calls() == 1; }));
  auto second = Handshake(*cfg, "slow.example");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "timed out waiting to load certificate for slow.example");
  // The waiter's timeout must not have cancelled the issuance: once released, the first handshake
  // still gets its certificate.
  release = true;
  loader.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->Names.at(0), "slow.example");
}

TEST_F(OnDemandTest, ACertificateDueAtOnceAfterObtainingDoesNotWaitOnItself) {
  // Issued an hour ago for 90 minutes: due for renewal the moment it lands.
  ca->lifetime = seconds(90 * 60);
  auto cfg = Make(AllowAll);
  const auto start = steady_clock::now();
  auto cert = Handshake(*cfg, "hurry.example");
  ASSERT_TRUE(cert) << cert.error();
  // A handshake waiting for its own operation would be held for `waitForOther`, two minutes by
  // default, so 30 seconds tells the two apart.
  EXPECT_LT(steady_clock::now() - start, 30s);
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_TRUE(log->WithMessage("maintaining newly-loaded certificate").empty());
}

TEST_F(OnDemandTest, AValidCertificateDueForRenewalIsServedAndRenewedBehindTheHandshake) {
  Store({"due.example"});
  auto cfg = Make(AllowAll);
  auto first = Handshake(*cfg, "due.example");  // loaded into the cache
  ASSERT_TRUE(first) << first.error();
  const std::string oldHash = (*first)->hash;
  // After 70 days the certificate is due for renewal but still valid; the test of expired ones
  // advances 91 days.
  clock.Advance(hours(24 * 70));
  std::atomic<bool> release{false};
  ca->hook = [&](int, const Context&) -> Error {
    while (!release) std::this_thread::sleep_for(1ms);
    return Error();
  };
  // `release` is still false, so this returns only if the handshake does not wait for the renewal.
  // Store made CA call 1, and the renewal behind the handshake is call 2.
  auto served = Handshake(*cfg, "due.example");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ((*served)->hash, oldHash);  // at once, the current one
  ASSERT_TRUE(Eventually([&] { return ca->Calls() == 2; }));
  auto meanwhile = Handshake(*cfg, "due.example");
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ((*meanwhile)->hash, oldHash);
  EXPECT_EQ(log->WithMessage("certificate expires soon but is already being renewed; serving current certificate")
                .size(),
            1u);
  release = true;
  // One match with a new hash means that the renewed certificate has replaced the old one, not
  // joined it.
  ASSERT_TRUE(Eventually([&] {
    auto c = cache->getAllMatchingCerts("due.example");
    return c.size() == 1 && c[0]->hash != oldHash;
  }));
  EXPECT_EQ(ca->Calls(), 2);
}

TEST_F(OnDemandTest, ARevokedValidCertificateIsServedWhileItIsReplacedBehindTheHandshake) {
  Store({"rev.example"});
  auto cfg = Make(AllowAll);
  auto first = Handshake(*cfg, "rev.example");
  ASSERT_TRUE(first) << first.error();
  // Its staple says revoked, and is stale; the certificate names no
  // responder, so refreshing it only logs at debug level.
  Certificate revoked = **first;
  auto resp = std::make_shared<OCSPResponse>();
  resp->Status = kOCSPRevoked;
  resp->ThisUpdate = clock.Now() - 48h;
  resp->NextUpdate = clock.Now() - 1h;
  revoked.ocsp = resp;
  // The copy keeps its hash, by which the cache finds the record to replace.
  ASSERT_TRUE(cache->updateInPlace(revoked));
  std::atomic<int> forced{0};
  std::atomic<bool> release{false};
  // Takes the place of the real forced renewal, so the CA is not involved. It blocks until
  // `release`, which is set only after the handshake has returned, so the certificate served
  // cannot be the outcome of this renewal.
  cfg->forceRenew = [&](const Context&, const Logger&, const Certificate& c) -> Result<std::shared_ptr<const Certificate>> {
    while (!release) std::this_thread::sleep_for(1ms);
    ++forced;
    return std::make_shared<const Certificate>(c);
  };
  // Storing and loading may have logged this message already, so only the increase is checked.
  const size_t staplingBefore = log->WithMessage("stapling OCSP").size();
  auto served = Handshake(*cfg, "rev.example");
  release = true;
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ((*served)->hash, (*first)->hash);  // served at once
  const auto stapling = log->WithMessage("stapling OCSP");
  ASSERT_EQ(stapling.size(), staplingBefore + 1);
  EXPECT_EQ(stapling.back().level, LogLevel::kDebug);
  EXPECT_EQ(log->WithMessage("on-demand certificate's OCSP status is REVOKED; will try to forcefully renew").size(), 1u);
  // The stale staple was written back, the record still cached.
  EXPECT_NE(cache->getByHash((*first)->hash), nullptr);
  ASSERT_TRUE(Eventually([&] { return forced == 1; }));
}

TEST_F(OnDemandTest, AnExpiredCertificateIsRenewedWhileTheHandshakeWaits) {
  Store({"old.example"});
  auto cfg = Make(AllowAll);
  auto first = Handshake(*cfg, "old.example");
  ASSERT_TRUE(first) << first.error();
  // Past the expiry, so the old certificate cannot be served meanwhile and the handshake waits for
  // CA call 2.
  clock.Advance(hours(24 * 91));
  auto renewed = Handshake(*cfg, "old.example");
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE((*renewed)->hash, (*first)->hash);
  EXPECT_FALSE((*renewed)->Expired(clock.Now()));
  EXPECT_EQ(ca->Calls(), 2);

  // When renewal fails, the expired certificate is not served.
  clock.Advance(hours(24 * 91));
  // ErrNoRetry makes the failure final at once. The renewed certificate was issued at day 91, so
  // at day 182 it has expired as well.
  ca->hook = [](int, const Context&) { return ErrNoRetry(Errorf("CA says no")); };
  auto failed = Handshake(*cfg, "old.example");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("CA says no"));
  EXPECT_EQ(log->WithMessage("renewing certificate on-demand failed").size(), 1u);
}

TEST_F(OnDemandTest, ANearlyFullCacheLoadsFromStorageButNeverRenewsWithoutOnDemand) {
  capacity = 10;
  cache->SetOptions([&] {
    CacheOptions o = cache->options();
    o.Capacity = 10;
    return o;
  }());
  Store({"stored.example"});
  // Store left the cache empty, so these nine certificates fill it to nine of ten.
  for (int i = 0; i < 9; ++i) {
    testing::CertPEM pem = testing::MakeCert({.cn = fmt::format("fill{}.test", i), .dns = {fmt::format("fill{}.test", i)}});
    ASSERT_TRUE(Make(nullptr, false)->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), pem.cert, pem.key, {}));
  }
  // Made after the loop so that `current` has no on-demand settings when the due certificate is
  // maintained, which is why its renewal is refused.
  auto plain = Make(nullptr, false);
  // Not in storage: the fallback still serves, else the plain error.
  Config withFallback = *plain;
  withFallback.FallbackServerName = "fill0.test";
  auto fb = Handshake(withFallback, "absent.example");
  ASSERT_TRUE(fb) << fb.error();
  EXPECT_EQ((*fb)->Names.at(0), "fill0.test");
  auto none = Handshake(*plain, "absent.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certificate available for 'absent.example'");

  // In storage but due: loaded and served; the renewal is refused behind
  // the handshake and the certificate leaves the cache.
  clock.Advance(hours(24 * 70));
  auto loaded = Handshake(*plain, "stored.example");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(Eventually([&] { return !log->WithMessage("certificate should not be obtained").empty(); }));
  EXPECT_EQ(log->WithMessage("certificate should not be obtained")[0].Field("error"),
            "not configured for on-demand certificate issuance");
  ASSERT_TRUE(Eventually([&] { return cache->getAllMatchingCerts("stored.example").empty(); }));
  // Still the one issuance from Store: neither the absent name nor the due certificate reached the
  // CA.
  EXPECT_EQ(ca->Calls(), 1);
}

TEST_F(OnDemandTest, ExternalManagersAreAskedOnceForConcurrentHandshakesAndBeforePermission) {
  auto mgr = std::make_shared<FixedManager>();
  testing::CertPEM pem = testing::MakeCert({.cn = "ext.example", .dns = {"ext.example"}});
  auto tls = X509KeyPair(pem.cert, pem.key);
  ASSERT_TRUE(tls);
  mgr->cert = std::make_shared<TLSCertificate>(*tls);
  // Keeps the first question open long enough for the other clients to arrive and share its
  // answer.
  mgr->delay = 100ms;
  // Refuses every name, so ten successes with no decision counted show that the managers come
  // before the permission check.
  auto cfg = Make([](std::string_view) -> Error { return Errorf("nothing is allowed"); });
  cfg->OnDemand->Managers = {mgr};
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&] {
      auto c = Handshake(*cfg, "ext.example");
      if (c && (*c)->Names.at(0) == "ext.example" && !(*c)->managed) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 10);
  EXPECT_LE(mgr->asked, 2);  // one per wave: a late client may find the load over
  EXPECT_EQ(cache->getAllMatchingCerts("ext.example").size(), 0u);  // never cached
  EXPECT_EQ(decisions, 0);

  // Changed only after the clients have been joined. A manager's error ends the handshake, unlike
  // an empty answer, which means that no manager had a certificate.
  mgr->fail = Errorf("daemon down");
  mgr->delay = 0ms;
  auto failed = Handshake(*cfg, "ext.example");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "external certificate manager indicated that it is unable to yield certificate: daemon down");
  EXPECT_EQ(log->WithMessage("external certificate manager").back().Field("cert_manager_idx"), "0");
}

}  // namespace
}  // namespace orvak::tolvane
