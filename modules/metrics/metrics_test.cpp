#include "modules/metrics/metrics.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::metrics {
namespace {

using orvakhttp::testing::FakeWriter;
using orvakhttp::testing::NewRequest;
using orvakhttp::testing::RunTask;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Reply {
  int status;
  std::string type;
  std::string body;
};

Reply Get(http::Handler& h, std::string_view accept) {
  FakeWriter w;
  http::Request r = NewRequest("/metrics");
  if (!accept.empty()) r.header.Set("Accept", accept);
  EXPECT_FALSE(RunTask(h.ServeHTTP(w, r)));
  return {w.final_status, std::string(w.header.Get("Content-Type")), w.body};
}

TEST(MetricsEndpoint, FormatsByModuleAndAccept) {
  constexpr std::string_view kOM = "application/openmetrics-text;version=1.0.0,text/plain;q=0.5";
  struct Case {
    std::string name;
    std::string module;  // "admin", "handler" or "handler-no-om"
    std::string accept;
    bool openmetrics;
  } cases[] = {
      {"admin: text, even when OpenMetrics is asked for", "admin", std::string(kOM), false},
      {"handler: OpenMetrics when asked for", "handler", std::string(kOM), true},
      {"handler: text by default", "handler", "", false},
      {"handler: OpenMetrics refused by quality 0", "handler", "application/openmetrics-text;q=0", false},
      {"handler with disable_openmetrics: text", "handler-no-om", std::string(kOM), false},
      // The client's preference decides, not the mere mention.
      {"text preferred by quality", "handler", "application/openmetrics-text;q=0.3,text/plain;q=0.8", false},
      {"OpenMetrics preferred by quality", "handler",
       "text/plain;version=0.0.4;q=0.5,application/openmetrics-text;version=1.0.0;q=0.9", true},
      {"equal qualities: the first named", "handler", "text/plain,application/openmetrics-text", false},
      {"equal qualities: the first named, OpenMetrics", "handler",
       "Application/OpenMetrics-Text; version=\"0.0.1\", text/plain", true},
      {"a version not served is passed over", "handler",
       "application/openmetrics-text;version=2.0.0,text/plain;version=9;q=0.9,application/openmetrics-text;q=0.1",
       true},
      {"an unknown OpenMetrics version alone: text", "handler", "application/openmetrics-text;version=2.0.0", false},
      {"wildcards name no format", "handler", "*/*,application/openmetrics-text;q=0.5", true},
      {"a wildcard alone: text", "handler", "*/*", false},
      {"a quality that does not parse refuses", "handler", "application/openmetrics-text;q=high", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    std::shared_ptr<http::Handler> h;
    AdminMetrics admin;
    Metrics handler;
    if (c.module == "admin") {
      ASSERT_FALSE(admin.Provision(ctx));
      auto routes = admin.Routes();
      ASSERT_EQ(routes.size(), 1u);
      EXPECT_EQ(routes[0].Pattern, "/metrics");
      auto ah = routes[0].Handler;
      h = std::make_shared<http::HandlerFunc>(
          [ah](http::ResponseWriter& w, http::Request& r) { return ah->ServeHTTP(w, r); });
    } else {
      handler.DisableOpenMetrics = c.module == "handler-no-om";
      ASSERT_FALSE(handler.Provision(ctx));
      orvakhttp::testing::TestEnd end;
      h = std::make_shared<http::HandlerFunc>([&handler, &end](http::ResponseWriter& w, http::Request& r) {
        return handler.ServeHTTP(w, r, end);
      });
    }
    Reply rep = Get(*h, c.accept);
    EXPECT_EQ(rep.status, 200);
    if (c.openmetrics) {
      EXPECT_THAT(rep.type, StartsWith("application/openmetrics-text"));
      EXPECT_THAT(rep.body, HasSubstr("# TYPE orvak_metrics_scrapes counter\n"));
      EXPECT_THAT(rep.body, HasSubstr("orvak_metrics_scrapes_total{code=\"500\"} 0\n"));
      EXPECT_TRUE(rep.body.ends_with("# EOF\n"));
    } else {
      EXPECT_THAT(rep.type, StartsWith("text/plain; version=0.0.4"));
      EXPECT_THAT(rep.body, HasSubstr("# TYPE orvak_metrics_scrapes_total counter\n"));
      EXPECT_THAT(rep.body, Not(HasSubstr("# EOF")));
    }
    // Pre-set from the first scrape on; the admin metrics of the core too.
    for (const char* code : {"200", "500", "503"}) {
      EXPECT_THAT(rep.body, HasSubstr(fmt::format("orvak_metrics_scrapes_total{{code=\"{}\"}}", code)));
    }
    EXPECT_THAT(rep.body, HasSubstr("orvak_config_last_reload_successful"));
    cancel(orvak::Error());
  }
}

TEST(MetricsEndpoint, HandlersShareOneRegistryAndEndTheRoute) {
  auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
  AdminMetrics admin;
  Metrics a, b;
  EXPECT_FALSE(a.Provision(ctx));
  EXPECT_FALSE(b.Provision(ctx));
  EXPECT_FALSE(admin.Provision(ctx));

  orvakhttp::testing::TestEnd end;
  FakeWriter w;
  http::Request r = NewRequest("/metrics");
  EXPECT_FALSE(RunTask(a.ServeHTTP(w, r, end)));
  EXPECT_EQ(end.calls, 0);
  // The registry still gathers cleanly with the collectors shared.
  auto gathered = ctx.GetMetricsRegistry()->Gather();
  EXPECT_TRUE(gathered) << gathered.error();

  Context zero;
  EXPECT_EQ(AdminMetrics().Provision(zero).message(), "no metrics registry found");
  EXPECT_EQ(Metrics().Provision(zero).message(), "no metrics registry found");
  cancel(orvak::Error());
}

// The scrape counters belong to a registry: handlers of one configuration
// (and the admin endpoint on it) count together, a new configuration starts
// from zero, and names another collector took fail provisioning.
TEST(MetricsEndpoint, ScrapeCountersPerRegistry) {
  auto scrape = [](Metrics& m) {
    orvakhttp::testing::TestEnd end;
    FakeWriter w;
    http::Request r = NewRequest("/metrics");
    EXPECT_FALSE(RunTask(m.ServeHTTP(w, r, end)));
    return w.body;
  };
  // Counted after the body is made: a scrape shows the scrapes before it.
  const std::string kOK = "orvak_metrics_scrapes_total{code=\"200\"} ";
  auto [first, cancelFirst] = NewContextForConfig(Context(), nullptr);
  Metrics a, b;
  ASSERT_FALSE(a.Provision(first));
  ASSERT_FALSE(b.Provision(first));
  EXPECT_THAT(scrape(a), HasSubstr(kOK + "0\n"));
  EXPECT_THAT(scrape(b), HasSubstr(kOK + "1\n"));
  AdminMetrics admin;
  ASSERT_FALSE(admin.Provision(first));
  FakeWriter aw;
  http::Request ar = NewRequest("/metrics");
  EXPECT_FALSE(RunTask(admin.Routes()[0].Handler->ServeHTTP(aw, ar)));
  EXPECT_THAT(aw.body, HasSubstr(kOK + "2\n"));

  auto [second, cancelSecond] = NewContextForConfig(Context(), nullptr);
  Metrics c;
  ASSERT_FALSE(c.Provision(second));
  EXPECT_THAT(scrape(c), HasSubstr(kOK + "0\n"));
  EXPECT_THAT(scrape(a), HasSubstr(kOK + "3\n"));
  cancelFirst(orvak::Error());
  cancelSecond(orvak::Error());

  struct Case {
    std::string name;
    std::function<orvak::Error(MetricsRegistry&)> take;
  } cases[] = {
      {"other labels", [](MetricsRegistry& reg) {
         return reg.Register(std::make_shared<FamilyCollector<prometheus::Counter>>(
             "orvak_metrics_scrapes_total", "taken", std::vector<std::string>{"handler"}));
       }},
      {"another kind, same labels", [](MetricsRegistry& reg) {
         return reg.Register(std::make_shared<FamilyCollector<prometheus::Counter>>(
             "orvak_metrics_scrapes_in_flight", "taken", std::vector<std::string>{}));
       }},
      {"the configuration's own family", [](MetricsRegistry& reg) {
         auto f = reg.AddFamily<prometheus::Counter>("orvak_metrics_scrapes_total", "taken");
         return f ? orvak::Error() : f.error();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    ASSERT_FALSE(tc.take(*ctx.GetMetricsRegistry()));
    EXPECT_THAT(Metrics().Provision(ctx).message(), HasSubstr("duplicate metrics registration: orvak_metrics_scrapes_"));
    EXPECT_THAT(AdminMetrics().Provision(ctx).message(), HasSubstr("duplicate metrics registration"));
    cancel(orvak::Error());
  }
}

TEST(MetricsEndpoint, Orvakfile) {
  struct Case {
    std::string input;
    bool disable;
    std::string error;  // substring; empty: success
  } cases[] = {
      {"metrics", false, ""},
      {"metrics {\n disable_openmetrics\n}", true, ""},
      {"metrics extra", false, "wrong argument count"},
      {"metrics {\n bar\n}", false, "unrecognized subdirective \"bar\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto tokens = orvakconfig::orvakfile::Tokenize(c.input, "Testfile");
    ASSERT_TRUE(tokens);
    orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
    Metrics m;
    orvak::Error err = m.UnmarshalOrvakfile(d);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(m.DisableOpenMetrics, c.disable);
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
  }
}

TEST(MetricsEndpoint, PrintlnJoinsValues) {
  struct Case {
    std::vector<LogValue> values;
    std::string want;
  } cases[] = {
      {{"just text"}, "just text"},
      {{"a", "b"}, "ab"},
      {{1, 2}, "1 2"},
      {{"n=", 1, 2, "x"}, "n=1 2x"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorLogAdapter::Join(c.values), c.want);
}

}  // namespace
}  // namespace orvak::modules::metrics
