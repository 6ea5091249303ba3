// The map directive:
//   map [<matcher>] <source> <destinations...> {
//     [~]<input> <outputs...>
//     default <defaults...>
//   }
#include <memory>
#include <string>
#include <vector>

#include "modules/orvakhttp/maphandler/maphandler.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakhttp::maphandler {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;

// A scalar without a value leaves the default json::Value, the same thing that an output of "-"
// gets.
json::Value scalarJSON(const orvakconfig::orvakfile::ScalarValue& v) {
  json::Value out;
  std::visit(
      [&](auto&& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (!std::is_same_v<S, std::monostate>) out = json::Value(s);
      },
      v);
  return out;
}

// Pattern syntax is not checked here; a bad pattern is reported when the handler is provisioned.
Result<std::shared_ptr<Module>> parseOrvakfile(hc::Helper h) {
  h.Next();  // the directive name
  auto handler = std::make_shared<Handler>();
  if (!h.NextArg()) return Fail(h.ArgErr());
  handler->Source = h.Val();

  handler->Destinations = h.RemainingArgs();
  if (handler->Destinations.empty()) return Fail(h.WrapErr(Errorf("missing destination argument(s)")));
  for (const std::string& dest : handler->Destinations) {
    if (std::string shorthand = hc::WasReplacedPlaceholderShorthand(dest); !shorthand.empty()) {
      return Fail(h.Errf("destination {} conflicts with a Orvakfile placeholder shorthand", shorthand));
    }
  }

  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    if (h.Val() == "default") {
      // Also catches a repeat when the first default line had no arguments, because the resize
      // below makes the list at least as long as the destinations, of which there is at least one.
      if (!handler->Defaults.empty()) return Fail(h.Err("defaults already defined"));
      handler->Defaults = h.RemainingArgs();
      // Missing defaults become empty strings. Extra ones are kept, so three defaults for two
      // destinations are refused later by Handler::Validate.
      handler->Defaults.resize(std::max(handler->Defaults.size(), handler->Destinations.size()));
      continue;
    }
    Mapping m;
    const std::string input = h.Val();
    if (input.starts_with('~')) {
      m.InputRegexp = input.substr(1);
    } else {
      m.Input = input;
    }
    while (h.NextArg()) {
      if (h.Val() == "-") {
        m.Outputs.emplace_back();
      } else {
        m.Outputs.push_back(scalarJSON(h.ScalarVal()));
      }
    }
    // Extra outputs are refused before the resize would drop them. Missing ones are filled in as
    // if "-" had been written, so "/a x" with two destinations sets the first and leaves the
    // second to later mappings or the defaults.
    if (m.Outputs.size() > handler->Destinations.size()) return Fail(h.Err("too many outputs"));
    m.Outputs.resize(handler->Destinations.size());
    handler->Mappings.push_back(std::move(m));
  }
  return std::shared_ptr<Module>(std::move(handler));
}

}  // namespace

void Register() { hc::RegisterHandlerModule<Handler>("map", parseOrvakfile); }

}  // namespace orvak::modules::orvakhttp::maphandler
