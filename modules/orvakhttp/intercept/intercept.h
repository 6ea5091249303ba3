// The intercept handler (`intercept`): watches the response of the
// handlers after it. A response that one of its response handlers matches
// either gets a replacing status and streams on, or is held back in a
// buffer while that response handler's routes run; every other response
// streams through unbuffered.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/responsewriter.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::intercept {

// The most body bytes a response is held with: past them the response
// stops being held and goes to the client unchanged, its routes unrun.
inline constexpr size_t kMaxHeldBody = 16 << 20;

// Module `http.handlers.intercept`.
class Intercept final : public Module,
                        public JSONModule<Intercept>,
                        public Provisioner,
                        public MiddlewareHandler,
                        public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<ResponseHandler> HandleResponse;
  static const json::Record<Intercept>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

  // The first pass over the directive: named matchers, replace_status, and
  // the handle_response blocks kept for the second pass.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  // The second pass: the handle_response blocks as routes.
  orvak::Error FinalizeUnmarshalOrvakfile(const orvakconfig::httporvakfile::Helper& h);

 private:
  // Only while the directive is parsed.
  std::map<std::string, ResponseMatcher> responseMatchers;
  std::vector<orvakconfig::orvakfile::Dispenser> handleResponseSegments;
  Logger logger;
};

// Registers the module and the intercept directive.
void Register();

}  // namespace orvak::modules::orvakhttp::intercept
