/*
 * Checks how directive values become a route list, by comparing the marshalled JSON with literal
 * text. Small helpers build routes whose handler name serves as a tag, so the expected JSON shows
 * which routes were merged and in what order. The tests go from building a subroute, with its
 * grouping, sorting and flattening, to merging neighbouring routes and finally to adding a
 * subroute to an existing list. Since whole strings are compared, the order of JSON members
 * matters too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/subroute.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

// A route whose one handler is named by `tag`, matching `path` when given.
orvakhttp::Route R(std::string tag, std::string path = "", std::string group = "") {
  orvakhttp::Route r;
  // An empty path leaves the match list empty, which is how the cases get a route without a
  // matcher.
  if (!path.empty()) r.match.push_back(json::ModuleMap{{"path", json::RawMessage{"[\"" + path + "\"]"}}});
  // The tag goes into the JSON unescaped, so it must not contain quotes or backslashes.
  r.handle.push_back(json::RawMessage{R"({"handler":")" + tag + R"("})"});
  r.group = std::move(group);
  return r;
}

// The directive name is set apart from the route, because sorting and grouping go by that name and
// not by the handler.
ConfigValue V(std::string directive, orvakhttp::Route r) {
  return ConfigValue{.Class = "route", .Value = std::move(r), .directive = std::move(directive)};
}

// Dereferences the result without a check, so it is meant for routes that are known to marshal.
std::string JSON(const orvakhttp::RouteList& routes) { return *json::Marshal(routes); }

TEST(BuildSubroute, GroupsAndMerges) {
  struct Case {
    std::string name;
    std::vector<ConfigValue> values;
    std::string routes;
    // Names drawn from the counter, not groups seen in the JSON. It is at least 1, because
    // "rewrite" draws a name even when no rewrite is present.
    int groups_taken;
  };
  std::vector<Case> cases;
  // A single handle draws no name, so the count of 1 comes from "rewrite" alone.
  cases.push_back({"one handle has no group", {V("handle", R("a"))}, R"([{"handle":[{"handler":"a"}]}])", 1});
  // Names are drawn in the order handle, rewrite, root: the two handles get group0 and "rewrite"
  // takes group1 unused, hence 2.
  cases.push_back({"two handles share a group",
                   {V("handle", R("a", "/a")), V("handle", R("b", "/b"))},
                   R"([{"group":"group0","match":[{"path":["/a"]}],"handle":[{"handler":"a"}]},)"
                   R"({"group":"group0","match":[{"path":["/b"]}],"handle":[{"handler":"b"}]}])",
                   2});
  // Both routes have the same matcher, so only the group name on the rewrite keeps them apart.
  cases.push_back({"rewrite is never merged with another directive",
                   {V("rewrite", R("rw", "/x")), V("respond", R("resp", "/x"))},
                   R"([{"group":"group0","match":[{"path":["/x"]}],"handle":[{"handler":"rw"}]},)"
                   R"({"match":[{"path":["/x"]}],"handle":[{"handler":"resp"}]}])",
                   1});
  // Here the group is equal as well, so the second handler moves into the first route.
  cases.push_back({"two rewrites with one matcher merge",
                   {V("rewrite", R("r1", "/x")), V("rewrite", R("r2", "/x"))},
                   R"([{"group":"group0","match":[{"path":["/x"]}],"handle":[{"handler":"r1"},{"handler":"r2"}]}])",
                   1});
  // Sorting puts both headers ahead of respond, which makes them neighbours; h1 stays before h2.
  cases.push_back({"sorted by the directive order, equal headers merged",
                   {V("respond", R("resp")), V("header", R("h1", "/p")), V("header", R("h2", "/p"))},
                   R"([{"match":[{"path":["/p"]}],"handle":[{"handler":"h1"},{"handler":"h2"}]},)"
                   R"({"handle":[{"handler":"resp"}]}])",
                   1});
  cases.push_back({"handle and handle_path share a group",
                   // handle_path values carry the directive name handle
                   {V("handle", R("hp", "/a*")), V("handle", R("h"))},
                   R"([{"group":"group0","match":[{"path":["/a*"]}],"handle":[{"handler":"hp"}]},)"
                   R"({"group":"group0","handle":[{"handler":"h"}]}])",
                   2});
  for (Case& c : cases) {
    // A fresh counter for each case makes the names start at group0 again.
    counter groups;
    // The counter is passed by value, yet the count is read from `groups` afterwards: copies share
    // the number behind `n`.
    auto sr = buildSubroute(std::move(c.values), groups, true);
    ASSERT_TRUE(sr) << c.name << ": " << sr.error();
    ASSERT_TRUE((*sr)->routes) << c.name;
    EXPECT_EQ(JSON(*(*sr)->routes), c.routes) << c.name;
    EXPECT_EQ(*groups.n, c.groups_taken) << c.name;
    EXPECT_FALSE((*sr)->errors) << c.name;
  }
}

TEST(BuildSubroute, FlattensSubroutesAndKeepsWrittenOrderUnsorted) {
  auto inner = std::make_shared<orvakhttp::Subroute>();
  // in1 has no matcher, so once flattened it can merge with the route before it, while in2 must
  // stay separate.
  inner->routes = orvakhttp::RouteList{R("in1"), R("in2", "/x")};
  std::vector<ConfigValue> vals = {V("respond", R("first")),
                                   ConfigValue{.Class = "route", .Value = inner, .directive = "route"},
                                   ConfigValue{.Class = "bind", .Value = 1, .directive = "bind"},
                                   V("not_ordered", R("last"))};
  // Without sorting, the unordered directive names are accepted. The bind value holds neither a
  // route nor a subroute, so it adds nothing to the list.
  auto sr = buildSubroute(vals, counter{}, false);
  ASSERT_TRUE(sr) << sr.error();
  EXPECT_EQ(JSON(*(*sr)->routes), R"([{"handle":[{"handler":"first"},{"handler":"in1"}]},)"
                                  R"({"match":[{"path":["/x"]}],"handle":[{"handler":"in2"}]},)"
                                  R"({"handle":[{"handler":"last"}]}])");

  // The values are checked in written order before any sorting, so the error names bind, the first
  // unordered one, and not "not_ordered".
  auto sorted = buildSubroute(vals, counter{}, true);
  ASSERT_FALSE(sorted);
  EXPECT_EQ(sorted.error().message(),
            "directive 'bind' is not an ordered HTTP handler, so it cannot be used here - try placing within a route "
            "block or using the order global option");

  // No values is not an error: the subroute exists, but its routes stay unset and the JSON is an
  // empty object.
  auto empty = buildSubroute({}, counter{}, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*json::Marshal(**empty), "{}");

  // `vals` holds a pointer to this same object, so the change reaches the next call without
  // rebuilding the list.
  inner->errors = orvakhttp::HTTPErrorConfig{.routes = {R("err")}};
  auto faulty = buildSubroute(vals, counter{}, false);
  ASSERT_FALSE(faulty);
  EXPECT_EQ(faulty.error().message(),
            "found subroute with more than just routes; perhaps it should have been wrapped in a route?");
}

TEST(ConsolidateRoutes, MergesOnlyEquivalentNeighbours) {
  // Differs from the "/a" routes before it in the terminal flag, which alone must prevent a merge.
  orvakhttp::Route terminal = R("t", "/a");
  terminal.terminal = true;
  // Three equal routes in a row check that a merged route is compared again with its new
  // neighbour. a4 equals them too but stands apart, and joining it would move its handler ahead of
  // the routes between.
  orvakhttp::RouteList routes = {R("a1", "/a"), R("a2", "/a"), R("a3", "/a"), terminal, R("b", "/b"),
                                 R("g", "/b", "group0"), R("n1"), R("n2"), R("a4", "/a")};
  EXPECT_EQ(JSON(consolidateRoutes(routes)),
            R"([{"match":[{"path":["/a"]}],"handle":[{"handler":"a1"},{"handler":"a2"},{"handler":"a3"}]},)"
            R"({"match":[{"path":["/a"]}],"handle":[{"handler":"t"}],"terminal":true},)"
            R"({"match":[{"path":["/b"]}],"handle":[{"handler":"b"}]},)"
            R"({"group":"group0","match":[{"path":["/b"]}],"handle":[{"handler":"g"}]},)"
            R"({"handle":[{"handler":"n1"},{"handler":"n2"}]},)"
            R"({"match":[{"path":["/a"]}],"handle":[{"handler":"a4"}]}])");
}

TEST(AppendSubrouteToRouteList, WrapsWhenSitesMustBeTold) {
  const json::ModuleMap host_set{{"host", json::RawMessage{R"(["h"])"}}};
  // The site itself has no matcher in the case using this route, so the host matcher inside is
  // what forces the wrapping.
  orvakhttp::Route host_inside = R("in");
  host_inside.match.push_back(host_set);

  auto with = [](orvakhttp::RouteList routes) {
    auto sr = std::make_shared<orvakhttp::Subroute>();
    // An empty list leaves the routes unset, as buildSubroute() does.
    if (!routes.empty()) sr->routes = std::move(routes);
    return sr;
  };
  sbAddrAssociation one;
  one.serverBlocks.push_back(std::make_shared<serverBlock>());
  // The copy starts with one server block and gets a second, and that number alone decides whether
  // a site without matchers may skip the wrapping route.
  sbAddrAssociation two = one;
  two.serverBlocks.push_back(std::make_shared<serverBlock>());

  struct Case {
    std::string name;
    std::shared_ptr<orvakhttp::Subroute> sr;
    std::vector<json::ModuleMap> site;
    const sbAddrAssociation* p;
    std::string out;
  };
  // Every expected list starts with "prev", which shows that existing routes are kept in front. In
  // the last case there is no handler, yet the route is still added, since its host matcher and
  // terminal flag end the routing for that site.
  const Case cases[] = {
      {"nothing to add", with({}), {}, &one, R"([{"handle":[{"handler":"prev"}]}])"},
      {"lone catch-all site added directly", with({R("a"), R("b", "/b")}), {}, &one,
       R"([{"handle":[{"handler":"prev"}]},{"handle":[{"handler":"a"}]},)"
       R"({"match":[{"path":["/b"]}],"handle":[{"handler":"b"}]}])"},
      {"host matcher inside stays in a subroute", with({host_inside}), {}, &one,
       R"([{"handle":[{"handler":"prev"}]},{"handle":[{"handler":"subroute","routes":)"
       // the subroute's members come out sorted by name
       R"([{"handle":[{"handler":"in"}],"match":[{"host":["h"]}]}]}],"terminal":true}])"},
      {"shared listener wraps", with({R("a")}), {}, &two,
       R"([{"handle":[{"handler":"prev"}]},{"handle":[{"handler":"subroute","routes":)"
       R"([{"handle":[{"handler":"a"}]}]}],"terminal":true}])"},
      {"site host wraps", with({R("a")}), {host_set}, &one,
       R"([{"handle":[{"handler":"prev"}]},{"match":[{"host":["h"]}],"handle":[{"handler":"subroute","routes":)"
       R"([{"handle":[{"handler":"a"}]}]}],"terminal":true}])"},
      {"site host without routes still stops there", with({}), {host_set}, &one,
       R"([{"handle":[{"handler":"prev"}]},{"match":[{"host":["h"]}],"terminal":true}])"},
  };
  for (const Case& c : cases) {
    std::vector<Warning> warnings;
    orvakhttp::RouteList got = appendSubrouteToRouteList({R("prev")}, c.sr, c.site, *c.p, &warnings);
    EXPECT_EQ(JSON(got), c.out) << c.name;
    EXPECT_THAT(warnings, ::testing::IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
