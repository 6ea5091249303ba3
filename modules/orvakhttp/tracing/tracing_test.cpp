#include "modules/orvakhttp/tracing/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/vars.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::orvakhttp::tracing {
namespace {

using testing::FakeWriter;
using testing::NewRequest;
using testing::RunTask;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class RecordingExporter final : public otel::SpanExporter {
 public:
  orvak::Error Export(const std::vector<otel::SpanData>& batch, const otel::Attributes&) override {
    std::lock_guard lock(mu);
    for (const auto& s : batch) spans.push_back(s);
    return {};
  }
  static inline std::mutex mu;
  static inline std::vector<otel::SpanData> spans;
};

// Makes the shared provider one whose spans the test can read; the modules
// provisioned while it is held use it.
class ProviderScope {
 public:
  ProviderScope() {
    auto p = getTracerProvider([]() -> Result<std::shared_ptr<otel::TracerProvider>> {
      return std::make_shared<otel::TracerProvider>(std::make_unique<RecordingExporter>(), otel::BatchOptions{},
                                                    otel::Attributes{});
    });
    EXPECT_TRUE(p);
    provider = *p;
    std::lock_guard lock(RecordingExporter::mu);
    RecordingExporter::spans.clear();
  }
  ~ProviderScope() { EXPECT_FALSE(cleanupTracerProvider(Logger())); }
  std::vector<otel::SpanData> Flushed() {
    EXPECT_FALSE(provider->ForceFlush());
    std::lock_guard lock(RecordingExporter::mu);
    return RecordingExporter::spans;
  }
  std::shared_ptr<otel::TracerProvider> provider;
};

TEST(TracingTest, ContinuesTheTraceAndPublishesTheIDs) {
  ProviderScope scope;
  struct Case {
    std::string name;
    std::string spanTemplate;
    std::string traceparent;
    std::string wantSpanName;
    bool continued;
  } cases[] = {
      {"defaults", "", "", "handler", false},
      {"named by a placeholder", "{test.path}", "", "/a/b", false},
      {"continued", "", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "handler", true},
      {"malformed parent starts afresh", "", "00-xyz-00f067aa0ba902b7-01", "handler", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    Tracing t;
    t.SpanName = c.spanTemplate;
    t.SpanAttributes = {{"who", "{test.who}"}};
    ASSERT_FALSE(t.Provision(ctx));

    FakeWriter w;
    http::Request r = NewRequest("/a/b");
    auto extra = std::make_shared<ExtraLogFields>();
    r.SetValue(std::string(ExtraLogFieldsCtxKey), extra);
    // The server maps the request placeholders; static values stand in.
    ReplacerOf(r)->Set("test.path", "/a/b");
    if (!c.traceparent.empty()) r.header.Set("traceparent", c.traceparent);
    std::string seenTraceparent, seenTrace, seenSpan;
    http::HandlerFunc next([&](http::ResponseWriter& rw, http::Request& req) -> Task<orvak::Error> {
      seenTraceparent = std::string(req.header.Get("traceparent"));
      seenTrace = ToString(GetVar(req.ctx, "trace_id"));
      seenSpan = ToString(GetVar(req.ctx, "span_id"));
      // Set by a later handler: attribute values are worked out afterwards.
      ReplacerOf(req)->Set("test.who", "tester");
      rw.WriteHeader(503);
      co_return Errorf("passed through");
    });
    orvak::Error err = RunTask(t.ServeHTTP(w, r, next));
    EXPECT_EQ(err.message(), "passed through");

    EXPECT_THAT(seenTrace, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_THAT(seenSpan, MatchesRegex("[0-9a-f]{16}"));
    EXPECT_EQ(seenTraceparent, fmt::format("00-{}-{}-01", seenTrace, seenSpan));
    if (c.continued) EXPECT_EQ(seenTrace, "4bf92f3577b34da6a3ce929d0e0e4736");
    ASSERT_EQ(extra->fields().size(), 2u);
    EXPECT_EQ(extra->fields()[0].key, "traceID");
    EXPECT_EQ(extra->fields()[1].key, "spanID");

    std::vector<otel::SpanData> spans = scope.Flushed();
    ASSERT_FALSE(spans.empty());
    const otel::SpanData& s = spans.back();
    EXPECT_EQ(s.name, c.wantSpanName);
    EXPECT_EQ(otel::Hex(s.context.trace_id), seenTrace);
    EXPECT_EQ(otel::Hex(s.context.span_id), seenSpan);
    EXPECT_EQ(otel::IsZero(s.parent_span_id), !c.continued);
    EXPECT_EQ(s.kind, otel::SpanKind::kServer);
    EXPECT_EQ(s.status, otel::StatusCode::kError);
    auto attr = [&](std::string_view key) {
      for (const auto& [k, v] : s.attributes) {
        if (k == key) return v;
      }
      return otel::AttributeValue(std::string("<missing>"));
    };
    EXPECT_EQ(std::get<std::string>(attr("who")), "tester");
    EXPECT_EQ(std::get<int64_t>(attr("http.response.status_code")), 503);
    EXPECT_FALSE(t.Cleanup());
    cancel(orvak::Error());
  }
}

// Every instance counts as a user; the provider goes with the last one, and
// an instance that never obtained it releases nothing.
TEST(TracingTest, SharedProviderLifecycle) {
  testing_env::ScopedEnv env;
  env.Set("OTEL_TRACES_EXPORTER", "none");
  env.Set("OTEL_EXPORTER_OTLP_PROTOCOL", nullptr);
  env.Set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", nullptr);
  auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
  ASSERT_EQ(tracerProviderState(), std::make_pair(0, false));
  Tracing a, b;
  ASSERT_FALSE(a.Provision(ctx));
  ASSERT_FALSE(b.Provision(ctx));
  EXPECT_EQ(tracerProviderState(), std::make_pair(2, true));
  EXPECT_FALSE(a.Cleanup());
  EXPECT_EQ(tracerProviderState(), std::make_pair(1, true));
  EXPECT_FALSE(a.Cleanup());  // twice is still one release
  EXPECT_EQ(tracerProviderState(), std::make_pair(1, true));
  // Spans are still made, and the IDs published, with the exporter none.
  FakeWriter w;
  http::Request r = NewRequest("/");
  testing::TestEnd end;
  EXPECT_FALSE(RunTask(b.ServeHTTP(w, r, end)));
  EXPECT_EQ(end.calls, 1);
  EXPECT_THAT(ToString(GetVar(r.ctx, "trace_id")), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(std::string(r.header.Get("traceparent")), MatchesRegex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"));
  EXPECT_FALSE(b.Cleanup());
  EXPECT_EQ(tracerProviderState(), std::make_pair(0, false));

  env.Set("OTEL_TRACES_EXPORTER", "bogus");
  Tracing failed;
  EXPECT_TRUE(failed.Provision(ctx));
  EXPECT_FALSE(failed.Cleanup());
  EXPECT_EQ(tracerProviderState(), std::make_pair(0, false));
  cancel(orvak::Error());
}

TEST(TracingTest, ExporterFromEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, const char*>> env;
    std::string error;  // empty: provisions
  } cases[] = {
      {{{"OTEL_TRACES_EXPORTER", "bogus"}}, "creating trace exporter error: unknown exporter or metrics producer"},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "thrift"}},
       "creating trace exporter error: invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']"},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "thrift"}, {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/protobuf"}}, ""},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}, "creating trace exporter error: OTLP over gRPC"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "127.0.0.1:4318"}}, "is not an http or https URL"},
      {{{"OTEL_TRACES_EXPORTER", "console"}}, ""},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}}, "unsupported OTLP compression zstd"},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}, {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip"}}, ""},
      {{{"OTEL_TRACES_EXPORTER", "otlp"}, {"OTEL_PROPAGATORS", "bogus,b3"}}, ""},
  };
  for (const Case& c : cases) {
    testing_env::ScopedEnv env;
    for (const char* name : {"OTEL_TRACES_EXPORTER", "OTEL_EXPORTER_OTLP_PROTOCOL", "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
                             "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_PROPAGATORS",
                             "OTEL_EXPORTER_OTLP_COMPRESSION", "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION"}) {
      env.Set(name, nullptr);
    }
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    Tracing t;
    orvak::Error err = t.Provision(ctx);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
    EXPECT_FALSE(t.Cleanup());
    EXPECT_EQ(tracerProviderState(), std::make_pair(0, false));
    cancel(orvak::Error());
  }
}

TEST(TracingTest, Orvakfile) {
  struct Case {
    std::string input;
    std::string span;
    std::map<std::string, std::string> attrs;
    bool ok;
  } cases[] = {
      {"tracing", "", {}, true},
      {"tracing {\n span \"{http.request.uri.path}\"\n}", "{http.request.uri.path}", {}, true},
      {"tracing {\n span_attributes {\n  a 1\n  b {http.vars.x}\n }\n}", "", {{"a", "1"}, {"b", "{http.vars.x}"}}, true},
      {"tracing arg", "", {}, false},
      {"tracing {\n span\n}", "", {}, false},
      {"tracing {\n span a b\n}", "", {}, false},
      {"tracing {\n span_attributes {\n  a 1 2\n }\n}", "", {}, false},
      {"tracing {\n bogus\n}", "", {}, false},
  };
  for (const Case& c : cases) {
    auto tokens = orvakconfig::orvakfile::Tokenize(c.input, "Testfile");
    ASSERT_TRUE(tokens);
    orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
    Tracing t;
    orvak::Error err = t.UnmarshalOrvakfile(d);
    EXPECT_EQ(!err, c.ok) << c.input << ": " << err;
    if (!c.ok) {
      EXPECT_THAT(err.message(), HasSubstr("wrong argument count")) << c.input;
      continue;
    }
    EXPECT_EQ(t.SpanName, c.span);
    EXPECT_EQ(t.SpanAttributes, c.attrs);
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::tracing
