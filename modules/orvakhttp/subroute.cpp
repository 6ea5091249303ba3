#include "modules/orvakhttp/subroute.h"

#include <memory>

namespace orvak::modules::orvakhttp {

const json::Record<Subroute>& Subroute::JsonFields() {
  static const json::Record<Subroute> r{
      json::Field("routes", &Subroute::routes, json::kOmitEmpty),
      json::Field("errors", &Subroute::errors, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Subroute::OrvakModule() const {
  return {"http.handlers.subroute", [] { return std::make_unique<Subroute>(); }};
}

orvak::Error Subroute::Provision(Context& ctx) {
  if (!routes) return {};
  if (orvak::Error err = routes->Provision(ctx)) return Wrapf(err, "setting up subroutes: {}", err);
  if (errors) {
    if (orvak::Error err = errors->routes.Provision(ctx)) return Wrapf(err, "setting up error subroutes: {}", err);
  }
  return {};
}

Task<orvak::Error> Subroute::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  std::span<const Route> primary;
  if (routes) primary = *routes;
  RouteChain chain(primary, next);
  orvak::Error err = co_await chain.ServeHTTP(w, r);
  if (!err || !errors) co_return err;

  // The error stays attached for what the error routes run, next included;
  // the enclosing chain gets the request back as it was.
  http::RequestContext before = HTTPErrorConfig::WithError(r, err);
  RouteChain error_chain(errors->routes, next);
  orvak::Error result = co_await error_chain.ServeHTTP(w, r);
  r.ctx = std::move(before);
  co_return result;
}

const json::Record<Invoke>& Invoke::JsonFields() {
  static const json::Record<Invoke> r{
      json::Field("name", &Invoke::name, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Invoke::OrvakModule() const {
  return {"http.handlers.invoke", [] { return std::make_unique<Invoke>(); }};
}

Task<orvak::Error> Invoke::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  const RequestServer* server = ServerOf(r);
  const Route* route = server ? server->NamedRoute(name) : nullptr;
  if (!route) co_return Errorf("invoke: route '{}' not found", name);
  RouteChain chain(std::span<const Route>(route, 1), next);
  co_return co_await chain.ServeHTTP(w, r);
}

}  // namespace orvak::modules::orvakhttp
