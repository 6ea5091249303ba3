#include "platform/json/writer.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::json {
namespace {

TEST(FormatDoubleTest, ShortestFormInTheRightNotation) {
  struct Case {
    double d;
    std::string want;
  };
  const Case cases[] = {
      {3, "3"},
      {-3, "-3"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {12345.678, "12345.678"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {2.5e-8, "2.5e-8"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDouble(c.d), c.want);
  }
  EXPECT_EQ(FormatDouble(std::nan("")), "");
  EXPECT_EQ(FormatDouble(HUGE_VAL), "");

  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  EXPECT_EQ(FormatFloat(16777217.0f), "16777216");
  EXPECT_EQ(FormatFloat(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(FormatFloat(1e-7f), "1e-7");
}

TEST(FormatDoubleTest, ReadsBackToTheSameDouble) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string s = FormatDouble(d);
    auto v = ParseAll(s);
    ASSERT_TRUE(v.has_value()) << s;
    ASSERT_EQ(std::bit_cast<uint64_t>(v->AsNumber()), std::bit_cast<uint64_t>(d)) << s;
    double a = std::fabs(d);
    bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(s.find('e') != std::string::npos, exponent) << s;
  }
}

TEST(QuoteTest, EscapingRules) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<a>&", false, R"("<a>&")"},
      {"back\\slash /", true, R"("back\\slash /")"},
      {std::string("\x01\b\f\n\r\t\x1f", 7), true, R"("\u0001\u0008\u000c\n\r\t\u001f")"},
      {std::string("nul\0", 4), true, R"("nul\u0000")"},
      {"\x7f", true, "\"\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", true, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", false, R"("a\u2028b\u2029")"},
      {"\xff" "a\xe2\x82", true, R"("\ufffda\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in, c.html), c.want);
  }
}

TEST(WriterTest, CommasAndIndentation) {
  WriteOptions opts;
  opts.prefix = ">";
  opts.indent = "  ";
  Writer w(opts);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.Null();
  w.EndObject();
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w.out(),
            "{\n"
            ">  \"a\": [\n"
            ">    -1,\n"
            ">    18446744073709551615,\n"
            ">    {},\n"
            ">    []\n"
            ">  ],\n"
            ">  \"b\": null\n"
            ">}");

  Writer compact;
  compact.BeginArray();
  compact.Bool(true);
  compact.String("x");
  compact.Double(0.5);
  compact.NumberLiteral("1.0e2");
  compact.EndArray();
  EXPECT_EQ(compact.Take(), R"([true,"x",0.5,1.0e2])");
}

TEST(WriterTest, NonFiniteAndMisuseAreErrors) {
  for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Writer w;
    w.BeginArray();
    w.Double(d);
    w.EndArray();
    EXPECT_TRUE(w.error().Is(kUnsupportedValue));
    EXPECT_THAT(w.error().message(), ::testing::StartsWith("json: unsupported value: "));
    EXPECT_EQ(w.out(), "[null]");  // still well-formed
  }
  Writer f;
  f.Float(std::numeric_limits<float>::infinity());
  EXPECT_EQ(f.error().message(), "json: unsupported value: +Inf");

  Writer no_key;
  no_key.BeginObject();
  no_key.Int(1);
  EXPECT_FALSE(no_key.ok());

  Writer two;
  two.Int(1);
  two.Int(2);
  EXPECT_FALSE(two.ok());

  Writer unbalanced;
  unbalanced.BeginArray();
  unbalanced.EndObject();
  EXPECT_FALSE(unbalanced.ok());
}

TEST(EncodeValueTest, SortedMembersLaterDuplicateWins) {
  auto v = ParseAll(R"({"b":1,"a":{"z":[1.0e2,"<"],"y":null},"b":3,"\u00e9":0,"B":-0})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v), R"({"B":-0,"a":{"y":null,"z":[100,"\u003c"]},"b":3,"é":0})");
  WriteOptions no_html;
  no_html.escape_html = false;
  EXPECT_EQ(Encode(*v, no_html), R"({"B":-0,"a":{"y":null,"z":[100,"<"]},"b":3,"é":0})");

  Value built = Value::Object();
  built.Set("n", Value(0.1));
  built.Set("i", Value(42));
  built.Set("s", Value("\xff"));
  EXPECT_EQ(Encode(built), R"({"i":42,"n":0.1,"s":"\ufffd"})");
}

// A parsed number is written by its value, not its literal, so that two
// spellings of one number encode alike; the span still has the literal.
TEST(EncodeValueTest, ParsedNumbersInShortestForm) {
  struct Case {
    std::string src, want;
  };
  const Case cases[] = {
      {"1", "1"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"1e9", "1000000000"},
      {"1.5E+9", "1500000000"},
      {"1.50", "1.5"},
      {"-0.0", "-0"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"9007199254740993", "9007199254740992"},  // beyond a double's integers
      {"18446744073709551615", "18446744073709552000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    auto v = ParseAll(c.src);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(Encode(*v), c.want);
    EXPECT_EQ(v->raw(), c.src);
    Value detached = *v;
    detached.Detach();
    EXPECT_EQ(detached.number_text(), c.want);
  }
  // Integers built in code stay exact.
  EXPECT_EQ(Encode(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(Encode(Value(int64_t{-9007199254740993})), "-9007199254740993");

  // A literal beyond a double's range has no JSON form.
  auto huge = ParseAll("[1e400]");
  ASSERT_TRUE(huge.has_value());
  Writer w;
  Encode(w, *huge);
  EXPECT_TRUE(w.error().Is(kUnsupportedValue));
  EXPECT_EQ(w.error().message(), "json: unsupported value: +Inf");
}

TEST(RelayoutTest, CompactKeepsOrderLiteralsAndStringBytes) {
  const std::string src = " { \"b\" : 1.0E+2 , \"a\":[ ] ,\n\"b\":\"\\u00e9<\xe2\x80\xa8\" , \"\\u0041\" : {} } ";
  std::string out = "prefix:";
  ASSERT_TRUE(Compact(src, out).ok());
  EXPECT_EQ(out, "prefix:{\"b\":1.0E+2,\"a\":[],\"b\":\"\\u00e9\\u003c\\u2028\",\"\\u0041\":{}}");

  std::string plain;
  ASSERT_TRUE(Compact(src, plain, false).ok());
  EXPECT_EQ(plain, "{\"b\":1.0E+2,\"a\":[],\"b\":\"\\u00e9<\xe2\x80\xa8\",\"\\u0041\":{}}");

  std::string kept = "keep";
  Error err = Compact(R"({"a":1,})", kept);
  EXPECT_TRUE(err.Is(kSyntaxError));
  EXPECT_EQ(err.As<SyntaxError>()->offset, 8);
  EXPECT_EQ(kept, "keep");
  err = Compact("[1] 2", kept);
  EXPECT_EQ(err.message(), "invalid character '2' after top-level value");
  EXPECT_TRUE(Compact("", kept).Is(kEOF));
  EXPECT_TRUE(Compact("[", kept).Is(kUnexpectedEOF));
}

TEST(RelayoutTest, Indent) {
  std::string out;
  ASSERT_TRUE(Indent(R"({"a":[1,{}],"b":[],"c":{"d":"<x>"}})", out, "", "\t").ok());
  EXPECT_EQ(out, "{\n\t\"a\": [\n\t\t1,\n\t\t{}\n\t],\n\t\"b\": [],\n\t\"c\": {\n\t\t\"d\": \"<x>\"\n\t}\n}");

  std::string bare;
  ASSERT_TRUE(Indent("[1,2]", bare, "", "").ok());
  EXPECT_EQ(bare, "[\n1,\n2\n]");
}

TEST(WriterTest, RawIsCheckedCompactedAndIndented) {
  WriteOptions opts;
  opts.indent = " ";
  Writer w(opts);
  w.BeginObject();
  w.Key("raw");
  w.Raw(" {\"x\" : [1, \"<\"] } ");
  w.Key("next");
  w.Bool(false);
  w.EndObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.out(), "{\n \"raw\": {\n  \"x\": [\n   1,\n   \"\\u003c\"\n  ]\n },\n \"next\": false\n}");

  Writer bad;
  bad.BeginArray();
  bad.Int(1);
  bad.Raw("[1, {\"a\" 2}]");
  bad.EndArray();
  EXPECT_TRUE(bad.error().Is(kSyntaxError));
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("invalid character '2' after object key"));
  EXPECT_EQ(bad.out(), "[1,null]");  // the bad value rolled back whole

  Writer empty;
  empty.Raw("");
  EXPECT_TRUE(empty.error().Is(kEOF));
}

}  // namespace
}  // namespace orvak::json
