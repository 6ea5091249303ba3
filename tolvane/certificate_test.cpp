#include "tolvane/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/time_text.h"
#include "tolvane/cache.h"
#include "tolvane/certmanager.h"
#include "tolvane/certs_testing.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/filestorage.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using testing::CertTemplate;
using testing::MakeCert;
using testing::RecordingLogger;

// 2030-01-01T00:00:00Z
const Time kT0 = system_clock::from_time_t(1893456000);

std::shared_ptr<X509> Leaf(Time not_before, Time not_after) {
  CertTemplate tmpl{.cn = "example.com", .dns = {"example.com", "www.example.com"}};
  tmpl.not_before = not_before;
  tmpl.not_after = not_after;
  auto pem = MakeCert(tmpl);
  auto pair = X509KeyPair(pem.cert, pem.key);
  EXPECT_TRUE(pair) << pair.error();
  return pair->Leaf;
}

TEST(CertificateTimes, ExpiresAtIsTheEndOfTheLastSecond) {
  auto leaf = Leaf(kT0 - hours(24), kT0);
  EXPECT_EQ(expiresAt(leaf.get()), kT0 + seconds(1));
  EXPECT_EQ(expiresAt(nullptr), Time{});

  Certificate c;
  c.Leaf = leaf;
  EXPECT_EQ(c.Lifetime(), hours(24) + seconds(1));
  EXPECT_FALSE(c.Expired(kT0));
  EXPECT_FALSE(c.Expired(kT0 + seconds(1)));
  EXPECT_TRUE(c.Expired(kT0 + seconds(1) + nanoseconds(1)));

  Certificate none;
  EXPECT_FALSE(none.Expired(kT0 + hours(1000000)));
  EXPECT_EQ(none.Lifetime(), nanoseconds::zero());
  EXPECT_TRUE(none.Empty());
}

TEST(CertificateTimes, RenewalWindow) {
  const Time nb = kT0 - hours(24 * 90);
  struct Case {
    Time now;
    double ratio;
    bool want;
  } cases[] = {
      {kT0 - hours(24 * 30) - seconds(1), 1.0 / 3, false},
      {kT0 - hours(24 * 30) + seconds(1), 1.0 / 3, true},
      {kT0 - hours(24 * 30) + seconds(1), 0, true},  // 0 means 1/3
      {kT0 - hours(24 * 30) - seconds(1), 0, false},
      {kT0 - hours(24 * 45) + seconds(1), 0.5, true},
      {kT0 - hours(1), -0.5, false},  // a negative ratio puts the window after expiry
  };
  for (const auto& c : cases) {
    EXPECT_EQ(currentlyInRenewalWindow(nb, kT0, c.ratio, c.now), c.want)
        << "ratio " << c.ratio << " at " << FormatRFC3339Nano(c.now);
  }
  EXPECT_FALSE(currentlyInRenewalWindow(nb, Time{}, 0.5, kT0));
}

struct RenewalFixture : ::testing::Test {
  async::FakeClock clock{kT0};
  async::SeededRandom random{7};
  std::shared_ptr<Cache> cache;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();

  std::shared_ptr<Config> MakeConfig(Config c = {}) {
    if (!cache) {
      CacheOptions opts;
      opts.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
      cache = NewCache(opts, {.Clock = &clock, .Random = &random});
    }
    c.Logger = log;
    c.Issuers.emplace();
    c.Storage = std::make_shared<FileStorage>("/nonexistent");
    return New(cache, c);
  }
};

// Clock positions relative to a 90-day certificate that expires at
// kT0 + 1 s (its NotAfter is kT0).
TEST_F(RenewalFixture, Decision) {
  const Time nb = kT0 - hours(24 * 90);
  const Time exp = kT0 + seconds(1);
  auto leaf = Leaf(nb, kT0);
  using ARI = bexor::acme::RenewalInfo;
  auto selected = [](Time t) {
    ARI a;
    a.SelectedTime = t;
    return a;
  };
  struct Case {
    const char* name;
    Time now;
    ARI ari;
    double ratio;
    bool disableARI;
    bool want;
    const char* message;  // logged when renewal is due
  } cases[] = {
      {"fresh", nb + hours(24), {}, 1.0 / 3, false, false, nullptr},
      {"just before the configured window", exp - hours(24 * 30) - seconds(1), {}, 1.0 / 3, false, false, nullptr},
      {"inside the configured window", exp - hours(24 * 30) + seconds(1), {}, 1.0 / 3, false, true,
       "certificate is in configured renewal window based on expiration date"},
      {"ARI does not postpone past the configured window", exp - hours(24 * 25), selected(exp - hours(24 * 5)),
       1.0 / 3, false, true, "certificate is in configured renewal window based on expiration date"},
      {"ARI selected time within one check interval", nb + hours(24), selected(nb + hours(24) + minutes(5)), 1.0 / 3,
       false, true, "certificate needs renewal based on ARI window"},
      {"ARI selected time beyond one check interval", nb + hours(24), selected(nb + hours(24) + minutes(11)),
       1.0 / 3, false, false, nullptr},
      {"ARI ignored when disabled", nb + hours(24), selected(nb), 1.0 / 3, true, false, nullptr},
      {"last 5% supersedes a later ARI time", exp - hours(24 * 4), selected(exp + hours(24)), 0.01, false, true,
       "certificate is in emergency renewal window; superseding ARI"},
      {"last 2% without ARI", exp - hours(24), {}, 0.01, false, true,
       "certificate is in emergency renewal window; expiration imminent"},
      {"outside 2% without ARI", exp - hours(24 * 2), {}, 0.01, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = MakeConfig({.RenewalWindowRatio = c.ratio, .DisableARI = c.disableARI});
    clock.Advance(c.now - clock.Now());
    const size_t before = log->Entries().size();
    EXPECT_EQ(cfg->certNeedsRenewal(leaf.get(), c.ari, true), c.want);
    auto lines = log->Entries();
    if (c.message) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back().message, c.message);
      EXPECT_EQ(lines.back().Field("subjects"), "[example.com www.example.com]");
    } else {
      EXPECT_EQ(lines.size(), before);
    }
    // The same answer without logs, and nothing logged.
    EXPECT_EQ(cfg->certNeedsRenewal(leaf.get(), c.ari, false), c.want);
    EXPECT_EQ(log->Entries().size(), lines.size());
  }
}

TEST_F(RenewalFixture, ShortLivedCertificateRenewsWithinFiveCheckIntervals) {
  const Time nb = clock.Now();
  auto leaf = Leaf(nb, nb + hours(1));
  auto cfg = MakeConfig();
  // Lifetime 1 h + 1 s; the configured third starts at 20 min left, the
  // five check intervals at 50 min left.
  clock.Advance(minutes(10));
  EXPECT_FALSE(cfg->certNeedsRenewal(leaf.get(), {}, false));
  clock.Advance(seconds(62));
  EXPECT_TRUE(cfg->certNeedsRenewal(leaf.get(), {}, true));
  EXPECT_EQ(log->Entries().back().message, "certificate is in emergency renewal window; expiration imminent");
}

TEST_F(RenewalFixture, EphemeralSelectedTimeInsideTheWindow) {
  auto cfg = MakeConfig();
  const Time now = clock.Now();
  auto leaf = Leaf(now - hours(24), now + hours(24 * 80));
  struct Case {
    Time start, end;
    bool want;
  } cases[] = {
      {now + hours(1), now + hours(2), false},
      {now - hours(2), now - hours(1), true},
      {now + minutes(5), now + minutes(5) + seconds(1), true},  // one second wide: start + 1 s
      {now + minutes(10), now + minutes(10) + seconds(1), false},
  };
  for (const auto& c : cases) {
    bexor::acme::RenewalInfo ari;
    ari.SuggestedWindow = {c.start, c.end};
    for (int i = 0; i < 20; ++i) {
      const size_t before = log->Entries().size();
      EXPECT_EQ(cfg->certNeedsRenewal(leaf.get(), ari, true), c.want);
      auto lines = log->Entries();
      ASSERT_GT(lines.size(), before);
      const auto& chosen = lines[before];
      ASSERT_EQ(chosen.message, "no renewal time had been selected with ARI; chose an ephemeral one for now");
      std::string text = chosen.Field("ephemeral_selected_time");
      EXPECT_EQ(text.find('.'), std::string::npos) << text;  // whole seconds
      const Time lo = c.start + seconds(1);
      const Time hi = c.end - c.start > seconds(1) ? c.end - seconds(1) : lo;
      const bool inside = text >= FormatRFC3339Nano(lo) && text <= FormatRFC3339Nano(hi);
      EXPECT_TRUE(inside) << text;
    }
  }
}

TEST_F(RenewalFixture, NoLeaf) {
  auto cfg = MakeConfig();
  Certificate none;
  EXPECT_FALSE(none.NeedsRenewal(*cfg));
  auto lines = log->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  EXPECT_EQ(lines[0].message, "cannot check if nil leaf cert needs renewal");
}

TEST(SubjectRules, Tables) {
  struct Case {
    const char* subject;
    bool want;
  };
  const Case qualifies[] = {{"", false},
                            {" ", false},
                            {".example.com", false},
                            {"example.com.", false},
                            {"*", true},
                            {"*.example.com", true},
                            {"*.*.example.com", true},
                            {"a.*.example.com", false},
                            {"exa mple.com", false},
                            {"example.com:443", true},
                            {"a+b.example.com", false},
                            {"a@b.example.com", false},
                            {"ex\"ample.com", false}};
  for (const auto& c : qualifies) EXPECT_EQ(SubjectQualifiesForCert(c.subject), c.want) << c.subject;

  const Case public_ca[] = {{"*.com", false},       {"*.example.com", true}, {"*.*.example.com", false},
                            {"localhost", false},   {"192.168.1.1", false},  {"8.8.8.8", true},
                            {"*", false},           {"example.com", true},   {"printer.local", false}};
  for (const auto& c : public_ca) EXPECT_EQ(SubjectQualifiesForPublicCert(c.subject), c.want) << c.subject;

  const Case internal[] = {{"Printer.LOCAL.", true}, {"localhost:8080", true},  {"[::1]:443", true},
                           {"::1", true},            {"2001:db8::1", false},    {"::ffff:10.0.0.1", true},
                           {"0.0.1.1", true},        {"0.1.0.0", false},        {"[::1]", false},
                           {"172.31.255.255", true}, {"172.32.0.0", false},     {"fe80::1", true},
                           {"fd00::1", true},        {"1ff::1", true},          {"200::1", false},
                           {"a.home.arpa", true},    {"example.com", false},    {"svc.internal:80", true},
                           {"169.254.1.1", true},    {"127.255.0.1", true},     {"8.8.8.8", false}};
  for (const auto& c : internal) EXPECT_EQ(SubjectIsInternal(c.subject), c.want) << c.subject;

  const Case ip[] = {{"10.0.0.1", true}, {"::1", true}, {"[::1]", false}, {"10.0.0.1:80", false}, {"example.com", false}};
  for (const auto& c : ip) EXPECT_EQ(SubjectIsIP(c.subject), c.want) << c.subject;

  struct Wild {
    const char* subject;
    const char* wildcard;
    bool want;
  } wild[] = {{"Sub.Example.com", "*.example.COM", true}, {"example.com", "*.example.com", false},
              {"localhost", "*", true},                   {"a.b.c", "a.b.c", true},
              {"a.b.c", "x.b.c", false},                  {"a.sub.example.com", "*.example.com", false},
              {"a.sub.example.com", "*.*.example.com", true}};
  for (const auto& c : wild) EXPECT_EQ(MatchWildcard(c.subject, c.wildcard), c.want) << c.subject << " " << c.wildcard;
}

TEST(Tags, HasTagIsExact) {
  Certificate c;
  c.Tags = {"a", "B"};
  EXPECT_TRUE(c.HasTag("a"));
  EXPECT_FALSE(c.HasTag("b"));
  EXPECT_FALSE(c.HasTag(""));
}

}  // namespace
}  // namespace orvak::tolvane
