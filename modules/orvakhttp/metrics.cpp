/*
 * Counts, times and sizes HTTP requests as they pass through a route's handler chain, and
 * publishes the results as Prometheus families. Registration runs once per shared state. If it has
 * not succeeded, ServeRoute finds no families and runs the chain unmeasured. Otherwise it wraps
 * the chain in an instrumented run that records the first byte from a header callback and the
 * remaining figures after the chain returns. Per-host labels depend on a host set built from the
 * app's routes, so that scan has to finish before requests are labelled.
 */
#include "modules/orvakhttp/metrics.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/responsewriter.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp {

namespace {

// Upper bounds in seconds, in ascending order. A 0.03 s request falls in the 0.05 bucket, and
// anything over 10 s lands only in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// Upper bounds in bytes, each four times the one before, from 256 up to 4 MiB.
const prometheus::Histogram::BucketBoundaries& SizeBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304};
  return b;
}

// Whether a raw `tls_connection_policies` value holds at least one policy.
bool HasPolicies(const json::RawMessage& raw) {
  // The check is textual: `[ ]` shrinks to `[]` and counts as empty, as does a missing value.
  std::string compact;
  for (char c : raw.bytes) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  }
  return !compact.empty() && compact != "null" && compact != "[]";
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Decrements the in-flight gauge however the instrumented handler ends.
struct InFlight {
  explicit InFlight(prometheus::Gauge& g) : gauge(g) { gauge.Increment(); }
  ~InFlight() { gauge.Decrement(); }
  // A copy would decrement the gauge a second time for a single increment.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  prometheus::Gauge& gauge;
};

// One instrumented run of a route's chain; lives on the request's frame.
struct metricsInstrumentedRoute {
  // The view and the references are borrowed, so what they refer to must outlive the awaited run.
  std::string_view handler;
  Handler& next;
  const Metrics& metrics;
  const httpMetrics& m;

  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    prometheus::Labels labels{{"server", serverNameFromContext(r)}, {"handler", std::string(handler)}};
    if (metrics.per_host) {
      // Hosts that are not admitted share one series, which keeps clients from creating a new one
      // per Host value. Lowercasing makes `Example.com` and `example.com` the same series.
      labels["host"] = metrics.shouldAllowHostMetrics(r.host, r.tls != nullptr) ? ToLowerASCII(r.host) : "_other";
    }
    prometheus::Labels status_labels = labels;
    status_labels["method"] = std::string(SanitizeMethod(r.method));
    // Empty means no final status has been seen yet; `record` tests for this.
    status_labels["code"] = "";

    InFlight in_flight(m.requestInFlight->Add(labels));
    const auto start = std::chrono::steady_clock::now();

    const httpMetrics* fam = &m;
    // Captures `status_labels` by reference, so the code stored here is also the one the later
    // observations use.
    auto on_header = [fam, &status_labels, start](int status, const http::Header&) {
      // An interim response is no first byte of the final one.
      if (status >= 100 && status <= 199) return false;
      status_labels["code"] = SanitizeCode(status);
      fam->responseDuration->Add(status_labels, DurationBuckets()).Observe(SecondsSince(start));
      return false;
    };
    std::unique_ptr<ResponseRecorder> rec = NewResponseRecorder(w, nullptr, on_header);

    orvak::Error err = co_await next.ServeHTTP(*rec, r);

    // Taken before the bookkeeping below, so that work is not counted as request time.
    const double duration = SecondsSince(start);
    m.requestCount->Add(labels).Increment();

    auto record = [&](int status) {
      // A status already sent wins over the one passed in: if the handler wrote 200 and then
      // failed with a 500 error, the series still say 200. The argument counts only when no final
      // header was seen.
      if (status_labels["code"].empty()) status_labels["code"] = SanitizeCode(status);
      m.requestDuration->Add(status_labels, DurationBuckets()).Observe(duration);
      m.requestSize->Add(status_labels, SizeBuckets()).Observe(static_cast<double>(computeApproximateRequestSize(r)));
      m.responseSize->Add(status_labels, SizeBuckets()).Observe(static_cast<double>(rec->Size()));
    };
    if (err) {
      // Only a HandlerError carries a status to label with. Other errors skip these histograms but
      // still raise both counters.
      if (const HandlerError* he = err.As<HandlerError>()) record(he->StatusCode);
      m.requestErrors->Add(labels).Increment();
      co_return err;
    }
    record(rec->Status());
    co_return orvak::Error();
  }
};

}  // namespace

const json::Record<Metrics>& Metrics::JsonFields() {
  static const json::Record<Metrics> r{
      json::Field("per_host", &Metrics::per_host, json::kOmitEmpty),
      json::Field("observe_catchall_hosts", &Metrics::observe_catchall_hosts, json::kOmitEmpty),
  };
  return r;
}

// A once flag cannot be rearmed, so the whole state is replaced; the next init then registers
// again.
void Metrics::resetState() { state_ = std::make_shared<State>(); }

orvak::Error Metrics::init(const Context& ctx) {
  State& s = *state_;
  // Concurrent callers wait for the first one. An early return also completes the once flag, so a
  // failure is kept and returned by later calls rather than retried.
  std::call_once(s.init, [&] {
    std::shared_ptr<MetricsRegistry> reg = ctx.GetMetricsRegistry();
    if (!reg) {
      s.initErr = Errorf("no metrics registry found");
      return;
    }
    auto name = [](std::string_view n) { return fmt::format("orvak_http_{}", n); };
    // Filled locally and moved into the state only after the last family registers, so a failure
    // midway leaves no partial set visible.
    httpMetrics m;
    m.registry = reg;
    auto fail = [&](const orvak::Error& e) { s.initErr = e; };
    if (auto f = reg->AddFamily<prometheus::Gauge>(name("requests_in_flight"),
                                                   "Number of requests currently handled by this server.")) {
      m.requestInFlight = *f;
    } else {
      return fail(f.error());
    }
    if (auto f = reg->AddFamily<prometheus::Counter>(name("requests_total"), "Counter of HTTP(S) requests made.")) {
      m.requestCount = *f;
    } else {
      return fail(f.error());
    }
    if (auto f = reg->AddFamily<prometheus::Counter>(name("request_errors_total"),
                                                     "Number of requests resulting in middleware errors.")) {
      m.requestErrors = *f;
    } else {
      return fail(f.error());
    }
    if (auto f = reg->AddFamily<prometheus::Histogram>(name("request_duration_seconds"),
                                                       "Histogram of round-trip request durations.")) {
      m.requestDuration = *f;
    } else {
      return fail(f.error());
    }
    if (auto f = reg->AddFamily<prometheus::Histogram>(name("request_size_bytes"),
                                                       "Total size of the request. Includes body")) {
      m.requestSize = *f;
    } else {
      return fail(f.error());
    }
    if (auto f = reg->AddFamily<prometheus::Histogram>(name("response_size_bytes"), "Size of the returned response.")) {
      m.responseSize = *f;
    } else {
      return fail(f.error());
    }
    if (auto f = reg->AddFamily<prometheus::Histogram>(name("response_duration_seconds"),
                                                       "Histogram of times to first byte in response bodies.")) {
      m.responseDuration = *f;
    } else {
      return fail(f.error());
    }
    s.metrics = std::move(m);
  });
  return s.initErr;
}

// The in-flight pointer stands for the whole set, because init stores all families together. The
// result points into the shared state and is valid only as long as that state lives.
const httpMetrics* Metrics::families() const {
  const State& s = *state_;
  return s.metrics.requestInFlight && !s.initErr ? &s.metrics : nullptr;
}

void Metrics::scanConfigForHosts(const App& app) {
  if (!per_host) return;
  allowedHosts_.clear();
  hasHTTPSServer_ = false;
  for (const auto& [name, srv] : app.servers) {
    if (!srv) continue;
    // One server with policies sets the flag for the whole app, not just for itself.
    if (HasPolicies(srv->tls_connection_policies)) hasHTTPSServer_ = true;
    for (const Route& route : srv->routes) {
      for (const MatcherSet& set : route.MatcherSets) {
        for (const MatcherSet::Entry& e : set.matchers()) {
          const auto* hosts = dynamic_cast<const MatchHost*>(e.with_error);
          if (!hosts) continue;
          for (const std::string& h : *hosts) {
            // Patterns and placeholders name no fixed host: they would
            // admit any Host a client makes up.
            if (h.find('{') != std::string::npos || h.find('*') != std::string::npos) continue;
            allowedHosts_.insert(ToLowerASCII(h));
          }
        }
      }
    }
  }
}

// With only `example.com` configured, `Example.COM` is admitted by the set. An unknown host is
// admitted if catch-all observation is on, or if it came over TLS and some server has TLS
// policies; over plain HTTP it is otherwise refused.
bool Metrics::shouldAllowHostMetrics(std::string_view host, bool is_tls) const {
  if (!per_host) return true;
  if (allowedHosts_.contains(ToLowerASCII(host))) return true;
  if (observe_catchall_hosts) return true;
  return is_tls ? hasHTTPSServer_ : false;
}

Task<orvak::Error> Metrics::ServeRoute(std::string_view handler_name, http::ResponseWriter& w, http::Request& r,
                                       Handler& chain) const {
  const httpMetrics* m = families();
  if (!m) co_return co_await chain.ServeHTTP(w, r);
  // The instrumented route lives in this coroutine's frame, so its task must be awaited here;
  // handing the task back unawaited would leave it with a dangling object.
  metricsInstrumentedRoute route{handler_name, chain, *this, *m};
  co_return co_await route.ServeHTTP(w, r);
}

// Falls back to `UNKNOWN` when the context has no server, the server is of another type, or its
// name is empty.
std::string serverNameFromContext(const http::Request& r) {
  if (const auto* s = r.ctx.Get<const RequestServer*>(ServerCtxKey); s && *s) {
    if (const auto* srv = dynamic_cast<const Server*>(*s); srv && !srv->Name().empty()) return srv->Name();
  }
  return "UNKNOWN";
}

// Estimates size from the parsed parts, without separators or line breaks. `GET`, `/a`,
// `HTTP/1.1`, host `h.io` and two `Accept` fields with values `x` and `yy` give 3+2+8+4+6+1+2 =
// 26.
int64_t computeApproximateRequestSize(const http::Request& r) {
  int64_t s = static_cast<int64_t>(r.url.String().size());
  s += static_cast<int64_t>(r.method.size());
  s += static_cast<int64_t>(r.proto.size());
  std::vector<std::string_view> seen;
  for (const auto& f : r.header) {
    // A repeated header name is counted once, while each of its values is added.
    if (std::find(seen.begin(), seen.end(), f.name) == seen.end()) {
      seen.push_back(f.name);
      s += static_cast<int64_t>(f.name.size());
    }
    s += static_cast<int64_t>(f.value.size());
  }
  s += static_cast<int64_t>(r.host.size());
  // -1 marks an unknown body length, which adds nothing; otherwise the declared length is used,
  // not the bytes actually read.
  if (r.content_length != -1) s += r.content_length;
  return s;
}

}  // namespace orvak::modules::orvakhttp
