/*
 * Checks the log field filters by building each one directly, setting its public fields and
 * comparing the field or string it returns with an exact expected value. Filters that compile or
 * derive state go through Provision first, while the query and cookie filters are used as soon as
 * their actions are set. Larger behaviours are laid out as tables whose rows pair an input with
 * its result, and each row gets a fresh filter so that no state carries over. Configuration
 * parsing and module registration are not exercised.
 */
#include "modules/logging/filters.h"

#include <gtest/gtest.h>

namespace orvak::modules::logging {
namespace {

// Expects Provision to succeed even for lengths out of range, then dereferences the result, so it
// suits only inputs whose field is kept.
std::string Mask(int v4, int v6, std::string_view in) {
  IPMaskFilter f;
  f.IPv4MaskRaw = v4;
  f.IPv6MaskRaw = v6;
  Context ctx;
  EXPECT_FALSE(f.Provision(ctx));
  return f.Filter(String("ip", std::string(in)))->s;
}

TEST(FiltersTest, IPMask) {
  struct Case {
    int v4, v6;
    std::string in, want;
  };
  // The two lengths act independently: the row with 24 and 0 spoils only IPv6 output. The row with
  // 64 clears the lower four groups, leaving just 2001:db8::.
  const Case cases[] = {
      {24, 32, "1.2.3.4", "1.2.3.0"},
      {24, 32, "1.2.3.4:8080", "1.2.3.0:8080"},
      {24, 32, "[2001:db8:1:2::5]:443", "[2001:db8::]:443"},
      {24, 32, "::ffff:1.2.3.4", "1.2.3.0"},
      {24, 32, "1.2.3.4,5.6.7.8", "1.2.3.0, 5.6.7.0"},
      {24, 32, "gateway, 1.2.3.4", "gateway, 1.2.3.0"},
      {24, 64, "2001:db8:0:0:1:0:0:1", "2001:db8::"},
      {16, 128, "2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},  // the longest zero run is the one shortened
      {0, 32, "1.2.3.4", "<nil>"},
      {33, 32, "1.2.3.4", "<nil>"},
      {24, 0, "2001:db8::1", "<nil>"},
      {24, 32, " 10.0.0.7 ", "10.0.0.0"},
      {24, 32, "fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.v4, c.v6, c.in), c.want) << c.in;
}

TEST(FiltersTest, HashAndStringOrArray) {
  HashFilter h;
  EXPECT_EQ(h.Filter(String("k", "abc"))->s, "ba7816bf");  // SHA-256("abc") begins ba7816bf
  EXPECT_EQ(h.Filter(Int("n", 7))->i, 7);
  auto arr = h.Filter(Strings("h", {"abc", ""}));
  EXPECT_EQ(arr->strings, (std::vector<std::string>{"ba7816bf", "e3b0c442"}));

  ReplaceFilter r;
  r.Value = "x";
  // An object is used to show that replacement does not depend on the original type.
  auto rep = r.Filter(Object("obj", {Int("a", 1)}));
  EXPECT_EQ(rep->type, LogField::Type::kString);
  EXPECT_EQ(rep->key, "obj");
  EXPECT_EQ(rep->s, "x");
  EXPECT_FALSE(DeleteFilter{}.Filter(String("k", "v")).has_value());
  RenameFilter rn;
  rn.Name = "new";
  auto renamed = rn.Filter(Int("old", 3));
  EXPECT_EQ(renamed->key, "new");
  EXPECT_EQ(renamed->i, 3);
}

TEST(FiltersTest, Query) {
  struct Case {
    std::vector<queryFilterAction> actions;
    std::string in, want;
  };
  std::string big = "/p?";
  // The std::string is needed because two char pointers cannot be added. The separator is skipped
  // for the first pair, giving 10001 pairs.
  for (int i = 0; i < 10001; ++i) big += (i ? "&" : "") + std::string("a=1");
  // In the row with x=%zz, the bad escape and the k;v pair are dropped, the empty piece between
  // the two ampersands is skipped, and the bare z gains an equals sign.
  const Case cases[] = {
      {{{"delete", "ref", ""}}, "/p?b=2&a=1&ref=x", "/p?a=1&b=2"},
      {{{"delete", "ref", ""}}, "/p?ref=x", "/p"},
      {{}, "/p?", "/p?"},
      {{{"replace", "a", "z z"}}, "/p?a=1&a=2#frag", "/p?a=z+z&a=z+z#frag"},
      {{{"hash", "a", ""}}, "/p?a=abc&a=", "/p?a=ba7816bf&a=e3b0c442"},
      {{}, "/p?x=%zz&y=a+b&k;v=1&&z", "/p?y=a+b&z="},
      {{{"delete", "a", ""}}, big, "/p"},
      {{{"delete", "a", ""}}, "/p%zz?a=1", "/p%zz?a=1"},  // does not parse: unchanged
      {{{"delete", "absent", ""}}, "/p?b=%2F", "/p?b=%2F"},
  };
  for (const auto& c : cases) {
    QueryFilter f;
    f.Actions = c.actions;
    EXPECT_EQ(f.processQueryString(c.in), c.want) << c.in.substr(0, 40);
  }
  QueryFilter bad;
  bad.Actions = {{"Hash", "a", ""}};
  EXPECT_EQ(bad.Validate().message(), "invalid action type");
}

TEST(FiltersTest, Cookie) {
  struct Case {
    std::vector<cookieFilterAction> actions;
    std::vector<std::string> in, want;
  };
  std::string many;
  // Builds 3001 well-formed cookies; the last table row expects an empty array for them although
  // it has no actions.
  for (int i = 0; i < 3001; ++i) many += fmt::format("c{}=v; ", i);
  // In the third row "bad name" fails for its space and ok fails for the backslash in its value,
  // so only q remains, with its quotes.
  const Case cases[] = {
      {{{"delete", "b", ""}}, {"a=1; b=2", "c=3"}, {"a=1; c=3"}},
      {{{"replace", "a", "x y"}, {"hash", "c", ""}}, {"a=1; c=abc"}, {"a=\"x y\"; c=ba7816bf"}},
      {{}, {"q=\"quoted\"; bad name=1; ok=v\\x"}, {"q=\"quoted\""}},
      {{{"delete", "a", ""}}, {"a=1"}, {}},
      {{}, {many}, {}},
  };
  for (const auto& c : cases) {
    CookieFilter f;
    f.Actions = c.actions;
    auto out = f.Filter(Strings("Cookie", c.in));
    EXPECT_EQ(out->strings, c.want) << c.in[0].substr(0, 40);
  }
  CookieFilter f;
  f.Actions = {{"delete", "a", ""}};
  // The delete action matches this cookie, yet the text survives because the field is a string and
  // not an array.
  EXPECT_EQ(f.Filter(String("Cookie", "a=1"))->s, "a=1");
}

TEST(FiltersTest, Regexp) {
  Context ctx;
  RegexpFilter r;
  r.RawRegexp = "(?P<user>\\w+)@(\\w+)";
  // The named group is also group 1, so the second group is $2, and $$ yields one dollar sign. The
  // text between the matches is copied as it is.
  r.Value = "${user}-at-$2$$";
  ASSERT_FALSE(r.Provision(ctx));
  EXPECT_EQ(r.Filter(String("m", "a@b, c@d"))->s, "a-at-b$, c-at-d$");
  RegexpFilter empty_match;
  empty_match.RawRegexp = "x*";
  empty_match.Value = "-";
  ASSERT_FALSE(empty_match.Provision(ctx));
  // The pattern matches the empty string before each letter and at the end, hence four dashes.
  EXPECT_EQ(empty_match.Filter(String("m", "abc"))->s, "-a-b-c-");

  MultiRegexpFilter m;
  EXPECT_EQ(m.AddOperation("", "x").message(), "regexp pattern cannot be empty");
  EXPECT_FALSE(m.AddOperation(std::string(1000, 'a'), "x"));
  EXPECT_EQ(m.AddOperation(std::string(1001, 'a'), "x").message(),
            "regexp pattern too long: 1001 characters (maximum 1000)");
  // Starts at 1 because the 1000-character pattern already took a slot; 49 more reach the limit of
  // 50.
  for (int i = 1; i < 50; ++i) ASSERT_FALSE(m.AddOperation("b", "c"));
  EXPECT_EQ(m.AddOperation("b", "c").message(), "cannot add operation: maximum 50 operations allowed");
  // Pushing straight into the vector bypasses the check in AddOperation, so Provision has to catch
  // the 51st entry.
  m.Operations.push_back({"z", "", nullptr});
  EXPECT_EQ(m.Provision(ctx).message(), "too many regexp operations: 51 (maximum 50 allowed)");

  MultiRegexpFilter grow;
  grow.Operations = {{"a", "aa", nullptr}, {"b", "B", nullptr}};
  ASSERT_FALSE(grow.Provision(ctx));
  ASSERT_FALSE(grow.Validate());
  EXPECT_EQ(grow.Filter(String("m", "ab"))->s, "aaB");
  // Doubling 600000 letters would give 1200000, so the result is cut to the limit.
  EXPECT_EQ(grow.processString(std::string(600000, 'a')).size(), 1000000u);
  MultiRegexpFilter none;
  EXPECT_EQ(none.Validate().message(), "multi_regexp filter requires at least one operation");
}

}  // namespace
}  // namespace orvak::modules::logging
