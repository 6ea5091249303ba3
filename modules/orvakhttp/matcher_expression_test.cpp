/*
 * Exercises the expression matcher from text to verdict: shorthand expansion, compilation during
 * provisioning, evaluation against a request, and the JSON and config forms that fill its fields.
 * Most cases are table rows that go through Provisioned, which compiles an expression, and then
 * Req, which builds the request that MatchWithError evaluates. Failures are split by when they
 * surface, at provisioning or at evaluation. The remaining tests cover the function environment as
 * a whole, the matcher's lifetime, and the bridge helpers called directly. All of them rely on the
 * module registrations the fixture makes once.
 */
#include "modules/orvakhttp/matcher_expression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/replacer.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/cel/cel_test_util.h"
#include "platform/http/url.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::HasSubstr;

class ExpressionTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not once per test. The environment takes its
  // matcher functions from the registered modules, and the lifetime test loads the matcher by ID,
  // so both need the registrations in place.
  static void SetUpTestSuite() {
    Register();
    testing::RegisterTestModules();
  }
};

// Builds a GET request with a fixed token header and client address, so cases vary only target and
// host. A target that fails to parse records a failure but still returns a request, with its URL
// left as NewRequest made it.
http::Request Req(std::string_view target, std::string_view host = "example.com") {
  http::Request r = testing::NewRequest();
  Result<http::URL> u = http::ParseRequestURI(target);
  EXPECT_TRUE(u) << target;
  if (u) r.url = *u;
  r.request_uri = std::string(target);
  r.host = std::string(host);
  r.method = "GET";
  r.header.Set("X-Token", "abc");
  r.remote_addr = "10.1.2.3:5555";
  // Comes after the URL, host, method, header and address are filled in, so the placeholders are
  // added for a finished request.
  addHTTPVarsToReplacer(*ReplacerOf(r), r, nullptr);
  return r;
}

// Compiles an expression the way a loaded configuration would and hands back either the ready
// matcher or Provision's error, so callers can check the message. The Context ends with this
// function, while the matcher goes on being used.
Result<std::shared_ptr<MatchExpression>> Provisioned(std::string expr, std::string name = "") {
  auto m = std::make_shared<MatchExpression>();
  m->Expr = std::move(expr);
  m->Name = std::move(name);
  Context ctx;
  if (Error err = m->Provision(ctx)) return Fail(err);
  return m;
}

// Expansion works on plain text and does not know about string literals, as the last row shows:
// the call is written inside the single quotes.
TEST_F(ExpressionTest, Shorthand) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{http.request.uri.path} == '/a'", R"(ph(req, "http.request.uri.path") == '/a')"},
      {R"(\{ab.c} == {x})", R"({ab.c} == {x})"},  // escaped: a map literal; one letter: untouched
      {"{a.b}{c.d}", R"(ph(req, "a.b"){c.d})"},   // the first consumes the character before the second
      {"'{path}'", R"('ph(req, "path")')"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPlaceholderShorthand(c.in), c.out) << c.in;
}

// Some rows need working out. The C++ literal '\\\\d' reaches the expression as '\\d' and the
// regexp as \d. The path "/a" has size 2, which is in [1, 2, 3]; "/a/b" splits into "", "a" and
// "b", hence 3. An unknown placeholder compares equal to null, and braces holding a map literal
// are left alone by the shorthand.
TEST_F(ExpressionTest, Matching) {
  struct {
    const char* expr;
    const char* target;
    bool want;
  } cases[] = {
      {"{http.request.uri.path} == '/api/x'", "/api/x", true},
      {"{http.request.uri.path}.startsWith('/api')", "/web", false},
      {"{http.request.uri.query.q} == 'v' && {http.request.method} == 'GET'", "/?q=v", true},
      {"{http.request.header.X-Token} in ['abc', 'def']", "/", true},
      {"{no.such.placeholder} == null", "/", true},
      {"host('example.com', 'other.example')", "/", true},
      {"host('other.example')", "/", false},
      {"host({http.request.host})", "/", true},
      {"path('/api/*') && method('GET')", "/api/v1", true},
      {"path('/api/*') || path_regexp('^/w')", "/web", true},
      {"path_regexp('n', '^/u/(\\\\d+)$')", "/u/42", true},
      {"header({'X-Token': 'abc'}) && !header({'X-Token': ['x', 'y']})", "/", true},
      {"query({'q': 'v'})", "/?q=v", true},
      {"remote_ip('10.0.0.0/8') && !remote_ip('192.168.0.0/16')", "/", true},
      {"protocol('http')", "/", true},
      {"header_regexp('X-Token', '^a')", "/", true},
      {"[1, 2, 3].exists(i, i == size({http.request.uri.path}))", "/a", true},
      {"cel.bind(p, {http.request.uri.path}, p.split('/').size() == 3)", "/a/b", true},
      {"math.greatest(1, 2) == 2 && 'a-b'.replace('-', '') == 'ab'", "/", true},
  };
  for (const auto& c : cases) {
    // Names the expression in any failure below, whose own messages do not include it.
    SCOPED_TRACE(c.expr);
    auto m = Provisioned(c.expr);
    ASSERT_TRUE(m) << m.error().message();
    http::Request r = Req(c.target);
    auto got = (*m)->MatchWithError(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Each expression must be rejected by Provision, before any request exists. In the double-quoted
// row the expansion inserts ph(req, "http.request.uri.path") inside a double-quoted literal, so
// the inner quotes end the string early and the text no longer compiles.
TEST_F(ExpressionTest, ProvisioningErrors) {
  struct {
    const char* expr;
    const char* error;
  } cases[] = {
      {"{http.request.uri.path}", "CEL request matcher expects return type of bool, not google.protobuf.Any"},
      {"1 + 1", "CEL request matcher expects return type of bool, not int"},
      {"host()", "matcher requires at least one argument"},
      {"protocol('http', 'https')", "undeclared reference to 'protocol'"},
      {"header({'X-Token': 1})", "matcher map values must be string or list literals"},
      {"header('X-Token')", "matcher requires a map literal argument"},
      {"header(Foo{a: 1})", "matcher input must be a map literal, not a Foo"},
      {"host(1)", "matcher arguments must be string constants"},
      {"protocol(1)", "matcher argument must be a string literal"},
      {"\"{http.request.uri.path}\" == 'x'", "compiling CEL program: "},
      {"path_regexp('(')", "compiling CEL program: "},  // factory error while planning
      {"1 / 'a'", "compiling CEL program: ERROR: <input>:1:3: found no matching overload"},
      // The functions behind the macros can be called directly, with data no macro makes.
      {"path_regexp_request_string_string(req, [])", "matcher requires one or two arguments"},
  };
  for (const auto& c : cases) {
    auto m = Provisioned(c.expr);
    ASSERT_FALSE(m) << c.expr;
    EXPECT_THAT(m.error().message(), HasSubstr(c.error)) << c.expr;
  }
  // A single-quoted literal silently takes the call text.
  auto quoted = Provisioned("'{http.request.uri.path}' == 'ph(req, \"http.request.uri.path\")'");
  // Both sides are the same string after expansion, so the result is true even though the
  // request's path is "/" and the placeholder is never looked up.
  ASSERT_TRUE(quoted) << quoted.error().message();
  http::Request r = Req("/");
  EXPECT_TRUE(*(*quoted)->MatchWithError(r));
}

// Literal matcher data builds its matcher once; data from a placeholder is
// built per evaluation, so its factory errors appear at run time.
TEST_F(ExpressionTest, RuntimeErrors) {
  struct {
    const char* expr;
    const char* error;
  } cases[] = {
      {"path_regexp({http.request.uri.query.re})", "compiling matcher regexp"},
      {"int({http.request.uri.query.n}) / 0 == 1", "division by zero"},
      {"int({http.request.uri.query.n}) + 9223372036854775807 > 0", "integer overflow"},
      // A placeholder's value of another type than the one overload takes.
      {"{http.request.port}.startsWith('80')", "no such overload: startsWith"},
      {"{http.request.port} + 'x' == 'y'", "no such overload: _+_"},
      {"{http.request.uri.query.n}.hasValue()", "no such overload: hasValue"},
      {"path_regexp_request_string_string(req, [{http.request.uri.query.n}, 'a', 'b'])", "one or two arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto m = Provisioned(c.expr);
    ASSERT_TRUE(m) << m.error().message();
    // A fresh request per case keeps an error stored by an earlier case from satisfying the check
    // below. The query supplies "(" as an invalid regexp and 1 as n, so 1 + 9223372036854775807
    // leaves the 64-bit range; the host supplies the port.
    http::Request r = Req("/?re=(&n=1", "example.com:8080");
    auto got = (*m)->MatchWithError(r);
    ASSERT_FALSE(got);
    // The plain Match has no way to return an error, so a failed evaluation counts as no match;
    // the error itself is found in the request's variables.
    EXPECT_FALSE((*m)->Match(r));
    ReplacerValue stored = GetVar(r.ctx, "matchers.error");
    ASSERT_NE(stored.Get<Error>(), nullptr);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

// Every function of the environment (the placeholder function and the
// matchers' included) takes every kind of value without an exception.
TEST_F(ExpressionTest, EveryFunctionTakesEveryValueKind) {
  MatchExpression m;
  Context ctx;
  matcherCELLibrary libs;
  auto env = m.Environment(ctx, libs);
  ASSERT_TRUE(env) << env.error().message();
  http::Request r = Req("/a/b?q=v", "example.com:8080");
  // AsValue does not take ownership, so both the request and this wrapper must outlive the sample
  // values made from it.
  celHTTPRequest req(&r);
  auto values = cel::testing::SampleValues({req.AsValue()});
  // ADD_FAILURE does not stop the test, so one run can report several offending functions.
  cel::testing::CallEveryFunction(*env, values, [](const std::string& what) { ADD_FAILURE() << what; });
}

// The program's matcher factories must not keep the configuration (which
// owns the matcher) alive: the loaded matcher goes with its Context.
TEST_F(ExpressionTest, FreedWithItsConfiguration) {
  // A weak pointer observes the module without keeping it alive; a reference cycle through the
  // program would leave it unexpired.
  std::weak_ptr<Module> loaded;
  {
    auto [ctx, cancel] = NewContext(Context());
    // Covers both kinds of matcher data, a literal and a placeholder. The raw string needs its own
    // delimiter because the JSON text contains )" itself.
    auto m = ctx.LoadModuleByID("http.matchers.expression", R"j("path('/a') || path_regexp({http.request.uri.path})")j");
    ASSERT_TRUE(m) << m.error().message();
    loaded = *m;
    cancel();
  }
  // Checked only after the block has ended, since the load result and the Context would otherwise
  // still be holding references.
  EXPECT_TRUE(loaded.expired());
}

// Without a name the matcher is written as a bare string, so {"expr":"a == b"} comes back as "a ==
// b"; with a name it becomes an object with expr first, whatever the input order.
TEST_F(ExpressionTest, JSONForms) {
  struct {
    const char* in;
    const char* expr;
    const char* name;
    const char* out;
  } cases[] = {
      {R"("a == b")", "a == b", "", R"("a == b")"},
      {R"({"expr":"a == b"})", "a == b", "", R"("a == b")"},
      {R"({"name":"n","expr":"x"})", "x", "n", R"({"expr":"x","name":"n"})"},
  };
  for (const auto& c : cases) {
    MatchExpression m;
    ASSERT_FALSE(m.UnmarshalJSON(c.in)) << c.in;
    EXPECT_EQ(m.Expr, c.expr);
    EXPECT_EQ(m.Name, c.name);
    json::Writer w;
    m.MarshalJSON(w);
    EXPECT_EQ(w.Take(), c.out);
  }
  // Wrong JSON kinds, wrongly typed fields and a truncated object must each give an error.
  for (const char* bad : {"1", "[]", R"({"expr":1})", R"({"name":true})", "{"}) {
    MatchExpression m;
    EXPECT_TRUE(m.UnmarshalJSON(bad)) << bad;
  }
}

// Unquoted arguments keep the quotes around "/a" in the expression, while one fully quoted
// argument loses its outer quotes. Placeholders stay unexpanded here, as expansion is not part of
// parsing.
TEST_F(ExpressionTest, ConfigLanguage) {
  struct {
    const char* src;
    const char* name;
    const char* expr;
    const char* want_name;
  } cases[] = {
      {R"(expression {path} == "/a")", "", R"({path} == "/a")", ""},
      {R"(expression "{path} == '/a'")", "m", "{path} == '/a'", "m"},
  };
  for (const auto& c : cases) {
    auto tokens = orvakconfig::orvakfile::Tokenize(c.src, "test");
    ASSERT_TRUE(tokens) << c.src;
    orvakconfig::orvakfile::Dispenser d(*tokens);
    // Set only for a non-empty name, so the first row also covers a dispenser without this context
    // value, which leaves Name empty.
    if (*c.name) d.SetContext("matcher_name", std::string(c.name));
    MatchExpression m;
    ASSERT_FALSE(m.UnmarshalOrvakfile(d)) << c.src;
    EXPECT_EQ(m.Expr, c.expr);
    EXPECT_EQ(m.Name, c.want_name);
  }
  // The directive without an expression is an error.
  auto tokens = orvakconfig::orvakfile::Tokenize("expression", "test");
  ASSERT_TRUE(tokens);
  orvakconfig::orvakfile::Dispenser d(*tokens);
  MatchExpression m;
  EXPECT_TRUE(m.UnmarshalOrvakfile(d));
}

TEST_F(ExpressionTest, BridgeSetup) {
  // Only the signature matters: CELMatcherImpl accepts or rejects the data types without needing a
  // matcher from this factory.
  CELMatcherWithErrorFactory fac = [](const cel::Value&) -> Result<std::shared_ptr<const RequestMatcherWithError>> {
    return Fail(Error::New("unused"));
  };
  EXPECT_EQ(CELMatcherImpl("m", "f", {cel::IntType()}, fac).error().message(), "unsupported matcher data type: int");
  EXPECT_EQ(CELMatcherImpl("m", "f", {cel::StringType(), cel::IntType()}, fac).error().message(),
            "unsupported matcher data type: string, int");
  EXPECT_TRUE(CELMatcherImpl("m", "f", {cel::StringType(), cel::StringType(), cel::StringType()}, fac));

  // A map value may be a single string, which becomes a one-element list, or a list of strings,
  // which is kept in order.
  cel::ValueMap good;
  good.entries.emplace_back(cel::Value::String("a"), cel::Value::String("x"));
  good.entries.emplace_back(cel::Value::String("b"), cel::Value::List({cel::Value::String("y"), cel::Value::String("z")}));
  auto m = CELValueToMapStrList(cel::Value::Map(good));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["a"], std::vector<std::string>{"x"});
  EXPECT_EQ((*m)["b"], (std::vector<std::string>{"y", "z"}));
  // Each map breaks one rule with the integer 1: as a key, as a value, and as an element of a list
  // value.
  cel::ValueMap bad_key, bad_val, bad_elem;
  bad_key.entries.emplace_back(cel::Value::Int(1), cel::Value::String("x"));
  bad_val.entries.emplace_back(cel::Value::String("a"), cel::Value::Int(1));
  bad_elem.entries.emplace_back(cel::Value::String("a"), cel::Value::List({cel::Value::Int(1)}));
  EXPECT_THAT(CELValueToMapStrList(cel::Value::Map(bad_key)).error().message(), HasSubstr("unsupported map key type"));
  EXPECT_THAT(CELValueToMapStrList(cel::Value::Map(bad_val)).error().message(), HasSubstr("unsupported value type"));
  EXPECT_THAT(CELValueToMapStrList(cel::Value::Map(bad_elem)).error().message(), HasSubstr("unsupported element type"));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
