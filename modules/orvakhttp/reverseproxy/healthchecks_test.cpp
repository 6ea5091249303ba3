/*
 * Drives the health checks on a fake clock, so that intervals and fail durations pass without
 * waiting for them. TestHandler provisions a proxy from JSON, a scripted transport answers the
 * probes and keeps what was sent, and Eventually waits in real time for background tasks to catch
 * up. Tests that move the clock first wait until the expected tasks sleep on it, then advance it
 * and poll the result. Host counters and gauges are shared between handlers, so what one test or
 * case leaves behind can show up in another.
 */
#include "modules/orvakhttp/reverseproxy/healthchecks.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/metrics.h"
#include "core/orvak.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/reverseproxy/admin.h"
#include "modules/orvakhttp/reverseproxy/metrics.h"
#include "modules/orvakhttp/reverseproxy/proxy_test_util.h"

namespace orvak::modules::orvakhttp::reverseproxy {
namespace {

using namespace std::chrono_literals;
using orvakhttp::testing::FakeWriter;
using orvakhttp::testing::NewRequest;
using orvakhttp::testing::RunTask;
using testing::RegisterForTests;
using testing::ScriptedTransport;

// Waits (up to 5 s of real time) for `cond`, which background tasks make true.
template <class F>
bool Eventually(F cond) {
  // The condition is made true by other tasks, so it is polled: 5000 tries with pauses of 1 ms.
  // The last look after the loop covers a change during the final pause.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// A provisioned handler on a fake clock, cleaned up at the end.
struct TestHandler {
  // The clock is declared first and so is destroyed last, after the handler whose tasks sleep on
  // it.
  async::FakeClock clock;
  Context ctx;
  CancelCauseFunc cancel;
  Handler h;
  orvak::Error err;

  explicit TestHandler(const std::string& json, bool with_config = false) {
    RegisterForTests();
    if (with_config) std::tie(ctx, cancel) = NewContextForConfig(Context(), std::make_shared<Config>());
    // The clock has to be set before Provision, which would otherwise take the system clock and
    // which starts its tasks right away. The error is kept rather than asserted, so that each test
    // can decide what it expects.
    h.setHealthClock(clock);
    err = h.DecodeModuleJSON(json);
    if (!err) err = h.Provision(ctx);
  }
  ~TestHandler() {
    if (cancel) cancel(Error());
    (void)h.Cleanup();
  }
  Upstream& up(size_t i = 0) { return *h.Upstreams[i]; }
};

TEST(PassiveHealthTest, FailuresCountForFailDuration) {
  TestHandler t(R"({"upstreams":[{"dial":"passive-a:80"}],"health_checks":{"passive":{
      "fail_duration":"10s","max_fails":2}}})");
  ASSERT_FALSE(t.err) << t.err;
  Upstream& u = t.up();
  t.h.countFailure(u);
  EXPECT_TRUE(u.Healthy());
  t.h.countFailure(u);
  EXPECT_FALSE(u.Healthy());
  EXPECT_FALSE(u.Available());
  // Two forgetters and the gauge updater.
  ASSERT_TRUE(Eventually([&] { return t.clock.Sleepers() == 3; }));
  // Advancing only works once all three tasks are asleep, hence the wait above. At 9 of 10 seconds
  // nothing may be forgotten, and the short real sleep gives a forgetter that woke too early time
  // to show; the tenth second releases both failures.
  t.clock.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(u.host->Fails(), 2);
  t.clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return u.host->Fails() == 0; }));
  EXPECT_TRUE(u.Healthy());
}

TEST(PassiveHealthTest, WhatCountsAsAFailure) {
  struct Case {
    std::string name, passive;
    int status;
    std::chrono::nanoseconds latency;
    int64_t want;
  };
  // 503 matches both 5 (503 / 100 = 5) and 503 and so adds two, 502 only the class. A latency
  // equal to the limit counts, 1 ms less does not.
  const std::vector<Case> cases = {
      {"class and code both match", R"("unhealthy_status":[5,503])", 503, 0ns, 2},
      {"class only", R"("unhealthy_status":[5,503])", 502, 0ns, 1},
      {"no match", R"("unhealthy_status":[5,503])", 404, 0ns, 0},
      {"code 4xx class", R"("unhealthy_status":[4])", 429, 0ns, 1},
      {"at the latency limit", R"("unhealthy_latency":"1s")", 200, 1s, 1},
      {"under the latency limit", R"("unhealthy_latency":"1s")", 200, 999ms, 0},
      {"status and latency", R"("unhealthy_status":[500],"unhealthy_latency":"1s")", 500, 2s, 2},
  };
  for (const Case& c : cases) {
    TestHandler t(R"({"upstreams":[{"dial":"passive-what:80"}],"health_checks":{"passive":{"fail_duration":"1m",)" +
                  c.passive + "}}}");
    ASSERT_FALSE(t.err) << c.name << ": " << t.err;
    t.h.countResponseFailures(t.up(), c.status, c.latency);
    EXPECT_EQ(t.up().host->Fails(), c.want) << c.name;
    // One sleeper per counted failure plus the gauge updater. Letting the minute pass ends the
    // forgetters while the clock they point at still exists, and leaves the host at zero for the
    // next case, which uses the same address.
    ASSERT_TRUE(Eventually([&] { return t.clock.Sleepers() == static_cast<size_t>(c.want) + 1; })) << c.name;
    t.clock.Advance(1min);
    EXPECT_TRUE(Eventually([&] { return t.up().host->Fails() == 0; })) << c.name;
  }
}

TEST(PassiveHealthTest, NotCountedWithoutFailDuration) {
  TestHandler t(R"({"upstreams":[{"dial":"passive-zero:80"},{"dial":"passive-zero2:80","max_requests":7}],
      "health_checks":{"passive":{"unhealthy_status":[5],"unhealthy_request_count":3}}})");
  ASSERT_FALSE(t.err) << t.err;
  // Without fail_duration the duration is zero and countFailure returns before it counts, although
  // the 500 below matches class 5.
  t.h.countFailure(t.up());
  t.h.countResponseFailures(t.up(), 500, 0ns);
  EXPECT_EQ(t.up().host->Fails(), 0);
  // The request limit still applies, where the upstream has none of its own.
  EXPECT_EQ(t.up(0).MaxRequests, 3);
  EXPECT_EQ(t.up(1).MaxRequests, 7);
}

// A failure counted by a configuration stays counted on the shared host
// after that configuration is unloaded, for its whole fail_duration.
TEST(PassiveHealthTest, FailuresOutliveAReloadForTheirDuration) {
  const std::string json = R"({"upstreams":[{"dial":"passive-reload:80"}],"health_checks":{"passive":{
      "fail_duration":"30s","max_fails":1}}})";
  auto old_config = std::make_unique<TestHandler>(json, true);
  ASSERT_FALSE(old_config->err) << old_config->err;
  old_config->h.countFailure(old_config->up());
  ASSERT_TRUE(Eventually([&] { return old_config->clock.Sleepers() == 2; }));
  // The same dial address leads to the same Host, so the new handler sees a failure it did not
  // count.
  TestHandler new_config(json, true);
  ASSERT_FALSE(new_config.err);
  EXPECT_FALSE(new_config.up().Healthy()) << "the count is shared";
  // Unload the old one: the failure still counts.
  async::FakeClock& old_clock = old_config->clock;
  // The object stays alive after being unloaded because its clock is what the forgetter sleeps on.
  // The new handler's clock is not moved, so it is the old clock's 30 seconds that release the
  // failure; after that the old handler can be destroyed.
  old_config->cancel(Error());
  (void)old_config->h.Cleanup();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(new_config.up().host->Fails(), 1);
  old_clock.Advance(30s);
  EXPECT_TRUE(Eventually([&] { return new_config.up().host->Fails() == 0; }));
  EXPECT_TRUE(new_config.up().Healthy());
  old_config.reset();
}

// Records the events it is given.
class EventRecorder final : public orvakevents::Handler {
 public:
  Error Handle(const Context&, const Event& e) override {
    // Events arrive from the checker's tasks while the test may be reading the list, so both sides
    // take the lock.
    std::lock_guard lock(mu);
    std::string host;
    if (e.Data) {
      if (auto it = e.Data->find("host"); it != e.Data->end() && it->second.is_string()) host = it->second.AsString();
    }
    seen.push_back(e.Name() + " " + host);
    return {};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(ActiveHealthTest, SweepsMarkDownAndUpAfterTheCounts) {
  ScriptedTransport::Reset({{500}, {200}, {500}, {200}, {503}, {200}, {200}});
  TestHandler t(R"({"transport":{"protocol":"scripted"},"upstreams":[{"dial":"active-seq:8080"}],
      "health_checks":{"active":{"uri":"/health?x=1","interval":"1m","passes":3,"fails":2,"method":"POST",
      "body":"b={http.reverse_proxy.active.target_upstream}",
      "headers":{"host":["probe.{nope}"],"X-Target":["{http.reverse_proxy.active.target_upstream}"],
                 "x-multi":["{nope}","2"]}}}})",
                true);
  ASSERT_FALSE(t.err) << t.err;
  // Subscribing after the first sweep has begun loses nothing: its one failure is below fails of
  // 2, and the next sweep waits for the clock.
  auto events = t.ctx.App("events");
  ASSERT_TRUE(events);
  auto recorder = std::make_shared<EventRecorder>();
  auto* app = dynamic_cast<orvakevents::App*>(events->get());
  ASSERT_FALSE(app->On("healthy", recorder));
  ASSERT_FALSE(app->On("unhealthy", recorder));

  Upstream& u = t.up();
  struct Step {
    int64_t passes, fails;
    bool down;
  };
  // Counters are reset only at a change; failures need not be in a row.
  const std::vector<Step> steps = {{0, 1, false}, {1, 1, false}, {0, 0, true}, {1, 0, true},
                                   {1, 1, true},  {2, 1, true},  {0, 0, false}};
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(Eventually([&] { return t.clock.Sleepers() >= 2; }));  // checker and gauge updater
      t.clock.Advance(1min);
    }
    const Step& s = steps[i];
    // The number of requests is checked too, so that a step also proves that its sweep sent
    // exactly one probe.
    ASSERT_TRUE(Eventually([&] {
      return u.host->activeHealthPasses() == s.passes && u.host->activeHealthFails() == s.fails &&
             (u.unhealthy.load() == 1) == s.down && ScriptedTransport::sent().size() == i + 1;
    })) << "step " << i << ": passes " << u.host->activeHealthPasses() << " fails " << u.host->activeHealthFails();
    EXPECT_EQ(u.Healthy(), !s.down) << i;
  }
  // Seven results but two events, since only a change of state is announced.
  EXPECT_EQ(recorder->Seen(), (std::vector<std::string>{"unhealthy active-seq:8080", "healthy active-seq:8080"}));

  std::lock_guard lock(ScriptedTransport::mu());
  const auto& sent = ScriptedTransport::sent().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://active-seq:8080/health?x=1");
  EXPECT_EQ(sent.dial, "tcp/active-seq:8080");
  // The Host value loses its unknown placeholder, while the X-Multi value keeps {nope} as written.
  // The body is b= because it is expanded before target_upstream gets its value.
  EXPECT_EQ(sent.host, "probe.");
  EXPECT_EQ(sent.header.Get("X-Target"), "active-seq:8080");
  EXPECT_EQ(sent.header.Values("X-Multi"), (std::vector<std::string_view>{"{nope}", "2"}));
  EXPECT_EQ(sent.body, "b=");
}

// One probe of a handler whose active checks are set after provisioning,
// so that no sweep runs beside it: whether it passed, and what was sent.
struct ProbeOutcome {
  bool provisioned = false;
  std::string error;
  bool passed = false;
  bool failed = false;
  std::vector<ScriptedTransport::Sent> sent;
};

ProbeOutcome ProbeOnce(const std::string& dial, const std::string& active, std::deque<ScriptedTransport::Reply> script) {
  ProbeOutcome out;
  TestHandler t(R"({"transport":{"protocol":"scripted"},"upstreams":[{"dial":")" + dial + R"("}]})");
  if (t.err) {
    out.error = fmt::format("{}", t.err);
    return out;
  }
  t.h.HealthChecks = std::make_shared<HealthChecks>();
  t.h.HealthChecks->Active = std::make_shared<ActiveHealthChecks>();
  if (Error err = json::Unmarshal(active, *t.h.HealthChecks->Active)) {
    out.error = fmt::format("{}", err);
    return out;
  }
  if (Error err = t.h.HealthChecks->Active->Provision(t.ctx, t.h)) {
    out.error = fmt::format("{}", err);
    return out;
  }
  out.provisioned = true;
  ScriptedTransport::Reset(std::move(script));
  Upstream& u = t.up();
  const int64_t passes = u.host->activeHealthPasses(), fails = u.host->activeHealthFails();
  auto di = u.fillDialInfo(*NewReplacer());
  Error err = RunTask(t.h.doActiveHealthCheck(*di, di->Address, u.Dial, t.h.Upstreams[0]));
  if (err) out.error = fmt::format("{}", err);
  // With thresholds of 1, a failure marks the upstream down and resets the counts, so it shows in
  // the flag and not in the count. A pass on an upstream that is up just raises its count.
  out.passed = u.host->activeHealthPasses() > passes || (passes > 0 && u.host->activeHealthPasses() == 0);
  out.failed = u.host->activeHealthFails() > fails || u.unhealthy.load() == 1;
  out.sent = ScriptedTransport::sent();
  return out;
}

TEST(ActiveHealthTest, WhatAProbeAccepts) {
  using R = ScriptedTransport::Reply;
  struct Case {
    std::string name, active;
    std::deque<R> script;
    bool passes;
    std::vector<std::string> urls;
  };
  // In the followed redirect, /a/h with the relative ok gives /a/ok, and /b?q=1 then replaces path
  // and query. With max_size 5 only hello is read, so world is not found there but ^hel matches.
  const std::vector<Case> cases = {
      {"any 2xx by default", R"({"uri":"/h"})", {{204, ""}}, true, {"http://probe-judge:81/h"}},
      {"3xx not followed", R"({"uri":"/h"})", {{302, "", "/elsewhere"}}, false, {"http://probe-judge:81/h"}},
      {"redirect followed", R"({"uri":"/a/h","follow_redirects":true})",
       {{302, "", "ok"}, {301, "", "/b?q=1"}, {200}},
       true,
       {"http://probe-judge:81/a/h", "http://probe-judge:81/a/ok", "http://probe-judge:81/b?q=1"}},
      {"class 2 takes 204", R"({"uri":"/h","expect_status":2})", {{204}}, true, {"http://probe-judge:81/h"}},
      {"class 2 refuses 301", R"({"uri":"/h","expect_status":2})", {{301}}, false, {"http://probe-judge:81/h"}},
      {"exact status", R"({"uri":"/h","expect_status":418})", {{418}}, true, {"http://probe-judge:81/h"}},
      {"exact status, other", R"({"uri":"/h","expect_status":418})", {{200}}, false, {"http://probe-judge:81/h"}},
      {"body matches", R"({"uri":"/h","expect_body":"wor.d"})", {{200, "hello world"}}, true,
       {"http://probe-judge:81/h"}},
      {"body read up to max_size", R"({"uri":"/h","expect_body":"world","max_size":5})", {{200, "hello world"}},
       false, {"http://probe-judge:81/h"}},
      {"within max_size", R"({"uri":"/h","expect_body":"^hel","max_size":5})", {{200, "hello world"}}, true,
       {"http://probe-judge:81/h"}},
      {"transport error", R"({"uri":"/h"})", {{200, "", "", true}}, false, {"http://probe-judge:81/h"}},
      {"port replaces the upstream's", R"({"port":9000})", {{200}}, true, {"http://probe-judge:9000/"}},
      {"another upstream probed", R"({"upstream":"elsewhere:7","path":"/p"})", {{200}}, true,
       {"http://elsewhere:7/p"}},
  };
  for (const Case& c : cases) {
    ProbeOutcome o = ProbeOnce("probe-judge:81", c.active, c.script);
    ASSERT_TRUE(o.provisioned) << c.name << ": " << o.error;
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.passed, c.passes) << c.name;
    // Failure is checked apart from passing, since a probe that counted nothing would be neither.
    EXPECT_EQ(o.failed, !c.passes) << c.name;
    std::vector<std::string> urls;
    for (const auto& s : o.sent) urls.push_back(s.url);
    EXPECT_EQ(urls, c.urls) << c.name;
  }
}

TEST(ActiveHealthTest, ProvisioningDefaultsAndErrors) {
  // An unclosed group is no valid pattern, so Provision fails before a probe is sent.
  ProbeOutcome bad = ProbeOnce("probe-bad:1", R"({"uri":"/","expect_body":"("})", {});
  EXPECT_FALSE(bad.provisioned);
  EXPECT_TRUE(bad.error.starts_with("expect_body: compiling regular expression: ")) << bad.error;

  struct Case {
    std::string active;
    bool enabled;
  };
  // An upstream or a header says how to probe, but does not switch probing on.
  for (const Case& c : std::vector<Case>{{R"({"upstream":"x:1"})", false},
                                         {R"({"headers":{"A":["b"]}})", false},
                                         {R"({"port":81})", true},
                                         {R"({"path":"/p"})", true}}) {
    ActiveHealthChecks a;
    ASSERT_FALSE(json::Unmarshal(c.active, a));
    EXPECT_EQ(a.IsEnabled(), c.enabled) << c.active;
  }
  // x-a and X-A are merged under one canonical name, and passes of -2 is raised to 1 like an unset
  // value.
  TestHandler t(R"({"transport":{"protocol":"scripted"},"upstreams":[{"dial":"probe-defaults:1"}],
      "health_checks":{"active":{"uri":"/","passes":-2,"headers":{"x-a":["1"],"X-A":["2"]}}}})");
  ASSERT_FALSE(t.err) << t.err;
  const ActiveHealthChecks& a = *t.h.HealthChecks->Active;
  EXPECT_EQ(a.Method, "GET");
  EXPECT_EQ(a.Interval, Duration(30s));
  EXPECT_EQ(a.clientTimeout, 5s);
  EXPECT_EQ(a.Passes, 1);
  EXPECT_EQ(a.Fails, 1);
  ASSERT_EQ(a.Headers.size(), 1u);
  EXPECT_EQ(a.Headers.at("X-A").size(), 2u);
}

// Where a sweep sends its probes, and the addresses it never probes.
TEST(ActiveHealthTest, WhereProbesGo) {
  struct Case {
    std::string dial, active;
    std::string url, dialed;  // empty: never probed
  };
  // A range is no single address and is skipped, unless a port narrows it to one. The socket gets
  // localhost as its URL host but is dialled by its path. The unset variable leaves the dial
  // address unresolved, so no probe is sent.
  const std::vector<Case> cases = {
      {"probe-range:8000-8001", R"({"uri":"/"})", "", ""},
      {"probe-range:8000-8001", R"({"uri":"/","port":9})", "http://probe-range:9/", "tcp/probe-range:9"},
      {"probe-up:1", R"({"uri":"/","upstream":"elsewhere:7"})", "http://elsewhere:7/", "tcp/elsewhere:7"},
      {"unix//run/probe.sock", R"({"uri":"/h"})", "http://localhost/h", "unix//run/probe.sock"},
      {"{env.LB_TEST_UNSET}:80", R"({"uri":"/"})", "", ""},
  };
  for (const Case& c : cases) {
    // The transport is emptied before the handler exists, because the first sweep is started
    // during Provision.
    ScriptedTransport::Reset();
    TestHandler t(R"({"transport":{"protocol":"scripted"},"upstreams":[{"dial":")" + c.dial +
                  R"("}],"health_checks":{"active":)" + c.active + "}}");
    ASSERT_FALSE(t.err) << t.err;
    if (!c.url.empty()) Eventually([&] { return !ScriptedTransport::sent().empty(); });
    // This pause gives a probe that should not be sent time to turn up. The fake clock is not
    // advanced, so there is one sweep and at most one probe.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(ScriptedTransport::mu());
    const auto& sent = ScriptedTransport::sent();
    ASSERT_EQ(sent.size(), c.url.empty() ? 0u : 1u) << c.dial << " " << c.active;
    if (sent.empty()) continue;
    EXPECT_EQ(sent[0].url, c.url) << c.dial << " " << c.active;
    EXPECT_EQ(sent[0].dial, c.dialed) << c.dial << " " << c.active;
  }
}

TEST(AdminUpstreamsTest, ListsHostsAndBusyAddresses) {
  RegisterForTests();
  adminUpstreams admin;
  auto call = [&](std::string method) {
    http::Request r = NewRequest("/reverse_proxy/upstreams");
    r.method = std::move(method);
    FakeWriter w;
    Error err = RunTask(admin.handleUpstreams(w, r));
    return std::make_tuple(err, w.final_status, w.body, std::string(w.header.Get("Content-Type")));
  };
  auto [err, status, body, type] = call("POST");
  ASSERT_TRUE(err);
  EXPECT_EQ(fmt::format("{}", err), "method not allowed");

  std::tie(err, status, body, type) = call("GET");
  ASSERT_FALSE(err);
  // The list is empty only if earlier tests left no host or in-flight request behind.
  EXPECT_EQ(body, "[]\n");
  EXPECT_EQ(type, "application/json");

  TestHandler t(R"({"upstreams":[{"dial":"admin-a:80"},{"dial":"{x}:81"}],
      "health_checks":{"passive":{"fail_duration":"1m"}}})");
  ASSERT_FALSE(t.err);
  (void)t.up(0).host->countRequest(2);
  t.h.countFailure(t.up(0));
  // This address has a pool entry, so it must not be listed twice, and its num_requests is the
  // host's 2, not 3. gone:1 has no entry and is listed with its in-flight count of 1 and no
  // failures.
  incInFlightRequest("admin-a:80");  // listed by the pool already
  incInFlightRequest("gone:1");
  std::tie(err, status, body, type) = call("GET");
  ASSERT_FALSE(err);
  // The pool's entries in its own order, then the busy address it lacks.
  ASSERT_TRUE(body.starts_with("[{") && body.ends_with("}]\n")) << body;
  EXPECT_NE(body.find(R"({"address":"admin-a:80","num_requests":2,"fails":1})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"address":"{x}:81","num_requests":0,"fails":0})"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(R"(,{"address":"gone:1","num_requests":1,"fails":0}])" "\n")) << body;
  EXPECT_EQ(body.find("admin-a:80"), body.rfind("admin-a:80"));
  // The in-flight counts do not belong to the handler, so they are taken back by hand.
  decInFlightRequest("gone:1");
  decInFlightRequest("admin-a:80");
  (void)t.up(0).host->countRequest(-2);
  std::tie(err, status, body, type) = call("GET");
  EXPECT_EQ(body.find("gone:1"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return t.clock.Sleepers() >= 2; }));
  // Lets the forgetter finish before the handler and its clock are destroyed.
  t.clock.Advance(1min);
  EXPECT_TRUE(Eventually([&] { return t.up(0).host->Fails() == 0; }));
}

TEST(HealthGaugeTest, OneSeriesPerStaticUpstream) {
  // A missing series gives -1, which keeps it apart from the 0 of an unhealthy upstream.
  auto value = [](MetricsRegistry& reg, const std::string& upstream) -> double {
    for (const auto& f : reg.Collect()) {
      if (f.name != "orvak_reverse_proxy_upstreams_healthy") continue;
      EXPECT_EQ(f.help, "Health status of reverse proxy upstreams.");
      for (const auto& m : f.metric) {
        if (m.label.size() == 1 && m.label[0].name == "upstream" && m.label[0].value == upstream) return m.gauge.value;
      }
    }
    return -1;  // no series
  };
  TestHandler t(R"({"upstreams":[{"dial":"gauge-a:80"},{"dial":"gauge-b:80"}]})", true);
  ASSERT_FALSE(t.err) << t.err;
  auto reg = t.ctx.GetMetricsRegistry();
  ASSERT_TRUE(reg);
  // The updater writes before its first sleep, so both series appear without moving the clock.
  EXPECT_TRUE(Eventually([&] { return value(*reg, "gauge-a:80") == 1 && value(*reg, "gauge-b:80") == 1; }));
  // The flag is set directly and shows only after the updater's next round, ten seconds later on
  // the fake clock.
  t.up(1).unhealthy.store(1);
  ASSERT_TRUE(Eventually([&] { return t.clock.Sleepers() >= 1; }));
  t.clock.Advance(10s);
  EXPECT_TRUE(Eventually([&] { return value(*reg, "gauge-b:80") == 0; }));
  EXPECT_EQ(value(*reg, "gauge-a:80"), 1);

  // A handler provisioned later drops every earlier series; the gauge is
  // registered once per registry, however many handlers.
  TestHandler later(R"({"upstreams":[{"dial":"gauge-c:80"}]})", true);
  ASSERT_FALSE(later.err) << later.err;
  EXPECT_TRUE(Eventually([&] { return value(*reg, "gauge-c:80") == 1; }));
  // The first handler still exists, but its updater sleeps on a clock that is not advanced again,
  // so it cannot bring its series back.
  EXPECT_EQ(value(*reg, "gauge-a:80"), -1);
  // A second call on the same registry must add nothing, and Gather has to succeed after it.
  initReverseProxyMetrics(*reg);
  EXPECT_TRUE(reg->Gather()) << "registered once";
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy
