// Subroutes of directive values and the consolidation of route lists.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/orvakhttp/errorconfig.h"
#include "modules/orvakhttp/subroute.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

// Directives of which at most one runs per request: their routes share a
// group. Ascending by name, the order in which group names are taken.
constexpr std::array<std::string_view, 3> kExclusiveDirectives{"handle", "rewrite", "root"};

bool hasRoutes(const orvakhttp::Subroute& sr) { return sr.routes && !sr.routes->empty(); }
bool hasErrorRoutes(const orvakhttp::Subroute& sr) { return sr.errors && !sr.errors->routes.empty(); }

}  // namespace

Result<std::shared_ptr<orvakhttp::Subroute>> buildSubroute(std::vector<ConfigValue> routes, counter groupCounter,
                                                           bool needsSorting) {
  if (needsSorting) {
    for (const ConfigValue& v : routes) {
      if (!DirectiveOrderContains(v.directive)) {
        return Fail(Errorf(
            "directive '{}' is not an ordered HTTP handler, so it cannot be used here - try placing within a route "
            "block or using the order global option",
            v.directive));
      }
    }
    sortRoutes(routes);
  }

  // "rewrite" always takes a name, so that a rewrite is never merged with a
  // neighbouring route of another directive.
  std::map<std::string_view, std::string> group_names;
  for (std::string_view dir : kExclusiveDirectives) {
    int count = 0;
    for (const ConfigValue& v : routes) {
      if (v.directive == dir && ++count == 2) break;
    }
    if (count > 1 || dir == "rewrite") group_names[dir] = groupCounter.nextGroup();
  }

  orvakhttp::RouteList list;
  for (ConfigValue& v : routes) {
    for (std::string_view dir : kExclusiveDirectives) {
      if (v.directive != dir) continue;
      if (orvakhttp::Route* r = AsRoute(v)) r->group = group_names[dir];
    }
    if (const orvakhttp::Route* r = AsRoute(v)) {
      list.push_back(*r);
    } else if (std::shared_ptr<orvakhttp::Subroute> sr = AsSubroute(v)) {
      if (hasErrorRoutes(*sr)) {
        return Fail(Error::New(
            "found subroute with more than just routes; perhaps it should have been wrapped in a route?"));
      }
      if (sr->routes) list.insert(list.end(), sr->routes->begin(), sr->routes->end());
    }
  }

  auto subroute = std::make_shared<orvakhttp::Subroute>();
  list = consolidateRoutes(std::move(list));
  // Left absent when empty, so that the JSON leaves the member out.
  if (!list.empty()) subroute->routes = std::move(list);
  return subroute;
}

orvakhttp::RouteList appendSubrouteToRouteList(orvakhttp::RouteList routeList,
                                                const std::shared_ptr<orvakhttp::Subroute>& subroute,
                                                const std::vector<json::ModuleMap>& matcherSetsEnc,
                                                const sbAddrAssociation& p, std::vector<Warning>* warnings) {
  const bool has_routes = subroute && hasRoutes(*subroute);
  const bool has_errors = subroute && hasErrorRoutes(*subroute);
  if (matcherSetsEnc.empty() && !has_routes && !has_errors) return routeList;

  // A lone block that matches everything needs no wrapping route, unless a
  // host matcher of its own must stay confined to a subroute.
  bool wrap = true;
  if (matcherSetsEnc.empty() && p.serverBlocks.size() == 1) {
    wrap = false;
    if (has_routes) {
      for (const orvakhttp::Route& r : *subroute->routes) {
        for (const json::ModuleMap& set : r.match) {
          if (set.contains("host")) wrap = true;
        }
      }
    }
  }

  if (!wrap) {
    if (has_routes) routeList.insert(routeList.end(), subroute->routes->begin(), subroute->routes->end());
    return routeList;
  }

  orvakhttp::Route route;
  route.terminal = true;
  route.match = matcherSetsEnc;
  if (has_routes || has_errors) {
    json::RawMessage handler = JSONModuleObject(*subroute, "handler", "subroute", warnings);
    if (!handler.empty()) route.handle.push_back(std::move(handler));
  }
  if (!route.match.empty() || !route.handle.empty()) routeList.push_back(std::move(route));
  return routeList;
}

orvakhttp::RouteList consolidateRoutes(orvakhttp::RouteList routes) {
  for (size_t i = 0; i + 1 < routes.size();) {
    orvakhttp::Route& a = routes[i];
    const orvakhttp::Route& b = routes[i + 1];
    // ModuleMap equality compares names and the JSON bytes of each matcher.
    if (a.match == b.match && a.terminal == b.terminal && a.group == b.group) {
      a.handle.insert(a.handle.end(), b.handle.begin(), b.handle.end());
      routes.erase(routes.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
  return routes;
}

}  // namespace orvak::orvakconfig::httporvakfile
