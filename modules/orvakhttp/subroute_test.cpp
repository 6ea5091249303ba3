#include "modules/orvakhttp/subroute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"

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

class SubrouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Register();
    testing::RegisterTestModules();
  }
};

std::string Step(std::string_view tag, std::string_view extra = "") {
  return fmt::format(R"({{"handler":"test_step","tag":"{}"{}}})", tag, extra);
}

std::shared_ptr<Subroute> LoadSubroute(std::string_view json_text) {
  Context ctx;
  auto mod = ctx.LoadModuleByID("http.handlers.subroute", json_text);
  EXPECT_TRUE(mod) << mod.error();
  return mod ? std::dynamic_pointer_cast<Subroute>(*mod) : nullptr;
}

TEST_F(SubrouteTest, ServesItsRoutesAndItsErrorRoutes) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> trail;
    int end_calls;
    std::vector<int> statuses;
    std::string error;  // a substring of the returned error, when one
  } cases[] = {
      {"a route that does not match calls next once",
       R"({"routes":[{"match":[{"test_path":{"prefix":"/none"}}],"handle":[{"handler":"test_step","tag":"a"}]}]})",
       {"?/none", "end"},
       1,
       {},
       ""},
      {"no routes member", R"({})", {"end"}, 1, {}, ""},
      {"a terminal error route without handlers answers the status",
       fmt::format(R"({{"routes":[{{"handle":[{}]}}],"errors":{{"routes":[{{"terminal":true}}]}}}})",
                   Step("a", R"(,"fail":404)")),
       {"a"},
       0,
       {404},
       ""},
      {"error routes that neither end nor write go on to next with the error",
       fmt::format(R"({{"routes":[{{"handle":[{}]}}],"errors":{{"routes":[{{"handle":[{}]}}]}}}})",
                   Step("a", R"(,"fail":502)"), Step("e")),
       {"a", "e", "end+err"},
       1,
       {},
       ""},
      {"without error routes the error goes back unchanged",
       fmt::format(R"({{"routes":[{{"handle":[{}]}}]}})", Step("a", R"(,"fail":404)")),
       {"a"},
       0,
       {},
       "a failed"},
      {"an error of the error routes goes back",
       fmt::format(R"({{"routes":[{{"handle":[{}]}}],"errors":{{"routes":[{{"handle":[{}]}}]}}}})",
                   Step("a", R"(,"fail_plain":true)"), Step("e", R"(,"fail":500)")),
       {"a", "e"},
       0,
       {},
       "e failed"},
      {"error placeholders reach the error routes",
       fmt::format(
           R"({{"routes":[{{"handle":[{}]}}],"errors":{{"routes":[{{"handle":[{{"handler":"static_response","body":"{{http.error.status_code}} {{http.error.message}}"}}]}}]}}}})",
           Step("a", R"(,"fail":404)")),
       {"a"},
       0,
       {404},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = LoadSubroute(c.config);
    ASSERT_TRUE(sub);
    http::Request r = NewRequest("/x");
    FakeWriter w;
    TestEnd end;
    orvak::Error err = RunTask(sub->ServeHTTP(w, r, end));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
    EXPECT_EQ(Trail(r), c.trail);
    EXPECT_EQ(end.calls, c.end_calls);
    EXPECT_EQ(w.Statuses(), c.statuses);
    // The enclosing chain gets the request back without the error.
    EXPECT_EQ(r.ctx.Get<orvak::Error>(ErrorCtxKey), nullptr);
  }

  auto placeholders = LoadSubroute(cases[6].config);
  http::Request r = NewRequest("/x");
  FakeWriter w;
  TestEnd end;
  ASSERT_FALSE(RunTask(placeholders->ServeHTTP(w, r, end)));
  EXPECT_EQ(w.body, "404 a failed");
}

TEST_F(SubrouteTest, GroupsAndTerminalRoutesReachAcrossTheSubroute) {
  struct Case {
    std::string name;
    std::string routes;
    std::vector<std::string> trail;
    bool unhandled;
  } cases[] = {
      {"a group entered inside excludes the same group outside",
       fmt::format(R"([{{"handle":[{{"handler":"subroute","routes":[{{"group":"g","handle":[{}]}}]}}]}},
                       {{"group":"g","handle":[{}]}},{{"handle":[{}]}}])",
                   Step("in"), Step("out"), Step("last")),
       {"in", "last", "end"},
       false},
      {"a group entered outside excludes the same group inside",
       fmt::format(R"([{{"group":"g","handle":[{}]}},
                       {{"handle":[{{"handler":"subroute","routes":[{{"group":"g","handle":[{}]}},{{"handle":[{}]}}]}}]}}])",
                   Step("out"), Step("in"), Step("in2")),
       {"out", "in2", "end"},
       false},
      {"a terminal route inside stops the routes after the subroute",
       fmt::format(R"([{{"handle":[{{"handler":"subroute","routes":[{{"terminal":true,"handle":[{}]}}]}}]}},
                       {{"handle":[{}]}}])",
                   Step("t"), Step("after")),
       {"t"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteList routes = ProvisionedRoutes(c.routes);
    TestEnd end;
    auto chain = routes.Compile(end);
    http::Request r = NewRequest("/");
    FakeWriter w;
    ASSERT_FALSE(RunTask(chain->ServeHTTP(w, r)));
    EXPECT_EQ(Trail(r), c.trail);
    EXPECT_EQ(GetVar(r.ctx, "unhandled"), c.unhandled ? ReplacerValue(true) : ReplacerValue());
  }
}

TEST_F(SubrouteTest, ProvisioningErrorsNameTheList) {
  struct Case {
    std::string config;
    std::string want;  // prefix of the error; empty: loads
  } cases[] = {
      {R"({"routes":[{"handle":[{"handler":"no_such_handler"}]}]})",
       "setting up subroutes: route 0: loading handler modules: "},
      {R"({"routes":[],"errors":{"routes":[{},{"match":[{"no_such_matcher":{}}]}]}})",
       "setting up error subroutes: route 1: loading matcher modules: "},
      // Without routes nothing is loaded, the error routes included.
      {R"({"errors":{"routes":[{"handle":[{"handler":"no_such_handler"}]}]}})", ""},
  };
  for (const Case& c : cases) {
    Context ctx;
    auto mod = ctx.LoadModuleByID("http.handlers.subroute", c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(mod) << c.config << ": " << mod.error();
    } else {
      ASSERT_FALSE(mod) << c.config;
      EXPECT_THAT(mod.error().message(), HasSubstr(c.want)) << c.config;
    }
  }
}

TEST_F(SubrouteTest, InvokeRunsANamedRouteOfTheServer) {
  testing::TestServer server;
  Context ctx;
  Route named;
  ASSERT_FALSE(json::Unmarshal(fmt::format(R"({{"group":"g","handle":[{}]}})", Step("named")), named));
  ASSERT_FALSE(named.Provision(ctx, nullptr));
  server.named.emplace("n", std::move(named));

  // Invoked twice in one request: the group lets it run once.
  RouteList routes =
      ProvisionedRoutes(R"([{"handle":[{"handler":"invoke","name":"n"},{"handler":"invoke","name":"n"}]}])");
  TestEnd end;
  auto chain = routes.Compile(end);
  http::Request r = NewRequest("/", &server);
  FakeWriter w;
  ASSERT_FALSE(RunTask(chain->ServeHTTP(w, r)));
  EXPECT_THAT(Trail(r), ElementsAre("named", "end"));

  // An unknown name fails each request with a plain error; the
  // configuration itself loads.
  RouteList missing = ProvisionedRoutes(R"([{"handle":[{"handler":"invoke","name":"nope"}]}])");
  auto missing_chain = missing.Compile(end);
  for (const RequestServer* s :
       {static_cast<const RequestServer*>(&server), static_cast<const RequestServer*>(nullptr)}) {
    http::Request q = NewRequest("/", s);
    orvak::Error err = RunTask(missing_chain->ServeHTTP(w, q));
    EXPECT_EQ(err.message(), "invoke: route 'nope' not found");
    EXPECT_EQ(err.As<HandlerError>(), nullptr);
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
