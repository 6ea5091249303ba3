#include "core/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "core/clock.h"
#include "core/context.h"
#include "core/orvak.h"
#include "core/storage.h"
#include "core/test_env.h"

namespace orvak {
namespace {

using ::testing::HasSubstr;

template <class T>
T RunTask(http::Task<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ioc.run();
  return std::move(*out);
}

// Records what reaches the innermost writer.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override { statuses.push_back(status); }
  http::Task<Error> Write(std::string_view data) override {
    body.append(data);
    co_return Error();
  }
  std::vector<int> statuses;
  std::string body;

 private:
  http::Header header_;
};

// The value of the sample of `family` with exactly `labels`, if any.
std::optional<double> Sample(const std::vector<prometheus::MetricFamily>& families, std::string_view family,
                             prometheus::Labels labels) {
  for (const auto& f : families) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      prometheus::Labels got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got != labels) continue;
      return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return std::nullopt;
}

std::vector<prometheus::MetricFamily> GatherFresh() {
  auto [ctx, cancel] = NewContext(Context());
  auto families = ctx.GetMetricsRegistry()->Gather();
  EXPECT_TRUE(families) << families.error();
  cancel();
  return families ? *families : std::vector<prometheus::MetricFamily>{};
}

std::vector<std::string> Names(const std::vector<prometheus::MetricFamily>& families) {
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  return names;
}

TEST(Metrics, LabelHelpers) {
  struct Case {
    std::string_view in, want;
  };
  const Case methods[] = {
      {"GET", "GET"},         {"get", "GET"},         {"HEAD", "HEAD"},       {"head", "HEAD"},
      {"PUT", "PUT"},         {"put", "PUT"},         {"POST", "POST"},       {"post", "POST"},
      {"DELETE", "DELETE"},   {"delete", "DELETE"},   {"CONNECT", "CONNECT"}, {"connect", "CONNECT"},
      {"OPTIONS", "OPTIONS"}, {"options", "OPTIONS"}, {"TRACE", "TRACE"},     {"trace", "TRACE"},
      {"PATCH", "PATCH"},     {"patch", "PATCH"},     {"Get", "OTHER"},       {"gET", "OTHER"},
      {"PROPFIND", "OTHER"},  {"", "OTHER"},          {"GET ", "OTHER"},
  };
  for (const auto& c : methods) EXPECT_EQ(SanitizeMethod(c.in), c.want) << c.in;

  const std::pair<int, std::string_view> codes[] = {{0, "200"}, {200, "200"}, {404, "404"}, {101, "101"}, {599, "599"}};
  for (const auto& [code, want] : codes) EXPECT_EQ(SanitizeCode(code), want) << code;
}

TEST(Metrics, AdminRequestCounterAndErrorCounter) {
  enum Writes { kBodyOnly, kStatus, kNothingButError };
  struct Case {
    std::string method;
    Writes writes;
    int status;  // for kStatus
    std::string want_code, want_method;
  };
  const Case cases[] = {
      {"Get", kBodyOnly, 0, "200", "OTHER"},             // mixed case is not in the table
      {"get", kStatus, 200, "200", "GET"},               // 200 and 0 share one label
      {"POST", kStatus, 404, "404", "POST"},             //
      {"DELETE", kNothingButError, 0, "200", "DELETE"},  // the error goes on; the status stays 0
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method);
    const std::string path = "/counter-case-" + std::to_string(i) + "/";
    auto inner = std::make_shared<http::HandlerFunc>([&](http::ResponseWriter& w, http::Request&) -> http::Task<Error> {
      if (c.writes == kStatus) w.WriteHeader(c.status);
      if (c.writes == kNothingButError) co_return Errorf("handler failed");
      co_return co_await w.Write("body");
    });
    auto counted = instrumentHandlerCounter(path, "admin", inner);
    FakeWriter w;
    http::Request r;
    r.method = c.method;
    for (int round = 1; round <= 2; ++round) {
      Error err = RunTask(counted->ServeHTTP(w, r));
      EXPECT_EQ(bool(err), c.writes == kNothingButError) << err;
      const auto families = GatherFresh();
      EXPECT_EQ(Sample(families, "orvak_admin_http_requests_total",
                       {{"handler", "admin"}, {"path", path}, {"code", c.want_code}, {"method", c.want_method}}),
                round);
    }
    // The status reaches the real writer unchanged.
    if (c.writes == kStatus) {
      EXPECT_EQ(w.statuses, (std::vector<int>{c.status, c.status}));
    }
  }

  // The error counter upper-cases the method without mapping it.
  const std::pair<std::string_view, std::string> errors[] = {{"Get", "GET"}, {"propfind", "PROPFIND"}};
  for (const auto& [method, want] : errors) {
    CountAdminRequestError("/error-case/", method);
    EXPECT_EQ(Sample(GatherFresh(), "orvak_admin_http_request_errors_total",
                     {{"handler", "admin"}, {"path", "/error-case/"}, {"method", want}}),
              1)
        << method;
  }
}

TEST(Metrics, DelegatorRecordsTheLastStatusAndUnwraps) {
  FakeWriter w;
  delegator d = newDelegator(w);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(&d.Unwrap(), &w);
  d.WriteHeader(103);
  d.WriteHeader(204);
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(w.statuses, (std::vector<int>{103, 204}));
  d.Header().Set("X-Seen", "yes");
  EXPECT_EQ(w.Header().Get("X-Seen"), "yes");
}

// The fixed clock, in milliseconds since the epoch.
std::atomic<int64_t> g_now_ms{0};
Time FixedNow() {
  return Time{std::chrono::system_clock::time_point(std::chrono::milliseconds(g_now_ms.load())), std::nullopt};
}

TEST(Metrics, ReloadGaugesFollowLoads) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvak_metrics_test_" + std::to_string(::getpid()));
  testing_env::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", dir.c_str());
  env.Set("XDG_DATA_HOME", (dir / "data").c_str());
  ReloadDirectories();
  ASSERT_FALSE(Stop());
  const NowFunc old_now = SetNowFuncForTest(FixedNow);

  const std::string good = R"({"admin":{"disabled":true,"config":{"persist":false}}})";
  struct Step {
    int64_t now_ms;
    std::string config;
    double want_success, want_time;
  };
  const Step steps[] = {
      {1700000000250, good, 1, 1700000000.25},
      // A provisioning failure keeps the time of the last success.
      {1700000100000, R"({"admin":{"disabled":true,"config":{"persist":false}},"apps":{"no_such_app":{}}})", 0,
       1700000000.25},
      {1700000200000, good, 1, 1700000200},
      // Failing after the apps started: the time was already stamped.
      {1700000300000, R"({"admin":{"disabled":true,"config":{"persist":false,"load":{"module":"no_such_loader"}}}})", 0,
       1700000300},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.config);
    g_now_ms = s.now_ms;
    Error err = Load(s.config, true);
    EXPECT_EQ(err.ok(), s.want_success == 1) << err;
    const auto families = GatherFresh();
    EXPECT_EQ(Sample(families, "orvak_config_last_reload_successful", {}), s.want_success);
    EXPECT_EQ(Sample(families, "orvak_config_last_reload_success_timestamp_seconds", {}), s.want_time);
  }

  SetNowFuncForTest(old_now);
  Stop();
  std::filesystem::remove_all(dir);
}

TEST(Metrics, EachContextHasItsOwnRegistrySharedByCopies) {
  EXPECT_EQ(Context().GetMetricsRegistry(), nullptr);

  auto [a, cancel_a] = NewContext(Context());
  auto [b, cancel_b] = NewContextWithCause(a);
  ASSERT_NE(a.GetMetricsRegistry(), nullptr);
  EXPECT_NE(a.GetMetricsRegistry(), b.GetMetricsRegistry());
  EXPECT_EQ(a.WithValue("k", 1).GetMetricsRegistry(), a.GetMetricsRegistry());
  Context copy = a;
  EXPECT_EQ(copy.GetMetricsRegistry(), a.GetMetricsRegistry());

  // A configuration's own family is seen only in its registry; the admin
  // metrics are the same objects in both.
  auto own = a.GetMetricsRegistry()->AddFamily<prometheus::Counter>("test_own_total", "Own.");
  ASSERT_TRUE(own) << own.error();
  (*own)->Add({}).Increment();
  CountAdminRequestError("/shared/", "GET");

  auto ga = a.GetMetricsRegistry()->Gather();
  auto gb = b.GetMetricsRegistry()->Gather();
  ASSERT_TRUE(ga) << ga.error();
  ASSERT_TRUE(gb) << gb.error();
  EXPECT_EQ(Sample(*ga, "test_own_total", {}), 1);
  EXPECT_EQ(Sample(*gb, "test_own_total", {}), std::nullopt);
  const prometheus::Labels shared{{"handler", "admin"}, {"path", "/shared/"}, {"method", "GET"}};
  EXPECT_EQ(Sample(*ga, "orvak_admin_http_request_errors_total", shared), 1);
  EXPECT_EQ(Sample(*gb, "orvak_admin_http_request_errors_total", shared), 1);

  // Registration order: build information, process, the admin metrics, then
  // the configuration's own families.
  auto http = instrumentHandlerCounter(
      "/order/", "admin",
      std::make_shared<http::HandlerFunc>(
          [](http::ResponseWriter&, http::Request&) -> http::Task<Error> { co_return Error(); }));
  FakeWriter w;
  http::Request r;
  ASSERT_FALSE(RunTask(http->ServeHTTP(w, r)));
  SetReloadGauge(true);
  auto all = a.GetMetricsRegistry()->Gather();
  ASSERT_TRUE(all) << all.error();
  const std::vector<std::string> want = {"orvak_build_info",
                                         "process_cpu_seconds_total",
                                         "process_open_fds",
                                         "process_max_fds",
                                         "process_virtual_memory_bytes",
                                         "process_resident_memory_bytes",
                                         "process_start_time_seconds",
                                         "orvak_admin_http_requests_total",
                                         "orvak_admin_http_request_errors_total",
                                         "orvak_config_last_reload_successful",
                                         "orvak_config_last_reload_success_timestamp_seconds",
                                         "test_own_total"};
  EXPECT_EQ(Names(*all), want);

  // The process figures are plausible for this process.
  EXPECT_GT(*Sample(*all, "process_open_fds", {}), 2);
  EXPECT_GE(*Sample(*all, "process_max_fds", {}), *Sample(*all, "process_open_fds", {}));
  EXPECT_GT(*Sample(*all, "process_resident_memory_bytes", {}), 1 << 20);
  EXPECT_GE(*Sample(*all, "process_virtual_memory_bytes", {}), *Sample(*all, "process_resident_memory_bytes", {}));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = *Sample(*all, "process_start_time_seconds", {});
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 7 * 24 * 3600);
  cancel_b(Error());
  cancel_a();
}

// Serves one Collect result, optionally declaring something else.
class FixedCollector final : public Collector {
 public:
  FixedCollector(std::vector<MetricDesc> descs, std::vector<prometheus::MetricFamily> families)
      : descs_(std::move(descs)), families_(std::move(families)) {}
  std::vector<MetricDesc> Describe() const override { return descs_; }
  std::vector<prometheus::MetricFamily> Collect() const override { return families_; }

 private:
  std::vector<MetricDesc> descs_;
  std::vector<prometheus::MetricFamily> families_;
};

prometheus::MetricFamily GaugeFamily(std::string name, std::vector<prometheus::Labels> samples) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = "Test.";
  f.type = prometheus::MetricType::Gauge;
  for (const auto& labels : samples) {
    prometheus::ClientMetric m;
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    f.metric.push_back(m);
  }
  return f;
}

// Several users of one registry share a collector; what only resembles it
// is refused as any taken name is.
TEST(Metrics, RegisterOrExistingSharesTheSameCollector) {
  using Counters = FamilyCollector<prometheus::Counter>;
  using Gauges = FamilyCollector<prometheus::Gauge>;
  MetricsRegistry reg;
  auto first = std::make_shared<const Counters>("t_total", "Test.", std::vector<std::string>{"code"});
  auto got = reg.RegisterOrExisting(first);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, first);
  auto again = reg.RegisterOrExisting(std::make_shared<const Counters>("t_total", "Other help.",
                                                                       std::vector<std::string>{"code"}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, first);
  struct Case {
    std::string name;
    Result<bool> (*add)(MetricsRegistry&);
    std::string want;
  } cases[] = {
      {"other labels",
       [](MetricsRegistry& r) -> Result<bool> {
         auto c = r.RegisterOrExisting(std::make_shared<const Counters>("t_total", "", std::vector<std::string>{}));
         if (!c) return Fail(c.error());
         return true;
       },
       "duplicate metrics registration: t_total is already registered"},
      {"another kind",
       [](MetricsRegistry& r) -> Result<bool> {
         auto c = r.RegisterOrExisting(std::make_shared<const Gauges>("t_total", "", std::vector<std::string>{"code"}));
         if (!c) return Fail(c.error());
         return true;
       },
       "duplicate metrics registration: t_total is already registered by another kind of collector"},
  };
  for (const Case& c : cases) {
    auto r = c.add(reg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  (*again)->family().Add({{"code", "200"}}).Increment();
  auto gathered = reg.Gather();
  ASSERT_TRUE(gathered) << gathered.error();
  ASSERT_EQ(gathered->size(), 1u);
  EXPECT_EQ((*gathered)[0].metric.at(0).counter.value, 1);
}

TEST(Metrics, NamesAreRegisteredOnceAndGatheringIsStrict) {
  // Registration refuses a name taken by any source.
  {
    MetricsRegistry reg;
    initMetrics(reg);
    auto own = reg.AddFamily<prometheus::Gauge>("test_gauge", "Own.");
    ASSERT_TRUE(own);
    (*own)->Add({});
    struct Case {
      std::string name;
      std::function<Error()> add;
    };
    auto collector = [&](std::string name) {
      return [&reg, name] {
        return reg.Register(std::make_shared<FixedCollector>(std::vector<MetricDesc>{{name, {}}},
                                                             std::vector<prometheus::MetricFamily>{}));
      };
    };
    auto family = [&](std::string name) {
      return [&reg, name] {
        auto f = reg.AddFamily<prometheus::Counter>(name, "Again.");
        return f ? Error() : f.error();
      };
    };
    const Case cases[] = {
        {"collector over a process metric", collector("process_open_fds")},
        {"collector over an admin metric", collector("orvak_config_last_reload_successful")},
        {"collector over an own family", collector("test_gauge")},
        {"family over an admin metric", family("orvak_admin_http_requests_total")},
        {"family over an own family", family("test_gauge")},
        {"invalid name", family("bad name")},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.add()) << c.name;
    EXPECT_FALSE(collector("test_other")()) << "a free name";
    EXPECT_TRUE(reg.Gather()) << "nothing refused was added";
  }

  // Gathering checks what was collected against the descriptions.
  struct Case {
    std::string name;
    MetricDesc described;
    std::string collected;  // the family the collector produces
    std::vector<prometheus::Labels> samples;
    std::string own_family;  // added to the own registry with the library's builder
    std::string want;        // empty: gathers cleanly
  };
  const Case cases[] = {
      {"as described", {"t_a", {"x"}}, "t_a", {{{"x", "1"}}, {{"x", "2"}}}, "", ""},
      {"undescribed family", {"t_a", {}}, "t_b", {{}}, "", "t_b was not described"},
      {"other labels", {"t_a", {"x"}}, "t_a", {{{"y", "1"}}}, "", "[y] where [x] were declared"},
      {"same label set twice",
       {"t_a", {"x"}},
       "t_a",
       {{{"x", "1"}}, {{"x", "1"}}},
       "",
       "two samples with labels {x=\"1\"}"},
      {"own family under a collector's name", {"t_a", {}}, "t_a", {{}}, "t_a", "t_a was collected more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsRegistry reg;
    ASSERT_FALSE(reg.Register(
        std::make_shared<FixedCollector>(std::vector{c.described}, std::vector{GaugeFamily(c.collected, c.samples)})));
    if (!c.own_family.empty()) prometheus::BuildGauge().Name(c.own_family).Register(reg.Registry()).Add({});
    auto got = reg.Gather();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    }
  }
}

TEST(MetricsDeathTest, RegisteringTheProcessMetricsTwiceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MetricsRegistry reg;
  initMetrics(reg);
  EXPECT_DEATH(initMetrics(reg), "orvak_build_info is already registered");
}

TEST(Metrics, TextExposition) {
  g_now_ms = 1700000000500;
  const NowFunc old_now = SetNowFuncForTest(FixedNow);
  SetReloadGauge(true);
  SetNowFuncForTest(old_now);
  auto counted = instrumentHandlerCounter(
      "/expo/", "admin",
      std::make_shared<http::HandlerFunc>([](http::ResponseWriter& w, http::Request&) -> http::Task<Error> {
        w.WriteHeader(400);
        co_return Error();
      }));
  FakeWriter w;
  http::Request r;
  r.method = "put";
  ASSERT_FALSE(RunTask(counted->ServeHTTP(w, r)));

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, GatherFresh());
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("# HELP orvak_admin_http_requests_total Counter of requests made to the Admin API's HTTP "
                              "endpoints.\n# TYPE orvak_admin_http_requests_total counter\n"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "\norvak_admin_http_requests_total{code=\"400\",handler=\"admin\",method=\"PUT\",path=\"/expo/\"} 1\n"));
  EXPECT_THAT(text,
              HasSubstr("# HELP orvak_config_last_reload_successful Whether the last configuration reload attempt "
                        "was successful.\n# TYPE orvak_config_last_reload_successful gauge\n"
                        "orvak_config_last_reload_successful 1\n"));
  EXPECT_THAT(text,
              HasSubstr("# HELP orvak_config_last_reload_success_timestamp_seconds Timestamp of the last "
                        "successful configuration reload.\n# TYPE orvak_config_last_reload_success_timestamp_seconds "
                        "gauge\norvak_config_last_reload_success_timestamp_seconds 1700000000.5\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total "));
  EXPECT_THAT(
      text,
      HasSubstr(
          "# TYPE orvak_build_info gauge\norvak_build_info{checksum=\"\",path=\"unknown\",version=\"unknown\"} 1\n"));
}

}  // namespace
}  // namespace orvak
