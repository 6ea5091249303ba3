#include "modules/orvakhttp/tracing/tracing.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/vars.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/otel/env.h"
#include "platform/otel/exporter.h"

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
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}, ""},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "thrift"}, {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc"}}, ""},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "localhost:4317"}},
       "is not an http or https URL"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "127.0.0.1:4318"}}, "is not an http or https URL"},
      {{{"OTEL_TRACES_EXPORTER", "console"}}, ""},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}}, "unsupported OTLP compression zstd"},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}, {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip"}}, ""},
      {{{"OTEL_TRACES_EXPORTER", "otlp"}, {"OTEL_PROPAGATORS", "bogus,b3"}}, ""},
  };
  // Each instance reports its own faults, also when an earlier one (of the
  // configuration still running, say) already made the shared provider.
  for (bool shared : {false, true}) {
    std::optional<ProviderScope> earlier;
    if (shared) earlier.emplace();
    const auto before = tracerProviderState();
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}shared: {}", shared ? "" : "not ", c.error));
      testing_env::ScopedEnv env;
      for (const char* name : {"OTEL_TRACES_EXPORTER", "OTEL_EXPORTER_OTLP_PROTOCOL",
                               "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_ENDPOINT",
                               "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_PROPAGATORS",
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
      EXPECT_EQ(tracerProviderState(), before);
      cancel(orvak::Error());
    }
  }
}

// Made once for the tests: a CA, a client certificate it signed, and a key
// of neither.
struct TlsFiles {
  std::filesystem::path dir;
  std::string ca, cert, key, other_key;
  TlsFiles() {
    dir = std::filesystem::temp_directory_path() / ("orvak_tracing_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ca = (dir / "ca.pem").string();
    cert = (dir / "client.pem").string();
    key = (dir / "client.key").string();
    other_key = (dir / "other.key").string();
    const std::string d = dir.string();
    const std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=test-ca -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=client "
        "-keyout client.key -out client.csr 2>/dev/null && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem "
        "2>/dev/null && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.key 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~TlsFiles() { std::filesystem::remove_all(dir); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// The roots and the client certificate of an https:// endpoint come from
// their files, the traces-specific variable first; a file that cannot be
// used fails provisioning with the variable's name or the TLS fault.
TEST(TracingTest, ExporterTlsFromEnvironment) {
  TlsFiles files;
  const char* kCA = "OTEL_EXPORTER_OTLP_CERTIFICATE";
  const char* kTracesCA = "OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE";
  const char* kCert = "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE";
  const char* kTracesCert = "OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE";
  const char* kKey = "OTEL_EXPORTER_OTLP_CLIENT_KEY";
  const char* kTracesKey = "OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY";
  struct Case {
    std::string name;
    std::string endpoint;
    std::vector<std::pair<const char*, std::string>> env;
    std::string error;  // empty: provisions
    std::string ca, cert, key;  // the files the exporter holds
  } cases[] = {
      {"roots", "https://127.0.0.1:4318", {{kCA, files.ca}}, "", files.ca, "", ""},
      {"client certificate", "https://127.0.0.1:4318", {{kCA, files.ca}, {kCert, files.cert}, {kKey, files.key}}, "",
       files.ca, files.cert, files.key},
      {"traces forms win", "https://127.0.0.1:4318",
       {{kCA, "/nonexistent/ca.pem"}, {kTracesCA, files.ca}, {kCert, "/nonexistent/c.pem"},
        {kTracesCert, files.cert}, {kKey, "/nonexistent/k.pem"}, {kTracesKey, files.key}},
       "", files.ca, files.cert, files.key},
      {"missing roots file", "https://127.0.0.1:4318", {{kCA, "/nonexistent/ca.pem"}},
       "creating trace exporter error: OTEL_EXPORTER_OTLP_CERTIFICATE: ", "", "", ""},
      {"missing traces key file", "https://127.0.0.1:4318", {{kCert, files.cert}, {kTracesKey, "/nonexistent/k.pem"}},
       "creating trace exporter error: OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY: ", "", "", ""},
      {"roots that are a key", "https://127.0.0.1:4318", {{kCA, files.key}}, "CA PEM holds no certificate", "", "",
       ""},
      {"certificate without key", "https://127.0.0.1:4318", {{kCert, files.cert}},
       "a client certificate without its key", "", "", ""},
      {"key of another certificate", "https://127.0.0.1:4318", {{kCert, files.cert}, {kKey, files.other_key}},
       "client private key", "", "", ""},
      {"plain http: unused", "http://127.0.0.1:4318", {{kCA, "/nonexistent/ca.pem"}}, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_env::ScopedEnv env;
    for (const char* name : {"OTEL_TRACES_EXPORTER", "OTEL_EXPORTER_OTLP_PROTOCOL",
                             "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", kCA,
                             kTracesCA, kCert, kTracesCert, kKey, kTracesKey}) {
      env.Set(name, nullptr);
    }
    env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint.c_str());
    for (const auto& [k, v] : c.env) env.Set(k, v.c_str());
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    Tracing t;
    orvak::Error err = t.Provision(ctx);
    EXPECT_FALSE(t.Cleanup());
    cancel(orvak::Error());
    if (!c.error.empty()) {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_FALSE(err) << err;
    auto exporter = otel::NewExporterFromEnv("test");
    ASSERT_TRUE(exporter) << exporter.error();
    const auto* otlp = dynamic_cast<const otel::OtlpHttpExporter*>(exporter->get());
    ASSERT_TRUE(otlp);
    auto content = [](const std::string& path) { return path.empty() ? std::string() : TlsFiles::Read(path); };
    EXPECT_EQ(otlp->options().ca_pem, content(c.ca));
    EXPECT_EQ(otlp->options().client_cert_pem, content(c.cert));
    EXPECT_EQ(otlp->options().client_key_pem, content(c.key));
  }
}

// A span that is not sampled is not recorded: its IDs still reach later
// handlers and the request's headers, but its attribute templates are never
// worked out and nothing is exported.
TEST(TracingTest, UnsampledSpanSkipsTheWork) {
  ProviderScope scope;
  struct Case {
    std::string flags;
    int evaluations;
    size_t exported;
  } cases[] = {{"00", 0, 0}, {"01", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + c.flags);
    auto [ctx, cancel] = NewContextForConfig(Context(), nullptr);
    Tracing t;
    t.SpanAttributes = {{"counted", "{test.counted}"}};
    ASSERT_FALSE(t.Provision(ctx));
    const size_t before = scope.Flushed().size();

    FakeWriter w;
    http::Request r = NewRequest("/");
    int evaluations = 0;
    ReplacerOf(r)->Map([&](std::string_view name) -> std::pair<ReplacerValue, bool> {
      if (name != "test.counted") return {ReplacerValue(), false};
      ++evaluations;
      return {std::string("v"), true};
    });
    r.header.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-" + c.flags);
    testing::TestEnd end;
    EXPECT_FALSE(RunTask(t.ServeHTTP(w, r, end)));
    EXPECT_EQ(end.calls, 1);
    const std::string spanID = ToString(GetVar(r.ctx, "span_id"));
    EXPECT_EQ(ToString(GetVar(r.ctx, "trace_id")), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_THAT(spanID, MatchesRegex("[0-9a-f]{16}"));
    EXPECT_EQ(r.header.Get("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-" + spanID + "-" + c.flags);
    EXPECT_EQ(evaluations, c.evaluations);
    EXPECT_EQ(scope.Flushed().size() - before, c.exported);
    EXPECT_FALSE(t.Cleanup());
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
