// intercept [<matcher>] {
//   @<name> [<status or header conditions>]
//   replace_status [@<name>] <status_code>
//   handle_response [@<name>] { <directives> }
// }
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "modules/orvakhttp/intercept/intercept.h"
#include "modules/orvakhttp/subroute.h"

namespace orvak::modules::orvakhttp::intercept {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using orvakconfig::orvakfile::Dispenser;

// The matcher named by `arg` ("@name"), or an error located at `d`.
Result<ResponseMatcher> namedMatcher(const Dispenser& d, const std::map<std::string, ResponseMatcher>& matchers,
                                     const std::string& arg) {
  if (!arg.starts_with('@')) return Fail(d.Errf("must use a named response matcher, starting with '@'"));
  auto it = matchers.find(arg);
  if (it == matchers.end()) return Fail(d.Errf("no named response matcher defined with name '{}'", arg.substr(1)));
  return it->second;
}

Result<std::shared_ptr<Module>> parseOrvakfile(hc::Helper h) {
  auto ic = std::make_shared<Intercept>();
  if (orvak::Error err = ic->UnmarshalOrvakfile(h.D())) return Fail(err);
  if (orvak::Error err = ic->FinalizeUnmarshalOrvakfile(h)) return Fail(err);
  return std::shared_ptr<Module>(std::move(ic));
}

}  // namespace

orvak::Error Intercept::UnmarshalOrvakfile(Dispenser& d) {
  responseMatchers.clear();
  d.Next();  // the directive name
  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string token = d.Val();
    if (token.starts_with('@')) {
      Dispenser seg = d.NewFromNextSegment();
      if (orvak::Error err = ParseNamedResponseMatcher(seg, responseMatchers)) return err;
    } else if (token == "handle_response") {
      handleResponseSegments.push_back(d.NewFromNextSegment());
    } else if (token == "replace_status") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1 && args.size() != 2) {
        return d.Errf("must have one or two arguments: an optional response matcher, and a status code");
      }
      ResponseHandler rh;
      if (args.size() == 2) {
        Result<ResponseMatcher> m = namedMatcher(d, responseMatchers, args[0]);
        if (!m) return m.error();
        rh.match = std::move(*m);
      }
      rh.status_code = args.back();
      if (d.NextBlock(d.Nesting())) {
        return d.Err("cannot define routes for 'replace_status', use 'handle_response' instead.");
      }
      HandleResponse.push_back(std::move(rh));
    } else {
      return d.Errf("unrecognized subdirective {}", token);
    }
  }
  return {};
}

orvak::Error Intercept::FinalizeUnmarshalOrvakfile(const hc::Helper& h) {
  for (Dispenser& seg : handleResponseSegments) {
    seg.Next();  // handle_response
    const std::vector<std::string> args = seg.RemainingArgs();
    if (args.size() == 2) {
      return seg.Err(
          "configuring 'handle_response' for status code replacement is no longer supported. Use 'replace_status' "
          "instead.");
    }
    if (args.size() > 2) return seg.Errf("too many arguments for 'handle_response': [{}]", fmt::join(args, " "));
    ResponseHandler rh;
    if (args.size() == 1) {
      Result<ResponseMatcher> m = namedMatcher(seg, responseMatchers, args[0]);
      if (!m) return m.error();
      rh.match = std::move(*m);
      // The block parser takes no arguments: the matcher is ours.
      seg.Reset();
      seg.Next();
      seg.NextArg();
      seg.Delete();
    }
    seg.Reset();
    hc::Helper sub = h.WithDispenser(std::move(seg));
    Result<std::shared_ptr<Subroute>> sr = hc::ParseSegmentAsSubroute(sub);
    if (!sr) return sr.error();
    if (!*sr) return sub.Err("segment was not parsed as a subroute");
    rh.routes = (*sr)->routes ? std::move(*(*sr)->routes) : RouteList{};
    HandleResponse.push_back(std::move(rh));
  }
  // Entries without a matcher are the fallback, whatever their place.
  std::stable_partition(HandleResponse.begin(), HandleResponse.end(),
                        [](const ResponseHandler& rh) { return rh.match.has_value(); });
  responseMatchers.clear();
  handleResponseSegments.clear();
  return {};
}

void Register() { hc::RegisterHandlerModule<Intercept>("intercept", parseOrvakfile); }

}  // namespace orvak::modules::orvakhttp::intercept
