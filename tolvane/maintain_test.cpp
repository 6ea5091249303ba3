#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/jobs.h"
#include "tolvane/manage_fixtures_test.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::TempDir;
using testing::TestCA;

// Quick to take and to hand on, but never stale within a test: a holder
// whose refresher a busy machine starves must not look gone.
constexpr LockTiming kFastLocks{50ms, 60s, 10ms, 10ms};

// The passes a loop started, in order.
struct PassLog {
  void Add(std::string_view p) {
    std::lock_guard lock(mu);
    passes.emplace_back(p);
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu);
    return passes;
  }
  mutable std::mutex mu;
  std::vector<std::string> passes;
};

// Moves the timer clock and waits until the loop is asleep again (or gone).
void Step(testing::FakeWaitClock& timers, nanoseconds d, const std::function<bool()>& settled) {
  timers.Advance(d);
  ASSERT_TRUE(Eventually(settled));
}

class LoopTest : public ::testing::Test {
 protected:
  using Hook = std::function<void(std::string_view, const Context&)>;
  std::shared_ptr<Cache> Start(nanoseconds renew, nanoseconds ocsp, Hook before = {}) {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
    o.RenewCheckInterval = renew;
    o.OCSPCheckInterval = ocsp;
    o.Logger = log;
    auto cache = NewCache(o, {.Timers = &timers, .BeforePass = [this, before](std::string_view p, const Context& ctx) {
                                passes.Add(p);
                                if (before) before(p, ctx);
                              }});
    EXPECT_TRUE(Eventually([&] { return timers.Sleepers() == 1; }));
    return cache;
  }
  bool Asleep() const { return timers.Sleepers() == 1; }

  testing::FakeWaitClock timers{false};
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  PassLog passes;
};

TEST_F(LoopTest, PassesRunOnePeriodAfterStartAndLateTicksCollapse) {
  auto cache = Start(10min, 60min);
  EXPECT_EQ(log->WithMessage("started background certificate maintenance").size(), 1u);
  Step(timers, 9min, [&] { return Asleep(); });
  EXPECT_TRUE(passes.Get().empty());  // nothing at start, nothing before the period
  Step(timers, 1min, [&] { return passes.Get().size() == 1 && Asleep(); });
  EXPECT_THAT(passes.Get(), ElementsAre("renew"));
  Step(timers, 50min, [&] { return passes.Get().size() == 3 && Asleep(); });
  // Both timers fell due at minute 60.
  EXPECT_THAT(passes.Get(), ElementsAre("renew", "ocsp", "renew"));
  // Three renewal ticks missed at once give one pass, and the schedule
  // keeps its phase: the next comes at minute 100.
  Step(timers, 35min, [&] { return passes.Get().size() == 4 && Asleep(); });
  Step(timers, 4min, [&] { return Asleep(); });
  EXPECT_EQ(passes.Get().size(), 4u);
  Step(timers, 1min, [&] { return passes.Get().size() == 5 && Asleep(); });

  cache->Stop();
  EXPECT_EQ(log->WithMessage("stopped background certificate maintenance").size(), 1u);
  EXPECT_EQ(log->WithMessage("started background certificate maintenance")[0].Field("logger"), "maintenance");
  EXPECT_THAT(log->WithMessage("started background certificate maintenance")[0].Field("cache"), HasSubstr("0x"));
}

TEST_F(LoopTest, ACrashRestartsTheLoopWithTheCurrentOptionsAtMostTenTimes) {
  std::atomic<bool> crash{false};
  auto cache = Start(10min, 24h, [&](std::string_view, const Context&) {
    if (crash) throw std::runtime_error("boom");
  });
  // A running loop keeps the period it started with.
  CacheOptions o = cache->options();
  o.RenewCheckInterval = 1min;
  cache->SetOptions(o);
  Step(timers, 5min, [&] { return Asleep(); });
  EXPECT_TRUE(passes.Get().empty());
  crash = true;
  Step(timers, 5min, [&] { return log->WithMessage("panic").size() == 1 && Asleep(); });
  const auto panic = log->WithMessage("panic")[0];
  EXPECT_EQ(panic.level, LogLevel::kError);
  EXPECT_EQ(panic.Field("error"), "boom");
  EXPECT_NE(panic.Field("stack"), "");
  // The restarted loop read the new period.
  Step(timers, 1min, [&] { return log->WithMessage("panic").size() == 2 && Asleep(); });
  // Each restarted loop must be asleep before the clock moves: a loop that
  // starts its sleep after the advance would wait a minute more.
  for (int i = 3; i <= 11; ++i) {
    timers.Advance(1min);
    ASSERT_TRUE(Eventually([&] {
      return log->WithMessage("panic").size() == static_cast<size_t>(i) && (i == 11 || Asleep());
    })) << i;
  }
  // The eleventh crash was the last: nobody sleeps, nothing restarts.
  ASSERT_TRUE(Eventually([&] { return timers.Sleepers() == 0; }));
  EXPECT_EQ(log->WithMessage("started background certificate maintenance").size(), 11u);
  timers.Advance(10min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log->WithMessage("panic").size(), 11u);
  cache->Stop();  // still returns
  EXPECT_TRUE(log->WithMessage("stopped background certificate maintenance").empty());
}

TEST_F(LoopTest, StopCancelsTheRunningPassAndWaitsForItsEnd) {
  // A pass that works until its context ends, as a forced renewal retrying
  // against an unreachable CA does.
  std::atomic<bool> inPass{false}, sawCancel{false}, release{false};
  auto cache = Start(10min, 24h, [&](std::string_view, const Context& ctx) {
    inPass = true;
    while (!ctx.WaitFor(2ms) && !release) {
    }
    sawCancel = ctx.Done();
  });
  timers.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return inPass.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    cache->Stop();
    stopped = true;
  });
  const bool ended = Eventually([&] { return stopped.load(); });
  release = true;  // lets a loop that was never told end the test
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(log->WithMessage("stopped background certificate maintenance").size(), 1u);
  EXPECT_EQ(passes.Get().size(), 1u);
}

// Renewal passes over real managed certificates, called directly.
class RenewPassTest : public ::testing::Test {
 protected:
  RenewPassTest() {
    CacheOptions o;
    o.GetConfigForCert = [this](const Certificate&) -> Result<std::shared_ptr<Config>> {
      std::lock_guard lock(cfgMu);
      if (!current) return Fail(Errorf("no config for test"));
      return current;
    };
    o.Logger = log;
    cache = NewCache(o, {.Clock = &clock, .Timers = &timers});
  }
  ~RenewPassTest() override {
    EXPECT_TRUE(Eventually([] { return jobs().activeWorkers() == 0 && jobs().queued() == 0; }));
    cache->Stop();
    std::lock_guard lock(cfgMu);
    current = nullptr;  // no cycle left behind
  }

  std::shared_ptr<Config> Make(Config c = {}) {
    c.Issuers = std::vector<std::shared_ptr<Issuer>>{ca};
    c.Storage = files;
    c.Logger = cfgLog;
    c.retryClock = &waits;
    auto cfg = New(cache, std::move(c));
    std::lock_guard lock(cfgMu);
    current = cfg;
    return cfg;
  }
  std::vector<std::shared_ptr<const Certificate>> Cached(std::string_view name) const {
    return cache->getAllMatchingCerts(name);
  }
  Error Pass() { return cache->RenewManagedCertificates(std::make_shared<async::CancelContext>()); }
  bool JobsIdle() const { return jobs().activeWorkers() == 0 && jobs().queued() == 0; }

  TempDir dir;
  async::FakeClock clock{system_clock::from_time_t(system_clock::to_time_t(system_clock::now()))};
  testing::FakeWaitClock timers{false};
  testing::FakeWaitClock waits{true};
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingLogger> cfgLog = std::make_shared<RecordingLogger>();
  std::shared_ptr<FileStorage> files = std::make_shared<FileStorage>(dir.path(), kFastLocks);
  std::shared_ptr<TestCA> ca = std::make_shared<TestCA>("ca-one", clock);
  std::mutex cfgMu;
  std::shared_ptr<Config> current;
  std::shared_ptr<Cache> cache;
};

TEST_F(RenewPassTest, ADueCertificateIsRenewedByAJobAndReloaded) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"a.example"}));
  const std::string oldHash = Cached("a.example").at(0)->hash;
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(log->WithMessage("certificate expires soon; queuing for renewal").empty());

  clock.Advance(hours(24 * 70));  // into the last third of 90 days
  std::atomic<bool> release{false};
  ca->hook = [&](int, const Context&) -> Error {
    while (!release) std::this_thread::sleep_for(1ms);
    return Error();
  };
  EXPECT_FALSE(Pass());
  ASSERT_TRUE(Eventually([&] { return ca->Calls() == 2; }));
  // While the job runs, another pass queues nothing more.
  EXPECT_FALSE(Pass());
  release = true;
  ASSERT_TRUE(Eventually([&] { return JobsIdle(); }));
  EXPECT_EQ(ca->Calls(), 2);
  EXPECT_EQ(log->WithMessage("certificate expires soon; queuing for renewal").size(), 2u);
  const auto attempt = log->WithMessage("attempting certificate renewal");
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_EQ(attempt[0].Field("identifiers"), "[a.example]");
  ASSERT_EQ(Cached("a.example").size(), 1u);
  EXPECT_NE(Cached("a.example")[0]->hash, oldHash);
  EXPECT_FALSE(Cached("a.example")[0]->NeedsRenewal(*cfg));
}

TEST_F(RenewPassTest, AFailedRenewalIsLoggedByTheQueueAndQueuedAgainNextPass) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"a.example"}));
  clock.Advance(hours(24 * 70));
  ca->hook = [](int, const Context&) { return ErrNoRetry(Errorf("CA down")); };
  EXPECT_FALSE(Pass());
  ASSERT_TRUE(Eventually([&] { return JobsIdle() && !cfgLog->WithMessage("job failed").empty(); }));
  EXPECT_THAT(cfgLog->WithMessage("job failed")[0].Field("error"), HasSubstr("[a.example] "));
  EXPECT_THAT(cfgLog->WithMessage("job failed")[0].Field("error"), HasSubstr("CA down"));
  EXPECT_FALSE(Pass());
  ASSERT_TRUE(Eventually([&] { return JobsIdle() && cfgLog->WithMessage("job failed").size() == 2; }));
}

TEST_F(RenewPassTest, ACertificateAlreadyRenewedInStorageIsReloadedWithoutAJob) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"a.example"}));
  const std::string oldHash = Cached("a.example").at(0)->hash;
  clock.Advance(hours(24 * 70));
  // Another instance renewed it: storage holds a fresh one, the cache the old.
  ASSERT_FALSE(cfg->RenewCertSync(BackgroundContext(), "a.example", false));
  ASSERT_EQ(Cached("a.example").at(0)->hash, oldHash);
  const int calls = ca->Calls();
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(JobsIdle());
  EXPECT_EQ(ca->Calls(), calls);
  EXPECT_EQ(log->WithMessage("certificate expires soon, but is already renewed in storage; reloading stored certificate")
                .size(),
            1u);
  EXPECT_TRUE(log->WithMessage("certificate expires soon; queuing for renewal").empty());
  ASSERT_EQ(Cached("a.example").size(), 1u);
  EXPECT_NE(Cached("a.example")[0]->hash, oldHash);
}

TEST_F(RenewPassTest, OnDemandAndBrokenRecordsAreLeftOrDropped) {
  ASSERT_FALSE(Make()->ManageSync(BackgroundContext(), {"a.example"}));
  ASSERT_EQ(Cached("a.example").size(), 1u);
  // From now on the certificate belongs to an on-demand configuration.
  Config od;
  od.OnDemand = std::make_shared<OnDemandConfig>();
  Make(od);
  // A managed record without names goes; an unmanaged one stays.
  Certificate noNames = *Cached("a.example")[0];
  noNames.Names.clear();
  noNames.hash = "managed-no-names";
  Certificate unmanaged = noNames;
  unmanaged.hash = "unmanaged-no-names";
  unmanaged.managed = false;
  cache->cacheCertificate(noNames);
  cache->cacheCertificate(unmanaged);

  clock.Advance(hours(24 * 89));
  const int calls = ca->Calls();
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(JobsIdle());
  EXPECT_EQ(ca->Calls(), calls);  // on demand: never renewed here
  EXPECT_EQ(Cached("a.example").size(), 1u);
  EXPECT_EQ(cache->getByHash("managed-no-names"), nullptr);
  EXPECT_NE(cache->getByHash("unmanaged-no-names"), nullptr);
  const auto warn = log->WithMessage("certificate has no names; removing from cache");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Field("cert_key"), "managed-no-names");
}

TEST_F(RenewPassTest, ChangedRenewalInformationThatMakesItDueQueuesOnce) {
  auto cfg = Make();
  ASSERT_FALSE(cfg->ManageSync(BackgroundContext(), {"a.example", "b.example"}));
  // Renewal information due for a refresh on both; only b's moves into now.
  for (const char* name : {"a.example", "b.example"}) {
    Certificate c = *Cached(name).at(0);
    c.ari.SuggestedWindow = {clock.Now() + hours(24 * 40), clock.Now() + hours(24 * 41)};
    c.ari.SelectedTime = clock.Now() + hours(24 * 40);
    ASSERT_TRUE(cache->updateInPlace(c));
  }
  std::vector<std::string> asked;
  cfg->updateARI = [&](const Context&, const Certificate& c, const Logger&) {
    asked.push_back(c.Names.at(0));
    auto up = std::make_shared<Certificate>(c);
    const bool moves = c.Names.at(0) == "b.example";
    if (moves) {
      up->ari.SuggestedWindow = {clock.Now() - 1h, clock.Now() + 1h};
      up->ari.SelectedTime = clock.Now() - 1min;
    }
    return Config::ARIUpdate{up, moves, moves ? Error() : Errorf("CA has no ARI")};
  };
  EXPECT_FALSE(Pass());
  ASSERT_TRUE(Eventually([&] { return JobsIdle(); }));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(log->WithMessage("updating ARI").size(), 1u);
  const auto queued = log->WithMessage("certificate expires soon; queuing for renewal");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Field("identifiers"), "[b.example]");

  // With renewal information switched off, none is refreshed.
  asked.clear();
  Config off;
  off.DisableARI = true;
  auto offCfg = Make(off);
  offCfg->updateARI = cfg->updateARI;
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace orvak::tolvane
