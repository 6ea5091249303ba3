#include "modules/orvakhttp/errorconfig.h"

#include "platform/http/status.h"

namespace orvak::modules::orvakhttp {

const json::Record<HTTPErrorConfig>& HTTPErrorConfig::JsonFields() {
  static const json::Record<HTTPErrorConfig> r{
      json::Field("routes", &HTTPErrorConfig::routes, json::kOmitEmpty),
  };
  return r;
}

http::RequestContext HTTPErrorConfig::WithError(http::Request& r, const orvak::Error& err) {
  http::RequestContext before = r.ctx;
  r.SetValue(std::string(ErrorCtxKey), err);
  if (std::shared_ptr<Replacer> repl = ReplacerOf(r)) {
    repl->Set("http.error", err);
    if (const HandlerError* he = AsHandlerError(err)) {
      const std::string_view status_text = http::StatusText(he->StatusCode);
      repl->Set("http.error.status_code", he->StatusCode);
      repl->Set("http.error.status_text", status_text);
      repl->Set("http.error.id", he->ID);
      repl->Set("http.error.trace", he->Trace);
      repl->Set("http.error.message", he->Err ? he->Err.message() : std::string(status_text));
    }
  }
  return before;
}

}  // namespace orvak::modules::orvakhttp
