// The admin endpoints that take a whole configuration: /load applies one,
// /adapt only turns it into JSON. Both accept every format a config adapter
// is registered for, chosen by the request's Content-Type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/admin.h"
#include "core/modules.h"
#include "orvakconfig/configadapters.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/task.h"

namespace orvak::orvakconfig {

// The module `admin.api.load`: no fields, no state.
class adminLoad final : public Module, public AdminRouter {
 public:
  ModuleInfo OrvakModule() const override;
  // "/load" and "/adapt".
  std::vector<AdminRoute> Routes() override;

  static http::Task<Error> handleAdapt(http::ResponseWriter& w, http::Request& r);
  static http::Task<Error> handleLoad(http::ResponseWriter& w, http::Request& r);
};

// A configuration turned into JSON. `json` is absent when an adapter gave
// nothing back; it is written as null then.
struct AdaptedConfig {
  std::optional<std::string> json;
  std::vector<Warning> warnings;
};

// The body as JSON: unchanged for an empty or JSON media type, else through
// the adapter named by the media subtype. Errors are APIErrors with status 400.
Result<AdaptedConfig> adaptByContentType(std::string_view content_type, std::string_view body);

// A media type with its parameters, as in Content-Type: the type lower-cased,
// the parameter names lower-cased, quoted values unquoted. A bare token with
// no "/" is accepted; anything else malformed is an error.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
};
Result<MediaType> ParseMediaType(std::string_view text);

// Registers the package's modules.
void Register();

}  // namespace orvak::orvakconfig
