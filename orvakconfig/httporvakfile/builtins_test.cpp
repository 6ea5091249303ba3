#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/subroute.h"
#include "modules/standard/standard.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

// One line per value: its class and a compact form of its payload.
std::string Describe(const std::vector<ConfigValue>& vals) {
  std::string out;
  for (const ConfigValue& v : vals) {
    if (!out.empty()) out += "\n";
    if (const orvakhttp::Route* r = AsRoute(v)) {
      out += v.Class + " " + json::Marshal(*r).value_or("?");
    } else if (std::shared_ptr<orvakhttp::Subroute> sr = AsSubroute(v)) {
      out += v.Class + " " + json::Marshal(*sr).value_or("?");
    } else if (const auto* b = std::any_cast<addressesWithProtocols>(&v.Value)) {
      out += fmt::format("{} [{}] [{}]", v.Class, fmt::join(b->addresses, " "), fmt::join(b->protocols, " "));
    } else {
      out += v.Class + " " + TypeName(v.Value);
    }
  }
  return out;
}

// Runs the directive that `src` starts with, as a site block would.
Result<std::vector<ConfigValue>> RunDirective(const std::string& src, const Helper* shared = nullptr) {
  modules::standard::Register();
  Result<std::vector<orvakfile::Token>> tokens = orvakfile::Tokenize(src, "Orvakfile");
  if (!tokens) return Fail(tokens.error());
  Helper h = shared ? shared->WithDispenser(Dispenser(*tokens)) : NewHelper(std::make_shared<Dispenser>(*tokens));
  if (!shared) h.matcherDefs->emplace("@api", json::ModuleMap{{"path", json::RawMessage{R"(["/api/*"])"}}});
  const UnmarshalFunc* f = LookupDirective(tokens->front().Text);
  if (!f) return Fail(Errorf("no directive {}", tokens->front().Text));
  return (*f)(h);
}

struct Case {
  std::string src;
  std::string want;  // Describe() of the values, or "error: " and the message
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result<std::vector<ConfigValue>> got = RunDirective(c.src);
    EXPECT_EQ(got ? Describe(*got) : "error: " + got.error().message(), c.want) << c.src;
  }
}

constexpr std::string_view kVarsRoot = R"({"handle":[{"handler":"vars","root":"/srv"}]})";

TEST(BuiltinDirectives, BindRootFsVars) {
  RunCases({
      {"bind 127.0.0.1 tcp6/[::1] {\n protocols h1\n protocols h2 h3\n}", "bind [127.0.0.1 tcp6/[::1]] [h2 h3]"},
      {"bind 127.0.0.1", "bind [127.0.0.1] []"},
      {"bind {\n protocols h1\n}", "error: wrong argument count or unexpected line ending after 'bind', at Orvakfile:1"},
      {"bind a {\n proto h1\n}", "error: unknown subdirective: proto, at Orvakfile:2"},
      {"bind a {\n protocols\n}", "error: protocols requires one or more arguments, at Orvakfile:2"},

      {"root /srv", fmt::format("route {}", kVarsRoot)},
      {"root * /srv", fmt::format("route {}", kVarsRoot)},
      {"root /api /srv/api", R"(route {"match":[{"path":["/api"]}],"handle":[{"handler":"vars","root":"/srv/api"}]})"},
      {"root @api {http.vars.base}",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"vars","root":"{http.vars.base}"}]})"},
      // A first argument that is no matcher token is the path; the second is left.
      {"root srv other", R"(route {"handle":[{"handler":"vars","root":"srv"}]})"},
      {"root a b c", "error: too many arguments; should only be a matcher and a path, at Orvakfile:1"},
      {"root", "error: too few arguments; must have at least a root path, at Orvakfile:1"},

      {"fs /x assets", R"(route {"match":[{"path":["/x"]}],"handle":[{"fs":"assets","handler":"vars"}]})"},
      {"fs", "error: wrong argument count or unexpected line ending after 'fs', at Orvakfile:1"},
      {"fs a b", "error: wrong argument count or unexpected line ending after 'b', at Orvakfile:1"},

      {"vars a 1 {\n b \"2\"\n c true\n d 1.5\n a x\n}",
       R"(route {"handle":[{"a":"x","b":"2","c":true,"d":1.5,"handler":"vars"}]})"},
      {"vars {\n a\n}", "error: wrong argument count or unexpected line ending after 'a', at Orvakfile:2"},
      {"vars a 1 2", "error: wrong argument count or unexpected line ending after '2', at Orvakfile:1"},
  });
}

TEST(BuiltinDirectives, RedirRespondAbortError) {
  RunCases({
      // "/new" is taken as the path matcher, leaving no target.
      {"redir /new", "error: wrong argument count or unexpected line ending after 'redir', at Orvakfile:1"},
      {"redir * /new",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["/new"]},"status_code":302}]})"},
      {"redir * /new temporary",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["/new"]},"status_code":302}]})"},
      {"redir /old /new permanent",
       R"(route {"match":[{"path":["/old"]}],"handle":[{"handler":"static_response","headers":{"Location":["/new"]},"status_code":301}]})"},
      {"redir /a /b 401",
       R"(route {"match":[{"path":["/a"]}],"handle":[{"handler":"static_response","headers":{"Location":["/b"]},"status_code":401}]})"},
      {"redir * /b {http.vars.code}",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["/b"]},"status_code":"{http.vars.code}"}]})"},
      {"redir * \"/b?x=<'&\\\">\" html",
       R"(route {"handle":[{"body":"\u003c!DOCTYPE html\u003e\n\u003chtml\u003e\n\t\u003chead\u003e\n\t\t\u003ctitle\u003eRedirecting...\u003c/title\u003e\n\t\t\u003cscript\u003ewindow.location.replace(\"/b?x=\u0026lt;\u0026#39;\u0026amp;\u0026#34;\u0026gt;\");\u003c/script\u003e\n\t\t\u003cmeta http-equiv=\"refresh\" content=\"0; URL='/b?x=\u0026lt;\u0026#39;\u0026amp;\u0026#34;\u0026gt;'\"\u003e\n\t\u003c/head\u003e\n\t\u003cbody\u003eRedirecting to \u003ca href=\"/b?x=\u0026lt;\u0026#39;\u0026amp;\u0026#34;\u0026gt;\"\u003e/b?x=\u0026lt;\u0026#39;\u0026amp;\u0026#34;\u0026gt;\u003c/a\u003e...\u003c/body\u003e\n\u003c/html\u003e\n","handler":"static_response","headers":{"Content-Type":["text/html; charset=utf-8"]},"status_code":200}]})"},
      {"redir /old /new 200", "error: Redir code not in the 3xx range or 401: '200', at Orvakfile:1"},
      {"redir * /new 0301",
       R"(route {"handle":[{"handler":"static_response","headers":{"Location":["/new"]},"status_code":301}]})"},
      {"redir * /new moved",
       "error: Not a supported redir code type or not valid integer: 'moved', at Orvakfile:1"},

      {"respond", "error: wrong argument count or unexpected line ending after 'respond', at Orvakfile:1"},
      {"respond a b c", "error: wrong argument count or unexpected line ending after 'c', at Orvakfile:1"},
      {"respond 404", R"(route {"handle":[{"handler":"static_response","status_code":404}]})"},
      {"respond 000", R"(route {"handle":[{"body":"000","handler":"static_response"}]})"},
      {"respond 0", R"(route {"handle":[{"body":"0","handler":"static_response"}]})"},
      {"respond /api \"hi\" 201 {\n close\n}",
       R"(route {"match":[{"path":["/api"]}],"handle":[{"body":"hi","close":true,"handler":"static_response","status_code":201}]})"},
      {"respond 200 {\n body ok\n}", R"(route {"handle":[{"body":"ok","handler":"static_response","status_code":200}]})"},
      {"respond x {\n body y\n}", "error: body already specified, at Orvakfile:2"},
      {"respond 200 {\n body y z\n}", "error: wrong argument count or unexpected line ending after 'y', at Orvakfile:2"},
      {"respond 200 {\n close\n close\n}", "error: close already specified, at Orvakfile:3"},
      {"respond 200 {\n closed\n}", "error: unrecognized subdirective 'closed', at Orvakfile:2"},

      {"abort @api", R"(route {"match":[{"path":["/api/*"]}],"handle":[{"abort":true,"handler":"static_response"}]})"},
      {"abort now", "error: wrong argument count or unexpected line ending after 'now', at Orvakfile:1"},
      {"abort {\n}", "error: unexpected token '{', expecting argument, at Orvakfile:1"},

      {"error 403", R"(route {"handle":[{"handler":"error","status_code":403}]})"},
      {"error * \"gone\" 410", R"(route {"handle":[{"error":"gone","handler":"error","status_code":410}]})"},
      {"error 500 {\n message broken\n}", R"(route {"handle":[{"error":"broken","handler":"error","status_code":500}]})"},
      {"error x {\n message y\n}", "error: message already specified, at Orvakfile:2"},
      {"error 500 {\n msg y\n}", "error: unrecognized subdirective 'msg', at Orvakfile:2"},
      {"error", "error: wrong argument count or unexpected line ending after 'error', at Orvakfile:1"},
  });
}

TEST(BuiltinDirectives, Blocks) {
  // Routes nested in a module object come out with their members sorted.
  constexpr std::string_view kRespond = R"({"handle":[{"handler":"static_response","status_code":200}]})";
  constexpr std::string_view kRespondA =
      R"({"handle":[{"handler":"static_response","status_code":200}],"match":[{"path":["/a"]}]})";
  constexpr std::string_view kRedirB =
      R"({"handle":[{"handler":"static_response","headers":{"Location":["/x"]},"status_code":302}],"match":[{"path":["/b"]}]})";
  RunCases({
      // route keeps the written order, handle sorts by the directive order.
      {"route {\n respond /a 200\n redir /b /x\n}",
       fmt::format(R"(route {{"handle":[{{"handler":"subroute","routes":[{},{}]}}]}})", kRespondA, kRedirB)},
      {"handle {\n respond /a 200\n redir /b /x\n}",
       fmt::format(R"(route {{"handle":[{{"handler":"subroute","routes":[{},{}]}}]}})", kRedirB, kRespondA)},
      // A matcher defined after its use, inside the block.
      {"handle @api {\n respond @x 200\n @x path /x\n}",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"static_response","status_code":200}],"match":[{"path":["/x"]}]}]}]})"},
      {"route /a /b {\n respond 200\n}",
       "error: wrong argument count or unexpected line ending after '/b', at Orvakfile:1"},
      {"handle /a /b {\n respond 200\n}",
       "error: wrong argument count or unexpected line ending after '/b', at Orvakfile:1"},
      {"route {\n bind 127.0.0.1\n}",
       "error: bind directive returned something other than an HTTP route or subroute: ConfigValue{Class: \"bind\", "
       "Value: orvakconfig::httporvakfile::addressesWithProtocols{addresses: [\"127.0.0.1\"], protocols: []}, "
       "directive: \"bind\"} (only handler directives can be used in routes), at Orvakfile:3"},

      {"handle_errors 404 5xx 410 4xx {\n respond 200\n}",
       fmt::format(R"(error_route {{"routes":[{{"match":[{{"expression":"{{http.error.status_code}} \u003e= 500 \u0026\u0026 {{http.error.status_code}} \u003c= 599 || {{http.error.status_code}} \u003e= 400 \u0026\u0026 {{http.error.status_code}} \u003c= 499 || {{http.error.status_code}} in [404, 410]"}}],"handle":[{{"handler":"subroute","routes":[{}]}}]}}]}})",
                   kRespond)},
      {"handle_errors {\n respond 200\n}",
       fmt::format(R"(error_route {{"routes":[{{"handle":[{{"handler":"subroute","routes":[{}]}}]}}]}})", kRespond)},
      {"handle_errors 40 {\n respond 200\n}", "error: bad status value '40', at Orvakfile:1"},
      {"handle_errors 4x4 {\n respond 200\n}",
       "error: bad status value '4x4': parsing \"4x4\": invalid syntax, at Orvakfile:1"},
      {"handle_errors axx {\n respond 200\n}", "error: bad status value 'a': parsing \"a\": invalid syntax, at Orvakfile:1"},

      {"invoke /x api", R"(route {"match":[{"path":["/x"]}],"handle":[{"handler":"invoke","name":"api"}]})"},
      {"invoke", "error: wrong argument count or unexpected line ending after 'invoke', at Orvakfile:1"},
      {"invoke a b", "error: wrong argument count or unexpected line ending after 'b', at Orvakfile:1"},
      {"invoke a {\n}", "error: unexpected token '{', expecting argument, at Orvakfile:1"},
  });
}

TEST(BuiltinDirectives, InvokeRecordsEachNameOnce) {
  Helper h = NewHelper(std::make_shared<Dispenser>());
  ASSERT_TRUE(RunDirective("invoke api", &h));
  ASSERT_TRUE(RunDirective("invoke api", &h));
  ASSERT_TRUE(RunDirective("invoke /x static", &h));
  const auto* names = std::any_cast<std::set<std::string>>(&(*h.State)["named_route"]);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(*names, (std::set<std::string>{"api", "static"}));
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
