#include "bexor/acme/client.h"
#include "platform/async/clock.h"
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bexor/acme/fake_ca_test.h"
#include "bexor/acme/keys_fixture_test.h"

namespace orvak::bexor::acme {
namespace {

using namespace std::chrono_literals;
using testing::FakeCA;
using testing::FakeReply;
using testing::FakeRequest;

std::string DirectoryJSON(const FakeCA& ca, std::string_view extra = "") {
  return fmt::format(R"({{"newNonce":"{0}/nonce","newAccount":"{0}/acct","newOrder":"{0}/order",)"
                     R"("revokeCert":"{0}/revoke","keyChange":"{0}/key-change"{1}}})",
                     ca.URL(), extra);
}

// A CA with a directory and nonces; other paths go to `route`.
struct ScriptedCA {
  std::function<FakeReply(const FakeRequest&)> route;
  std::string directory_extra;
  std::atomic<int> nonce_counter{0};
  FakeCA server{[this](const FakeRequest& r) { return Serve(r); }};

  FakeReply Serve(const FakeRequest& r) {
    if (r.path == "/dir") return FakeReply::JSON(DirectoryJSON(server, directory_extra));
    if (r.path == "/nonce") {
      FakeReply reply;
      reply.Header("Replay-Nonce", fmt::format("head-{}", ++nonce_counter));
      return reply;
    }
    if (route) return route(r);
    return FakeReply::Problem(404, "urn:ietf:params:acme:error:malformed", "no such resource");
  }
};

// Waits recorded, none slept.
struct RecordedWaits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  void Attach(Client& c) {
    c.Sleep = [this](const async::Context& ctx, std::chrono::nanoseconds d) -> Error {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return ctx.Err();
    };
  }
};

std::shared_ptr<EVP_PKEY> NewKey() { return std::shared_ptr<EVP_PKEY>(testing::NewECKey("P-256").release(), EVP_PKEY_free); }

const async::Context& Bg() { return async::BackgroundContext(); }

TEST(NonceStackTest, KeepsSixtyFourNewestFirst) {
  stack s;
  s.push("");
  EXPECT_EQ(s.size(), 0u);
  for (int i = 1; i <= 65; ++i) s.push(std::to_string(i));
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.pop(), "64");
  EXPECT_EQ(s.pop(), "63");
  while (s.size() > 0) s.pop();
  EXPECT_EQ(s.pop(), "");
}

TEST(ClientTest, DirectoryIsCachedPerURLAndRefusedWithoutNewOrder) {
  ScriptedCA ca;
  async::FakeClock clock(std::chrono::system_clock::now());
  {
    Client a;
    a.Directory = ca.server.URL("/dir");
    a.Clock = &clock;
    auto dir = a.GetDirectory(Bg());
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(dir->NewOrder, ca.server.URL("/order"));
    EXPECT_FALSE(dir->Meta.has_value());
  }
  Client b;
  b.Directory = ca.server.URL("/dir");
  b.Clock = &clock;
  ASSERT_FALSE(b.provision(Bg()));
  EXPECT_EQ(ca.server.Count("GET", "/dir"), 1u);
  clock.Advance(std::chrono::hours(12) + 1s);
  Client c;
  c.Directory = ca.server.URL("/dir");
  c.Clock = &clock;
  ASSERT_FALSE(c.provision(Bg()));
  EXPECT_EQ(ca.server.Count("GET", "/dir"), 2u);

  FakeCA bad([](const FakeRequest&) { return FakeReply::JSON(R"({"newNonce":"http://x/n"})"); });
  Client d;
  d.Directory = bad.URL("/dir");
  Error err = d.provision(Bg());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("provisioning client: server did not return error headers, but required directory "
                                "fields are missing: {NewNonce:http://x/n NewAccount: NewOrder:",
                                0),
            0u)
      << err;
  // Neither kept nor cached: the next attempt asks again.
  EXPECT_TRUE(d.provision(Bg()));
  EXPECT_EQ(bad.Count("GET", "/dir"), 2u);

  Client none;
  EXPECT_EQ(none.provision(Bg()).message(), "provisioning client: missing directory URL");
}

TEST(ClientTest, NoncesComeFromResponsesAndHeadNoncesAreUsedOnce) {
  ScriptedCA ca;
  std::atomic<int> posts{0};
  ca.route = [&](const FakeRequest& r) {
    FakeReply reply = FakeReply::JSON("{}");
    // Only the first POST hands back a nonce.
    if (++posts == 1) reply.Header("Replay-Nonce", "from-post");
    return reply;
  };
  Client c;
  c.Directory = ca.server.URL("/dir");
  auto key = NewKey();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(c.httpPostJWS(Bg(), key.get(), "", ca.server.URL("/thing"), nullptr, Target(), nullptr));
  }
  auto reqs = ca.server.Requests();
  std::vector<std::string> nonces;
  for (const auto& r : reqs) {
    if (r.method == "POST") nonces.push_back(r.Nonce());
  }
  EXPECT_EQ(nonces, (std::vector<std::string>{"head-1", "from-post", "head-2"}));
  EXPECT_EQ(ca.server.Count("HEAD", "/nonce"), 2u);
  for (const auto& r : reqs) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.Header("content-type"), "application/jose+json");
    EXPECT_EQ(r.payload, "");  // POST-as-GET
    EXPECT_TRUE(r.HasJWK());
  }

  FakeCA no_nonce([](const FakeRequest&) {
    return FakeReply::JSON(R"({"newOrder":"http://127.0.0.1:1/order"})");
  });
  Client d;
  d.Directory = no_nonce.URL("/dir");
  Error err = d.httpPostJWS(Bg(), key.get(), "", no_nonce.URL("/x"), nullptr, Target(), nullptr);
  EXPECT_EQ(err.message(), "directory missing newNonce endpoint");
}

TEST(ClientTest, SignedPostRetries) {
  struct Case {
    const char* name;
    FakeReply reply;
    size_t want_posts;
    const char* want_error_prefix;
  };
  const Case cases[] = {
      {"badNonce ten times", FakeReply::Problem(400, "urn:ietf:params:acme:error:badNonce", "stale"), 10,
       "attempt 10: "},
      {"503 three times", FakeReply::Problem(503, "urn:ietf:params:acme:error:serverInternal", "busy"), 3,
       "attempt 3: "},
      {"400 once", FakeReply::Problem(400, "urn:ietf:params:acme:error:malformed", "bad"), 1, "attempt 1: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedCA ca;
    ca.route = [&](const FakeRequest&) {
      FakeReply r = tc.reply;
      r.Header("Replay-Nonce", "n");
      return r;
    };
    Client c;
    c.Directory = ca.server.URL("/dir");
    RecordedWaits waits;
    waits.Attach(c);
    auto key = NewKey();
    Response resp;
    Error err = c.httpPostJWS(Bg(), key.get(), "", ca.server.URL("/thing"), nullptr, Target(), &resp);
    ASSERT_TRUE(err);
    EXPECT_EQ(ca.server.Count("POST", "/thing"), tc.want_posts);
    EXPECT_EQ(err.message().rfind(std::string(tc.want_error_prefix) + ca.server.URL("/thing") + ": HTTP ", 0), 0u)
        << err;
    const Problem* p = err.As<Problem>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Type, tc.reply.body.substr(9, tc.reply.body.find('"', 9) - 9));
    EXPECT_EQ(resp.status_code, tc.reply.status);
    EXPECT_EQ(waits.waits.size(), tc.want_posts - 1);
    for (auto w : waits.waits) EXPECT_EQ(w, 250ms);
  }
}

TEST(ClientTest, PlainRequestRetriesAndStatusErrors) {
  struct Case {
    const char* name;
    FakeReply reply;
    size_t want_tries;
    std::string want_error;  // prefix
  };
  FakeReply html;
  html.status = 503;
  html.body = "<html>down</html>";
  html.Header("Content-Type", "text/html");
  FakeReply redirect;
  redirect.status = 302;
  redirect.Header("Location", "/elsewhere");
  FakeReply garbled;
  garbled.status = 400;
  garbled.body = "{not json";
  garbled.Header("Content-Type", "application/problem+json");
  FakeReply wrong_case;
  wrong_case.status = 400;
  wrong_case.body = R"({"type":"x"})";
  wrong_case.Header("Content-Type", "Application/Problem+JSON");
  const Case cases[] = {
      {"503 problem", FakeReply::Problem(503, "urn:ietf:params:acme:error:serverInternal", "later"), 3,
       "HTTP 503 urn:ietf:params:acme:error:serverInternal - later"},
      {"503 html", html, 1, "HTTP 503: <html>down</html>"},
      {"302", redirect, 1, "unexpected status code: HTTP 302"},
      {"bad problem", garbled, 1, "HTTP 400: JSON-decoding problem details: "},
      {"media type compared exactly", wrong_case, 1, R"(HTTP 400: {"type":"x"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCA ca([&](const FakeRequest&) { return tc.reply; });
    Client c;
    RecordedWaits waits;
    waits.Attach(c);
    Error err = c.httpReq(Bg(), "GET", ca.URL("/x"), Target(), nullptr, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(tc.want_error, 0), 0u) << err;
    EXPECT_EQ(ca.Count("GET", "/x"), tc.want_tries);
  }
}

TEST(ClientTest, ResponseTargets) {
  FakeCA ca([](const FakeRequest& r) {
    FakeReply reply;
    reply.body = R"({"status":"valid","extra":1})";
    reply.Header("Content-Type", r.path == "/json" ? "application/json; charset=utf-8" : "text/plain");
    return reply;
  });
  Client c;
  Account acct;
  acct.Orders = "kept";
  ASSERT_FALSE(c.httpReq(Bg(), "GET", ca.URL("/json"), Target::JSON(&acct), nullptr, nullptr));
  EXPECT_EQ(acct.Status, "valid");
  EXPECT_EQ(acct.Orders, "kept");
  std::string sink;
  ASSERT_FALSE(c.httpReq(Bg(), "GET", ca.URL("/text"), Target::Sink(&sink), nullptr, nullptr));
  EXPECT_EQ(sink, R"({"status":"valid","extra":1})");
  Error err = c.httpReq(Bg(), "GET", ca.URL("/text"), Target::JSON(&acct), nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("text/plain"), std::string::npos) << err;
}

// With Proxy set, requests go to the proxy it names for their URL, in
// absolute form; its error fails the request without sending it.
TEST(ClientTest, RequestsGoThroughTheChosenProxy) {
  std::vector<std::string> seen;
  FakeCA proxy([&](const FakeRequest& r) {
    seen.push_back(r.path);
    FakeReply reply;
    reply.body = R"({"status":"valid"})";
    reply.Header("Content-Type", "application/json");
    return reply;
  });
  std::vector<std::string> chosen;
  Client c;
  c.Proxy = [&](std::string_view url) -> Result<std::string> {
    chosen.emplace_back(url);
    return proxy.URL("");
  };
  Account acct;
  ASSERT_FALSE(c.httpReq(Bg(), "GET", "http://ca.invalid/acct", Target::JSON(&acct), nullptr, nullptr));
  EXPECT_EQ(acct.Status, "valid");
  EXPECT_EQ(chosen, std::vector<std::string>{"http://ca.invalid/acct"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("ca.invalid/acct"), std::string::npos) << seen[0];

  c.Proxy = [](std::string_view) -> Result<std::string> { return Fail(Errorf("no proxy for you")); };
  Error err = c.httpReq(Bg(), "GET", "http://ca.invalid/acct", Target::JSON(&acct), nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no proxy for you"), std::string::npos) << err;
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ClientTest, OversizedBodiesAreRefused) {
  FakeCA ca([](const FakeRequest&) {
    FakeReply r = FakeReply::JSON(std::string(kMaxResponseBody + 1, ' '));
    return r;
  });
  Client c;
  RecordedWaits waits;
  waits.Attach(c);
  Directory d;
  Error err = c.httpReq(Bg(), "GET", ca.URL("/big"), Target::JSON(&d), nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("performing request: ", 0), 0u) << err;
}

TEST(ClientTest, HungDirectoryFetchDoesNotHoldOtherClients) {
  FakeCA hung([](const FakeRequest&) {
    FakeReply r;
    r.hang = true;
    return r;
  });
  auto slow = std::make_shared<const http::Client>(http::ClientOptions{.timeout = 800ms});
  std::thread first([&] {
    Client a;
    a.Directory = hung.URL("/dir");
    a.HTTPClient = slow;
    a.Sleep = [](const async::Context&, std::chrono::nanoseconds) { return Error(); };
    EXPECT_TRUE(a.provision(Bg()));
  });
  std::this_thread::sleep_for(200ms);
  // Another client of the same directory gives up with its own context.
  async::CancelContext ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  Client b;
  b.Directory = hung.URL("/dir");
  b.HTTPClient = slow;
  const auto start = std::chrono::steady_clock::now();
  Error err = b.provision(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err.message(), "provisioning client: context canceled");
  // A client of another CA is not held at all.
  ScriptedCA other;
  Client c;
  c.Directory = other.server.URL("/dir");
  EXPECT_FALSE(c.provision(Bg()));
  canceller.join();
  first.join();
}

TEST(ClientTest, RetryAfter) {
  async::FakeClock clock(std::chrono::system_clock::from_time_t(1'800'000'000));
  Client c;
  c.Clock = &clock;
  struct Case {
    const char* header;  // nullptr: none
    std::chrono::nanoseconds want;
    bool error;
  };
  const Case cases[] = {
      {nullptr, 7s, false},
      {"120", 120s, false},
      {"0", 0s, false},
      {"-5", 7s, true},
      {"soon", 7s, true},
      {"Thu, 01 Jan 2026 00:00:00 GMT", std::chrono::system_clock::from_time_t(1767225600) - clock.Now(), false},
      {"Fri, 15 Jan 2027 09:00:00 GMT", std::chrono::system_clock::from_time_t(1800000000 + 3600) - clock.Now(), false},
      // Other HTTP date forms are not what a CA sends.
      {"Tuesday, 15-Jan-27 08:00:00 GMT", 7s, true},
  };
  for (const Case& tc : cases) {
    Response resp;
    if (tc.header) resp.header.Set("Retry-After", tc.header);
    auto [d, err] = c.retryAfter(&resp, 7s);
    EXPECT_EQ(d, tc.want) << (tc.header ? tc.header : "-");
    EXPECT_EQ(static_cast<bool>(err), tc.error) << (tc.header ? tc.header : "-") << " " << err;
    if (err) EXPECT_EQ(err.message().rfind("response had invalid Retry-After header: ", 0), 0u) << err;
  }
  EXPECT_EQ(c.retryAfter(nullptr, 3s).first, 3s);
}

TEST(ClientTest, LinksMediaTypesAndUserAgent) {
  Response resp;
  resp.header.Add("Link", R"(<https://ca/up/1>;rel="up", <https://ca/alt/1>; rel="alternate")");
  resp.header.Add("Link", R"(<https://ca/alt/2>;rel="alternate")");
  resp.header.Add("Link", R"(<https://ca/index>;rel="index")");
  EXPECT_EQ(extractLinks(&resp, "up"), std::vector<std::string>{"https://ca/up/1"});
  EXPECT_EQ(extractLinks(&resp, "alternate"), (std::vector<std::string>{"https://ca/alt/1", "https://ca/alt/2"}));
  EXPECT_TRUE(extractLinks(nullptr, "up").empty());
  struct LinkCase {
    std::string header;
    std::vector<std::string> want_up;
  };
  const LinkCase links[] = {
      {R"(<https://ca/a>b>;rel="up")", {"https://ca/a>b"}},
      {R"(<https://ca/1>;   rel="up",<https://ca/2>;rel="up")", {"https://ca/1", "https://ca/2"}},
      {R"(<>;rel="up", <https://ca/3>;rel="up")", {">;rel=\"up\", <https://ca/3"}},
      {R"(<https://ca/4>;rel="")", {}},
      {R"(<https://ca/5>; title="x"; rel="up")", {}},
      {R"(junk <https://ca/6> ;rel="up" <https://ca/7>;rel="up")", {"https://ca/6> ;rel=\"up\" <https://ca/7"}},
      // Long hostile values end quickly.
      {std::string(1 << 20, '<'), {}},
      {std::string(1 << 19, '<') + std::string(1 << 19, '>') + R"(;rel="up")", {std::string((1 << 19) - 1, '<') + std::string((1 << 19) - 1, '>')}},
  };
  for (const LinkCase& tc : links) {
    Response r;
    r.header.Set("Link", tc.header);
    EXPECT_EQ(extractLinks(&r, "up"), tc.want_up) << tc.header.substr(0, 80);
  }

  for (auto [ct, want] : std::vector<std::pair<const char*, const char*>>{
           {"application/pem-certificate-chain; charset=utf-8", "application/pem-certificate-chain"},
           {"  application/json  ", "application/json"},
           {"", ""}}) {
    Response r;
    r.header.Set("Content-Type", ct);
    EXPECT_EQ(parseMediaType(&r), want);
  }

  Client c;
  const std::string own = c.userAgent();
  EXPECT_EQ(own.rfind("bexor (", 0), 0u);
  c.UserAgent = "Orvak/2.0";
  EXPECT_EQ(c.userAgent(), "Orvak/2.0 " + own);
  FakeCA ca([](const FakeRequest&) { return FakeReply::JSON("{}"); });
  ASSERT_FALSE(c.httpReq(Bg(), "GET", ca.URL("/"), Target(), nullptr, nullptr));
  EXPECT_EQ(ca.Requests().at(0).Header("user-agent"), "Orvak/2.0 " + own);
}

TEST(ProblemTest, TextAndLogForm) {
  Problem p;
  p.Type = "urn:ietf:params:acme:error:malformed";
  p.Status = 400;
  p.Detail = "D";
  EXPECT_EQ(p.Text(), "HTTP 400 urn:ietf:params:acme:error:malformed - D");
  Subproblem sp;
  sp.Type = "urn:ietf:params:acme:error:rejectedIdentifier";
  sp.Detail = "nope";
  sp.Identifier = {"dns", "example.com"};
  p.Subproblems.push_back(sp);
  p.Instance = "https://ca/why";
  EXPECT_EQ(p.Text(),
            "HTTP 400 urn:ietf:params:acme:error:malformed - D, problem "
            "\"urn:ietf:params:acme:error:rejectedIdentifier\": nope (dns_identifier=example.com), url: https://ca/why");
  EXPECT_EQ(p.LogValue(),
            R"({"type":"urn:ietf:params:acme:error:malformed","title":"","detail":"D","instance":"https://ca/why",)"
            R"("subproblems":[{"identifier_type":"dns","identifier":"example.com","subproblem":{"type":)"
            R"("urn:ietf:params:acme:error:rejectedIdentifier","title":"","detail":"nope","instance":"",)"
            R"("subproblems":[]}}]})");
  Error wrapped = Wrapf(p.AsError(), "outer: {}", p.AsError());
  ASSERT_NE(wrapped.As<Problem>(), nullptr);
  EXPECT_EQ(wrapped.As<Problem>()->Subproblems.at(0).Identifier.Value, "example.com");
  EXPECT_TRUE(wrapped.Is(kProblem));

  // Subproblem members sit at the level of the problem's.
  Problem decoded;
  ASSERT_FALSE(json::Unmarshal(
      R"({"type":"t","status":403,"subproblems":[{"type":"s","detail":"d","identifier":{"type":"dns","value":"a.b"}}]})",
      decoded));
  EXPECT_EQ(decoded.Subproblems.at(0).Identifier.Value, "a.b");
  EXPECT_EQ(decoded.Subproblems.at(0).Detail, "d");
  // Untrusted text with invalid UTF-8 encodes, replaced.
  decoded.Detail = "bad \xff byte";
  auto text = json::Marshal(decoded);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"(bad \ufffd byte)"), std::string::npos) << *text;
}

}  // namespace
}  // namespace orvak::bexor::acme
