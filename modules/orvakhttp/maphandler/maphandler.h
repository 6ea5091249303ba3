// The map handler (`map`): one input text mapped to output placeholders,
// by exact input or regular expression, with defaults. Nothing is computed
// when the request passes: each output is worked out when it is read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "core/replacer.h"
#include "modules/orvakhttp/handler.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"

namespace re2 {
class RE2;
}

namespace orvak::modules::orvakhttp::maphandler {

struct Mapping {
  std::string Input;
  std::string InputRegexp;
  // One per destination; null gives nothing for that destination.
  std::vector<json::Value> Outputs;
  static const json::Record<Mapping>& JsonFields();

  std::shared_ptr<const re2::RE2> re;
};

// Module `http.handlers.map`.
class Handler final : public Module,
                      public JSONModule<Handler>,
                      public Provisioner,
                      public Validator,
                      public MiddlewareHandler {
 public:
  std::string Source;
  // Placeholders as configured; Provision keeps only their names.
  std::vector<std::string> Destinations;
  std::vector<Mapping> Mappings;
  std::vector<std::string> Defaults;
  static const json::Record<Handler>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Validate() override;
  // Adds the destinations as a provider of the request's replacer.
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) override;

  // The value of the destination `name` for the replacer's current state:
  // (nothing, false) when `name` is no destination.
  std::pair<ReplacerValue, bool> lookup(std::string_view name, const Replacer& repl) const;
};

// Registers the module and the map directive.
void Register();

}  // namespace orvak::modules::orvakhttp::maphandler
