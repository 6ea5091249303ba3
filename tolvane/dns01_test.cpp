#include "tolvane/dns01.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/test_env.h"
#include "platform/dns/fake_server_testing.h"
#include "ranlow/names.h"
#include "tolvane/dns01_internal.h"
#include "tolvane/fixtures_test.h"

namespace orvak::tolvane {
namespace {

using dns::Message;
using dns::ResourceRecord;
using dns::testing::FakeServer;
using dns::testing::NameRecord;
using dns::testing::SOARecord;
using dns::testing::TXTRecord;

// A tiny authoritative zone held in memory: the fake server answers from
// it, and the test provider changes it.
class Zone {
 public:
  explicit Zone(std::string origin) : origin_(dns::Fqdn(origin)) {}

  std::optional<Message> Answer(const Message& q) {
    std::lock_guard lk(mu_);
    const auto& name = q.question[0].name;
    uint16_t type = q.question[0].type;
    Message m;
    m.authoritative = true;
    if (auto it = rcodes_.find(name); it != rcodes_.end()) {
      m.rcode = it->second;
      return m;
    }
    if (!name.ends_with(origin_)) {
      m.rcode = dns::kRefused;
      return m;
    }
    if (auto it = cnames_.find(name); it != cnames_.end()) {
      m.answer.push_back(NameRecord(dns::kCNAME, name, it->second));
      return m;
    }
    if (name == origin_ && type == dns::kSOA) m.answer.push_back(SOARecord(origin_, "ns1." + origin_, refresh_));
    if (name == origin_ && type == dns::kNS)
      for (const auto& ns : ns_) m.answer.push_back(NameRecord(dns::kNS, origin_, ns));
    bool exists = name == origin_;
    for (const auto& [owner, value] : txt_) {
      if (owner != name) continue;
      exists = true;
      if (type == dns::kTXT) m.answer.push_back(TXTRecord(owner, {value}));
    }
    if (!exists) m.rcode = dns::kNXDomain;
    return m;
  }

  void AddTXT(const std::string& fqdn, const std::string& value) {
    std::lock_guard lk(mu_);
    txt_.insert({fqdn, value});
  }
  bool DeleteTXT(const std::string& fqdn, const std::string& value) {
    std::lock_guard lk(mu_);
    return txt_.erase({fqdn, value}) > 0;
  }
  std::set<std::pair<std::string, std::string>> TXT() const {
    std::lock_guard lk(mu_);
    return txt_;
  }
  void SetRcode(const std::string& fqdn, int rcode) {
    std::lock_guard lk(mu_);
    rcodes_[fqdn] = rcode;
  }
  void SetCNAME(const std::string& fqdn, const std::string& target) {
    std::lock_guard lk(mu_);
    cnames_[fqdn] = target;
  }
  void SetRefresh(uint32_t r) {
    std::lock_guard lk(mu_);
    refresh_ = r;
  }
  void SetNS(std::vector<std::string> ns) {
    std::lock_guard lk(mu_);
    ns_ = std::move(ns);
  }

 private:
  std::string origin_;
  uint32_t refresh_ = 3600;
  mutable std::mutex mu_;
  std::set<std::pair<std::string, std::string>> txt_;
  std::map<std::string, int> rcodes_;
  std::map<std::string, std::string> cnames_;
  std::vector<std::string> ns_{"NS1.example.test.", "ns2.example.test."};
};

// Changes the zone as asked, or fails, or answers with extra records.
class ZoneProvider final : public DNSProvider {
 public:
  explicit ZoneProvider(Zone& z) : zone_(z) {}

  Result<std::vector<ranlow::Record>> AppendRecords(const async::Context&, std::string_view zone,
                                                    const std::vector<ranlow::Record>& recs) override {
    if (failAppend) return Fail(Error::New("provider refused", &kProviderError));
    std::vector<ranlow::Record> out;
    for (const auto& r : recs) {
      auto rr = r.ToRR();
      appended.push_back({std::string(zone), rr});
      zone_.AddTXT(ranlow::AbsoluteName(rr.Name, zone), rr.Data);
      out.push_back(r);
      if (doubleAnswer) out.push_back(r);
    }
    return out;
  }
  Result<std::vector<ranlow::Record>> DeleteRecords(const async::Context& ctx, std::string_view zone,
                                                    const std::vector<ranlow::Record>& recs) override {
    deleteCtxDone = ctx.Done();
    if (failDelete) return Fail(Error::New("provider down", &kProviderError));
    for (const auto& r : recs) {
      auto rr = r.ToRR();
      zone_.DeleteTXT(ranlow::AbsoluteName(rr.Name, zone), rr.Data);
    }
    return recs;
  }

  static constexpr ErrorKind kProviderError{"provider error"};
  std::vector<zoneRecord> appended;
  bool failAppend = false, failDelete = false, doubleAnswer = false;
  bool deleteCtxDone = true;

 private:
  Zone& zone_;
};

bexor::acme::Challenge DNSChallenge(std::string domain, std::string keyAuth) {
  bexor::acme::Challenge c;
  c.Type = "dns-01";
  c.Identifier.Type = "dns";
  c.Identifier.Value = std::move(domain);
  c.KeyAuthorization = std::move(keyAuth);
  return c;
}

class DNS01Test : public ::testing::Test {
 protected:
  DNS01Test()
      : zone_("example.test"),
        server_([this](const Message& q, bool) { return zone_.Answer(q); }),
        provider_(std::make_shared<ZoneProvider>(zone_)),
        clock_(true) {
    detail::clearSOACache();
    solver_.DNSManager.DNSProvider = provider_;
    solver_.DNSManager.Resolvers = {server_.Address()};
    solver_.DNSManager.waitClock = &clock_;
    solver_.DNSManager.Logger = logger_;
  }
  ~DNS01Test() override { detail::clearSOACache(); }

  Zone zone_;
  FakeServer server_;
  std::shared_ptr<ZoneProvider> provider_;
  testing::FakeWaitClock clock_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  DNS01Solver solver_;
};

TEST(RecursiveNameservers, CustomSystemAndFallback) {
  std::vector<std::string> custom{"192.0.2.1", "192.0.2.2:5353", "2001:db8::1"};
  EXPECT_EQ(RecursiveNameservers(custom),
            (std::vector<std::string>{"192.0.2.1:53", "192.0.2.2:5353", "[2001:db8::1]:53"}));
  EXPECT_EQ(custom[0], "192.0.2.1");  // the caller's list is left alone

  char path[] = "/tmp/resolvconfXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "# comment\nsearch example.test\nnameserver 192.0.2.53\nnameserver ::1\noptions ndots:1\n";
  EXPECT_EQ(detail::recursiveNameservers({}, path), (std::vector<std::string>{"192.0.2.53:53", "[::1]:53"}));
  std::ofstream(path) << "search example.test\n";
  auto fallback = detail::recursiveNameservers({}, path);
  EXPECT_EQ(fallback.size(), 4u);
  std::remove(path);
  EXPECT_EQ(detail::recursiveNameservers({}, path), fallback);
  for (const auto& s : fallback) EXPECT_TRUE(s.ends_with(":53")) << s;
}

TEST_F(DNS01Test, FindsZoneByWalkingLabelsAndCachesIt) {
  const auto& ctx = async::BackgroundContext();
  auto zone = FindZoneByFQDN(ctx, nullptr, "_acme-challenge.a.b.example.test", {server_.Address()});
  ASSERT_TRUE(zone) << zone.error();
  EXPECT_EQ(*zone, "example.test.");
  std::vector<std::string> asked;
  for (const auto& a : server_.Asked()) {
    EXPECT_EQ(a.type, dns::kSOA);
    asked.push_back(a.name);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"_acme-challenge.a.b.example.test.", "a.b.example.test.",
                                             "b.example.test.", "example.test."}));

  server_.Reset();
  zone = FindZoneByFQDN(ctx, logger_, "_acme-challenge.a.b.example.test.", {server_.Address()});
  ASSERT_TRUE(zone);
  EXPECT_EQ(*zone, "example.test.");
  EXPECT_TRUE(server_.Asked().empty());
  EXPECT_EQ(logger_->WithMessage("using cached SOA result").size(), 1u);

  // An answer holding a CNAME is no zone apex, even beside an SOA record.
  zone_.SetCNAME("alias.example.test.", "elsewhere.example.test.");
  zone = FindZoneByFQDN(ctx, nullptr, "alias.example.test", {server_.Address()});
  ASSERT_TRUE(zone);
  EXPECT_EQ(*zone, "example.test.");
}

TEST_F(DNS01Test, CachedZonesExpireWithRefreshAndTheCacheStaysBounded) {
  const auto& ctx = async::BackgroundContext();
  zone_.SetRefresh(0);
  ASSERT_TRUE(FindZoneByFQDN(ctx, nullptr, "example.test", {server_.Address()}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server_.Reset();
  ASSERT_TRUE(FindZoneByFQDN(ctx, nullptr, "example.test", {server_.Address()}));
  EXPECT_EQ(server_.Asked().size(), 1u);  // expired: asked again

  zone_.SetRefresh(3600);
  detail::clearSOACache();
  for (int i = 0; i < 1001; ++i) {
    auto z = FindZoneByFQDN(ctx, nullptr, fmt::format("n{}.example.test", i), {server_.Address()});
    ASSERT_TRUE(z) << z.error();
  }
  EXPECT_EQ(detail::soaCacheSize(), 1000u);
}

TEST_F(DNS01Test, ZoneLookupFailures) {
  const auto& ctx = async::BackgroundContext();
  zone_.SetRcode("broken.example.test.", dns::kServFail);
  auto zone = FindZoneByFQDN(ctx, nullptr, "broken.example.test", {server_.Address()});
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "unexpected response code 'SERVFAIL' for broken.example.test.");

  // Outside the zone every candidate is refused... by the last query only
  // when nothing else answers: here the root's last label gets REFUSED.
  zone_.SetRcode("other.", dns::kNXDomain);
  zone_.SetRcode("x.other.", dns::kNXDomain);
  zone = FindZoneByFQDN(ctx, nullptr, "x.other", {server_.Address()});
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "could not find the start of authority for x.other.: NXDOMAIN");

  // Held for this test, never bound.
  const int dead = testing_env::FreeLoopbackPort();
  zone = FindZoneByFQDN(ctx, nullptr, "y.example.test", {"127.0.0.1:" + std::to_string(dead)});
  ASSERT_FALSE(zone);
  EXPECT_TRUE(zone.error().message().starts_with("could not find the start of authority for y.example.test.: dns exchange"))
      << zone.error();

  testing::CancelContext cancelled;
  cancelled.Cancel();
  zone = FindZoneByFQDN(cancelled, nullptr, "z.example.test", {server_.Address()});
  ASSERT_FALSE(zone);
  EXPECT_TRUE(zone.error().Is(testing::kTestCanceled));
}

TEST_F(DNS01Test, PropagationCheck) {
  const auto& ctx = async::BackgroundContext();
  std::vector<std::string> res{server_.Address()};
  const std::string name = "_acme-challenge.example.test.";
  zone_.AddTXT(name, "expected");

  struct Case {
    const char* what;
    std::string fqdn;
    uint16_t type;
    std::string value;
    bool ready;
  } cases[] = {
      {"matching TXT", name, dns::kTXT, "expected", true},
      {"name without dot", "_acme-challenge.example.test", dns::kTXT, "expected", true},
      {"other value", name, dns::kTXT, "stale", false},
      {"missing name", "_acme-challenge.none.example.test.", dns::kTXT, "expected", false},
  };
  for (const auto& c : cases) {
    auto r = detail::checkDNSPropagation(ctx, nullptr, c.fqdn, c.type, c.value, false, res);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.ready) << c.what;
  }

  // A TXT name that is an alias is checked at its target.
  zone_.SetCNAME("_acme-challenge.delegated.example.test.", "validation.example.test.");
  zone_.AddTXT("validation.example.test.", "via-alias");
  auto r = detail::checkDNSPropagation(ctx, nullptr, "_acme-challenge.delegated.example.test", dns::kTXT, "via-alias",
                                       false, res);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  // A CNAME check compares targets, trailing dots aside.
  r = detail::checkDNSPropagation(ctx, nullptr, "_acme-challenge.delegated.example.test", dns::kCNAME,
                                  "validation.example.test", false, res);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);

  zone_.SetRcode("refused.example.test.", dns::kRefused);
  r = detail::checkDNSPropagation(ctx, nullptr, "refused.example.test", dns::kTXT, "x", false, res);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NS " + server_.Address() + " returned REFUSED for refused.example.test.");

  r = detail::checkDNSPropagation(ctx, nullptr, "example.test.", dns::kSOA, "x", false, res);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported record type: 6");
}

TEST_F(DNS01Test, AuthoritativeCheckAsksTheZonesNameServers) {
  const auto& ctx = async::BackgroundContext();
  auto ns = detail::lookupNameservers(ctx, nullptr, "_acme-challenge.example.test", {server_.Address()});
  ASSERT_TRUE(ns) << ns.error();
  EXPECT_EQ(*ns, (std::vector<std::string>{"ns1.example.test.", "ns2.example.test."}));

  // The zone's name servers are two more servers, 127.0.0.1 and 127.0.0.2
  // on one port; the resolver itself never holds the record.
  Zone first("example.test"), second("example.test");
  FakeServer auth1([&](const Message& q, bool) { return first.Answer(q); });
  FakeServer auth2([&](const Message& q, bool) { return second.Answer(q); }, "127.0.0.2", auth1.Port());
  ASSERT_EQ(auth2.Port(), auth1.Port());
  zone_.SetNS({"127.0.0.1.", "127.0.0.2."});
  const std::string name = "_acme-challenge.example.test.";
  second.AddTXT(name, "v");

  // NXDOMAIN from the first ends the pass, though the second has it.
  auto r = detail::checkDNSPropagation(ctx, nullptr, name, dns::kTXT, "v", true, {server_.Address()}, auth1.Port());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(auth2.Asked().empty());

  // The first has another value: the second is asked and has it.
  first.AddTXT(name, "old");
  r = detail::checkDNSPropagation(ctx, nullptr, name, dns::kTXT, "v", true, {server_.Address()}, auth1.Port());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(auth2.Asked().size(), 1u);
  // The resolver was asked for the TXT record only to look for an alias,
  // once per check.
  int txt_asked = 0;
  for (const auto& a : server_.Asked()) txt_asked += a.type == dns::kTXT;
  EXPECT_EQ(txt_asked, 2);

  // Without authoritative checking the resolver's answer decides.
  r = detail::checkDNSPropagation(ctx, nullptr, name, dns::kTXT, "v", false, {server_.Address()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

TEST_F(DNS01Test, PresentWaitCleanUpWithOverrideDomainAndWildcard) {
  solver_.DNSManager.OverrideDomain = "_acme-challenge.delegate.example.test";
  solver_.DNSManager.TTL = std::chrono::seconds(120);
  const auto& ctx = async::BackgroundContext();
  // The challenges of a name and of its wildcard share the record name.
  auto plain = DNSChallenge("shop.example.test", "tok1.thumb");
  auto wild = DNSChallenge("shop.example.test", "tok2.thumb");
  ASSERT_FALSE(solver_.Present(ctx, plain));
  ASSERT_FALSE(solver_.Present(ctx, wild));
  ASSERT_EQ(provider_->appended.size(), 2u);
  const auto& rec = provider_->appended[0];
  EXPECT_EQ(rec.zone, "example.test.");
  EXPECT_EQ(rec.record.Name, "_acme-challenge.delegate");
  EXPECT_EQ(rec.record.Type, "TXT");
  EXPECT_EQ(rec.record.TTL, std::chrono::seconds(120));
  EXPECT_EQ(rec.record.Data, plain.DNS01KeyAuthorization());
  EXPECT_EQ(zone_.TXT().size(), 2u);

  ASSERT_FALSE(solver_.Wait(ctx, plain));
  ASSERT_FALSE(solver_.Wait(ctx, wild));
  // Each wait slept once (2 s) before finding its record.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));

  ASSERT_FALSE(solver_.CleanUp(ctx, plain));
  EXPECT_EQ(zone_.TXT(), (std::set<std::pair<std::string, std::string>>{
                             {"_acme-challenge.delegate.example.test.", wild.DNS01KeyAuthorization()}}));
  ASSERT_FALSE(solver_.CleanUp(ctx, wild));
  EXPECT_TRUE(zone_.TXT().empty());

  auto again = solver_.CleanUp(ctx, plain);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(),
            "no memory of presenting a DNS record for \"_acme-challenge.delegate.example.test\" (usually OK if "
            "presenting also failed)");
  EXPECT_EQ(logger_->WithMessage("creating DNS record").size(), 2u);
  EXPECT_EQ(logger_->WithMessage("deleting DNS record").size(), 2u);
}

TEST_F(DNS01Test, WaitPollsUntilSeenAndHonoursDelayAndTimeouts) {
  const auto& ctx = async::BackgroundContext();
  auto chal = DNSChallenge("late.example.test", "k.t");
  ASSERT_FALSE(solver_.Present(ctx, chal));
  const std::string fqdn = "_acme-challenge.late.example.test.";
  zone_.DeleteTXT(fqdn, chal.DNS01KeyAuthorization());

  // Never seen: the wait ends with the time-out after polling every 2 s.
  solver_.DNSManager.PropagationDelay = std::chrono::seconds(5);
  solver_.DNSManager.PropagationTimeout = std::chrono::seconds(7);
  auto err = solver_.Wait(ctx, chal);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("timed out waiting for record to fully propagate; verify DNS provider "
                                        "configuration is correct - last error: "))
      << err;
  auto sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 5u);  // the delay, then checks at 2, 4, 6 and 8 s
  EXPECT_EQ(sleeps[0], std::chrono::seconds(5));

  // -1: no check at all, only the delay.
  server_.Reset();
  solver_.DNSManager.PropagationTimeout = std::chrono::nanoseconds(-1);
  EXPECT_FALSE(solver_.Wait(ctx, chal));
  EXPECT_TRUE(server_.Asked().empty());

  // Another negative value: no check, and the time-out at once.
  solver_.DNSManager.PropagationDelay = {};
  solver_.DNSManager.PropagationTimeout = std::chrono::seconds(-3);
  err = solver_.Wait(ctx, chal);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("timed out waiting")) << err;
  EXPECT_TRUE(server_.Asked().empty());

  // A failed check ends the wait with the check's error wrapped.
  solver_.DNSManager.PropagationTimeout = {};
  zone_.SetRcode(fqdn, dns::kRefused);
  err = solver_.Wait(ctx, chal);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "checking DNS propagation of \"" + fqdn + "\" (relative=_acme-challenge.late zone=example.test. resolvers=[" +
                               server_.Address() + "]): NS " + server_.Address() + " returned REFUSED for " + fqdn);

  // A cancelled issuance ends the wait with its context's error.
  testing::CancelContext cancelled;
  cancelled.Cancel();
  err = solver_.Wait(cancelled, chal);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(testing::kTestCanceled));
}

TEST_F(DNS01Test, ProviderFailuresAndCleanUpOnAFreshContext) {
  const auto& ctx = async::BackgroundContext();
  auto chal = DNSChallenge("a.example.test", "k.t");

  provider_->failAppend = true;
  auto err = solver_.Present(ctx, chal);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ZoneProvider::kProviderError));
  EXPECT_EQ(err.message(), "adding temporary record for zone \"example.test.\": provider refused");
  // Nothing presented, nothing remembered.
  EXPECT_TRUE(solver_.Wait(ctx, chal).message().starts_with("no memory of presenting"));

  provider_->failAppend = false;
  provider_->doubleAnswer = true;
  err = solver_.Present(ctx, chal);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("expected one record, got 2: [{_acme-challenge.a ")) << err;
  provider_->doubleAnswer = false;

  // The issuance was cancelled: the deletion still runs, on a live context.
  ASSERT_FALSE(solver_.Present(ctx, chal));
  testing::CancelContext cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(solver_.CleanUp(cancelled, chal));
  EXPECT_FALSE(provider_->deleteCtxDone);
  EXPECT_TRUE(zone_.TXT().empty());

  // A failed deletion is reported, wrapped, and the memory is gone anyway.
  ASSERT_FALSE(solver_.Present(ctx, chal));
  provider_->failDelete = true;
  err = solver_.CleanUp(ctx, chal);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ZoneProvider::kProviderError));
  EXPECT_EQ(err.message(),
            "deleting temporary record for name \"_acme-challenge.a\" in zone \"example.test.\": provider down");
  EXPECT_TRUE(solver_.CleanUp(ctx, chal).message().starts_with("no memory of presenting"));

  // No zone: the record is never handed to the provider.
  provider_->appended.clear();
  err = solver_.Present(ctx, DNSChallenge("a.elsewhere", "k.t"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("could not determine zone for domain \"_acme-challenge.a.elsewhere\": ")) << err;
  EXPECT_TRUE(provider_->appended.empty());
}

}  // namespace
}  // namespace orvak::tolvane
