#include "modules/orvakhttp/reverseproxy/reverseproxy.h"

#include <gtest/gtest.h>

#include <set>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/vars.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp::reverseproxy {
namespace {

using testing::FakeWriter;
using testing::NewRequest;

TEST(HostTest, CountBelowZeroIsReportedAndKept) {
  Host h;
  orvak::Error err = h.countRequest(-1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "count below 0: -1");
  EXPECT_EQ(h.NumRequests(), -1);
  EXPECT_FALSE(h.countRequest(2));
  EXPECT_EQ(h.NumRequests(), 1);
  EXPECT_TRUE(h.countFail(-1));
}

TEST(UpstreamTest, FillDialInfo) {
  struct Case {
    std::string dial;
    std::string network, address, host, port, str, error;
  };
  const std::vector<Case> cases = {
      {"{app}:8080", "tcp", "app1:8080", "app1", "8080", "tcp/app1:8080", ""},
      {"localhost:8080", "tcp", "localhost:8080", "localhost", "8080", "tcp/localhost:8080", ""},
      {"[::1]:9000", "tcp", "[::1]:9000", "::1", "9000", "tcp/[::1]:9000", ""},
      {"unix//run/app.sock", "unix", "/run/app.sock", "/run/app.sock", "0", "unix//run/app.sock", ""},
      {"127.0.0.1:8000-8001", "", "", "", "", "",
       "upstream 127.0.0.1:8000-8001: dial address must represent precisely one socket: 127.0.0.1:8000-8001 "
       "represents 2"},
      {"{app}:port", "", "", "", "", "", "upstream {app}:port: invalid dial address app1:port: "},
  };
  std::shared_ptr<Replacer> repl = NewReplacer();
  repl->Set("app", "app1");
  for (const Case& c : cases) {
    Upstream u;
    u.Dial = c.dial;
    auto di = u.fillDialInfo(*repl);
    if (!c.error.empty()) {
      ASSERT_FALSE(di) << c.dial;
      EXPECT_TRUE(fmt::format("{}", di.error()).starts_with(c.error)) << di.error();
      continue;
    }
    ASSERT_TRUE(di) << c.dial << ": " << di.error();
    EXPECT_EQ(di->Network, c.network) << c.dial;
    EXPECT_EQ(di->Address, c.address) << c.dial;
    EXPECT_EQ(di->Host, c.host) << c.dial;
    EXPECT_EQ(di->Port, c.port) << c.dial;
    EXPECT_EQ(di->String(), c.str) << c.dial;
    EXPECT_EQ(di->upstream, &u);
    EXPECT_EQ(u.String(), c.dial);
  }
}

TEST(UpstreamTest, FullAndAvailable) {
  for (int64_t max : {0, 2}) {
    Upstream u;
    u.Dial = "full-test:1";
    u.MaxRequests = max;
    u.fillHost();
    (void)u.host->countRequest(2);
    EXPECT_EQ(u.Full(), max == 2) << max;
    EXPECT_EQ(u.Available(), max != 2) << max;
    (void)u.host->countRequest(-2);
    hosts().Delete(u.String());
  }
}

// Provisioned handlers over the same dial text share one Host; it survives
// the first handler's cleanup and goes with the last.
TEST(HandlerTest, HostsSurviveAReload) {
  const std::string dial = "reload-test:7000";
  const std::string json = R"({"upstreams":[{"dial":")" + dial + R"("}]})";
  Context ctx;
  Handler oldConfig, newConfig;
  ASSERT_FALSE(oldConfig.DecodeModuleJSON(json));
  ASSERT_FALSE(oldConfig.Provision(ctx));
  (void)oldConfig.Upstreams[0]->host->countRequest(3);
  ASSERT_FALSE(newConfig.DecodeModuleJSON(json));
  ASSERT_FALSE(newConfig.Provision(ctx));
  EXPECT_EQ(newConfig.Upstreams[0]->host, oldConfig.Upstreams[0]->host);
  EXPECT_EQ(newConfig.Upstreams[0]->host->NumRequests(), 3);
  EXPECT_EQ(hosts().References(dial).first, 2);
  EXPECT_FALSE(oldConfig.Cleanup());
  EXPECT_EQ(hosts().References(dial).first, 1);
  EXPECT_FALSE(newConfig.Cleanup());
  EXPECT_FALSE(hosts().References(dial).second);
}

TEST(HandlerTest, TrustedProxiesParse) {
  struct Case {
    std::string list;
    std::vector<std::string> prefixes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(["10.0.0.1","10.0.0.0/8","::1","fe80::1%eth0"])", {"10.0.0.1/32", "10.0.0.0/8", "::1/128", "fe80::1/128"}, ""},
      {R"(["10.0.0.300"])", {}, "invalid IP address: '10.0.0.300'"},
      {R"(["10.0.0.0/33"])", {}, "parsing CIDR expression: '10.0.0.0/33'"},
  };
  for (const Case& c : cases) {
    Context ctx;
    Handler h;
    ASSERT_FALSE(h.DecodeModuleJSON(R"({"trusted_proxies":)" + c.list + "}"));
    orvak::Error err = h.Provision(ctx);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.list;
      EXPECT_TRUE(fmt::format("{}", err).starts_with(c.error)) << err;
      continue;
    }
    ASSERT_FALSE(err) << err;
    std::vector<std::string> got;
    for (const auto& p : h.trustedProxies()) got.push_back(p.String());
    EXPECT_EQ(got, c.prefixes);
    EXPECT_FALSE(h.Cleanup());
  }
}

TEST(HandlerTest, ForwardedHeaders) {
  struct Case {
    std::string name;
    std::string remote;
    bool server_trusted;
    std::vector<std::string> xff;
    std::string proto, fhost;
    bool tls;
    // Expected; "-" for no field.
    std::string want_xff, want_proto, want_host;
  };
  const std::vector<Case> cases = {
      {"untrusted peer", "10.0.0.7:5000", false, {"1.2.3.4"}, "https", "evil", false, "10.0.0.7", "http", "site"},
      {"untrusted over TLS", "10.0.0.7:5000", false, {}, "", "", true, "10.0.0.7", "https", "site"},
      {"trusted by the handler", "192.168.1.9:5000", false, {"1.2.3.4", "5.6.7.8"}, "https", "real", false,
       "1.2.3.4, 5.6.7.8, 192.168.1.9", "https", "real"},
      {"trusted by the server", "10.0.0.7:5000", true, {"1.2.3.4"}, "", "", false, "1.2.3.4, 10.0.0.7", "http",
       "site"},
      {"zone cut off", "[fe80::1%eth0]:5000", false, {}, "", "", false, "fe80::1", "http", "site"},
      {"unnamed socket, untrusted", "@", false, {"1.2.3.4"}, "https", "x", false, "-", "-", "-"},
      {"unnamed socket, trusted", "@", true, {"1.2.3.4"}, "https", "", false, "1.2.3.4", "https", "site"},
      {"unnamed socket, trusted, nothing sent", "@", true, {}, "", "", false, "-", "http", "site"},
      {"no port", "10.0.0.7", false, {"1.2.3.4"}, "", "", false, "-", "-", "-"},
  };
  Context ctx;
  Handler h;
  ASSERT_FALSE(h.DecodeModuleJSON(R"({"trusted_proxies":["192.168.0.0/16"]})"));
  ASSERT_FALSE(h.Provision(ctx));
  for (const Case& c : cases) {
    http::Request r = NewRequest("/");
    r.remote_addr = c.remote;
    r.host = "site";
    if (c.tls) r.tls = std::make_shared<const tls::ConnectionState>();
    SetVar(r.ctx, "trusted_proxy", c.server_trusted);
    for (const auto& v : c.xff) r.header.Add("X-Forwarded-For", v);
    if (!c.proto.empty()) r.header.Add("X-Forwarded-Proto", c.proto);
    if (!c.fhost.empty()) r.header.Add("X-Forwarded-Host", c.fhost);
    http::Request out = h.prepareRequest(r);
    auto field = [&](std::string_view name) {
      auto vs = out.header.Values(name);
      if (vs.empty()) return std::string("-");
      EXPECT_EQ(vs.size(), 1u) << c.name << ": " << name;
      return std::string(vs.back());
    };
    EXPECT_EQ(field("X-Forwarded-For"), c.want_xff) << c.name;
    EXPECT_EQ(field("X-Forwarded-Proto"), c.want_proto) << c.name;
    EXPECT_EQ(field("X-Forwarded-Host"), c.want_host) << c.name;
    // The client's request is left as it was.
    EXPECT_EQ(r.header.Values("X-Forwarded-For").size(), c.xff.size()) << c.name;
  }
  EXPECT_FALSE(h.Cleanup());
}

TEST(HandlerTest, PrepareStripsHopByHop) {
  Context ctx;
  Handler h;
  ASSERT_FALSE(h.Provision(ctx));
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::pair<std::string, std::string>> want;  // "" value: absent
  };
  const std::vector<Case> cases = {
      {{{"Connection", "keep-alive, X-Custom"}, {"X-Custom", "x"}, {"Keep-Alive", "300"}, {"X-Other", "kept"}},
       {{"Connection", ""}, {"X-Custom", ""}, {"Keep-Alive", ""}, {"X-Other", "kept"}}},
      {{{"Connection", " X-A ,\tx-b"}, {"X-A", "1"}, {"X-B", "2"}}, {{"X-A", ""}, {"X-B", ""}}},
      {{{"Te", "trailers, deflate"}}, {{"Te", "trailers"}}},
      {{{"Te", "deflate"}}, {{"Te", ""}}},
      {{{"Upgrade", "websocket"}, {"Proxy-Authorization", "Basic eA=="}, {"Proxy-Connection", "keep-alive"},
        {"Trailer", "X"}, {"Alt-Svc", "h3"}},
       {{"Upgrade", ""}, {"Proxy-Authorization", ""}, {"Proxy-Connection", ""}, {"Trailer", ""}, {"Alt-Svc", ""}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    http::Request r = NewRequest("/");
    r.remote_addr = "127.0.0.1:1";
    for (const auto& [k, v] : cases[i].in) r.header.Add(k, v);
    http::Request out = h.prepareRequest(r);
    for (const auto& [k, v] : cases[i].want) EXPECT_EQ(out.header.Get(k), v) << i << ": " << k;
  }
  // Via follows any the request had, with the client's version.
  http::Request r = NewRequest("/");
  r.remote_addr = "127.0.0.1:1";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.header.Add("Via", "1.1 edge");
  http::Request out = h.prepareRequest(r);
  auto vias = out.header.Values("Via");
  ASSERT_EQ(vias.size(), 2u);
  EXPECT_EQ(vias[0], "1.1 edge");
  EXPECT_EQ(vias[1], "2.0 Orvak");
  EXPECT_FALSE(h.Cleanup());
}

TEST(RandomSelectionTest, PicksOnlyAvailable) {
  RandomSelection s;
  UpstreamPool pool;
  for (const char* d : {"sel-a:1", "sel-b:1", "sel-c:1"}) {
    auto u = std::make_shared<Upstream>();
    u->Dial = d;
    u->MaxRequests = 1;
    u->fillHost();
    pool.push_back(u);
  }
  http::Request r = NewRequest("/");
  FakeWriter w;
  (void)pool[1]->host->countRequest(1);  // full
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(s.Select(pool, r, w)->Dial);
  EXPECT_EQ(seen, (std::set<std::string>{"sel-a:1", "sel-c:1"}));
  (void)pool[0]->host->countRequest(1);
  (void)pool[2]->host->countRequest(1);
  EXPECT_EQ(s.Select(pool, r, w), nullptr);
  EXPECT_EQ(s.Select({}, r, w), nullptr);
  for (auto& u : pool) {
    (void)u->host->countRequest(-u->host->NumRequests());
    hosts().Delete(u->String());
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy
