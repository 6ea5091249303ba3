#include "platform/http/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvak::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct UrlCase {
  std::string_view raw;
  URL want;
  std::string_view string;  // String(); empty means the raw text
};

URL Make(std::string scheme, std::string host, std::string path, std::string raw_path = "",
         std::string raw_query = "") {
  URL u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.path = std::move(path);
  u.raw_path = std::move(raw_path);
  u.raw_query = std::move(raw_query);
  return u;
}

TEST(ParseURLTest, Table) {
  std::vector<UrlCase> cases = {
      {"http://www.example.com/", Make("http", "www.example.com", "/"), ""},
      {"http://www.example.com", Make("http", "www.example.com", ""), ""},
      // An escape that the default encoding would not produce is kept.
      {"http://x/file%20one%26two", Make("http", "x", "/file one&two", "/file%20one%26two"), ""},
      {"http://x/a%2Fb", Make("http", "x", "/a/b", "/a%2Fb"), ""},
      {"http://x/a%20b", Make("http", "x", "/a b"), ""},
      {"http://x/p?q=1&r=%20", Make("http", "x", "/p", "", "q=1&r=%20"), ""},
      {"HTTP://X/", Make("http", "X", "/"), "http://X/"},
      {"/rel/path?x", Make("", "", "/rel/path", "", "x"), ""},
      {"//host/p", Make("", "host", "/p"), ""},
      {"http://[fe80::1%25en0]:8080/", Make("http", "[fe80::1%en0]:8080", "/"), ""},
      {"http://[::1]:80/", Make("http", "[::1]:80", "/"), ""},
  };
  {
    URL u = Make("http", "h:8080", "/p", "", "q=1");
    u.user = Userinfo{"us er", "p@ss", true};
    u.fragment = "frag";
    cases.push_back({"http://us%20er:p%40ss@h:8080/p?q=1#frag", u, ""});
  }
  {
    URL u;
    u.scheme = "mailto";
    u.opaque = "someone@example.com";
    cases.push_back({"mailto:someone@example.com", u, ""});
  }
  {
    URL u = Make("http", "x", "/");
    u.force_query = true;
    cases.push_back({"http://x/?", u, ""});
  }
  {
    URL u = Make("http", "x", "/");
    u.fragment = "a/b";
    u.raw_fragment = "a%2Fb";
    cases.push_back({"http://x/#a%2Fb", u, ""});
  }
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error();
    EXPECT_EQ(*u, c.want) << c.raw;
    EXPECT_EQ(u->String(), c.string.empty() ? c.raw : c.string) << c.raw;
  }
}

TEST(ParseURLTest, Errors) {
  struct Case {
    std::string_view raw, want;
  } cases[] = {
      {"http://[::1/", "missing ']' in host"},
      {"http://host:port/", "invalid port \":port\" after host"},
      {"http://x/%zz", "invalid URL escape \"%zz\""},
      {"http://x/%4", "invalid URL escape \"%4\""},
      {":foo", "missing protocol scheme"},
      {"a:b/c", ""},  // parses: scheme "a", opaque "b/c"
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://a b.com/", "invalid character \" \" in host name"},
      {"http://x/\x7f", "invalid control character in URL"},
      {"http://us{er@x/", "invalid userinfo"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    if (c.want.empty()) {
      EXPECT_TRUE(u) << c.raw;
      continue;
    }
    ASSERT_FALSE(u) << c.raw;
    EXPECT_THAT(u.error().message(), HasSubstr(c.want)) << c.raw;
  }
}

TEST(ParseRequestTargetTest, Forms) {
  struct Case {
    std::string_view method, target;
    std::string scheme, host, path, escaped, query, request_uri;
  } cases[] = {
      {"GET", "/path%2Fx?a=b", "", "", "/path/x", "/path%2Fx", "a=b", "/path%2Fx?a=b"},
      {"GET", "/a%20b", "", "", "/a b", "/a%20b", "", "/a%20b"},
      {"GET", "/?", "", "", "/", "/", "", "/?"},
      {"OPTIONS", "*", "", "", "*", "*", "", "*"},
      {"GET", "http://example.com:8080/x?y", "http", "example.com:8080", "/x", "/x", "y", "/x?y"},
      {"CONNECT", "example.com:443", "", "example.com:443", "", "", "", "/"},
      // A request target beginning with "//" is a path, not an authority.
      {"GET", "//double/slash", "", "", "//double/slash", "//double/slash", "", "//double/slash"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestTarget(c.method, c.target);
    ASSERT_TRUE(u) << c.target << ": " << u.error();
    EXPECT_EQ(u->scheme, c.scheme) << c.target;
    EXPECT_EQ(u->host, c.host) << c.target;
    EXPECT_EQ(u->path, c.path) << c.target;
    EXPECT_EQ(u->EscapedPath(), c.escaped) << c.target;
    EXPECT_EQ(u->raw_query, c.query) << c.target;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.target;
  }
  for (std::string_view bad : {"", "relative", "http://x/\x01", "/%zz"}) {
    EXPECT_FALSE(ParseRequestTarget("GET", bad)) << bad;
  }
}

// The plain origin-form shortcut must read every target as the general
// parser does: each byte value in a path and in a query, either way.
TEST(ParseRequestTargetTest, PlainFormAgreesWithGeneralParser) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (std::string target : {"/a" + std::string(1, c) + "b", "/a" + std::string(1, c) + "b?q=1",
                               "/x?q" + std::string(1, c) + "1", std::string(1, c) + "/"}) {
      auto fast = ParseRequestTarget("GET", target);
      auto general = ParseRequestURI(target);
      ASSERT_EQ(fast.has_value(), general.has_value()) << "byte " << b;
      if (fast) {
        EXPECT_EQ(*fast, *general) << "byte " << b;
      }
    }
  }
}

TEST(ParseURLTest, PlainHTTPAgreesWithGeneralParser) {
  // Every byte in each part of a plain URL, and the forms next to plain
  // ones: the same URL, or the same error, as the general parse gives.
  std::vector<std::string> urls = {
      "http://h/",        "https://h:8443/a/b?x=1&y=2", "http://127.0.0.1:18101/",     "http://h:/",
      "http://h",         "http://h?x",                 "http://h/?",                  "http://h/p??",
      "http://h/p?a?",    "http://h/p?#f",              "HTTP://h/",                   "http://[::1]:80/",
      "http://u@h/",      "http://h/%41",               "http://h/a%2Fb",              "http://h/!*'()",
      "http://h/a b",     "http://h:1:2/",              "http://h:x/",                 "http:/h/",
      "http:///p",        "http://h/p?q#",              "https://a-b.c.example:443/x", "http://h/ü",
      "http://h/p?ü",     "http://h/;a=1,b@c:d$&+=~_.-/", "http://%41/",               "http://h./",
  };
  for (int b = 0; b < 256; ++b) {
    const std::string c(1, static_cast<char>(b));
    for (std::string u : {"http://h" + c + "/", "http://h:8" + c + "/", "http://h/a" + c + "b",
                          "http://h/a?q" + c + "1", "https://" + c + "/p", "http://h/" + c}) {
      urls.push_back(std::move(u));
    }
  }
  for (const std::string& u : urls) {
    auto got = ParseURL(u);
    auto want = internal::ParseURLGeneral(u);
    ASSERT_EQ(got.has_value(), want.has_value()) << u;
    if (got) {
      EXPECT_TRUE(*got == *want) << u << ": host " << got->host << " / " << want->host << ", path " << got->path
                                 << " / " << want->path << ", raw_path " << got->raw_path << " / " << want->raw_path
                                 << ", query " << got->raw_query << " / " << want->raw_query;
    } else {
      EXPECT_EQ(got.error().message(), want.error().message()) << u;
    }
  }
}

TEST(URLTest, EscapedPathPrefersValidRawPath) {
  auto u = ParseRequestURI("/a%2Fb/c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb/c");
  // A handler that rewrites the path makes the raw form stale; it is ignored.
  u->path = "/other";
  EXPECT_EQ(u->EscapedPath(), "/other");
  // A raw path that is not a valid encoding falls back too.
  u->path = "/a b";
  u->raw_path = "/a b";
  EXPECT_EQ(u->EscapedPath(), "/a%20b");
}

TEST(URLTest, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  } cases[] = {
      {"example.com:8080", "example.com", "8080"},
      {"example.com", "example.com", ""},
      {"[::1]:443", "::1", "443"},
      {"[::1]", "::1", ""},
      {"example.com:", "example.com", ""},
  };
  for (const auto& c : cases) {
    URL u;
    u.host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

TEST(QueryTest, Parse) {
  auto q = ParseQuery("a=1&a=2&b=&c&d=x+y%20z&&");
  EXPECT_FALSE(q.err);
  ASSERT_NE(q.values.All("a"), nullptr);
  EXPECT_THAT(*q.values.All("a"), ElementsAre("1", "2"));
  EXPECT_TRUE(q.values.Has("b"));
  EXPECT_EQ(q.values.Get("b"), "");
  EXPECT_TRUE(q.values.Has("c"));
  EXPECT_EQ(q.values.Get("d"), "x y z");
  EXPECT_FALSE(q.values.Has("e"));

  auto bad = ParseQuery("x=%zz&y=1&a=1;b=2");
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err.message(), HasSubstr("invalid URL escape"));
  EXPECT_FALSE(bad.values.Has("x"));
  EXPECT_EQ(bad.values.Get("y"), "1");
  EXPECT_FALSE(bad.values.Has("a"));
  EXPECT_TRUE(ParseQuery("a=1;b=2").err);

  Values v;
  v.Add("b", "2");
  v.Add("a", "1 x");
  v.Add("a", "&=");
  EXPECT_EQ(v.Encode(), "a=1+x&a=%26%3D&b=2");
}

TEST(EscapeTest, Table) {
  EXPECT_EQ(PathEscape("a/b c?"), "a%2Fb%20c%3F");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*PathUnescape("%41%2f+"), "A/+");
  EXPECT_EQ(*QueryUnescape("a+b%2B"), "a b+");
  EXPECT_FALSE(QueryUnescape("%g0"));
  URL u;
  u.path = "/a b/ü;x";
  EXPECT_EQ(u.EscapedPath(), "/a%20b/%C3%BC;x");
}

TEST(RedirectTargetTest, Table) {
  struct Case {
    int status;
    std::string location;
    std::string want;  // empty: no redirect
  };
  const std::string from = "http://a.test:8080/.well-known/acme-challenge/tok?q=1";
  const std::vector<Case> cases = {
      {301, "http://b.test/x", "http://b.test/x"},
      {302, "/other", "http://a.test:8080/other"},
      {303, "next", "http://a.test:8080/.well-known/acme-challenge/next"},
      {307, "../up?z=2#frag", "http://a.test:8080/.well-known/up?z=2"},
      {308, "//c.test:443/p", "http://c.test:443/p"},
      {302, "https://d.test/y", "https://d.test/y"},
      {300, "/x", ""},
      {304, "/x", ""},
      {200, "/x", ""},
      {302, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.location));
    auto got = RedirectTarget(from, c.status, c.location);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(RedirectTarget(from, 302, "http://bad host/"));
}

}  // namespace
}  // namespace orvak::http
