// Handlers that hold further routes: `subroute` runs a route list (with
// error routes of its own) inside one handler of an outer route; `invoke`
// runs one of the server's named routes.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/errorconfig.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/routes.h"

namespace orvak::modules::orvakhttp {

class Subroute final : public Module, public JSONModule<Subroute>, public Provisioner, public MiddlewareHandler {
 public:
  // Absent and empty are told apart: only a present list is provisioned.
  std::optional<RouteList> routes;
  std::optional<HTTPErrorConfig> errors;
  static const json::Record<Subroute>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  // Both route lists end in next; an error the error routes handle without
  // an error of their own does not reach the enclosing routes.
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
};

class Invoke final : public Module, public JSONModule<Invoke>, public MiddlewareHandler {
 public:
  // The key of a route among the server's named routes, found per request
  // through the RequestServer in the request context.
  std::string name;
  static const json::Record<Invoke>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
};

}  // namespace orvak::modules::orvakhttp
