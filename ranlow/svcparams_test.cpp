#include "ranlow/svcparams.h"

#include <string>

#include <gtest/gtest.h>

namespace orvak::ranlow {
namespace {

using Values = std::vector<std::string>;

TEST(SvcParamsTest, Parse) {
  struct Case {
    std::string in;
    SvcParams want;
  } cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"alpn=h2,h3 no-default-alpn port=8443",
       {{"alpn", Values{"h2", "h3"}}, {"no-default-alpn", Values{}}, {"port", Values{"8443"}}}},
      {"mandatory=alpn,port alpn=h2 port=443",
       {{"mandatory", Values{"alpn", "port"}}, {"alpn", Values{"h2"}}, {"port", Values{"443"}}}},
      {"ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1,::ffff:192.0.2.1",
       {{"ipv4hint", Values{"192.0.2.1", "192.0.2.2"}}, {"ipv6hint", Values{"2001:db8::1", "::ffff:192.0.2.1"}}}},
      // Base64 with "=" padding: only the first "=" ends the key.
      {"ech=AEj+DQBEAQAgACB/a==", {{"ech", Values{"AEj+DQBEAQAgACB/a=="}}}},
      {"key65333=ex1 key667=\"hello world\"", {{"key65333", Values{"ex1"}}, {"key667", Values{"hello world"}}}},
      // A flag, then a quoted value holding a blank.
      {"no-default-alpn alpn=\"h2 h3\"", {{"no-default-alpn", Values{}}, {"alpn", Values{"h2 h3"}}}},
      {"alpn=\"h2,h3\" port=\"8443\"", {{"alpn", Values{"h2", "h3"}}, {"port", Values{"8443"}}}},
      // Keys with a value are lower-cased; flags are kept as written.
      {"ALPN=h2 No-Default-ALPN", {{"alpn", Values{"h2"}}, {"No-Default-ALPN", Values{}}}},
      // Escapes: decimal, an escaped backslash, an escaped quote in a quoted
      // value, and an escaped comma, which still splits.
      {"k=\\065\\066C", {{"k", Values{"ABC"}}}},
      {"k=\\255", {{"k", Values{"\xc3\xbf"}}}},
      {"k=a\\\\b", {{"k", Values{"a\\b"}}}},
      {"k=\"a\\\"b c\"", {{"k", Values{"a\"b c"}}}},
      {"alpn=h2\\,h3", {{"alpn", Values{"h2", "h3"}}}},
      {"alpn=h2,,h3,", {{"alpn", Values{"h2", "", "h3", ""}}}},
      // A later key replaces an earlier one; empty values store nothing.
      {"alpn=h2 alpn=h3", {{"alpn", Values{"h3"}}}},
      {"a= b=\"\" c", {{"c", Values{}}}},
      // Two separators in a row give the empty key.
      {"alpn=h2\t\tport=1", {{"alpn", Values{"h2"}}, {"", Values{}}, {"port", Values{"1"}}}},
      // No closing quote: the rest is read again as keys.
      {"a=\"b c", {{"b", Values{}}, {"c", Values{}}}},
  };
  for (const Case& c : cases) {
    auto got = ParseSvcParams(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(SvcParamsTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"alpn=h\"2", "illegal DQUOTE at position 6"},
      {"  port=1 alpn=h2\"", "illegal DQUOTE at position 14"},
      {"k=a(b", "illegal character in value \"a(b\" at position 1: ("},
      {"k=\"x)\"", "illegal character in value \"x)\" at position 1: )"},
      {"k=a\\;", "illegal character in value \"a\\\\;\" at position 2: ;"},
      {"k=\\06", "value ends with incomplete escape sequence: 06"},
      {"k=ab\\12", "value ends with incomplete escape sequence: 12"},
      {"k=\\256", "invalid decimal octet in escape sequence: 256 (256)"},
      {"k=\\999", "invalid decimal octet in escape sequence: 999 (999)"},
      {"k=\\0a5", "parsing \"0a5\": invalid syntax"},
      {std::string(4097, 'a'), "input too long: 4097"},
  };
  for (const Case& c : cases) {
    auto got = ParseSvcParams(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
  // The limit applies to the trimmed text.
  EXPECT_TRUE(ParseSvcParams("  " + std::string(4096, 'a') + "\n").has_value());
}

TEST(SvcParamsTest, String) {
  struct Case {
    SvcParams in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"alpn", Values{"h2", "h3"}}}, "alpn=h2,h3"},
      {{{"no-default-alpn", Values{}}}, "no-default-alpn"},
      {{{"k", Values{"", ""}}}, "k"},
      {{{"k", Values{"", "x"}}}, "k=,x"},
      {{{"k", Values{"a b", "c"}}}, "k=\"a b,c\""},
      {{{"k", Values{"a\"b"}}}, "k=\"a\\\"b\""},
      {{{"k", Values{"a,b"}}}, "k=a\\,b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.String(), c.want);

  const SvcParams two{{"alpn", Values{"h2"}}, {"port", Values{"443"}}};
  const std::string text = two.String();
  EXPECT_TRUE(text == "alpn=h2 port=443" || text == "port=443 alpn=h2") << text;
}

TEST(SvcParamsTest, PrintedParamsReadBack) {
  const SvcParams cases[] = {
      {{"mandatory", Values{"alpn", "ipv4hint"}},
       {"alpn", Values{"h2", "h3"}},
       {"no-default-alpn", Values{}},
       {"port", Values{"8443"}},
       {"ipv4hint", Values{"192.0.2.1", "192.0.2.2"}},
       {"ech", Values{"AEj+DQBEAQAgACB/a=="}},
       {"ipv6hint", Values{"2001:db8::1"}},
       {"key65333", Values{"ex1"}}},
      {{"k", Values{"a b"}}, {"flag", Values{}}},
      {{"k", Values{"say \"hi\" now"}}},
  };
  for (const SvcParams& p : cases) {
    auto back = ParseSvcParams(p.String());
    ASSERT_TRUE(back.has_value()) << p.String() << ": " << back.error();
    EXPECT_EQ(*back, p) << p.String();
  }
  // An escaped comma is printed but splits again when read.
  auto split = ParseSvcParams(SvcParams{{"alpn", Values{"h2,h3"}}}.String());
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ((*split)["alpn"], (Values{"h2", "h3"}));
}

}  // namespace
}  // namespace orvak::ranlow
