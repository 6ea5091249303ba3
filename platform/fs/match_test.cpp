#include <gtest/gtest.h>

#include "platform/fs/fs.h"

namespace orvak::fs {
namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
  bool bad = false;  // the pattern is malformed
};

TEST(MatchTest, Table) {
  const MatchCase cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ba", false},
      {"*x", "xxx", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abe", true},
      {"ab[!c]", "abd", true},
      {"ab[!c]", "abc", false},
      {"[a-cx-z]", "y", true},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a\\\\b", "a\\b", true},
      {"a?b", "a\xE2\x98\xBA" "b", true},  // one character, three bytes
      {"a[^a]b", "a\xE2\x98\xBA" "b", true},
      {"a???b", "a\xE2\x98\xBA" "b", false},
      {"[\xCE\xB1-\xCF\x89]", "\xCE\xBB", true},  // Greek alpha to omega
      // '/' is matched only by a literal slash.
      {"*", "a/b", false},
      {"?", "/", false},
      {"a?b", "a/b", false},
      {"[!a]", "/", false},
      {"a/*", "a/", true},
      {"a/*", "a/b", true},
      {"*/b", "a/b", true},
      {"a\\/b", "a/b", true},
      {"a/", "a", false},
      // Malformed patterns fail whatever the name.
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "x", false, true},
      {"[]", "]", false, true},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[a-b-c]", "a", false, true},
      {"a\\", "a", false, true},
      {"[a\\", "a", false, true},
      {"*x\\", "xxx", false, true},
      {"x*[", "y", false, true},
  };
  for (const MatchCase& c : cases) {
    auto r = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r.has_value()) << c.pattern;
      EXPECT_TRUE(r.error().Is(kBadPattern));
      EXPECT_EQ(r.error().message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error().message();
      EXPECT_EQ(*r, c.match) << c.pattern << " vs " << c.name;
    }
  }
}

TEST(MatchTest, LongNamesStayFast) {
  // Many stars against a long near-miss must not backtrack exponentially.
  const std::string name(10000, 'a');
  auto r = Match("*a*a*a*a*a*a*a*a*b", name);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(BaseNameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"a/b", "b"}, {"a/b/", "b"}, {"/a//", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

}  // namespace
}  // namespace orvak::fs
