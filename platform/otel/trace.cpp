#include "platform/otel/trace.h"

#include <span>

#include "platform/async/random.h"

namespace orvak::otel {

namespace {

template <size_t N>
std::string HexOf(const std::array<uint8_t, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 15];
  }
  return out;
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <size_t N>
bool ParseHexOf(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  std::array<uint8_t, N> v{};
  for (size_t i = 0; i < N; ++i) {
    const int hi = Digit(s[2 * i]), lo = Digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    v[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out = v;
  return true;
}

template <size_t N>
bool IsZeroOf(const std::array<uint8_t, N>& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

// Random and never all zero, which would read as "no ID".
template <size_t N>
std::array<uint8_t, N> NewID() {
  std::array<uint8_t, N> id{};
  do {
    async::SystemRandom().Fill(std::as_writable_bytes(std::span(id)));
  } while (IsZeroOf(id));
  return id;
}

}  // namespace

std::string Hex(const TraceID& id) { return HexOf(id); }
std::string Hex(const SpanID& id) { return HexOf(id); }
bool ParseHex(std::string_view s, TraceID& out) { return ParseHexOf(s, out); }
bool ParseHex(std::string_view s, SpanID& out) { return ParseHexOf(s, out); }
bool IsZero(const TraceID& id) { return IsZeroOf(id); }
bool IsZero(const SpanID& id) { return IsZeroOf(id); }

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// ---- the batch processor ----

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options,
                                       Attributes resource)
    : exporter_(std::move(exporter)), options_(options), resource_(std::move(resource)) {
  if (options_.max_export_batch_size == 0) options_.max_export_batch_size = 1;
  if (options_.max_export_batch_size > options_.max_queue_size) options_.max_export_batch_size = options_.max_queue_size;
  thread_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stop_ || queue_.size() >= options_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= options_.max_export_batch_size) wake_.notify_one();
}

size_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool BatchSpanProcessor::ExportOne(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
  std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
  exporting_ = true;
  lock.unlock();
  Error err = exporter_->Export(batch, resource_);
  lock.lock();
  exporting_ = false;
  if (err) last_error_ = std::move(err);
  return true;
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, options_.schedule_delay, [&] {
      return stop_ || flush_requests_ != flushes_done_ || queue_.size() >= options_.max_export_batch_size;
    });
    const uint64_t flushing = flush_requests_;
    if (flushing != flushes_done_ || stop_) {
      while (ExportOne(lock)) {
      }
      flushes_done_ = flushing;
      flushed_.notify_all();
      if (stop_) return;
    } else {
      ExportOne(lock);
    }
  }
}

Error BatchSpanProcessor::ForceFlush() {
  std::unique_lock lock(mu_);
  if (shut_down_) return {};
  last_error_ = {};
  const uint64_t ticket = ++flush_requests_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flushes_done_ >= ticket; });
  return last_error_;
}

Error BatchSpanProcessor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return {};
    shut_down_ = true;
    stop_ = true;
    last_error_ = {};  // only the final drain's failure is reported here
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  Error err;
  {
    std::lock_guard lock(mu_);
    err = last_error_;
  }
  if (Error e = exporter_->Shutdown()) return e;
  return err;
}

// ---- spans and the provider ----

Span::Span(std::shared_ptr<TracerProvider> provider, SpanData data)
    : provider_(std::move(provider)), data_(std::move(data)) {}

Span::~Span() = default;

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!IsRecording()) return;
  for (auto& [k, v] : data_.attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  data_.attributes.emplace_back(std::move(key), std::move(value));
}

void Span::SetStatus(StatusCode code, std::string message) {
  if (!IsRecording()) return;
  data_.status = code;
  data_.status_message = code == StatusCode::kError ? std::move(message) : std::string();
}

void Span::End() {
  if (ended_) return;
  ended_ = true;
  data_.end_unix_nano = NowUnixNano();
  if (data_.context.IsSampled()) provider_->processor_.OnEnd(std::move(data_));
}

TracerProvider::TracerProvider(std::unique_ptr<SpanExporter> exporter, BatchOptions options, Attributes resource)
    : resource_(resource), processor_(std::move(exporter), options, std::move(resource)) {}

std::unique_ptr<Span> TracerProvider::StartSpan(std::string name, const SpanContext& parent, SpanKind kind,
                                                Attributes attributes) {
  SpanData d;
  d.name = std::move(name);
  d.kind = kind;
  d.start_unix_nano = NowUnixNano();
  d.attributes = std::move(attributes);
  d.context.span_id = NewID<8>();
  if (parent.IsValid()) {
    d.context.trace_id = parent.trace_id;
    d.context.flags = parent.flags;
    d.context.trace_state = parent.trace_state;
    d.parent_span_id = parent.span_id;
  } else {
    d.context.trace_id = NewID<16>();
    d.context.flags = kFlagSampled;
  }
  if (!d.context.IsSampled()) d.attributes.clear();
  return std::make_unique<Span>(shared_from_this(), std::move(d));
}

Error TracerProvider::ForceFlush() { return processor_.ForceFlush(); }
Error TracerProvider::Shutdown() { return processor_.Shutdown(); }

}  // namespace orvak::otel
