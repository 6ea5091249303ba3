#include "modules/orvakhttp/reverseproxy/command.h"

#include <gtest/gtest.h>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvakhttp::reverseproxy {
namespace {

Result<reverseProxyPlan> Plan(const std::vector<std::string>& args) {
  cli::Command cmd("reverse-proxy");
  DefineReverseProxyFlags(cmd.Flags());
  if (Error err = cmd.ParseFlags(args)) return Fail(err);
  return reverseProxyConfig(cmd.Flags());
}

std::string Canonical(std::string_view text) {
  Result<json::Value> v = json::ParseAll(text);
  if (!v) return "invalid JSON: " + v.error().message() + ": " + std::string(text);
  return json::Encode(*v);
}

constexpr std::string_view kAdmin = R"("admin":{"config":{"persist":false},"disabled":true})";

TEST(ReverseProxyCommandTest, Configurations) {
  struct tc {
    std::vector<std::string> args;
    std::string apps;  // the members of "apps"
    std::string extra = {};  // further top-level members
  };
  const std::string plainHandler =
      R"({"handler":"reverse_proxy","transport":{"protocol":"http"},"upstreams":[{"dial":"127.0.0.1:9000"}]})";
  const tc cases[] = {
      // A bare host: HTTPS on 443 for that host, redirects on.
      {{"--from", "app", "--to", "127.0.0.1:9000"},
       R"("http":{"servers":{"proxy":{"listen":[":443"],"routes":[{"match":[{"host":["app"]}],"handle":[)" +
           plainHandler + "]}]}}}"},
      {{"--from", "app", "--to", "127.0.0.1:9000", "--disable-redirects", "--internal-certs"},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable_redirects":true},"listen":[":443"],"routes":[{"match":[{"host":["app"]}],"handle":[)" +
           plainHandler +
           R"(]}]}}},"tls":{"automation":{"policies":[{"issuers":[{"module":"internal"}],"subjects":["app"]}]}})"},
      // No host: plain HTTP on the port, no host matcher and no tls app.
      {{"--from", ":8080", "--to", "127.0.0.1:9000", "--internal-certs", "--access-log"},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable":true},"listen":[":8080"],"logs":{},"routes":[{"handle":[)" +
           plainHandler + "]}]}}}"},
      // The http scheme turns automatic HTTPS off; redirects do not matter.
      {{"--from", "http://app", "--to", "127.0.0.1:9000", "--disable-redirects", "--debug"},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable":true},"listen":[":80"],"routes":[{"match":[{"host":["app"]}],"handle":[)" +
           plainHandler + "]}]}}}",
       R"("logging":{"logs":{"default":{"level":"DEBUG"}}})"},
      // Ranges expand, commas split, a network prefix is dropped.
      {{"--from", ":8080", "--to", "localhost:8000-8002", "--to", "tcp4/127.0.0.1:7000,b:80"},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable":true},"listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http"},"upstreams":[{"dial":"localhost:8000"},{"dial":"localhost:8001"},{"dial":"localhost:8002"},{"dial":"127.0.0.1:7000"},{"dial":"b:80"}]}]}]}}})"},
      // TLS only with an https upstream; --insecure only there.
      {{"--from", ":8080", "--to", "https://app:8443", "--insecure"},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable":true},"listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http","tls":{"insecure_skip_verify":true}},"upstreams":[{"dial":"app:8443"}]}]}]}}})"},
      {{"--from", ":8080", "--to", "https://app"},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable":true},"listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http","tls":{}},"upstreams":[{"dial":"app:443"}]}]}]}}})"},
      {{"--from", ":8080", "--to", "app:9000", "--insecure"},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable":true},"listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http"},"upstreams":[{"dial":"app:9000"}]}]}]}}})"},
      // The first scheme decides.
      {{"--from", ":8080", "--to", "http://a:81", "--to", "https://b"},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable":true},"listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http"},"upstreams":[{"dial":"a:81"},{"dial":"b:443"}]}]}]}}})"},
      // Headers: canonical names, the later value wins, and the Host
      // shortcut replaces a Host given with --header-up.
      {{"--from", ":8080", "--to", "127.0.0.1:9000", "-H", "x-a: 1", "-H", "X-A: 2", "-H", "Host: h", "-c", "-d",
        "Server:  Orvak "},
       R"("http":{"servers":{"proxy":{"automatic_https":{"disable":true},"listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","headers":{"request":{"set":{"Host":["{http.reverse_proxy.upstream.hostport}"],"X-A":["2"]}},"response":{"set":{"Server":["Orvak"]}}},"transport":{"protocol":"http"},"upstreams":[{"dial":"127.0.0.1:9000"}]}]}]}}})"},
  };
  for (const tc& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Result<reverseProxyPlan> plan = Plan(c.args);
    ASSERT_TRUE(plan) << plan.error().message();
    std::string want = "{" + std::string(kAdmin) + ",\"apps\":{" + c.apps + "}";
    if (!c.extra.empty()) want += "," + c.extra;
    want += "}";
    EXPECT_EQ(Canonical(plan->config), Canonical(want));
  }
}

TEST(ReverseProxyCommandTest, LoggedAddresses) {
  Result<reverseProxyPlan> plan = Plan({"--from", "app", "--to", "localhost:8000-8002,b:80"});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->from, "https://app");  // the default port is left out
  EXPECT_EQ(plan->to, (std::vector<std::string>{"localhost:8000-8002", "b:80"}));

  plan = Plan({"--from", ":8080", "--to", "unix//run/app.sock"});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->from, "http://:8080");
  EXPECT_NE(plan->config.find(R"({"dial":"unix//run/app.sock"})"), std::string::npos) << plan->config;
}

TEST(ReverseProxyCommandTest, Errors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--from", ":8080"}, "--to is required"},
      {{"--from", "app/api", "--to", "b"}, "paths are not allowed: app/api"},
      {{"--to", "http://app/x"},
       "invalid upstream address http://app/x: for now, URLs for proxy upstreams only support scheme, host, and port "
       "components"},
      {{"--to", "host:{env.PORT}"}, "invalid upstream address host:{env.PORT}: "},
      {{"--to", "b", "-H", "X-A:"}, "header-up 0: invalid format \"X-A:\" (expecting \"Field: value\")"},
      {{"--to", "b", "-H", "X-A: 1", "-H", "novalue"},
       "header-up 1: invalid format \"novalue\" (expecting \"Field: value\")"},
      {{"--to", "b", "-d", ": v"}, "header-down 0: invalid format \": v\" (expecting \"Field: value\")"},
  };
  for (const auto& [args, prefix] : cases) {
    Result<reverseProxyPlan> plan = Plan(args);
    ASSERT_FALSE(plan) << prefix;
    EXPECT_TRUE(plan.error().message().starts_with(prefix)) << plan.error().message();
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy
