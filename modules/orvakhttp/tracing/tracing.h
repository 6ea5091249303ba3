// The tracing handler (`tracing`): wraps the rest of the route in a server
// span that continues an incoming trace, publishes the trace and span IDs
// to later handlers and the access log, and exports spans through the
// process-wide tracer provider configured from the OTEL_* variables.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"
#include "platform/otel/propagation.h"
#include "platform/otel/trace.h"

namespace orvak::modules::orvakhttp::tracing {

// The per-module tracing state.
struct openTelemetryWrapper {
  std::shared_ptr<const otel::CompositePropagator> propagators;
  std::shared_ptr<otel::TracerProvider> provider;
  std::string spanName;
  std::map<std::string, std::string> spanAttributes;
};

// Module http.handlers.tracing.
class Tracing final : public Module,
                      public JSONModule<Tracing>,
                      public Provisioner,
                      public CleanerUpper,
                      public MiddlewareHandler,
                      public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string SpanName;
  std::map<std::string, std::string> SpanAttributes;
  static const json::Record<Tracing>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Cleanup() override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
  // tracing { span <name>; span_attributes { <name> <value>... } }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  openTelemetryWrapper otel;
  Logger logger;
  bool holdsProvider = false;
};

// The shared provider: the first caller's factory makes it; every caller
// counts as one user until it releases.
Result<std::shared_ptr<otel::TracerProvider>> getTracerProvider(
    const std::function<Result<std::shared_ptr<otel::TracerProvider>>()>& create);
// Releases one user; the last one flushes and shuts the provider down.
orvak::Error cleanupTracerProvider(const Logger& logger);
// The users counted now, and whether a provider exists (for tests).
std::pair<int, bool> tracerProviderState();

void Register();

}  // namespace orvak::modules::orvakhttp::tracing
