/*
 * Checks the rewrite handler by provisioning a configuration, applying it to a request parsed from
 * a target, and comparing the request with what it should have become. Two table tests call
 * rewrite directly; another loads the module from JSON and goes through ServeHTTP to see what the
 * next handler gets. Expressions are compiled by Provision, so each configuration is complete
 * before that call and rewrite comes after it. Placeholders are expanded by the request's own
 * replacer, so they read the very request being changed.
 */
#include "modules/orvakhttp/rewrite/rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/replacer.h"
#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp::rewrite {
namespace {

using ::testing::HasSubstr;

// A request as the server hands it to the routes: parsed from its target,
// with the original kept aside and the http.* placeholders wired to it.
struct Incoming {
  http::Request r;
  testing::FakeWriter w;

  // A target that does not parse is reported without stopping the test. Method, URL and request
  // URI are set before the original is stored, since it is built from them. X-Target gives a
  // placeholder value that contains a question mark.
  Incoming(std::string_view target, std::string_view method = "GET") {
    r = testing::NewRequest("/");
    r.method = std::string(method);
    r.host = "example.com";
    Result<http::URL> u = http::ParseRequestTarget(method, target);
    EXPECT_TRUE(u) << target;
    if (u) r.url = *u;
    r.request_uri = std::string(target);
    r.header.Set("X-Target", "/p?z=9");
    r.SetValue(std::string(OriginalRequestCtxKey), OriginalRequest{r.method, r.remote_addr, r.request_uri, r.url});
    addHTTPVarsToReplacer(*ReplacerOf(r), r, &w);
  }
  // The replacer is wired to this object's `r` and `w`, so the placeholders of a copy would answer
  // for the object it came from.
  Incoming(const Incoming&) = delete;
};

// Fields are set before Provision because that is where expressions are compiled. An error there
// fails the test, but the handler is returned all the same.
std::shared_ptr<Rewrite> Provisioned(const std::function<void(Rewrite&)>& configure) {
  auto rw = std::make_shared<Rewrite>();
  configure(*rw);
  Context ctx;
  orvak::Error err = rw->Provision(ctx);
  EXPECT_FALSE(err) << err;
  return rw;
}

std::shared_ptr<regexReplacer> Regex(std::string find, std::string replace) {
  auto r = std::make_shared<regexReplacer>();
  r->Find = std::move(find);
  r->Replace = std::move(replace);
  return r;
}

// In `{http.request.uri.path}?{http.request.uri.query}&x=1` the query placeholder stands where a
// key would, so `c=d` goes in unescaped and gives `c=d&x=1`. In `/p?q={http.request.uri.path}` the
// placeholder is a value, so the decoded path `/a b` becomes `%2Fa+b`.
TEST(RewriteTest, Requests) {
  struct Case {
    std::string name;
    std::function<void(Rewrite&)> configure;
    std::string target;
    // Shows whether escapes survive: stripping `/api` from `/api/a%2Fb` leaves `/a%2Fb`, while a
    // new URI of `/a%2Fb%20c` gives `/a/b%20c`. An emptied path is written as `/`.
    std::string wantURI;   // request URI afterwards
    // May be empty or lack its leading slash: `/api` taken from `/apiary` leaves `ary`.
    std::string wantPath;  // decoded path afterwards
    bool wantChanged = true;
    // Checked apart from wantURI because the request URI does not carry the fragment: `/new#top`
    // gives `/new?a=1` and `top`.
    std::string wantFragment;
  } cases[] = {
      // uri: only the parts present change
      {"path only keeps query", [](Rewrite& r) { r.URI = "/new"; }, "/old?a=1", "/new?a=1", "/new", true, ""},
      {"trailing ? drops query", [](Rewrite& r) { r.URI = "/new?"; }, "/old?a=1", "/new", "/new", true, ""},
      {"query only keeps path", [](Rewrite& r) { r.URI = "?b=2"; }, "/old?a=1", "/old?b=2", "/old", true, ""},
      {"fragment", [](Rewrite& r) { r.URI = "/new#top"; }, "/old?a=1", "/new?a=1", "/new", true, "top"},
      {"incoming query carried unescaped",
       [](Rewrite& r) { r.URI = "{http.request.uri.path}?{http.request.uri.query}&x=1"; }, "/a%20b?c=d",
       "/a%20b?c=d&x=1", "/a b", true, ""},
      {"value placeholder escaped", [](Rewrite& r) { r.URI = "/p?q={http.request.uri.path}"; }, "/a%20b",
       "/p?q=%2Fa+b", "/p", true, ""},
      {"unknown placeholder in value", [](Rewrite& r) { r.URI = "/p?a={nope}"; }, "/x", "/p?a=", "/p", true, ""},
      {"empty keys vanish", [](Rewrite& r) { r.URI = "/p?&a&&b"; }, "/x", "/p?a&b", "/p", true, ""},
      {"empty value kept before &", [](Rewrite& r) { r.URI = "/p?a=&b"; }, "/x", "/p?a=&b", "/p", true, ""},
      {"final = vanishes", [](Rewrite& r) { r.URI = "/p?a="; }, "/x", "/p?a", "/p", true, ""},
      {"query from the path ignored without ?", [](Rewrite& r) { r.URI = "{http.request.header.X-Target}"; },
       "/old?a=1", "/p?a=1", "/p", true, ""},
      {"query from the path used after ?", [](Rewrite& r) { r.URI = "{http.request.header.X-Target}?"; },
       "/old?a=1", "/p?z=9", "/p", true, ""},
      {"escaped new path decoded", [](Rewrite& r) { r.URI = "/a%2Fb%20c"; }, "/x", "/a/b%20c", "/a/b c", true, ""},
      {"invalid escape kept", [](Rewrite& r) { r.URI = "/a%zz"; }, "/x", "/a%25zz", "/a%zz", true, ""},
      // method
      {"method upper-cased", [](Rewrite& r) { r.Method = "post"; }, "/x", "/x", "/x", true, ""},
      {"nothing changed", [](Rewrite& r) { r.Method = "get"; }, "/x?a=1", "/x?a=1", "/x", false, ""},
      // strip_path_prefix
      {"prefix", [](Rewrite& r) { r.StripPathPrefix = "api"; }, "/api/users", "/users", "/users", true, ""},
      {"prefix ignores case", [](Rewrite& r) { r.StripPathPrefix = "/api"; }, "/API/users", "/users", "/users", true, ""},
      {"prefix inside a segment", [](Rewrite& r) { r.StripPathPrefix = "/api"; }, "/apiary", "ary", "ary", true, ""},
      {"prefix longer than path", [](Rewrite& r) { r.StripPathPrefix = "/api"; }, "/ap", "/ap", "/ap", false, ""},
      {"prefix matches escapes", [](Rewrite& r) { r.StripPathPrefix = "/api"; }, "/%61pi/x", "/x", "/x", true, ""},
      {"prefix keeps escaped slash", [](Rewrite& r) { r.StripPathPrefix = "/api"; }, "/api/a%2Fb?q=1",
       "/a%2Fb?q=1", "/a/b", true, ""},
      {"whole path", [](Rewrite& r) { r.StripPathPrefix = "/api"; }, "/api?x=1", "/?x=1", "", true, ""},
      {"empty expansion acts as /", [](Rewrite& r) { r.StripPathPrefix = "{nope}"; }, "/foo", "foo", "foo", true, ""},
      {"path runs out inside escape", [](Rewrite& r) { r.StripPathPrefix = "/abc"; }, "/%61", "/%61", "/a", false, ""},
      {"prefix cleans first", [](Rewrite& r) { r.StripPathPrefix = "/api"; }, "//api/./x", "/x", "/x", true, ""},
      // strip_path_suffix
      {"suffix", [](Rewrite& r) { r.StripPathSuffix = ".html"; }, "/docs/page.html", "/docs/page", "/docs/page", true, ""},
      {"suffix slash", [](Rewrite& r) { r.StripPathSuffix = "/"; }, "/docs/", "/docs", "/docs", true, ""},
      {"suffix ignores case", [](Rewrite& r) { r.StripPathSuffix = ".HTML"; }, "/a.html?x", "/a?x", "/a", true, ""},
      {"suffix absent", [](Rewrite& r) { r.StripPathSuffix = ".html"; }, "/docs/page", "/docs/page", "/docs/page",
       false, ""},
      // uri_substring: path and raw query, each with its own count
      {"substring with limit", [](Rewrite& r) { r.URISubstring = {{.Find = "/old", .Replace = "/new", .Limit = 1}}; },
       "/old/old?x=/old", "/new/old?x=/new", "/new/old", true, ""},
      {"substring all", [](Rewrite& r) { r.URISubstring = {{.Find = "o", .Replace = "0"}}; }, "/foo?o=o", "/f00?0=0",
       "/f00", true, ""},
      {"substring of empty expansion does nothing",
       [](Rewrite& r) { r.URISubstring = {{.Find = "{nope}", .Replace = "x"}}; }, "/ab", "/ab", "/ab", false, ""},
      // path_regexp: not cleaned, submatch references
      {"regexp", [](Rewrite& r) { r.PathRegexp = {Regex("^/old/(.*)", "/new/$1")}; }, "/old/a/b", "/new/a/b",
       "/new/a/b", true, ""},
      {"regexp on unclean path", [](Rewrite& r) { r.PathRegexp = {Regex("^/old/(.*)", "/new/$1")}; }, "//old/a",
       "//old/a", "//old/a", false, ""},
      {"regexp named, braces, dollar",
       [](Rewrite& r) { r.PathRegexp = {Regex("^/(?P<first>[a-z]+)/", "/${first}x/$$/$firstx/")}; }, "/ab/c",
       "/abx/$//c", "/abx/$//c", true, ""},
      {"regexp placeholder value is literal",
       [](Rewrite& r) { r.PathRegexp = {Regex("z", "{http.request.header.X-Dollar}")}; }, "/z", "/$1", "/$1", true, ""},
      {"regexp empty matches", [](Rewrite& r) { r.PathRegexp = {Regex("x*", "-")}; }, "/ab", "-/-a-b-", "-/-a-b-", true, ""},
      {"regexp then ^ only at start", [](Rewrite& r) { r.PathRegexp = {Regex("^/a", "")}; }, "/a/a", "/a", "/a", true, ""},
      // query: always re-encoded
      {"empty query ops re-encode", [](Rewrite& r) { r.Query = std::make_shared<queryOps>(); }, "/x?b=2&a&c=%7e",
       "/x?a=&b=2&c=~", "/x", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rw = Provisioned(c.configure);
    Incoming in(c.target);
    // Headers are read when a placeholder is expanded, so setting this after the wiring works.
    // Written in the replacement itself, `$1` would name a submatch; as a placeholder's value it
    // must arrive as text, turning `/z` into `/$1`.
    in.r.header.Set("X-Dollar", "$1");
    EXPECT_EQ(rw->rewrite(in.r, *ReplacerOf(in.r)), c.wantChanged);
    EXPECT_EQ(in.r.request_uri, c.wantURI);
    EXPECT_EQ(in.r.url.path, c.wantPath);
    EXPECT_EQ(in.r.url.fragment, c.wantFragment);
    // Ties the expected method to the row's name, so renaming that row needs the same change here.
    EXPECT_EQ(in.r.method, c.name == "method upper-cased" ? "POST" : "GET");
  }
}

// Renaming `a` to `c` moves both values. Renaming the absent `x` to `b` still overwrites `b`, with
// no values, so `b` disappears. An unknown placeholder expands to nothing in a rename, which is
// then skipped, but stays as text in a replacement, where `{nope}` is encoded as `%7Bnope%7D`.
TEST(RewriteTest, QueryOperations) {
  auto replacement = [](std::string key, std::string search, std::string regexp, std::string replace) {
    auto r = std::make_shared<queryOpsReplacement>();
    r->Key = std::move(key);
    r->Search = std::move(search);
    r->SearchRegexp = std::move(regexp);
    r->Replace = std::move(replace);
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(queryOps&)> configure;
    std::string wantQuery;
  } cases[] = {
      {"rename", [](queryOps& q) { q.Rename = {{"a", "c"}}; }, "b=2&c=1&c=3"},
      {"rename absent removes target", [](queryOps& q) { q.Rename = {{"x", "b"}}; }, "a=1&a=3"},
      {"rename onto itself keeps", [](queryOps& q) { q.Rename = {{"a", "a"}}; }, "a=1&a=3&b=2"},
      {"rename with empty side skipped", [](queryOps& q) { q.Rename = {{"a", "{nope}"}}; }, "a=1&a=3&b=2"},
      {"set", [](queryOps& q) { q.Set = {{"b", "9"}}; }, "a=1&a=3&b=9"},
      {"set placeholder", [](queryOps& q) { q.Set = {{"h", "{http.request.host}"}}; }, "a=1&a=3&b=2&h=example.com"},
      {"add", [](queryOps& q) { q.Add = {{"a", "4"}}; }, "a=1&a=3&a=4&b=2"},
      {"add escapes", [](queryOps& q) { q.Add = {{"s p", "x&y=z"}}; }, "a=1&a=3&b=2&s+p=x%26y%3Dz"},
      {"delete", [](queryOps& q) { q.Delete = {"a"}; }, "b=2"},
      {"replace one key",
       [&](queryOps& q) { q.Replace = {replacement("a", "", "^([0-9])$", "<$1>")}; }, "a=%3C1%3E&a=%3C3%3E&b=2"},
      {"replace every key", [&](queryOps& q) { q.Replace = {replacement("*", "", "[0-9]", "n")}; }, "a=n&a=n&b=n"},
      {"replace plain", [&](queryOps& q) { q.Replace = {replacement("b", "2", "", "two")}; }, "a=1&a=3&b=two"},
      {"replace keeps unknown placeholder",
       [&](queryOps& q) { q.Replace = {replacement("b", "2", "", "{nope}")}; }, "a=1&a=3&b=%7Bnope%7D"},
      {"order: rename before set before delete",
       [](queryOps& q) {
         // The assignments stand in the reverse of the order in which they take effect. Rename
         // turns `a` into `c` with values 1 and 3, set makes that `c=x` and adds `d=y`, and delete
         // drops `c`. Were delete to run before set, `c=x` would remain.
         q.Delete = {"c"};
         q.Set = {{"c", "x"}, {"d", "y"}};
         q.Rename = {{"a", "c"}};
       },
       "b=2&d=y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rw = Provisioned([&](Rewrite& r) {
      r.Query = std::make_shared<queryOps>();
      c.configure(*r.Query);
    });
    // `b` comes first here, while the expected strings list names sorted; the two `a` values keep
    // their order, 1 before 3.
    Incoming in("/x?b=2&a=1&a=3");
    rw->rewrite(in.r, *ReplacerOf(in.r));
    EXPECT_EQ(in.r.url.raw_query, c.wantQuery);
    // The fixed `?` works because no row empties the query; an emptied one leaves no `?`, as the
    // `/new?` row of Requests shows.
    EXPECT_EQ(in.r.request_uri, "/x?" + c.wantQuery);
  }
}

// An escape is decoded before it is compared, so `%61` matches `a` and `%2f` matches a slash.
// `%zz` is not hexadecimal, so that path comes back whole, while the `%` that ends `/a%` matches
// as a plain byte.
TEST(RewriteTest, Helpers) {
  struct TrimCase {
    std::string path, prefix, want;
  } trims[] = {
      {"/api/x", "/api", "/x"},   {"/Api/x", "/aPI", "/x"}, {"/%61pi", "/api", ""},
      {"/%zzpi", "/api", "/%zzpi"}, {"/a%", "/a%", ""},     {"/a", "/ab", "/a"},
      {"/%2f", "//", ""},
  };
  for (const TrimCase& c : trims) EXPECT_EQ(trimPathPrefix(c.path, c.prefix), c.want) << c.path << " " << c.prefix;
}

// The number in a message is the position in PathRegexp: with `a` and `[`, the first compiles and
// the error names 1. A query expression is named by its text and key instead.
TEST(RewriteTest, ProvisionErrors) {
  struct Case {
    std::function<void(Rewrite&)> configure;
    // Part of the message, or empty when provisioning has to succeed.
    std::string want;
  } cases[] = {
      {[](Rewrite& r) { r.PathRegexp = {Regex("", "x")}; }, "path_regexp find cannot be empty"},
      {[](Rewrite& r) { r.PathRegexp = {Regex("(", "x")}; }, "compiling regular expression 0: "},
      {[](Rewrite& r) { r.PathRegexp = {Regex("a", "x"), Regex("[", "x")}; }, "compiling regular expression 1: "},
      {[](Rewrite& r) {
         r.Query = std::make_shared<queryOps>();
         auto rep = std::make_shared<queryOpsReplacement>();
         rep->Key = "id";
         rep->SearchRegexp = "(x";
         r.Query->Replace = {rep};
       },
       "compiling regular expression (x in query rewrite replace operation: replacement for query field 'id': "},
      // Substrings are plain text: nothing in them is compiled.
      {[](Rewrite& r) { r.URISubstring = {{.Find = "(", .Replace = "["}}; }, ""},
  };
  for (const Case& c : cases) {
    Rewrite rw;
    c.configure(rw);
    Context ctx;
    orvak::Error err = rw.Provision(ctx);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      // Ends the whole test on failure, since the next line needs an error whose message it can
      // read.
      ASSERT_TRUE(err) << c.want;
      EXPECT_THAT(err.message(), HasSubstr(c.want));
    }
  }
}

// Loaded from JSON like any handler: the next handler sees the new request,
// the original stays available, and next's result comes back unchanged.
TEST(RewriteTest, ServeHTTP) {
  // The static's initialiser runs once per process, so repeating the test does not register the
  // modules twice. The unqualified Register is the one of this namespace.
  static bool registered = [] {
    orvakhttp::Register();
    Register();
    return true;
  }();
  (void)registered;
  Context ctx;
  Result<std::shared_ptr<Module>> mod = ctx.LoadModuleByID(
      "http.handlers.rewrite",
      R"({"method":"put","uri":"/v2{http.request.uri.path}","query":{"set":[{"key":"k","val":"v"}]}})");
  ASSERT_TRUE(mod) << mod.error();
  // Borrowed from `mod`, which has to stay in scope while the handler is used.
  auto* handler = dynamic_cast<MiddlewareHandler*>(mod->get());
  ASSERT_NE(handler, nullptr);

  // The configured `uri` has no `?`, so the incoming query stays and `/users?x=1` becomes
  // `/v2/users?x=1`. Setting `k` then re-encodes the parameters sorted by name, as `k=v&x=1`.
  Incoming in("/users?x=1");
  std::string seenURI, seenMethod, seenOrig, seenPath;
  // Values are copied out during the call, to record what the next handler sees at that moment.
  // The coroutine uses the lambda's captures, so `next` has to outlive the task.
  http::HandlerFunc next([&](http::ResponseWriter&, http::Request& r) -> Task<orvak::Error> {
    seenURI = r.request_uri;
    seenMethod = r.method;
    seenOrig = ReplacerOf(r)->ReplaceAll(std::string("{http.request.orig_uri}"), "");
    seenPath = ReplacerOf(r)->ReplaceAll(std::string("{http.request.uri.path}"), "");
    // An error with its own text shows whether next's result is passed back or replaced.
    co_return orvak::Error::New("from next");
  });
  orvak::Error err = testing::RunTask(handler->ServeHTTP(in.w, in.r, next));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "from next");
  EXPECT_EQ(seenMethod, "PUT");
  EXPECT_EQ(seenURI, "/v2/users?k=v&x=1");
  EXPECT_EQ(seenPath, "/v2/users");
  EXPECT_EQ(seenOrig, "/users?x=1");
  EXPECT_TRUE(in.w.sent.empty());
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::rewrite
