/*
 * Enters the HTTP app and the modules that go with it into the module registry in one pass. A flag
 * local to the function makes every later call return at once, so callers need not agree on who
 * goes first.
 */
#include "modules/orvakhttp/orvakhttp.h"

#include "core/modules.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/ip_matchers.h"
#include "modules/orvakhttp/ip_sources.h"
#include "modules/orvakhttp/listener_wrappers.h"
#include "modules/orvakhttp/matcher_expression.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/staticresp.h"
#include "modules/orvakhttp/subroute.h"
#include "modules/orvakhttp/vars_handler.h"

namespace orvak::modules::orvakhttp {

void Register() {
  static bool done = false;
  if (done) return;
  // Set before the first registration, so a call made while registration is running also returns
  // early.
  done = true;
  RegisterApp();
  RegisterModule<StaticResponse>();
  RegisterModule<StaticError>();
  RegisterModule<Subroute>();
  RegisterModule<Invoke>();
  RegisterModule<tlsPlaceholderWrapper>();
  RegisterModule<HTTPRedirectListenerWrapper>();
  RegisterMatchers();
  RegisterModule<MatchExpression>();
  RegisterModule<VarsMiddleware>();
  RegisterModule<VarsMatcher>();
  RegisterModule<MatchVarsRE>();
  RegisterModule<MatchRemoteIP>();
  RegisterModule<MatchClientIP>();
  RegisterModule<StaticIPRange>();
}

}  // namespace orvak::modules::orvakhttp
