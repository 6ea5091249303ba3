// The forward_auth directive: a reverse proxy to an authentication service
// that lets the request go on when the service answers 2xx, copying chosen
// fields of the answer into the request, and answers with the service's
// response otherwise.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modules/orvakhttp/reverseproxy/orvakfile.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "platform/http/header.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using orvakconfig::orvakfile::Dispenser;

namespace {

Route handlerRoute(std::string handlerJSON) {
  Route r;
  r.handle.push_back(json::RawMessage{std::move(handlerJSON)});
  return r;
}

// The routes that run on a 2xx answer: a no-op first (so the list is never
// empty), then per copied field a delete (a client must not supply it) and
// a set from the answer when the answer has it.
RouteList copyRoutes(const std::map<std::string, std::string>& copyHeaders) {
  RouteList routes;
  routes.push_back(handlerRoute(R"({"handler":"vars"})"));
  for (const auto& [source, target] : copyHeaders) {
    const std::string t = json::Quote(http::CanonicalHeaderKey(target));
    const std::string p = "{http.reverse_proxy.header." + http::CanonicalHeaderKey(source) + "}";
    routes.push_back(handlerRoute(fmt::format(R"({{"handler":"headers","request":{{"delete":[{}]}}}})", t)));
    Route set = handlerRoute(fmt::format(R"({{"handler":"headers","request":{{"set":{{{}:[{}]}}}}}})", t, json::Quote(p)));
    set.match.push_back(json::ModuleMap{{"not", json::RawMessage{fmt::format(R"([{{"vars":{{{}:[""]}}}}])", json::Quote(p))}}});
    routes.push_back(std::move(set));
  }
  return routes;
}

}  // namespace

Result<std::vector<hc::ConfigValue>> parseForwardAuthOrvakfile(hc::Helper h) {
  if (!h.Next()) return Fail(h.ArgErr());
  Result<std::optional<json::ModuleMap>> matcherSet = h.ExtractMatcherSet();
  if (!matcherSet) return Fail(matcherSet.error());

  Dispenser d(h.D().tokens());

  auto rp = std::make_shared<Handler>();
  rp->Headers = std::make_shared<headers::Handler>();
  rp->Headers->Request = std::make_shared<headers::HeaderOps>();
  rp->Headers->Request->Set["X-Forwarded-Method"] = {"{http.request.method}"};
  rp->Headers->Request->Set["X-Forwarded-Uri"] = {"{http.request.uri}"};
  rp->Rewrite = std::make_shared<rewrite::Rewrite>();
  rp->Rewrite->Method = "GET";

  // Take out the lines only this directive knows; the rest is the proxy's.
  std::map<std::string, std::string> copyHeaders;
  while (d.Next()) {
    while (d.NextBlock(0)) {
      if (d.Nesting() > 1) continue;
      if (d.Val() == "uri") {
        if (!d.NextArg()) return Fail(d.ArgErr());
        rp->Rewrite->URI = d.Val();
        d.DeleteN(2);
      } else if (d.Val() == "copy_headers") {
        std::vector<std::string> args = d.RemainingArgs();
        bool hadBlock = false;
        for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
          hadBlock = true;
          args.push_back(d.Val());
        }
        d.DeleteN(static_cast<int>(args.size()) + 1);
        if (hadBlock) d.DeleteN(2);
        for (const std::string& entry : args) {
          const size_t gt = entry.find('>');
          if (gt == std::string::npos) {
            copyHeaders[entry] = entry;
          } else {
            const size_t end = entry.find('>', gt + 1);
            copyHeaders[entry.substr(0, gt)] = entry.substr(gt + 1, end == std::string::npos ? end : end - gt - 1);
          }
        }
        if (copyHeaders.empty()) return Fail(d.ArgErr());
      }
    }
  }
  d.Reset();

  if (rp->Rewrite->URI.empty()) {
    d.Next();  // reported at the directive's name
    return Fail(d.Err("the 'uri' subdirective is required"));
  }

  ResponseHandler onSuccess;
  onSuccess.match = ResponseMatcher{.status_code = std::vector<int>{2}, .headers = std::nullopt};
  onSuccess.routes = copyRoutes(copyHeaders);
  rp->HandleResponse.push_back(std::move(onSuccess));

  if (orvak::Error err = rp->UnmarshalOrvakfile(d)) return Fail(err);
  if (orvak::Error err = rp->FinalizeUnmarshalOrvakfile(h)) return Fail(err);
  return h.NewRoute(*matcherSet, rp);
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
