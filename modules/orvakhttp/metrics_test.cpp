/*
 * Serves JSON route lists against a fresh registry and checks the samples that come out. Serve
 * initialises Metrics in a new configuration Context, provisions and compiles the routes with it,
 * sends one request and returns what the registry gathered; Sample then picks one value by family
 * and labels. As each Serve call has its own registry, counts start from nothing and the expected
 * values are absolute. The later tests call init, the host allow-list and the size estimate
 * directly, without a route chain.
 */
#include "modules/orvakhttp/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/vars_handler.h"
#include "modules/orvakevents/app.h"

namespace orvak::modules::orvakhttp {
namespace {

using testing::FakeWriter;
using testing::NewRequest;
using testing::RunTask;

// The extra text is spliced in after the last member, so it is either empty or starts with a
// comma: with ,"next":false the result is {"handler":"test_step","tag":"s","next":false}.
std::string Step(std::string_view extra = "") { return fmt::format(R"({{"handler":"test_step","tag":"s"{}}})", extra); }

// The value of the sample of `family` whose labels include `want`: the
// counter or gauge value, or for a histogram its sample count. -1 when
// there is no such sample.
double Sample(const std::vector<prometheus::MetricFamily>& families, std::string_view family,
              const std::map<std::string, std::string>& want, double* sum = nullptr) {
  for (const auto& f : families) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> have;
      for (const auto& l : m.label) have[l.name] = l.value;
      bool ok = true;
      // A subset match: labels of the sample beyond those wanted are ignored. An empty want fits
      // the first sample of the family, so -1 for it means that the family has no samples at all.
      for (const auto& [k, v] : want) ok = ok && have.count(k) && have[k] == v;
      if (!ok) continue;
      switch (f.type) {
        case prometheus::MetricType::Counter: return m.counter.value;
        case prometheus::MetricType::Gauge: return m.gauge.value;
        case prometheus::MetricType::Histogram:
          if (sum) *sum = m.histogram.sample_sum;
          return static_cast<double>(m.histogram.sample_count);
        default: return -1;
      }
    }
  }
  return -1;
}

class MetricsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test here. The routes name their handlers as text (test_step,
  // vars, subroute), so the modules have to be registered before any routes are provisioned.
  static void SetUpTestSuite() {
    testing::RegisterTestModules();
    orvakevents::Register();
    Register();
  }

  // Serves one request through the routes, instrumented, in a fresh
  // configuration Context; returns what its registry collected.
  std::vector<prometheus::MetricFamily> Serve(std::string_view routes_json, std::string_view method = "GET",
                                              orvak::Error* served_err = nullptr) {
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    auto metrics = std::make_shared<Metrics>();
    EXPECT_FALSE(metrics->init(ctx));
    RouteList routes;
    EXPECT_FALSE(routes.UnmarshalJSON(routes_json));
    EXPECT_FALSE(routes.ProvisionMatchers(ctx));
    // This is where the routes get the metrics object. The ServeHTTP call below names no metrics,
    // so the counts the tests check come through here.
    EXPECT_FALSE(routes.ProvisionHandlers(ctx, metrics));
    auto chain = routes.Compile(unhandledHandler());
    FakeWriter w;
    http::Request r = NewRequest("/x");
    r.method = std::string(method);
    orvak::Error err = RunTask(chain->ServeHTTP(w, r));
    if (served_err) *served_err = err;
    auto reg = ctx.GetMetricsRegistry();
    auto gathered = reg->Gather();
    EXPECT_TRUE(gathered) << gathered.error();
    cancel(orvak::Error());
    return gathered ? *gathered : std::vector<prometheus::MetricFamily>{};
  }
};

// Whatever the outcome, a request is counted once and the in-flight gauge is back at 0; errors,
// histograms and time to first byte depend on the case. The third case runs two handlers in one
// route and still counts once, and the 404 already written wins over the later error's 500.
TEST_F(MetricsTest, CountsAndLabelsPerOutcome) {
  using L = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string routes;
    std::string method;
    bool error;
    double errors;                  // request_errors_total{handler=test_step}
    std::string code;               // code of the histograms; empty: none observed
    double response_size;           // sum of response_size_bytes, when observed
    bool ttfb;                      // response_duration_seconds observed
  } cases[] = {
      {"writes nothing: 200 with size 0, no time to first byte",
       fmt::format(R"([{{"handle":[{}]}}])", Step(R"(,"next":false)")), "GET", false, 0, "200", 0, false},
      {"writes a body", fmt::format(R"([{{"handle":[{}]}}])", Step(R"(,"status":201,"write":"hello","next":false)")),
       "GET", false, 0, "201", 5, true},
      {"404 written, then a handler error of 500: recorded as 404 and counted as error",
       fmt::format(R"([{{"handle":[{},{}]}}])", Step(R"(,"status":404)"), Step(R"(,"fail":500)")), "GET", true, 1,
       "404", 0, true},
      {"handler error before writing: recorded with its status",
       fmt::format(R"([{{"handle":[{}]}}])", Step(R"(,"fail":503)")), "GET", true, 1, "503", 0, false},
      {"plain error: counted, observed nowhere", fmt::format(R"([{{"handle":[{}]}}])", Step(R"(,"fail_plain":true)")),
       "GET", true, 1, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvak::Error err;
    auto fams = Serve(c.routes, c.method, &err);
    EXPECT_EQ(static_cast<bool>(err), c.error) << err;
    const L basic{{"server", "UNKNOWN"}, {"handler", "test_step"}};
    EXPECT_EQ(Sample(fams, "orvak_http_requests_total", basic), 1);
    EXPECT_EQ(Sample(fams, "orvak_http_requests_in_flight", basic), 0);
    // A counter with no increment for these labels has no sample, so an expected 0 is looked up as
    // -1.
    EXPECT_EQ(Sample(fams, "orvak_http_request_errors_total", basic), c.errors ? c.errors : -1);
    if (c.code.empty()) {
      EXPECT_EQ(Sample(fams, "orvak_http_request_duration_seconds", {}), -1);
      EXPECT_EQ(Sample(fams, "orvak_http_response_size_bytes", {}), -1);
      continue;
    }
    L status{{"server", "UNKNOWN"}, {"handler", "test_step"}, {"code", c.code}, {"method", "GET"}};
    EXPECT_EQ(Sample(fams, "orvak_http_request_duration_seconds", status), 1);
    EXPECT_EQ(Sample(fams, "orvak_http_request_size_bytes", status), 1);
    double size = -1;
    EXPECT_EQ(Sample(fams, "orvak_http_response_size_bytes", status, &size), 1);
    EXPECT_EQ(size, c.response_size);
    // Time to first byte needs a written response, not a body: the 404 case has size 0 and is
    // still observed, because its status was written.
    EXPECT_EQ(Sample(fams, "orvak_http_response_duration_seconds", status), c.ttfb ? 1 : -1);
  }
}

// Both routes match the same request and each counts under its own handler: 1 for vars, 1 for
// subroute. The test_step inside the subroute runs but has no sample; otherwise one request would
// be counted again at each nesting level.
TEST_F(MetricsTest, EachMatchingTopLevelRouteCountsUnderItsHandler) {
  // A vars route, then a subroute whose inner route must add no count.
  const std::string routes = fmt::format(R"([{{"handle":[{{"handler":"vars"}}]}},
      {{"handle":[{{"handler":"subroute","routes":[{{"handle":[{}]}}]}}]}}])",
                                         Step(R"(,"next":false)"));
  auto fams = Serve(routes);
  EXPECT_EQ(Sample(fams, "orvak_http_requests_total", {{"handler", "vars"}}), 1);
  EXPECT_EQ(Sample(fams, "orvak_http_requests_total", {{"handler", "subroute"}}), 1);
  EXPECT_EQ(Sample(fams, "orvak_http_requests_total", {{"handler", "test_step"}}), -1);
}

// Names wholly in lower or upper case are folded, so patch becomes PATCH, but the mixed Get is
// OTHER, as is PURGE. This keeps the number of label values bounded whatever clients send.
TEST_F(MetricsTest, MethodLabels) {
  const std::string routes = fmt::format(R"([{{"handle":[{}]}}])", Step(R"(,"next":false)"));
  for (auto [method, label] : std::vector<std::pair<std::string, std::string>>{
           {"get", "GET"}, {"GET", "GET"}, {"Get", "OTHER"}, {"PURGE", "OTHER"}, {"patch", "PATCH"}}) {
    SCOPED_TRACE(method);
    auto fams = Serve(routes, method);
    EXPECT_EQ(Sample(fams, "orvak_http_request_duration_seconds", {{"method", label}}), 1);
  }
}

TEST_F(MetricsTest, EachConfigurationRegistersItsOwnFamilies) {
  auto [ctx1, cancel1] = NewContextForConfig(Context(), nullptr);
  auto [ctx2, cancel2] = NewContextForConfig(Context(), nullptr);
  Metrics m;
  EXPECT_FALSE(m.init(ctx1));
  EXPECT_FALSE(m.init(ctx1));  // run once: no duplicate registration
  // This pointer leads into the state that resetState replaces, so it is read before the reset and
  // the families are fetched again afterwards.
  const httpMetrics* first = m.families();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->registry, ctx1.GetMetricsRegistry());
  m.resetState();
  EXPECT_FALSE(m.init(ctx2));
  EXPECT_EQ(m.families()->registry, ctx2.GetMetricsRegistry());

  // A default Context carries no registry: init has to report that, and families() has to stay
  // null.
  Metrics none;
  orvak::Error err = none.init(Context());
  EXPECT_EQ(err.message(), "no metrics registry found");
  EXPECT_EQ(none.families(), nullptr);
  cancel1(orvak::Error());
  cancel2(orvak::Error());
}

TEST_F(MetricsTest, HostLabelsAreBoundedByTheHostMatchers) {
  auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
  // The argument is JSON text put in front of the routes member, so it is either empty or a whole
  // member with its trailing comma. Once fmt has halved the braces, the last host entry reads
  // {http.vars.h}.
  auto load = [&](std::string_view tls_policies) {
    App app;
    orvak::Error err = StrictUnmarshalJSON(fmt::format(R"({{"servers":{{"a":{{"listen":[":0"],{}
        "routes":[{{"match":[{{"host":["Example.COM","*.wild.test","{{http.vars.h}}"]}}],"handle":[]}},
                  {{"handle":[{{"handler":"subroute","routes":[{{"match":[{{"host":["inner.test"]}}]}}]}}]}}]}}}}}})",
                                                       tls_policies),
                                           app);
    EXPECT_FALSE(err) << err;
    // The host scan reads provisioned matchers, so this has to happen before the app is handed to
    // it.
    for (auto& [name, srv] : app.servers) EXPECT_FALSE(srv->routes.ProvisionMatchers(ctx));
    return app;
  };
  struct Case {
    std::string name;
    bool per_host, catchall, https_server;
    std::string host;
    bool tls;
    bool allowed;
  } cases[] = {
      {"off: the label is not used", false, false, false, "anything", false, true},
      {"a matcher's name in lower case", true, false, false, "example.com", false, true},
      {"upper case Host folds", true, false, false, "EXAMPLE.com", false, true},
      {"with a port", true, false, false, "example.com:8080", false, false},
      {"a wildcard entry admits nothing", true, false, false, "a.wild.test", false, false},
      {"a placeholder entry admits nothing", true, false, false, "{http.vars.h}", false, false},
      {"routes inside subroutes are not scanned", true, false, false, "inner.test", false, false},
      {"catch-all hosts observed", true, true, false, "made.up", false, true},
      {"TLS request with an HTTPS server", true, false, true, "made.up", true, true},
      {"TLS request without an HTTPS server", true, false, false, "made.up", true, false},
      {"plain request with an HTTPS server", true, false, true, "made.up", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app = load(c.https_server ? R"("tls_connection_policies":[{}],)" : "");
    Metrics m;
    m.per_host = c.per_host;
    m.observe_catchall_hosts = c.catchall;
    m.scanConfigForHosts(app);
    EXPECT_EQ(m.hasHTTPSServer(), c.per_host && c.https_server);
    // The unlisted host made.up is decided by the flags alone: catch-all observation admits it,
    // and so does a TLS request when a server has TLS policies, but neither the TLS request nor
    // such a server is enough by itself.
    EXPECT_EQ(m.shouldAllowHostMetrics(c.host, c.tls), c.allowed);
  }
  cancel(orvak::Error());
}

// The bare 19 is the base of the other cases. Accept adds its name once (6) and both values (1 +
// 2), X-Y adds 3 and its value 1, which makes 32. A length of -1 means unknown; adding it would
// give 18.
TEST_F(MetricsTest, ApproximateRequestSize) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t content_length;
    int64_t want;
  } cases[] = {
      // "/x" (2) + "GET" (3) + "HTTP/1.1" (8) + "a.test" (6)
      {"bare", {}, 0, 19},
      {"each header name once, every value", {{"Accept", "a"}, {"Accept", "bb"}, {"X-Y", "z"}}, 0, 19 + 6 + 3 + 3 + 1},
      {"declared body length", {}, 100, 119},
      {"unknown body length adds nothing", {}, -1, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = NewRequest("/x");
    r.host = "a.test";
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    r.content_length = c.content_length;
    EXPECT_EQ(computeApproximateRequestSize(r), c.want);
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
