// Request metrics of the http app: the metric families, labelled by server,
// route handler, status, method and optionally host, and the route
// instrumentation that feeds them.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/metrics.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/routes.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp {

class App;

// The metric families of one configuration, in its Context's registry.
struct httpMetrics {
  prometheus::Family<prometheus::Gauge>* requestInFlight = nullptr;
  prometheus::Family<prometheus::Counter>* requestCount = nullptr;
  prometheus::Family<prometheus::Counter>* requestErrors = nullptr;
  prometheus::Family<prometheus::Histogram>* requestDuration = nullptr;
  prometheus::Family<prometheus::Histogram>* requestSize = nullptr;
  prometheus::Family<prometheus::Histogram>* responseSize = nullptr;
  prometheus::Family<prometheus::Histogram>* responseDuration = nullptr;
  // Keeps the families' storage alive as long as anything counts into it.
  std::shared_ptr<MetricsRegistry> registry;
};

// The `metrics` member of the http app (and the deprecated one of a server).
class Metrics final : public RouteMetrics {
 public:
  bool per_host = false;
  bool observe_catchall_hosts = false;
  static const json::Record<Metrics>& JsonFields();

  // A fresh, empty holder for the families and a reset run-once guard, so
  // that a configuration registers its families in its own registry.
  void resetState();
  // Binds the families to `ctx`'s registry, creating them on the first call
  // after resetState; later calls reuse them. An error when the Context has
  // no registry or a family name is taken.
  orvak::Error init(const Context& ctx);

  // Fills the host allow-list from the top-level host matchers of the
  // app's servers (provisioned) and notes whether any server has TLS
  // policies. Does nothing unless per_host.
  void scanConfigForHosts(const App& app);
  // Whether `host` gets a label of its own.
  bool shouldAllowHostMetrics(std::string_view host, bool is_tls) const;

  // RouteMetrics: runs `chain` instrumented under `handler_name`.
  Task<orvak::Error> ServeRoute(std::string_view handler_name, http::ResponseWriter& w, http::Request& r,
                                Handler& chain) const override;

  // The families, or null before init.
  const httpMetrics* families() const;
  const std::set<std::string>& allowedHosts() const { return allowedHosts_; }
  bool hasHTTPSServer() const { return hasHTTPSServer_; }

 private:
  struct State {
    std::once_flag init;
    orvak::Error initErr;
    httpMetrics metrics;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::set<std::string> allowedHosts_;
  bool hasHTTPSServer_ = false;
};

// The `server` label: the name of the request's server, "UNKNOWN" when it
// has none or an empty one.
std::string serverNameFromContext(const http::Request& r);

// The request's size from what is in memory: URL text, method, protocol,
// header names (each once) and values, Host, and the declared body length
// when known. The body is never read.
int64_t computeApproximateRequestSize(const http::Request& r);

}  // namespace orvak::modules::orvakhttp
