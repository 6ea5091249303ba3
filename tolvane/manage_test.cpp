#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ocsp.h>

#include "platform/base/time_text.h"
#include "platform/fs/fs.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/csr.h"
#include "tolvane/certmanager.h"
#include "tolvane/certs_testing.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/jobs.h"
#include "tolvane/keys.h"
#include "tolvane/manage_fixtures_test.h"
#include "tolvane/ocsp.h"
#include "tolvane/resource.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CountingStorage;
using testing::PreCheckingCA;
using testing::RecordingLogger;
using testing::TempDir;
using testing::TestCA;

constexpr LockTiming kFastLocks{50ms, 500ms, 10ms, 10ms};

// Waits (really: background jobs run on their own threads) until `done`.
struct Events {
  std::function<Error(const Context&, std::string_view, const EventData&)> Hook() {
    return [this](const Context&, std::string_view name, const EventData& data) -> Error {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(name), data);
      if (veto && name == *veto) return Errorf("vetoed by test");
      return Error();
    };
  }
  std::vector<std::pair<std::string, EventData>> Named(std::string_view name) const {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, EventData>> out;
    for (const auto& e : seen) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e.first);
    return out;
  }
  mutable std::mutex mu;
  std::vector<std::pair<std::string, EventData>> seen;
  std::optional<std::string> veto;
};

std::string Text(const json::Value& v) { return v.AsString(); }

// Counts generated keys, to see that a vetoed attempt makes none.
struct CountingKeys final : KeyGenerator {
  Result<std::shared_ptr<EVP_PKEY>> GenerateKey() override {
    made++;
    return StandardKeyGenerator().GenerateKey();
  }
  std::atomic<int> made{0};
};

class ManageTest : public ::testing::Test {
 protected:
  ManageTest() {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
    cache = NewCache(o, {.Clock = &clock, .Random = &random});
  }
  ~ManageTest() override {
    // Jobs may still hold the storage directory.
    EXPECT_TRUE(Eventually([] { return jobs().activeWorkers() == 0 && jobs().queued() == 0; }));
  }

  std::shared_ptr<Config> Make(Config c = {}) {
    if (!c.Issuers) c.Issuers = std::vector<std::shared_ptr<Issuer>>{ca};
    if (!c.Storage) c.Storage = storage;
    if (!c.Logger) c.Logger = log;
    if (!c.OnEvent) c.OnEvent = events.Hook();
    if (!c.KeySource) c.KeySource = keys;
    c.retryClock = &waits;
    return New(cache, std::move(c));
  }

  std::string FileOf(const std::string& key) const { return files->Filename(key); }
  std::string StoredKey(std::string_view issuer, std::string_view name) {
    auto pem = files->Load(BackgroundContext(), StorageKeys.SitePrivateKey(issuer, name));
    return pem ? *pem : std::string();
  }
  std::string StoredCert(std::string_view issuer, std::string_view name) {
    auto pem = files->Load(BackgroundContext(), StorageKeys.SiteCert(issuer, name));
    return pem ? *pem : std::string();
  }
  std::vector<std::shared_ptr<const Certificate>> Managed(std::string_view name) const {
    std::vector<std::shared_ptr<const Certificate>> out;
    for (auto& c : cache->getAllMatchingCerts(name)) {
      if (c->managed) out.push_back(c);
    }
    return out;
  }

  TempDir dir;
  async::FakeClock clock{system_clock::from_time_t(system_clock::to_time_t(system_clock::now()))};
  async::SeededRandom random{7};
  testing::FakeWaitClock waits{true};
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FileStorage> files = std::make_shared<FileStorage>(dir.path(), kFastLocks);
  std::shared_ptr<CountingStorage> storage = std::make_shared<CountingStorage>(files);
  std::shared_ptr<TestCA> ca = std::make_shared<TestCA>("ca-one", clock);
  std::shared_ptr<CountingKeys> keys = std::make_shared<CountingKeys>();
  Events events;
  std::shared_ptr<Cache> cache;
};

TEST_F(ManageTest, SyncObtainsStoresAndCachesThenAManagedNameIsLeftAlone) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"site.example"}));

  EXPECT_EQ(ca->Calls(), 1);
  ASSERT_EQ(Managed("site.example").size(), 1u);
  EXPECT_EQ(Managed("site.example")[0]->issuerKey, "ca-one");
  EXPECT_THAT(events.Names(), ElementsAre("cert_obtaining", "cert_obtained", "cached_managed_cert"));
  const EventData obtained = events.Named("cert_obtained")[0].second;
  EXPECT_EQ(Text(obtained.at("issuer")), "ca-one");
  EXPECT_EQ(Text(obtained.at("identifier")), "site.example");
  EXPECT_FALSE(obtained.at("renewal").AsBool());
  EXPECT_EQ(Text(obtained.at("certificate_path")), StorageKeys.SiteCert("ca-one", "site.example"));
  EXPECT_EQ(Text(obtained.at("private_key_path")), StorageKeys.SitePrivateKey("ca-one", "site.example"));
  EXPECT_EQ(Text(obtained.at("metadata_path")), StorageKeys.SiteMeta("ca-one", "site.example"));
  EXPECT_EQ(Text(obtained.at("storage_path")), StorageKeys.CertsSitePrefix("ca-one", "site.example"));
  EXPECT_THAT(Text(obtained.at("csr_pem")), HasSubstr("-----BEGIN CERTIFICATE REQUEST-----\n"));
  for (const char* msg : {"acquiring lock", "lock acquired", "obtaining certificate",
                          "certificate obtained successfully", "releasing lock"}) {
    EXPECT_EQ(log->WithMessage(msg).size(), 1u) << msg;
  }
  EXPECT_EQ(log->WithMessage("certificate obtained successfully")[0].Field("issuer"), "ca-one");
  // The resource holds what the issuer returned; no key material is logged.
  auto res = loadCertResourceAnyIssuer(*cfg, BackgroundContext(), "site.example");
  ASSERT_TRUE(res) << res.error();
  EXPECT_THAT(res->SANs, ElementsAre("site.example"));
  EXPECT_THAT(res->IssuerData, HasSubstr("\"issued_by\""));
  EXPECT_EQ(log->AllText().find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(OwnLockNames().empty());

  // Managed already: no storage, no job, no issuance.
  const int calls = storage->calls;
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"site.example"}));
  ASSERT_FALSE(cfg->ManageAsync(nullptr, {"site.example"}));
  EXPECT_EQ(storage->calls, calls);
  EXPECT_EQ(jobs().queued(), 0u);
  EXPECT_EQ(ca->Calls(), 1);
}

TEST_F(ManageTest, ANameCachedOnlyAsUnmanagedIsStillManaged) {
  auto cfg = Make();
  auto pem = testing::MakeCert({.cn = "site.example", .dns = {"site.example"}});
  ASSERT_TRUE(cfg->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), pem.cert, pem.key, {}));
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"site.example"}));
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_EQ(Managed("site.example").size(), 1u);
  EXPECT_EQ(cache->getAllMatchingCerts("site.example").size(), 2u);
}

TEST_F(ManageTest, StoredCertificateIsLoadedNotObtained) {
  auto other = Make();
  ASSERT_FALSE(other->ObtainCertSync(BackgroundContext(), "site.example"));
  ASSERT_EQ(ca->Calls(), 1);

  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"site.example"}));
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_EQ(Managed("site.example").size(), 1u);
}

TEST_F(ManageTest, NamesAreTrimmedAndLowerCased) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"  Site.EXAMPLE\t"}));
  EXPECT_EQ(Managed("site.example").size(), 1u);
  EXPECT_FALSE(StoredCert("ca-one", "site.example").empty());
  EXPECT_EQ(Text(events.Named("cert_obtained")[0].second.at("identifier")), "site.example");

  // The renewal job of an asynchronous call is named after the normalised
  // name: while it runs, a job of that name cannot be queued.
  clock.Advance(hours(24 * 70));
  std::atomic<bool> release{false};
  ca->hook = [&](int, const Context&) {
    Eventually([&] { return release.load(); });
    return Error();
  };
  cache->Remove({Managed("site.example")[0]->hash});
  ASSERT_FALSE(cfg->ManageAsync(nullptr, {" SITE.example "}));
  ASSERT_TRUE(Eventually([&] { return ca->Calls() == 2; }));
  std::atomic<bool> ran{false};
  jobs().Submit(nullptr, "renew_site.example", [&] {
    ran = true;
    return Error();
  });
  release = true;
  ASSERT_TRUE(Eventually([&] { return events.Named("cert_obtained").size() == 2; }));
  ASSERT_TRUE(Eventually([] { return jobs().activeWorkers() == 0; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(events.Named("cert_obtained")[1].second.at("renewal").AsBool());
}

TEST_F(ManageTest, OnDemandOnlyFillsTheAllowlist) {
  auto cfg = Make({.OnDemand = std::make_shared<OnDemandConfig>()});
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {}));
  ASSERT_NE(cfg->OnDemand->hostAllowlist(), nullptr);
  EXPECT_TRUE(cfg->OnDemand->hostAllowlist()->empty());

  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {" A.Example ", "b.example"}));
  ASSERT_FALSE(cfg->ManageAsync(nullptr, {"C.example"}));
  EXPECT_THAT(*cfg->OnDemand->hostAllowlist(), ElementsAre("a.example", "b.example", "c.example"));
  EXPECT_EQ(storage->calls, 0);
  EXPECT_EQ(ca->Calls(), 0);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(jobs().queued(), 0u);
}

TEST_F(ManageTest, SyncStopsAtTheFirstFailingName) {
  auto refusing = [](int n) { return n == 2; };
  ca->hook = [&](int n, const Context&) -> Error { return refusing(n) ? Errorf("refusing bad.example") : Error(); };
  auto cfg = Make();
  Error err = cfg->ManageSync(BackgroundContext(), {"one.example", "bad.example", "three.example"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "bad.example: obtaining certificate: [bad.example] Obtain: refusing bad.example");
  EXPECT_EQ(ca->Calls(), 2);
  EXPECT_EQ(Managed("one.example").size(), 1u);
  EXPECT_TRUE(StoredCert("ca-one", "three.example").empty());
  // A synchronous call makes one attempt and never waits for a retry.
  EXPECT_TRUE(waits.Sleeps().empty());
}

TEST_F(ManageTest, AsyncReturnsAtOnceAndTheJobObtainsWithRetries) {
  std::atomic<bool> go{false};
  ca->hook = [&](int n, const Context&) -> Error {
    Eventually([&] { return go.load(); });
    return n <= 2 ? Errorf("CA busy") : Error();
  };
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageAsync(nullptr, {"site.example"}));
  // Returned while the issuer is still held up.
  EXPECT_TRUE(Managed("site.example").empty());
  go = true;
  ASSERT_TRUE(Eventually([&] { return !events.Named("cached_managed_cert").empty(); }));
  EXPECT_EQ(ca->Calls(), 3);
  EXPECT_THAT(waits.Sleeps(), ElementsAre(minutes(1), minutes(2)));
  EXPECT_EQ(log->WithMessage("will retry").size(), 2u);
  EXPECT_EQ(log->WithMessage("could not get certificate from issuer").size(), 2u);
  EXPECT_EQ(events.Named("cert_failed").size(), 2u);
  // One lock for all attempts.
  EXPECT_EQ(log->WithMessage("lock acquired").size(), 1u);
  EXPECT_EQ(Managed("site.example").size(), 1u);
}

TEST_F(ManageTest, EndingTheContextEndsTheQueuedJobsWaits) {
  testing::FakeWaitClock manual{false};
  ca->hook = [](int, const Context&) -> Error { return Errorf("CA busy"); };
  auto cfg = Make();
  cfg->retryClock = &manual;
  auto ctx = std::make_shared<testing::CancelContext>();
  ASSERT_FALSE(cfg->ManageAsync(ctx, {"site.example"}));
  // The job outlives the call, waiting for its second attempt.
  ASSERT_TRUE(Eventually([&] { return manual.Sleepers() == 1; }));
  ctx->Cancel();
  ASSERT_TRUE(Eventually([&] { return !log->WithMessage("job failed").empty(); }));
  EXPECT_EQ(log->WithMessage("job failed")[0].Field("error"), "site.example: obtaining certificate: context canceled");
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_FALSE(std::filesystem::exists(files->lockFilename("issue_cert_site.example")));
}

TEST_F(ManageTest, AsyncObtainFailureIsLoggedByTheJob) {
  ca->hook = [](int, const Context&) -> Error { return ErrNoRetry(Errorf("rejected identifier")); };
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageAsync(nullptr, {"site.example"}));
  ASSERT_TRUE(Eventually([&] { return !log->WithMessage("job failed").empty(); }));
  EXPECT_EQ(log->WithMessage("job failed")[0].Field("error"),
            "site.example: obtaining certificate: [site.example] Obtain: rejected identifier");
  EXPECT_EQ(ca->Calls(), 1);
}

TEST_F(ManageTest, TwoAsyncManagesOfOneMissingNameIssueOnce) {
  // The first issuance waits until the second job waits for the lock.
  ca->hook = [&](int, const Context&) -> Error {
    Eventually([&] { return log->WithMessage("acquiring lock").size() == 2; });
    return Error();
  };
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageAsync(nullptr, {"site.example"}));
  ASSERT_FALSE(cfg->ManageAsync(nullptr, {"site.example"}));
  ASSERT_TRUE(Eventually([&] { return events.Named("cached_managed_cert").size() == 2; }));
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_EQ(log->WithMessage("certificate already exists in storage").size(), 1u);
  EXPECT_EQ(Managed("site.example").size(), 1u);
}

TEST_F(ManageTest, TwoConfigsSharingOneStorageObtainOnce) {
  auto cfg = Make();
  CacheOptions o;
  o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
  auto otherCache = NewCache(o, {.Clock = &clock});
  auto otherLog = std::make_shared<RecordingLogger>();
  auto other = New(otherCache, {.Issuers = std::vector<std::shared_ptr<Issuer>>{ca},
                                .Storage = std::make_shared<FileStorage>(dir.path(), kFastLocks),
                                .Logger = otherLog});
  ca->hook = [&](int, const Context&) -> Error {
    Eventually([&] {
      return log->WithMessage("acquiring lock").size() + otherLog->WithMessage("acquiring lock").size() == 2;
    });
    return Error();
  };
  Error a, b;
  std::thread t1([&] { a = cfg->ManageSync(BackgroundContext(), {"site.example"}); });
  std::thread t2([&] { b = other->ManageSync(BackgroundContext(), {"site.example"}); });
  t1.join();
  t2.join();
  ASSERT_FALSE(a) << a;
  ASSERT_FALSE(b) << b;
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_EQ(log->WithMessage("certificate already exists in storage").size() +
                otherLog->WithMessage("certificate already exists in storage").size(),
            1u);
  ASSERT_EQ(cache->getAllMatchingCerts("site.example").size(), 1u);
  ASSERT_EQ(otherCache->getAllMatchingCerts("site.example").size(), 1u);
  EXPECT_EQ(cache->getAllMatchingCerts("site.example")[0]->hash,
            otherCache->getAllMatchingCerts("site.example")[0]->hash);
}

TEST_F(ManageTest, AStaleLockOfAKilledProcessIsTakenOver) {
  // What a process killed while obtaining leaves behind: its lock file,
  // refreshed for the last time long ago.
  const std::string lockFile = files->lockFilename("issue_cert_site.example");
  std::filesystem::create_directories(std::filesystem::path(lockFile).parent_path());
  lockMeta meta;
  const auto then = system_clock::now() - 1h;
  meta.Created = *ParseRFC3339(FormatRFC3339Nano(then));
  meta.Updated = meta.Created;
  std::ofstream(lockFile) << EncodeLockMeta(meta);

  auto cfg = Make();
  const auto start = steady_clock::now();
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"site.example"}));
  EXPECT_LT(steady_clock::now() - start, 5s);
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_FALSE(std::filesystem::exists(lockFile));
}

// Run in a child process by AProcessKilledWhileObtainingLeavesNothingHalfDone:
// takes the lock and hangs in the issuer until killed.
TEST_F(ManageTest, ObtainingProcess) {
  const char* root = std::getenv("ORVAK_OBTAINING_ROOT");
  if (!root) GTEST_SKIP() << "only run as the helper process";
  // This process is killed: its own scratch directory goes first.
  std::filesystem::remove_all(dir.path());
  ca->hook = [&](int, const Context&) -> Error {
    std::ofstream(std::string(root) + "/issuing") << "1";
    std::this_thread::sleep_for(120s);
    return Error();
  };
  auto cfg = Make({.Storage = std::make_shared<FileStorage>(root, kFastLocks)});
  (void)cfg->ObtainCertSync(BackgroundContext(), "site.example");
}

TEST_F(ManageTest, AProcessKilledWhileObtainingLeavesNothingHalfDone) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("ORVAK_OBTAINING_ROOT=" + dir.path());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ManageTest.ObtainingProcess";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.path() + "/issuing"); }, 30s));
  const std::string lockFile = files->lockFilename("issue_cert_site.example");
  ASSERT_TRUE(std::filesystem::exists(lockFile));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  reaper.pid = 0;

  auto cfg = Make();
  EXPECT_FALSE(storageHasCertResourcesAnyIssuer(*cfg, BackgroundContext(), "site.example"));
  // The next start takes the abandoned lock over and obtains.
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"site.example"}));
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_EQ(Managed("site.example").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(lockFile));
}

TEST_F(ManageTest, SavingFailureLeavesNoHalfWrittenResource) {
  auto cfg = Make();
  // The issuer has returned; the last of the three stores fails.
  storage->fail_store = [](std::string_view key) { return key.ends_with(".json") && key.starts_with("certificates/"); };
  Error err = cfg->ManageSync(BackgroundContext(), {"site.example"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("site.example: obtaining certificate: [site.example] Obtain: saving assets: "));
  EXPECT_EQ(ca->Calls(), 1);
  for (const std::string& key : {StorageKeys.SiteCert("ca-one", "site.example"),
                                 StorageKeys.SitePrivateKey("ca-one", "site.example"),
                                 StorageKeys.SiteMeta("ca-one", "site.example")}) {
    EXPECT_FALSE(std::filesystem::exists(FileOf(key))) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(files->lockFilename("issue_cert_site.example")));
  EXPECT_TRUE(events.Named("cert_obtained").empty());
  EXPECT_TRUE(Managed("site.example").empty());

  // Nothing half-done stands in the way of the next try.
  storage->fail_store = nullptr;
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"site.example"}));
  EXPECT_EQ(ca->Calls(), 2);
  EXPECT_EQ(Managed("site.example").size(), 1u);
}

TEST_F(ManageTest, ManagingRenewsAStoredCertificateThatIsDue) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  const std::string first = StoredCert("ca-one", "site.example");
  clock.Advance(hours(24 * 70));  // into the last third of 90 days

  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"site.example"}));
  EXPECT_EQ(ca->Calls(), 2);
  const std::string second = StoredCert("ca-one", "site.example");
  EXPECT_NE(second, first);
  // The cache holds the renewed certificate only.
  ASSERT_EQ(Managed("site.example").size(), 1u);
  auto renewed = makeCertificate(second, StoredKey("ca-one", "site.example"));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(Managed("site.example")[0]->hash, renewed->hash);
  EXPECT_EQ(log->WithMessage("certificate renewed successfully").size(), 1u);
}

struct RenewCase {
  std::string label;
  hours advance;
  bool force;
  bool issues;
  std::string logged;
};

TEST_F(ManageTest, RenewalUnderAnInjectedClockIssuesOnlyWhenDueOrForced) {
  const std::vector<RenewCase> cases = {
      {"fresh", hours(0), false, false, "certificate appears to have been renewed already"},
      {"not yet due", hours(24 * 55), false, false, "certificate appears to have been renewed already"},
      {"fresh but forced", hours(0), true, true,
       "certificate does not need to be renewed, but renewal is being forced"},
      {"due", hours(24 * 61), false, true, "renewing certificate"},
      {"expired", hours(24 * 100), false, true, "renewing certificate"},
  };
  for (const RenewCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "renew-" + std::to_string(&c - cases.data()) + ".example";
    auto cfg = Make();
    ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), name));
    const int before = ca->Calls();
    const std::string old = StoredCert("ca-one", name);
    clock.Advance(c.advance);
    const size_t logged = log->WithMessage(c.logged).size();
    ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), name, c.force));
    EXPECT_EQ(log->WithMessage(c.logged).size(), logged + 1);
    EXPECT_EQ(ca->Calls() - before, c.issues ? 1 : 0);
    EXPECT_EQ(StoredCert("ca-one", name) != old, c.issues);
    if (c.issues) {
      const EventData obtaining = events.Named("cert_obtaining").back().second;
      EXPECT_TRUE(obtaining.at("renewal").AsBool());
      EXPECT_EQ(obtaining.at("forced").AsBool(), c.force);
      EXPECT_EQ(Text(obtaining.at("issuer")), "ca-one");
      EXPECT_TRUE(events.Named("cert_obtained").back().second.at("renewal").AsBool());
    }
  }
}

TEST_F(ManageTest, RenewalKeepsTheKeyOnlyWithReusePrivateKeys) {
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    const std::string name = reuse ? "reuse.example" : "fresh.example";
    auto cfg = Make({.ReusePrivateKeys = reuse});
    ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), name));
    const std::string key = StoredKey("ca-one", name);
    const std::string cert = StoredCert("ca-one", name);
    const int made = keys->made;
    ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), name, true));
    EXPECT_NE(StoredCert("ca-one", name), cert);
    EXPECT_EQ(StoredKey("ca-one", name) == key, reuse);
    EXPECT_EQ(keys->made - made, reuse ? 0 : 1);
    // The new certificate belongs to the stored key.
    EXPECT_TRUE(makeCertificate(StoredCert("ca-one", name), StoredKey("ca-one", name)));
  }
}

TEST_F(ManageTest, RenewingWhatIsNotStoredFailsWithTheLoadingError) {
  auto cfg = Make();
  Error err = cfg->RenewCertSync(BackgroundContext(), "missing.example", true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(fs::kNotExist)) << err;
  EXPECT_EQ(ca->Calls(), 0);
  EXPECT_TRUE(OwnLockNames().empty());
}

TEST_F(ManageTest, AStoredResourceWithoutCertificateIsRenewedWithNothingRemaining) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  ASSERT_FALSE(files->Store(BackgroundContext(), StorageKeys.SiteCert("ca-one", "site.example"), ""));
  ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), "site.example", false));
  EXPECT_EQ(ca->Calls(), 2);
  EXPECT_EQ(log->WithMessage("renewing certificate")[0].Field("remaining"), "0");
  EXPECT_EQ(events.Named("cert_obtained").back().second.at("remaining").AsNumber(), 0);
}

TEST_F(ManageTest, ObtainTriesIssuersInOrderAndReportsTheOneThatWorked) {
  auto failing = std::make_shared<TestCA>("ca-down", clock);
  failing->hook = [](int, const Context&) -> Error { return Errorf("ca-down is down"); };
  auto cfg = Make({.Issuers = std::vector<std::shared_ptr<Issuer>>{failing, ca}});
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  EXPECT_EQ(failing->Calls(), 1);
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_TRUE(StoredCert("ca-down", "site.example").empty());
  EXPECT_FALSE(StoredCert("ca-one", "site.example").empty());
  EXPECT_EQ(Text(events.Named("cert_obtained")[0].second.at("issuer")), "ca-one");
  auto failed = log->WithMessage("could not get certificate from issuer");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Field("issuer"), "ca-down");
  EXPECT_EQ(failed[0].Field("error"), "ca-down is down");
  auto trying = log->WithMessage("trying issuer 2/2");
  ASSERT_EQ(trying.size(), 1u);
  EXPECT_EQ(trying[0].Field("issuer"), "ca-one");

  // Renewal with the first issuer still down: stored under the second one,
  // whose old resource is replaced, while nothing appears under the first.
  ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), "site.example", true));
  EXPECT_EQ(Text(events.Named("cert_obtained").back().second.at("issuer")), "ca-one");
  EXPECT_TRUE(StoredCert("ca-down", "site.example").empty());
}

TEST_F(ManageTest, RenewalLeavesTheOldResourceOfAnotherIssuer) {
  auto second = std::make_shared<TestCA>("ca-two", clock);
  auto cfg = Make({.Issuers = std::vector<std::shared_ptr<Issuer>>{ca, second}});
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  const std::string old = StoredCert("ca-one", "site.example");
  ca->hook = [](int, const Context&) -> Error { return Errorf("ca-one is down"); };
  ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), "site.example", true));
  EXPECT_EQ(Text(events.Named("cert_obtained").back().second.at("issuer")), "ca-two");
  EXPECT_EQ(StoredCert("ca-one", "site.example"), old);
  EXPECT_FALSE(StoredCert("ca-two", "site.example").empty());
}

TEST_F(ManageTest, EveryIssuerFailing) {
  auto a = std::make_shared<TestCA>("ca-a", clock);
  auto b = std::make_shared<PreCheckingCA>("ca-b", clock);
  a->hook = [](int, const Context&) -> Error { return Errorf("a refused"); };
  b->refuse = Errorf("b does not serve this name");
  auto cfg = Make({.Issuers = std::vector<std::shared_ptr<Issuer>>{a, b}});

  struct Case {
    std::string label;
    std::function<Error()> call;
    std::string message;
    bool renewal;
  };
  const std::vector<Case> cases = {
      {"obtain", [&] { return cfg->ObtainCertSync(BackgroundContext(), "site.example"); },
       "[site.example] Obtain: b does not serve this name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Error err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    // The pre-checked issuer was never asked to issue.
    EXPECT_EQ(b->Calls(), 0);
    ASSERT_EQ(b->prechecked.size(), 1u);
    EXPECT_THAT(b->prechecked[0].names, ElementsAre("site.example"));
    EXPECT_TRUE(b->prechecked[0].interactive);
    const EventData failed = events.Named("cert_failed").back().second;
    EXPECT_EQ(failed.at("renewal").AsBool(), c.renewal);
    ASSERT_EQ(failed.at("issuers").array().size(), 2u);
    EXPECT_EQ(Text(failed.at("issuers").array()[0]), "ca-a");
    EXPECT_EQ(Text(failed.at("issuers").array()[1]), "ca-b");
    EXPECT_EQ(Text(failed.at("error")), "b does not serve this name");
  }
  // Only the issuer that tried to issue is logged as failing.
  EXPECT_EQ(log->WithMessage("could not get certificate from issuer").size(), 1u);
}

TEST_F(ManageTest, RetriedAttemptsRenewTheLockLeaseAndASingleAttemptNever) {
  auto leasing = std::make_shared<testing::LeasingStorage>(files);
  ca->hook = [](int n, const Context&) -> Error { return n % 3 != 0 ? Errorf("CA busy") : Error(); };
  auto cfg = Make({.Storage = leasing});
  ASSERT_FALSE(cfg->ObtainCertAsync(BackgroundContext(), "async.example"));
  const auto obtain = DefaultACMEIssuer().CertObtainTimeout;
  auto leases = leasing->Leases();
  ASSERT_EQ(leases.size(), 3u);
  for (const auto& [name, lease] : leases) EXPECT_EQ(name, "issue_cert_async.example");
  EXPECT_EQ(leases[0].second, minutes(1) + obtain);
  EXPECT_EQ(leases[1].second, minutes(2) + obtain);
  EXPECT_EQ(leases[2].second, minutes(2) + obtain);

  // Renewal shares the lock and its lease renewal.
  ASSERT_FALSE(cfg->RenewCertAsync(BackgroundContext(), "async.example", true));
  EXPECT_EQ(leasing->Leases().size(), 6u);

  // One attempt: the lease is never touched, and its failure is final.
  EXPECT_TRUE(cfg->ObtainCertSync(BackgroundContext(), "sync.example"));
  EXPECT_EQ(leasing->Leases().size(), 6u);

  // A lease that cannot be renewed fails the attempt like any other error.
  leasing->refuse = Errorf("lease lost");
  ca->hook = nullptr;
  const int calls = ca->Calls();
  Error err = cfg->ObtainCertAsync(BackgroundContext(), "lost.example");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unable to renew lock lease 'issue_cert_lost.example': lease lost");
  EXPECT_EQ(ca->Calls(), calls);
  EXPECT_TRUE(OwnLockNames().empty());
}

TEST_F(ManageTest, ErrorsWrapTheIssuersErrorAndStopRetriesOnNoRetry) {
  ca->hook = [](int, const Context&) -> Error { return ErrNoRetry(Errorf("bad request")); };
  auto cfg = Make();
  Error err = cfg->ObtainCertAsync(BackgroundContext(), "site.example");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kErrNoRetry));
  EXPECT_EQ(ca->Calls(), 1);
  EXPECT_TRUE(waits.Sleeps().empty());
}

TEST_F(ManageTest, EmptyIssuersFailBeforeTouchingStorage) {
  auto cfg = Make({.Issuers = std::vector<std::shared_ptr<Issuer>>{}});
  EXPECT_EQ(cfg->ObtainCertSync(BackgroundContext(), "a.example").message(),
            "no issuers configured; impossible to obtain or check for existing certificate in storage");
  EXPECT_EQ(cfg->RenewCertSync(BackgroundContext(), "a.example", true).message(),
            "no issuers configured; impossible to renew or check existing certificate in storage");
  EXPECT_EQ(storage->calls, 0);
}

TEST_F(ManageTest, AStoredCertificateIsNotObtainedAgainAndTakesNoLock) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  const size_t locks = log->WithMessage("acquiring lock").size();
  ASSERT_FALSE(cfg->ObtainCertAsync(BackgroundContext(), "site.example"));
  EXPECT_EQ(log->WithMessage("acquiring lock").size(), locks);
  EXPECT_EQ(ca->Calls(), 1);
}

TEST_F(ManageTest, VetoedObtainingMakesNoKey) {
  events.veto = "cert_obtaining";
  auto cfg = Make();
  Error err = cfg->ObtainCertSync(BackgroundContext(), "site.example");
  EXPECT_EQ(err.message(), "obtaining certificate aborted by event handler: vetoed by test");
  EXPECT_EQ(keys->made, 0);
  EXPECT_EQ(ca->Calls(), 0);

  events.veto.reset();
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  events.veto = "cert_obtaining";
  EXPECT_EQ(cfg->RenewCertSync(BackgroundContext(), "site.example", true).message(),
            "renewing certificate aborted by event handler: vetoed by test");
  EXPECT_EQ(ca->Calls(), 1);
}

TEST_F(ManageTest, TheCommercialCAGetsTheNameAsCommonName) {
  auto alvora = std::make_shared<TestCA>("alvora", clock);
  auto cfg = Make({.Issuers = std::vector<std::shared_ptr<Issuer>>{alvora}});
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), "site.example", true));
  ASSERT_EQ(alvora->Calls(), 2);
  for (const auto& call : alvora->CallLog()) EXPECT_EQ(call.commonName, "site.example");

  // Every other issuer gets the request without a common name; the event's
  // request is always that one.
  ASSERT_FALSE(Make()->ObtainCertSync(BackgroundContext(), "other.example"));
  EXPECT_EQ(ca->CallLog()[0].commonName, "");
  for (const auto& [name, data] : events.Named("cert_obtained")) {
    const std::string pem = Text(data.at("csr_pem"));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 0);
    X509_REQ_free(req);
  }
}

TEST_F(ManageTest, KeyReuseTriesTheIssuerHoldingTheKeyFirst) {
  auto first = std::make_shared<TestCA>("ca-a", clock);
  auto second = std::make_shared<TestCA>("ca-b", clock);
  const std::string stored = *PEMEncodePrivateKey(StandardKeyGenerator().GenerateKey()->get());
  ASSERT_FALSE(files->Store(BackgroundContext(), StorageKeys.SitePrivateKey("ca-b", "site.example"), stored));
  auto cfg = Make({.Issuers = std::vector<std::shared_ptr<Issuer>>{first, second}, .ReusePrivateKeys = true});

  auto reused = cfg->reusePrivateKey(BackgroundContext(), "site.example");
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->pem, stored);
  ASSERT_EQ(reused->issuers.size(), 2u);
  EXPECT_EQ(reused->issuers[0], second);
  EXPECT_EQ(reused->issuers[1], first);
  EXPECT_THAT(*cfg->Issuers, ElementsAre(first, second));

  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  EXPECT_EQ(first->Calls(), 0);
  EXPECT_EQ(second->Calls(), 1);
  EXPECT_EQ(StoredKey("ca-b", "site.example"), stored);
  EXPECT_EQ(keys->made, 0);

  // A key that cannot be read is an error, not a reason to make another.
  ASSERT_FALSE(files->Store(BackgroundContext(), StorageKeys.SitePrivateKey("ca-a", "bad.example"), "garbage"));
  EXPECT_TRUE(cfg->ObtainCertSync(BackgroundContext(), "bad.example"));
  EXPECT_EQ(keys->made, 0);
}

TEST_F(ManageTest, FirstRandomShufflesObtainingButNotRenewal) {
  std::vector<std::shared_ptr<TestCA>> cas;
  std::vector<std::shared_ptr<Issuer>> issuers;
  for (const char* k : {"ca-a", "ca-b", "ca-c"}) {
    cas.push_back(std::make_shared<TestCA>(k, clock));
    // Each fails, so every attempt shows the whole order.
    cas.back()->hook = [](int, const Context&) -> Error { return Errorf("no"); };
    issuers.push_back(cas.back());
  }
  auto cfg = Make({.Issuers = issuers, .IssuerPolicy = std::string(kIssuerPolicyFirstRandom)});
  auto order = [&] {
    auto failed = events.Named("cert_failed").back().second.at("issuers").array();
    std::string out;
    for (const auto& k : failed) out += Text(k) + " ";
    return out;
  };
  std::set<std::string> orders;
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
    orders.insert(order());
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_THAT(*cfg->Issuers, ElementsAre(issuers[0], issuers[1], issuers[2]));

  // A stored certificate to renew, then renewal in configured order.
  cas[1]->hook = nullptr;
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "renew.example"));
  cas[1]->hook = [](int, const Context&) -> Error { return Errorf("no"); };
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(cfg->RenewCertSync(BackgroundContext(), "renew.example", true));
    EXPECT_EQ(order(), "ca-a ca-b ca-c ");
  }
}

TEST_F(ManageTest, OnlyAnACMEIssuerOfTheStoredCAIsToldWhatIsReplaced) {
  // Nothing listens there: these ACME issuers fail at once.
  const std::string storedCA = "https://127.0.0.1:1/stored/directory";
  auto acmeIssuer = [&](const std::string& url) {
    ACMEIssuer tmpl;
    tmpl.CA = url;
    tmpl.TestCA = url;
    tmpl.Email = "ops@site.example";
    tmpl.Agreed = true;
    tmpl.Logger = NopLogger();
    return tmpl;
  };
  auto before = std::make_shared<TestCA>("before", clock);
  auto after = std::make_shared<TestCA>("after", clock);
  before->hook = [](int, const Context&) -> Error { return Errorf("no"); };
  for (bool disableARI : {false, true}) {
    SCOPED_TRACE(disableARI);
    auto cfg = Make({.DisableARI = disableARI});
    auto other = NewACMEIssuer(cfg, acmeIssuer("https://127.0.0.1:1/other/directory"));
    auto same = NewACMEIssuer(cfg, acmeIssuer(storedCA));
    cfg->Issuers = std::vector<std::shared_ptr<Issuer>>{other, before, same, after};
    ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
    // As the ACME issuer stores it: the CA's directory beside the chain.
    auto res = loadCertResourceAnyIssuer(*cfg, BackgroundContext(), "site.example");
    ASSERT_TRUE(res) << res.error();
    res->IssuerData = *bexor::acme::EncodeCertificate({.URL = "https://127.0.0.1:1/cert/1", .CA = storedCA});
    ASSERT_FALSE(saveCertResource(*cfg, BackgroundContext(), *after, *res));
    auto storedLeaf = parseCertsFromPEMBundle(res->CertificatePEM);
    ASSERT_TRUE(storedLeaf);

    const size_t seenBefore = before->CallLog().size(), seenAfter = after->CallLog().size();
    ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), "site.example", true));
    ASSERT_EQ(before->CallLog().size(), seenBefore + 1);
    ASSERT_EQ(after->CallLog().size(), seenAfter + 1);
    EXPECT_FALSE(before->CallLog().back().sawReplaces);
    const testing::IssueCall got = after->CallLog().back();
    EXPECT_EQ(got.sawReplaces, !disableARI);
    if (!disableARI) {
      ASSERT_NE(got.replaces, nullptr);
      EXPECT_EQ(X509_cmp(got.replaces.get(), storedLeaf->front().get()), 0);
    }
    ASSERT_FALSE(files->Delete(BackgroundContext(), "certificates"));
  }
  // Obtaining never names a replaced certificate.
  EXPECT_FALSE(after->CallLog().front().sawReplaces);
}

// A configuration's issuer module that issues through an ACME issuer is
// recognised by the CA of the issuer it wraps.
TEST_F(ManageTest, AWrappedACMEIssuerOfTheStoredCAIsToldWhatIsReplaced) {
  const std::string storedCA = "https://127.0.0.1:1/stored/directory";
  struct Wrapper final : Issuer, WrapsACMEIssuer {
    std::shared_ptr<ACMEIssuer> inner;
    std::shared_ptr<TestCA> ca;
    Result<std::shared_ptr<IssuedCertificate>> Issue(const Context& ctx, const std::shared_ptr<X509_REQ>& csr) override {
      return ca->Issue(ctx, csr);
    }
    std::string IssuerKey() const override { return ca->IssuerKey(); }
    const ACMEIssuer* WrappedACMEIssuer() const override { return inner.get(); }
  };
  auto cfg = Make();
  ACMEIssuer tmpl;
  tmpl.CA = storedCA;
  tmpl.Agreed = true;
  tmpl.Logger = NopLogger();
  auto wrapper = std::make_shared<Wrapper>();
  wrapper->inner = NewACMEIssuer(cfg, tmpl);
  wrapper->ca = std::make_shared<TestCA>("wrapped", clock);
  cfg->Issuers = std::vector<std::shared_ptr<Issuer>>{wrapper};
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  auto res = loadCertResourceAnyIssuer(*cfg, BackgroundContext(), "site.example");
  ASSERT_TRUE(res) << res.error();
  res->IssuerData = *bexor::acme::EncodeCertificate({.URL = "https://127.0.0.1:1/cert/1", .CA = storedCA});
  ASSERT_FALSE(saveCertResource(*cfg, BackgroundContext(), *wrapper, *res));
  ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), "site.example", true));
  EXPECT_FALSE(wrapper->ca->CallLog().front().sawReplaces);
  EXPECT_TRUE(wrapper->ca->CallLog().back().sawReplaces);
}

TEST_F(ManageTest, ClientCredentialsManagesThenReturnsKeyPairsInOrder) {
  auto cfg = Make();
  auto creds = cfg->ClientCredentials(BackgroundContext(), {"b.example", "a.example"});
  ASSERT_TRUE(creds) << creds.error();
  ASSERT_EQ(creds->size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    Certificate c;
    ASSERT_FALSE(fillCertFromLeaf(c, (*creds)[i]));
    EXPECT_THAT(c.Names, ElementsAre(i == 0 ? "b.example" : "a.example"));
    EXPECT_NE((*creds)[i].PrivateKey, nullptr);
  }

  ca->hook = [](int, const Context&) -> Error { return Errorf("down"); };
  auto failed = cfg->ClientCredentials(BackgroundContext(), {"a.example", "c.example"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "c.example: obtaining certificate: [c.example] Obtain: down");

  // Managed in memory but gone from storage: the loading error.
  ASSERT_FALSE(files->Delete(BackgroundContext(), StorageKeys.CertsSitePrefix("ca-one", "b.example")));
  auto missing = cfg->ClientCredentials(BackgroundContext(), {"a.example", "b.example"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(fs::kNotExist)) << missing.error();
}

TEST_F(ManageTest, TheTransformedNameIsLockedObtainedAndRenewed) {
  auto cfg = Make({.SubjectTransformer = [](const Context&, std::string_view name) {
    return name == "alias.example" ? std::string("site.example") : std::string(name);
  }});
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "alias.example"));
  ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), "alias.example", true));
  EXPECT_FALSE(StoredCert("ca-one", "site.example").empty());
  EXPECT_TRUE(StoredCert("ca-one", "alias.example").empty());
  for (const auto& e : log->WithMessage("acquiring lock")) EXPECT_EQ(e.Field("identifier"), "site.example");
  EXPECT_EQ(log->WithMessage("acquiring lock").size(), 2u);
  auto c = makeCertificate(StoredCert("ca-one", "site.example"), StoredKey("ca-one", "site.example"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_THAT(c->Names, ElementsAre("site.example"));
}

// An OCSP response from the throwaway CA with `status` for the leaf.
std::string OCSPFor(X509* leaf, X509* issuer, EVP_PKEY* issuerKey, int status) {
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf, issuer);
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
  ASN1_TIME* next = ASN1_TIME_set(nullptr, time(nullptr) + 3600);
  OCSP_basic_add1_status(basic, id, status, status == V_OCSP_CERTSTATUS_REVOKED ? OCSP_REVOKED_STATUS_SUPERSEDED : -1,
                         status == V_OCSP_CERTSTATUS_REVOKED ? now : nullptr, now, next);
  OCSP_basic_sign(basic, issuer, issuerKey, EVP_sha256(), nullptr, 0);
  OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  unsigned char* der = nullptr;
  const int n = i2d_OCSP_RESPONSE(resp, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  OCSP_RESPONSE_free(resp);
  OCSP_BASICRESP_free(basic);
  OCSP_CERTID_free(id);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  return out;
}

TEST_F(ManageTest, ARevokedStapleForcesRenewal) {
  auto pem = testing::MakeCert({.cn = "site.example", .dns = {"site.example"}});
  auto built = makeCertificate(pem.cert, pem.key);
  ASSERT_TRUE(built);
  for (int status : {V_OCSP_CERTSTATUS_GOOD, V_OCSP_CERTSTATUS_REVOKED}) {
    SCOPED_TRACE(status);
    Certificate cert = *built;
    // Self-signed: the leaf is its own responder.
    cert.OCSPStaple = OCSPFor(cert.Leaf.get(), cert.Leaf.get(), cert.PrivateKey.get(), status);
    EXPECT_EQ(stapleSaysRevoked(cert), status == V_OCSP_CERTSTATUS_REVOKED);

    int forced = 0;
    auto cfg = Make({.DisableARI = true});
    cfg->forceRenew = [&](const Context&, const Logger&,
                          const Certificate& c) -> Result<std::shared_ptr<const Certificate>> {
      forced++;
      EXPECT_EQ(c.hash, cert.hash);
      return Fail(Errorf("forced renewal failed"));
    };
    Error err =
        cfg->renewManaged(BackgroundContext(), std::make_shared<const Certificate>(cert), "site.example", false);
    if (status == V_OCSP_CERTSTATUS_REVOKED) {
      EXPECT_EQ(forced, 1);
      EXPECT_EQ(err.message(), "forced renewal failed");
      cfg->forceRenew = nullptr;
      EXPECT_TRUE(cfg->renewManaged(BackgroundContext(), std::make_shared<const Certificate>(cert), "site.example",
                                    false)
                      .Is(kErrNotImplemented));
    } else {
      EXPECT_EQ(forced, 0);
      EXPECT_FALSE(err) << err;
    }
  }
  EXPECT_FALSE(stapleSaysRevoked(*built));
}

TEST_F(ManageTest, RenewalInformationIsRefreshedWhenDueAndItsFailureOnlyLogged) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ObtainCertSync(BackgroundContext(), "site.example"));
  auto cached = cfg->CacheManagedCertificate(BackgroundContext(), "site.example");
  ASSERT_TRUE(cached);
  Certificate withARI = **cached;
  withARI.ari.SuggestedWindow = {clock.Now() + hours(24), clock.Now() + hours(48)};
  int refreshed = 0;
  cfg->updateARI = [&](const Context&, const Certificate& c, const Logger&) {
    refreshed++;
    return Config::ARIUpdate{.updated = std::make_shared<const Certificate>(c), .changed = false,
                             .err = Errorf("renewal info endpoint down")};
  };
  ASSERT_FALSE(cfg->renewManaged(BackgroundContext(), std::make_shared<const Certificate>(withARI), "site.example",
                                 false));
  EXPECT_EQ(refreshed, 1);
  auto logged = log->WithMessage("updating ARI upon managing");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("error"), "renewal info endpoint down");

  // Ignored with DisableARI.
  auto noARI = Make({.DisableARI = true});
  noARI->updateARI = cfg->updateARI;
  ASSERT_FALSE(noARI->renewManaged(BackgroundContext(), std::make_shared<const Certificate>(withARI), "site.example",
                                   false));
  EXPECT_EQ(refreshed, 1);
}

TEST_F(ManageTest, CachingErrorsOtherThanNotFoundEndManaging) {
  auto cfg = Make();
  ASSERT_FALSE(files->Store(BackgroundContext(), StorageKeys.SiteCert("ca-one", "site.example"), "not a cert"));
  ASSERT_FALSE(files->Store(BackgroundContext(), StorageKeys.SitePrivateKey("ca-one", "site.example"), "no key"));
  ASSERT_FALSE(files->Store(BackgroundContext(), StorageKeys.SiteMeta("ca-one", "site.example"), "{}"));
  Error err = cfg->ManageSync(BackgroundContext(), {"site.example"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("site.example: caching certificate: "));
  EXPECT_EQ(ca->Calls(), 0);
}

}  // namespace
}  // namespace orvak::tolvane
