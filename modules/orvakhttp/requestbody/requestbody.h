// The request body handler (`request_body`): replaces the body with a
// fixed text, caps what later handlers may read of it (413 past the cap)
// and sets the connection's deadlines for the request. It never reads the
// body itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::requestbody {

// Module `http.handlers.request_body`.
class RequestBody final : public Module, public JSONModule<RequestBody>, public Provisioner, public MiddlewareHandler {
 public:
  // 0 or below: no cap.
  int64_t MaxSize = 0;
  // Counted from the start of this handler; 0 or below: none.
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  // Replaces the body when not empty; placeholders allowed.
  std::string Set;
  static const json::Record<RequestBody>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

 private:
  Logger logger;
};

// Registers the module and the request_body directive.
void Register();

}  // namespace orvak::modules::orvakhttp::requestbody
