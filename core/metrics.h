// Metrics: the registry each configuration gets, the process-wide admin
// metrics registered in every one of them, and the label helpers shared
// with the HTTP server's own request metrics.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/response_writer.h"

namespace orvak {

// What a collector promises to produce: a family name and the names of the
// labels every sample of it carries (constant labels included).
struct MetricDesc {
  std::string name;
  std::vector<std::string> labels;
  bool operator==(const MetricDesc&) const = default;
};

// A source of metric families that states up front which families it
// produces, so that a registry can refuse a second source of the same name
// before anything is collected, and check what is collected against it.
class Collector : public prometheus::Collectable {
 public:
  virtual std::vector<MetricDesc> Describe() const = 0;
};

// A family standing on its own (outside any prometheus::Registry) with the
// label names it is declared with, so it can be registered in many
// registries and keep one set of values.
template <class T>
class FamilyCollector final : public Collector {
 public:
  FamilyCollector(std::string name, std::string help, std::vector<std::string> labels)
      : family_(name, help, {}), desc_{std::move(name), std::move(labels)} {}

  // The family locks itself: a collector shared as const (through a
  // registry) still takes samples.
  prometheus::Family<T>& family() const { return family_; }
  std::vector<MetricDesc> Describe() const override { return {desc_}; }
  std::vector<prometheus::MetricFamily> Collect() const override { return family_.Collect(); }

 private:
  mutable prometheus::Family<T> family_;
  MetricDesc desc_;
};

// The metrics registry of one configuration. It owns a prometheus::Registry
// for the configuration's own families and gathers, ahead of them, the
// process-wide collectors registered into it. A name may be registered
// once: the prometheus::Registry only checks names within itself.
class MetricsRegistry final : public prometheus::Collectable {
 public:
  MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Adds a collector; an error when one of its names is already taken.
  Error Register(std::shared_ptr<const Collector> c);
  // Adds `c`, or gives back the collector of the same type and the same
  // descriptions registered before it, so that several users of one
  // registry share one set of values. Any other clash of names is the
  // error of Register.
  template <class C>
  Result<std::shared_ptr<const C>> RegisterOrExisting(std::shared_ptr<const C> c) {
    auto got = RegisterOrExistingCollector(c);
    if (!got) return Fail(got.error());
    if (auto same = std::dynamic_pointer_cast<const C>(*got)) return same;
    return Fail(Errorf("duplicate metrics registration: {} is already registered by another kind of collector",
                       c->Describe().front().name));
  }
  // The same, ending the process on error (registration faults are
  // programming errors).
  void MustRegister(std::shared_ptr<const Collector> c);

  // A new family in the configuration's own registry, after the same name
  // check. T is prometheus::Counter, Gauge, Histogram or Summary.
  template <class T>
  Result<prometheus::Family<T>*> AddFamily(const std::string& name, const std::string& help,
                                           const prometheus::Labels& constant_labels = {});

  // The configuration's own registry, for modules that build families with
  // the library's builders. Names added this way are checked by Gather only.
  prometheus::Registry& Registry() { return *registry_; }

  // Every family of every source: the registered collectors in registration
  // order, then the configuration's own registry. Families without samples
  // are left out. Unchecked.
  std::vector<prometheus::MetricFamily> Collect() const override;

  // Collect, checked strictly: every family must be declared by its source
  // (names and label names as described), valid, and unique across sources,
  // and no two samples of a family may share a label set. Any violation
  // fails the whole gathering with an error naming each.
  Result<std::vector<prometheus::MetricFamily>> Gather() const;

 private:
  struct Source {
    std::shared_ptr<const prometheus::Collectable> collectable;
    std::vector<MetricDesc> descs;  // empty: undeclared (the own registry)
  };
  std::vector<Source> Sources() const;
  Result<std::shared_ptr<const Collector>> RegisterOrExistingCollector(std::shared_ptr<const Collector> c);
  Error RegisterLocked(std::shared_ptr<const Collector> c, std::vector<MetricDesc> descs);
  Error CheckFreeLocked(const std::string& name) const;

  mutable std::mutex mu_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::vector<Source> collectors_;
  std::vector<std::string> own_names_;  // families added through AddFamily
};

// The process-wide admin metrics, made on first use.
struct AdminMetrics {
  // orvak_admin_http_requests_total{handler, path, code, method}
  std::shared_ptr<FamilyCollector<prometheus::Counter>> requestCount;
  // orvak_admin_http_request_errors_total{handler, path, method}
  std::shared_ptr<FamilyCollector<prometheus::Counter>> requestErrors;
  std::shared_ptr<FamilyCollector<prometheus::Gauge>> reloadSuccessful;
  std::shared_ptr<FamilyCollector<prometheus::Gauge>> reloadSuccessTime;
};
const AdminMetrics& adminMetrics();

// Registers, in this order: the build information, the process statistics
// and the four admin metrics. A registration error ends the process.
void initMetrics(MetricsRegistry& registry);

// Label texts: "200" for 0 and 200, else the decimal code.
std::string SanitizeCode(int code);
// The upper-case form of the nine standard methods, written all in upper or
// all in lower case; "OTHER" for anything else.
std::string_view SanitizeMethod(std::string_view method);

// A response writer that remembers the last status passed to WriteHeader
// (0 until then) and forwards everything.
class delegator final : public http::ResponseWriterWrapper {
 public:
  explicit delegator(http::ResponseWriter& w) : ResponseWriterWrapper(w) {}

  void WriteHeader(int code) override {
    status = code;
    Unwrap().WriteHeader(code);
  }

  int status = 0;
};
delegator newDelegator(http::ResponseWriter& w);

// Wraps an admin route's handler: after it served a request, counts the
// request under the route's pattern and handler label, the status it wrote
// and its method. The handler's error is passed on, so error replies must be
// written inside `next` to be counted with their status.
std::shared_ptr<http::Handler> instrumentHandlerCounter(std::string path, std::string handler,
                                                        std::shared_ptr<http::Handler> next);

// Counts an admin handler's error under the route's pattern and the request
// method in upper case.
void CountAdminRequestError(std::string_view path, std::string_view method);

// Records the outcome of a configuration load: success also stamps the time.
void SetReloadGauge(bool ok);

}  // namespace orvak
