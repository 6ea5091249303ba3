#include "modules/metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <charconv>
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

// One member of a list header (Accept, Accept-Encoding): the value and its
// parameters, names in lower case and quotes taken off, and its quality.
struct ListEntry {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  double q = 1;

  std::string_view Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

std::vector<ListEntry> ParseList(const http::Header& h, std::string_view field) {
  std::vector<ListEntry> out;
  auto next = [](std::string_view& rest, char sep) {
    const size_t at = rest.find(sep);
    std::string_view part = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return TrimBlanks(part);
  };
  for (std::string_view line : h.Values(field)) {
    while (!line.empty()) {
      std::string_view member = next(line, ',');
      ListEntry e;
      e.value = ToLowerASCII(next(member, ';'));
      if (e.value.empty()) continue;
      while (!member.empty()) {
        std::string_view param = next(member, ';');
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = ToLowerASCII(TrimBlanks(param.substr(0, eq)));
        std::string_view value = TrimBlanks(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (name != "q") {
          e.params.emplace_back(std::move(name), std::string(value));
          continue;
        }
        // A quality that does not parse refuses the entry.
        double q = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
        e.q = ec == std::errc() && end == value.data() + value.size() && q >= 0 && q <= 1 ? q : 0;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Whether a list header offers `want` with a non-zero quality.
bool Offers(const http::Header& h, std::string_view field, std::string_view want) {
  for (const ListEntry& e : ParseList(h, field)) {
    if (e.value == want && e.q > 0) return true;
  }
  return false;
}

// The client's choice between the two formats served: the Accept entries
// from the highest quality down (equals in their order), and the first that
// names the text format (version 0.0.4 or none) or OpenMetrics (version
// 1.0.0, 0.0.1 or none) decides. Naming neither gets the text format.
bool PrefersOpenMetrics(const http::Header& h) {
  std::vector<ListEntry> entries = ParseList(h, "Accept");
  std::stable_sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) { return a.q > b.q; });
  for (const ListEntry& e : entries) {
    if (e.q <= 0) break;  // this one and the rest are refused
    const std::string_view version = e.Param("version");
    if (e.value == "text/plain" && (version.empty() || version == "0.0.4")) return false;
    if (e.value == "application/openmetrics-text" &&
        (version.empty() || version == "1.0.0" || version == "0.0.1")) {
      return true;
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

// The scrape instrumentation of one registry, shared by every handler
// built for it; a new configuration's registry starts from zero.
struct ScrapeMetrics {
  std::shared_ptr<const FamilyCollector<prometheus::Counter>> scrapes;
  std::shared_ptr<const FamilyCollector<prometheus::Gauge>> inFlight;
};

Result<ScrapeMetrics> registerScrapeMetrics(MetricsRegistry& registry) {
  auto scrapes = registry.RegisterOrExisting(std::make_shared<const FamilyCollector<prometheus::Counter>>(
      "orvak_metrics_scrapes_total", "Total number of scrapes by HTTP status code.", std::vector<std::string>{"code"}));
  if (!scrapes) return Fail(scrapes.error());
  auto inFlight = registry.RegisterOrExisting(std::make_shared<const FamilyCollector<prometheus::Gauge>>(
      "orvak_metrics_scrapes_in_flight", "Current number of scrapes being served.", std::vector<std::string>{}));
  if (!inFlight) return Fail(inFlight.error());
  // Shown from the first scrape on; adding them again changes nothing.
  for (const char* code : {"200", "500", "503"}) (*scrapes)->family().Add({{"code", code}});
  (*inFlight)->family().Add({});
  return ScrapeMetrics{std::move(*scrapes), std::move(*inFlight)};
}

class ExpositionHandler final : public http::Handler {
 public:
  ExpositionHandler(std::shared_ptr<errorLogAdapter> logger, bool openMetrics, std::shared_ptr<MetricsRegistry> reg,
                    ScrapeMetrics scrapes)
      : logger_(std::move(logger)), openMetrics_(openMetrics), registry_(std::move(reg)), sm_(std::move(scrapes)) {}

  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const ScrapeMetrics& sm = sm_;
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
    } else if (openMetrics_ && PrefersOpenMetrics(r.header)) {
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
  ScrapeMetrics sm_;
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

Result<std::shared_ptr<http::Handler>> createMetricsHandler(std::shared_ptr<errorLogAdapter> logger, bool openMetrics,
                                                            std::shared_ptr<MetricsRegistry> registry) {
  auto sm = registerScrapeMetrics(*registry);
  if (!sm) return Fail(sm.error());
  return std::make_shared<ExpositionHandler>(std::move(logger), openMetrics, std::move(registry), std::move(*sm));
}

// ---- admin.api.metrics ----

ModuleInfo AdminMetrics::OrvakModule() const {
  return {"admin.api.metrics", [] { return std::make_unique<AdminMetrics>(); }};
}

orvak::Error AdminMetrics::Provision(Context& ctx) {
  registry = ctx.GetMetricsRegistry();
  if (!registry) return Errorf("no metrics registry found");
  auto h = createMetricsHandler(nullptr, false, registry);
  if (!h) return h.error();
  metricsHandler = std::move(*h);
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
  auto h = createMetricsHandler(std::move(log), !DisableOpenMetrics, std::move(registry));
  if (!h) return h.error();
  metricsHandler = std::move(*h);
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
