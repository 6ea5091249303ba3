#include "modules/orvakhttp/app.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log_capture_test_util.h"
#include "core/orvak.h"
#include "core/test_env.h"
#include "modules/orvakevents/app.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/tls.h"
#include "tolvane/certs_testing.h"

namespace orvak::modules::orvakhttp {
namespace {

int FreePort() { return testing_env::FreeLoopbackPort(); }

// What the hooks of http.handlers.hook_test saw, in order.
struct HookEvents {
  std::mutex mu;
  std::vector<std::string> seen;
  std::optional<Context> grace;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
  }
  bool Has(const std::string& e) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), e) != seen.end();
  }
  static HookEvents& Get() {
    static HookEvents* h = new HookEvents();
    return *h;
  }
};

// Registers every kind of server hook while it is provisioned, as modules
// that need them do; answers with what the connection hooks put in the
// request's context.
class HookTestHandler final : public Module, public Provisioner, public MiddlewareHandler {
 public:
  ModuleInfo OrvakModule() const override {
    return {"http.handlers.hook_test", [] { return std::make_unique<HookTestHandler>(); }};
  }
  orvak::Error Provision(Context& ctx) override {
    Server* srv = ProvisioningServer(ctx);
    if (!srv) return orvak::Error::New("provisioned outside a server");
    HookEvents& ev = HookEvents::Get();
    srv->RegisterConnState(
        [&ev](const http::ConnInfo&, http::ConnState state) { ev.Add(fmt::format("state {}", static_cast<int>(state))); });
    srv->RegisterConnContext([](http::RequestContext c, const http::ConnInfo& info) {
      c.Set("hook_a", info.remote_addr.empty() ? std::string("?") : std::string("a"));
      return c;
    });
    srv->RegisterConnContext([](http::RequestContext c, const http::ConnInfo&) {
      const std::string* a = c.Get<std::string>("hook_a");
      c.Set("hook_b", (a ? *a : std::string()) + "b");
      return c;
    });
    srv->RegisterOnShutdown([&ev] { ev.Add("shutdown"); });
    srv->RegisterOnStop([&ev](const Context& grace) {
      ev.Add(fmt::format("stop 1 {}", grace.Done()));
      return orvak::Error::New("first hook failed");
    });
    srv->RegisterOnStop([&ev](const Context& grace) {
      // Ends with the grace period.
      const bool ended = grace.WaitFor(std::chrono::seconds(10));
      ev.Add(fmt::format("stop 2 {} {}", ended, grace.Cause().message()));
      std::lock_guard lock(ev.mu);
      ev.grace = grace;
      return orvak::Error();
    });
    return {};
  }
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler&) override {
    const std::string* b = r.ctx.Get<std::string>("hook_b");
    const std::string text = b ? *b : "none";
    co_return co_await w.Write(text);
  }
};

// `tls.context.test`: notes the server name of each handshake it is asked
// about; with `fail`, refuses with that text.
class TestHandshakeContext final : public Module,
                                   public JSONModule<TestHandshakeContext>,
                                   public orvaktls::HandshakeContext {
 public:
  std::string fail;
  static const json::Record<TestHandshakeContext>& JsonFields() {
    static const json::Record<TestHandshakeContext> r{
        json::Field("fail", &TestHandshakeContext::fail, json::kOmitEmpty)};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"tls.context.test", [] { return std::make_unique<TestHandshakeContext>(); }};
  }
  Result<std::shared_ptr<const async::Context>> GetHandshakeContext(const net::ClientHello& hello,
                                                                    const tolvane::HelloConn&) const override {
    HookEvents::Get().Add("context " + hello.server_name);
    if (!fail.empty()) return Fail(orvak::Error::New(fail));
    return std::shared_ptr<const async::Context>(&async::BackgroundContext(), [](const async::Context*) {});
  }
};

// A blocking TLS handshake with 127.0.0.1:port naming `sni`: empty when it
// succeeds, else OpenSSL's reason.
std::string HandshakeWith(int port, const std::string& sni) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, sni.c_str());
  ERR_clear_error();
  std::string out;
  if (SSL_connect(ssl) != 1) {
    const unsigned long e = ERR_get_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    out = reason ? reason : "handshake failed";
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

class HTTPAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvakevents::Register();
    orvaktls::Register();
    Register();
    testing::RegisterTestModules();
    if (!GetModule("http.handlers.hook_test")) RegisterModule<HookTestHandler>();
    if (!GetModule("tls.context.test")) RegisterModule<TestHandshakeContext>();
    testing_log::RegisterCaptureWriter();
  }
  void SetUp() override { port_ = FreePort(); }
  void TearDown() override { orvak::Stop(); }

  // A configuration whose http app holds `servers`; PORT stands for the
  // test's port.
  orvak::Error LoadServers(std::string servers) {
    for (size_t at; (at = servers.find("PORT")) != std::string::npos;) servers.replace(at, 4, std::to_string(port_));
    return Load(fmt::format(R"({{"admin":{{"disabled":true,"config":{{"persist":false}}}},"apps":{{"http":{{"servers":{}}}}}}})",
                            servers),
                false);
  }

  int port_ = 0;
};

TEST_F(HTTPAppTest, ProvisioningAndValidationFailures) {
  struct Case {
    std::string servers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"s":{"listen":[":1",":2",":3"],"listen_protocols":[["h1"],["h2"]]}})",
       "server s: listener protocols count does not match address count: 2 != 3"},
      {R"({"s":{"listen":["{env.ORVAK_TEST_SURELY_UNSET}:80"]}})", "server s, listener 0: "},
      {R"({"a":{"listen":["127.0.0.1:8000-8005"]},"b":{"listen":["127.0.0.1:8003"]}})",
       "server b: listener address repeated: tcp/127.0.0.1:8003 (already claimed by server 'a')"},
      {R"({"s":{"listen":[":80"],"named_routes":{"r":{"handle":[{"handler":"no_such_handler"}]}}}})",
       "server s: setting up named route 'r' handlers: "},
      {R"({"s":{"listen":["127.0.0.1:PORT"],"tls_connection_policies":[{},{"cipher_suites":["TLS_RSA_WITH_RC4_128_SHA"]}]}})",
       "server s: setting up TLS connection policies: connection policy 1: building standard TLS config: unsupported "
       "cipher suite: TLS_RSA_WITH_RC4_128_SHA"},
      {R"({"s":{"listen":["127.0.0.1:PORT"],"tls_connection_policies":[{"protocol_min":"tls1.3","protocol_max":"tls1.2"}]}})",
       "connection policy 0: building standard TLS config: protocol min (746c73312e33) cannot be greater than protocol "
       "max (746c73312e32)"},
      {R"({"s":{"listen":["127.0.0.1:PORT"],"tls_connection_policies":[{"curves":["x25519mlkem768"]}]}})",
       "connection policy 0: building standard TLS config: unsupported curve: x25519mlkem768"},
      {R"({"s":{"listen":["127.0.0.1:PORT"],"tls_connection_policies":[{"match":{"nonesuch":[]}}]}})",
       "server s: setting up TLS connection policies: loading handshake matchers: "},
      {R"({"s":{"listen":["localhost:notaport"]}})", "invalid listener address 'localhost:notaport': "},
      {R"({"s":{"listen":["127.0.0.1:PORT"],"tls_connection_policies":[{"handshake_context":{"module":"nosuch"}}]}})",
       "server s: setting up TLS connection policies: loading handshake context module: "},
  };
  for (const auto& c : cases) {
    orvak::Error err = LoadServers(c.servers);
    ASSERT_TRUE(err) << c.servers;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

TEST_F(HTTPAppTest, ProvisionFillsDefaults) {
  ASSERT_FALSE(Load(fmt::format(R"({{"admin":{{"disabled":true,"config":{{"persist":false}}}},"apps":{{"http":{{
      "http_port":{0},"servers":{{"s":{{"listen":["127.0.0.1:{0}","127.0.0.1:{1}"],"protocols":["h1","h2"],
      "listen_protocols":[["h2c",""],[]],"idle_timeout":"30s"}}}}}}}}}})",
                                port_, FreePort()),
                    false));
  auto mod = ActiveContext().cfg()->running_apps["http"];
  ASSERT_TRUE(mod);
  auto& app = dynamic_cast<App&>(*mod);
  const Server& s = *app.servers["s"];
  ASSERT_TRUE(s.listen_protocols);
  EXPECT_EQ((*s.listen_protocols)[0], (std::vector<std::string>{"h2c", "h1", "h2"}));
  EXPECT_FALSE((*s.listen_protocols)[1]) << "an empty entry uses the server's protocols";
  EXPECT_TRUE(s.protocol("h2c"));
  EXPECT_FALSE(s.protocol("h3"));
  EXPECT_EQ(s.idle_timeout.ToChrono(), std::chrono::seconds(30));
  EXPECT_EQ(s.read_header_timeout.ToChrono(), std::chrono::minutes(1));
  EXPECT_EQ(*s.client_ip_headers, std::vector<std::string>{"X-Forwarded-For"});
  EXPECT_FALSE(s.automatic_https->disable) << "listens on a port besides the HTTP port";
}

TEST_F(HTTPAppTest, ClientAuthenticationTurnsStrictSNIHostOn) {
  struct Case {
    std::string name;
    std::string server_extra;  // members added to the server
    std::string policies;
    std::optional<bool> want;
    bool warned;
  };
  const std::string kAuth = R"({"client_authentication":{"mode":"request"}})";
  const std::vector<Case> cases = {
      {"a later policy asks for certificates", "", R"([{"match":{"sni":["pub.test"]}},)" + kAuth + "]", true, true},
      {"explicitly off", R"("strict_sni_host":false,)", "[" + kAuth + "]", false, false},
      {"explicitly on", R"("strict_sni_host":true,)", "[" + kAuth + "]", true, false},
      {"no client authentication", "", "[{}]", std::nullopt, false},
      {"client authentication that asks for nothing", "", R"([{"client_authentication":{}}])", std::nullopt, false},
  };
  const std::string kWarning = "enabling strict SNI-Host enforcement because TLS client auth is configured";
  for (const Case& c : cases) {
    testing_log::Fresh({"app"});
    const std::string cfg = fmt::format(
        R"({{"admin":{{"disabled":true,"config":{{"persist":false}}}},
        "logging":{{"logs":{{"default":{{"writer":{},"level":"DEBUG"}}}}}},
        "apps":{{"http":{{"servers":{{"s":{{{}"listen":["127.0.0.1:{}"],"automatic_https":{{"disable":true}},
        "tls_connection_policies":{}}}}}}}}}}})",
        testing_log::CaptureJSON("app"), c.server_extra, port_, c.policies);
    ASSERT_FALSE(Load(cfg, false)) << c.name;
    auto mod = ActiveContext().cfg()->running_apps["http"];
    ASSERT_TRUE(mod) << c.name;
    const Server& s = *dynamic_cast<App&>(*mod).servers["s"];
    EXPECT_EQ(s.strict_sni_host, c.want) << c.name;
    int warnings = 0;
    for (const std::string& line : testing_log::Dest("app")->Lines()) {
      if (line.find(kWarning) == std::string::npos) continue;
      ++warnings;
      EXPECT_NE(line.find(R"("server_id":"s")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("logger":"http")"), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, c.warned ? 1 : 0) << c.name;
    orvak::Stop();
  }
}

TEST_F(HTTPAppTest, HandshakeContextModuleIsAskedForEveryHandshake) {
  const auto cert = tolvane::testing::MakeCert({.cn = "hc.test", .dns = {"hc.test", "bad.test"}});
  const std::string cfg = fmt::format(
      R"({{"admin":{{"disabled":true,"config":{{"persist":false}}}},
      "apps":{{"tls":{{"certificates":{{"load_pem":[{{"certificate":{},"key":{}}}]}}}},
      "http":{{"servers":{{"s":{{"listen":["127.0.0.1:{}"],"automatic_https":{{"disable":true}},"protocols":["h1","h2"],
      "tls_connection_policies":[
        {{"match":{{"sni":["bad.test"]}},"handshake_context":{{"module":"test","fail":"no context here"}}}},
        {{"handshake_context":{{"module":"test"}}}}]}}}}}}}}}})",
      *json::Marshal(cert.cert), *json::Marshal(cert.key), port_);
  ASSERT_FALSE(Load(cfg, false));
  EXPECT_EQ(HandshakeWith(port_, "hc.test"), "");
  EXPECT_TRUE(HookEvents::Get().Has("context hc.test"));
  // A refusing module fails the handshake, which the client learns by alert.
  EXPECT_EQ(HandshakeWith(port_, "bad.test"), "tlsv1 alert internal error");
  EXPECT_TRUE(HookEvents::Get().Has("context bad.test"));
}

TEST_F(HTTPAppTest, RequestPipeline) {
  const std::string servers = R"({"s":{"listen":["127.0.0.1:PORT"],"automatic_https":{"disable":true},
    "routes":[
      {"match":[{"test_path":{"prefix":"/teapot"}}],"handle":[{"handler":"error","status_code":418,"error":"teapot"}]},
      {"match":[{"test_path":{"prefix":"/twice"}}],"handle":[{"handler":"error","status_code":503}]},
      {"match":[{"test_path":{"prefix":"/plain"}}],"handle":[{"handler":"error","status_code":502}]},
      {"handle":[{"handler":"static_response","body":"routed"}]}],
    "errors":{"routes":[
      {"match":[{"test_path":{"prefix":"/teapot"}}],"handle":[{"handler":"static_response",
         "body":"{http.error.status_code} {http.error.message}"}]},
      {"match":[{"test_path":{"prefix":"/nohost"}}],"handle":[{"handler":"static_response",
         "status_code":"{http.error.status_code}","body":"{http.error.message}"}]},
      {"match":[{"test_path":{"prefix":"/twice"}}],"handle":[{"handler":"error","status_code":500}]}]}}})";
  orvak::Error err = LoadServers(servers);
  if (err && err.message().find("test_path") != std::string::npos) GTEST_SKIP() << "no path matcher yet";
  ASSERT_FALSE(err) << err;

  struct Case {
    std::string request;
    std::string status_line;
    std::string body_has;
  };
  const std::string long_method(33, 'X');
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "routed"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200", "routed"},
      {long_method + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405", ""},
      {std::string(32, 'X') + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "routed"},
      // Error routes answer with the error's placeholders and status.
      {"GET /teapot HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 418", "418 teapot"},
      // Error routes that fail again: the first error's status, no body.
      {"GET /twice HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 503", ""},
      // No error route matches: the error status from the chain end.
      {"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 502", ""},
      // HTTP/1.1 without a Host, or with an empty one, fails in the pipeline
      // and gets the error routes' answer.
      {"GET /nohost HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400", "rfc9112 forbids empty Host"},
      {"GET /nohost HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", "HTTP/1.1 400", "rfc9112 forbids empty Host"},
      {"GET /nohost HTTP/1.0\r\n\r\n", "HTTP/1.1 200", "routed"},
  };
  for (const auto& c : cases) {
    const std::string resp = testing::RawExchange(port_, c.request);
    EXPECT_TRUE(resp.starts_with(c.status_line)) << c.request.substr(0, 40) << " -> " << resp.substr(0, 80);
    EXPECT_NE(resp.find("\r\nServer: Orvak\r\n"), std::string::npos) << resp;
    if (!c.body_has.empty()) {
      EXPECT_NE(resp.find(c.body_has), std::string::npos) << resp;
    }
  }
}

// A connection made after a load has returned is served by the loaded
// configuration, never by the one it replaced, round after round.
TEST_F(HTTPAppTest, ConnectionAfterReloadMeetsTheNewConfig) {
  constexpr int kRounds = 300;
  int stale = 0;
  std::string first_stale;
  for (int i = 0; i < kRounds; ++i) {
    const std::string servers = fmt::format(
        R"({{"s":{{"listen":["127.0.0.1:PORT"],"automatic_https":{{"disable":true}},
        "routes":[{{"handle":[{{"handler":"static_response","body":"round {}."}}]}}]}}}})",
        i);
    orvak::Error err = LoadServers(servers);
    ASSERT_FALSE(err) << err;
    const std::string resp = testing::RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (resp.find(fmt::format("round {}.", i)) == std::string::npos) {
      if (stale++ == 0) first_stale = fmt::format("round {}: {}", i, resp);
    }
  }
  EXPECT_EQ(stale, 0) << first_stale;
}

// Hooks that modules register while provisioned: the connection hooks in
// order on every connection, the shutdown hooks when the servers shut
// down, and the stop hooks, in order and past a failing one, with a context
// that ends with the grace period.
TEST_F(HTTPAppTest, ServerHooks) {
  testing_log::Fresh({"app"});
  const std::string cfg = fmt::format(
      R"({{"admin":{{"disabled":true,"config":{{"persist":false}}}},
      "logging":{{"logs":{{"app":{{"writer":{},"level":"DEBUG","include":["http"]}}}}}},
      "apps":{{"http":{{"grace_period":"500ms","servers":{{"s":{{"listen":["127.0.0.1:{}"],
      "automatic_https":{{"disable":true}},"routes":[{{"handle":[{{"handler":"hook_test"}}]}}]}}}}}}}}}})",
      testing_log::CaptureJSON("app"), port_);
  orvak::Error loaded = Load(cfg, false);
  ASSERT_FALSE(loaded) << loaded.message();
  const std::string resp = testing::RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp;
  // Each context hook builds on what the one before gave.
  EXPECT_TRUE(resp.ends_with("\r\n\r\nab")) << resp;
  HookEvents& ev = HookEvents::Get();
  EXPECT_TRUE(ev.Has(fmt::format("state {}", static_cast<int>(http::ConnState::kNew))));
  EXPECT_TRUE(ev.Has(fmt::format("state {}", static_cast<int>(http::ConnState::kActive))));

  const auto before = std::chrono::steady_clock::now();
  orvak::Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
  // The platform servers shut down in the background.
  for (int i = 0; i < 500 && !ev.Has("shutdown"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ev.Has("shutdown"));
  {
    std::lock_guard lock(ev.mu);
    std::vector<std::string> stops;
    for (const std::string& e : ev.seen) {
      if (e.starts_with("stop")) stops.push_back(e);
    }
    EXPECT_EQ(stops, (std::vector<std::string>{"stop 1 false", "stop 2 true server graceful shutdown 0s timeout"}));
    ASSERT_TRUE(ev.grace);
    EXPECT_TRUE(ev.grace->Done());
  }
  bool logged = false;
  for (const std::string& line : testing_log::Dest("app")->Lines()) {
    auto v = json::Parse(line);
    if (!v || !v->Find("msg") || v->Find("msg")->AsString() != "server stop hook") continue;
    logged = true;
    EXPECT_EQ(v->Find("level")->AsString(), "error");
    EXPECT_EQ(v->Find("server")->AsString(), "s");
    EXPECT_EQ(v->Find("error")->AsString(), "first hook failed");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace orvak::modules::orvakhttp

namespace orvak::modules::orvakhttp {
namespace {

// HTTP/3 follows the stream listeners' networks onto datagram ones, on TLS
// ports only; a network without a datagram counterpart fails the start.
TEST_F(HTTPAppTest, HTTP3ListenersOnTLSPorts) {
  struct Case {
    const char* servers;
    const char* quic_key;  // pooled QUIC listener expected, or ""
    const char* error;     // expected start error, or ""
  } cases[] = {
      {R"({"s":{"listen":["127.0.0.1:PORT"],"tls_connection_policies":[{}],"automatic_https":{"disable":true}}})",
       "quicudp/127.0.0.1:PORT", ""},
      {R"({"s":{"listen":["udp/127.0.0.1:PORT"],"listen_protocols":[["h3"]],"tls_connection_policies":[{}],
           "automatic_https":{"disable":true}}})",
       "quicudp/127.0.0.1:PORT", ""},
      {R"({"s":{"listen":["127.0.0.1:PORT"],"protocols":["h1","h2"],"tls_connection_policies":[{}],
           "automatic_https":{"disable":true}}})",
       "", ""},
      // Without policies there is no TLS, so no HTTP/3.
      {R"({"s":{"listen":["127.0.0.1:PORT"],"automatic_https":{"disable":true}}})", "", ""},
      {R"({"s":{"listen":["fd/3"],"listen_protocols":[["h3"]],"tls_connection_policies":[{}],
           "automatic_https":{"disable":true}}})",
       "", "starting HTTP/3 QUIC listener: network 'fd' cannot handle HTTP/3 connections"},
  };
  for (const Case& c : cases) {
    port_ = FreePort();
    orvak::Error err = LoadServers(c.servers);
    std::string key = c.quic_key;
    if (auto at = key.find("PORT"); at != std::string::npos) key.replace(at, 4, std::to_string(port_));
    if (*c.error) {
      ASSERT_TRUE(err) << c.servers;
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    } else {
      ASSERT_FALSE(err) << c.servers << ": " << err;
      const std::string udp = fmt::format("127.0.0.1:{}", port_);
      EXPECT_EQ(ListenerUsage("quicudp", udp), key.empty() ? 0 : 1) << c.servers;
    }
    orvak::Stop();
    // The old servers drain in the background.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ListenerUsage("quicudp", fmt::format("127.0.0.1:{}", port_)) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ListenerUsage("quicudp", fmt::format("127.0.0.1:{}", port_)), 0) << "released at stop: " << c.servers;
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
