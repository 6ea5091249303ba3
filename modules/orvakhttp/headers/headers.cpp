/*
 * Applies header operations to the request before the next handler runs, and to the response
 * either at once or through a wrapping writer. Either part may be null and is then skipped. Setup
 * and validation take the request part first and stop at the first error.
 */
#include "modules/orvakhttp/headers/headers.h"

#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp::headers {

const json::Record<Handler>& Handler::JsonFields() {
  static const json::Record<Handler> r{
      json::Field("request", &Handler::Request, json::kOmitEmpty),
      json::Field("response", &Handler::Response, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Handler::OrvakModule() const {
  return {"http.handlers.headers", [] { return std::make_unique<Handler>(); }};
}

orvak::Error Handler::Provision(Context& ctx) {
  if (Request) {
    if (orvak::Error err = Request->Provision(ctx)) return err;
  }
  if (Response) {
    if (orvak::Error err = Response->Provision(ctx)) return err;
  }
  return {};
}

orvak::Error Handler::Validate() {
  if (Request) {
    if (orvak::Error err = Request->validate()) return err;
  }
  if (Response) {
    if (orvak::Error err = Response->validate()) return err;
  }
  return {};
}

Task<orvak::Error> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) repl = NewReplacer();
  if (Request) Request->ApplyToRequest(r);
  if (Response) {
    // Require forces the wrapper even when Deferred is false, since the wrapper is what receives
    // it.
    if (Response->Deferred || Response->Require) {
      responseWriterWrapper wrapped(w, repl, &Response->Require, Response.get());
      // Awaiting here keeps the wrapper alive until the next handler is done with it.
      co_return co_await next.ServeHTTP(wrapped, r);
    }
    // Applied before the next handler runs, which can therefore still change these fields.
    Response->ApplyTo(w.Header(), *repl);
  }
  co_return co_await next.ServeHTTP(w, r);
}

}  // namespace orvak::modules::orvakhttp::headers
