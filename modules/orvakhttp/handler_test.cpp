/*
 * Pins down the exact results of handler errors, the two chain-end handlers, WeakString, the path
 * helpers and the request variable map. Table tests list inputs beside the wanted results, and
 * many stream the input into the check so that a failing row can be told apart. Handlers run
 * through RunTask with a FakeWriter that records what was sent, on requests from NewRequest that
 * already carry a variable map. The path join is checked against literal results and also against
 * a model built on CleanPath.
 */
#include "modules/orvakhttp/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/vars.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvakhttp {
namespace {

using testing::FakeWriter;
using testing::NewRequest;
using testing::RunTask;

// The full form is "{id=ID} trace: HTTP status: cause". The ": " belongs to the part after it, so
// a status alone gives ": HTTP 405" with the leading colon, and a zero status or empty cause takes
// its colon away with it.
TEST(HandlerError, TextHasOnlyTheSetParts) {
  const orvak::Error boom = orvak::Error::New("boom");
  struct Case {
    HandlerError he;
    std::string want;
  } cases[] = {
      {HandlerError({}, 405), ": HTTP 405"},
      {HandlerError({}, 404, "abc", "f (x.cpp:1)"), "{id=abc} f (x.cpp:1): HTTP 404"},
      {HandlerError(boom, 502, "abc", "f (x.cpp:3)"), "{id=abc} f (x.cpp:3): HTTP 502: boom"},
      {HandlerError(boom, 0), ": boom"},
      {HandlerError({}, 0, "abc"), "{id=abc}"},
      {HandlerError(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.he.Error(), c.want);
    // Converting to the general error type must lose nothing: the kind, the concrete HandlerError
    // and the cause all have to be reachable from the converted value.
    orvak::Error as_error = c.he;
    EXPECT_EQ(as_error.message(), c.want);
    EXPECT_TRUE(as_error.Is(kHandlerError));
    ASSERT_NE(as_error.As<HandlerError>(), nullptr);
    EXPECT_EQ(*as_error.As<HandlerError>(), c.he);
    EXPECT_EQ(as_error.cause(), c.he.Err);
  }
}

// StatusError looks through the wrapping for a HandlerError and returns that one, so the 404
// passed in loses to the 502 found, and the text "outer:" added by Wrapf is not part of the
// result.
TEST(HandlerError, ErrorCompletesAnInnerHandlerErrorAndKeepsItsStatus) {
  const orvak::Error root = orvak::Error::New("root cause");
  orvak::Error inner = HandlerError(root, 502, "abc");
  orvak::Error wrapped = Wrapf(inner, "outer: {}", inner);

  // The call must stay on the line directly below, because this number is compared with the one
  // that ends the trace.
  const int line = __LINE__ + 1;
  HandlerError he = StatusError(404, wrapped);
  EXPECT_EQ(he.StatusCode, 502);
  EXPECT_EQ(he.ID, "abc");
  EXPECT_EQ(he.Err, root);
  EXPECT_EQ(he.Err.message(), "root cause");
  // The trace names this test body and the line of the call.
  EXPECT_THAT(he.Trace, ::testing::StartsWith("orvakhttp::"));
  // The file name follows the bracket at once, so the trace carries no directory. Renaming this
  // file breaks the check.
  EXPECT_THAT(he.Trace, ::testing::HasSubstr("TestBody (handler_test.cpp:"));
  EXPECT_THAT(he.Trace, ::testing::EndsWith(":" + std::to_string(line) + ")"));

  // A found error without a status takes the given one; ID and trace it
  // already has stay.
  HandlerError bare = StatusError(418, Wrapf(HandlerError(root, 0, "xyz", "t (a.cpp:1)"), "w"));
  EXPECT_EQ(bare.StatusCode, 418);
  EXPECT_EQ(bare.ID, "xyz");
  EXPECT_EQ(bare.Trace, "t (a.cpp:1)");

  // No HandlerError anywhere: a new one around the error (or none).
  HandlerError fresh = StatusError(500, root);
  EXPECT_EQ(fresh.Err, root);
  EXPECT_EQ(fresh.StatusCode, 500);
  // A newly made error gets a generated ID of nine characters, the length also sampled in the next
  // test.
  EXPECT_EQ(fresh.ID.size(), 9u);
  EXPECT_FALSE(fresh.Trace.empty());
  HandlerError empty = StatusError(503);
  EXPECT_FALSE(empty.Err);
  EXPECT_THAT(empty.Error(), ::testing::EndsWith(": HTTP 503"));
}

// Samples 2700 characters, enough that a wrong one in the alphabet would almost surely turn up.
// Only the letters l and o are ruled out; the digits 0 and 1 are allowed.
TEST(HandlerError, IDsUseTheAlphabetWithoutLookalikes) {
  std::set<char> seen;
  for (int i = 0; i < 300; ++i) {
    std::string id = randString(9);
    ASSERT_EQ(id.size(), 9u);
    seen.insert(id.begin(), id.end());
  }
  for (char c : seen) {
    EXPECT_TRUE((c >= 'a' && c <= 'z' && c != 'l' && c != 'o') || (c >= '0' && c <= '9')) << c;
  }
  EXPECT_EQ(randString(0), "");
  EXPECT_EQ(randString(-3), "");
}

// Unlike StatusError, errorStatusHandler does not search through wrapping: a 404 inside Wrapf is
// answered with 500, as is a HandlerError whose status is 0.
TEST(ChainEnds, ErrorStatusHandlerAnswersOnlyADirectHandlerErrorsStatus) {
  struct Case {
    std::string name;
    std::optional<orvak::Error> attached;
    int want;
  } cases[] = {
      {"none", std::nullopt, 500},
      {"handler error 404", orvak::Error(HandlerError({}, 404)), 404},
      {"wrapped handler error", Wrapf(HandlerError({}, 404), "ctx"), 500},
      {"status 0", orvak::Error(HandlerError(orvak::Error::New("x"), 0)), 500},
      {"plain error", orvak::Error::New("plain"), 500},
  };
  for (const Case& c : cases) {
    http::Request r = NewRequest();
    if (c.attached) r.SetValue(std::string(ErrorCtxKey), *c.attached);
    FakeWriter w;
    // The attached error counts as answered, so the handler itself returns none; otherwise it
    // would be reported again further up.
    EXPECT_FALSE(RunTask(errorStatusHandler().ServeHTTP(w, r))) << c.name;
    EXPECT_EQ(w.Statuses(), std::vector<int>{c.want}) << c.name;
    EXPECT_EQ(w.body, "") << c.name;
  }

  // The other chain end sends nothing, not even an implied 200. It only sets the variable
  // "unhandled", which needs the variable map that NewRequest supplies.
  http::Request r = NewRequest();
  FakeWriter w;
  EXPECT_FALSE(RunTask(unhandledHandler().ServeHTTP(w, r)));
  EXPECT_TRUE(w.sent.empty());
  EXPECT_EQ(GetVar(r.ctx, "unhandled"), ReplacerValue(true));
}

// Strings are unescaped, while numbers and booleans keep their spelling, so 1.50 does not become
// 1.5. Placeholders stay unexpanded.
TEST(WeakString, DecodesStringsAndKeepsOtherJSONAsWritten) {
  struct Case {
    std::string before;
    std::string raw;
    std::optional<std::string> want;  // nullopt: fails
  } cases[] = {
      {"keep", "null", "keep"},
      {"x", R"("")", ""},
      {"", "true", "true"},
      {"", "404", "404"},
      {"", "1.50", "1.50"},
      {"", R"("a\u0041\n")", "aA\n"},
      {"", R"("{http.vars.x}")", "{http.vars.x}"},
      {"", "", std::nullopt},
      {"", R"(")", std::nullopt},
  };
  for (const Case& c : cases) {
    // Starting from a known value shows that null leaves it alone, while an empty JSON string
    // replaces it.
    WeakString ws(c.before);
    orvak::Error err = ws.UnmarshalJSON(c.raw);
    if (!c.want) {
      EXPECT_TRUE(err) << c.raw;
      continue;
    }
    EXPECT_FALSE(err) << c.raw << ": " << err;
    EXPECT_EQ(ws.String(), *c.want) << c.raw;
  }
  // Empty input must be recognisable as end of input, not just as some failure.
  EXPECT_TRUE(WeakString().UnmarshalJSON("").Is(json::kEOF));
}

// Integer text is parsed and written anew, so 007 comes out as 7. Text that is not wholly an int64
// stays a quoted string: 9223372036854775808 is one past the maximum, while the same digits with a
// minus sign just fit.
TEST(WeakString, EncodesIntegersAndBooleansBare) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"-12", "-12"},
      {"007", "7"},
      {"+5", "5"},
      {"true", "true"},
      {"false", "false"},
      {"TRUE", R"("TRUE")"},
      {"1.5", R"("1.5")"},
      {"", R"("")"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", R"("9223372036854775808")"},
      {"12a", R"("12a")"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    WeakString(c.value).MarshalJSON(w);
    EXPECT_EQ(w.Take(), c.want) << c.value;
  }
}

// Conversions report no error. Int gives 0 for text that is not wholly an integer, so "1.5" is 0
// and not 1, but clamps to the int64 limits on overflow; Float64 overflows to infinity; Bool
// accepts only the exact text "true".
TEST(WeakString, Conversions) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string value;
    int64_t i;
    double f;
    bool b;
  } cases[] = {
      {"42", 42, 42, false},
      {"-7", -7, -7, false},
      {"1.5", 0, 1.5, false},
      {"abc", 0, 0, false},
      {" 1", 0, 0, false},
      {"99999999999999999999", std::numeric_limits<int64_t>::max(), 1e20, false},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min(), -1e20, false},
      {"1e999", 0, kInf, false},
      {"-1e999", 0, -kInf, false},
      {"true", 0, 0, true},
      {"TRUE", 0, 0, false},
  };
  for (const Case& c : cases) {
    WeakString ws(c.value);
    EXPECT_EQ(ws.Int(), c.i) << c.value;
    EXPECT_EQ(ws.Float64(), c.f) << c.value;
    EXPECT_EQ(ws.Bool(), c.b) << c.value;
  }
}

// Without collapsing, an empty element between slashes is kept, and ".." removes it like a name:
// "/a//../b" gives "/a/b". A byte that is not valid UTF-8 becomes U+FFFD. That literal is split
// because the b would otherwise be read as part of the hex escape.
TEST(Paths, CleanPath) {
  struct Case {
    std::string in;
    bool collapse;
    std::string want;
  } cases[] = {
      {"/a//b/../c", false, "/a//c"},
      {"/a//b/../c", true, "/a/c"},
      {"/a/b/", false, "/a/b/"},
      {"/a/b/", true, "/a/b/"},
      {"//", false, "//"},
      {"//", true, "/"},
      {"///a", false, "///a"},
      {"/a//../b", false, "/a/b"},
      {"/../a/./b/.", true, "/a/b"},
      {"", true, "."},
      {"a/../..", true, ".."},
      {"/a\xff"
       "b",
       false,
       "/a\xEF\xBF\xBD"
       "b"},
      {"/caf\xC3\xA9//x", false, "/caf\xC3\xA9//x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in, c.collapse), c.want) << c.in << " collapse=" << c.collapse;
  }
}

// Going up stops at the root, so "/../../etc/x" under /www is /www/etc/x. An empty root acts as
// the current directory and leaves a relative result.
TEST(Paths, SanitizedPathJoinStaysInsideTheRoot) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"/www", "/../../etc/x", "/www/etc/x"}, {"/www", "/", "/www"},     {"/www", "", "/www"},
      {"/www", "/dir/", "/www/dir/"},         {"/www/", "/a", "/www/a"}, {"/www", "/a//b/./c", "/www/a/b/c"},
      {"/www", "a/../../..", "/www"},         {"", "/a/", "a/"},         {"", "/", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizedPathJoin(c.root, c.path), c.want) << c.root << " + " << c.path;
  }
}

// A trailing slash is added back whenever the path is longer than one character, even if nothing
// else remains: "//" gives "/www/" under /www and "//" under "/".
TEST(Paths, SanitizedPathJoinEdgeCases) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      // ".." in every position never leaves the root.
      {"/www", "..", "/www"},
      {"/www", "/..", "/www"},
      {"/www", "../", "/www/"},
      {"/www", "/a/../..", "/www"},
      {"/www", "/a/b/../../../c", "/www/c"},
      {"/www", "/a/..b/c..", "/www/a/..b/c.."},
      // Escapes and backslashes are names here, not separators or dots.
      {"/www", "/%2e%2e/%2e%2e/etc", "/www/%2e%2e/%2e%2e/etc"},
      {"/www", "/..\\..\\etc", "/www/..\\..\\etc"},
      {"/www", "\\..\\/../x", "/www/x"},
      // Trailing slashes, empty and dot paths.
      {"/www", "//", "/www/"},
      {"/www", "/./", "/www/"},
      {"/www", ".", "/www"},
      {"/www", "a", "/www/a"},
      {"/www", "/a/.", "/www/a"},
      {"/www", "/a/./", "/www/a/"},
      // The root itself, relative roots and roots that are not clean.
      {"/", "/etc/passwd", "/etc/passwd"},
      {"/", "/../x", "/x"},
      {"/", "", "/"},
      {"/", "//", "//"},
      {".", "/../x", "x"},
      {".", "/..", "."},
      {"www", "/a/../../b", "www/b"},
      {"../up", "/../../x", "../up/x"},
      {"/www/../srv", "/x", "/srv/x"},
      {"/www//a/", "/x/", "/www/a/x/"},
      {"./", "/a", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizedPathJoin(c.root, c.path), c.want) << c.root << " + " << c.path;
  }
}

// The join as the cleaning defines it: the request path cleaned as a rooted
// path, appended to the cleaned root, its trailing slash kept.
std::string ReferenceJoin(const std::string& root, const std::string& path) {
  // CleanPath keeps a trailing slash, so it is cut here and put back once at the end. A lone "/"
  // must stay.
  auto clean = [](const std::string& p) {
    std::string c = CleanPath(p, true);
    if (c.size() > 1 && c.back() == '/') c.pop_back();
    return c;
  };
  // The added slash makes the path rooted, so ".." cannot climb above it: "/a/../../b" becomes
  // "/b", then "b". The root is joined only after that.
  const std::string rel = clean("/" + path).substr(1);
  const std::string base = root.empty() ? "." : root;
  std::string joined = rel.empty() ? clean(base) : clean(base + "/" + rel);
  if (path.size() > 1 && path.back() == '/') joined.push_back('/');
  return joined;
}

// Tries all 5461 strings of up to six of these characters under seven roots.
TEST(Paths, SanitizedPathJoinMatchesTheCleaningOnEveryShortPath) {
  const char alphabet[] = {'/', '.', 'a', '\\'};
  std::vector<std::string> paths{""};
  // Each round extends the paths of the previous length, from index from up to to. The end is
  // fixed beforehand and indexes are used because push_back grows the vector and may move it.
  for (size_t len = 1, from = 0; len <= 6; ++len) {
    const size_t to = paths.size();
    for (size_t i = from; i < to; ++i) {
      for (char ch : alphabet) paths.push_back(paths[i] + ch);
    }
    from = to;
  }
  for (const std::string root : {"/www", "/", "", ".", "www", "/www/", "../up"}) {
    for (const std::string& p : paths) {
      const std::string got = SanitizedPathJoin(root, p);
      ASSERT_EQ(got, ReferenceJoin(root, p)) << root << " + " << p;
      // These checks do not rely on the model, so an error shared by it and the join would still
      // show.
      if (root == "/www") {
        ASSERT_TRUE(got == "/www" || got.starts_with("/www/")) << p;
        ASSERT_EQ(got.find("/../"), std::string::npos) << p;
        ASSERT_FALSE(got.ends_with("/..")) << p;
      }
    }
  }
}

// Stricter than being a possible result of CleanPath: a trailing slash and ".." are refused,
// though CleanPath can return both. Dots inside names are fine.
TEST(Paths, IsCleanSlashPathOnlyWhenCleaningChangesNothing) {
  for (const std::string p : {"/", ".", "/a", "a", "/a/b", "a/b.c", "/.a/b..", "/a\\.."}) {
    EXPECT_TRUE(IsCleanSlashPath(p)) << p;
  }
  for (const std::string p : {"", "/a/", "a/", "//a", "/a//b", "./a", "/a/.", "/..", "..", "../a", "/a/../b"}) {
    EXPECT_FALSE(IsCleanSlashPath(p)) << p;
  }
}

// The map keeps the room of cleared and erased entries; what it shows must
// not tell.
TEST(Vars, VarMapReusesItsEntries) {
  VarMap m;
  // Lists entries in iteration order, which the checks below expect to be insertion order.
  auto names = [&m] {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k + "=" + ToString(v));
    return out;
  };
  for (const char* n : {"a", "b", "c", "d", "a_name_longer_than_inline_storage"}) m.append_new(n, n);
  m.erase(m.find("b"));
  EXPECT_THAT(names(), ::testing::ElementsAre("a=a", "c=c", "d=d",
                                              "a_name_longer_than_inline_storage=a_name_longer_than_inline_storage"));
  EXPECT_FALSE(m.contains("b"));
  EXPECT_EQ(m.size(), 4u);
  // A name added again after erasing goes to the end, not back to its old place.
  m.insert_or_assign("b", 2);
  EXPECT_EQ(m.at("b"), ReplacerValue(2));
  EXPECT_EQ(names().back(), "b=2");

  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_FALSE(m.contains("a"));
  EXPECT_FALSE(m.contains("a_name_longer_than_inline_storage"));
  // A second emplace of the same name fails and keeps the first value, so the list below shows
  // x=1.
  EXPECT_TRUE(m.emplace("x", 1).second);
  EXPECT_FALSE(m.emplace("x", 2).second);
  m["y"] = "why";
  EXPECT_THAT(names(), ::testing::ElementsAre("x=1", "y=why"));
}

TEST(Vars, SetVarAndGetVar) {
  http::Request r = NewRequest();
  SetVar(r.ctx, "gone", ReplacerValue());  // no value on a missing name: present, empty
  ASSERT_NE(VarsOf(r.ctx), nullptr);
  // GetVar gives nil both for an empty variable and for a missing one; only the count tells them
  // apart.
  EXPECT_EQ(VarsOf(r.ctx)->count("gone"), 1u);
  EXPECT_TRUE(GetVar(r.ctx, "gone").IsNil());
  SetVar(r.ctx, "gone", ReplacerValue());  // no value on an existing name: removed
  EXPECT_EQ(VarsOf(r.ctx)->count("gone"), 0u);

  // Setting again replaces the value even when its type changes.
  SetVar(r.ctx, "n", 5);
  SetVar(r.ctx, "n", "five");
  EXPECT_EQ(GetVar(r.ctx, "n"), ReplacerValue("five"));
  EXPECT_TRUE(GetVar(r.ctx, "missing").IsNil());

  http::Request bare;  // no variable map: nothing happens
  SetVar(bare.ctx, "x", 1);
  EXPECT_EQ(VarsOf(bare.ctx), nullptr);
  EXPECT_TRUE(GetVar(bare.ctx, "x").IsNil());
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
