// Serving a configuration's metrics registry: the exposition handler, the
// admin API's /metrics route and the `metrics` HTTP handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/admin.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::metrics {

using orvakhttp::Task;

// One value handed to Println: text, or anything already formatted that is
// not text (a number, say).
struct LogValue {
  LogValue(std::string_view s) : text(s), is_text(true) {}
  LogValue(const char* s) : text(s), is_text(true) {}
  LogValue(std::string s) : text(std::move(s)), is_text(true) {}
  template <class T>
    requires std::is_arithmetic_v<T>
  LogValue(T v) : text(fmt::format("{}", v)), is_text(false) {}
  std::string text;
  bool is_text;
};

// Gives the exposition handler an error log over a module's logger.
struct errorLogAdapter {
  Logger zl;
  // One error-level message: a single text as it is, else the values one
  // after the other, a blank between two neighbours that are both not text.
  void Println(const std::vector<LogValue>& values) const;
  static std::string Join(const std::vector<LogValue>& values);
};

// The exposition handler over `registry`: gathers it on every request and
// answers in the Prometheus text format, or in OpenMetrics when `openMetrics`
// is on and the client's Accept asks for it; a gathering error is a 500.
// Scrapes are counted by status and in flight, in collectors registered on
// `registry` once and shared by every handler of it; an error when their
// names are taken there by other collectors.
Result<std::shared_ptr<http::Handler>> createMetricsHandler(std::shared_ptr<errorLogAdapter> logger, bool openMetrics,
                                                            std::shared_ptr<MetricsRegistry> registry);

// admin.api.metrics: GET /metrics on the admin endpoint.
class AdminMetrics final : public Module, public Provisioner, public AdminRouter {
 public:
  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  std::vector<AdminRoute> Routes() override;

 private:
  Task<orvak::Error> serveHTTP(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<MetricsRegistry> registry;
  std::shared_ptr<http::Handler> metricsHandler;
};

// http.handlers.metrics: the registry of the configuration that loaded it;
// it ends its route.
class Metrics final : public Module,
                      public JSONModule<Metrics>,
                      public Provisioner,
                      public orvakhttp::MiddlewareHandler,
                      public orvakconfig::orvakfile::Unmarshaler {
 public:
  bool DisableOpenMetrics = false;
  static const json::Record<Metrics>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) override;
  // metrics [<matcher>] { disable_openmetrics }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  std::shared_ptr<http::Handler> metricsHandler;
};

// Registers both modules and the handler's directive.
void Register();

}  // namespace orvak::modules::metrics
