// Request-scoped values: the context keys every HTTP handler shares and the
// request variables, a per-request map through which the server, matchers
// and handlers pass values to each other.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/replacer.h"
#include "platform/http/request.h"

namespace orvak::modules::orvakhttp {

// Keys of a request's context and the types stored under them:
//   VarsCtxKey         std::shared_ptr<VarMap>
//   ServerCtxKey       const RequestServer* (routes.h)
//   RouteGroupCtxKey   std::shared_ptr<RouteGroups> (routes.h)
//   ErrorCtxKey        orvak::Error
//   kReplacerCtxKey    std::shared_ptr<Replacer> (core/context.h)
inline constexpr CtxKey VarsCtxKey = "vars";
inline constexpr CtxKey ServerCtxKey = "server";
inline constexpr CtxKey RouteGroupCtxKey = "route_group";
inline constexpr CtxKey ErrorCtxKey = "handler_chain_error";
inline constexpr CtxKey OriginalRequestCtxKey = "original_request";
inline constexpr CtxKey ExtraLogFieldsCtxKey = "extra_log_fields";

// The request variables. A name may be present with no value (a nil
// ReplacerValue), which differs from a missing name only to SetVar.
using VarMap = std::map<std::string, ReplacerValue, std::less<>>;

// The request's variable map, or null when its context has none.
VarMap* VarsOf(const http::RequestContext& ctx);

// Stores `value` under `name`. A nil value deletes an existing entry, and
// stores the name without a value when there is none. Does nothing when
// the context holds no variable map.
void SetVar(const http::RequestContext& ctx, std::string_view name, ReplacerValue value);

// The value under `name`; nil when absent, stored without a value, or when
// the context holds no variable map.
ReplacerValue GetVar(const http::RequestContext& ctx, std::string_view name);

// The request's Replacer, or null when none was stored.
std::shared_ptr<Replacer> ReplacerOf(const http::Request& r);

}  // namespace orvak::modules::orvakhttp
