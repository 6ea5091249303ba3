#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "modules/standard/standard.h"
#include "orvakconfig/configadapters.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

ConfigValue RouteValue(std::string directive, std::vector<std::string> paths, std::string tag) {
  orvakhttp::Route r;
  if (!paths.empty()) {
    json::ModuleMap set;
    set["path"] = json::RawMessage{*json::Marshal(paths)};
    r.match.push_back(std::move(set));
  }
  r.group = std::move(tag);  // marks the value for the assertions
  return ConfigValue{.Class = "route", .Value = std::move(r), .directive = std::move(directive)};
}

std::vector<std::string> Tags(const std::vector<ConfigValue>& vals) {
  std::vector<std::string> out;
  for (const ConfigValue& v : vals) out.push_back(AsRoute(v)->group);
  return out;
}

TEST(SortRoutes, ByOrderThenPathSpecificity) {
  std::vector<ConfigValue> vals = {
      RouteValue("respond", {"/a*"}, "a*"),  RouteValue("respond", {"/abc"}, "abc"),
      RouteValue("respond", {"/a"}, "a"),    RouteValue("respond", {}, "none"),
      RouteValue("redir", {}, "redir"),      RouteValue("unknown", {}, "unknown"),
  };
  sortRoutes(vals);
  EXPECT_THAT(Tags(vals), ElementsAre("unknown", "redir", "abc", "a", "a*", "none"));
}

TEST(SortRoutes, VarsLeastSpecificFirstAndEqualOnesReversed) {
  std::vector<ConfigValue> vals = {RouteValue("vars", {"/x"}, "path"), RouteValue("vars", {}, "none")};
  sortRoutes(vals);
  EXPECT_THAT(Tags(vals), ElementsAre("none", "path"));

  std::vector<ConfigValue> same = {RouteValue("vars", {}, "first"), RouteValue("vars", {}, "second")};
  sortRoutes(same);
  EXPECT_THAT(Tags(same), ElementsAre("second", "first"));
}

TEST(GroupRoutes, NeedsTwoRoutes) {
  Helper h = NewHelper(std::make_shared<Dispenser>());
  std::vector<ConfigValue> one = {RouteValue("respond", {}, ""), ConfigValue{.Class = "bind", .Value = 1}};
  h.GroupRoutes(one);
  EXPECT_EQ(AsRoute(one[0])->group, "");
  EXPECT_EQ(*h.groupCounter.n, 0);

  std::vector<ConfigValue> two = {RouteValue("respond", {}, ""), RouteValue("respond", {}, "")};
  h.GroupRoutes(two);
  EXPECT_EQ(AsRoute(two[0])->group, "group0");
  EXPECT_EQ(AsRoute(two[1])->group, "group0");
  EXPECT_EQ(h.groupCounter.nextGroup(), "group1");
}

TEST(HostsFromKeys, CatchAllAndLoggerForms) {
  serverBlock sb;
  sb.parsedKeys = {Address{.Host = "a.example", .Port = "8080"}, Address{.Port = "443"}};
  EXPECT_THAT(sb.hostsFromKeys(false), IsEmpty());

  sb.parsedKeys = {Address{.Host = "a.example", .Port = "8080"}, Address{.Host = "a.example", .Port = "443"},
                   Address{.Host = "::1", .Port = "9000"}};
  EXPECT_THAT(sb.hostsFromKeys(true), UnorderedElementsAre("a.example:8080", "a.example", "[::1]:9000"));
}

TEST(DirectiveOrder, ChangesWithoutInstalling) {
  auto before = DirectiveOrder();
  auto first = ChangedDirectiveOrder("file_server", OrderPosition::First, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front(), "file_server");
  EXPECT_EQ(std::count(first->begin(), first->end(), "file_server"), 1);

  auto after = ChangedDirectiveOrder("respond", OrderPosition::After, "root");
  ASSERT_TRUE(after);
  auto root = std::find(after->begin(), after->end(), "root");
  ASSERT_NE(root, after->end());
  EXPECT_EQ(*(root + 1), "respond");

  auto self = ChangedDirectiveOrder("root", OrderPosition::Before, "root");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "directive 'root' not found");
  EXPECT_EQ(*DirectiveOrder(), *before);
}

TEST(RegisterDirective, TwiceIsFatal) {
  modules::standard::Register();
  EXPECT_DEATH(RegisterDirective("bind", [](Helper) -> Result<std::vector<ConfigValue>> { return {}; }),
               "directive bind already registered");
}

// Every handler module of the executable can be written in an Orvakfile: a
// handler registered without its directive, or a directive left out of the
// registry, fails here.
TEST(HandlerDirectives, EveryHandlerModuleIsReachable) {
  modules::standard::Register();
  struct Case {
    std::string_view module;  // name in http.handlers
    std::string_view line;    // written in a site block
  };
  const Case cases[] = {
      {"authentication", "basic_auth {\n\t\talice JDJhJDA0JHh4\n\t}"},
      {"authentication", "basicauth argon2id {\n\t\talice JDJhJDA0JHh4\n\t}"},
      {"encode", "encode gzip zstd"},
      {"error", "error 500"},
      {"file_server", "file_server"},
      {"headers", "header X-A 1"},
      {"headers", "request_header X-A 1"},
      {"intercept", "intercept {\n\t\treplace_status 200\n\t}"},
      {"log_append", "log_append key value"},
      {"map", "map {path} {out}"},
      {"push", "push /x"},
      {"request_body", "request_body {\n\t\tmax_size 1MB\n\t}"},
      {"invoke", "invoke named"},
      {"metrics", "metrics /metrics"},
      {"rewrite", "rewrite /x"},
      {"rewrite", "uri strip_prefix /x"},
      {"rewrite", "method GET"},
      {"rewrite", "handle_path /x/* {\n\t\trespond hi\n\t}"},
      {"static_response", "respond hi"},
      {"static_response", "abort"},
      {"subroute", "route {\n\t\trespond hi\n\t}"},
      {"tracing", "tracing"},
      {"templates", "templates *.html {\n\t\tbetween [[ ]]\n\t}"},
      {"subroute", "handle /x {\n\t\trespond hi\n\t}"},
      {"vars", "vars a b"},
      {"reverse_proxy", "reverse_proxy localhost:9000"},
      {"reverse_proxy", "forward_auth localhost:9091 {\n\t\turi /auth\n\t}"},
      {"copy_response", "copy_response 404"},
      {"copy_response_headers", "copy_response_headers {\n\t\tinclude A\n\t}"},
      {"acme_server", "acme_server {\n\t\tca local\n\t}"},
  };
  std::set<std::string, std::less<>> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string directive(c.line.substr(0, c.line.find(' ')));
    EXPECT_TRUE(IsRegisteredDirective(directive));
    EXPECT_TRUE(DirectiveOrderContains(directive));
    AdapterOptions options{{"filename", std::string("Orvakfile")}};
    const std::string input = fmt::format("&(named) {{\n\trespond named\n}}\n\n:8080 {{\n\t{}\n}}\n", c.line);
    AdaptResult r = GetAdapter("orvakfile")->Adapt(input, &options);
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_THAT(r.json, HasSubstr(fmt::format(R"("handler":"{}")", c.module)));
    covered.emplace(c.module);
  }
  for (const ModuleInfo& info : GetModules("http.handlers")) {
    EXPECT_TRUE(covered.contains(info.ID.Name())) << info.ID.str() << " has no case (and maybe no directive)";
  }
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
