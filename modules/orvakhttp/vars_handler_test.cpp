/*
 * Checks the vars handler and its two matchers from configuration to result. One group of tests
 * loads modules from JSON by ID and runs them against a request, another parses directive text and
 * compares the JSON it yields, and the text forms are tested directly. Modules are reached through
 * dynamic_cast to their interfaces, so a class that stops implementing one fails here too. The
 * module registry must be filled before any lookup, which the fixture does once for the suite.
 */
#include "modules/orvakhttp/vars_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/replacer.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::HasSubstr;

class VarsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }
};

// A failed load is reported with its ID and configuration but does not end the test, so callers
// must check for null before using the result.
std::shared_ptr<Module> Load(std::string_view id, std::string_view json_text) {
  Context ctx;
  auto mod = ctx.LoadModuleByID(id, json_text);
  EXPECT_TRUE(mod) << id << " " << json_text << ": " << mod.error();
  return mod ? *mod : nullptr;
}

// The cases around 1e+06 and 1e-04 pin both limits of the fixed form: 0.0001 stays fixed and
// 0.00001 does not. The text with braces shows that VarTextForm expands nothing.
TEST_F(VarsTest, TextForms) {
  struct Case {
    ReplacerValue v;
    std::string want;
  } cases[] = {
      {ReplacerValue(), ""},
      {"text {x}", "text {x}"},
      {1000000.0, "1e+06"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {1e100, "1e+100"},
      {0.1f, "0.1"},
      {42, "42"},
      {true, "true"},
      {orvak::Error::New("boom"), "boom"},
      {std::vector<std::string>{"a", "b"}, "[a b]"},
  };
  for (const Case& c : cases) {
    std::string scratch;
    EXPECT_EQ(VarTextForm(c.v, scratch), c.want) << c.want;
  }
}

// The vars handler runs first; then each matcher looks at what it left.
TEST_F(VarsTest, HandlerAndMatchers) {
  http::Request r = testing::NewRequest("/p");
  testing::FakeWriter w;
  addHTTPVarsToReplacer(*ReplacerOf(r), r, &w);
  // These are set before the handler runs. The value of a must be replaced by its null, the braces
  // in literal must survive unexpanded, and the third name looks like two placeholders but is a
  // plain variable.
  SetVar(r.ctx, "a", "before");
  SetVar(r.ctx, "literal", "{env.HOME}");
  SetVar(r.ctx, "{a}{b}", "var");

  // Covers a null, numbers, a mixed list, a placeholder in both a name and a value, and the user
  // ID that must also reach the replacer.
  auto handler = Load("http.handlers.vars", R"({"a":null,"n":1000000,"b":2,"list":["x",1],
      "m_{http.request.method}":"is {http.request.method}","http.auth.user.id":"alice"})");
  ASSERT_TRUE(handler);
  testing::TestEnd end;
  ASSERT_FALSE(testing::RunTask(dynamic_cast<MiddlewareHandler&>(*handler).ServeHTTP(w, r, end)));
  EXPECT_EQ(end.calls, 1);
  const VarMap& vars = *VarsOf(r.ctx);
  // Presence is checked apart from the value, since GetVar returns nil for a missing name as well.
  ASSERT_TRUE(vars.contains("a"));
  EXPECT_TRUE(vars.at("a").IsNil());
  EXPECT_EQ(GetVar(r.ctx, "m_GET"), ReplacerValue("is GET"));
  EXPECT_EQ(ReplacerOf(r)->GetString("http.auth.user.id").first, "alice");

  // The cases share one request and run in order. Several keys or values act as alternatives: with
  // a empty and b equal to 2, the pair a 1, b 3 or 2 matches through b alone. The regexp case that
  // publishes groups must stay last, as the checks after the loop read them.
  struct Case {
    std::string id, config;
    bool want;
  } cases[] = {
      {"http.matchers.vars", "{}", true},
      {"http.matchers.vars", R"({"a":[""]})", true},
      {"http.matchers.vars", R"({"a":["before"]})", false},
      {"http.matchers.vars", R"({"a":["1"],"b":["3","2"]})", true},
      {"http.matchers.vars", R"({"a":["1"],"b":["3"]})", false},
      {"http.matchers.vars", R"({"n":["1000000"]})", false},
      {"http.matchers.vars", R"({"n":["1e+06"]})", true},
      {"http.matchers.vars", R"({"{http.request.method}":["POST","GET"]})", true},
      {"http.matchers.vars", R"({"{http.request.method}":["POST"]})", false},
      {"http.matchers.vars", R"({"{a}{b}":["var"]})", true},
      {"http.matchers.vars", R"({"m_GET":["is {http.request.method}"]})", true},
      {"http.matchers.vars", R"({"list":["[x 1]"]})", true},
      {"http.matchers.vars", R"({"nothing":["x"]})", false},
      {"http.matchers.vars_regexp", "{}", false},
      {"http.matchers.vars_regexp", R"({"literal":{"pattern":"^\\{env\\.HOME\\}$"}})", true},
      {"http.matchers.vars_regexp", R"({"n":{"pattern":"^1e\\+06$"}})", true},
      {"http.matchers.vars_regexp", R"({"a":{"pattern":"."},"b":{"pattern":"^3$"}})", false},
      {"http.matchers.vars_regexp", R"({"{http.request.method}":{"name":"m","pattern":"^(?P<first>G)ET$"}})", true},
  };
  for (const Case& c : cases) {
    auto m = Load(c.id, c.config);
    ASSERT_TRUE(m);
    Result<bool> got = dynamic_cast<RequestMatcherWithError&>(*m).MatchWithError(r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.id << " " << c.config;
    // Both interfaces must give the same answer for the same request.
    EXPECT_EQ(dynamic_cast<RequestMatcher&>(*m).Match(r), c.want) << c.id << " " << c.config;
  }
  // The last match published its groups.
  EXPECT_EQ(ReplacerOf(r)->GetString("http.regexp.m.1").first, "G");
  // The group is available by its name as well as by its number.
  EXPECT_EQ(ReplacerOf(r)->GetString("http.regexp.m.first").first, "G");
}

// Both configurations are readable JSON, so the failure has to come from the expression or its
// name. Matching on a part of the message leaves room for text that loading puts around it.
TEST_F(VarsTest, RegexpLoadErrors) {
  struct Case {
    std::string config, error;
  } cases[] = {
      {R"({"a":{"pattern":"("}})", "compiling matcher regexp (:"},
      {R"({"a":{"name":"-","pattern":"x"}})", "invalid regexp name (must contain only word characters): -"},
  };
  for (const Case& c : cases) {
    Context ctx;
    auto mod = ctx.LoadModuleByID("http.matchers.vars_regexp", c.config);
    ASSERT_FALSE(mod) << c.config;
    EXPECT_THAT(mod.error().message(), HasSubstr(c.error));
  }
}

// Takes directive text through the tokenizer, a new module and back out as JSON. The module is
// neither provisioned nor validated, so errors seen here come from the tokenizer, the module
// lookup or the directive parser.
Result<std::string> FromOrvakfile(std::string_view id, std::string_view text) {
  auto tokens = orvakconfig::orvakfile::Tokenize(text, "Testfile");
  if (!tokens) return Fail(tokens.error());
  orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
  // Stands in for a matcher's name, which vars_regexp falls back to when the directive gives none.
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

// The quoted "1" must stay text while the bare 1 becomes a number. For vars_regexp, the second k
// line replaces the first, so k ends with name n and pattern ^b, and j gets the name from the
// context.
TEST_F(VarsTest, OrvakfileForms) {
  struct Case {
    std::string id, text, want;  // the JSON, or the start of the error text
  } cases[] = {
      {"http.handlers.vars", "vars a 1 {\nb true\nc \"1\"\nd 1.5\ne text\n}\nvars f -2",
       R"({"a":1,"b":true,"c":"1","d":1.5,"e":"text","f":-2})"},
      {"http.handlers.vars", "vars", "{}"},
      {"http.handlers.vars", "vars a", "wrong argument count"},
      {"http.handlers.vars", "vars a b c", "wrong argument count"},
      {"http.handlers.vars", "vars {\nb\n}", "wrong argument count"},
      {"http.matchers.vars", "vars a 1 2\nvars a 3\nvars {x} y", R"({"a":["1","2","3"],"{x}":["y"]})"},
      {"http.matchers.vars", "vars", "malformed vars matcher: expected field name"},
      {"http.matchers.vars", "vars a", "malformed vars matcher: expected at least one value to match against"},
      {"http.matchers.vars", "vars a b {\nc\n}", "malformed vars matcher: blocks are not supported"},
      {"http.matchers.vars_regexp", "vars_regexp k ^a\nvars_regexp n k ^b\nvars_regexp j ^c",
       R"({"j":{"name":"named","pattern":"^c"},"k":{"name":"n","pattern":"^b"}})"},
      {"http.matchers.vars_regexp", "vars_regexp k", "wrong argument count"},
      {"http.matchers.vars_regexp", "vars_regexp k p {\nx\n}", "malformed vars_regexp matcher: blocks are not supported"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = FromOrvakfile(c.id, c.text);
    // An opening brace marks expected JSON; any other text is looked for in the error message.
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " gave " << *got;
      EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
