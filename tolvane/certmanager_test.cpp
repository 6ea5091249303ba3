/*
 * Checks how New completes a partly filled Config. Members the caller leaves unset come from the
 * default template, and what the template lacks comes from built-in fallbacks or the default
 * issuer factory. The template and the factory are shared state that tests overwrite through
 * SetDefaultConfig and SetDefaultIssuerFactory, so the fixture saves both before a test body runs
 * and puts them back afterwards. Tests that care about other members pass an explicit empty issuer
 * list, which New keeps as it is.
 */
#include "tolvane/certmanager.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane/cache.h"
#include "tolvane/config.h"
#include "tolvane/filestorage.h"

namespace orvak::tolvane {
namespace {

class FakeIssuer final : public Issuer {
 public:
  explicit FakeIssuer(std::weak_ptr<const Config> cfg = {}) : cfg_(std::move(cfg)) {}
  Result<std::shared_ptr<IssuedCertificate>> Issue(const Context&, const std::shared_ptr<X509_REQ>&) override {
    return Fail(Errorf("not issuing"));
  }
  std::string IssuerKey() const override { return "fake"; }
  std::weak_ptr<const Config> cfg_;
};

// Each test starts from the package's initial template and puts it back.
struct NewFixture : ::testing::Test {
  // No test here puts a certificate in the cache, so the callback can report success with a null
  // configuration.
  NewFixture() {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
    cache = NewCache(o);
  }
  ~NewFixture() override {
    SetDefaultConfig(saved);
    SetDefaultIssuerFactory(saved_factory);
  }
  // Member initializers run before the constructor body and the test body, so both copies are
  // taken before a test can change the defaults.
  Config saved = DefaultConfig();
  DefaultIssuerFactory saved_factory = defaultIssuerFactory();
  std::shared_ptr<Cache> cache;
};

TEST_F(NewFixture, EverythingUnset) {
  // The factory hands its weak reference on to the fake, which lets the test compare it with the
  // Config that New returns.
  SetDefaultIssuerFactory([](std::weak_ptr<const Config> cfg) { return std::make_shared<FakeIssuer>(cfg); });
  // Declared outside the inner block so that it can still be asked after cfg, the owning pointer,
  // is gone. The Config owns its issuers; an owning pointer back from the issuer would form a
  // cycle and expired() would stay false.
  std::weak_ptr<Config> weak;
  {
    auto cfg = New(cache, Config{});
    weak = cfg;
    EXPECT_DOUBLE_EQ(cfg->RenewalWindowRatio, 1.0 / 3.0);
    EXPECT_EQ(cfg->Logger, DefaultLogger());
    ASSERT_TRUE(cfg->Storage);
    EXPECT_EQ(cfg->Storage->String(), "FileStorage:" + dataDir());
    EXPECT_EQ(cfg->certCache, cache);
    ASSERT_TRUE(cfg->Issuers);
    ASSERT_EQ(cfg->Issuers->size(), 1u);
    auto* issuer = dynamic_cast<FakeIssuer*>((*cfg->Issuers)[0].get());
    ASSERT_NE(issuer, nullptr);
    EXPECT_EQ(issuer->cfg_.lock().get(), cfg.get());
    EXPECT_FALSE(cfg->OnDemand);
    EXPECT_FALSE(cfg->MustStaple);
  }
  // The issuer's reference does not keep its configuration alive.
  EXPECT_TRUE(weak.expired());
}

TEST_F(NewFixture, IssuersAbsentAndEmptyDiffer) {
  // Issuers is optional: a present but empty list means no issuers and is kept, while an absent
  // one is filled in.
  auto empty = New(cache, Config{.Issuers = std::vector<std::shared_ptr<Issuer>>{}});
  ASSERT_TRUE(empty->Issuers);
  EXPECT_TRUE(empty->Issuers->empty());

  Config tmpl = DefaultConfig();
  auto shared = std::make_shared<FakeIssuer>();
  tmpl.Issuers = std::vector<std::shared_ptr<Issuer>>{shared};
  SetDefaultConfig(tmpl);
  auto from_template = New(cache, Config{});
  ASSERT_TRUE(from_template->Issuers);
  EXPECT_THAT(*from_template->Issuers, ::testing::ElementsAre(shared));
  EXPECT_TRUE(New(cache, Config{.Issuers = std::vector<std::shared_ptr<Issuer>>{}})->Issuers->empty());
}

TEST_F(NewFixture, RatioDefaultsOnlyWhenZero) {
  // Zero is the mark for "unset", so it alone turns into 1/3. A negative ratio such as -0.25
  // passes through without a range check.
  struct Case {
    double in, want;
  } cases[] = {{0.5, 0.5}, {0, 1.0 / 3.0}, {-0.25, -0.25}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(New(cache, {.RenewalWindowRatio = c.in})->RenewalWindowRatio, c.want);
  // NaN is not equal to zero, so it is kept too. It needs its own check because NaN never compares
  // equal, not even to itself.
  EXPECT_TRUE(std::isnan(New(cache, {.RenewalWindowRatio = NAN})->RenewalWindowRatio));
}

TEST_F(NewFixture, TemplateValuesFillUnsetMembers) {
  Config tmpl = DefaultConfig();
  tmpl.MustStaple = true;
  tmpl.DefaultServerName = "default.example";
  tmpl.FallbackServerName = "fallback.example";
  tmpl.OnDemand = std::make_shared<OnDemandConfig>();
  int events = 0;
  // The hook holds a reference to the local counter, so it must not be called once this test body
  // has returned.
  tmpl.OnEvent = [&](const Context&, std::string_view, const EventData&) {
    ++events;
    return Errorf("veto");
  };
  SetDefaultConfig(tmpl);

  auto cfg = New(cache, {.MustStaple = false, .Issuers = std::vector<std::shared_ptr<Issuer>>{}});
  EXPECT_TRUE(cfg->MustStaple);  // false cannot turn the template's off
  EXPECT_EQ(cfg->DefaultServerName, "default.example");
  EXPECT_EQ(cfg->FallbackServerName, "fallback.example");
  // Compares pointers: the new Config shares the template's OnDemandConfig object instead of
  // getting its own.
  EXPECT_EQ(cfg->OnDemand, tmpl.OnDemand);
  // The error a hook returns reaches the caller of emit unchanged, and the counter below shows
  // that the hook ran once.
  EXPECT_EQ(cfg->emit(BackgroundContext(), "cert_obtaining", {}).message(), "veto");
  EXPECT_EQ(events, 1);

  auto own = New(cache, {.DefaultServerName = "mine.example", .Issuers = std::vector<std::shared_ptr<Issuer>>{}});
  EXPECT_EQ(own->DefaultServerName, "mine.example");
}

TEST_F(NewFixture, EmitWithoutHook) {
  auto cfg = New(cache, {.Issuers = std::vector<std::shared_ptr<Issuer>>{}});
  // An Error converts to true when it carries a failure, so false here means that emit succeeds
  // when no hook is set.
  EXPECT_FALSE(cfg->emit(BackgroundContext(), "cert_obtaining", {{"identifier", "a.com"}}));
}

TEST_F(NewFixture, ClearedTemplateStorageStillGivesAFileStorage) {
  Config tmpl = DefaultConfig();
  // With these two cleared, the template has nothing to offer either, and New has to go one step
  // further to its own fallbacks.
  tmpl.Storage = nullptr;
  tmpl.Logger = nullptr;
  SetDefaultConfig(tmpl);
  auto cfg = New(cache, {.Issuers = std::vector<std::shared_ptr<Issuer>>{}});
  ASSERT_TRUE(cfg->Storage);
  EXPECT_EQ(cfg->Storage->String(), "FileStorage:" + dataDir());
  EXPECT_EQ(cfg->Logger, DefaultLogger());
}

TEST_F(NewFixture, AllowlistIsReplacedWhole) {
  OnDemandConfig od;
  EXPECT_EQ(od.hostAllowlist(), nullptr);
  auto names = std::make_shared<const std::set<std::string>>(std::set<std::string>{"a.com"});
  od.setHostAllowlist(names);
  // The copy shares the same set. Clearing the list on od swaps its pointer and leaves the set
  // alone, so the copy still sees a.com.
  OnDemandConfig copy = od;
  od.setHostAllowlist(nullptr);
  EXPECT_EQ(copy.hostAllowlist(), names);
}

// Each death statement runs in a child process, so the abort does not end the test run. No fixture
// is needed because the defaults are left alone.
TEST(NewDeathTest, ProgrammingErrors) {
  EXPECT_DEATH(New(nullptr, Config{}), "a certificate cache is required");
  EXPECT_DEATH(newWithCache(nullptr, Config{}), "cannot make a valid config without a pointer to a certificate cache");
}

TEST(Defaults, Ports) {
  EXPECT_EQ(StandardHTTPPort(), 80);
  EXPECT_EQ(StandardHTTPSPort(), 443);
}

}  // namespace
}  // namespace orvak::tolvane
