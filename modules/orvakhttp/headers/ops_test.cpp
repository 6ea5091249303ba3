/*
 * Checks the header operations at three levels: directly on header maps, on requests whose host
 * takes part as a field, and through the headers handler around a backend that writes statuses and
 * a body. The tests are tables of cases; operations are provisioned before use, applied to a fresh
 * map, request or writer, and the outcome is compared as flat text. The handler cases depend on
 * when the operations run relative to the backend setting its field, which is what separates
 * immediate from deferred ones.
 */
#include "modules/orvakhttp/headers/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/headers/headers.h"

namespace orvak::modules::orvakhttp::headers {
namespace {

using ::testing::HasSubstr;

http::Header Fields(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Header h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

// Keeps the map's order and repeated fields, so a comparison with this text also checks the order
// and number of entries.
std::string Dump(const http::Header& h) {
  std::string out;
  for (const auto& f : h) out += f.name + "=" + f.value + ";";
  return out;
}

// Takes the operations by value, so the constant tables stay unprovisioned and the compiled
// expressions live in the returned copy. EXPECT is used because gtest's ASSERT macros need a
// function returning void.
HeaderOps Provisioned(HeaderOps ops) {
  Context ctx;
  orvak::Error err = ops.Provision(ctx);
  EXPECT_FALSE(err) << err;
  EXPECT_FALSE(ops.validate()) << ops.validate();
  return ops;
}

// Leaves `re` empty: the pattern is compiled by Provision or, if it holds a placeholder, by
// ApplyTo.
Replacement Regexp(std::string search, std::string replace) {
  Replacement r;
  r.SearchRegexp = std::move(search);
  r.Replace = std::move(replace);
  return r;
}

TEST(HeaderOpsTest, ApplyTo) {
  struct Case {
    std::string name;
    HeaderOps ops;
    http::Header in;
    std::string want;
  };
  // The first cases fix the order of operations: with Add 1 and Set 2 on X-A, Set overwrites the
  // added value and "X-A=2;" remains. In the pattern cases, "^{env.ORVAK_HEADERS_TEST}$" expands
  // to "^hello$", which matches "hello" but not "hello!". The pattern that does not compile keeps
  // its unclosed parenthesis after expansion, so its replacement is skipped and "(x" stays.
  const std::vector<Case> cases = {
      {"clear-all runs before additions", {.Add = {{"X-A", {"1"}}}, .Delete = {"*"}}, Fields({{"B", "2"}}), "X-A=1;"},
      {"set joins its values", {.Set = {{"x-a", {"1", "2"}}}}, Fields({{"X-A", "0"}}), "X-A=1,2;"},
      {"set wins over add", {.Add = {{"X-A", {"1"}}}, .Set = {{"X-A", {"2"}}}}, {}, "X-A=2;"},
      {"delete wins over set", {.Set = {{"X-A", {"2"}}}, .Delete = {"X-A"}}, {}, ""},
      {"prefix pattern", {.Delete = {"x-*"}}, Fields({{"X-Foo", "1"}, {"X-Bar", "2"}, {"Keep", "3"}}), "Keep=3;"},
      {"suffix pattern", {.Delete = {"*-id"}}, Fields({{"Request-Id", "1"}, {"Id-Keep", "2"}}), "Id-Keep=2;"},
      {"inner pattern",
       {.Delete = {"*trace*"}},
       Fields({{"X-Trace-Id", "1"}, {"Traceparent", "2"}, {"Keep", "3"}}),
       "Keep=3;"},
      {"** removes everything", {.Delete = {"**"}}, Fields({{"A", "1"}, {"B", "2"}}), ""},
      {"substring in every field",
       {.Replace = {{"*", {Replacement{.Search = "http:", .Replace = "https:"}}}}},
       Fields({{"Link", "http://a http://b"}, {"Location", "http://c"}}),
       "Link=https://a https://b;Location=https://c;"},
      {"submatches", {.Replace = {{"x-pair", {Regexp("^(\\w+)-(\\w+)$", "$2-$1")}}}}, Fields({{"X-Pair", "ab-cd"}}),
       "X-Pair=cd-ab;"},
      {"named submatch in braces",
       {.Replace = {{"X-Pair", {Regexp("(?P<first>\\w+)-", "${first}+")}}}},
       Fields({{"X-Pair", "ab-cd"}}),
       "X-Pair=ab+cd;"},
      {"only the named field", {.Replace = {{"A", {Regexp("x", "y")}}}}, Fields({{"A", "x"}, {"B", "x"}}), "A=y;B=x;"},
      {"replacements in order",
       {.Replace = {{"A", {Regexp("a", "b"), Regexp("b", "c")}}}},
       Fields({{"A", "ab"}}),
       "A=cc;"},
      {"unknown placeholder in a pattern stays as text",
       {.Replace = {{"A", {Regexp("{http.nope}x", "y")}}}},
       Fields({{"A", "{http.nope}x"}, {"B", "x"}}),
       "A=y;B=x;"},
      {"known placeholder in a pattern",
       {.Replace = {{"*", {Regexp("^{env.ORVAK_HEADERS_TEST}$", "y")}}}},
       Fields({{"A", "hello"}, {"B", "hello!"}}),
       "A=y;B=hello!;"},
      {"placeholder pattern that does not compile",
       {.Replace = {{"A", {Regexp("({env.ORVAK_HEADERS_TEST_EMPTY}", "y")}}}},
       Fields({{"A", "(x"}}),
       "A=(x;"},
      {"unknown placeholders stay", {.Set = {{"X-{nope}", {"v{nope}"}}}}, {}, "X-{nope}=v{nope};"},
      {"known placeholders expand", {.Set = {{"X-A", {"{env.ORVAK_HEADERS_TEST}"}}}}, {}, "X-A=hello;"},
  };
  ::setenv("ORVAK_HEADERS_TEST", "hello", 1);
  std::shared_ptr<Replacer> repl = NewReplacer();
  for (const Case& c : cases) {
    HeaderOps ops = Provisioned(c.ops);
    // A copy, since ApplyTo changes the map in place and the case is constant.
    http::Header h = c.in;
    ops.ApplyTo(h, *repl);
    EXPECT_EQ(Dump(h), c.want) << c.name;
  }
}

TEST(HeaderOpsTest, ProvisionAndValidateErrors) {
  // The first expression compiles and the second does not, so the message has to name index 1.
  HeaderOps bad{.Replace = {{"X-A", {Regexp("a", "b"), Regexp("(", "b")}}}};
  Context ctx;
  EXPECT_THAT(bad.Provision(ctx).message(), HasSubstr("replacement 1 for header field 'X-A': "));

  // Validation looks only at the two search texts, so it needs no Provision before it. The field
  // is reported as configured, "x-a", not in canonical form.
  HeaderOps both{.Replace = {{"x-a", {Replacement{.Search = "a", .SearchRegexp = "b"}}}}};
  EXPECT_EQ(both.validate().message(),
            "cannot specify both a substring search and a regular expression search for field 'x-a'");
}

TEST(HeaderOpsTest, ApplyToRequestTreatsHostAsField) {
  struct Case {
    std::string name;
    HeaderOps ops;
    bool hostField;  // the request carries a Host entry of its own
    std::string wantHost;
    std::string wantFields;
  };
  // For "add host" the map briefly holds orig.example and then b.example, and the last one becomes
  // the host. For "own Host entry restored", Set merges "entry" and orig.example into a.example;
  // that goes to the host, and "entry" is put back as the field's value.
  const std::vector<Case> cases = {
      {"set host", {.Set = {{"Host", {"a.example"}}}}, false, "a.example", "X-Keep=1;"},
      {"add host", {.Add = {{"Host", {"b.example"}}}}, false, "b.example", "X-Keep=1;"},
      {"delete host", {.Delete = {"Host"}}, false, "", "X-Keep=1;"},
      {"delete everything", {.Delete = {"*"}}, false, "", ""},
      {"replace in host", {.Replace = {{"Host", {Regexp("orig", "new")}}}}, false, "new.example", "X-Keep=1;"},
      {"own Host entry restored", {.Set = {{"Host", {"a.example"}}}}, true, "a.example", "X-Keep=1;Host=entry;"},
  };
  for (const Case& c : cases) {
    http::Request r = testing::NewRequest("/");
    r.host = "orig.example";
    r.header.Add("X-Keep", "1");
    if (c.hostField) r.header.Add("Host", "entry");
    Provisioned(c.ops).ApplyToRequest(r);
    EXPECT_EQ(r.host, c.wantHost) << c.name;
    EXPECT_EQ(Dump(r.header), c.wantFields) << c.name;
  }
}

// A next handler that sets Server, writes `statuses` and a body.
class Backend final : public orvakhttp::Handler {
 public:
  explicit Backend(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    // Set before any status is written but after the handler has called this backend, so only
    // operations that wait for the header can still remove it.
    w.Header().Set("X-Powered-By", "backend");
    // With an empty list no status is written here, and the Write below has to bring about the 200
    // that those cases expect.
    for (int s : statuses_) w.WriteHeader(s);
    co_return co_await w.Write("body");
  }

 private:
  std::vector<int> statuses_;
};

TEST(HeadersHandlerTest, ResponseOperations) {
  struct Case {
    std::string name;
    std::function<void(RespHeaderOps&)> configure;
    std::vector<int> statuses;
    std::vector<int> wantSent;
    std::string wantPoweredBy;  // X-Powered-By in the final response
    std::string wantHinted;     // X-Hint as each status went out, joined
  };
  // In the first case the deletion runs before the backend sets X-Powered-By, so the field reaches
  // the client; the second differs only in Deferred and loses it.
  const std::vector<Case> cases = {
      {"deletion at once misses a later field", [](RespHeaderOps& o) { o.Delete = {"X-Powered-By"}; }, {}, {200},
       "backend", ""},
      {"deferred deletion catches it",
       [](RespHeaderOps& o) {
         o.Delete = {"X-Powered-By"};
         o.Deferred = true;
       },
       {},
       {200},
       "",
       ""},
      {"require matches 5xx only",
       [](RespHeaderOps& o) {
         // The single digit 5 stands for the whole 5xx class, so a 404 does not match and the
         // field stays.
         o.Delete = {"X-Powered-By"};
         o.Require = ResponseMatcher{.status_code = std::vector<int>{5}};
       },
       {404},
       {404},
       "backend",
       ""},
      {"require 5xx on a 503",
       [](RespHeaderOps& o) {
         // Deferred is left unset on purpose of the case: the field must still be gone on a 503,
         // so a Require condition alone has to hold the operations back until the status is known.
         o.Delete = {"X-Powered-By"};
         o.Require = ResponseMatcher{.status_code = std::vector<int>{5}};
       },
       {503},
       {503},
       "",
       ""},
      {"second status swallowed",
       [](RespHeaderOps& o) {
         // The 201 is final, so the 500 after it is neither sent nor given the operations, and
         // X-Hint holds a single "h".
         o.Add = {{"X-Hint", {"h"}}};
         o.Deferred = true;
       },
       {201, 500},
       {201},
       "backend",
       "h"},
      {"informational statuses get the operations too",
       [](RespHeaderOps& o) {
         // Both statuses share one header map: the 103 goes out with one "h", and the 200 adds
         // another, which gives "h|h,h".
         o.Add = {{"X-Hint", {"h"}}};
         o.Deferred = true;
       },
       {103, 200},
       {103, 200},
       "backend",
       "h|h,h"},
  };
  for (const Case& c : cases) {
    Handler handler;
    handler.Response = std::make_shared<RespHeaderOps>();
    // Has to come before Provision, which prepares the operations set here.
    c.configure(*handler.Response);
    Context ctx;
    ASSERT_FALSE(handler.Provision(ctx)) << c.name;
    testing::FakeWriter w;
    http::Request r = testing::NewRequest("/");
    Backend backend(c.statuses);
    orvak::Error err = testing::RunTask(handler.ServeHTTP(w, r, backend));
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(w.Statuses(), c.wantSent) << c.name;
    // Stops this test on failure, because calling back() on an empty list is undefined.
    ASSERT_FALSE(w.sent.empty()) << c.name;
    EXPECT_EQ(w.sent.back().header.Get("X-Powered-By"), c.wantPoweredBy) << c.name;
    // Builds one group per sent status, parted by "|", with the values inside a group parted by
    // ",".
    std::string hinted;
    for (const auto& s : w.sent) {
      if (!hinted.empty()) hinted += "|";
      std::string joined;
      for (auto v : s.header.Values("X-Hint")) joined += (joined.empty() ? "" : ",") + std::string(v);
      hinted += joined;
    }
    if (c.wantHinted.empty()) hinted.erase(std::remove(hinted.begin(), hinted.end(), '|'), hinted.end());
    EXPECT_EQ(hinted, c.wantHinted) << c.name;
    EXPECT_EQ(w.body, "body") << c.name;
  }
}

TEST(HeadersHandlerTest, ContainsPlaceholders) {
  // "{}a}" is false because the first "}" directly follows the "{"; in "}{" the closing brace
  // comes too early to count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{a}", true}, {"x{a}y", true}, {"{}", false}, {"}{", false}, {"{", false}, {"{}a}", false}, {"plain", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(containsPlaceholders(text), want) << text;
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::headers
