// The headers handler (`headers`): header operations on the request before
// the next handler runs, and on the response, at once or when its header
// is written.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/headers/ops.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::headers {

// Module `http.handlers.headers`.
class Handler final : public Module,
                      public JSONModule<Handler>,
                      public Provisioner,
                      public Validator,
                      public MiddlewareHandler {
 public:
  std::shared_ptr<HeaderOps> Request;
  std::shared_ptr<RespHeaderOps> Response;
  static const json::Record<Handler>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Validate() override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) override;
};

// One header operation of the config-file notation added to `ops`: +name
// adds, -name deletes, ?name sets a default (response operations only),
// >name sets when the response is written, name value replacement
// replaces by regular expression, name value sets. `resp` is the record
// `ops` belongs to, null for request operations.
orvak::Error applyHeaderOp(HeaderOps& ops, RespHeaderOps* resp, const std::string& field, const std::string& value,
                           const std::optional<std::string>& replacement);
// The same for request operations, for other packages' directives.
orvak::Error OrvakfileHeaderOp(HeaderOps& ops, const std::string& field, const std::string& value,
                               const std::optional<std::string>& replacement);

// Registers the module and the header and request_header directives.
void Register();

}  // namespace orvak::modules::orvakhttp::headers
