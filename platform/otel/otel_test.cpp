#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace orvak::otel
