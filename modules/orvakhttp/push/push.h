// The push handler (`push`): HTTP/2 server push of configured resources
// before the next handler runs, and of the same-site resources that the
// response's Link fields name. Pushed requests carry the marker field
// Orvak-Push, so they never push again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/headers/ops.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::push {

struct Resource {
  std::string Method;  // empty: GET
  std::string Target;  // placeholders allowed
  static const json::Record<Resource>& JsonFields();
};

// Changes to the header fields of pushed requests.
struct HeaderConfig : headers::HeaderOps {
  static const json::Record<HeaderConfig>& JsonFields();
};

struct linkResource {
  std::string uri;
  std::map<std::string, std::string> params;
  bool operator==(const linkResource&) const = default;
};

// The resources of one Link field value; pieces without a "<...>" are
// skipped.
std::vector<linkResource> parseLinkHeader(std::string_view value);

// The marker field of pushed requests, and the variable that records the
// Link fields as pushed.
inline constexpr std::string_view kPushHeader = "Orvak-Push";
inline constexpr std::string_view kPushedLinkVar = "http.handlers.push.pushed_link";

// Module `http.handlers.push`.
class Handler final : public Module,
                      public JSONModule<Handler>,
                      public Provisioner,
                      public MiddlewareHandler {
 public:
  std::vector<Resource> Resources;
  std::shared_ptr<HeaderConfig> Headers;
  static const json::Record<Handler>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) override;

  // The fields of pushed requests: the marker, some of the client's
  // fields, then the configured changes.
  http::Header initializePushHeaders(const http::Request& r, const Replacer& repl) const;
  // Pushes the same-site resources of the Link values; the first failure
  // ends it.
  void servePreloadLinks(http::ResponseWriter& pusher, const http::Header& hdr,
                         const std::vector<std::string>& links) const;

  Logger logger;
};

// Registers the push directive and the module.
void Register();

}  // namespace orvak::modules::orvakhttp::push
