#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/test_env.h"
#include "platform/http/harness_test.h"
#include "platform/otel/env.h"
#include "platform/otel/exporter.h"
#include "platform/otel/propagation.h"
#include "platform/otel/trace.h"

namespace orvak::otel {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

// What each format reads from its headers: the trace, the span and the
// sampled flag, or nothing for text it must refuse.
TEST(PropagationTest, ExtractsEachFormat) {
  struct Case {
    std::string format;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string trace;  // empty: nothing extracted
    std::string span;
    bool sampled;
  } cases[] = {
      {"tracecontext", {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true},
      {"tracecontext", {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}}, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", false},
      {"tracecontext", {{"traceparent", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later"}}, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true},
      {"tracecontext", {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra"}}, "", "", false},
      {"tracecontext", {{"traceparent", "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01"}}, "", "", false},
      {"b3", {{"b3", "4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1"}}, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true},
      {"b3", {{"b3", "a3ce929d0e0e4736-00f067aa0ba902b7-0"}}, "0000000000000000a3ce929d0e0e4736", "00f067aa0ba902b7", false},
      {"b3", {{"b3", "0"}}, "", "", false},
      {"b3multi", {{"X-B3-TraceId", "4bf92f3577b34da6a3ce929d0e0e4736"}, {"X-B3-SpanId", "00f067aa0ba902b7"}, {"X-B3-Sampled", "0"}, {"X-B3-Flags", "1"}}, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true},
      {"jaeger", {{"uber-trace-id", "4bf92f3577b34da6a3ce929d0e0e4736%3A00f067aa0ba902b7%3A0%3A1"}}, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true},
      {"jaeger", {{"uber-trace-id", "a3ce929d0e0e4736:f067aa0ba902b7:0:0"}}, "0000000000000000a3ce929d0e0e4736", "00f067aa0ba902b7", false},
      {"xray", {{"X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=00f067aa0ba902b7;Sampled=1"}}, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true},
      {"xray", {{"X-Amzn-Trace-Id", "Root=2-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=00f067aa0ba902b7"}}, "", "", false},
      {"ottrace", {{"ot-tracer-traceid", "a3ce929d0e0e4736"}, {"ot-tracer-spanid", "00f067aa0ba902b7"}, {"ot-tracer-sampled", "true"}}, "0000000000000000a3ce929d0e0e4736", "00f067aa0ba902b7", true},
  };
  for (const Case& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    SCOPED_TRACE(c.format + " " + c.headers.front().second);
    PropagatedContext ctx;
    PropagatorByName(c.format)->Extract(h, ctx);
    if (c.trace.empty()) {
      EXPECT_FALSE(ctx.span.IsValid());
      continue;
    }
    ASSERT_TRUE(ctx.span.IsValid());
    EXPECT_EQ(Hex(ctx.span.trace_id), c.trace);
    EXPECT_EQ(Hex(ctx.span.span_id), c.span);
    EXPECT_EQ(ctx.span.IsSampled(), c.sampled);
    EXPECT_TRUE(ctx.span.remote);
  }
}

// What one format writes, it reads back the same.
TEST(PropagationTest, InjectReadsBack) {
  PropagatedContext ctx;
  ASSERT_TRUE(ParseHex(kTrace, ctx.span.trace_id) && ParseHex(kSpan, ctx.span.span_id));
  ctx.span.flags = kFlagSampled;
  ctx.span.trace_state = "vendor=1";
  ctx.baggage = "user=alice";
  for (const char* name : {"tracecontext", "baggage", "b3", "b3multi", "jaeger", "xray"}) {
    SCOPED_TRACE(name);
    http::Header h;
    PropagatorByName(name)->Inject(ctx, h);
    PropagatedContext back;
    PropagatorByName(name)->Extract(h, back);
    if (std::string_view(name) == "baggage") {
      EXPECT_EQ(back.baggage, "user=alice");
      continue;
    }
    EXPECT_EQ(Hex(back.span.trace_id), kTrace);
    EXPECT_EQ(Hex(back.span.span_id), kSpan);
    EXPECT_TRUE(back.span.IsSampled());
  }
  http::Header h;
  PropagatorByName("tracecontext")->Inject(ctx, h);
  EXPECT_EQ(h.Get("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(h.Get("tracestate"), "vendor=1");
}

TEST(PropagationTest, ListFromEnvironmentText) {
  struct Case {
    std::string list;
    size_t members;
    std::vector<std::string> unknown;
  } cases[] = {
      {"", 2, {}},
      {"b3, jaeger", 2, {}},
      {"b3,none,tracecontext", 0, {}},
      {"bogus", 2, {"bogus"}},
      {"bogus,xray", 1, {"bogus"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> unknown;
    auto p = PropagatorsFromList(c.list, &unknown);
    EXPECT_EQ(p->size(), c.members) << c.list;
    EXPECT_EQ(unknown, c.unknown) << c.list;
  }
  // No propagation at all: nothing read, nothing written.
  auto off = PropagatorsFromList("none,tracecontext", nullptr);
  http::Header h;
  h.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  PropagatedContext ctx;
  off->Extract(h, ctx);
  EXPECT_FALSE(ctx.span.IsValid());
}

class RecordingExporter final : public SpanExporter {
 public:
  Error Export(const std::vector<SpanData>& batch, const Attributes&) override {
    std::lock_guard lock(mu);
    batches.push_back(batch.size());
    for (const SpanData& s : batch) names.push_back(s.name);
    return fail ? Errorf("receiver down") : Error();
  }
  std::mutex mu;
  std::vector<size_t> batches;
  std::vector<std::string> names;
  bool fail = false;
};

TEST(BatchSpanProcessorTest, BatchesDropsAndFlushes) {
  auto owned = std::make_unique<RecordingExporter>();
  RecordingExporter* rec = owned.get();
  BatchOptions opts;
  opts.schedule_delay = std::chrono::hours(1);
  opts.max_queue_size = 3;
  opts.max_export_batch_size = 2;
  auto provider = std::make_shared<TracerProvider>(std::move(owned), opts, Attributes{});
  // Hold the exporter so the queue fills: the first full batch is taken out
  // while the exporter waits on the lock.
  std::unique_lock hold(rec->mu);
  for (int i = 0; i < 6; ++i) provider->StartSpan("s" + std::to_string(i), {}, SpanKind::kServer, {})->End();
  hold.unlock();
  EXPECT_FALSE(provider->ForceFlush());
  {
    std::lock_guard lock(rec->mu);
    size_t total = 0;
    for (size_t b : rec->batches) {
      EXPECT_LE(b, 2u);
      total += b;
    }
    EXPECT_EQ(total, rec->names.size());
    EXPECT_GE(rec->names.size(), 3u);
    EXPECT_LE(rec->names.size(), 5u);  // the queue holds 3, one batch may be out
  }
  rec->fail = true;
  provider->StartSpan("late", {}, SpanKind::kServer, {})->End();
  EXPECT_EQ(provider->ForceFlush().message(), "receiver down");
  EXPECT_EQ(provider->Shutdown().message(), "");  // the flush's error was reported already
  EXPECT_FALSE(provider->Shutdown());
  const size_t before = rec->names.size();
  provider->StartSpan("after", {}, SpanKind::kServer, {})->End();
  EXPECT_EQ(rec->names.size(), before);
}

TEST(BatchSpanProcessorTest, ExportsAfterTheDelay) {
  auto owned = std::make_unique<RecordingExporter>();
  RecordingExporter* rec = owned.get();
  BatchOptions opts;
  opts.schedule_delay = std::chrono::milliseconds(20);
  auto provider = std::make_shared<TracerProvider>(std::move(owned), opts, Attributes{});
  provider->StartSpan("one", {}, SpanKind::kServer, {})->End();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(rec->mu);
      if (!rec->names.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(rec->names, std::vector<std::string>{"one"});
}

TEST(TracerProviderTest, ChildrenKeepTheTraceAndItsSampling) {
  auto owned = std::make_unique<RecordingExporter>();
  RecordingExporter* rec = owned.get();
  auto provider = std::make_shared<TracerProvider>(std::move(owned), BatchOptions{}, Attributes{});
  SpanContext parent;
  ASSERT_TRUE(ParseHex(kTrace, parent.trace_id) && ParseHex(kSpan, parent.span_id));
  parent.flags = kFlagSampled;

  auto child = provider->StartSpan("child", parent, SpanKind::kServer, {});
  EXPECT_EQ(Hex(child->Context().trace_id), kTrace);
  EXPECT_NE(Hex(child->Context().span_id), kSpan);
  EXPECT_TRUE(child->Context().IsSampled());
  auto root = provider->StartSpan("root", {}, SpanKind::kServer, {});
  EXPECT_TRUE(root->Context().IsValid());
  EXPECT_NE(Hex(root->Context().trace_id), kTrace);
  parent.flags = 0;
  auto unsampled = provider->StartSpan("unsampled", parent, SpanKind::kServer, {});
  EXPECT_TRUE(child->IsRecording());
  EXPECT_FALSE(unsampled->IsRecording());
  child->End();
  root->End();
  unsampled->End();
  child->End();  // once only
  EXPECT_FALSE(provider->ForceFlush());
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(rec->names, (std::vector<std::string>{"child", "root"}));
}

// The protobuf bytes of a span: the IDs as raw bytes under their field
// numbers, the kind, the fixed64 times and a string attribute.
TEST(ExportEncodingTest, WritesTheWireFormat) {
  SpanData s;
  ASSERT_TRUE(ParseHex(kTrace, s.context.trace_id) && ParseHex(kSpan, s.context.span_id));
  ASSERT_TRUE(ParseHex("1112131415161718", s.parent_span_id));
  s.context.flags = kFlagSampled;
  s.name = "GET /";
  s.kind = SpanKind::kServer;
  s.start_unix_nano = 0x0102030405060708;
  s.end_unix_nano = 0x0102030405060709;
  s.attributes = {{"k", std::string("v")}, {"n", int64_t{200}}};
  const std::string body = EncodeExportRequest({s}, {{"service.name", std::string("svc")}}, "orvak", "1.0");
  auto has = [&](std::string_view bytes) { return body.find(bytes) != std::string::npos; };
  TraceID t;
  ParseHex(kTrace, t);
  EXPECT_TRUE(has(std::string("\x0a\x10", 2) + std::string(reinterpret_cast<const char*>(t.data()), 16)));
  EXPECT_TRUE(has(std::string("\x12\x08\x00\xf0\x67\xaa\x0b\xa9\x02\xb7", 10)));
  EXPECT_TRUE(has(std::string("\x22\x08\x11\x12\x13\x14\x15\x16\x17\x18", 10)));
  EXPECT_TRUE(has(std::string("\x2a\x05GET /\x30\x02", 9)));
  EXPECT_TRUE(has(std::string("\x39\x08\x07\x06\x05\x04\x03\x02\x01", 9)));
  EXPECT_TRUE(has(std::string("\x4a\x08\x0a\x01k\x12\x03\x0a\x01v", 10)));
  EXPECT_TRUE(has(std::string("\x4a\x08\x0a\x01n\x12\x03\x18\xc8\x01", 10)));
  EXPECT_TRUE(has(std::string("\x0a\x05orvak\x12\x03\x31.0", 12)));
  EXPECT_TRUE(has("service.name"));
  // Outermost: field 1 of the request, length-delimited, to the end.
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[0], '\x0a');
}

TEST(EnvTest, KeyValueLists) {
  auto kv = ParseKeyValueList("a=1, b%20c=d%3De ,broken,=x,e=%zz,f=");
  EXPECT_EQ(kv, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b c", "d=e"}, {"f", ""}}));
  Attributes merged = MergeResource({{"a", std::string("1")}, {"b", std::string("2")}}, {{"b", std::string("3")}});
  EXPECT_EQ(std::get<std::string>(merged[1].second), "3");
  EXPECT_EQ(merged.size(), 2u);
}

TEST(GrpcTest, FramesAMessage) {
  struct Case {
    std::string message;
    bool compressed;
    std::string prefix;
  } cases[] = {
      {"", false, std::string("\0\0\0\0\0", 5)},
      {"abc", false, std::string("\0\0\0\0\x03", 5)},
      {std::string(0x010203, 'x'), true, std::string("\x01\x00\x01\x02\x03", 5)},
  };
  for (const Case& c : cases) {
    const std::string frame = GrpcFrame(c.message, c.compressed);
    EXPECT_EQ(frame.substr(0, 5), c.prefix) << c.message.size();
    EXPECT_EQ(frame.substr(5), c.message);
  }
}

// The call's outcome: the trailer's grpc-status, else the header's (a
// response with trailers only), with the code's name and the decoded
// message in the error.
TEST(GrpcTest, ReadsTheCallStatus) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    int http_status;
    Fields header, trailer;
    std::string error;  // empty: success
  } cases[] = {
      {"ok in the trailer", 200, {{"Content-Type", "application/grpc"}}, {{"Grpc-Status", "0"}}, ""},
      {"trailers only", 200, {{"Content-Type", "application/grpc"}, {"Grpc-Status", "0"}}, {}, ""},
      {"content subtype", 200, {{"Content-Type", "application/grpc+proto"}}, {{"Grpc-Status", "0"}}, ""},
      {"unavailable", 200, {{"Content-Type", "application/grpc"}},
       {{"Grpc-Status", "14"}, {"Grpc-Message", "no%20backend%3a down"}}, "gRPC status 14 UNAVAILABLE: no backend: down"},
      {"trailer wins", 200, {{"Content-Type", "application/grpc"}, {"Grpc-Status", "0"}}, {{"Grpc-Status", "7"}},
       "gRPC status 7 PERMISSION_DENIED"},
      {"trailers only, failed", 200, {{"Content-Type", "application/grpc"}, {"Grpc-Status", "12"}}, {},
       "gRPC status 12 UNIMPLEMENTED"},
      {"code past the table", 200, {{"Content-Type", "application/grpc"}}, {{"Grpc-Status", "99"}},
       "gRPC status 99 code"},
      {"malformed message kept", 200, {{"Content-Type", "application/grpc"}},
       {{"Grpc-Status", "2"}, {"Grpc-Message", "50%"}}, "gRPC status 2 UNKNOWN: 50%"},
      {"no status", 200, {{"Content-Type", "application/grpc"}}, {}, "no grpc-status"},
      {"malformed status", 200, {{"Content-Type", "application/grpc"}}, {{"Grpc-Status", "0x"}},
       "malformed grpc-status \"0x\""},
      {"negative status", 200, {{"Content-Type", "application/grpc"}}, {{"Grpc-Status", "-1"}}, "malformed grpc-status"},
      {"not 200", 503, {{"Content-Type", "application/grpc"}, {"Grpc-Status", "0"}}, {}, "HTTP status 503"},
      {"not gRPC", 200, {{"Content-Type", "text/html"}, {"Grpc-Status", "0"}}, {}, "is not application/grpc"},
      {"lookalike type", 200, {{"Content-Type", "application/grpcx"}, {"Grpc-Status", "0"}}, {},
       "is not application/grpc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header header, trailer;
    for (const auto& [k, v] : c.header) header.Add(k, v);
    for (const auto& [k, v] : c.trailer) trailer.Add(k, v);
    Error err = GrpcCallStatus(c.http_status, header, trailer);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
  }
}

// The protocol variables choose the exporter, and grpc its own default
// endpoint, to which no signal path is added.
TEST(EnvTest, ChoosesTheOtlpProtocol) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    bool grpc;
    std::string endpoint;
    std::string error;
  } cases[] = {
      {"default", {}, false, "http://localhost:4318/v1/traces", ""},
      {"grpc", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}, true, "http://localhost:4317", ""},
      {"traces form wins",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}, {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc"}}, true,
       "http://localhost:4317", ""},
      {"grpc endpoint kept",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector:4317/"}}, true,
       "https://collector:4317", ""},
      {"traces endpoint as given",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:9"}}, true,
       "http://127.0.0.1:9", ""},
      {"grpc needs a URL", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4317"}},
       true, "", "is not an http or https URL"},
      {"unknown", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}}, false, "",
       "invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_env::ScopedEnv env;
    for (const char* name : {"OTEL_TRACES_EXPORTER", "OTEL_EXPORTER_OTLP_PROTOCOL", "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
                             "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"}) {
      env.Set(name, nullptr);
    }
    for (const auto& [k, v] : c.env) env.Set(k, v.c_str());
    auto exporter = NewExporterFromEnv("test");
    if (!c.error.empty()) {
      ASSERT_FALSE(exporter);
      EXPECT_THAT(exporter.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(exporter) << exporter.error();
    if (c.grpc) {
      const auto* g = dynamic_cast<const OtlpGrpcExporter*>(exporter->get());
      ASSERT_TRUE(g);
      EXPECT_EQ(g->options().endpoint, c.endpoint);
    } else {
      const auto* h = dynamic_cast<const OtlpHttpExporter*>(exporter->get());
      ASSERT_TRUE(h);
      EXPECT_EQ(h->options().endpoint, c.endpoint);
    }
  }
}

// The exporter against an h2c server: the method path, the gRPC fields, the
// framed request, and the outcome the server gives in its trailer or in a
// response with trailers only.
TEST(GrpcTest, ExportsOverH2c) {
  struct Seen {
    std::mutex mu;
    std::string path, proto, type, te, encoding, tenant, timeout, body;
  } seen;
  std::string answer_status = "0", answer_message;
  bool trailers_only = false;
  http::ServerOptions so;
  so.protocols.h1 = false;
  so.protocols.h2c = true;
  so.handler = std::make_shared<http::HandlerFunc>([&](http::ResponseWriter& w, http::Request& r) -> http::Task<Error> {
    auto body = co_await http::ReadAll(*r.body);
    if (!body) co_return body.error();
    {
      std::lock_guard lock(seen.mu);
      seen.path = r.url.path;
      seen.proto = r.proto;
      seen.type = r.header.Get("Content-Type");
      seen.te = r.header.Get("Te");
      seen.encoding = r.header.Get("Grpc-Encoding");
      seen.tenant = r.header.Get("X-Tenant");
      seen.timeout = r.header.Get("Grpc-Timeout");
      seen.body = *body;
    }
    w.Header().Set("Content-Type", "application/grpc");
    if (trailers_only) {
      w.Header().Set("Grpc-Status", answer_status);
      w.Header().Set("Grpc-Message", answer_message);
      w.WriteHeader(200);
      co_return Error();
    }
    w.Header().Set("Trailer", "Grpc-Status, Grpc-Message");
    if (Error err = co_await w.Write(GrpcFrame("", false))) co_return err;
    w.Header().Set("Grpc-Status", answer_status);
    if (!answer_message.empty()) w.Header().Set("Grpc-Message", answer_message);
    co_return Error();
  });
  http::testing::TestServer ts(std::move(so));

  SpanData s;
  ASSERT_TRUE(ParseHex(kTrace, s.context.trace_id) && ParseHex(kSpan, s.context.span_id));
  s.name = "GET /";
  const Attributes resource{{"service.name", std::string("svc")}};
  OtlpOptions o;
  o.endpoint = ts.Url("/ignored/path?q=1");
  o.headers = {{"X-Tenant", "a"}};
  o.timeout = std::chrono::milliseconds(5000);

  ASSERT_FALSE(OtlpGrpcExporter(o).Export({s}, resource));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.path, kGrpcTraceExportPath);
    EXPECT_EQ(seen.proto, "HTTP/2.0");
    EXPECT_EQ(seen.type, "application/grpc");
    EXPECT_EQ(seen.te, "trailers");
    EXPECT_EQ(seen.encoding, "");
    EXPECT_EQ(seen.tenant, "a");
    EXPECT_EQ(seen.timeout, "5000m");
    EXPECT_EQ(seen.body, GrpcFrame(EncodeExportRequest({s}, resource, o.scope_name, o.scope_version), false));
  }

  answer_status = "14";
  answer_message = "collector%20overloaded";
  Error err = OtlpGrpcExporter(o).Export({s}, resource);
  EXPECT_THAT(err.message(), HasSubstr("gRPC status 14 UNAVAILABLE: collector overloaded"));

  trailers_only = true;
  answer_status = "16";
  answer_message = "";
  err = OtlpGrpcExporter(o).Export({s}, resource);
  EXPECT_THAT(err.message(), HasSubstr("gRPC status 16 UNAUTHENTICATED"));

  trailers_only = false;
  answer_status = "0";
  // More than eight digits of milliseconds go in seconds.
  o.timeout = std::chrono::milliseconds(200000000);
  ASSERT_FALSE(OtlpGrpcExporter(o).Export({s}, resource));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.timeout, "200000S");
  }
  o.timeout = std::chrono::milliseconds(5000);
  o.gzip = true;
  ASSERT_FALSE(OtlpGrpcExporter(o).Export({s}, resource));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.encoding, "gzip");
  ASSERT_GT(seen.body.size(), 7u);
  EXPECT_EQ(seen.body[0], '\x01');
  const uint32_t n = uint32_t(uint8_t(seen.body[1])) << 24 | uint32_t(uint8_t(seen.body[2])) << 16 |
                     uint32_t(uint8_t(seen.body[3])) << 8 | uint8_t(seen.body[4]);
  EXPECT_EQ(n, seen.body.size() - 5);
  EXPECT_EQ(seen.body.substr(5, 2), "\x1f\x8b");
}

// A server that does not speak HTTP/2 is an export failure, not a hang.
TEST(GrpcTest, RefusesHttp1Receiver) {
  http::ServerOptions so;
  so.handler = std::make_shared<http::HandlerFunc>([](http::ResponseWriter& w, http::Request&) -> http::Task<Error> {
    co_return co_await w.Write("hello");
  });
  http::testing::TestServer ts(std::move(so));
  SpanData s;
  ASSERT_TRUE(ParseHex(kTrace, s.context.trace_id) && ParseHex(kSpan, s.context.span_id));
  OtlpOptions o;
  o.endpoint = ts.Url("/");
  o.timeout = std::chrono::milliseconds(3000);
  const auto start = std::chrono::steady_clock::now();
  Error err = OtlpGrpcExporter(o).Export({s}, {});
  EXPECT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("exporting spans"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
}

}  // namespace
}  // namespace orvak::otel
