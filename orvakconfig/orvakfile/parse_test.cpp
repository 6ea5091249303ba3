/*
 * Feeds literal Orvakfile text to Parse and compares a flat rendering of the resulting blocks, so
 * that one string shows keys, braces, kind and segments at once. Refused input is compared by its
 * complete message, position included, which makes the wording part of what is tested. Further
 * tests look at token positions, snippet scope and DispenseDirective. The environment tests set
 * variables first, then call replaceEnvVars on bare strings, and finally run Parse to show that
 * substitution comes before lexing. No test here writes files; the names given to Parse serve as
 * labels in tokens and messages.
 */
#include "orvakconfig/orvakfile/parse.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_env.h"

namespace orvak::orvakconfig::orvakfile {
namespace {

using testing_env::ScopedEnv;

// One line per block: "[keys]", "{" when braced, "&" for a named route, then
// each segment's token texts in parentheses.
std::vector<std::string> Describe(const std::vector<ServerBlock>& blocks) {
  std::vector<std::string> out;
  for (const ServerBlock& b : blocks) {
    std::string s = "[";
    for (size_t i = 0; i < b.Keys.size(); ++i) s += (i ? " " : "") + b.Keys[i].Text;
    s += "]";
    if (b.HasBraces) s += "{";
    if (b.IsNamedRoute) s += "&";
    for (const Segment& seg : b.Segments) {
      s += " (";
      // Token texts carry no quotes, so a quoted "{" looks the same as a bare one in the expected
      // strings.
      for (size_t i = 0; i < seg.size(); ++i) s += (i ? " " : "") + seg[i].Text;
      s += ")";
    }
    out.push_back(s);
  }
  return out;
}

// `want` has one entry per block; an empty list means that the text parses but yields no block.
struct ParseCase {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

TEST(Parse, Blocks) {
  const ParseCase cases[] = {
      {"global options and a site", "{\n\tdebug\n}\n\nexample.com {\n\troot * /srv\n\tfile_server\n}",
       {"[]{ (debug)", "[example.com]{ (root * /srv) (file_server)"}},
      {"keys by spaces, commas and lines", "a.com b.com, c.com,\n  d.com {\n\tdir\n}",
       {"[a.com b.com c.com d.com]{ (dir)"}},
      {"a lone comma separates too", "a , b {\n}", {"[a b]{"}},
      {"without braces to the end", "localhost\nrespond hi\nlog\nother.com {\n\tx\n}",
       {"[localhost] (respond hi) (log) (other.com { x })"}},
      {"unbraced block ends at a stray brace", "a\nd1\n}\nb {\nd2\n}", {"[a] (d1)", "[b]{ (d2)"}},
      {"keys alone at the end", "a {\n}\nb c", {"[a]{", "[b c]"}},
      {"directive blocks keep their braces", "s {\n\td a {\n\t\tx 1\n\t\ty {\n\t\t\tz\n\t\t}\n\t}\n\te\n}",
       {"[s]{ (d a { x 1 y { z } }) (e)"}},
      {"a block opened by a quoted brace", "s {\n\td \"{\" x\n\ty\n\t}\n}", {"[s]{ (d { x y })"}},
      {"{} starting a line joins the directive before", "s {\n\td\n\t{} x\n}", {"[s]{ (d {} x)"}},
      {"quoted {} at a line end", "s {\n\td \"{}\"\n}", {"[s]{ (d {})"}},
      {"heredoc argument", "s {\n\trespond <<H\n\t\tbody\n\t\tH 200\n\tnext\n}", {"[s]{ (respond body 200) (next)"}},
      {"continued line", "s {\n\td a \\\n\t\tb\n\te\n}", {"[s]{ (d a b) (e)"}},
      {"snippets leave no block", "(snip) {\n\tx {args[0]}\n}\ns {\n}", {"[s]{"}},
      {"named route", "&(route) {\n\treverse_proxy a {\n\t\tx\n\t}\n\timport not_expanded\n}",
       {"[route]{& (route { reverse_proxy a { x } import not_expanded })"}},
      {"empty quoted key adds nothing", "\"\" a {\n}", {"[a]{"}},
      {"only comments", "# nothing\n", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = Parse("Orvakfile", c.input);
    // Must be an ASSERT: reading *blocks below needs a value. A wrong rendering is an EXPECT, so
    // the remaining cases still run.
    ASSERT_TRUE(blocks.has_value()) << blocks.error();
    EXPECT_EQ(Describe(*blocks), c.want);
  }
}

TEST(Parse, Errors) {
  const struct {
    const char* input;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {"@matcher {\n}", "request matchers may not be defined globally, they must be in a site block; found @matcher, at Orvakfile:1"},
      {"a.com{\n}", "Site addresses cannot end with a curly brace: 'a.com{' - put a space between the token and the brace, at Orvakfile:1"},
      {"a,b {\n}", "Site addresses cannot contain a comma ',': 'a,b' - put a space after the comma to separate site addresses, at Orvakfile:1"},
      {"a, {\n}", "Expected another address but had '{' - check for extra comma, at Orvakfile:1"},
      {"a,", "unexpected EOF, at Orvakfile:1"},
      {"s {\n\td {\n\t\tx\n", "unexpected EOF, at Orvakfile:3"},
      {"s {\n\td { x\n\t}\n}", "Unexpected next token after '{' on same line, at Orvakfile:2"},
      {"s {\n\td\n\t{\n\t}\n}", "Unexpected '{' on a new line; did you mean to place the '{' on the previous line?, at Orvakfile:3"},
      {"s {\n\td {}\n}", "Unexpected '{}' at end of line, at Orvakfile:2"},
      {"s { d }", "Unexpected '}' because no matching opening brace, at Orvakfile:1"},
      {"s {\n\td\n", "syntax error: unexpected token 'd', expecting '}', at Orvakfile:2 import chain: ['']"},
      {"(x) {\n}\n(x) {\n}", "redeclaration of previously declared snippet x, at Orvakfile:3"},
      {"(x)\nd", "syntax error: unexpected token 'd', expecting '{', at Orvakfile:2 import chain: ['']"},
      {"(x) {\n\td\n", "syntax error: unexpected token 'd', expecting '}', at Orvakfile:2 import chain: ['']"},
      {"s {\n\timport\n}", "wrong argument count or unexpected line ending after 'import', at Orvakfile:2"},
      {"s {\n\timport \"\"\n}", "Import requires a non-empty filepath, at Orvakfile:2"},
      {"<<\n", "missing opening heredoc marker on line #1; must contain only alpha-numeric characters, dashes and underscores; got empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto blocks = Parse("Orvakfile", c.input);
    // The streamed count is evaluated when the assertion fails, which is when blocks does hold a
    // value.
    ASSERT_FALSE(blocks.has_value()) << Describe(*blocks).size();
    EXPECT_EQ(blocks.error().message(), c.want);
  }
}

// The text of a quoted token excludes its quotes; wasQuoted keeps the quote character itself.
TEST(Parse, TokensKeepTheirPlace) {
  auto blocks = Parse("site.conf", "a b {\n\tdir \"x y\"\n}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  ASSERT_EQ(blocks->size(), 1u);
  const ServerBlock& b = (*blocks)[0];
  EXPECT_EQ(b.GetKeysText(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(b.Segments.size(), 1u);
  const Token& arg = b.Segments[0][1];
  EXPECT_EQ(arg.File, "site.conf");
  EXPECT_EQ(arg.Line, 2);
  EXPECT_EQ(arg.wasQuoted, '"');
}

TEST(Parse, SnippetsAreScopedToOneParse) {
  const char* input = "(x) {\n\td\n}\ns {\n\timport x\n}";
  // If snippets outlived a parse, the second round would fail with the redeclaration error for
  // "x".
  for (int i = 0; i < 2; ++i) {
    auto blocks = Parse("Orvakfile", input);
    ASSERT_TRUE(blocks.has_value()) << blocks.error();
    EXPECT_EQ(Describe(*blocks), (std::vector<std::string>{"[s]{ (d)"}));
  }
}

// The two "log" segments are joined into one token list in source order, skipping "other" between
// them and keeping the nested braces.
TEST(ServerBlock, DispenseDirective) {
  auto blocks = Parse("Orvakfile", "s {\n\tlog a\n\tother\n\tlog b {\n\t\tx\n\t}\n}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  const ServerBlock& b = (*blocks)[0];
  Dispenser d = b.DispenseDirective("log");
  std::vector<std::string> texts;
  for (const Token& t : d.tokens()) texts.push_back(t.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"log", "a", "log", "b", "{", "x", "}"}));
  // Tokens exist, yet Val() is empty: the cursor of a new dispenser is not on the first token yet.
  EXPECT_EQ(d.Val(), "");
  EXPECT_TRUE(b.DispenseDirective("none").tokens().empty());
  EXPECT_EQ(b.Segments[1].Directive(), "other");
}

// Unset and empty differ: a default is used for an unset variable, while one set to "" still wins
// over it. The name ends at the first colon, so "def:ault" is a whole default.
TEST(ReplaceEnvVars, Table) {
  ScopedEnv env;
  env.Set("ORVAKFILE_T_SET", "value");
  env.Set("ORVAKFILE_T_EMPTY", "");
  env.Set("ORVAKFILE_T_NESTED", "{$ORVAKFILE_T_SET}");
  // A null value makes the variable unset, whatever the environment of the test run contains.
  env.Set("ORVAKFILE_T_UNSET", nullptr);
  const struct {
    std::string in;
    // "{$}" has no name and stays. A placeholder without "}" stays too, after those before it have
    // been replaced. The closing brace may be on a later line: "{$X\nend}" is taken as one unset
    // name and vanishes.
    std::string want;
  } cases[] = {
      {"a {$ORVAKFILE_T_SET} b", "a value b"},
      {"{$ORVAKFILE_T_SET}{$ORVAKFILE_T_SET}", "valuevalue"},
      {"x{$ORVAKFILE_T_UNSET}y", "xy"},
      {"{$ORVAKFILE_T_UNSET:def:ault}", "def:ault"},
      {"{$ORVAKFILE_T_EMPTY:default}", ""},
      {"{$ORVAKFILE_T_SET:default}", "value"},
      {"{$} {$ORVAKFILE_T_SET}", "{$} value"},
      {"{$ORVAKFILE_T_NESTED}", "{$ORVAKFILE_T_SET}"},
      {"a {$ORVAKFILE_T_SET", "a {$ORVAKFILE_T_SET"},
      {"{$ORVAKFILE_T_SET} {$open", "value {$open"},
      {"\"{$ORVAKFILE_T_SET}\" # {$X\nend}", "\"value\" # "},
      {"no vars {} $", "no vars {} $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // replaceEnvVars edits its argument in place, so it works on a copy of the constant input.
    std::string s = c.in;
    replaceEnvVars(s);
    EXPECT_EQ(s, c.want);
  }
}

// The value "a.com b.com" must split into two keys, which happens because it is inserted before
// the text is cut into tokens; inserted later it would be one key with a space in it.
TEST(Parse, SubstitutesBeforeLexing) {
  ScopedEnv env;
  env.Set("ORVAKFILE_T_SITE", "a.com b.com");
  env.Set("ORVAKFILE_T_UNSET", nullptr);
  auto blocks = Parse("Orvakfile", "{$ORVAKFILE_T_SITE} {\n\troot {$ORVAKFILE_T_UNSET:/srv/www}\n}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  EXPECT_EQ(Describe(*blocks), (std::vector<std::string>{"[a.com b.com]{ (root /srv/www)"}));
}

}  // namespace
}  // namespace orvak::orvakconfig::orvakfile
