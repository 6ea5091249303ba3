#include "modules/orvakhttp/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net/tls_conn.h"

#include <fmt/format.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/http/url.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::HasSubstr;
using namespace matchers_internal;

class MatchersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Register();
    testing::RegisterTestModules();
  }
};

// A request as the server prepares it, for `target` as sent on the wire.
http::Request Req(std::string_view target, std::string_view host = "example.com") {
  http::Request r = testing::NewRequest();
  Result<http::URL> u = http::ParseRequestURI(target);
  EXPECT_TRUE(u) << target << ": " << u.error();
  if (u) r.url = *u;
  r.request_uri = std::string(target);
  r.host = std::string(host);
  return r;
}

std::string Placeholder(const http::Request& r, std::string_view name) {
  return ReplacerOf(r)->GetString(name).first;
}

// A module decoded from JSON and provisioned, as a route loads it.
std::shared_ptr<Module> Load(std::string_view id, std::string_view json_text) {
  Context ctx;
  auto mod = ctx.LoadModuleByID(id, json_text);
  EXPECT_TRUE(mod) << id << " " << json_text << ": " << mod.error();
  return mod ? *mod : nullptr;
}

Result<bool> MatchJSON(std::string_view id, std::string_view json_text, const http::Request& r) {
  auto mod = Load(id, json_text);
  if (!mod) return Fail(orvak::Error::New("not loaded"));
  return dynamic_cast<RequestMatcherWithError&>(*mod).MatchWithError(r);
}

TEST_F(MatchersTest, TextHelpers) {
  EXPECT_EQ(ToLower("/ÄBC/Straße/KELVIN\u212A"), "/äbc/straße/kelvink");
  std::string scratch;
  const std::string_view plain = "/already/lower";
  EXPECT_EQ(ToLower(plain, scratch).data(), plain.data());  // no copy

  EXPECT_TRUE(EqualFold("Bücher.DE", "bÜCHER.de"));
  EXPECT_TRUE(EqualFold("k", "\u212A"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));

  struct Punycase {
    std::string in, out;
  } puny[] = {
      {"example.com", "example.com"},
      {"bücher.de", "xn--bcher-kva.de"},
      {"Bücher.DE", "xn--Bcher-kva.DE"},  // nothing is mapped
      {"*.münchen.de", "*.xn--mnchen-3ya.de"},
      {"пример.испытание", "xn--e1afmkfd.xn--80akhbyknj4f"},
      {"他们为什么不说中文", "xn--ihqwcrb4cv8a8dqg056pqjye"},
  };
  for (const auto& c : puny) {
    Result<std::string> got = HostToASCII(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  EXPECT_FALSE(HostToASCII("bad\xff.de"));
}

TEST_F(MatchersTest, Globs) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"/a/*/c", "/a/b/c", true},      {"/a/*/c", "/a/b/x/c", false}, {"/a/*", "/a/", true},
      {"/a/*", "/a/b/c", false},       {"/a/?/c", "/a/b/c", true},    {"/a/?/c", "/a/bb/c", false},
      {"/?", "/é", true},              {"/[a-c]x", "/bx", true},      {"/[^a-c]x", "/bx", false},
      {"/[^a-c]x", "/dx", true},       {"/[é]", "/é", true},          {"/\\*", "/*", true},
      {"/\\*", "/a", false},           {"*a*b*", "/ab", false},       {"*a*b*", "xaxb", true},
      {"/x*y*z", "/xAyBz", true},      {"/x*y", "/xy/y", false},      {"", "", true},
      // Malformed patterns match nothing, even where the text fits before
      // the flaw.
      {"/[", "/[", false},             {"/[]", "/]", false},          {"/a\\", "/a", false},
      {"/[a-]", "/a", false},          {"/x*[", "/xyz", false},       {"/b*[", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST_F(MatchersTest, CleanPathShortcutAgreesWithCleanPath) {
  const char* paths[] = {"/",      "",      "/a",     "/a/",   "//",    "/a//b", "/a/./b", "/a/../b", "/.",
                         "/..",    "/a/.",  "/a/..",  "a/b",   "/a.b",  "/..a",  "/a//",  "///",    "/a\xff",
                         "/é/ü/",  "/.a/b", "/a/b.", "/a/.../b"};
  for (const char* p : paths) {
    for (bool merge : {true, false}) {
      if (IsCleanPath(p, merge)) {
        EXPECT_EQ(CleanPath(p, merge), p) << p << " merge=" << merge;
      }
    }
  }
  EXPECT_TRUE(IsCleanPath("/a/b/", true));
  EXPECT_TRUE(IsCleanPath("/a//b", false));
  EXPECT_FALSE(IsCleanPath("/a//b", true));
}

std::vector<std::string> List(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST_F(MatchersTest, HostMatching) {
  struct Case {
    std::vector<std::string> hosts;
    std::string host;  // the request's Host value
    bool want;
  } cases[] = {
      {List({"a.b.c"}), "a.b.c", true},
      {List({"a.b.c"}), "A.B.C:8080", true},
      {List({"*.b.c"}), "a.b.c", true},
      {List({"*.b.c"}), "A.B.C", true},
      {List({"*.b.c"}), "b.c", false},
      {List({"*.b.c"}), "x.a.b.c", false},
      {List({"*.*.c"}), "x.b.c", true},
      {List({"*"}), "localhost", true},
      {List({"*"}), "a.b", false},
      {List({"a*.b"}), "a*.b", true},
      {List({"a*.b"}), "ax.b", false},
      {List({"::1"}), "[::1]:8080", true},
      {List({"::1"}), "[::1]", true},
      {List({"a.b"}), "a.b:443", true},
      {List({"a.b:443"}), "a.b:443", false},
      {List({}), "a.b", false},
      {List({"other", "a.b"}), "a.b", true},
      // International names match their ASCII form in any case, and the
      // ASCII form of an international request host.
      {List({"bücher.de"}), "xn--bcher-kva.de", true},
      {List({"Bücher.de"}), "XN--BCHER-KVA.DE", true},
      {List({"*.bücher.de"}), "www.xn--bcher-kva.de", true},
      {List({"bücher.de"}), "bücher.de", false},
      // Placeholders expand per request.
      {List({"{want.host}"}), "wanted.example", true},
      {List({"*.{want.host}"}), "x.wanted.example", true},
      {List({"{unknown}a.b"}), "a.b", true},
  };
  for (const bool large : {false, true}) {
    for (const auto& c : cases) {
      // The same answers from a list walked one by one (100 entries) and one
      // sorted and searched (101).
      MatchHost m(c.hosts.begin(), c.hosts.end());
      if (!c.hosts.empty()) {
        const size_t want_size = large ? MatchHost::kLargeList + 1 : MatchHost::kLargeList;
        for (int i = 0; m.size() < want_size; ++i) m.push_back(fmt::format("filler{}.test", i));
      }
      Context ctx;
      ASSERT_FALSE(m.Provision(ctx));
      EXPECT_EQ(m.large(), large && !c.hosts.empty());
      http::Request r = Req("/", c.host);
      ReplacerOf(r)->Set("want.host", "wanted.example");
      EXPECT_EQ(m.Match(r), c.want) << fmt::format("{} ~ {} (large: {})", fmt::join(c.hosts, ","), c.host, large);
    }
  }
}

TEST_F(MatchersTest, HostProvisioning) {
  Context ctx;
  MatchHost dup{"A.b", "a.B"};
  orvak::Error err = dup.Provision(ctx);
  EXPECT_EQ(err.message(), "host at index 0 is repeated at index 1: a.B");
  MatchHost idn_dup{"bücher.de", "XN--BCHER-KVA.de"};
  EXPECT_THAT(idn_dup.Provision(ctx).message(), HasSubstr("repeated at index 1"));

  MatchHost bad{"ok", "bad\xff"};
  EXPECT_THAT(bad.Provision(ctx).message(), HasSubstr("converting hostname 'bad\xff' to ASCII: "));

  MatchHost m{"Bücher.DE", "*.Bücher.de", "{X}.Y"};
  ASSERT_FALSE(m.Provision(ctx));
  EXPECT_EQ(m, (MatchHost{"xn--bcher-kva.de", "*.xn--Bcher-kva.de", "{X}.Y"}));

  // A large list puts fuzzy entries first, then sorts bytewise.
  MatchHost large;
  for (int i = 100; i >= 0; --i) large.push_back(fmt::format("H{:03}", i));
  large.push_back("*.z");
  ASSERT_FALSE(large.Provision(ctx));
  EXPECT_EQ(large.front(), "*.z");
  EXPECT_EQ(large[1], "h000");
  EXPECT_EQ(large.back(), "h100");
}

TEST_F(MatchersTest, PathMatching) {
  struct Case {
    std::vector<std::string> patterns;
    std::string target;  // as sent, escapes included
    bool want;
  } cases[] = {
      {List({}), "/", false},
      {List({"/x", "*"}), "/anything", true},
      {List({"/foo"}), "/foo", true},
      {List({"/foo"}), "/foo/", false},
      {List({"/foo*"}), "/FOO/bar", true},
      {List({"/FOO*"}), "/foo/bar", true},
      {List({"/foo*"}), "/foo", true},
      {List({"/foo*"}), "/foobar", true},
      {List({"/foo/*"}), "/foo", false},
      {List({"/foo/"}), "/foo/.", true},
      {List({"/secret"}), "/secret.%20.", true},
      {List({"/a/b"}), "//a//b", true},
      {List({"//a//b"}), "/a/b", false},
      {List({"//a//b"}), "//a//b", true},
      {List({"/a/c"}), "/a/b/../c", true},
      {List({"**"}), "/whatever", true},
      {List({"*.PHP"}), "/index.php", true},
      {List({"*.php"}), "/index.PHP", true},
      {List({"*/admin/*"}), "/x/Admin/y", true},
      {List({"*/admin/*"}), "/x/adm/y", false},
      {List({"*a*b*"}), "/ab", false},  // a glob, not a substring test
      {List({"/a*b/c"}), "/axxb/c", true},
      {List({"/a*b/c"}), "/a/b/c", false},
      {List({"/[ab]/x"}), "/B/x", true},
      {List({"/über"}), "/%C3%9CBER", true},
      // Escaped comparison: an escape in the pattern wants that escape.
      {List({"/a%2fb"}), "/a%2Fb", true},
      {List({"/a%2Fb"}), "/a%2Fb", true},
      {List({"/a%2fb"}), "/a/b", false},
      {List({"/a/b"}), "/a%2Fb", true},
      {List({"/a/b"}), "/a/b", true},
      {List({"/api/%*/y"}), "/api/a%2Fb/y", true},
      {List({"/api/%*/y"}), "/api/a/b/y", false},
      {List({"/api/*/y"}), "/api/a%2Fb/y", false},  // decoded, the slash counts
      {List({"/x/*%2f*"}), "/x/a%2Fb", true},
      {List({"/x/*%2f*"}), "/x/a/b", false},
      {List({"/%*"}), "/a%2Fb", true},
      // Placeholders expand per request; the expansion is not lower-cased.
      {List({"/{want.path}"}), "/USERS", true},
      {List({"/{want.upper}"}), "/USERS", false},
  };
  for (const auto& c : cases) {
    MatchPath m(c.patterns.begin(), c.patterns.end());
    Context ctx;
    ASSERT_FALSE(m.Provision(ctx));
    http::Request r = Req(c.target);
    ReplacerOf(r)->Set("want.path", "users");
    ReplacerOf(r)->Set("want.upper", "USERS");
    EXPECT_EQ(m.Match(r), c.want) << fmt::format("{} ~ {}", fmt::join(c.patterns, ","), c.target);
  }

  MatchPath star{"/A", "*", "/B"};
  Context ctx;
  ASSERT_FALSE(star.Provision(ctx));
  EXPECT_EQ(star, (MatchPath{"*", "*", "/B"}));
  MatchPath lower{"/ÄB/{Ph.X}"};
  ASSERT_FALSE(lower.Provision(ctx));
  EXPECT_EQ(lower, (MatchPath{"/äb/{ph.x}"}));
}

TEST_F(MatchersTest, PathRegexpPublishesGroups) {
  struct Case {
    std::string config, target;
    bool want;
    std::map<std::string, std::string> placeholders;
  } cases[] = {
      {R"({"name":"m","pattern":"^/(?P<id>\\d+)$"})",
       "/42",
       true,
       {{"http.regexp.m.0", "/42"},
        {"http.regexp.m.1", "42"},
        {"http.regexp.m.id", "42"},
        {"http.regexp.0", "/42"},
        {"http.regexp.1", "42"},
        {"http.regexp.id", "42"}}},
      // The cleaned path with its case: dot segments are gone.
      {R"({"pattern":"^/(A)/(x)?(\\d+)$"})",
       "/A/../A/7",
       true,
       {{"http.regexp.1", "A"}, {"http.regexp.2", ""}, {"http.regexp.3", "7"}}},
      {R"({"name":"m","pattern":"^/a$"})", "/b", false, {{"http.regexp.m.0", ""}}},
      // Leftmost match, not anchored.
      {R"({"name":"m","pattern":"[0-9]+"})", "/ab12cd34", true, {{"http.regexp.m.0", "12"}}},
  };
  for (const auto& c : cases) {
    http::Request r = Req(c.target);
    Result<bool> got = MatchJSON("http.matchers.path_regexp", c.config, r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.config << " ~ " << c.target;
    for (const auto& [k, v] : c.placeholders) EXPECT_EQ(Placeholder(r, k), v) << c.config << " " << k;
  }
}

TEST_F(MatchersTest, RegexpProvisionAndValidate) {
  struct Case {
    std::string name, pattern;
    std::string provision_error, validate_error;
  } cases[] = {
      {"x-y", "a", "", ""},
      {"", "a", "", ""},
      {"my_name", "a", "", ""},
      {"--", "a", "", "invalid regexp name (must contain only word characters): --"},
      {"m", "a(", "compiling matcher regexp a(: missing ): a(", ""},
      {"m", "(a)\\1", "compiling matcher regexp (a)\\1: ", ""},  // no back-references
  };
  for (const auto& c : cases) {
    MatchPathRE m;
    m.name = c.name;
    m.pattern = c.pattern;
    Context ctx;
    orvak::Error perr = m.Provision(ctx);
    if (c.provision_error.empty()) {
      EXPECT_FALSE(perr) << c.pattern << ": " << perr;
    } else {
      EXPECT_THAT(perr.message(), HasSubstr(c.provision_error));
    }
    orvak::Error verr = m.Validate();
    EXPECT_EQ(verr.message(), c.validate_error) << c.name;
  }
}

TEST_F(MatchersTest, MethodAndQuery) {
  http::Request get = Req("/");
  get.method = "get";
  EXPECT_FALSE(MatchMethod{"GET"}.Match(get));
  get.method = "GET";
  EXPECT_TRUE((MatchMethod{"POST", "GET"}.Match(get)));

  struct Case {
    std::string config, target;
    bool want;
  } cases[] = {
      {"{}", "/", true},
      {"{}", "/?", true},
      {"{}", "/?a=1", false},
      {"{}", "/?=1", false},
      {"{}", "/?a=1;b=2", true},  // the lenient parse drops the bad pair
      {"{}", "/?a=%zz", true},
      {R"({"a":["*"]})", "/?a=", true},
      {R"({"a":["*"]})", "/?a=1", true},
      {R"({"a":["*"]})", "/?b=1", false},
      {R"({"a":[]})", "/?a=1", false},
      {R"({"a":["1"]})", "/?a=1", true},
      {R"({"a":["1"]})", "/?a=2", false},
      {R"({"a":["1"]})", "/?a=2&a=1", true},
      {R"({"a":["1"]})", "/?a=1;b=2", false},  // the strict parse fails
      {R"({"a":["1"]})", "/?a=1&b=%zz", false},
      {R"({"a":["2","1"]})", "/?a=1", true},
      {R"({"a":["1"],"b":["2"]})", "/?a=1", false},
      {R"({"a":["1"],"b":["2"]})", "/?b=2&a=1", true},
      {R"({"a b":["x y"]})", "/?a+b=x%20y", true},
      {R"({"{want.key}":["{want.value}"]})", "/?k=v", true},
      {R"({"a":["{want.value}"]})", "/?a=w", false},
  };
  for (const auto& c : cases) {
    http::Request r = Req(c.target);
    ReplacerOf(r)->Set("want.key", "k");
    ReplacerOf(r)->Set("want.value", "v");
    Result<bool> got = MatchJSON("http.matchers.query", c.config, r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.config << " ~ " << c.target;
  }
}

TEST_F(MatchersTest, HeaderMatching) {
  struct Case {
    std::string config;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string host;
    std::vector<std::string> transfer_encoding;
    bool want;
  } cases[] = {
      {"{}", {}, "", {}, true},
      {R"({"X-Foo":null})", {}, "", {}, true},
      {R"({"X-Foo":null})", {{"X-Foo", ""}}, "", {}, false},
      {R"({"X-Foo":[]})", {{"X-Foo", ""}}, "", {}, true},
      {R"({"X-Foo":[]})", {}, "", {}, false},
      {R"({"x-foo":["bar"]})", {{"X-Foo", "bar"}}, "", {}, true},
      {R"({"Accept":["*json*"]})", {{"Accept", "application/JSON"}}, "", {}, false},
      {R"({"Accept":["*json*"]})", {{"Accept", "application/json; q=1"}}, "", {}, true},
      {R"({"X":["*bar"]})", {{"X", "foobar"}}, "", {}, true},
      {R"({"X":["*bar"]})", {{"X", "barfoo"}}, "", {}, false},
      {R"({"X":["bar*"]})", {{"X", "barfoo"}}, "", {}, true},
      {R"({"X":["*"]})", {{"X", ""}}, "", {}, true},
      {R"({"X":["a","b"]})", {{"X", "c"}, {"X", "b"}}, "", {}, true},
      {R"({"X":["a"],"Y":["b"]})", {{"X", "a"}}, "", {}, false},
      // Host is the request's host, not a header field.
      {R"({"Host":["a.b*"]})", {}, "a.bc", {}, true},
      {R"({"Host":["a.b*"]})", {{"Host", "a.bc"}}, "x.y", {}, false},
      {R"({"Host":null})", {}, "a.b", {}, false},
      // Transfer-Encoding falls back to the request's transfer codings.
      {R"({"Transfer-Encoding":["chunked"]})", {}, "", {"chunked"}, true},
      {R"({"Transfer-Encoding":["gzip"]})", {{"Transfer-Encoding", "gzip"}}, "", {"chunked"}, true},
      {R"({"Transfer-Encoding":["chunked"]})", {{"Transfer-Encoding", "gzip"}}, "", {"chunked"}, false},
      {R"({"X":["{want.value}*"]})", {{"X", "v-1"}}, "", {}, true},
  };
  for (const auto& c : cases) {
    http::Request r = Req("/", c.host);
    for (const auto& [k, v] : c.fields) r.header.Add(k, v);
    r.transfer_encoding = c.transfer_encoding;
    ReplacerOf(r)->Set("want.value", "v");
    Result<bool> got = MatchJSON("http.matchers.header", c.config, r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.config;
  }

  // Response headers: no host, no codings, no replacer.
  http::Header resp;
  resp.Add("Content-Type", "text/{x}");
  EXPECT_TRUE(matchHeaders(resp, {{"Content-Type", std::vector<std::string>{"text/{x}"}}}, "", {}, nullptr));
  http::Header h;
  h.Add("A", "1");
  h.Add("A", "2");
  EXPECT_EQ(getHeaderFieldVals(h, "a", "", {}), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(getHeaderFieldVals(h, "host", "h", {}), (std::vector<std::string_view>{"h"}));
}

TEST_F(MatchersTest, HeaderRegexp) {
  const std::string config = R"({"X-Id":{"name":"h","pattern":"^(\\d+)-(?P<tail>.*)$"}})";
  struct Case {
    std::vector<std::string> values;
    bool want;
    std::string group1, tail;
  } cases[] = {
      {{"12-ab"}, true, "12", "ab"},
      {{"zz", "3-c", "4-d"}, true, "3", "c"},  // the first value that matches
      {{"zz"}, false, "", ""},
      {{}, false, "", ""},
  };
  for (const auto& c : cases) {
    http::Request r = Req("/");
    for (const auto& v : c.values) r.header.Add("x-id", v);
    Result<bool> got = MatchJSON("http.matchers.header_regexp", config, r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << fmt::format("{}", fmt::join(c.values, ","));
    EXPECT_EQ(Placeholder(r, "http.regexp.h.1"), c.group1);
    EXPECT_EQ(Placeholder(r, "http.regexp.tail"), c.tail);
  }
  http::Request r = Req("/", "api.example");
  Result<bool> host = MatchJSON("http.matchers.header_regexp", R"({"Host":{"pattern":"^(\\w+)\\."}})", r);
  ASSERT_TRUE(host);
  EXPECT_TRUE(*host);
  EXPECT_EQ(Placeholder(r, "http.regexp.1"), "api");

  Context ctx;
  auto bad = ctx.LoadModuleByID("http.matchers.header_regexp", R"({"A":{"name":"--","pattern":"a"}})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid regexp name"));
}

TEST_F(MatchersTest, ProtocolAndTLS) {
  auto tls = std::make_shared<const tls::ConnectionState>();
  // A request that came as TLS early data (HTTP/3 0-RTT).
  auto early = std::make_shared<tls::ConnectionState>();
  early->handshake_complete = false;
  struct Case {
    std::string protocol;
    int major, minor;
    bool over_tls;
    std::string content_type;
    bool want;
  } cases[] = {
      {"http", 1, 1, false, "", true},
      {"http", 1, 1, true, "", false},
      {"https", 1, 1, true, "", true},
      {"https", 1, 1, false, "", false},
      {"HTTPS", 1, 1, true, "", false},  // names are exact
      {"http/1.0", 1, 0, false, "", true},
      {"http/1.0", 1, 1, false, "", false},
      {"http/1.0+", 2, 0, false, "", true},
      {"http/1.1", 1, 1, false, "", true},
      {"http/1.1+", 1, 0, false, "", false},
      {"http/1.1+", 3, 0, false, "", true},
      {"http/2", 2, 0, false, "", true},
      {"http/2", 1, 1, false, "", false},
      {"http/2+", 3, 0, false, "", true},
      {"http/2+", 1, 1, false, "", false},
      {"http/3", 3, 0, true, "", true},
      {"http/3+", 2, 0, true, "", false},
      {"grpc", 2, 0, false, "application/grpc+proto", true},
      {"grpc", 2, 0, false, "application/json", false},
      {"h2", 2, 0, false, "", false},
  };
  for (const auto& c : cases) {
    http::Request r = Req("/");
    r.proto_major = c.major;
    r.proto_minor = c.minor;
    if (c.over_tls) r.tls = tls;
    if (!c.content_type.empty()) r.header.Add("Content-Type", c.content_type);
    EXPECT_EQ(MatchProtocol(c.protocol).Match(r), c.want) << c.protocol << " " << c.major << "." << c.minor;
  }

  struct TLSCase {
    std::string config;
    bool plain, over_tls, in_early_data;
  } tls_cases[] = {
      {"{}", false, true, true},
      {R"({"handshake_complete":true})", false, true, false},
      {R"({"handshake_complete":false})", false, false, true},
  };
  for (const auto& c : tls_cases) {
    http::Request r = Req("/");
    Result<bool> plain = MatchJSON("http.matchers.tls", c.config, r);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.plain) << c.config;
    r.tls = tls;
    Result<bool> secure = MatchJSON("http.matchers.tls", c.config, r);
    ASSERT_TRUE(secure);
    EXPECT_EQ(*secure, c.over_tls) << c.config;
    r.tls = early;
    Result<bool> in_early = MatchJSON("http.matchers.tls", c.config, r);
    ASSERT_TRUE(in_early);
    EXPECT_EQ(*in_early, c.in_early_data) << c.config;
  }
}

TEST_F(MatchersTest, Not) {
  struct Case {
    std::string config;
    std::string method, path;
    bool want;
    std::string error;
  } cases[] = {
      {"[]", "GET", "/a", true, ""},
      {R"([{"path":["/a"]},{"path":["/b"]}])", "GET", "/a", false, ""},
      {R"([{"path":["/a"]},{"path":["/b"]}])", "GET", "/b", false, ""},
      {R"([{"path":["/a"]},{"path":["/b"]}])", "GET", "/c", true, ""},
      {R"([{"path":["/a"],"method":["GET"]}])", "GET", "/a", false, ""},
      {R"([{"path":["/a"],"method":["GET"]}])", "POST", "/a", true, ""},
      {R"([{"path":["/a"],"method":["GET"]}])", "GET", "/b", true, ""},
      {R"([{"not":[{"path":["/a"]}]}])", "GET", "/a", true, ""},
      {R"([{"not":[{"path":["/a"]}]}])", "GET", "/b", false, ""},
      {R"([{"test_path":{"prefix":"/e","error":"boom"}}])", "GET", "/e", false, "boom"},
      {R"([{"test_path":{"prefix":"/e","error":"boom"}}])", "GET", "/x", true, ""},
  };
  for (const auto& c : cases) {
    http::Request r = Req(c.path);
    r.method = c.method;
    Result<bool> got = MatchJSON("http.matchers.not", c.config, r);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.config;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << c.config << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.config << " " << c.method << " " << c.path;
  }

  Context ctx;
  auto unknown = ctx.LoadModuleByID("http.matchers.not", R"([{"nosuch":{}}])");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("loading matcher sets: "));
  auto neither = ctx.LoadModuleByID("http.matchers.not", R"([{"test_neither":{}}])");
  ASSERT_FALSE(neither);
  EXPECT_THAT(neither.error().message(), HasSubstr("module is not a request matcher: "));
}

TEST_F(MatchersTest, JSONForms) {
  struct Case {
    std::string id, in, out;
  } cases[] = {
      {"http.matchers.host", R"(["a.b","*.c"])", R"(["a.b","*.c"])"},
      {"http.matchers.path", R"(["/A"])", R"(["/A"])"},
      {"http.matchers.path_regexp", R"({"pattern":"^/x"})", R"({"pattern":"^/x"})"},
      {"http.matchers.path_regexp", R"({"name":"n","pattern":""})", R"({"name":"n","pattern":""})"},
      {"http.matchers.method", R"(["GET"])", R"(["GET"])"},
      {"http.matchers.query", R"({"b":["1"],"a":[]})", R"({"a":[],"b":["1"]})"},
      {"http.matchers.header", R"({"X":null,"Y":[],"Z":["v"]})", R"({"X":null,"Y":[],"Z":["v"]})"},
      {"http.matchers.header_regexp", R"({"X":{"pattern":"a"}})", R"({"X":{"pattern":"a"}})"},
      {"http.matchers.protocol", R"("grpc")", R"("grpc")"},
      {"http.matchers.tls", R"({})", R"({})"},
      {"http.matchers.tls", R"({"handshake_complete":false})", R"({"handshake_complete":false})"},
      {"http.matchers.not", R"([{"path":["/a"]},{}])", R"([{"path":["/a"]},{}])"},
  };
  for (const auto& c : cases) {
    auto info = GetModule(c.id);
    ASSERT_TRUE(info) << c.id;
    std::unique_ptr<Module> m = info->New();
    orvak::Error err = dynamic_cast<ModuleJSON&>(*m).DecodeModuleJSON(c.in);
    ASSERT_FALSE(err) << c.id << ": " << err;
    json::Writer w;
    dynamic_cast<JSONMarshaler&>(*m).MarshalJSON(w);
    EXPECT_EQ(w.Take(), c.out) << c.id;
  }
  // Strict decoding: wrong shapes and unknown members fail.
  Context ctx;
  for (auto [id, in] : {std::pair{"http.matchers.host", R"({"a":1})"}, std::pair{"http.matchers.tls", R"({"x":1})"},
                        std::pair{"http.matchers.header", R"({"X":"v"})"}}) {
    EXPECT_FALSE(ctx.LoadModuleByID(id, in)) << id << " " << in;
  }
}

// The config-language form of module `id` read from `text`, as JSON.
Result<std::string> FromOrvakfile(std::string_view id, std::string_view text) {
  auto tokens = orvakconfig::orvakfile::Tokenize(text, "Testfile");
  if (!tokens) return Fail(tokens.error());
  orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
  d.SetContext("matcher_name", std::string("named"));
  auto info = GetModule(id);
  if (!info) return Fail(info.error());
  std::unique_ptr<Module> m = info->New();
  if (orvak::Error err = dynamic_cast<orvakconfig::orvakfile::Unmarshaler&>(*m).UnmarshalOrvakfile(d)) {
    return Fail(err);
  }
  json::Writer w;
  dynamic_cast<JSONMarshaler&>(*m).MarshalJSON(w);
  return w.Take();
}

TEST_F(MatchersTest, OrvakfileForms) {
  struct Case {
    std::string id, text, want;  // the JSON, or the start of the error text
  } cases[] = {
      {"http.matchers.host", "host a.b c.d\nhost\nhost e", R"(["a.b","c.d","e"])"},
      {"http.matchers.host", "host a {\nb\n}", "malformed host matcher: blocks are not supported"},
      {"http.matchers.path", "path /a /b*", R"(["/a","/b*"])"},
      {"http.matchers.path", "path /a {\nb\n}", "malformed path matcher: blocks are not supported"},
      {"http.matchers.path_regexp", "path_regexp ^/x", R"({"name":"named","pattern":"^/x"})"},
      {"http.matchers.path_regexp", "path_regexp n ^/x", R"({"name":"n","pattern":"^/x"})"},
      {"http.matchers.path_regexp", "path_regexp a\npath_regexp b",
       "regular expression can only be used once per named matcher, at Testfile:2"},
      {"http.matchers.path_regexp", "path_regexp", "wrong argument count"},
      {"http.matchers.path_regexp", "path_regexp a b c", "wrong argument count"},
      {"http.matchers.path_regexp", "path_regexp a {\nb\n}", "malformed path_regexp matcher: blocks are not supported"},
      {"http.matchers.method", "method GET POST\nmethod PUT", R"(["GET","POST","PUT"])"},
      {"http.matchers.method", "method GET {\nx\n}", "malformed method matcher: blocks are not supported"},
      {"http.matchers.query", "query a=1 a=2 b= \"\" c=x=y\nquery a=%41",
       R"({"a":["1","2","%41"],"b":[""],"c":["x=y"]})"},
      {"http.matchers.query", "query a=1 b c=3", "malformed query matcher token: b; must be in param=val format"},
      {"http.matchers.query", "query a=1 {\nx\n}", "malformed query matcher: blocks are not supported"},
      {"http.matchers.header", "header foo-bar baz\nheader Foo-Bar qux\nheader !x-gone",
       R"({"Foo-Bar":["baz","qux"],"x-gone":null})"},
      {"http.matchers.header", "header Foo a b", "malformed header matcher: expected field"},
      {"http.matchers.header", "header", "malformed header matcher: expected field"},
      {"http.matchers.header", "header Foo", "malformed header matcher: expected both field and value"},
      {"http.matchers.header", "header !Foo a",
       "malformed header matcher: null matching headers cannot have a field value"},
      {"http.matchers.header", "header !", "malformed header matcher: must have field name following ! character"},
      {"http.matchers.header", "header Foo a {\nx\n}", "malformed header matcher: blocks are not supported"},
      {"http.matchers.header_regexp", "header_regexp X-A ^a\nheader_regexp n X-B ^b",
       R"({"X-A":{"name":"named","pattern":"^a"},"X-B":{"name":"n","pattern":"^b"}})"},
      {"http.matchers.header_regexp", "header_regexp X-A", "wrong argument count"},
      {"http.matchers.header_regexp", "header_regexp n X-A ^a extra", "wrong argument count"},
      {"http.matchers.header_regexp", "header_regexp X-A a\nheader_regexp X-A b",
       "header_regexp matcher can only be used once per named matcher, per header field: X-A"},
      {"http.matchers.header_regexp", "header_regexp X a {\nx\n}",
       "malformed header_regexp matcher: blocks are not supported"},
      {"http.matchers.protocol", "protocol https\nprotocol http/2", R"("http/2")"},
      {"http.matchers.protocol", "protocol", "expected exactly one protocol"},
      {"http.matchers.protocol", "protocol a b", "expected exactly one protocol"},
      {"http.matchers.tls", "tls", "{}"},
      {"http.matchers.tls", "tls early_data", R"({"handshake_complete":false})"},
      {"http.matchers.tls", "tls foo", "unrecognized option 'foo'"},
      {"http.matchers.tls", "tls early_data x", "wrong argument count"},
      {"http.matchers.tls", "tls {\nx\n}", "malformed tls matcher: blocks are not supported yet"},
      {"http.matchers.not", "not path /a\nnot path /b", R"([{"path":["/a"]},{"path":["/b"]}])"},
      {"http.matchers.not", "not {\npath /a\nmethod GET\n}", R"([{"method":["GET"],"path":["/a"]}])"},
      {"http.matchers.not", "not {\npath /a\npath /b\n}", R"([{"path":["/a","/b"]}])"},
      {"http.matchers.not", "not path /a method GET", R"([{"path":["/a","method","GET"]}])"},
      {"http.matchers.not", "not {\nnot path /a\nheader !X\n}", R"([{"header":{"X":null},"not":[{"path":["/a"]}]}])"},
      {"http.matchers.not", "not", R"([{}])"},
      {"http.matchers.not", "not\n\nnot nosuch x", "getting matcher module 'nosuch': "},
      {"http.matchers.not", "not {\nquery bad\n}", "malformed query matcher token: bad"},
      {"http.matchers.not", "not test_neither", "matcher module 'test_neither' is not a Orvakfile unmarshaler"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = FromOrvakfile(c.id, c.text);
    if (c.want.starts_with('{') || c.want.starts_with('[') || c.want.starts_with('"')) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " gave " << *got;
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.text;
    }
  }
  // A nested set's unknown matcher names the place of the line.
  Result<std::string> unknown = FromOrvakfile("http.matchers.not", "not\n\nnot nosuch x");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr(", at Testfile:3"));
}

// A route list whose routes answer their names: matchers from JSON, through
// the full route machinery, with the capture placeholders reaching the
// handler.
TEST_F(MatchersTest, RoutesUseMatchersAndTheirCaptures) {
  RouteList routes = testing::ProvisionedRoutes(R"([
    {"match":[{"host":["*.example.com"],"path_regexp":{"name":"p","pattern":"^/u/(\\w+)$"}}],
     "handle":[{"handler":"static_response","body":"user {http.regexp.p.1}"}]},
    {"match":[{"not":[{"method":["GET"]}]}],"handle":[{"handler":"static_response","body":"not get"}]},
    {"handle":[{"handler":"static_response","body":"fallback"}]}
  ])");
  testing::TestEnd end;
  auto h = routes.Compile(end);
  struct Case {
    std::string method, host, target, body;
  } cases[] = {
      {"GET", "www.example.com", "/u/ann", "user ann"},
      {"GET", "example.com", "/u/ann", "fallback"},
      {"POST", "example.com", "/", "not get"},
      {"GET", "example.com", "/", "fallback"},
  };
  for (const auto& c : cases) {
    http::Request r = Req(c.target, c.host);
    r.method = c.method;
    testing::FakeWriter w;
    orvak::Error err = testing::RunTask(h->ServeHTTP(w, r));
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.host << c.target;
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
