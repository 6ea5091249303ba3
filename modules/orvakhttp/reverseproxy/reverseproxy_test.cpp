/*
 * Checks the reverse proxy from its smallest parts up to whole requests: host counters, dial
 * addresses, header preparation, the retry loop, response handling, streaming copies, buffering
 * and transport settings. The request tests go through Serve, which provisions a handler over
 * ScriptTransport, sends one request and hands back the error, the writer and the placeholders.
 * ScriptTransport takes its outcomes from script() and notes there the address and body of each
 * attempt, so a test reads script() after one Serve and before the next. That state, the breaker's
 * state, the module registry and the hosts() table are process-wide, so the tests must not run
 * concurrently within a process, and they remove the hosts they count on.
 */
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/reverseproxy/copyresponse.h"
#include "modules/orvakhttp/reverseproxy/streaming.h"
#include "modules/orvakhttp/vars.h"
#include "platform/async/runtime.h"
#include "platform/net/dialer.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp::reverseproxy {
namespace {

using testing::FakeWriter;
using testing::NewRequest;
using testing::RunTask;

// The count moves first and is checked afterwards: from 0, -1 is stored and also reported, and the
// later +2 starts from that -1 and ends at 1. A caller that ignores the error therefore leaves the
// deficit in place.
TEST(HostTest, CountBelowZeroIsReportedAndKept) {
  Host h;
  orvak::Error err = h.countRequest(-1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "count below 0: -1");
  EXPECT_EQ(h.NumRequests(), -1);
  // An orvak::Error tests true when it holds a failure, so EXPECT_FALSE or ASSERT_FALSE on such a
  // call means that it succeeded.
  EXPECT_FALSE(h.countRequest(2));
  EXPECT_EQ(h.NumRequests(), 1);
  EXPECT_TRUE(h.countFail(-1));
}

// Placeholders in the dial text are expanded before it is split into network, host and port, and
// the result must name exactly one socket. 8000-8001 names two and is refused. A unix socket has
// its path as both address and host, with port "0".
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
  // With app set to app1, "{app}:8080" gives the address app1:8080, and "{app}:port" fails with a
  // message that quotes the text as configured first and the expanded address after it.
  std::shared_ptr<Replacer> repl = NewReplacer();
  repl->Set("app", "app1");
  for (const Case& c : cases) {
    Upstream u;
    u.Dial = c.dial;
    auto di = u.fillDialInfo(*repl);
    if (!c.error.empty()) {
      ASSERT_FALSE(di) << c.dial;
      // The expected error is a prefix: the "{app}:port" case stops after "port: ", where the
      // address parser's own reason follows, and that wording is not pinned here.
      EXPECT_TRUE(fmt::format("{}", di.error()).starts_with(c.error)) << di.error();
      continue;
    }
    ASSERT_TRUE(di) << c.dial << ": " << di.error();
    EXPECT_EQ(di->Network, c.network) << c.dial;
    EXPECT_EQ(di->Address, c.address) << c.dial;
    EXPECT_EQ(di->Host, c.host) << c.dial;
    EXPECT_EQ(di->Port, c.port) << c.dial;
    EXPECT_EQ(di->String(), c.str) << c.dial;
    // The dial info refers back to this very Upstream, not to a copy of it, so the Upstream has to
    // outlive the info.
    EXPECT_EQ(di->upstream, &u);
    // String() stays the unexpanded dial text, "{app}:8080" and not "app1:8080". The tests use the
    // same text as the key when they delete an entry from hosts().
    EXPECT_EQ(u.String(), c.dial);
  }
}

// A MaxRequests of 0 means no limit. With two requests in flight, a maximum of 2 is reached and
// the upstream is full, while a maximum of 0 leaves it available.
TEST(UpstreamTest, FullAndAvailable) {
  for (int64_t max : {0, 2}) {
    Upstream u;
    u.Dial = "full-test:1";
    u.MaxRequests = max;
    // fillHost has to run before u.host is used: it attaches the Host, found by dial text in the
    // process-wide table, that holds the request count.
    u.fillHost();
    (void)u.host->countRequest(2);
    EXPECT_EQ(u.Full(), max == 2) << max;
    EXPECT_EQ(u.Available(), max != 2) << max;
    (void)u.host->countRequest(-2);
    // Both passes use the same dial text, so the entry is dropped here; otherwise the second pass
    // would get the Host of the first one, along with anything left in its counters.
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
  // The new handler is provisioned while the old one still holds its reference, as in a reload. If
  // the old one were cleaned up first, its reference would be the last, the Host would go, and the
  // new handler would start from a count of 0 instead of 3.
  ASSERT_FALSE(newConfig.DecodeModuleJSON(json));
  ASSERT_FALSE(newConfig.Provision(ctx));
  EXPECT_EQ(newConfig.Upstreams[0]->host, oldConfig.Upstreams[0]->host);
  EXPECT_EQ(newConfig.Upstreams[0]->host->NumRequests(), 3);
  // References gives the number of holders and whether the entry exists. Two handlers make 2, the
  // first cleanup leaves 1, and after the second it is the existence flag that is checked, since
  // the entry itself must be gone.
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
    // Decoding accepts any list of strings, which is why it is asserted to succeed for the bad
    // lists as well; the entries are parsed, and refused, in Provision.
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

// Trust decides whether the X-Forwarded fields sent by the peer are kept. It comes either from the
// handler's own trusted_proxies or from the "trusted_proxy" variable of the request, and one of
// them is enough.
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
    // A default-built connection state is enough: having one at all makes the protocol https, with
    // no details of the handshake needed for it.
    if (c.tls) r.tls = std::make_shared<const tls::ConnectionState>();
    SetVar(r.ctx, "trusted_proxy", c.server_trusted);
    for (const auto& v : c.xff) r.header.Add("X-Forwarded-For", v);
    if (!c.proto.empty()) r.header.Add("X-Forwarded-Proto", c.proto);
    if (!c.fhost.empty()) r.header.Add("X-Forwarded-Host", c.fhost);
    http::Request out = h.prepareRequest(r);
    // Besides fetching the value, this checks that the field occurs once, so several
    // X-Forwarded-For values must have been merged into one and not merely followed by another.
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

// Fields that concern one connection must not travel to the upstream. That covers a fixed set of
// names and also whatever the request's Connection field lists, here X-Custom.
TEST(HandlerTest, PrepareStripsHopByHop) {
  Context ctx;
  Handler h;
  ASSERT_FALSE(h.Provision(ctx));
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::pair<std::string, std::string>> want;  // "" value: absent
  };
  // The names in Connection are trimmed of spaces and tabs and matched without regard to case, so
  // " X-A ,\tx-b" removes both X-A and X-B. Te is the exception to plain removal: "trailers,
  // deflate" shrinks to "trailers", and without that token the field goes altogether.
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
  // The proxy's entry is a second Via value and is not merged into "1.1 edge". Its version is the
  // one the client spoke, so 2 and 0 give "2.0".
  ASSERT_EQ(vias.size(), 2u);
  EXPECT_EQ(vias[0], "1.1 edge");
  EXPECT_EQ(vias[1], "2.0 Orvak");
  EXPECT_FALSE(h.Cleanup());
}

// A request on a TLS connection whose handshake is not complete arrived as early data, which can
// be replayed. Marking it with Early-Data: 1 lets the upstream decide whether to answer it before
// the handshake is done.
TEST(HandlerTest, PrepareMarksEarlyData) {
  Context ctx;
  Handler h;
  ASSERT_FALSE(h.Provision(ctx));
  struct Case {
    const char* name;
    bool tls;
    bool complete;
    const char* want;  // the Early-Data field
  } cases[] = {
      {"plain HTTP", false, false, ""},
      {"TLS after the handshake", true, true, ""},
      {"TLS early data", true, false, "1"},
  };
  for (const Case& c : cases) {
    http::Request r = NewRequest("/");
    r.remote_addr = "127.0.0.1:1";
    if (c.tls) {
      auto st = std::make_shared<tls::ConnectionState>();
      st->handshake_complete = c.complete;
      r.tls = st;
    }
    http::Request out = h.prepareRequest(r);
    EXPECT_EQ(out.header.Get("Early-Data"), c.want) << c.name;
    EXPECT_FALSE(r.header.Has("Early-Data")) << c.name << ": the client's request is left as it was";
  }
  EXPECT_FALSE(h.Cleanup());
}

TEST(RandomSelectionTest, PicksOnlyAvailable) {
  RandomSelection s;
  UpstreamPool pool;
  for (const char* d : {"sel-a:1", "sel-b:1", "sel-c:1"}) {
    auto u = std::make_shared<Upstream>();
    u->Dial = d;
    // A limit of one makes a single counted request fill the upstream, which is how this test
    // takes the entries of the pool out of the choice one after another.
    u->MaxRequests = 1;
    u->fillHost();
    pool.push_back(u);
  }
  http::Request r = NewRequest("/");
  FakeWriter w;
  (void)pool[1]->host->countRequest(1);  // full
  // Two upstreams remain available. With equal chances, 200 draws miss a given one with
  // probability 2^-200, so the exact set can be compared without the test becoming flaky.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(s.Select(pool, r, w)->Dial);
  EXPECT_EQ(seen, (std::set<std::string>{"sel-a:1", "sel-c:1"}));
  (void)pool[0]->host->countRequest(1);
  (void)pool[2]->host->countRequest(1);
  // With every upstream full, and likewise with an empty pool, the result is null; callers have to
  // check it before using the upstream.
  EXPECT_EQ(s.Select(pool, r, w), nullptr);
  EXPECT_EQ(s.Select({}, r, w), nullptr);
  // The counters are taken back to 0 and the entries deleted, so that a later test that uses the
  // same dial text does not inherit a full host.
  for (auto& u : pool) {
    (void)u->host->countRequest(-u->host->NumRequests());
    hosts().Delete(u->String());
  }
}

// What the scripted transport does on each attempt, and what it saw.
struct Script {
  // One outcome per attempt, the last repeated: "dial" (a dial error),
  // "timeout" (the head did not come in time), "reset" (the upstream took
  // the request and failed), "gone" (the client went away meanwhile), "ok",
  // "hints" (a 103 first), "trailers", "missing" (a 404), "nocontent" (a
  // 204 with Content-Length: 0), "status N" (status N with a body).
  std::vector<std::string> outcomes;
  // One entry per attempt that reached the transport; a body that failed to read is noted as its
  // error message in angle brackets.
  std::vector<std::string> bodies;
  // The dialled address of each attempt, so the size of this list is the number of attempts made.
  // It stays empty when no upstream was selected.
  std::vector<std::string> dials;
};
// The handler gets its transport from the module registry by name, so a test has no object to pass
// the script to; this static is the meeting point of the two.
Script& script() {
  static Script s;
  return s;
}

// http.reverse_proxy.transport.test_script: answers from script().
class ScriptTransport final : public Module, public JSONModule<ScriptTransport>, public RoundTripper {
 public:
  static const json::Record<ScriptTransport>& JsonFields() {
    static const json::Record<ScriptTransport> r{};
    return r;
  }
  // The last part of the ID, test_script, is the name that the "protocol" key selects in the
  // configuration Serve builds.
  ModuleInfo OrvakModule() const override {
    return {"http.reverse_proxy.transport.test_script", [] { return std::make_unique<ScriptTransport>(); }};
  }
  // The body is read to its end before the outcome is looked at, even for a dial error.
  // RequestBodyOnEachTry relies on this: a streamed body is used up by the first attempt, and the
  // second then finds it empty.
  Task<Result<http::ClientResponse>> RoundTrip(http::Request& req) override {
    Script& s = script();
    // The index is taken before the address is added, so the first attempt is number 0.
    const size_t n = s.dials.size();
    s.dials.push_back(GetDialInfo(req.ctx) ? GetDialInfo(req.ctx)->Address : "?");
    auto body = co_await http::ReadAll(*req.body);
    s.bodies.push_back(body ? *body : "<" + body.error().message() + ">");
    // Clamping repeats the last outcome: {"dial", "ok"} gives dial for attempt 0 and ok for every
    // later one. The list must hold at least one outcome, since with none the subtraction would
    // wrap around.
    const std::string& what = s.outcomes[std::min(n, s.outcomes.size() - 1)];
    // The kDialError mark says that no connection was made, so the upstream cannot have seen the
    // request; the retry loop uses it to try again whatever the method.
    if (what == "dial") co_return Fail(orvak::Error::New("dial tcp: connection refused", &net::kDialError));
    // This error carries both marks, a timeout wrapped as a dial error. The dial mark wins: the
    // request may be retried and ends as 502, not 504.
    if (what == "dialtimeout") {
      co_return Fail(orvak::Error::Wrap(orvak::Error::Of(net::kTimeout), "dial tcp: i/o timeout", &net::kDialError));
    }
    if (what == "timeout") co_return Fail(orvak::Error::New("timeout awaiting response headers", &net::kTimeout));
    if (what == "reset") co_return Fail(orvak::Error::New("reading response: connection reset by peer"));
    if (what == "gone") {
      // The signal fires before the error is returned, so by the time the retry loop looks at the
      // failure the client already counts as gone and no further attempt is made.
      req.client_gone->Fire();
      co_return Fail(orvak::Error::New("GET http://up/: request canceled"));
    }
    http::ClientResponse res;
    res.status_code = 200;
    res.status = "200 OK";
    res.proto = "HTTP/1.1";
    res.header.Set("X-Up", "a");
    res.header.Add("X-Up", "b");
    res.trailer = std::make_shared<http::Header>();
    if (what == "hints") {
      // Interim responses do not come back as a result; they are reported through a callback that
      // the request context carries. It may be missing or empty, so both are checked before the
      // call.
      auto* f = req.ctx.Get<const InformationalFunc*>(kInformationalCtxKey);
      http::Header h;
      h.Set("Link", "</s.css>; rel=preload");
      if (f && *f) (**f)(103, h);
    }
    if (what == "missing") {
      res.status_code = 404;
      res.status = "404 Not Found";
    }
    if (what == "trailers") {
      res.header.Set("Trailer", "X-Sum");
      res.trailer->Set("X-Sum", "42");
    }
    // The length has to agree with the two bytes of "ok"; the outcomes that change the body, like
    // "nocontent" below, set both again.
    res.content_length = 2;
    res.body = http::StringBody("ok");
    // "status " is seven characters long, so the rest is the number: "status 099" gives code 99
    // with the text "099".
    if (what.starts_with("status ")) {
      res.status_code = std::stoi(what.substr(7));
      res.status = what.substr(7);
    }
    // The explicit Content-Length: 0 is there to be removed: StatusOfTheUpstream checks that the
    // 204 reaches the client without it.
    if (what == "nocontent") {
      res.status_code = 204;
      res.status = "204 No Content";
      res.header.Set("Content-Length", "0");
      res.content_length = 0;
      res.body = http::StringBody("");
    }
    co_return res;
  }
};

// What outlives the handler and the request of one Serve. A status of 0 means that there was no
// error or that it carried no HTTP status, as with a failed decode or provision; in those two
// cases repl is null as well.
struct Served {
  orvak::Error err;
  int status = 0;  // of the handler error
  FakeWriter w;
  std::shared_ptr<Replacer> repl;
};

// Provisions a handler of `config` over the scripted transport and serves
// one request.
Served Serve(const std::string& config, std::vector<std::string> outcomes, std::string method = "GET",
             std::string body = "", const Context& parent = Context()) {
  // The registry outlives each test, so every group of modules is registered once, with one of its
  // names probed to see whether that has happened.
  if (!GetModule("http.matchers.method")) orvakhttp::Register();
  if (!GetModule("http.reverse_proxy.transport.test_script")) RegisterModule<ScriptTransport>();
  if (!GetModule("http.handlers.copy_response")) {
    RegisterModule<CopyResponseHandler>();
    RegisterModule<CopyResponseHeadersHandler>();
  }
  // Starting from a fresh script discards the dials and bodies of the previous call, so the counts
  // a test reads belong to its own request.
  script() = Script{std::move(outcomes), {}, {}};
  Context ctx = parent;
  Handler h;
  Served out;
  std::string json = config;
  // The transport is spliced in right after the opening brace, with a trailing comma. The
  // configuration therefore has to be an object with at least one key: "{}" would turn into
  // invalid JSON.
  json.insert(1, R"("transport":{"protocol":"test_script"},)");
  if (orvak::Error err = h.DecodeModuleJSON(json)) {
    out.err = err;
    return out;
  }
  if (orvak::Error err = h.Provision(ctx)) {
    out.err = err;
    return out;
  }
  http::Request r = NewRequest("/");
  r.method = std::move(method);
  r.remote_addr = "127.0.0.1:1";
  // The request holds only a pointer to this signal, and the scripted transport fires it through
  // the request it is given, so it has to stay alive until the handler has finished.
  async::CancelSignal gone;
  r.client_gone = &gone;
  if (!body.empty()) {
    r.content_length = static_cast<int64_t>(body.size());
    r.body = http::StringBody(body);
  }
  // Taken before the request is served and kept by shared ownership, so that the placeholders the
  // handler sets can still be read once the request is gone.
  out.repl = ReplacerOf(r);
  class endOfChain final : public orvakhttp::Handler {
   public:
    Task<orvak::Error> ServeHTTP(http::ResponseWriter&, http::Request&) override { co_return orvak::Error(); }
  } next;
  // An error is returned and not written as a response, so out.w shows what the handler itself
  // sent, while the status of a failure is read from the HandlerError.
  out.err = RunTask(h.ServeHTTP(out.w, r, next));
  if (const auto* he = out.err.As<HandlerError>()) out.status = he->StatusCode;
  (void)h.Cleanup();
  return out;
}

std::string Placeholder(const Replacer& repl, std::string_view name) {
  // In the format string, doubled braces stand for literal ones, so the name "a.b" becomes the
  // text "{a.b}" before it is replaced.
  return repl.ReplaceKnown(fmt::format("{{{}}}", name), "");
}

TEST(ProxyLoopTest, RetryRules) {
  // The object is left open on purpose: each case appends its load_balancing value and the closing
  // brace.
  const std::string one = R"({"upstreams":[{"dial":"up:1"}])";
  struct Case {
    std::string name, lb, method;
    std::vector<std::string> outcomes;
    size_t attempts;
    int status;  // 0: answered
    std::string retries;
  };
  // The number of retries comes on top of the first attempt, so 2 allows 3 attempts and the
  // placeholder ends at "2". Without retry_match, a dial error is retried for any method, but
  // after the upstream took the request a GET is repeated while a POST or PUT is not. A non-empty
  // retry_match replaces that rule, so one that names only POST also stops the GET. A client that
  // has gone ends the loop in any case.
  const std::vector<Case> cases = {
      {"dial errors, any method", R"({"retries":2})", "POST", {"dial"}, 3, 502, "2"},
      {"dial timeouts still 502", R"({"retries":2})", "GET", {"dialtimeout"}, 3, 502, "2"},
      {"a POST the upstream took is not sent again", R"({"retries":2})", "POST", {"reset"}, 1, 502, "0"},
      {"a GET is", R"({"retries":2})", "GET", {"reset"}, 3, 502, "2"},
      {"retry_match allows a POST", R"({"retries":2,"retry_match":[{"method":["POST"]}]})", "POST", {"reset"}, 3,
       502, "2"},
      {"retry_match decides for GET too", R"({"retries":2,"retry_match":[{"method":["POST"]}]})", "GET", {"reset"},
       1, 502, "0"},
      {"an empty retry_match is none", R"({"retries":1,"retry_match":[]})", "PUT", {"reset"}, 1, 502, "0"},
      {"no retries configured", "{}", "GET", {"dial"}, 1, 502, "0"},
      {"timeout", R"({"retries":1})", "POST", {"timeout"}, 1, 504, "0"},
      {"the client went away: no new try, 499", R"({"retries":2})", "GET", {"gone"}, 1, 499, "0"},
      {"success after a dial error", R"({"retries":3})", "POST", {"dial", "ok"}, 2, 0, "1"},
  };
  for (const Case& c : cases) {
    Served s = Serve(one + R"(,"load_balancing":)" + c.lb + "}", c.outcomes, c.method);
    EXPECT_EQ(script().dials.size(), c.attempts) << c.name;
    EXPECT_EQ(s.status, c.status) << c.name << ": " << s.err;
    if (c.status == 0) {
      EXPECT_FALSE(s.err) << c.name << ": " << s.err;
      EXPECT_EQ(s.w.body, "ok") << c.name;
    }
    EXPECT_EQ(Placeholder(*s.repl, "http.reverse_proxy.retries"), c.retries) << c.name;
    EXPECT_NE(Placeholder(*s.repl, "http.reverse_proxy.duration"), "") << c.name;
  }
}

TEST(ProxyLoopTest, StatusOfTheLastError) {
  struct Case {
    orvak::Error err;
    int status;
  };
  const orvak::Error timeout = orvak::Error::New("timeout awaiting response headers", &net::kTimeout);
  // The first matching trait decides. The dial mark outranks the timeout inside it and gives 502,
  // wrapping with Wrapf keeps a timeout at 504, and cancellation is recognised by kCanceled or by
  // its message text alone. An error that already carries a status, here 503, keeps it.
  const std::vector<Case> cases = {
      {orvak::Error::New("connection reset"), 502},
      {timeout, 504},
      {Wrapf(timeout, "GET http://up/: {}", timeout), 504},
      {orvak::Error::Wrap(orvak::Error::Of(net::kTimeout), "dial tcp: i/o timeout", &net::kDialError), 502},
      {orvak::Error::Of(kCanceled), 499},
      {orvak::Error::New("read: operation was canceled"), 499},
      {orvak::Error(StatusError(503, orvak::Error::New("no upstreams available"))), 503},
  };
  for (const Case& c : cases) {
    orvak::Error got = statusError(c.err);
    const auto* he = got.As<HandlerError>();
    ASSERT_TRUE(he) << c.err;
    EXPECT_EQ(he->StatusCode, c.status) << c.err;
  }
}

TEST(ProxyLoopTest, NoUpstreams) {
  // Retried for every method, and 503 in the end.
  Served s = Serve(R"({"load_balancing":{"retries":2}})", {"ok"}, "POST");
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.err.As<HandlerError>()->Err.message(), "no upstreams available");
  // Selection failed each time, so the transport was never called, yet these rounds count as
  // tries: the retries placeholder still reaches 2.
  EXPECT_TRUE(script().dials.empty());
  EXPECT_EQ(Placeholder(*s.repl, "http.reverse_proxy.retries"), "2");
}

// http.reverse_proxy.circuit_breakers.test_breaker: open while `open`,
// and keeps the metrics it is given.
struct BreakerState {
  bool open = false;
  std::vector<std::pair<int, std::chrono::nanoseconds>> metrics;
};
// Like script(), this is shared because the handler creates its breaker by module name; each part
// of the test assigns a fresh state before it serves.
BreakerState& breaker() {
  static BreakerState s;
  return s;
}
class TestBreaker final : public Module, public JSONModule<TestBreaker>, public CircuitBreaker {
 public:
  static const json::Record<TestBreaker>& JsonFields() {
    static const json::Record<TestBreaker> r{};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"http.reverse_proxy.circuit_breakers.test_breaker", [] { return std::make_unique<TestBreaker>(); }};
  }
  // Asked when an upstream is being chosen: while it returns false, the upstream is not available
  // and nothing is dialled.
  bool OK() override { return !breaker().open; }
  void RecordMetric(int status, std::chrono::nanoseconds latency) override {
    breaker().metrics.emplace_back(status, latency);
  }
};

TEST(ProxyLoopTest, CircuitBreaker) {
  if (!GetModule("http.reverse_proxy.circuit_breakers.test_breaker")) RegisterModule<TestBreaker>();
  const std::string one = R"({"upstreams":[{"dial":"up:1"}],"circuit_breaker":)";
  // Closed: the request goes through and the breaker learns of its answer.
  breaker() = {};
  Served s = Serve(one + R"({"type":"test_breaker"}})", {"missing"});
  ASSERT_FALSE(s.err) << s.err;
  // One answered round trip gives one metric. A 404 is reported like any other status; what to
  // make of it is left to the breaker.
  ASSERT_EQ(breaker().metrics.size(), 1u);
  EXPECT_EQ(breaker().metrics[0].first, 404);
  EXPECT_GT(breaker().metrics[0].second.count(), 0);
  // Open: no upstream is available.
  breaker() = {true, {}};
  s = Serve(one + R"({"type":"test_breaker"}})", {"ok"});
  EXPECT_EQ(s.status, 503) << s.err;
  // An open breaker looks the same as having no upstreams, with a 503 and no dial. As there was no
  // round trip, no metric is recorded either.
  EXPECT_TRUE(script().dials.empty());
  EXPECT_TRUE(breaker().metrics.empty());
  // A type that no module has fails the handler's provisioning.
  s = Serve(one + R"({"type":"nope"}})", {"ok"});
  ASSERT_TRUE(s.err);
  EXPECT_TRUE(s.err.message().starts_with("loading circuit breaker: ")) << s.err;
  // The message has to contain the full module ID, so that a mistyped breaker type can be found in
  // the configuration.
  EXPECT_NE(s.err.message().find("http.reverse_proxy.circuit_breakers.nope"), std::string::npos) << s.err;
}

TEST(ProxyLoopTest, RequestBodyOnEachTry) {
  // A body held whole in memory goes whole on each try; one streamed goes
  // on from where the previous try stopped.
  struct Case {
    int64_t buffers;
    std::vector<std::string> bodies;
  };
  // The body has ten bytes. 4096 holds all of it, and the negative value sets no limit, so the
  // second try gets the whole body again. With 0 nothing is held, and with 4 only the start is, so
  // the first try uses up the source and the second reads an empty body.
  const std::vector<Case> cases = {
      {4096, {"0123456789", "0123456789"}},
      {-2, {"0123456789", "0123456789"}},
      {0, {"0123456789", ""}},
      {4, {"0123456789", ""}},
  };
  for (const Case& c : cases) {
    Served s = Serve(fmt::format(R"({{"upstreams":[{{"dial":"up:1"}}],"request_buffers":{},)"
                                 R"("load_balancing":{{"retries":1}}}})",
                                 c.buffers),
                     {"dial", "ok"}, "POST", "0123456789");
    EXPECT_FALSE(s.err) << c.buffers << ": " << s.err;
    EXPECT_EQ(script().bodies, c.bodies) << c.buffers;
  }
}

TEST(ProxyLoopTest, UnloadingEndsTheWait) {
  // Serve derives the handler's context from this one, so cancelling it plays the part of the
  // configuration being unloaded while the retry loop waits.
  auto [ctx, cancel] = NewContext(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  Served s = Serve(R"({"upstreams":[{"dial":"up:1"}],"load_balancing":{"try_duration":"30s","try_interval":"10s"}})",
                   {"dial"}, "GET", "", ctx);
  canceller.join();
  // The wait would last 10 s and is cancelled after 200 ms, so finishing within 5 s shows that it
  // was cut short, with ample room for a slow machine. The request then ends with the dial error
  // of its single attempt, hence 502 and not a cancellation status.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(script().dials.size(), 1u);
  EXPECT_EQ(s.status, 502) << s.err;
}

TEST(ProxyLoopTest, ProvisionedRetrySettings) {
  using namespace std::chrono_literals;
  struct Case {
    std::string lb;
    std::chrono::nanoseconds interval;
  };
  // Provision fills in an interval of 250 ms when a try_duration is set without one, so that the
  // loop does not spin until the time is up. With a retry count alone the interval stays 0 and the
  // tries follow each other at once.
  const std::vector<Case> cases = {
      {R"({"try_duration":"5s"})", 250ms},
      {R"({"try_duration":"5s","try_interval":"1s"})", 1s},
      {R"({"retries":3})", 0ms},
  };
  for (const Case& c : cases) {
    Context ctx;
    Handler h;
    ASSERT_FALSE(h.DecodeModuleJSON(R"({"load_balancing":)" + c.lb + "}"));
    ASSERT_FALSE(h.Provision(ctx));
    EXPECT_EQ(h.LoadBalancing->TryInterval.ToChrono(), c.interval) << c.lb;
    EXPECT_FALSE(h.LoadBalancing->RetryMatch);
    EXPECT_FALSE(h.Cleanup());
  }
}

TEST(ResponseTest, InterimTrailersAndPlaceholders) {
  const std::string one = R"({"upstreams":[{"dial":"up:1"}])";
  // A 103 goes out with its own fields and whatever the writer held; the
  // final response has neither.
  {
    Served s = Serve(one + "}", {"hints"});
    ASSERT_FALSE(s.err) << s.err;
    // The writer keeps a snapshot of the header for each status it sends, which allows the interim
    // response and the final one to be compared separately.
    ASSERT_EQ(s.w.Statuses(), (std::vector<int>{103, 200}));
    EXPECT_EQ(s.w.sent[0].header.Get("Link"), "</s.css>; rel=preload");
    EXPECT_EQ(s.w.sent[1].header.Get("Link"), "");
    EXPECT_EQ(s.w.sent[1].header.Get("Via"), "1.1 Orvak");
    EXPECT_NE(Placeholder(*s.repl, "http.reverse_proxy.upstream.latency"), "");
    EXPECT_NE(Placeholder(*s.repl, "http.reverse_proxy.upstream.duration_ms"), "");
    EXPECT_EQ(Placeholder(*s.repl, "http.reverse_proxy.upstream.hostport"), "up:1");
    EXPECT_EQ(Placeholder(*s.repl, "http.reverse_proxy.upstream.requests"), "0");
  }
  // Announced trailers go out announced; the response is flushed first so
  // that it is chunked.
  {
    Served s = Serve(one + "}", {"trailers"});
    ASSERT_FALSE(s.err) << s.err;
    // The trailer's name is announced in the Trailer field before the body, and its value is set
    // on the same header map once the body is through.
    EXPECT_EQ(s.w.header.Get("Trailer"), "X-Sum");
    EXPECT_EQ(s.w.header.Get("X-Sum"), "42");
    EXPECT_GE(s.w.flushes, 1);
  }
}

// Only a status from 100 to 599 is an answer: any other is a bad gateway,
// and nothing of the upstream's response reaches the client.
TEST(ResponseTest, StatusOfTheUpstream) {
  const std::string one = R"({"upstreams":[{"dial":"up:1"}]})";
  // 099 parses as 99, just below the accepted range, and 600 lies just above it; 599 is the last
  // value accepted and is passed on with its body.
  struct Case {
    std::string outcome;
    int error_status;  // 0: written to the client
    std::vector<int> written;
    std::string body;
  } cases[] = {
      {"status 099", 502, {}, ""},
      {"status 600", 502, {}, ""},
      {"status 0", 502, {}, ""},
      {"status 599", 0, {599}, "ok"},
  };
  for (const Case& c : cases) {
    Served s = Serve(one, {c.outcome});
    EXPECT_EQ(s.status, c.error_status) << c.outcome << ": " << s.err;
    EXPECT_EQ(s.w.Statuses(), c.written) << c.outcome;
    EXPECT_EQ(s.w.body, c.body) << c.outcome;
  }
  // A 204 has no body and says no length.
  Served s = Serve(one, {"nocontent"});
  ASSERT_FALSE(s.err) << s.err;
  EXPECT_EQ(s.w.Statuses(), std::vector<int>{204});
  // The upstream did send Content-Length: 0, so its absence here shows that the handler removed
  // the field.
  EXPECT_FALSE(s.w.header.Has("Content-Length"));
}

TEST(ResponseTest, HandleResponse) {
  const std::string one = R"({"upstreams":[{"dial":"up:1"}],"handle_response":)";
  struct Case {
    std::string name, handlers;
    std::string outcome;
    int final_status;  // written to the client
    std::string body;
    int err_status;  // of the returned error
    size_t attempts;
  };
  // Each case runs a GET with two retries, so the number of attempts shows how a failure is
  // classed. A bad replacement status fails the attempt and is retried up to 3 attempts. A failing
  // route runs after the upstream has answered, so its 418 is returned after a single one. A
  // replacement of "0" leaves the upstream's 404 as it is, and a field with several values, such
  // as X-Up, fills its placeholder as "a,b".
  const std::vector<Case> cases = {
      {"status replaced, body kept", R"([{"match":{"status_code":[404]},"status_code":"200"}])", "missing", 200, "ok",
       0, 1},
      {"no match", R"([{"match":{"status_code":[5]},"status_code":"200"}])", "missing", 404, "ok", 0, 1},
      {"zero keeps the status", R"([{"status_code":"0"}])", "missing", 404, "ok", 0, 1},
      // A failure of the attempt like any other: a GET is tried again.
      {"not a number", R"([{"status_code":"{http.request.header.X-None}"}])", "ok", 0, "", 500, 3},
      {"out of range", R"([{"status_code":"1000"}])", "ok", 0, "", 500, 3},
      {"routes with the placeholders",
       R"([{"match":{"status_code":[404]},"routes":[{"handle":[{"handler":"static_response","status_code":"299",)"
       R"("body":"{http.reverse_proxy.status_code}|{http.reverse_proxy.status_text}|{http.reverse_proxy.header.X-Up}"}]}]}])",
       "missing", 299, "404|404 Not Found|a,b", 0, 1},
      {"a failing route is not tried again",
       R"([{"routes":[{"handle":[{"handler":"error","status_code":418}]}]}])",
       "ok", 0, "", 418, 1},
  };
  for (const Case& c : cases) {
    Served s = Serve(one + c.handlers + R"(,"load_balancing":{"retries":2}})", {c.outcome});
    EXPECT_EQ(s.status, c.err_status) << c.name << ": " << s.err;
    EXPECT_EQ(s.w.final_status, c.final_status) << c.name;
    EXPECT_EQ(s.w.body, c.body) << c.name;
    EXPECT_EQ(script().dials.size(), c.attempts) << c.name;
  }
}

TEST(ResponseTest, CopyResponseHandlers) {
  // Six brackets are left open here, the object, the two lists and objects around the routes and
  // the handle list, and each case closes them with "]}]}]}".
  const std::string one = R"({"upstreams":[{"dial":"up:1"}],"handle_response":[{"routes":[{"handle":[)";
  // The upstream's response under another status, its fields and body kept.
  {
    Served s = Serve(one + R"({"handler":"copy_response","status_code":503}]}]}]})", {"missing"});
    ASSERT_FALSE(s.err) << s.err;
    // The upstream answered 404, and the status given to copy_response takes its place; fields and
    // body pass through the same finishing step as without the route.
    EXPECT_EQ(s.w.final_status, 503);
    EXPECT_EQ(s.w.body, "ok");
    EXPECT_EQ(s.w.header.Values("X-Up").size(), 2u);
  }
  // A placeholder status that is no number fails the route with a 500.
  {
    Served s = Serve(one + R"({"handler":"copy_response","status_code":"{http.request.header.X-None}"}]}]}]})",
                     {"missing"});
    EXPECT_EQ(s.status, 500) << s.err;
  }
  // Copied fields go out with what the rest of the route writes; include
  // names are canonicalised, exclude leaves the others.
  {
    Served s = Serve(one + R"({"handler":"copy_response_headers","include":["x-up"]},)"
                           R"({"handler":"static_response","status_code":"202","body":"own"}]}]}]})",
                     {"missing"});
    ASSERT_FALSE(s.err) << s.err;
    EXPECT_EQ(s.w.final_status, 202);
    EXPECT_EQ(s.w.body, "own");
    // The lower-case "x-up" of the configuration has to match the canonical X-Up, and both of its
    // values are copied as separate fields.
    EXPECT_EQ(s.w.header.Values("X-Up").size(), 2u);
  }
  {
    Served s = Serve(one + R"({"handler":"copy_response_headers","exclude":["X-Up"]},)"
                           R"({"handler":"static_response","status_code":"202"}]}]}]})",
                     {"missing"});
    ASSERT_FALSE(s.err) << s.err;
    EXPECT_TRUE(s.w.header.Values("X-Up").empty());
  }
  CopyResponseHeadersHandler both;
  ASSERT_FALSE(both.DecodeModuleJSON(R"({"include":["A"],"exclude":["B"]})"));
  // Decoding accepts both lists together; the conflict is found in Validate, which is called
  // directly here since no handler provisions this module.
  EXPECT_EQ(both.Validate().message(), "cannot define both 'exclude' and 'include' lists at the same time");
}

// Both handlers need the handleResponseContext that the proxy places in the request context.
// Without it there is no upstream response to copy, and they answer with a 500 instead of passing
// the request on.
TEST(ResponseTest, CopyResponseOutsideTheProxy) {
  class endOfChain final : public orvakhttp::Handler {
   public:
    Task<orvak::Error> ServeHTTP(http::ResponseWriter&, http::Request&) override { co_return orvak::Error(); }
  } next;
  CopyResponseHandler copy;
  CopyResponseHeadersHandler headers;
  const std::pair<MiddlewareHandler*, std::string> cases[] = {
      {&copy, "cannot use 'copy_response' outside of reverse_proxy's handle_response routes"},
      {&headers, "cannot use 'copy_response_headers' outside of reverse_proxy's handle_response routes"},
  };
  for (const auto& [h, message] : cases) {
    FakeWriter w;
    http::Request r = NewRequest("/");
    orvak::Error err = RunTask(h->ServeHTTP(w, r, next));
    const auto* he = err.As<HandlerError>();
    ASSERT_TRUE(he) << err;
    EXPECT_EQ(he->StatusCode, 500);
    // Only a part of the message is compared, because the handler error adds text of its own
    // around it.
    EXPECT_NE(err.message().find(message), std::string::npos) << err.message();
  }
}

TEST(HandlerTest, RewriteOfTheOutgoingRequest) {
  // GET made from a POST drops the body; POST keeps it.
  {
    Served s = Serve(R"({"upstreams":[{"dial":"up:1"}],"rewrite":{"method":"GET","uri":"/auth"}})", {"ok"}, "POST",
                     "secret");
    ASSERT_FALSE(s.err) << s.err;
    ASSERT_EQ(script().bodies.size(), 1u);
    // The client sent "secret" with its POST, so an empty body shows that the method of the
    // outgoing request, not that of the client's, decides whether a body is sent.
    EXPECT_EQ(script().bodies[0], "");
  }
  {
    Served s = Serve(R"({"upstreams":[{"dial":"up:1"}],"rewrite":{"method":"POST"}})", {"ok"}, "PUT", "kept");
    ASSERT_FALSE(s.err) << s.err;
    ASSERT_EQ(script().bodies.size(), 1u);
    EXPECT_EQ(script().bodies[0], "kept");
  }
}

TEST(HandlerTest, EveryVersionLoads) {
  // HTTP/3 alone, with the TLS it needs; the default pair.
  for (const char* config : {R"({"versions":["3"],"tls":{}})", R"({"versions":["1.1","2"]})"}) {
    HTTPTransport t;
    ASSERT_FALSE(t.DecodeModuleJSON(config)) << config;
    Context ctx;
    EXPECT_FALSE(t.Provision(ctx)) << config;
    (void)t.Cleanup();
  }
}

TEST(StreamingTest, FlushInterval) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string content_type;
    int64_t length;
    int req_major, res_major;
    std::string accept_encoding;
    std::chrono::nanoseconds want;
  };
  const std::chrono::nanoseconds cfg = 100ms;
  // An interval of -1 ns means a flush after every write. An event stream gets it even with a
  // known length, its type being matched without regard to case or parameters, and so does any
  // response of unknown length, -1. The gzip case shows that this does not depend on the stream
  // being bidirectional. Otherwise the configured 100 ms apply.
  const std::vector<Case> cases = {
      {"events with a length", "Text/Event-Stream; charset=utf-8", 10, 1, 1, "", -1ns},
      {"unknown length", "text/plain", -1, 1, 1, "", -1ns},
      {"HTTP/2 both ways, unknown length, gzip", "", -1, 2, 2, "gzip", -1ns},
      {"known length", "text/plain", 10, 1, 1, "", cfg},
      {"known length over HTTP/2", "", 10, 2, 2, "", cfg},
  };
  for (const Case& c : cases) {
    http::Request req = NewRequest("/");
    req.proto_major = c.req_major;
    if (!c.accept_encoding.empty()) req.header.Set("Accept-Encoding", c.accept_encoding);
    http::ClientResponse res;
    res.proto = fmt::format("HTTP/{}.0", c.res_major);
    res.content_length = c.length;
    if (!c.content_type.empty()) res.header.Set("Content-Type", c.content_type);
    EXPECT_EQ(flushInterval(cfg, req, res), c.want) << c.name;
  }
  // Only an identity (or no) Accept-Encoding makes the stream bidirectional.
  http::Request req = NewRequest("/");
  // Both sides speak HTTP/2 here; under that condition, the tests that follow change nothing but
  // the request's Accept-Encoding.
  req.proto_major = 2;
  http::ClientResponse res;
  res.proto = "HTTP/2.0";
  EXPECT_TRUE(isBidirectionalStream(req, res));
  req.header.Set("Accept-Encoding", "identity");
  EXPECT_TRUE(isBidirectionalStream(req, res));
  req.header.Set("Accept-Encoding", "gzip");
  EXPECT_FALSE(isBidirectionalStream(req, res));
}

// A body that yields its pieces with pauses between them.
class PacedBody final : public http::Body {
 public:
  PacedBody(std::vector<std::string> pieces, std::chrono::milliseconds pause)
      : pieces_(std::move(pieces)), pause_(pause) {}
  // Each call waits and then hands out one whole piece; the end is reported without a pause. A
  // piece is copied without being split, so it must not be longer than the caller's buffer.
  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (i_ == pieces_.size()) co_return Fail(orvak::Error::Of(http::kEOF));
    co_await async::Sleep(pause_);
    const std::string& p = pieces_[i_++];
    std::copy(p.begin(), p.end(), buf.data());
    co_return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  std::chrono::milliseconds pause_;
  size_t i_ = 0;
};

TEST(StreamingTest, CopyResponseFlushes) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::chrono::nanoseconds interval;
    size_t pieces;
    std::chrono::milliseconds pause;
    int min_flushes, max_flushes;
  };
  // Five pieces with a flush each, plus one for the head, make exactly 6. In the coalesced case 21
  // writes 20 ms apart last about 420 ms, which fits two full intervals of 150 ms; the upper bound
  // of 6 leaves room for slow timers while staying far below one flush per write.
  const std::vector<Case> cases = {
      {"never", 0ns, 5, 1ms, 0, 0},
      {"after every write, and the head at once", -1ns, 5, 1ms, 6, 6},
      // Writes every 20 ms for about 400 ms, flushed at most every 150 ms.
      {"coalesced", 150ms, 21, 20ms, 2, 6},
  };
  Logger discard;
  for (const Case& c : cases) {
    FakeWriter w;
    PacedBody body(std::vector<std::string>(c.pieces, "x"), c.pause);
    orvak::Error err = RunTask(copyResponse(w, body, c.interval, discard, false));
    ASSERT_FALSE(err) << c.name << ": " << err;
    EXPECT_EQ(w.body, std::string(c.pieces, 'x')) << c.name;
    EXPECT_GE(w.flushes, c.min_flushes) << c.name;
    EXPECT_LE(w.flushes, c.max_flushes) << c.name;
  }
  // A head with no body in sight is flushed after the interval.
  class headWriter final : public FakeWriter {
   public:
    Task<orvak::Error> Flush() override {
      // Flushes made while no body byte has arrived are counted apart, to tell the flush of the
      // head from those of the content.
      if (body.empty()) ++before_body;
      return FakeWriter::Flush();
    }
    int before_body = 0;
  } w;
  // The first byte comes after 300 ms, six times the interval, but one flush is expected before
  // it: once the head is out, nothing is pending until the next write.
  PacedBody body({"a"}, 300ms);
  (void)RunTask(copyResponse(w, body, 50ms, discard, false));
  EXPECT_EQ(w.before_body, 1);
  EXPECT_EQ(w.body, "a");
}

TEST(StreamingTest, CopyErrorsSayWhichSide) {
  class FailingWriter final : public FakeWriter {
   public:
    Task<orvak::Error> Write(std::string_view) override { co_return orvak::Error::New("broken pipe"); }
  };
  FailingWriter w;
  PacedBody body({"a"}, std::chrono::milliseconds(0));
  Logger discard;
  orvak::Error err = RunTask(copyResponse(w, body, std::chrono::nanoseconds(0), discard, false));
  // The prefix tells a failure towards the client from one of the upstream's body, which would be
  // hard to tell apart from messages like "broken pipe" and "connection reset" alone.
  EXPECT_EQ(err.message(), "writing: broken pipe");

  class FailingBody final : public http::Body {
   public:
    Task<Result<size_t>> Read(std::span<char>) override { co_return Fail(orvak::Error::New("connection reset")); }
  };
  FakeWriter ok;
  FailingBody bad;
  err = RunTask(copyResponse(ok, bad, std::chrono::nanoseconds(0), discard, false));
  EXPECT_EQ(err.message(), "reading: connection reset");
}

TEST(BufferingTest, BufferedBody) {
  struct Case {
    int64_t limit;
    std::string data;
    int64_t read;
    bool whole;
  };
  const std::vector<Case> cases = {
      {0, "0123456789", 0, false},
      {-1, "0123456789", 10, true},
      {4, "0123456789", 4, false},
      {10, "0123456789", 10, false},  // exactly the limit: the rest may follow
      {11, "0123456789", 10, true},
  };
  // A body counts as whole only when its end was seen. With ten bytes and a limit of 10, reading
  // stops at the limit before the end shows, so whole is false; a limit of 11 reaches the end. In
  // every case the returned body yields all ten bytes, the buffered part first and the rest from
  // the source.
  for (const Case& c : cases) {
    auto b = RunTask(bufferedBody(http::StringBody(c.data), c.limit));
    EXPECT_EQ(b.read, c.read) << c.limit;
    EXPECT_EQ(b.whole, c.whole) << c.limit;
    auto all = RunTask(http::ReadAll(*b.body));
    ASSERT_TRUE(all) << c.limit;
    EXPECT_EQ(*all, c.data) << c.limit;
  }
  // A buffer given back is taken again, emptied.
  const std::string* first = nullptr;
  {
    auto b = RunTask(bufferedBody(http::StringBody("abc"), 100));
    // The pointer is kept for comparison only. The buffer goes back for reuse when b is destroyed
    // at the end of this block, so it must not be read through this pointer afterwards.
    first = dynamic_cast<bodyReadCloser&>(*b.body).buf.get();
  }
  {
    auto b = RunTask(bufferedBody(http::StringBody("de"), 100));
    EXPECT_EQ(dynamic_cast<bodyReadCloser&>(*b.body).buf.get(), first);
    // The same buffer held "abc" before. Finding exactly "de" in it shows that it was emptied
    // before being filled again.
    EXPECT_EQ(*dynamic_cast<bodyReadCloser&>(*b.body).buf, "de");
  }
  // Unlimited is held to the cap: the rest streams from the source.
  const std::string big(static_cast<size_t>(kMaxBufferBytes) + 5, 'z');
  auto b = RunTask(bufferedBody(http::StringBody(big), -1));
  // The body is five bytes longer than the cap, so the buffer is full, the body is not whole, and
  // those five bytes come from the source when it is read.
  EXPECT_EQ(b.read, kMaxBufferBytes);
  EXPECT_FALSE(b.whole);
  auto all = RunTask(http::ReadAll(*b.body));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), big.size());
}

TEST(HTTPTransportTest, Settings) {
  using namespace std::chrono_literals;
  HTTPTransport t;
  ASSERT_FALSE(t.DecodeModuleJSON(R"({"max_conns_per_host":4,"expect_continue_timeout":"1s",)"
                                  R"("read_timeout":"2s","write_timeout":"3s","compression":false,)"
                                  R"("read_buffer_size":4096,"write_buffer_size":4096})"));
  Context ctx;
  // NewTransport works from the decoded settings alone, so no Provision is needed to look at the
  // options it builds.
  auto o = t.NewTransport(ctx);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->max_conns_per_host, 4u);
  EXPECT_EQ(o->expect_continue_timeout, 1s);
  EXPECT_TRUE(o->dial_func);
  EXPECT_EQ(o->dial.timeout, 3s);
  HTTPTransport plain;
  auto p = plain.NewTransport(ctx);
  ASSERT_TRUE(p);
  // A transport left at its defaults gets no dial function of its own; the one above has it
  // because of its connection settings.
  EXPECT_FALSE(p->dial_func);
  EXPECT_EQ(p->max_conns_per_host, 0u);
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy
