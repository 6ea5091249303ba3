#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/standard/standard.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

std::string SetJSON(const json::ModuleMap& set) { return *json::Marshal(set); }

Token Tok(std::string text, int32_t quoted = 0) {
  Token t;
  t.File = "Orvakfile";
  t.Line = 1;
  t.Text = std::move(text);
  t.wasQuoted = quoted;
  return t;
}

TEST(MatcherToken, Forms) {
  MatcherDefs defs;
  defs["@get"] = json::ModuleMap{{"method", json::RawMessage{R"(["GET"])"}}};
  struct Case {
    Token token;
    bool is_matcher;
    std::string set;  // "" for none
  };
  const Case cases[] = {
      {Tok("*"), true, ""},
      {Tok("/api/*"), true, R"({"path":["/api/*"]})"},
      {Tok("/quoted", '"'), true, R"({"path":["/quoted"]})"},
      {Tok("@get"), true, R"({"method":["GET"]})"},
      {Tok("hello"), false, ""},
      {Tok("api/*"), false, ""},
  };
  for (const Case& c : cases) {
    auto got = matcherSetFromMatcherToken(c.token, defs, nullptr);
    ASSERT_TRUE(got) << c.token.Text << ": " << got.error();
    EXPECT_EQ(got->second, c.is_matcher) << c.token.Text;
    EXPECT_EQ(got->first ? SetJSON(*got->first) : "", c.set) << c.token.Text;
  }

  auto unknown = matcherSetFromMatcherToken(Tok("@nope"), defs, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unrecognized matcher name: @nope");
}

class MatcherDefinitions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { modules::standard::Register(); }

  // Parses the one definition in `text` into `defs`.
  static Error Parse(std::string_view text, MatcherDefs& defs) {
    Result<std::vector<Token>> tokens = orvakfile::Tokenize(text, "Orvakfile");
    if (!tokens) return tokens.error();
    Dispenser d(std::move(*tokens));
    return parseMatcherDefinitions(d, defs);
  }
};

TEST_F(MatcherDefinitions, BuildsSets) {
  struct Case {
    std::string text;
    std::string set;
  };
  const Case cases[] = {
      {"@m path /a /b", R"({"path":["/a","/b"]})"},
      // The lines of one matcher are given to it together.
      {"@m {\n\tpath /a\n\tmethod GET\n\tpath /b\n}", R"({"method":["GET"],"path":["/a","/b"]})"},
      // An unquoted first word names a matcher even when it looks like one.
      {"@m method expression", R"({"method":["expression"]})"},
      {"@m", "{}"},
      // The definition's name, without "@", names the regexp captures.
      {"@caps path_regexp ^/x(.*)", R"j({"path_regexp":{"name":"caps","pattern":"^/x(.*)"}})j"},
      {"@m not path /x", R"({"not":[{"path":["/x"]}]})"},
  };
  for (const Case& c : cases) {
    MatcherDefs defs;
    ASSERT_FALSE(Parse(c.text, defs)) << c.text;
    ASSERT_TRUE(defs.contains(c.text.substr(0, c.text.find_first_of(" \n")))) << c.text;
    EXPECT_EQ(SetJSON(defs.begin()->second), c.set) << c.text;
  }
}

TEST_F(MatcherDefinitions, QuotedExpressionShorthand) {
  for (std::string text : {"@m `method('GET')` ignored", "@m \"method('GET')\"", "@m <<X\n\tmethod('GET')\n\tX"}) {
    MatcherDefs defs;
    ASSERT_FALSE(Parse(text, defs)) << text;
    const json::ModuleMap& set = defs["@m"];
    ASSERT_EQ(set.size(), 1u) << text;
    EXPECT_EQ(set.begin()->first, "expression") << text;
    EXPECT_THAT(set.begin()->second.bytes, ::testing::HasSubstr("method('GET')")) << text;
  }
}

TEST_F(MatcherDefinitions, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"@dup path /a", "matcher is defined more than once: @dup"},
      {"@m nope x", "getting matcher module 'nope': module not registered: http.matchers.nope"},
  };
  for (const Case& c : cases) {
    MatcherDefs defs;
    defs["@dup"] = {};
    Error err = Parse(c.text, defs);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(CompileEncodedMatcherSets, SiteAddresses) {
  struct Case {
    std::string name;
    std::vector<Address> keys;
    std::vector<std::string> sets;
  };
  auto A = [](std::string host, std::string path = "") {
    return Address{.Host = std::move(host), .Port = "443", .Path = std::move(path)};
  };
  const Case cases[] = {
      {"hosts grouped by path", {A("h1", "/a"), A("h2", "/a"), A("h3")},
       {R"({"host":["h1","h2"],"path":["/a"]})", R"({"host":["h3"]})"}},
      {"repeated host once", {A("h1"), A("h1")}, {R"({"host":["h1"]})"}},
      {"catch-all drops the pathless set", {A("h1"), A("")}, {}},
      {"catch-all stops later hosts", {A("h1", "/a"), A(""), A("h2", "/a")}, {R"({"host":["h1"],"path":["/a"]})"}},
      {"path alone", {A("", "/p")}, {R"({"path":["/p"]})"}},
      {"no keys", {}, {}},
  };
  for (const Case& c : cases) {
    serverBlock sb;
    sb.parsedKeys = c.keys;
    auto got = compileEncodedMatcherSets(sb);
    ASSERT_TRUE(got) << c.name;
    std::vector<std::string> texts;
    for (const json::ModuleMap& set : *got) texts.push_back(SetJSON(set));
    EXPECT_EQ(texts, c.sets) << c.name;
  }
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
