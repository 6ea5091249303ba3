// Error routes: the routes a server or subroute runs when its primary routes
// return an error, and how the error is attached to the request for them.
#pragma once

#include "modules/orvakhttp/routes.h"
#include "platform/http/request.h"

namespace orvak::modules::orvakhttp {

struct HTTPErrorConfig {
  RouteList routes;
  static const json::Record<HTTPErrorConfig>& JsonFields();

  // Puts `err` under ErrorCtxKey in r's context and sets the http.error
  // placeholders on the request's replacer (the http.error.* members only
  // when err itself is a HandlerError). Changes r in place and returns the
  // context r had before, for callers whose later handlers must not see
  // the error.
  static http::RequestContext WithError(http::Request& r, const orvak::Error& err);
};

}  // namespace orvak::modules::orvakhttp
