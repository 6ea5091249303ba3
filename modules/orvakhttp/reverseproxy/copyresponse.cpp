/*
 * Two middleware handlers act on an upstream response found in the request context. The first can
 * override the response's status and then hands the response to the proxy's finalizeResponse
 * without calling the next handler; the second adds the response's header fields to the writer and
 * lets the next handler run. Both reach the response through handleResponseContextOf and return a
 * 500 error when it is absent. The name filter of the second works only once Provision has built
 * its sets.
 */
#include "modules/orvakhttp/reverseproxy/copyresponse.h"

#include <charconv>

#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "modules/orvakhttp/vars.h"
#include "orvakconfig/httporvakfile/optionparse.h"
#include "platform/http/header.h"
#include "platform/http/status.h"

namespace orvak::modules::orvakhttp::reverseproxy {

using orvakconfig::orvakfile::Dispenser;

namespace {

// Returns its own shared_ptr, so the context stays alive while the calling coroutine is suspended.
// A request without the key gives null, which callers must test.
std::shared_ptr<handleResponseContext> handleResponseContextOf(const http::Request& r) {
  const auto* hrc = r.ctx.Get<std::shared_ptr<handleResponseContext>>(kHandleResponseCtxKey);
  return hrc ? *hrc : nullptr;
}

}  // namespace

// ---- copy_response

const json::Record<CopyResponseHandler>& CopyResponseHandler::JsonFields() {
  static const json::Record<CopyResponseHandler> r{
      json::Field("status_code", &CopyResponseHandler::StatusCode, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo CopyResponseHandler::OrvakModule() const {
  return {"http.handlers.copy_response", [] { return std::make_unique<CopyResponseHandler>(); }};
}

orvak::Error CopyResponseHandler::Provision(Context& ctx) {
  ctx_ = ctx;
  return {};
}

Task<orvak::Error> CopyResponseHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler&) {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  // The replacer is dereferenced below even when no status is configured, so a request without one
  // gets a fresh one.
  if (!repl) repl = NewReplacer();
  std::shared_ptr<handleResponseContext> hrc = handleResponseContextOf(r);
  if (!hrc || !hrc->handler || !hrc->response) {
    co_return orvak::Error(StatusError(
        500, orvak::Error::New("cannot use 'copy_response' outside of reverse_proxy's handle_response routes")));
  }
  // With no status configured, the upstream's own status reaches finalizeResponse unchanged.
  if (!StatusCode.String().empty()) {
    // Expanded for each request because the text may hold placeholders; a bad result can therefore
    // show up only here, not when the config is loaded.
    const std::string text = repl->ReplaceAll(StatusCode.String(), "");
    int64_t code = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    // The number must use up the whole text: "404" passes, "404x" stops early, and an empty
    // expansion gives invalid_argument.
    if (ec != std::errc() || end != text.data() + text.size()) {
      co_return orvak::Error(StatusError(500, Errorf("parsing status code {:?}: not a decimal integer", text)));
    }
    // No status outside three digits can be written.
    if (code < 100 || code > 999) co_return orvak::Error(StatusError(500, Errorf("invalid status code {}", code)));
    // Code and text are replaced together, so 404 also yields "404 Not Found". The write goes to
    // the response held by the context, not to a copy.
    hrc->response->status_code = static_cast<int>(code);
    hrc->response->status = fmt::format("{} {}", code, http::StatusText(static_cast<int>(code)));
  }
  // Set before the await, so the mark stands even if finalizeResponse fails.
  hrc->isFinalized = true;
  co_return co_await hrc->handler->finalizeResponse(w, r, *hrc->response, *repl, hrc->start);
}

orvak::Error CopyResponseHandler::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the directive name
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.size() == 1) {
    // A lone positive number is the short form and ends parsing at once. No upper bound applies
    // here: 5000 is stored and then refused by ServeHTTP.
    if (Result<int64_t> n = orvakconfig::httporvakfile::ParseDecimalInt(args[0], 64); n && *n > 0) {
      StatusCode = WeakString(args[0]);
      return {};
    }
  }
  // The block form stores the value unparsed, which lets it be a placeholder. A repeated status
  // line replaces the earlier one.
  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "status") return d.Errf("unrecognized subdirective '{}'", d.Val());
    if (!d.NextArg()) return d.ArgErr();
    StatusCode = WeakString(d.Val());
  }
  return {};
}

// ---- copy_response_headers

const json::Record<CopyResponseHeadersHandler>& CopyResponseHeadersHandler::JsonFields() {
  static const json::Record<CopyResponseHeadersHandler> r{
      json::Field("include", &CopyResponseHeadersHandler::Include, json::kOmitEmpty),
      json::Field("exclude", &CopyResponseHeadersHandler::Exclude, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo CopyResponseHeadersHandler::OrvakModule() const {
  return {"http.handlers.copy_response_headers", [] { return std::make_unique<CopyResponseHeadersHandler>(); }};
}

orvak::Error CopyResponseHeadersHandler::Provision(Context& ctx) {
  ctx_ = ctx;
  // ServeHTTP looks names up in canonical form, so the configured ones are converted too: "x-foo"
  // is stored as "X-Foo". Duplicates collapse in the set.
  for (const std::string& name : Include) includeMap.insert(http::CanonicalHeaderKey(name));
  for (const std::string& name : Exclude) excludeMap.insert(http::CanonicalHeaderKey(name));
  return {};
}

orvak::Error CopyResponseHeadersHandler::Validate() {
  // Tests the configured lists, not the sets, so the result does not depend on Provision having
  // run.
  if (!Include.empty() && !Exclude.empty()) {
    return orvak::Error::New("cannot define both 'exclude' and 'include' lists at the same time");
  }
  return {};
}

Task<orvak::Error> CopyResponseHeadersHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                                         orvakhttp::Handler& next) {
  std::shared_ptr<handleResponseContext> hrc = handleResponseContextOf(r);
  if (!hrc || !hrc->response) {
    co_return orvak::Error(StatusError(
        500,
        orvak::Error::New("cannot use 'copy_response_headers' outside of reverse_proxy's handle_response routes")));
  }
  http::Header& dst = w.Header();
  for (const auto& f : hrc->response->header) {
    const std::string name = http::CanonicalHeaderKey(f.name);
    // An empty set filters nothing: with neither list configured, each upstream field is copied.
    if (!includeMap.empty() && !includeMap.contains(name)) continue;
    if (!excludeMap.empty() && excludeMap.contains(name)) continue;
    // Add keeps repeated fields, such as several Set-Cookie lines, and whatever the writer already
    // holds under that name.
    dst.Add(name, f.value);
  }
  co_return co_await next.ServeHTTP(w, r);
}

orvak::Error CopyResponseHeadersHandler::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the directive name
  if (d.NextArg()) return d.ArgErr();
  // Repeated lines accumulate in their list. A block naming both include and exclude parses here
  // and is turned down by Validate.
  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "include") {
      for (std::string& v : d.RemainingArgs()) Include.push_back(std::move(v));
    } else if (sub == "exclude") {
      for (std::string& v : d.RemainingArgs()) Exclude.push_back(std::move(v));
    } else {
      return d.Errf("unrecognized subdirective '{}'", sub);
    }
  }
  return {};
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
