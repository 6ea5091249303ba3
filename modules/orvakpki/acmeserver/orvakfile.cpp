// acme_server [<matcher>] {
//   ca <id>
//   lifetime <duration>
//   resolvers <addresses...>
//   challenges <names...>
//   allow_wildcard_names
//   sign_with_root
//   allow|deny {
//     domains <names...>
//     ip_ranges <ranges...>
//   }
// }
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "modules/orvakpki/acmeserver/acmeserver.h"
#include "modules/orvakpki/ca.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakpki::acmeserver {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;

Result<RuleSet> parseRuleSet(hc::Helper& h, std::string_view which) {
  RuleSet rs;
  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string line = h.Val();
    std::vector<std::string> args = h.RemainingArgs();
    if (args.empty()) return Fail(h.ArgErr());
    if (line == "domains") {
      rs.domains.insert(rs.domains.end(), args.begin(), args.end());
    } else if (line == "ip_ranges") {
      rs.ip_ranges.insert(rs.ip_ranges.end(), args.begin(), args.end());
    } else {
      return Fail(h.Errf("unrecognized '{}' subdirective: {}", which, line));
    }
  }
  return rs;
}

Result<std::vector<hc::ConfigValue>> parseACMEServer(hc::Helper h) {
  h.Next();  // the directive name
  auto matcher_set = h.ExtractMatcherSet();
  if (!matcher_set) return Fail(matcher_set.error());
  h.Next();  // the directive name again
  if (h.NextArg()) return Fail(h.ArgErr());

  auto handler = std::make_shared<Handler>();
  std::optional<hc::PKICAValue> ca_value;
  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string token = h.Val();
    if (token == "ca") {
      if (!h.NextArg()) return Fail(h.ArgErr());
      handler->ca = h.Val();
      if (h.NextArg()) return Fail(h.ArgErr());
      if (!ca_value) ca_value = hc::PKICAValue{.id = {}, .ca = std::make_shared<CA>()};
      ca_value->id = handler->ca;
    } else if (token == "lifetime") {
      if (!h.NextArg()) return Fail(h.ArgErr());
      auto d = ParseDuration(h.Val());
      if (!d) return Fail(d.error());
      if (h.NextArg()) return Fail(h.ArgErr());
      handler->lifetime = Duration(*d);
    } else if (token == "resolvers") {
      handler->resolvers = h.RemainingArgs();
      if (handler->resolvers.empty()) return Fail(h.Err("must specify at least one resolver address"));
    } else if (token == "challenges") {
      for (std::string& name : h.RemainingArgs()) handler->challenges.push_back(ACMEChallenge{std::move(name)});
    } else if (token == "allow_wildcard_names") {
      if (!handler->policy) handler->policy.emplace();
      handler->policy->allow_wildcard_names = true;
    } else if (token == "sign_with_root") {
      if (h.NextArg()) return Fail(h.ArgErr());
      handler->sign_with_root = true;
    } else if (token == "allow" || token == "deny") {
      auto rs = parseRuleSet(h, token);
      if (!rs) return Fail(rs.error());
      if (!handler->policy) handler->policy.emplace();
      (token == "allow" ? handler->policy->allow : handler->policy->deny) = std::move(*rs);
    } else {
      return Fail(h.Errf("unrecognized ACME server directive: {}", token));
    }
  }

  std::vector<hc::ConfigValue> out = h.NewRoute(*matcher_set, handler);
  if (ca_value) out.push_back(hc::ConfigValue{.Class = std::string(hc::kClassPKICA), .Value = std::move(*ca_value),
                                              .directive = {}});
  return out;
}

}  // namespace

void Register() {
  RegisterModule<Handler>();
  hc::RegisterDirective("acme_server", parseACMEServer);
}

}  // namespace orvak::modules::orvakpki::acmeserver
