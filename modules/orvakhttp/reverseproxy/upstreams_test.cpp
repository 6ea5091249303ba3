#include "modules/orvakhttp/reverseproxy/upstreams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/reverseproxy/lookupcache.h"
#include "modules/orvakhttp/reverseproxy/proxy_test_util.h"
#include "modules/orvakhttp/reverseproxy/upstreamlookup.h"
#include "platform/async/runtime.h"
#include "platform/dns/fake_server_testing.h"

namespace orvak::modules::orvakhttp::reverseproxy {
namespace {

using namespace std::chrono_literals;
using orvakhttp::testing::NewRequest;
using orvakhttp::testing::RunTask;

// The messages logged through it, with their fields as text.
class captureCore final : public LogCore {
 public:
  struct entry {
    Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& e, const std::vector<LogField>&, const std::vector<LogField>& fields) override {
    entry out{e.level, std::string(e.message), {}};
    for (const LogField& f : fields) {
      std::string v = f.s;
      if (f.type == LogField::Type::kInt) v = std::to_string(f.i);
      if (f.type == LogField::Type::kUint) v = std::to_string(f.u);
      out.fields[f.key] = v;
    }
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(out));
  }
  std::vector<entry> Find(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<entry> out;
    for (const entry& e : entries_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<entry> entries_;
};

// Answers from functions and counts what it was asked; while `hold` is set
// every lookup waits.
class fakeLookup final : public upstreamLookup {
 public:
  std::function<SRVAnswer(const std::string& service, const std::string& proto, const std::string& name)> srv;
  std::function<Result<std::vector<std::string>>(const std::string& network, const std::string& host)> ip;
  std::atomic<bool> hold{false};

  async::Task<SRVAnswer> LookupSRV(std::string service, std::string proto, std::string name) override {
    record(fmt::format("srv {}|{}|{}", service, proto, name));
    while (hold.load()) co_await async::Sleep(1ms);
    co_return srv(service, proto, name);
  }
  async::Task<Result<std::vector<std::string>>> LookupIPAddr(std::string network, std::string host) override {
    record(fmt::format("ip {} {}", network, host));
    while (hold.load()) co_await async::Sleep(1ms);
    co_return ip(network, host);
  }

  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::vector<std::string> asked_;
};

SRVAnswer records(std::vector<std::pair<std::string, uint16_t>> targets) {
  SRVAnswer a;
  for (auto& [t, port] : targets) a.records.push_back(SRVRecord{t, port, 10, 1});
  return a;
}

std::vector<std::string> dialsOf(const Result<UpstreamPool>& ups) {
  std::vector<std::string> out;
  if (!ups) return {"error: " + ups.error().message()};
  for (const auto& u : *ups) out.push_back(u->Dial);
  return out;
}

// A source of `T` decoded from `json`, provisioned, on the fakes.
template <class T>
struct sourceFixture {
  T source;
  std::shared_ptr<fakeLookup> lookup = std::make_shared<fakeLookup>();
  std::shared_ptr<captureCore> logs = std::make_shared<captureCore>();

  sourceFixture(const std::string& json, async::Clock& clock, lookupCache& cache) {
    EXPECT_FALSE(source.DecodeModuleJSON(json)) << json;
    Context ctx;
    EXPECT_FALSE(source.Provision(ctx)) << json;
    source.useForTests(lookup, &clock, &cache, Logger(logs));
  }
  Result<UpstreamPool> Get(const http::Request& r = NewRequest("/")) { return RunTask(source.GetUpstreams(r)); }
};

const auto kStart = std::chrono::system_clock::time_point{} + 1000h;

TEST(SRVUpstreamsTest, RefreshReusesThenLooksUpAgain) {
  async::FakeClock clock(kStart);
  lookupCache cache;
  sourceFixture<SRVUpstreams> f(R"({"name":"srv.test","refresh":"10s"})", clock, cache);
  std::string target = "a.test.";
  f.lookup->srv = [&](auto&, auto&, auto&) { return records({{target, 8080}}); };

  struct step {
    std::chrono::seconds advance;
    std::string target;  // what DNS holds from now on
    size_t lookups;      // in all, after the request
    std::string dial;
  };
  const step steps[] = {
      {0s, "a.test.", 1, "a.test.:8080"},
      {9s, "b.test.", 1, "a.test.:8080"},  // still fresh: the change is not seen yet
      {1s, "b.test.", 2, "b.test.:8080"},  // refresh passed
      {5s, "c.test.", 2, "b.test.:8080"},
  };
  for (const step& s : steps) {
    clock.Advance(s.advance);
    target = s.target;
    auto ups = f.Get();
    EXPECT_EQ(dialsOf(ups), std::vector<std::string>{s.dial}) << s.advance.count();
    EXPECT_EQ(f.lookup->Calls(), s.lookups) << s.advance.count();
  }
  // Every call hands out new objects.
  auto a = f.Get(), b = f.Get();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)[0], (*b)[0]);
  EXPECT_EQ(f.logs->Find("refreshing SRV upstreams").size(), 2u);
}

TEST(SRVUpstreamsTest, NamesAndDialAddresses) {
  struct Case {
    std::string json;
    std::vector<std::pair<std::string, uint16_t>> targets;
    std::string asked;  // the lookup's service|proto|name
    std::string key;
    std::vector<std::string> dials;
  };
  const Case cases[] = {
      {R"({"service":"http","proto":"tcp","name":"example.test"})", {{"a.example.test.", 80}},
       "http|tcp|example.test", "_http._tcp.example.test", {"a.example.test.:80"}},
      {R"({"name":"_api._tcp.example.test"})", {{"b.test", 9000}}, "||_api._tcp.example.test",
       "_api._tcp.example.test", {"b.test:9000"}},
      {R"({"name":"{svc}.test","service":"{svc}","proto":"udp{unknown}"})",
       {{"c.test.", 53}}, "web|udp|web.test", "_web._udp.web.test", {"c.test.:53"}},
      {R"({"name":"n.test","dial_network":"tcp"})", {{"a.test.", 1}, {"b.test.", 2}}, "||n.test", "n.test",
       {"tcp/a.test.:1", "tcp/b.test.:2"}},
      {R"({"name":"v6.test"})", {{"::1", 7}}, "||v6.test", "v6.test", {"[::1]:7"}},
  };
  for (const Case& c : cases) {
    async::FakeClock clock(kStart);
    lookupCache cache;
    sourceFixture<SRVUpstreams> f(c.json, clock, cache);
    f.lookup->srv = [&](auto&, auto&, auto&) { return records(c.targets); };
    http::Request r = NewRequest("/");
    ReplacerOf(r)->Set("svc", "web");
    EXPECT_EQ(dialsOf(f.Get(r)), c.dials) << c.json;
    EXPECT_EQ(f.lookup->Asked(), std::vector<std::string>{"srv " + c.asked}) << c.json;
    EXPECT_TRUE(cache.entry(c.key)) << c.json;
    const auto found = f.logs->Find("discovered SRV record");
    ASSERT_EQ(found.size(), c.targets.size()) << c.json;
    EXPECT_EQ(found[0].fields.at("target"), c.targets[0].first);
    EXPECT_EQ(found[0].fields.at("port"), std::to_string(c.targets[0].second));
    EXPECT_EQ(found[0].fields.at("priority"), "10");
  }
  SRVUpstreams named;
  ASSERT_FALSE(named.DecodeModuleJSON(R"({"service":"{s}","proto":"tcp","name":"x.test"})"));
  EXPECT_EQ(named.String(), "_{s}._tcp.x.test");
}

TEST(SRVUpstreamsTest, GracePeriodAfterAFailure) {
  struct Case {
    std::string name;
    std::string json;
    bool earlierSuccess;
    // After the failure: the result now, and the lookups made since by a
    // request 29 s and one 31 s after it.
    std::vector<std::string> now;
    size_t lookupsAt29, lookupsAt31;
  };
  const Case cases[] = {
      {"grace after a success", R"({"name":"g.test","refresh":"10s","grace_period":"30s"})", true,
       {"a.test.:80"}, 0, 1},
      {"no grace", R"({"name":"g.test","refresh":"10s"})", true, {"error: lookup g.test: server misbehaving"}, 1, 2},
      // The empty entry stored has no refresh of its own: it stays fresh
      // for the grace period less the refresh, 20 s, after each failure.
      {"grace without a success", R"({"name":"g.test","refresh":"10s","grace_period":"30s"})", false, {}, 1, 1},
  };
  for (const Case& c : cases) {
    async::FakeClock clock(kStart);
    lookupCache cache;
    sourceFixture<SRVUpstreams> f(c.json, clock, cache);
    bool failing = false;
    f.lookup->srv = [&](auto&, auto&, auto&) {
      return failing ? SRVAnswer{{}, orvak::Error::New("lookup g.test: server misbehaving")}
                     : records({{"a.test.", 80}});
    };
    if (c.earlierSuccess) {
      ASSERT_EQ(dialsOf(f.Get()), std::vector<std::string>{"a.test.:80"}) << c.name;
      clock.Advance(10s);
    }
    failing = true;
    EXPECT_EQ(dialsOf(f.Get()), c.now) << c.name;
    const size_t base = f.lookup->Calls();
    clock.Advance(29s);
    (void)f.Get();
    EXPECT_EQ(f.lookup->Calls() - base, c.lookupsAt29) << c.name;
    clock.Advance(2s);
    (void)f.Get();
    EXPECT_EQ(f.lookup->Calls() - base, c.lookupsAt31) << c.name;
    if (c.json.find("grace") != std::string::npos) {
      const auto logged = f.logs->Find("SRV lookup failed; using previously cached");
      ASSERT_FALSE(logged.empty()) << c.name;
      EXPECT_EQ(logged[0].level, Level::kError);
      EXPECT_EQ(logged[0].fields.at("error"), "lookup g.test: server misbehaving");
    }
  }
}

// Records some of which the resolver discarded: served, with a warning.
TEST(SRVUpstreamsTest, FilteredRecordsAreServed) {
  async::FakeClock clock(kStart);
  lookupCache cache;
  sourceFixture<SRVUpstreams> f(R"({"name":"f.test"})", clock, cache);
  f.lookup->srv = [](auto&, auto&, auto&) {
    SRVAnswer a = records({{"ok.test.", 80}});
    a.err = orvak::Error::New("some records were malformed");
    return a;
  };
  EXPECT_EQ(dialsOf(f.Get()), std::vector<std::string>{"ok.test.:80"});
  const auto warned = f.logs->Find("SRV records filtered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, Level::kWarn);
}

// Two sources of one name share the entry, and the refresh stored with it
// (that of the source that stored it) decides its freshness.
TEST(SRVUpstreamsTest, SourcesOfOneNameShareTheEntry) {
  async::FakeClock clock(kStart);
  lookupCache cache;
  sourceFixture<SRVUpstreams> longer(R"({"name":"s.test","refresh":"1m"})", clock, cache);
  sourceFixture<SRVUpstreams> shorter(R"({"name":"s.test","refresh":"5s"})", clock, cache);
  longer.lookup->srv = [](auto&, auto&, auto&) { return records({{"long.test.", 1}}); };
  shorter.lookup->srv = [](auto&, auto&, auto&) { return records({{"short.test.", 2}}); };

  EXPECT_EQ(dialsOf(longer.Get()), std::vector<std::string>{"long.test.:1"});
  clock.Advance(30s);
  // Fresh by the 1 minute stored with it, though this source's own is 5 s.
  EXPECT_EQ(dialsOf(shorter.Get()), std::vector<std::string>{"long.test.:1"});
  EXPECT_EQ(shorter.lookup->Calls(), 0u);
  clock.Advance(31s);
  EXPECT_EQ(dialsOf(shorter.Get()), std::vector<std::string>{"short.test.:2"});
  clock.Advance(6s);
  // Now its 5 s decide, for the other source too.
  EXPECT_EQ(dialsOf(longer.Get()), std::vector<std::string>{"long.test.:1"});
  EXPECT_EQ(longer.lookup->Calls(), 2u);
}

TEST(LookupCacheTest, ANewKeyEvictsFromAFullCache) {
  async::FakeClock clock(kStart);
  async::SeededRandom random(7);
  lookupCache cache(random);
  sourceFixture<SRVUpstreams> f(R"({"name":"{n}.test"})", clock, cache);
  f.lookup->srv = [](auto&, auto&, const std::string& name) { return records({{name, 80}}); };
  auto get = [&](int n) {
    http::Request r = NewRequest("/");
    ReplacerOf(r)->Set("n", std::to_string(n));
    return f.Get(r);
  };
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(get(i));
  EXPECT_EQ(cache.size(), 100u);
  // Refreshing a key that is there removes nothing.
  clock.Advance(2min);
  ASSERT_TRUE(get(5));
  EXPECT_EQ(cache.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(cache.entry(std::to_string(i) + ".test")) << i;
  // A 101st key makes room first.
  ASSERT_TRUE(get(100));
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_TRUE(cache.entry("100.test"));
  int gone = 0;
  for (int i = 0; i < 100; ++i) gone += cache.entry(std::to_string(i) + ".test") ? 0 : 1;
  EXPECT_EQ(gone, 1);

  // The grace-period store of a new key evicts nothing.
  sourceFixture<SRVUpstreams> failing(R"({"name":"down.test","grace_period":"1h"})", clock, cache);
  failing.lookup->srv = [](auto&, auto&, auto&) { return SRVAnswer{{}, orvak::Error::New("down")}; };
  EXPECT_EQ(dialsOf(failing.Get()), std::vector<std::string>{});
  EXPECT_EQ(cache.size(), 101u);
}

// Callers on several threads asking for one stale key meanwhile cause one
// lookup and all get its result; a caller that is cancelled stops waiting
// while the lookup goes on.
TEST(LookupCacheTest, OneLookupPerKeyAtATime) {
  async::FakeClock clock(kStart);
  lookupCache cache;
  sourceFixture<SRVUpstreams> f(R"({"name":"busy.test"})", clock, cache);
  f.lookup->srv = [](auto&, auto&, auto&) { return records({{"one.test.", 1}}); };
  f.lookup->hold = true;

  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[i] = dialsOf(f.Get()); });
  }
  // A cancelled caller.
  std::optional<Result<UpstreamPool>> cancelled;
  {
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    http::Request r = NewRequest("/");
    boost::asio::co_spawn(io, f.source.GetUpstreams(r),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr, Result<UpstreamPool> v) { cancelled = v; }));
    boost::asio::steady_timer later(io, 50ms);
    later.async_wait([&](auto) { cancel.emit(boost::asio::cancellation_type::terminal); });
    io.run();
  }
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().Is(kCanceled)) << cancelled->error();
  EXPECT_EQ(cache.running(), 1u);

  f.lookup->hold = false;
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, std::vector<std::string>{"one.test.:1"});
  EXPECT_EQ(f.lookup->Calls(), 1u);
  EXPECT_EQ(cache.running(), 0u);
  EXPECT_TRUE(cache.entry("busy.test"));
}

TEST(AUpstreamsTest, FamiliesKeysAndDials) {
  struct Case {
    std::string json;
    std::string asked;
    std::string key;
    std::vector<std::string> dials;
  };
  const Case cases[] = {
      {R"({"name":"app.test"})", "ip ip app.test", "app.test:80ip", {"192.0.2.1:80", "[2001:db8::1]:80"}},
      {R"({"name":"app.test","port":"8080","versions":{"ipv4":true}})", "ip ip4 app.test", "app.test:8080ip4",
       {"192.0.2.1:8080"}},
      {R"({"name":"app.test","versions":{"ipv6":true}})", "ip ip6 app.test", "app.test:80ip6",
       {"[2001:db8::1]:80"}},
      {R"({"name":"app.test","versions":{"ipv4":false}})", "ip ip app.test", "app.test:80ip",
       {"192.0.2.1:80", "[2001:db8::1]:80"}},
      {R"({"name":"app.test","versions":{"ipv4":false,"ipv6":false}})", "ip ip app.test", "app.test:80ip",
       {"192.0.2.1:80", "[2001:db8::1]:80"}},
      {R"({"name":"{host}","port":"{port}"})", "ip ip app.test", "app.test:9000ip",
       {"192.0.2.1:9000", "[2001:db8::1]:9000"}},
  };
  for (const Case& c : cases) {
    async::FakeClock clock(kStart);
    lookupCache cache;
    sourceFixture<AUpstreams> f(c.json, clock, cache);
    f.lookup->ip = [](const std::string& network, auto&) {
      std::vector<std::string> out;
      if (network != "ip6") out.push_back("192.0.2.1");
      if (network != "ip4") out.push_back("2001:db8::1");
      return Result<std::vector<std::string>>(out);
    };
    http::Request r = NewRequest("/");
    ReplacerOf(r)->Set("host", "app.test");
    ReplacerOf(r)->Set("port", "9000");
    EXPECT_EQ(dialsOf(f.Get(r)), c.dials) << c.json;
    EXPECT_EQ(f.lookup->Asked(), std::vector<std::string>{c.asked}) << c.json;
    EXPECT_TRUE(cache.entry(c.key)) << c.json << " " << cache.size();
  }
  AUpstreams v6;
  ASSERT_FALSE(v6.DecodeModuleJSON(R"({"name":"::1","port":"81"})"));
  EXPECT_EQ(v6.String(), "[::1]:81");
}

// A failed address lookup returns its error and leaves the stale entry as
// it was: the next request asks again.
TEST(AUpstreamsTest, AFailureKeepsTheEntry) {
  async::FakeClock clock(kStart);
  lookupCache cache;
  sourceFixture<AUpstreams> f(R"({"name":"a.test","refresh":"5s"})", clock, cache);
  bool failing = false;
  f.lookup->ip = [&](auto&, auto&) -> Result<std::vector<std::string>> {
    if (failing) return Fail(orvak::Error::New("lookup a.test: i/o timeout"));
    return std::vector<std::string>{"192.0.2.7"};
  };
  ASSERT_EQ(dialsOf(f.Get()), std::vector<std::string>{"192.0.2.7:80"});
  const auto stored = cache.entry("a.test:80ip");
  ASSERT_TRUE(stored);
  clock.Advance(6s);
  failing = true;
  EXPECT_EQ(dialsOf(f.Get()), std::vector<std::string>{"error: lookup a.test: i/o timeout"});
  EXPECT_EQ(dialsOf(f.Get()), std::vector<std::string>{"error: lookup a.test: i/o timeout"});
  EXPECT_EQ(f.lookup->Calls(), 3u);
  ASSERT_TRUE(cache.entry("a.test:80ip"));
  EXPECT_EQ(cache.entry("a.test:80ip")->mark, stored->mark);
}

// http.reverse_proxy.upstreams.fixed: the dials of its `dials`, or the
// error of its `error`.
class FixedUpstreams final : public Module, public JSONModule<FixedUpstreams>, public UpstreamSource {
 public:
  std::vector<std::string> Dials;
  std::string Error;
  static const json::Record<FixedUpstreams>& JsonFields() {
    static const json::Record<FixedUpstreams> r{
        json::Field("dials", &FixedUpstreams::Dials, json::kOmitEmpty),
        json::Field("error", &FixedUpstreams::Error, json::kOmitEmpty),
    };
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"http.reverse_proxy.upstreams.fixed", [] { return std::make_unique<FixedUpstreams>(); }};
  }
  Task<Result<UpstreamPool>> GetUpstreams(const http::Request&) override {
    if (!Error.empty()) co_return Fail(orvak::Error::New(Error));
    UpstreamPool out;
    for (const auto& d : Dials) {
      out.push_back(std::make_shared<Upstream>());
      out.back()->Dial = d;
    }
    co_return out;
  }
};

void registerFixed() {
  testing::RegisterForTests();
  if (!GetModule("http.reverse_proxy.upstreams.fixed")) RegisterModule<FixedUpstreams>();
}

TEST(MultiUpstreamsTest, SkipsFailingAndEmptySources) {
  registerFixed();
  MultiUpstreams m;
  ASSERT_FALSE(m.DecodeModuleJSON(R"({"sources":[{"source":"fixed","error":"no such host"},)"
                                  R"({"source":"fixed"},{"source":"fixed","dials":["b:1","c:2"]},)"
                                  R"({"source":"fixed","dials":["d:3"]}]})"));
  Context ctx;
  ASSERT_FALSE(m.Provision(ctx));
  auto logs = std::make_shared<captureCore>();
  m.useForTests(Logger(logs));
  http::Request r = NewRequest("/");
  EXPECT_EQ(dialsOf(RunTask(m.GetUpstreams(r))), (std::vector<std::string>{"b:1", "c:2", "d:3"}));
  const auto failed = logs->Find("upstream source returned error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::kError);
  EXPECT_EQ(failed[0].fields.at("source_idx"), "0");
  EXPECT_EQ(failed[0].fields.at("error"), "no such host");
  const auto empty = logs->Find("upstream source returned 0 upstreams");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].level, Level::kWarn);
  EXPECT_EQ(empty[0].fields.at("source_idx"), "1");

  // Every source failing is an empty list, not an error.
  MultiUpstreams none;
  ASSERT_FALSE(none.DecodeModuleJSON(R"({"sources":[{"source":"fixed","error":"x"}]})"));
  ASSERT_FALSE(none.Provision(ctx));
  none.useForTests(Logger(logs));
  EXPECT_EQ(dialsOf(RunTask(none.GetUpstreams(r))), std::vector<std::string>{});
}

TEST(UpstreamSourcesTest, ProvisioningErrors) {
  registerFixed();
  struct Case {
    std::string id, json, error;
  };
  const Case cases[] = {
      {"srv", R"({"name":"x","resolver":{"addresses":["127.0.0.1:53-54"]}})",
       "resolver address must have exactly one address; cannot call udp/127.0.0.1:53-54"},
      {"a", R"({"name":"x","resolver":{"addresses":["udp/127.0.0.1:dns"]}})", ""},
      {"a", R"({"name":"x","resolver":{"addresses":["unix//run/dns.sock"]}})",
       "resolver address unix//run/dns.sock: DNS servers are asked over udp or tcp, not unix"},
      {"multi", R"({"sources":[{"source":"nope"}]})", "loading upstream source modules: "},
  };
  for (const Case& c : cases) {
    auto mod = GetModule("http.reverse_proxy.upstreams." + c.id);
    ASSERT_TRUE(mod) << c.id;
    std::unique_ptr<Module> m = mod->New();
    auto* j = dynamic_cast<ModuleJSON*>(m.get());
    ASSERT_TRUE(j);
    ASSERT_FALSE(j->DecodeModuleJSON(c.json)) << c.json;
    Context ctx;
    orvak::Error err = dynamic_cast<Provisioner*>(m.get())->Provision(ctx);
    ASSERT_TRUE(err) << c.json;
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
  }
}

TEST(UpstreamResolverTest, ParseAddresses) {
  struct Case {
    std::vector<std::string> addresses;
    std::vector<std::string> parsed;  // network-address forms
    std::string error;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, {"udp/127.0.0.1:53"}, ""},
      {{"tcp/127.0.0.1:5353", "[::1]:54"}, {"tcp/127.0.0.1:5353", "udp/[::1]:54"}, ""},
      {{"127.0.0.1:53", "127.0.0.1:1000-1001"}, {}, "resolver address must have exactly one address; cannot call"},
  };
  for (const Case& c : cases) {
    UpstreamResolver r;
    r.Addresses = c.addresses;
    auto parsed = ParseAddresses(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> forms;
    for (const auto& a : *parsed) forms.push_back(a.Network + "/" + a.JoinHostPort(0));
    EXPECT_EQ(forms, c.parsed);
  }
}

TEST(OrderSRVTest, PrioritiesThenWeights) {
  async::SeededRandom random(42);
  int heavyFirst = 0;
  constexpr int kRuns = 2000;
  for (int i = 0; i < kRuns; ++i) {
    std::vector<SRVRecord> rs = {{"late", 1, 20, 50}, {"zero", 1, 10, 0}, {"light", 1, 10, 1},
                                 {"heavy", 1, 10, 9}};
    orderSRV(rs, random);
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[2].Target, "zero");  // weight 0 comes after the weighted ones
    EXPECT_EQ(rs[3].Target, "late");
    heavyFirst += rs[0].Target == "heavy" ? 1 : 0;
  }
  // 9 against 1: about 90 in 100.
  EXPECT_GT(heavyFirst, kRuns * 85 / 100);
  EXPECT_LT(heavyFirst, kRuns * 95 / 100);
}

// The lookups against a DNS server: SRV answers with a malformed target
// left out, address families, TCP-only servers, and the servers of an
// empty resolver.
TEST(ServerLookupTest, AgainstADNSServer) {
  std::mutex mu;
  std::vector<std::string> seen;  // "udp A name" ...
  dns::testing::FakeServer server([&](const dns::Message& q, bool tcp) -> std::optional<dns::Message> {
    const auto& question = q.question[0];
    {
      std::lock_guard lock(mu);
      seen.push_back(fmt::format("{} {} {}", tcp ? "tcp" : "udp", dns::TypeString(question.type), question.name));
    }
    std::vector<dns::ResourceRecord> answer;
    dns::Message reply;
    if (question.name == "missing.test.") {
      reply.rcode = dns::kNXDomain;
      return reply;
    }
    if (question.type == dns::kSRV) {
      for (auto [target, port] : std::vector<std::pair<std::string, uint16_t>>{{"a.test.", 8001}, {"bad name.", 1}}) {
        dns::ResourceRecord rr;
        rr.name = question.name;
        rr.type = dns::kSRV;
        rr.srv = dns::SRVData{10, 0, port, target};
        answer.push_back(rr);
      }
    } else if (question.type == dns::kA || question.type == dns::kAAAA) {
      dns::ResourceRecord rr;
      rr.name = question.name;
      rr.type = question.type;
      rr.address = question.type == dns::kA ? "192.0.2.5" : "2001:db8::5";
      answer.push_back(rr);
    }
    reply.answer = std::move(answer);
    return reply;
  });
  auto addrs = [&](const std::string& network) {
    UpstreamResolver r;
    r.Addresses = {network + "/" + server.Address()};
    return *ParseAddresses(r);
  };

  auto udp = serverUpstreamLookup(addrs("udp"), 2s);
  ASSERT_TRUE(udp) << udp.error();
  SRVAnswer srv = RunTask((*udp)->LookupSRV("http", "tcp", "svc.test"));
  ASSERT_EQ(srv.records.size(), 1u);
  EXPECT_EQ(srv.records[0].Target, "a.test.");
  EXPECT_EQ(srv.records[0].Port, 8001);
  EXPECT_NE(srv.err.message().find("invalid names"), std::string::npos) << srv.err;

  auto v4 = RunTask((*udp)->LookupIPAddr("ip4", "h.test"));
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(*v4, std::vector<std::string>{"192.0.2.5"});
  auto missing = RunTask((*udp)->LookupIPAddr("ip", "missing.test"));
  EXPECT_FALSE(missing);

  auto tcp = serverUpstreamLookup(addrs("tcp"), 2s);
  ASSERT_TRUE(tcp);
  auto both = RunTask((*tcp)->LookupIPAddr("ip", "h.test"));
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, (std::vector<std::string>{"192.0.2.5", "2001:db8::5"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"udp SRV _http._tcp.svc.test.", "udp A h.test.", "udp A missing.test.", "udp AAAA missing.test.",
                                               "tcp A h.test.", "tcp AAAA h.test."}));
  }

  auto none = serverUpstreamLookup({}, 0s);
  ASSERT_TRUE(none);
  auto failed = RunTask((*none)->LookupSRV("", "", "x.test"));
  EXPECT_TRUE(failed.records.empty());
  EXPECT_EQ(failed.err.message(), "lookup x.test: the resolver has no server addresses");
}

// The handler with a dynamic source: its upstreams are provisioned as
// dynamic ones, an empty list gives 503 even with static upstreams, and a
// failing source falls back to them.
TEST(HandlerDynamicTest, SourceOrStaticUpstreams) {
  registerFixed();
  struct Case {
    std::string source;
    int status;
    std::string dial;  // where the request went
  };
  const Case cases[] = {
      {R"({"source":"fixed","dials":["dyn.test:81"]})", 0, "tcp/dyn.test:81"},
      {R"({"source":"fixed"})", 503, ""},
      {R"({"source":"fixed","error":"lookup failed"})", 0, "tcp/static.test:80"},
  };
  for (const Case& c : cases) {
    testing::ScriptedTransport::Reset();
    Handler h;
    ASSERT_FALSE(h.DecodeModuleJSON(R"({"transport":{"protocol":"scripted"},"upstreams":[{"dial":"static.test:80"}],)"
                                    R"("health_checks":{"passive":{"unhealthy_request_count":3}},)"
                                    R"("dynamic_upstreams":)" +
                                    c.source + "}"));
    Context ctx;
    ASSERT_FALSE(h.Provision(ctx)) << c.source;
    orvakhttp::testing::FakeWriter w;
    http::Request r = NewRequest("/");
    r.remote_addr = "127.0.0.1:1";
    class endOfChain final : public orvakhttp::Handler {
     public:
      Task<orvak::Error> ServeHTTP(http::ResponseWriter&, http::Request&) override { co_return orvak::Error(); }
    } next;
    orvak::Error err = RunTask(h.ServeHTTP(w, r, next));
    const auto* he = err.As<HandlerError>();
    EXPECT_EQ(he ? he->StatusCode : 0, c.status) << c.source << ": " << err;
    if (!c.dial.empty()) {
      // The passive settings' limit reaches static and dynamic upstreams.
      EXPECT_EQ(ReplacerOf(r)->ReplaceKnown("{http.reverse_proxy.upstream.max_requests}", ""), "3") << c.source;
    }
    std::lock_guard lock(testing::ScriptedTransport::mu());
    const auto& sent = testing::ScriptedTransport::sent();
    if (c.dial.empty()) {
      EXPECT_TRUE(sent.empty()) << c.source;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.source;
      EXPECT_EQ(sent[0].dial, c.dial) << c.source;
    }
    (void)h.Cleanup();
  }

  // The dynamic upstream's Host lives in the dynamic-host table, apart from
  // a static upstream of the same dial text.
  bool listed = false;
  dynamicHosts().Range([&](const std::string& dial, const Host&) { listed = listed || dial == "dyn.test:81"; });
  EXPECT_TRUE(listed);
}

TEST(DynamicHostsTest, SharedAndSwept) {
  const auto now = std::chrono::system_clock::now();
  Upstream a, b;
  a.Dial = b.Dial = "sweep.test:1";
  a.fillDynamicHost();
  b.fillDynamicHost();
  EXPECT_EQ(a.host, b.host);
  Upstream other;
  other.Dial = "sweep-other.test:1";
  other.fillDynamicHost();
  EXPECT_NE(other.host, a.host);

  auto has = [](const std::string& dial) {
    bool found = false;
    dynamicHosts().Range([&](const std::string& d, const Host&) { found = found || d == dial; });
    return found;
  };
  dynamicHosts().sweep(now + 59min);
  EXPECT_TRUE(has("sweep.test:1"));
  // Used again later: only the one last seen 61 minutes before goes.
  (void)dynamicHosts().fill("sweep-other.test:1", now + 30min);
  dynamicHosts().sweep(now + 61min);
  EXPECT_FALSE(has("sweep.test:1"));
  EXPECT_TRUE(has("sweep-other.test:1"));
}

// A dial text without placeholders is parsed once, and gives what parsing it
// for each attempt gives; one with placeholders, an invalid one or a text
// changed since is parsed for each attempt.
TEST(FixedDialTest, MadeOnceForTextsWithoutPlaceholders) {
  const struct {
    std::string dial;
    bool fixed;
  } cases[] = {
      {"127.0.0.1:8080", true}, {"tcp/[::1]:80", true},   {"unix//run/app.sock", true},
      {"{x}:80", false},        {"127.0.0.1:80-81", false}, {"127.0.0.1:99999", false},
  };
  auto repl = NewReplacer();
  for (const auto& c : cases) {
    Upstream u;
    u.Dial = c.dial;
    u.fillHost();
    const Upstream::FixedDial* f = u.fixedDial();
    ASSERT_EQ(f != nullptr, c.fixed) << c.dial;
    if (f) {
      auto parsed = u.fillDialInfo(*repl);
      ASSERT_TRUE(parsed) << c.dial;
      EXPECT_EQ(f->info->upstream, &u);
      EXPECT_EQ(f->info->Network, parsed->Network) << c.dial;
      EXPECT_EQ(f->info->Address, parsed->Address) << c.dial;
      EXPECT_EQ(f->info->Host, parsed->Host) << c.dial;
      EXPECT_EQ(f->info->Port, parsed->Port) << c.dial;
      EXPECT_EQ(f->address, parsed->String()) << c.dial;
      EXPECT_EQ(f->var->String(), parsed->String()) << c.dial;
    }
    hosts().Delete(u.String());
    u.Dial = "other.test:1";
    EXPECT_EQ(u.fixedDial(), nullptr) << c.dial;
  }
}

// A pinned in-flight count is the one the address's lookups count too, and
// is listed only while requests are in flight.
TEST(FixedDialTest, PinnedInFlightCountsWithTheTable) {
  const std::string addr = "pinned.test:1";
  auto listed = [&]() -> int64_t {
    const auto all = getInFlightRequests();
    auto it = all.find(addr);
    return it == all.end() ? -1 : it->second;
  };
  {
    pinnedInFlight pin(addr);
    EXPECT_EQ(listed(), -1);
    pin.inc();
    EXPECT_EQ(listed(), 1);
    incInFlightRequest(addr);
    EXPECT_EQ(listed(), 2);
    decInFlightRequest(addr);
    EXPECT_EQ(listed(), 1);
    decInFlightRequest(addr);  // to zero: the pin keeps the count
    pin.inc();
    EXPECT_EQ(listed(), 1);
    pin.dec();
    EXPECT_EQ(listed(), -1);
  }
  incInFlightRequest(addr);
  EXPECT_EQ(listed(), 1);
  decInFlightRequest(addr);
  EXPECT_EQ(listed(), -1);
  // A fixed dial holds the pin of its address.
  Upstream u;
  u.Dial = addr;
  u.fillHost();
  ASSERT_NE(u.fixedDial(), nullptr);
  u.fixedDial()->inFlight->inc();
  incInFlightRequest(addr);
  EXPECT_EQ(listed(), 2);
  decInFlightRequest(addr);
  u.fixedDial()->inFlight->dec();
  EXPECT_EQ(listed(), -1);
  hosts().Delete(u.String());
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy
