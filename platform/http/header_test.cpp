/*
 * Exercises name canonicalisation, the multimap operations, token lists and the validity checks
 * through the public interface. The tests that care about order flatten a Header into "name=value"
 * strings, so one comparison covers the stored spelling, the value and the position. Each test
 * builds its own data and depends on no other.
 */
#include "platform/http/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::http {
namespace {

using ::testing::ElementsAre;

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"etag", "Etag"},
      {"-a", "-A"},
      {"a-", "A-"},
      {"a--b", "A--B"},
      {"x_y", "X_y"},
      {"", ""},
      {"Content-Type", "Content-Type"},
      {"Content-type", "Content-Type"},
      {"Content-TYPE", "Content-Type"},
      {"Content-type x", "Content-type x"},
      // Not a token: left as it is, so odd keys keep their spelling.
      {"foo bar", "foo bar"},
      {"Trailer:x-sum", "Trailer:x-sum"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // The rows reach both loops: "Trailer:x-sum" is given up at its colon in the first scan, while
  // "foo bar" fails in the second, after its 'f' was already raised in the copy. The input is
  // printed on failure to identify the row.
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderTest, MultimapOperationsKeepInsertionOrder) {
  Header h;
  h.Add("accept", "a/b");
  h.Add("x-one", "1");
  h.Add("ACCEPT", "c/d");
  h.Add("X-Two", "2");
  EXPECT_EQ(h.Get("Accept"), "a/b");
  EXPECT_THAT(h.Values("accept"), ElementsAre("a/b", "c/d"));
  EXPECT_TRUE(h.Has("x-ONE"));
  EXPECT_FALSE(h.Has("x-three"));
  EXPECT_EQ(h.Get("missing"), "");

  // Set replaces every value and keeps the place of the first one.
  h.Set("accept", "e/f");
  std::vector<std::string> order;
  for (const auto& f : h) order.push_back(f.name + "=" + f.value);
  EXPECT_THAT(order, ElementsAre("Accept=e/f", "X-One=1", "X-Two=2"));

  // Removes the middle field through another spelling; Set then finds no "new-field" and appends
  // it in canonical form at the end.
  h.Del("X-ONE");
  h.Set("new-field", "n");
  order.clear();
  for (const auto& f : h) order.push_back(f.name + "=" + f.value);
  EXPECT_THAT(order, ElementsAre("Accept=e/f", "X-Two=2", "New-Field=n"));

  Header c = h.Clone();
  // The clone owns its strings, so changing it must leave `h` as it was.
  c.Set("Accept", "changed");
  EXPECT_EQ(h.Get("Accept"), "e/f");
  EXPECT_EQ(c.Get("Accept"), "changed");
}

TEST(HeaderTest, AddCanonicalAppendsAsGivenInEveryForm) {
  Header h;
  const std::string long_value(100, 'v');  // beyond the small-string buffer: moved, not copied
  std::string moved = long_value;
  const std::string_view name = "X-View";
  const std::string owned_name = "X-Owned", owned_value = "o";
  // The argument types pick the overload: a literal name takes the array template, a string_view
  // name with an rvalue value the in-place form, and two lvalue strings the form that takes both
  // by value.
  h.AddCanonical("X-Literal", "l");
  h.AddCanonical(name, std::move(moved));
  h.AddCanonical(owned_name, owned_value);
  h.AddCanonical("X-Literal", std::string("m"));
  h.AddCanonical("x-lower", "");  // the name is taken as it is, never canonicalised
  std::vector<std::string> order;
  for (const auto& f : h) order.push_back(f.name + "=" + f.value);
  EXPECT_THAT(order, ElementsAre("X-Literal=l", "X-View=" + long_value, "X-Owned=o", "X-Literal=m", "x-lower="));
  EXPECT_THAT(h.Values("X-Literal"), ElementsAre("l", "m"));
  EXPECT_EQ(h.Len(), 5u);
}

TEST(HeaderTest, TokenLists) {
  Header h;
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("Connection", " close ");
  EXPECT_TRUE(HeaderValuesContainToken(h, "connection", "upgrade"));
  EXPECT_TRUE(HeaderValuesContainToken(h, "connection", "close"));
  // Elements are compared whole, so "keep" does not match "keep-alive".
  EXPECT_FALSE(HeaderValuesContainToken(h, "connection", "keep"));
  EXPECT_FALSE(HeaderValuesContainToken(h, "upgrade", "close"));
}

TEST(HeaderTest, FieldValidity) {
  EXPECT_TRUE(ValidHeaderFieldName("X-Custom_1"));
  EXPECT_FALSE(ValidHeaderFieldName(""));
  EXPECT_FALSE(ValidHeaderFieldName("a b"));
  EXPECT_FALSE(ValidHeaderFieldName("a:b"));
  EXPECT_TRUE(ValidHeaderFieldValue("text/html; q=0.9"));
  // A line break inside a value would end the field line early on the wire.
  EXPECT_FALSE(ValidHeaderFieldValue("a\r\nX-Injected: 1"));
}

}  // namespace
}  // namespace orvak::http
