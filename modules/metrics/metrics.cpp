#include "modules/metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/base/gzip.h"
#include "platform/base/quote.h"
#include "platform/base/strings.h"

namespace orvak::modules::metrics {

namespace {

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Whether a list header (Accept, Accept-Encoding) offers `want` with a
// non-zero quality. `prefix` accepts any entry that begins with `want`.
bool Offers(const http::Header& h, std::string_view field, std::string_view want) {
  for (std::string_view value : h.Values(field)) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view entry = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      std::string_view params;
      if (size_t semi = entry.find(';'); semi != std::string_view::npos) {
        params = entry.substr(semi + 1);
        entry = entry.substr(0, semi);
      }
      if (TrimBlanks(entry) != want) continue;
      bool zero = false;
      while (!params.empty()) {
        size_t semi = params.find(';');
        std::string_view p = TrimBlanks(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (p.starts_with("q=")) {
          std::string_view q = p.substr(2);
          zero = q.find_first_not_of("0.") == std::string_view::npos;
        }
      }
      if (!zero) return true;
    }
  }
  return false;
}

std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Labels(const std::vector<prometheus::ClientMetric::Label>& labels, std::string_view extra_name = {},
                   std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return {};
  std::string out = "{";
  for (const auto& l : labels) {
    if (out.size() > 1) out += ',';
    out += fmt::format("{}=\"{}\"", l.name, EscapeLabelValue(l.value));
  }
  if (!extra_name.empty()) {
    if (out.size() > 1) out += ',';
    out += fmt::format("{}=\"{}\"", extra_name, extra_value);
  }
  return out + "}";
}

// The OpenMetrics text form: counters are declared without their _total
// suffix, untyped families are "unknown", and the exposition ends in EOF.
std::string SerializeOpenMetrics(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    std::string name = f.name;
    std::string_view type = "unknown";
    switch (f.type) {
      case prometheus::MetricType::Counter:
        type = "counter";
        if (name.ends_with("_total")) name.resize(name.size() - 6);
        break;
      case prometheus::MetricType::Gauge: type = "gauge"; break;
      case prometheus::MetricType::Summary: type = "summary"; break;
      case prometheus::MetricType::Histogram: type = "histogram"; break;
      case prometheus::MetricType::Untyped: break;
    }
    out += fmt::format("# TYPE {} {}\n", name, type);
    if (!f.help.empty()) {
      std::string help;
      for (char c : f.help) {
        if (c == '\\') {
          help += "\\\\";
        } else if (c == '\n') {
          help += "\\n";
        } else if (c == '"') {
          help += "\\\"";
        } else {
          help += c;
        }
      }
      out += fmt::format("# HELP {} {}\n", name, help);
    }
    for (const auto& m : f.metric) {
      switch (f.type) {
        case prometheus::MetricType::Counter:
          out += fmt::format("{}_total{} {}\n", name, Labels(m.label), Number(m.counter.value));
          break;
        case prometheus::MetricType::Gauge:
          out += fmt::format("{}{} {}\n", name, Labels(m.label), Number(m.gauge.value));
          break;
        case prometheus::MetricType::Untyped:
          out += fmt::format("{}{} {}\n", name, Labels(m.label), Number(m.untyped.value));
          break;
        case prometheus::MetricType::Summary:
          for (const auto& q : m.summary.quantile) {
            out += fmt::format("{}{} {}\n", name, Labels(m.label, "quantile", Number(q.quantile)), Number(q.value));
          }
          out += fmt::format("{}_sum{} {}\n", name, Labels(m.label), Number(m.summary.sample_sum));
          out += fmt::format("{}_count{} {}\n", name, Labels(m.label), m.summary.sample_count);
          break;
        case prometheus::MetricType::Histogram: {
          bool has_inf = false;
          for (const auto& b : m.histogram.bucket) {
            has_inf = has_inf || std::isinf(b.upper_bound);
            out += fmt::format("{}_bucket{} {}\n", name, Labels(m.label, "le", Number(b.upper_bound)),
                               b.cumulative_count);
          }
          if (!has_inf) {
            out += fmt::format("{}_bucket{} {}\n", name, Labels(m.label, "le", "+Inf"), m.histogram.sample_count);
          }
          out += fmt::format("{}_sum{} {}\n", name, Labels(m.label), Number(m.histogram.sample_sum));
          out += fmt::format("{}_count{} {}\n", name, Labels(m.label), m.histogram.sample_count);
          break;
        }
      }
    }
  }
  out += "# EOF\n";
  return out;
}

// The scrape instrumentation, one set for the process: every registry a
// handler is built for gets the same collectors, so that several handlers
// of one configuration share them.
struct ScrapeMetrics {
  std::shared_ptr<FamilyCollector<prometheus::Counter>> scrapes;
  std::shared_ptr<FamilyCollector<prometheus::Gauge>> inFlight;
};

const ScrapeMetrics& scrapeMetrics() {
  static const ScrapeMetrics m = [] {
    ScrapeMetrics s;
    s.scrapes = std::make_shared<FamilyCollector<prometheus::Counter>>(
        "orvak_metrics_scrapes_total", "Total number of scrapes by HTTP status code.", std::vector<std::string>{"code"});
    s.inFlight = std::make_shared<FamilyCollector<prometheus::Gauge>>(
        "orvak_metrics_scrapes_in_flight", "Current number of scrapes being served.", std::vector<std::string>{});
    for (const char* code : {"200", "500", "503"}) s.scrapes->family().Add({{"code", code}});
    s.inFlight->family().Add({});
    return s;
  }();
  return m;
}

class ExpositionHandler final : public http::Handler {
 public:
  ExpositionHandler(std::shared_ptr<errorLogAdapter> logger, bool openMetrics, std::shared_ptr<MetricsRegistry> reg)
      : logger_(std::move(logger)), openMetrics_(openMetrics), registry_(std::move(reg)) {}

  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const ScrapeMetrics& sm = scrapeMetrics();
    prometheus::Gauge& in_flight = sm.inFlight->family().Add({});
    in_flight.Increment();
    struct Done {
      prometheus::Gauge& g;
      ~Done() { g.Decrement(); }
    } done{in_flight};

    int status = 200;
    std::string body;
    std::string_view type = kTextType;
    auto gathered = registry_->Gather();
    if (!gathered) {
      status = 500;
      if (logger_) logger_->Println({"error gathering metrics:", gathered.error().message()});
      body = fmt::format("An error has occurred while serving metrics:\n\n{}", gathered.error().message());
      type = "text/plain; charset=utf-8";
    } else if (openMetrics_ && Offers(r.header, "Accept", "application/openmetrics-text")) {
      body = SerializeOpenMetrics(*gathered);
      type = kOpenMetricsType;
    } else {
      body = prometheus::TextSerializer().Serialize(*gathered);
    }
    sm.scrapes->family().Add({{"code", std::to_string(status)}}).Increment();

    w.Header().Set("Content-Type", type);
    if (status == 200 && Offers(r.header, "Accept-Encoding", "gzip")) {
      if (auto z = Gzip(body)) {
        body = std::move(*z);
        w.Header().Set("Content-Encoding", "gzip");
      }
    }
    w.Header().Add("Vary", "Accept-Encoding");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    if (r.method == "HEAD") co_return orvak::Error();
    if (orvak::Error err = co_await w.Write(body)) {
      if (logger_) logger_->Println({"error writing metrics:", err.message()});
    }
    co_return orvak::Error();
  }

 private:
  std::shared_ptr<errorLogAdapter> logger_;
  bool openMetrics_;
  std::shared_ptr<MetricsRegistry> registry_;
};

}  // namespace

std::string errorLogAdapter::Join(const std::vector<LogValue>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].is_text && !values[i].is_text) out += ' ';
    out += values[i].text;
  }
  return out;
}

void errorLogAdapter::Println(const std::vector<LogValue>& values) const { zl.Error(Join(values)); }

std::shared_ptr<http::Handler> createMetricsHandler(std::shared_ptr<errorLogAdapter> logger, bool openMetrics,
                                                    std::shared_ptr<MetricsRegistry> registry) {
  const ScrapeMetrics& sm = scrapeMetrics();
  // Already there when another handler of this registry registered them.
  (void)registry->Register(sm.scrapes);
  (void)registry->Register(sm.inFlight);
  return std::make_shared<ExpositionHandler>(std::move(logger), openMetrics, std::move(registry));
}

// ---- admin.api.metrics ----

ModuleInfo AdminMetrics::OrvakModule() const {
  return {"admin.api.metrics", [] { return std::make_unique<AdminMetrics>(); }};
}

orvak::Error AdminMetrics::Provision(Context& ctx) {
  registry = ctx.GetMetricsRegistry();
  if (!registry) return Errorf("no metrics registry found");
  metricsHandler = createMetricsHandler(nullptr, false, registry);
  return {};
}

std::vector<AdminRoute> AdminMetrics::Routes() {
  return {{"/metrics", std::make_shared<AdminHandlerFunc>([this](http::ResponseWriter& w, http::Request& r) {
             return serveHTTP(w, r);
           })}};
}

Task<orvak::Error> AdminMetrics::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  if (metricsHandler) co_await metricsHandler->ServeHTTP(w, r);
  co_return orvak::Error();
}

// ---- http.handlers.metrics ----

const json::Record<Metrics>& Metrics::JsonFields() {
  static const json::Record<Metrics> r{
      json::Field("disable_openmetrics", &Metrics::DisableOpenMetrics, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Metrics::OrvakModule() const {
  return {"http.handlers.metrics", [] { return std::make_unique<Metrics>(); }};
}

orvak::Error Metrics::Provision(Context& ctx) {
  auto log = std::make_shared<errorLogAdapter>(errorLogAdapter{ctx.Logger(this)});
  std::shared_ptr<MetricsRegistry> registry = ctx.GetMetricsRegistry();
  if (!registry) return Errorf("no metrics registry found");
  metricsHandler = createMetricsHandler(std::move(log), !DisableOpenMetrics, std::move(registry));
  return {};
}

Task<orvak::Error> Metrics::ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) {
  (void)next;
  co_await metricsHandler->ServeHTTP(w, r);
  co_return orvak::Error();
}

orvak::Error Metrics::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the directive name
  if (d.NextArg()) return d.ArgErr();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() == "disable_openmetrics") {
      DisableOpenMetrics = true;
    } else {
      return d.Errf("unrecognized subdirective {}", QuoteText(d.Val()));
    }
  }
  return {};
}

void Register() {
  RegisterModule<AdminMetrics>();
  orvakconfig::httporvakfile::RegisterHandlerModule<Metrics>("metrics");
}

}  // namespace orvak::modules::metrics
