/*
 * Runs route lists written as JSON through loading, provisioning, compiling and serving, and
 * checks what ran and what came back. Small registered test modules stand in for real matchers and
 * handlers and leave marks in the request, which Trail reads back as one ordered list. The
 * compiled chain ends in a TestEnd, so a trailing "end" shows that the request passed through all
 * routes. The later tests cover error statuses, load order, the text forms of a route, metrics and
 * tracing, and matching done directly on the matcher sets.
 */
#include "modules/orvakhttp/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::ElementsAre;
using testing::FakeWriter;
using ::testing::HasSubstr;
using testing::NewRequest;
using testing::ProvisionedRoutes;
using testing::RunTask;
using ::testing::StartsWith;
using testing::TestEnd;
using testing::Trail;

class RoutesTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The routes name their modules by string, so
  // these must be registered before anything is provisioned.
  static void SetUpTestSuite() { testing::RegisterTestModules(); }
};

// `extra` is pasted in raw right after the tag, so it must be empty or start with a comma:
// Step("b", R"(,"fail":404)") gives {"handler":"test_step","tag":"b","fail":404}. Nothing is
// escaped, so a tag must not contain quotes.
std::string Step(std::string_view tag, std::string_view extra = "") {
  return fmt::format(R"({{"handler":"test_step","tag":"{}"{}}})", tag, extra);
}
// One whole matcher set, braces included: Path("/a") gives {"test_path":{"prefix":"/a"}}. Two of
// them side by side in `match` are therefore ORed, not ANDed.
std::string Path(std::string_view prefix) { return fmt::format(R"({{"test_path":{{"prefix":"{}"}}}})", prefix); }

// The set with two matchers shows their order. Loaded sets are maps sorted by name, so test_legacy
// is asked before test_path. For "/ac" the legacy prefix "/ab" fails first and test_path is never
// asked, which is why that trail is just "end" with no "?/a".
TEST_F(RoutesTest, CompiledListsRunMatchingRoutesInOrder) {
  struct Case {
    std::string name;
    std::string routes;
    std::string path;
    // "?" plus a prefix marks a test_path matcher that was asked, whether or not it matched; a
    // bare word is the tag of a step that ran. test_legacy leaves no mark. With sets /a and /b,
    // the path "/b" gives "?/a", "?/b", "x", "end".
    std::vector<std::string> trail;
    // True only where a terminal route matched and its handlers passed on. A handler that stops
    // the chain by itself, as with "next":false, also leaves out "end" but does not count as
    // unhandled.
    bool unhandled;
    std::string error;  // the text of the returned error, when one
  } cases[] = {
      {"no match member", fmt::format(R"([{{"handle":[{}]}}])", Step("a")), "/x", {"a", "end"}, false, ""},
      {"one empty matcher set",
       fmt::format(R"([{{"match":[{{}}],"handle":[{}]}}])", Step("a")),
       "/x",
       {"a", "end"},
       false,
       ""},
      {"empty match list", fmt::format(R"([{{"match":[],"handle":[{}]}}])", Step("a")), "/x", {"a", "end"}, false, ""},
      {"sets are ORed, the first match ends the evaluation",
       fmt::format(R"([{{"match":[{},{}],"handle":[{}]}}])", Path("/a"), Path("/b"), Step("x")),
       "/a",
       {"?/a", "x", "end"},
       false,
       ""},
      {"a later set matches",
       fmt::format(R"([{{"match":[{},{}],"handle":[{}]}}])", Path("/a"), Path("/b"), Step("x")),
       "/b",
       {"?/a", "?/b", "x", "end"},
       false,
       ""},
      {"no set matches",
       fmt::format(R"([{{"match":[{},{}],"handle":[{}]}}])", Path("/a"), Path("/b"), Step("x")),
       "/c",
       {"?/a", "?/b", "end"},
       false,
       ""},
      {"matchers of a set are ANDed",
       fmt::format(
           R"([{{"match":[{{"test_path":{{"prefix":"/a"}},"test_legacy":{{"prefix":"/ab"}}}}],"handle":[{}]}}])",
           Step("x")),
       "/ab",
       {"?/a", "x", "end"},
       false,
       ""},
      {"one matcher of the set fails",
       fmt::format(
           R"([{{"match":[{{"test_path":{{"prefix":"/a"}},"test_legacy":{{"prefix":"/ab"}}}}],"handle":[{}]}}])",
           Step("x")),
       "/ac",
       {"end"},
       false,
       ""},
      {"only the first matching route of a group runs",
       fmt::format(R"([{{"group":"g","handle":[{}]}},{{"group":"g","handle":[{}]}},{{"handle":[{}]}}])", Step("a"),
                   Step("b"), Step("c")),
       "/",
       {"a", "c", "end"},
       false,
       ""},
      {"a group member that does not match leaves the group open",
       fmt::format(R"([{{"group":"g","match":[{}],"handle":[{}]}},{{"group":"g","handle":[{}]}}])", Path("/none"),
                   Step("a"), Step("b")),
       "/",
       {"?/none", "b", "end"},
       false,
       ""},
      {"handlers pass on to the next route",
       fmt::format(R"([{{"handle":[{},{}]}},{{"handle":[{}]}}])", Step("a"), Step("b"), Step("c")),
       "/",
       {"a", "b", "c", "end"},
       false,
       ""},
      {"a handler that does not call next ends the chain",
       fmt::format(R"([{{"handle":[{}]}},{{"handle":[{}]}}])", Step("a", R"(,"next":false)"), Step("c")),
       "/",
       {"a"},
       false,
       ""},
      {"a terminal route ends in the unhandled handler",
       fmt::format(R"([{{"terminal":true,"handle":[{}]}},{{"handle":[{}]}}])", Step("a"), Step("b")),
       "/",
       {"a"},
       true,
       ""},
      {"a terminal route without handlers",
       fmt::format(R"([{{"terminal":true}},{{"handle":[{}]}}])", Step("b")),
       "/",
       {},
       true,
       ""},
      {"a terminal route that does not match",
       fmt::format(R"([{{"terminal":true,"match":[{}]}},{{"handle":[{}]}}])", Path("/none"), Step("b")),
       "/",
       {"?/none", "b", "end"},
       false,
       ""},
      {"a matcher error stops the evaluation and the request",
       fmt::format(
           R"([{{"match":[{{"test_path":{{"prefix":"/","error":"denied"}}}},{}],"handle":[{}]}},{{"handle":[{}]}}])",
           Path("/x"), Step("a"), Step("b")),
       "/x",
       {"?/"},
       false,
       "denied"},
      {"an old-style matcher's error",
       fmt::format(R"([{{"match":[{{"test_legacy":{{"error":"old bad"}}}}],"handle":[{}]}},{{"handle":[{}]}}])",
                   Step("a"), Step("b")),
       "/",
       {},
       false,
       "old bad"},
      {"a handler error travels back",
       fmt::format(R"([{{"handle":[{},{}]}},{{"handle":[{}]}}])", Step("a"), Step("b", R"(,"fail":404)"), Step("c")),
       "/",
       {"a", "b"},
       false,
       "b failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteList routes = ProvisionedRoutes(c.routes);
    // Compile(Handler&) only refers to `end`, so it is declared before the chain and destroyed
    // after it.
    TestEnd end;
    std::shared_ptr<Handler> chain = routes.Compile(end);
    // A new request for each case, because the trail and the variables checked below belong to the
    // request.
    http::Request r = NewRequest(c.path);
    FakeWriter w;
    orvak::Error err = RunTask(chain->ServeHTTP(w, r));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
    EXPECT_EQ(Trail(r), c.trail);
    // When nothing went unhandled the variable must be unset, not false: the default ReplacerValue
    // is the nil value.
    EXPECT_EQ(GetVar(r.ctx, "unhandled"), c.unhandled ? ReplacerValue(true) : ReplacerValue());
    // An old-style matcher reports its error through this variable. The chain has to turn it into
    // the returned error and clear it, or a later reader would take it for a new failure.
    EXPECT_TRUE(GetVar(r.ctx, "matchers.error").IsNil()) << "matchers.error left behind";
  }
}

// "/m" stops at the first route's matcher error and must give 403. "/other" does not match that
// route, goes on to step b and must give the 502 set by its "fail". Both have to arrive as a
// HandlerError, not as plain text.
TEST_F(RoutesTest, ErrorsKeepTheirStatusThroughTheChain) {
  RouteList routes = ProvisionedRoutes(
      fmt::format(R"([{{"match":[{{"test_path":{{"prefix":"/m","error":"denied"}}}}]}},{{"handle":[{}]}}])",
                  Step("b", R"(,"fail":502)")));
  TestEnd end;
  auto chain = routes.Compile(end);
  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/m", 403}, {"/other", 502}};
  for (const Case& c : cases) {
    http::Request r = NewRequest(c.path);
    FakeWriter w;
    orvak::Error err = RunTask(chain->ServeHTTP(w, r));
    const HandlerError* he = AsHandlerError(err);
    ASSERT_NE(he, nullptr) << c.path << ": " << err;
    EXPECT_EQ(he->StatusCode, c.status) << c.path;
    EXPECT_EQ(he->ID.size(), 9u);
  }
}

// With an error attached to the request, the end of a terminal route answers with that error's
// status: 404 from the HandlerError, 500 for a plain error that carries none. The answer counts as
// success, so no error is returned.
TEST_F(RoutesTest, TerminalRoutesInErrorRoutesEndWithTheErrorStatus) {
  RouteList routes = ProvisionedRoutes(R"([{"terminal":true}])");
  TestEnd end;
  auto chain = routes.Compile(end);
  struct Case {
    orvak::Error attached;
    int want;
  } cases[] = {
      {HandlerError({}, 404), 404},
      {orvak::Error::New("plain"), 500},
  };
  for (const Case& c : cases) {
    http::Request r = NewRequest();
    // This value is all that makes the request one of error handling here, so it has to be set
    // before the chain runs.
    r.SetValue(std::string(ErrorCtxKey), c.attached);
    FakeWriter w;
    EXPECT_FALSE(RunTask(chain->ServeHTTP(w, r)));
    // Comparing the whole list also proves that the status is written exactly once.
    EXPECT_EQ(w.Statuses(), std::vector<int>{c.want});
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(end.calls, 0);
  }
}

// The second case proves the order: route 0 has a bad handler, yet the error names the bad matcher
// of route 1, so matchers of all routes load before the first handler. Route numbers count from
// zero.
TEST_F(RoutesTest, ProvisioningLoadsEveryMatcherBeforeAnyHandlerAndNamesTheRoute) {
  struct Case {
    std::string routes;
    std::string want_prefix;
  } cases[] = {
      {R"([{"handle":[{"handler":"test_step"}]},{},{"match":[{"no_such_matcher":{}}]}])",
       "route 2: loading matcher modules: "},
      {R"([{"handle":[{"handler":"no_such_handler"}]},{"match":[{"no_such_matcher":{}}]}])",
       "route 1: loading matcher modules: "},
      {R"([{"handle":[{"handler":"no_such_handler"}]}])", "route 0: loading handler modules: "},
      {R"([{"handle":[{"handler":"test_step"},{"handler":"test_not_handler"}]}])",
       "route 0: loading handler modules: module http.handlers.test_not_handler is not a MiddlewareHandler"},
      {R"([{"match":[{"test_neither":{}}]}])",
       "route 0: decoded module is not a RequestMatcher or RequestMatcherWithError: "
       "orvakhttp::testing::TestNotAMatcher"},
  };
  for (const Case& c : cases) {
    RouteList routes;
    // Unknown module names pass here, since parsing keeps the configurations raw; they are looked
    // up only by Provision.
    ASSERT_FALSE(routes.UnmarshalJSON(c.routes));
    Context ctx;
    orvak::Error err = routes.Provision(ctx);
    EXPECT_THAT(err.message(), StartsWith(c.want_prefix)) << c.routes;
  }
  // Unknown members of a route are refused.
  RouteList bad;
  EXPECT_TRUE(bad.UnmarshalJSON(R"([{"handlers":[]}])"));
}

TEST_F(RoutesTest, ProvisionedRoutesDescribeThemselves) {
  // Written without spaces and in the order the encoder uses, because the encoded form is compared
  // with it character by character below.
  const std::string raw =
      R"([{"group":"g","match":[{"test_path":{"prefix":"/a"}}],"handle":[{"handler":"test_step","tag":"t"}],"terminal":true}])";
  RouteList routes;
  ASSERT_FALSE(routes.UnmarshalJSON(raw));
  // The text and JSON forms are taken before Provision, which empties the `match` and `handle`
  // they are built from.
  EXPECT_EQ(
      routes[0].String(),
      R"({Group:"g" MatcherSetsRaw:[map[test_path:{"prefix":"/a"}]] HandlersRaw:[ {"handler":"test_step","tag":"t"}] Terminal:true})");
  auto encoded = json::Marshal(routes);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, raw);

  Context ctx;
  ASSERT_FALSE(routes.Provision(ctx));
  Route& route = routes[0];
  EXPECT_TRUE(route.match.empty());
  EXPECT_TRUE(route.handle.empty());
  EXPECT_EQ(route.MatcherSets.String(), "[ orvakhttp::testing::TestPathMatcher]");
  EXPECT_EQ(route.HandlerName(), "test_step");
  EXPECT_FALSE(route.Empty());

  EXPECT_TRUE(Route().Empty());
  // A group name alone is enough to make a route count as not empty.
  Route grouped;
  grouped.group = "g";
  EXPECT_FALSE(grouped.Empty());
}

TEST_F(RoutesTest, MetricsWrapMatchingRoutesAndTheServerTracesEachHandler) {
  // Notes the name given for each wrapped route and then runs the route. ServeRoute is const,
  // hence the mutable list. Without the call to chain.ServeHTTP the route's handlers and
  // everything behind them would not run.
  struct Recording final : RouteMetrics {
    Task<orvak::Error> ServeRoute(std::string_view handler_name, http::ResponseWriter& w, http::Request& r,
                                  Handler& chain) const override {
      names.push_back(std::string(handler_name));
      co_return co_await chain.ServeHTTP(w, r);
    }
    mutable std::vector<std::string> names;
  };
  auto metrics = std::make_shared<Recording>();
  RouteList routes;
  ASSERT_FALSE(routes.UnmarshalJSON(fmt::format(R"([{{"match":[{}],"handle":[{},{}]}},{{"handle":[{}]}}])", Path("/a"),
                                                Step("a"), Step("b"), Step("c"))));
  Context ctx;
  // Done in two steps because RouteList::Provision takes no metrics. Matchers come first, as they
  // do there.
  ASSERT_FALSE(routes.ProvisionMatchers(ctx));
  ASSERT_FALSE(routes.ProvisionHandlers(ctx, metrics));

  // The request refers to the server by pointer, so the server is declared first and outlives it.
  testing::TestServer server;
  TestEnd end;
  auto chain = routes.Compile(end);
  http::Request r = NewRequest("/a", &server);
  FakeWriter w;
  ASSERT_FALSE(RunTask(chain->ServeHTTP(w, r)));
  EXPECT_THAT(Trail(r), ElementsAre("?/a", "a", "b", "c", "end"));
  // Metrics count routes, tracing counts handlers: two matching routes give two names, the first
  // route's two steps sharing one, while the three steps give three trace calls.
  EXPECT_THAT(metrics->names, ElementsAre("test_step", "test_step"));
  EXPECT_EQ(server.traced, 3);

  // A route that does not match costs no instrumentation.
  metrics->names.clear();
  // The same chain serves a second request. "/b" fails the first route's matcher, so only the
  // second route adds a name.
  http::Request other = NewRequest("/b", &server);
  ASSERT_FALSE(RunTask(chain->ServeHTTP(w, other)));
  EXPECT_THAT(metrics->names, ElementsAre("test_step"));
}

// Calls the sets directly, with no chain around them. AnyMatch has no way to return an error, so
// it leaves it in the variable for the caller, whereas MatcherSet::Match only answers false.
TEST_F(RoutesTest, ErrorlessMatchingStoresTheError) {
  RouteList routes = ProvisionedRoutes(R"([{"match":[{"test_path":{"prefix":"/","error":"denied"}}]}])");
  http::Request r = NewRequest("/x");
  EXPECT_FALSE(routes[0].MatcherSets.AnyMatch(r));
  // Kept in a named value because Get hands out a pointer, which is used again on the next lines.
  const ReplacerValue stored = GetVar(r.ctx, "matchers.error");
  ASSERT_NE(stored.Get<orvak::Error>(), nullptr);
  EXPECT_THAT(stored.Get<orvak::Error>()->message(), HasSubstr("denied"));
  EXPECT_FALSE(routes[0].MatcherSets[0].Match(r));

  // A single route compiled alone.
  RouteList one = ProvisionedRoutes(fmt::format(R"([{{"handle":[{}]}}])", Step("solo")));
  TestEnd end;
  auto chain = one[0].Compile(end);
  http::Request q = NewRequest();
  FakeWriter w;
  ASSERT_FALSE(RunTask(chain->ServeHTTP(w, q)));
  EXPECT_THAT(Trail(q), ElementsAre("solo", "end"));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
