/*
 * Tests automatic HTTPS mostly by loading complete configurations and looking at what comes out:
 * the running apps, the captured log and answers over real sockets. LoadServers of the fixture
 * wraps a piece of server JSON in a configuration with its own storage, ports and log. The tests
 * then read routes through View and Locations, policies through TLSApp, and log messages through
 * Entries. Tests that load several working configurations stop the program between them, since the
 * cases share ports. VPNDaemonStub stands in for the local daemon in the last test.
 */
#include "modules/orvakhttp/autohttps.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture_test_util.h"
#include "core/orvak.h"
#include "core/test_env.h"
#include "modules/filestorage/filestorage.h"
#include "modules/orvakevents/app.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/staticresp.h"
#include "modules/orvakpki/internal_issuer.h"
#include "modules/orvakpki/pki.h"
#include "modules/orvaktls/acmeissuer.h"
#include "modules/orvaktls/ondemand.h"
#include "modules/orvaktls/tls.h"
#include "platform/json/value.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/certs_testing.h"
#include "tolvane/jobs.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

int FreePort() { return testing_env::FreeLoopbackPort(); }

// Gives the string as a JSON literal with its quotes, so that paths and PEM text with line breaks
// can be pasted into a configuration.
std::string Quoted(const std::string& s) { return *json::Marshal(s); }

// What a redirect route (or any route) says, read back from its loaded
// matchers and handler.
struct RouteView {
  std::optional<std::vector<std::string>> hosts;  // none: no host matcher
  bool plain_http_only = false;
  std::string location;  // empty: not a redirect
  std::string status;
  bool close = false;
};

// Flattens a route into plain values. Host names of a later matcher replace those of an earlier
// one, and only the first handler is read; that is enough for redirect routes, which have one
// matcher set and one handler.
RouteView View(const Route& r) {
  RouteView v;
  for (const MatcherSet& set : r.MatcherSets) {
    for (const auto& e : set.matchers()) {
      if (const auto* h = dynamic_cast<const MatchHost*>(e.with_error)) {
        v.hosts = std::vector<std::string>(h->begin(), h->end());
      }
      if (const auto* p = dynamic_cast<const MatchProtocol*>(e.with_error)) v.plain_http_only = p->protocol == "http";
    }
  }
  if (!r.Handlers.empty()) {
    if (const auto* s = dynamic_cast<const StaticResponse*>(r.Handlers.front().get())) {
      auto it = s->headers.find("Location");
      if (it != s->headers.end() && !it->second.empty()) v.location = it->second.front();
      v.status = s->status_code.String();
      v.close = s->close;
    }
  }
  return v;
}

// Gives one entry per route, with "" for a route that is not a redirect, so a test can see where
// redirects were placed among a server's own routes.
std::vector<std::string> Locations(const RouteList& routes) {
  std::vector<std::string> out;
  for (const Route& r : routes) out.push_back(View(r).location);
  return out;
}

std::string Header(const std::string& resp, const std::string& name) {
  // The leading line break keeps the name from matching inside another header or the status line.
  // The case must match exactly, and a missing header gives "".
  const std::string key = "\r\n" + name + ": ";
  size_t at = resp.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return resp.substr(at, resp.find("\r\n", at) - at);
}

// The Location of a redirect names the port only when it is neither
// standard nor one of the app's ports.
TEST(RedirectRoute, LocationPort) {
  struct Case {
    // Zero stands for a port that is not configured.
    int http_port, https_port;
    unsigned target;
    std::string location;
  };
  const std::string none = "https://{http.request.host}{http.request.uri}";
  const std::vector<Case> cases = {
      {0, 0, 443, none},
      {0, 0, 80, none},
      {0, 0, 8443, "https://{http.request.host}:8443{http.request.uri}"},
      {8080, 8443, 8443, none},
      {8080, 8443, 8080, none},
      {8080, 8443, 443, none},
      {8080, 8443, 9000, "https://{http.request.host}:9000{http.request.uri}"},
  };
  for (const Case& c : cases) {
    // The app is neither loaded nor provisioned; building a redirect route needs nothing from it
    // but its two ports.
    App app;
    app.http_port = c.http_port;
    app.https_port = c.https_port;
    MatcherSet set;
    set.Add(std::make_shared<MatchProtocol>("http"));
    const RouteView v = View(app.makeRedirRoute(c.target, std::move(set)));
    EXPECT_EQ(v.location, c.location) << c.http_port << " " << c.https_port << " " << c.target;
    EXPECT_EQ(v.status, "308");
    EXPECT_TRUE(v.close);
    EXPECT_TRUE(v.plain_http_only);
  }
}

// Gives each test its own directory, ports and captured log, and tears the running configuration
// down afterwards. Load replaces global state, so references from HTTPApp, TLSApp or Srv must not
// be used after the next load or stop.
class AutoHTTPSTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite and registers the modules that the configurations name, before
  // any of them is loaded.
  static void SetUpTestSuite() {
    orvakevents::Register();
    filestorage::Register();
    orvaktls::Register();
    orvakpki::Register();
    Register();
    testing::RegisterTestModules();
    testing_log::RegisterCaptureWriter();
  }
  AutoHTTPSTest() {
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/orvak-autohttps-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Points the data and config directories into the temporary one, so a test does not touch
    // those of the user who runs it.
    env_.Set("XDG_DATA_HOME", (dir_ / "data").c_str());
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").c_str());
    http_ = FreePort();
    https_ = FreePort();
    // Starts an empty capture, so that Entries does not find messages of an earlier test.
    testing_log::Fresh({"ah"});
  }
  ~AutoHTTPSTest() override {
    // The configuration is stopped first, so that no new jobs are started while the loop below
    // waits for the old ones.
    orvak::Stop();
    // The certificates phase 2 asked for are obtained in the background:
    // let those jobs end before their storage goes, and before the process
    // does.
    for (int i = 0; i < 1000 && (tolvane::jobs().activeWorkers() > 0 || tolvane::jobs().queued() > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;  // background work may still be writing there
    std::filesystem::remove_all(dir_, ec);
  }

  // A configuration with the http app's ports set to the test's; HTTP and
  // HTTPS in `servers` stand for them. `tls` is the tls app's JSON.
  orvak::Error LoadServers(std::string servers, const std::string& tls = "{}") {
    // With ports_ off the two fields are left out altogether, so the app uses its default ports.
    const std::string ports = ports_ ? fmt::format(R"("http_port":{},"https_port":{},)", http_, https_) : "";
    for (auto [token, port] : {std::pair{"HTTPS", https_}, std::pair{"HTTP", http_}}) {
      // Comes to an end because the digits put in never contain the token.
      for (size_t at; (at = servers.find(token)) != std::string::npos;) {
        servers.replace(at, std::string_view(token).size(), std::to_string(port));
      }
    }
    // The log takes DEBUG because some of the messages checked, such as "adjusted config", have
    // that level. Turning install_trust off keeps the local authority's root out of the system's
    // trust store.
    return Load(fmt::format(R"({{"admin":{{"disabled":true,"config":{{"persist":false}}}},
        "storage":{{"module":"file_system","root":{}}},
        "logging":{{"logs":{{"ah":{{"writer":{},"level":"DEBUG","include":["http.auto_https"]}}}}}},
        "apps":{{"pki":{{"certificate_authorities":{{"local":{{"install_trust":false}}}}}},"tls":{},
        "http":{{{}"servers":{}}}}}}})",
                            Quoted((dir_ / "storage").string()), testing_log::CaptureJSON("ah"), tls, ports, servers),
                false);
  }

  App& HTTPApp() { return dynamic_cast<App&>(*ActiveContext().cfg()->running_apps["http"]); }
  orvaktls::TLS& TLSApp() { return dynamic_cast<orvaktls::TLS&>(*ActiveContext().cfg()->running_apps["tls"]); }
  Server& Srv(const std::string& name) {
    auto& s = HTTPApp().servers[name];
    EXPECT_TRUE(s) << "no server " << name;
    return *s;
  }

  // The auto_https log entries with this message.
  std::vector<json::Value> Entries(std::string_view msg) {
    std::vector<json::Value> out;
    for (const std::string& line : testing_log::Dest("ah")->Lines()) {
      auto v = json::ParseAll(line);
      if (!v) continue;
      const json::Value* m = v->Find("msg");
      if (m && m->is_string() && m->AsString() == msg) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> StringsOf(const json::Value& entry, std::string_view key) {
    std::vector<std::string> out;
    // A missing key, or one that is not a list, gives an empty result.
    if (const json::Value* v = entry.Find(key); v && v->is_array()) {
      for (const json::Value& e : v->array()) out.push_back(e.AsString());
    }
    return out;
  }
  // The names phase 2 handed over for management, empty when it logged none.
  std::vector<std::string> ManagedDomains() {
    auto entries = Entries("enabling automatic TLS certificate management");
    // Takes the newest entry, which belongs to the last load when a test makes several.
    return entries.empty() ? std::vector<std::string>{} : StringsOf(entries.back(), "domains");
  }

  std::filesystem::path dir_;
  testing_env::ScopedEnv env_;
  int http_ = 0;
  int https_ = 0;
  bool ports_ = true;  // configure http_port and https_port
};

// Names come from the host matchers of the server's own routes, after
// placeholders; skip, skip_certificates, disable_certificates and loaded
// certificates decide which of them are managed and which are redirected.
TEST_F(AutoHTTPSTest, NamesForCertificatesAndRedirects) {
  // Makes the host "{env.ORVAK_AH_LABEL}.internal" come out as "env.internal".
  env_.Set("ORVAK_AH_LABEL", "env");
  // Ports apart from the app's own two, so redirects to them have to name the port.
  const int other = FreePort(), u_port = FreePort();
  // Loaded through load_pem below, so that server s finds a matching certificate and leaves
  // loaded.internal out, while u ignores it.
  auto loaded = tolvane::testing::MakeCert({.cn = "loaded.internal", .dns = {"loaded.internal"}});
  const std::string tls = fmt::format(R"({{"certificates":{{"load_pem":[{{"certificate":{},"key":{}}}]}}}})",
                                      Quoted(loaded.cert), Quoted(loaded.key));
  // Three servers, handled in the order s, t, u. s is on the HTTPS port with both skip lists, t
  // takes no certificates, and u repeats a name of s on another port. The doubled braces become
  // single ones when fmt formats the string.
  const std::string servers = fmt::format(R"({{
    "s":{{"listen":["127.0.0.1:HTTPS"],"logs":{{"trace":true}},
      "automatic_https":{{"skip":["skip.internal"],"skip_certificates":["skipcert.internal"]}},
      "routes":[
        {{"match":[{{"host":["a.internal","skip.internal","skipcert.internal"]}},
                  {{"host":["{{env.ORVAK_AH_LABEL}}.internal","{{unknown.thing}}.internal"]}}],
         "handle":[{{"handler":"subroute","routes":[{{"match":[{{"host":["nested.internal"]}}]}}]}}]}},
        {{"match":[{{"host":["*.test","loaded.internal"]}}]}}]}},
    "t":{{"listen":["127.0.0.1:{0}"],"automatic_https":{{"disable_certificates":true}},
      "logs":{{"skip_hosts":["quiet.internal"],"should_log_credentials":true,"trace":true}},
      "routes":[{{"match":[{{"host":["b.internal"]}}]}}]}},
    "u":{{"listen":["127.0.0.1:{1}"],"automatic_https":{{"ignore_loaded_certificates":true}},
      "routes":[{{"match":[{{"host":["loaded.internal"]}}]}}]}}}})",
                                          other, u_port);
  ASSERT_FALSE(LoadServers(servers, tls));

  EXPECT_THAT(ManagedDomains(), UnorderedElementsAre("a.internal", "env.internal", "*.test", "loaded.internal"))
      << "skipped, skip_certificates, unqualified, nested, disabled and loaded names are not managed; u ignores the "
         "loaded certificate";
  auto loaded_skip = Entries("skipping automatic certificate management because one or more matching certificates "
                             "are already loaded");
  // One entry and not two: s skips the name, u does not even ask.
  ASSERT_EQ(loaded_skip.size(), 1u);
  EXPECT_EQ(loaded_skip[0].Find("server_name")->AsString(), "s");
  // The warning is for "*.test", which has a single dot; it is managed all the same.
  EXPECT_EQ(Entries("most clients do not trust second-level wildcard certificates (*.tld)").size(), 1u);
  ASSERT_EQ(Entries("skipping automated certificate management for server because it is disabled").size(), 1u);

  // No server listens on the HTTP port: the redirect server does, with the
  // routes of every address, specific hosts first, then the catch-all.
  Server& redir = Srv(std::string(kRedirectServerName));
  // One address is enough, because the listeners of s, t and u differ only in port and map to the
  // same HTTP address.
  EXPECT_THAT(redir.listen, ElementsAre(fmt::format("127.0.0.1:{}", http_)));
  // The log settings of the last server with names and logs, without trace.
  ASSERT_TRUE(redir.logs);
  EXPECT_THAT(redir.logs->skip_hosts, ElementsAre("quiet.internal"));
  EXPECT_TRUE(redir.logs->should_log_credentials);
  EXPECT_FALSE(redir.logs->trace);
  auto adjusted = Entries("adjusted config");
  // Written once, after the redirect server was added, which is why it can be found in the entry
  // below.
  ASSERT_EQ(adjusted.size(), 1u);
  const json::Value* http_cfg = adjusted[0].Find("http");
  ASSERT_TRUE(http_cfg && adjusted[0].Find("tls") && adjusted[0].Find("tls")->is_object());
  ASSERT_TRUE(http_cfg->Find("servers"));
  EXPECT_TRUE(http_cfg->Find("servers")->Find(kRedirectServerName));
  // The three are the route for s, the one for t, and the catch-all.
  ASSERT_EQ(redir.routes.size(), 3u) << "one route per address with names, and the catch-all";
  std::vector<RouteView> views;
  for (const Route& r : redir.routes) views.push_back(View(r));
  EXPECT_FALSE(views.back().hosts);
  EXPECT_EQ(views.back().location, "https://{http.request.host}{http.request.uri}");
  for (const RouteView& v : views) {
    EXPECT_TRUE(v.plain_http_only);
    EXPECT_EQ(v.status, "308");
    EXPECT_TRUE(v.close);
  }
  // Maps each host to the location it is sent to. The catch-all has no hosts and so adds nothing.
  std::map<std::string, std::string> location_of;
  for (const RouteView& v : views) {
    for (const std::string& h : v.hosts.value_or(std::vector<std::string>{})) location_of[h] = v.location;
  }
  const std::string to_https = "https://{http.request.host}{http.request.uri}";
  EXPECT_EQ(location_of, (std::map<std::string, std::string>{
                             {"a.internal", to_https},
                             {"env.internal", to_https},
                             {"skipcert.internal", to_https},
                             {"{unknown.thing}.internal", to_https},
                             {"*.test", to_https},
                             {"loaded.internal", to_https},
                             {"b.internal", fmt::format("https://{{http.request.host}}:{}{{http.request.uri}}", other)},
                         }))
      << "skip.internal and nested.internal are not redirected; u's address goes to no name: each name already has "
         "one and u's is not the HTTPS port";

  // The servers that take names get a default TLS policy.
  EXPECT_EQ(Srv("s").tls_connection_policies.bytes, "[{}]");
  EXPECT_EQ(Srv("t").tls_connection_policies.bytes, "[{}]");

  // And the redirects answer on the HTTP port.
  struct Case {
    std::string host, target, location;
  };
  // The host is sent back in the case the client used. skip.internal has no route of its own, yet
  // the catch-all still redirects it.
  const std::vector<Case> cases = {
      {"a.internal", "/p?q=1", "https://a.internal/p?q=1"},
      {"b.internal", "/x", fmt::format("https://b.internal:{}/x", other)},
      {"A.INTERNAL", "/", "https://A.INTERNAL/"},
      {"skip.internal", "/y", "https://skip.internal/y"},  // the catch-all
      {"unknown.example", "/", "https://unknown.example/"},
  };
  for (const Case& c : cases) {
    // The Host header carries the HTTP port, and the expected locations show that it is dropped
    // from the redirect.
    const std::string resp = testing::RawExchange(
        http_, fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", c.target, c.host, http_));
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 308")) << c.host << ": " << resp.substr(0, 60);
    EXPECT_EQ(Header(resp, "Location"), c.location) << c.host;
    EXPECT_EQ(Header(resp, "Connection"), "close") << c.host;
  }
}

// A server that listens on the HTTP port serves the redirects itself:
// the address's routes after its last route with a host matcher (only when
// some name gets a certificate), and always a catch-all at the end.
TEST_F(AutoHTTPSTest, RedirectsJoinTheServerOfTheAddress) {
  // The fallback has no matcher and answers any host, so redirects behind it are never reached.
  const std::string x_then_fallback =
      R"([{"match":[{"host":["x.internal"]}],"handle":[{"handler":"static_response","body":"x"}]},
          {"handle":[{"handler":"static_response","body":"fallback"}]}])";
  const std::string fallback_only = R"([{"handle":[{"handler":"static_response","body":"fallback"}]}])";
  const std::string to_https = "https://{http.request.host}{http.request.uri}";
  struct Case {
    std::string name, plain_routes, site_auto;
    // An empty string marks one of the server's own routes.
    std::vector<std::string> locations;  // of plain's routes afterwards
    std::map<std::string, std::string> answers;  // host -> status line start or body
  };
  // In the first case the last host matcher is in route 0, so the redirect goes in at 1, before
  // the fallback. In the second there is none and it goes in at 0. In the third no name gets a
  // certificate, so just the catch-all is added at the end, and a.internal gets the fallback.
  const std::vector<Case> cases = {
      {"after the host routes", x_then_fallback, "{}", {"", to_https, "", to_https},
       {{"a.internal", "308"}, {"x.internal", "x"}, {"other.internal", "fallback"}}},
      {"first without host routes", fallback_only, "{}", {to_https, "", to_https},
       {{"a.internal", "308"}, {"other.internal", "fallback"}}},
      {"only the catch-all without certificates", x_then_fallback, R"({"disable_certificates":true})",
       {"", "", to_https},
       {{"a.internal", "fallback"}, {"x.internal", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(LoadServers(fmt::format(R"({{"plain":{{"listen":["127.0.0.1:HTTP"],"routes":{}}},
        "site":{{"listen":["127.0.0.1:HTTPS"],"automatic_https":{},"routes":[{{"match":[{{"host":["a.internal"]}}]}}]}}}})",
                                         c.plain_routes, c.site_auto)));
    EXPECT_EQ(Locations(Srv("plain").routes), c.locations);
    EXPECT_TRUE(Srv("plain").automatic_https->disable) << "listens only on the HTTP port";
    // No extra server is needed, since "plain" already has the only redirect address.
    EXPECT_FALSE(HTTPApp().servers.contains(std::string(kRedirectServerName)));
    for (const auto& [host, want] : c.answers) {
      const std::string resp =
          testing::RawExchange(http_, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
      if (want == "308") {
        EXPECT_TRUE(resp.starts_with("HTTP/1.1 308")) << host << ": " << resp.substr(0, 60);
        EXPECT_EQ(Header(resp, "Location"), "https://" + host + "/");
      } else {
        // The body has to follow the blank line directly, which shows that the server's own route
        // answered and not a redirect.
        EXPECT_TRUE(resp.starts_with("HTTP/1.1 200") && resp.ends_with("\r\n\r\n" + want)) << host << ": " << resp;
      }
    }
    // Frees the ports, as the next case listens on the same ones.
    orvak::Stop();
  }
}

// Redirect routes for one address: exact before wildcard, longer first,
// routes without hosts last; a large host list is ordered like a loaded
// one, wildcards first.
TEST_F(AutoHTTPSTest, RedirectRouteOrder) {
  // Each server listens on a port of its own, so the port in a location tells which address the
  // route belongs to.
  const int wild = FreePort(), exact = FreePort(), longer = FreePort(), nohost = FreePort(), many = FreePort();
  std::string names;
  // Names run from n119 down to n0, so they are not in order when loaded. Each tenth is a
  // wildcard: i = 0 gives "*.n119.internal", i = 1 gives "n118.internal". That makes 12 wildcards
  // and 108 exact names.
  for (int i = 0; i < 120; ++i) names += fmt::format(R"("{}n{}.internal",)", i % 10 == 0 ? "*." : "", 119 - i);
  // Drops the comma after the last name, which JSON would not accept.
  names.pop_back();
  // Server n has a connection policy but no names, so its address gets a route for all hosts.
  // Server m takes no certificates, so its 120 names count for redirects alone.
  const std::string servers = fmt::format(R"({{
    "w":{{"listen":["127.0.0.1:{}"],"routes":[{{"match":[{{"host":["*.b.internal"]}}]}}]}},
    "e":{{"listen":["127.0.0.1:{}"],"routes":[{{"match":[{{"host":["a.b.internal"]}}]}}]}},
    "l":{{"listen":["127.0.0.1:{}"],"routes":[{{"match":[{{"host":["long.b.internal"]}}]}}]}},
    "n":{{"listen":["127.0.0.1:{}"],"tls_connection_policies":[{{}}]}},
    "m":{{"listen":["127.0.0.1:{}"],"automatic_https":{{"disable_certificates":true}},
      "routes":[{{"match":[{{"host":[{}]}}]}}]}}}})",
                                          wild, exact, longer, nohost, many, names);
  ASSERT_FALSE(LoadServers(servers));
  const auto at = [](int port) { return fmt::format("https://{{http.request.host}}:{}{{http.request.uri}}", port); };
  const RouteList& routes = Srv(std::string(kRedirectServerName)).routes;
  // Five addresses with one route each, and the catch-all.
  ASSERT_EQ(routes.size(), 6u);
  // The 120 names sort by their first one, a wildcard: after the exact ones.
  EXPECT_EQ(Locations(routes), (std::vector<std::string>{at(longer), at(exact), at(many), at(wild), at(nohost),
                                                         "https://{http.request.host}{http.request.uri}"}));
  const std::vector<std::string> big = *View(routes[2]).hosts;
  ASSERT_EQ(big.size(), 120u);
  // Builds the expected order by hand: the wildcards in byte order, then the exact names in byte
  // order.
  std::vector<std::string> want;
  for (int i = 0; i < 120; i += 10) want.push_back(fmt::format("*.n{}.internal", 119 - i));
  std::sort(want.begin(), want.end());
  std::vector<std::string> exact_names;
  for (int i = 0; i < 120; ++i) {
    if (i % 10 != 0) exact_names.push_back(fmt::format("n{}.internal", 119 - i));
  }
  std::sort(exact_names.begin(), exact_names.end());
  want.insert(want.end(), exact_names.begin(), exact_names.end());
  EXPECT_EQ(big, want);
  // x.n119.internal is found through the wildcard "*.n119.internal" in the large list. An unknown
  // host is sent to the port of server n, whose route for all hosts stands before the catch-all.
  for (const auto& [host, location] : std::vector<std::pair<std::string, std::string>>{
           {"n42.internal", fmt::format("https://n42.internal:{}/", many)},
           {"x.n119.internal", fmt::format("https://x.n119.internal:{}/", many)},
           {"x.b.internal", fmt::format("https://x.b.internal:{}/", wild)},
           {"long.b.internal", fmt::format("https://long.b.internal:{}/", longer)},
           {"elsewhere.internal", fmt::format("https://elsewhere.internal:{}/", nohost)}}) {
    const std::string resp =
        testing::RawExchange(http_, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
    EXPECT_EQ(Header(resp, "Location"), location) << resp.substr(0, 80);
  }
}

// Which servers get TLS and which are left alone.
TEST_F(AutoHTTPSTest, ConnectionPoliciesAndDisable) {
  struct Case {
    std::string server;
    std::string policies;  // raw JSON afterwards, empty: absent
    bool disabled;
  };
  // A missing list becomes "[{}]" on the HTTPS port or when there are names, while a configured
  // "[]" is kept. A server on another port without names is left untouched, and one on the HTTP
  // port is disabled.
  const std::vector<Case> cases = {
      {R"({"listen":["127.0.0.1:HTTPS"]})", "[{}]", false},
      {R"({"listen":["127.0.0.1:HTTPS"],"tls_connection_policies":[]})", "[]", false},
      {R"({"listen":["127.0.0.1:OTHER"],"routes":[{"match":[{"host":["a.internal"]}]}]})", "[{}]", false},
      {R"({"listen":["127.0.0.1:OTHER"]})", "", false},
      {R"({"listen":["127.0.0.1:HTTP"],"routes":[{"match":[{"host":["a.internal"]}]}]})", "", true},
      {R"({"listen":["127.0.0.1:HTTP-NEXT"],"routes":[{"match":[{"host":["a.internal"]}]}]})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    std::string server = c.server;
    // Fills in the tokens that LoadServers does not know. HTTP-NEXT has to go first, as
    // LoadServers would replace the HTTP in it and leave "-NEXT" behind. It stands for a range of
    // two ports starting at the HTTP port.
    for (auto [token, value] : {std::pair<std::string, std::string>{"OTHER", std::to_string(FreePort())},
                                {"HTTP-NEXT", fmt::format("{}-{}", http_, http_ + 1)}}) {
      if (size_t at = server.find(token); at != std::string::npos) server.replace(at, token.size(), value);
    }
    // Empties the log for each case, because the entries are counted below.
    testing_log::Fresh({"ah"});
    ASSERT_FALSE(LoadServers(fmt::format(R"({{"s":{}}})", server)));
    EXPECT_EQ(Srv("s").tls_connection_policies.bytes, c.policies);
    EXPECT_EQ(Srv("s").automatic_https->disable, c.disabled);
    auto only_http = Entries("server is listening only on the HTTP port, so no automatic HTTPS will be applied to "
                             "this server");
    EXPECT_EQ(only_http.size(), c.disabled ? 1u : 0u);
    if (c.disabled && !only_http.empty()) EXPECT_EQ(only_http[0].Find("http_port")->AsNumber(), http_);
    // A disabled server must not hand over any names, though a.internal is in its routes.
    EXPECT_TRUE(ManagedDomains().empty() || !c.disabled);
    orvak::Stop();
  }
}

TEST_F(AutoHTTPSTest, LoadFailures) {
  struct Case {
    std::string server;
    std::string want;
    std::string not_want;
  };
  const std::string colons =
      ", there are too many colons, so the port is ambiguous. Did you mean to wrap the IPv6 address with [] brackets?";
  // The matchers of a set are counted in name order.
  const std::vector<Case> cases = {
      {R"({"listen":["127.0.0.1:HTTPS"],"routes":[{},{"match":[{"path":["/"]},
           {"path":["/"],"host":["a.internal","{env.ORVAK_AH_SURELY_UNSET}.internal"]}]}]})",
       "s: route 1, matcher set 1, matcher 0, host matcher 1: ", ""},
      {R"({"listen":["127.0.0.1:HTTPS","a]:b:c"],"routes":[{"match":[{"host":["a.internal"]}]}]})",
       "s: invalid listener address: a]:b:c" + colons, ""},
      {R"({"listen":["127.0.0.1:HTTPS","localhost:notaport"],"routes":[{"match":[{"host":["a.internal"]}]}]})",
       "s: invalid listener address: localhost:notaport", "too many colons"},
      {R"({"listen":["127.0.0.1:HTTPS"],"routes":[{"match":[{"nonesuch":{}}]}]})",
       "server s: setting up route matchers: ", ""},
  };
  for (const Case& c : cases) {
    orvak::Error err = LoadServers(fmt::format(R"({{"s":{}}})", c.server));
    ASSERT_TRUE(err) << c.server;
    // Only the start of each message is compared, as what follows is the text of the underlying
    // error.
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    if (!c.not_want.empty()) EXPECT_THAT(err.message(), ::testing::Not(HasSubstr(c.not_want)));
  }
}

// With every server disabled and no names, the tls app keeps its
// automation as configured.
TEST_F(AutoHTTPSTest, AllDisabledLeavesTLSAlone) {
  // The two servers are disabled in different ways: a because it listens on the HTTP port alone, b
  // by its configuration.
  ASSERT_FALSE(LoadServers(R"({"a":{"listen":["127.0.0.1:HTTP"],"routes":[{"match":[{"host":["a.internal"]}]}]},
      "b":{"listen":["127.0.0.1:HTTPS"],"automatic_https":{"disable":true},
        "routes":[{"match":[{"host":["b.internal"]}]}]}})"));
  // A base policy would show up here if phase 1 had gone on to createAutomationPolicies.
  EXPECT_TRUE(!TLSApp().automation || TLSApp().automation->policies.empty());
  EXPECT_THAT(Locations(Srv("a").routes), ElementsAre("")) << "no redirects either";
  EXPECT_EQ(Entries("all servers have automatic HTTPS disabled and no domains need certificates, skipping TLS "
                    "automation setup")
                .size(),
            1u);
  // One entry, for b; a gets the message about the HTTP port instead.
  EXPECT_EQ(Entries("automatic HTTPS is completely disabled for server").size(), 1u);
}

// No public CA is ever asked: public names go to a policy whose CA is a
// closed loopback port.
constexpr std::string_view kDeadCA = "https://127.0.0.1:9/directory";

// Null unless the policy has exactly one issuer and that one is ACME, so a second issuer fails the
// test too. The pointer belongs to the policy.
const orvaktls::ACMEIssuer* ACMEOf(const orvaktls::AutomationPolicy& ap) {
  return ap.Issuers.size() == 1 ? dynamic_cast<const orvaktls::ACMEIssuer*>(ap.Issuers[0].get()) : nullptr;
}
bool OnlyInternal(const orvaktls::AutomationPolicy& ap) {
  return ap.Issuers.size() == 1 && dynamic_cast<const orvakpki::InternalIssuer*>(ap.Issuers[0].get());
}

// Local names and IP addresses go to a policy of their own with the
// internal issuer; the rest stay with the base policy, whose ACME issuers
// take the app's ports for their challenges.
TEST_F(AutoHTTPSTest, PoliciesAndIssuers) {
  // The first policy lists a local name and has no issuers. The second has no subjects, which
  // makes it the base policy, and it sets one of the two challenge ports itself.
  const std::string tls = fmt::format(R"({{"automation":{{"policies":[
      {{"subjects":["listed.internal"]}},
      {{"issuers":[{{"module":"acme","ca":"{}","challenges":{{"http":{{"alternate_port":8088}}}}}}]}}]}}}})",
                                      kDeadCA);
  ASSERT_FALSE(LoadServers(R"({"s":{"listen":["127.0.0.1:HTTPS"],"routes":[{"match":[{"host":[
      "pub.example","localhost","10.0.0.1","8.8.8.8","listed.internal","*.test"]}]}]}})",
                           tls));
  // All six are managed, since the choice of issuer does not take a name off the list.
  EXPECT_THAT(ManagedDomains(),
              UnorderedElementsAre("pub.example", "localhost", "10.0.0.1", "8.8.8.8", "listed.internal", "*.test"));
  const auto& policies = TLSApp().automation->policies;
  ASSERT_EQ(policies.size(), 3u);
  // The new policy, with the internal issuer only, goes before the policies
  // with fewer subjects.
  EXPECT_THAT(policies[0]->Subjects(), UnorderedElementsAre("*.test", "10.0.0.1", "localhost"))
      << "a public IP stays with the base policy when policies are configured";
  EXPECT_TRUE(OnlyInternal(*policies[0]));
  EXPECT_TRUE(policies[0]->IsProvisioned());
  // The configured policy for a local name, without issuers: the internal one.
  EXPECT_THAT(policies[1]->Subjects(), ElementsAre("listed.internal"));
  EXPECT_TRUE(OnlyInternal(*policies[1]));
  const orvaktls::ACMEIssuer* acme = ACMEOf(*policies[2]);
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->ca, kDeadCA);
  ASSERT_TRUE(acme->challenges && acme->challenges->http && acme->challenges->tls_alpn);
  EXPECT_EQ(acme->challenges->http->alternate_port, 8088) << "a configured port stays";
  // This one was not configured, so it takes the app's HTTPS port.
  EXPECT_EQ(acme->challenges->tls_alpn->alternate_port, https_);
  // The policy was rebuilt on the new settings: its certificate manager's
  // issuer has the ports.
  ASSERT_TRUE(acme->issuer());
  // Checked on the inner issuer as well, because setting the ports in the configuration alone
  // would not change how challenges are answered.
  EXPECT_EQ(acme->issuer()->AltHTTPPort, 8088);
  EXPECT_EQ(acme->issuer()->AltTLSALPNPort, https_);
  // The number is the index of the expected policy in the list checked above. x.test is not listed
  // itself but is covered by "*.test".
  for (const auto& [name, want] : std::vector<std::pair<std::string, size_t>>{
           {"pub.example", 2}, {"8.8.8.8", 2}, {"localhost", 0}, {"x.test", 0}, {"listed.internal", 1}}) {
    EXPECT_EQ(TLSApp().getAutomationPolicyForName(name), policies[want]) << name;
  }
}

// Without configured policies: a new base policy with the default ACME
// issuer, and public IP addresses with the local names.
TEST_F(AutoHTTPSTest, DefaultPoliciesAndPorts) {
  for (bool ports : {true, false}) {
    SCOPED_TRACE(ports ? "ports configured" : "default ports");
    ports_ = ports;
    const int port = FreePort();
    // Redirects are off, so that the round with default ports does not need a server on the
    // default HTTP port.
    ASSERT_FALSE(LoadServers(fmt::format(R"({{"s":{{"listen":["127.0.0.1:{}"],
        "automatic_https":{{"disable_redirects":true}},
        "routes":[{{"match":[{{"host":["localhost","8.8.8.8"]}}]}}]}}}})",
                                         port)));
    const auto& policies = TLSApp().automation->policies;
    // The tls configuration is empty, so both policies come from automatic HTTPS: one for the
    // names with the internal issuer, and the base policy.
    ASSERT_EQ(policies.size(), 2u);
    EXPECT_THAT(policies[0]->Subjects(), UnorderedElementsAre("8.8.8.8", "localhost"));
    EXPECT_TRUE(OnlyInternal(*policies[0]));
    EXPECT_TRUE(policies[1]->Subjects().empty());
    const orvaktls::ACMEIssuer* acme = ACMEOf(*policies[1]);
    ASSERT_TRUE(acme) << "the default issuers, without an e-mail address: one ACME issuer";
    EXPECT_TRUE(acme->ca.empty());
    if (ports) {
      ASSERT_TRUE(acme->challenges && acme->challenges->http && acme->challenges->tls_alpn);
      EXPECT_EQ(acme->challenges->http->alternate_port, http_);
      EXPECT_EQ(acme->challenges->tls_alpn->alternate_port, https_);
    } else {
      // With both ports at 0, fillInACMEIssuer does not even create the challenges object.
      EXPECT_FALSE(acme->challenges) << "default ports are not filled in";
    }
    orvak::Stop();
  }
}

// A stand-in for the VPN daemon's local API on a Unix socket: the status
// lists the names it has certificates for, and each of those gets its pair.
class VPNDaemonStub {
 public:
  VPNDaemonStub(std::string path, std::string name, tolvane::testing::CertPEM pem)
      : path_(std::move(path)), name_(std::move(name)), pem_(std::move(pem)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Cuts the path off at the size of sun_path and leaves room for the final zero, so the path
    // must be short enough to fit.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    // The socket listens before the thread starts, so a client that connects right after
    // construction is queued and not refused. A failure is kept for ready(), which the test checks
    // before going on.
    ready_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~VPNDaemonStub() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes the thread out of accept4; without it this join would wait forever.
    // The join must come before the members that Serve uses are destroyed.
    thread_.join();
    ::unlink(path_.c_str());
  }
  bool ready() const { return ready_; }
  // Returns a copy made under the lock, because the serving thread adds to the list while the test
  // reads.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Handles one connection at a time and one request on each, until accept4 fails once the
  // destructor shuts the socket down.
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      // A request can arrive in several pieces, so it reads up to the blank line that ends the
      // headers. No body is expected.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = req.find(' ');
      // Takes the text between the first two spaces: "GET /localapi/v0/status HTTP/1.1" gives
      // "/localapi/v0/status". A request without a space gives "".
      const std::string target = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is sent, so a client that has its answer can rely on its
        // request being in the list.
        targets_.push_back(target);
      }
      // Stays 404 for any target but the two below, including the certificate of another name.
      int status = 404;
      std::string body = "no such thing";
      if (target == "/localapi/v0/status") {
        status = 200;
        body = R"({"CertDomains":[")" + name_ + R"("]})";
      } else if (target == "/localapi/v0/cert/" + name_ + "?type=pair") {
        status = 200;
        // The key and the certificate go out as one text, in that order.
        body = pem_.key + pem_.cert;
      }
      const std::string resp = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                                           body.size(), body);
      // write may take only part of the data, so it goes on from where the last call stopped.
      for (size_t off = 0; off < resp.size();) {
        const ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string path_, name_;
  tolvane::testing::CertPEM pem_;
  int fd_ = -1;
  bool ready_ = false;
  // Started in the constructor's body, when the mutex and the list declared after it already
  // exist.
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

// A name of the VPN's domain is served from the daemon's certificate: it
// gets a policy of its own with the VPN manager, and no issuer is asked.
TEST_F(AutoHTTPSTest, VPNNamesGetTheirCertificatesFromTheDaemon) {
  const std::string name = "box.tail1.ts.net";
  // The certificate's common name is what the handshake below looks for, which proves that it came
  // from the daemon.
  VPNDaemonStub daemon((dir_ / "vpn.sock").string(), name, tolvane::testing::MakeCert({.cn = name, .dns = {name}}));
  ASSERT_TRUE(daemon.ready());
  // Set before the load, so that the manager created there talks to the stub. The override is
  // global and is reset at the end of the test.
  orvaktls::SetVPNDaemonEndpointForTest({"unix", (dir_ / "vpn.sock").string()});
  const std::string tls = fmt::format(
      R"({{"automation":{{"policies":[{{"issuers":[{{"module":"acme","ca":"{}"}}]}}]}}}})", kDeadCA);
  // The VPN name is written in mixed case to show that its domain is recognized regardless of
  // case. local.internal is a second name that is managed in the usual way.
  ASSERT_FALSE(LoadServers(R"({"s":{"listen":["127.0.0.1:HTTPS"],"routes":[{"match":[{"host":["Box.Tail1.TS.NET",
      "local.internal"]}],"handle":[{"handler":"static_response","body":"hi"}]}]}})",
                           tls));
  // The VPN name is missing because phase 1 takes it out of the set before phase 2 sees it.
  EXPECT_THAT(ManagedDomains(), ElementsAre("local.internal"));
  std::shared_ptr<orvaktls::AutomationPolicy> vpn;
  for (const auto& ap : TLSApp().automation->policies) {
    // Compares with the lower-case name, so the policy's subjects must have been folded from the
    // configured spelling.
    if (ap->Subjects() == std::vector<std::string>{name}) vpn = ap;
  }
  ASSERT_TRUE(vpn) << "no policy for the VPN name";
  EXPECT_TRUE(vpn->Issuers.empty());
  ASSERT_EQ(vpn->Managers.size(), 1u);
  EXPECT_TRUE(dynamic_cast<orvaktls::Tailscale*>(vpn->Managers[0].get()));

  // Makes a real TLS handshake for the given server name and returns the subject of the
  // certificate. Empty input makes the client quit after the handshake, and the error output of
  // the second command is kept so that a failure shows in the test's message.
  auto subject = [&](const std::string& sni) {
    FILE* p = ::popen(fmt::format("openssl s_client -connect 127.0.0.1:{} -servername {} </dev/null 2>/dev/null | "
                                  "openssl x509 -noout -subject 2>&1",
                                  https_, sni)
                          .c_str(),
                      "r");
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  EXPECT_THAT(subject(name), HasSubstr("CN = " + name));
  // Checked after the handshake, since it is the handshake that makes the server ask for the
  // certificate.
  EXPECT_THAT(daemon.Targets(), ::testing::Contains("/localapi/v0/cert/" + name + "?type=pair"));
  // Stops the servers while the stub is still there; the stub ends with the test body, before the
  // fixture's own cleanup.
  orvak::Stop();
  orvaktls::SetVPNDaemonEndpointForTest({});
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
