#include "core/metrics.h"

#include <dirent.h>
#include <fmt/ranges.h>
#include <prometheus/check_names.h>
#include <prometheus/histogram.h>
#include <prometheus/summary.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/version.h"

namespace orvak {

namespace {

prometheus::MetricFamily OneSample(std::string name, std::string help, prometheus::MetricType type, double value,
                                   std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// The build record of the executable as one always-1 sample.
class BuildInfoCollector final : public Collector {
 public:
  std::vector<MetricDesc> Describe() const override { return {{"orvak_build_info", {"checksum", "path", "version"}}}; }
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::string path = "unknown", version = "unknown", sum;
    if (const BuildInfo* info = ReadBuildInfo()) {
      path = info->main.path;
      version = info->main.version;
      sum = info->main.sum;
    }
    return {OneSample("orvak_build_info", "Build information about the main module.", prometheus::MetricType::Gauge, 1,
                      {{"checksum", sum}, {"path", path}, {"version", version}})};
  }
};

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool ParseNumber(std::string_view s, double& out) {
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = static_cast<double>(v);
  return true;
}

// Statistics of this process, from /proc. A figure that cannot be read is
// left out rather than reported wrong.
class ProcessCollector final : public Collector {
 public:
  std::vector<MetricDesc> Describe() const override {
    return {{"process_cpu_seconds_total", {}},
            {"process_open_fds", {}},
            {"process_max_fds", {}},
            {"process_virtual_memory_bytes", {}},
            {"process_resident_memory_bytes", {}},
            {"process_start_time_seconds", {}}};
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

    // Fields after the command name, which is parenthesised and may hold
    // blanks; fields[0] is the third field of the line (the state).
    std::vector<std::string_view> fields;
    const std::string stat = ReadWhole("/proc/self/stat");
    if (size_t close = stat.rfind(')'); close != std::string::npos) {
      std::string_view rest = std::string_view(stat).substr(close + 1);
      while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      }
    }
    auto field = [&](size_t n, double& v) { return n - 3 < fields.size() && ParseNumber(fields[n - 3], v); };

    double utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss = 0;
    if (ticks > 0 && field(14, utime) && field(15, stime)) {
      out.push_back(OneSample("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, (utime + stime) / ticks));
    }
    if (double n = OpenFDs(); n >= 0) {
      out.push_back(OneSample("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, n));
    }
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      const double max =
          lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity() : static_cast<double>(lim.rlim_cur);
      out.push_back(OneSample("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, max));
    }
    if (field(23, vsize)) {
      out.push_back(
          OneSample("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, vsize));
    }
    if (page > 0 && field(24, rss)) {
      out.push_back(
          OneSample("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, rss * page));
    }
    if (double boot = BootTime(); ticks > 0 && boot > 0 && field(22, start_ticks)) {
      out.push_back(OneSample("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                              MetricType::Gauge, boot + start_ticks / ticks));
    }
    return out;
  }

 private:
  // Descriptors open now, not counting the one used to list them.
  static double OpenFDs() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    const std::string own = std::to_string(::dirfd(d));
    double n = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == own) continue;
      ++n;
    }
    ::closedir(d);
    return n;
  }

  static double BootTime() {
    std::istringstream in(ReadWhole("/proc/stat"));
    std::string key;
    double v = 0;
    while (in >> key) {
      if (key == "btime") return (in >> v) ? v : 0;
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
  }
};

const std::shared_ptr<const Collector>& buildInfoCollector() {
  static const std::shared_ptr<const Collector> c = std::make_shared<BuildInfoCollector>();
  return c;
}

const std::shared_ptr<const Collector>& processCollector() {
  static const std::shared_ptr<const Collector> c = std::make_shared<ProcessCollector>();
  return c;
}

std::string LabelText(const std::vector<prometheus::ClientMetric::Label>& labels) {
  std::string s = "{";
  for (const auto& l : labels) {
    if (s.size() > 1) s += ",";
    s += fmt::format("{}=\"{}\"", l.name, l.value);
  }
  return s + "}";
}

std::string NamesText(const std::vector<std::string>& names) {
  return "[" + fmt::format("{}", fmt::join(names, " ")) + "]";
}

}  // namespace

// ---- registry ----

MetricsRegistry::MetricsRegistry() : registry_(std::make_shared<prometheus::Registry>()) {}

Error MetricsRegistry::CheckFreeLocked(const std::string& name) const {
  auto taken = [&] {
    for (const auto& s : collectors_) {
      for (const auto& d : s.descs) {
        if (d.name == name) return true;
      }
    }
    if (std::find(own_names_.begin(), own_names_.end(), name) != own_names_.end()) return true;
    for (const auto& f : registry_->Collect()) {
      if (f.name == name) return true;
    }
    return false;
  };
  if (taken()) return Errorf("duplicate metrics registration: {} is already registered", name);
  return Error();
}

Error MetricsRegistry::Register(std::shared_ptr<const Collector> c) {
  if (!c) return Errorf("registering metrics: no collector");
  std::vector<MetricDesc> descs = c->Describe();
  std::lock_guard lock(mu_);
  return RegisterLocked(std::move(c), std::move(descs));
}

Result<std::shared_ptr<const Collector>> MetricsRegistry::RegisterOrExistingCollector(
    std::shared_ptr<const Collector> c) {
  if (!c) return Fail(Errorf("registering metrics: no collector"));
  std::vector<MetricDesc> descs = c->Describe();
  if (descs.empty()) return Fail(Errorf("registering metrics: a collector that describes nothing"));
  std::lock_guard lock(mu_);
  for (const auto& s : collectors_) {
    if (s.descs != descs) continue;
    // Registered only through Register, so the source is a Collector.
    return std::static_pointer_cast<const Collector>(s.collectable);
  }
  if (Error err = RegisterLocked(c, std::move(descs))) return Fail(err);
  return c;
}

Error MetricsRegistry::RegisterLocked(std::shared_ptr<const Collector> c, std::vector<MetricDesc> descs) {
  for (size_t i = 0; i < descs.size(); ++i) {
    const MetricDesc& d = descs[i];
    if (!prometheus::CheckMetricName(d.name)) return Errorf("registering metrics: invalid metric name \"{}\"", d.name);
    for (const auto& l : d.labels) {
      if (!prometheus::CheckLabelName(l)) {
        return Errorf("registering metrics: metric {}: invalid label name \"{}\"", d.name, l);
      }
    }
    for (size_t j = 0; j < i; ++j) {
      if (descs[j].name == d.name) return Errorf("duplicate metrics registration: {} is described twice", d.name);
    }
    if (Error err = CheckFreeLocked(d.name)) return err;
  }
  collectors_.push_back({std::move(c), std::move(descs)});
  return Error();
}

void MetricsRegistry::MustRegister(std::shared_ptr<const Collector> c) {
  if (Error err = Register(std::move(c))) Fatal(err.message());
}

template <class T>
Result<prometheus::Family<T>*> MetricsRegistry::AddFamily(const std::string& name, const std::string& help,
                                                          const prometheus::Labels& constant_labels) {
  std::lock_guard lock(mu_);
  if (Error err = CheckFreeLocked(name)) return Fail(err);
  try {
    prometheus::Family<T>& f =
        prometheus::detail::Builder<T>().Name(name).Help(help).Labels(constant_labels).Register(*registry_);
    own_names_.push_back(name);
    return &f;
  } catch (const std::exception& e) {
    return Fail(Errorf("registering metric {}: {}", name, e.what()));
  }
}

template Result<prometheus::Family<prometheus::Counter>*> MetricsRegistry::AddFamily(const std::string&,
                                                                                     const std::string&,
                                                                                     const prometheus::Labels&);
template Result<prometheus::Family<prometheus::Gauge>*> MetricsRegistry::AddFamily(const std::string&,
                                                                                   const std::string&,
                                                                                   const prometheus::Labels&);
template Result<prometheus::Family<prometheus::Histogram>*> MetricsRegistry::AddFamily(const std::string&,
                                                                                       const std::string&,
                                                                                       const prometheus::Labels&);
template Result<prometheus::Family<prometheus::Summary>*> MetricsRegistry::AddFamily(const std::string&,
                                                                                     const std::string&,
                                                                                     const prometheus::Labels&);

std::vector<MetricsRegistry::Source> MetricsRegistry::Sources() const {
  std::lock_guard lock(mu_);
  std::vector<Source> sources = collectors_;
  sources.push_back({registry_, {}});
  return sources;
}

std::vector<prometheus::MetricFamily> MetricsRegistry::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  for (const auto& s : Sources()) {
    for (auto& f : s.collectable->Collect()) {
      if (!f.metric.empty()) out.push_back(std::move(f));
    }
  }
  return out;
}

Result<std::vector<prometheus::MetricFamily>> MetricsRegistry::Gather() const {
  std::vector<prometheus::MetricFamily> out;
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (const auto& s : Sources()) {
    for (auto& f : s.collectable->Collect()) {
      if (f.metric.empty()) continue;
      const MetricDesc* desc = nullptr;
      for (const auto& d : s.descs) {
        if (d.name == f.name) desc = &d;
      }
      if (!s.descs.empty() && !desc) {
        problems.push_back(fmt::format("collected metric {} was not described by its collector", f.name));
      }
      if (!prometheus::CheckMetricName(f.name)) problems.push_back(fmt::format("invalid metric name \"{}\"", f.name));
      if (!seen.insert(f.name).second) {
        problems.push_back(fmt::format("metric {} was collected more than once", f.name));
      }
      std::vector<std::string> want;
      if (desc) {
        want = desc->labels;
        std::sort(want.begin(), want.end());
      }
      std::set<std::vector<prometheus::ClientMetric::Label>> label_sets;
      for (size_t i = 0; i < f.metric.size(); ++i) {
        auto labels = f.metric[i].label;
        std::sort(labels.begin(), labels.end());
        std::vector<std::string> names;
        for (const auto& l : labels) {
          names.push_back(l.name);
          if (!prometheus::CheckLabelName(l.name)) {
            problems.push_back(fmt::format("metric {}: invalid label name \"{}\"", f.name, l.name));
          }
        }
        // Without a description, the first sample sets the family's labels.
        if (!desc && i == 0) want = names;
        if (names != want) {
          problems.push_back(fmt::format("metric {}: sample with labels {} where {} were declared", f.name,
                                         NamesText(names), NamesText(want)));
        }
        if (!label_sets.insert(labels).second) {
          problems.push_back(fmt::format("metric {}: two samples with labels {}", f.name, LabelText(labels)));
        }
      }
      out.push_back(std::move(f));
    }
  }
  if (!problems.empty()) {
    return Fail(Errorf("gathering metrics: {}", fmt::join(problems, "; ")));
  }
  return out;
}

// ---- admin metrics ----

const AdminMetrics& adminMetrics() {
  static const AdminMetrics m = [] {
    AdminMetrics a;
    a.requestCount = std::make_shared<FamilyCollector<prometheus::Counter>>(
        "orvak_admin_http_requests_total", "Counter of requests made to the Admin API's HTTP endpoints.",
        std::vector<std::string>{"handler", "path", "code", "method"});
    a.requestErrors = std::make_shared<FamilyCollector<prometheus::Counter>>(
        "orvak_admin_http_request_errors_total", "Number of requests resulting in middleware errors.",
        std::vector<std::string>{"handler", "path", "method"});
    a.reloadSuccessful = std::make_shared<FamilyCollector<prometheus::Gauge>>(
        "orvak_config_last_reload_successful", "Whether the last configuration reload attempt was successful.",
        std::vector<std::string>{});
    a.reloadSuccessTime = std::make_shared<FamilyCollector<prometheus::Gauge>>(
        "orvak_config_last_reload_success_timestamp_seconds", "Timestamp of the last successful configuration reload.",
        std::vector<std::string>{});
    // Gauges without labels always have their one sample, 0 until set.
    a.reloadSuccessful->family().Add({});
    a.reloadSuccessTime->family().Add({});
    return a;
  }();
  return m;
}

void initMetrics(MetricsRegistry& registry) {
  const AdminMetrics& a = adminMetrics();
  registry.MustRegister(buildInfoCollector());
  registry.MustRegister(processCollector());
  registry.MustRegister(a.requestCount);
  registry.MustRegister(a.requestErrors);
  registry.MustRegister(a.reloadSuccessful);
  registry.MustRegister(a.reloadSuccessTime);
}

// ---- labels ----

std::string SanitizeCode(int code) {
  static const std::string k200 = "200";
  if (code == 0 || code == 200) return k200;
  return std::to_string(code);
}

std::string_view SanitizeMethod(std::string_view method) {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"GET", "GET"},         {"get", "GET"},         {"HEAD", "HEAD"},       {"head", "HEAD"},
      {"PUT", "PUT"},         {"put", "PUT"},         {"POST", "POST"},       {"post", "POST"},
      {"DELETE", "DELETE"},   {"delete", "DELETE"},   {"CONNECT", "CONNECT"}, {"connect", "CONNECT"},
      {"OPTIONS", "OPTIONS"}, {"options", "OPTIONS"}, {"TRACE", "TRACE"},     {"trace", "TRACE"},
      {"PATCH", "PATCH"},     {"patch", "PATCH"},
  };
  auto it = table.find(method);
  return it == table.end() ? std::string_view("OTHER") : it->second;
}

// ---- admin request counting ----

delegator newDelegator(http::ResponseWriter& w) { return delegator(w); }

namespace {

class CountingHandler final : public http::Handler {
 public:
  CountingHandler(std::string path, std::string handler, std::shared_ptr<http::Handler> next)
      : path_(std::move(path)), handler_(std::move(handler)), next_(std::move(next)) {}

  http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    delegator d = newDelegator(w);
    Error err = co_await next_->ServeHTTP(d, r);
    prometheus::Labels labels{{"handler", handler_},
                              {"path", path_},
                              {"code", SanitizeCode(d.status)},
                              {"method", std::string(SanitizeMethod(r.method))}};
    adminMetrics().requestCount->family().Add(labels).Increment();
    co_return err;
  }

 private:
  std::string path_;
  std::string handler_;
  std::shared_ptr<http::Handler> next_;
};

}  // namespace

std::shared_ptr<http::Handler> instrumentHandlerCounter(std::string path, std::string handler,
                                                        std::shared_ptr<http::Handler> next) {
  return std::make_shared<CountingHandler>(std::move(path), std::move(handler), std::move(next));
}

void CountAdminRequestError(std::string_view path, std::string_view method) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  prometheus::Labels labels{{"handler", "admin"}, {"path", std::string(path)}, {"method", std::move(upper)}};
  adminMetrics().requestErrors->family().Add(labels).Increment();
}

// ---- reload gauges ----

void SetReloadGauge(bool ok) {
  const AdminMetrics& a = adminMetrics();
  a.reloadSuccessful->family().Add({}).Set(ok ? 1 : 0);
  if (ok) {
    // Whole seconds and their fraction apart: nanoseconds since the epoch
    // lose digits in one double.
    const auto since_epoch = Now().wall.time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const double frac = std::chrono::duration<double>(since_epoch - whole).count();
    a.reloadSuccessTime->family().Add({}).Set(static_cast<double>(whole.count()) + frac);
  }
}

}  // namespace orvak
