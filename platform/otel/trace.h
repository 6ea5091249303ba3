// A small tracing layer: trace and span identities, recording spans, a
// batching span processor and the tracer provider that ties them together.
// Spans are handed to an exporter in batches from a thread of the
// processor's own, so request threads never wait on the network.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace orvak::otel {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

std::string Hex(const TraceID& id);
std::string Hex(const SpanID& id);
// Exactly 32 (or 16) lower- or upper-case hexadecimal digits.
bool ParseHex(std::string_view s, TraceID& out);
bool ParseHex(std::string_view s, SpanID& out);
bool IsZero(const TraceID& id);
bool IsZero(const SpanID& id);

inline constexpr uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;
  std::string trace_state;
  bool remote = false;

  // Trace ID and span ID both non-zero.
  bool IsValid() const { return !IsZero(trace_id) && !IsZero(span_id); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
};

// What arrives with a request besides the span context; carried through
// so that it can be sent on.
struct PropagatedContext {
  SpanContext span;
  std::string baggage;
};

using AttributeValue = std::variant<std::string, int64_t, bool, double>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

enum class SpanKind : int { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode : int { kUnset = 0, kOk = 1, kError = 2 };

// A finished span as exporters see it.
struct SpanData {
  SpanContext context;
  SpanID parent_span_id{};
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  Attributes attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

// Where finished spans go.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch, blocking until it is sent or has failed.
  virtual Error Export(const std::vector<SpanData>& batch, const Attributes& resource) = 0;
  virtual Error Shutdown() { return {}; }
};

struct BatchOptions {
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
};

// Queues finished spans and exports them in batches: when a batch is full,
// when the delay has passed, on ForceFlush and on Shutdown. A full queue
// drops new spans rather than block the caller.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options, Attributes resource);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnEnd(SpanData span);
  // Exports everything queued so far; the last export error, if any.
  Error ForceFlush();
  // Flushes, stops the thread and shuts the exporter down. Idempotent.
  Error Shutdown();
  size_t Dropped() const;

 private:
  void Run();
  // Exports up to one batch from the queue; false when it was empty.
  bool ExportOne(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  Attributes resource_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  uint64_t flush_requests_ = 0, flushes_done_ = 0;
  Error last_error_;
  size_t dropped_ = 0;
  bool exporting_ = false;
  bool stop_ = false;
  bool shut_down_ = false;
  std::thread thread_;
};

class TracerProvider;

// A recording span. End hands it to the provider's processor once; a span
// that is never ended is never exported.
class Span {
 public:
  Span(std::shared_ptr<TracerProvider> provider, SpanData data);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& Context() const { return data_.context; }
  // Sampled and not yet ended: an unsampled span keeps only its context,
  // and what is set on it is dropped.
  bool IsRecording() const { return !ended_ && data_.context.IsSampled(); }
  void SetAttribute(std::string key, AttributeValue value);
  void SetStatus(StatusCode code, std::string message = {});
  void End();

 private:
  std::shared_ptr<TracerProvider> provider_;
  SpanData data_;
  bool ended_ = false;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(std::unique_ptr<SpanExporter> exporter, BatchOptions options, Attributes resource);

  // A new span: a child of `parent` when that is valid (same trace, its
  // flags), else the root of a new sampled trace.
  std::unique_ptr<Span> StartSpan(std::string name, const SpanContext& parent, SpanKind kind, Attributes attributes);

  Error ForceFlush();
  Error Shutdown();
  const Attributes& Resource() const { return resource_; }

 private:
  friend class Span;
  Attributes resource_;
  BatchSpanProcessor processor_;
};

uint64_t NowUnixNano();

}  // namespace orvak::otel
