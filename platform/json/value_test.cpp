/*
 * Checks the JSON parser and the value tree it builds: error texts and offsets, string decoding,
 * number literals, nesting limits, source spans, editing and memory cost. Tables of inputs go
 * through Parse, which stops after the first value and can report where it ended, or through
 * ParseAll, which also rejects leftovers other than whitespace. Raw spans are views into the
 * caller's text, so a test that reads them has to keep the source string alive until its last
 * check.
 */
#include "platform/json/value.h"

#include <malloc.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/writer.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orvak::json {
namespace {

// Heap bytes in use by this process (its tests run on one thread).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer replaces the malloc that mallinfo2 reports on, so under it the figure has to
  // come from the sanitizer's own allocator.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

using ::testing::ElementsAre;

struct SyntaxCase {
  std::string src;
  // Empty marks input that must parse; the loop then skips the error checks.
  std::string message;
  // Counts the bytes up to and including the offending one, so it is the index plus one: in `{"a"
  // 1}` the 1 is at index 5 and the offset is 6.
  int64_t offset;
};

TEST(ParseTest, SyntaxErrorsGiveTextAndOffset) {
  // Messages name a single byte, not a character. For the input C3 A9 the first byte is shown as
  // code point U+00C3, which takes the two bytes C3 83 in the expected text.
  const SyntaxCase cases[] = {
      {R"({"admin": x})", "invalid character 'x' looking for beginning of value", 11},
      {R"({"admin":})", "invalid character '}' looking for beginning of value", 10},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 8},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {R"({,})", "invalid character ',' looking for beginning of object key string", 2},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string", 2},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"[01]", "invalid character '1' after array element", 3},
      {"[1x]", "invalid character 'x' after array element", 3},
      {"[-]", "invalid character ']' in numeric literal", 3},
      {"-a", "invalid character 'a' in numeric literal", 2},
      {"[1.]", "invalid character ']' after decimal point in numeric literal", 4},
      {"[1.e5]", "invalid character 'e' after decimal point in numeric literal", 4},
      {"[1e]", "invalid character ']' in exponent of numeric literal", 4},
      {"[1e+]", "invalid character ']' in exponent of numeric literal", 5},
      {"[.5]", "invalid character '.' looking for beginning of value", 2},
      {"[+1]", "invalid character '+' looking for beginning of value", 2},
      {"[NaN]", "invalid character 'N' looking for beginning of value", 2},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 4},
      {"nil", "invalid character 'i' in literal null (expecting 'u')", 2},
      {"[fals]", "invalid character ']' in literal false (expecting 'e')", 6},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 3},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 3},
      {std::string("\"\x01\""), "invalid character '\\x01' in string literal", 2},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"// comment\n{}", "invalid character '/' looking for beginning of value", 1},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {"  \"a\" ", "", 0},  // valid: a control row for the table's own plumbing
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value", 1},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value", 1},
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.src);
    auto v = Parse(c.src);
    if (c.message.empty()) {
      EXPECT_TRUE(v.has_value());
      continue;
    }
    // Must be an ASSERT: the lines below read the error, which a successful parse does not have.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_TRUE(v.error().Is(kSyntaxError));
    const SyntaxError* se = v.error().As<SyntaxError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->offset, c.offset);
  }
}

// Blank input and input cut off inside a value are separate kinds, so a caller can tell "nothing
// there" from "broken off". Neither carries a SyntaxError, hence there is no offset to read.
TEST(ParseTest, EndOfInputKinds) {
  for (std::string src : {"", " ", " \t\r\n "}) {
    auto v = Parse(src);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "EOF");
    EXPECT_TRUE(v.error().Is(kEOF));
    EXPECT_EQ(v.error().As<SyntaxError>(), nullptr);
  }
  // Numbers can be cut short too: `-`, `1.` and `1e` still need a digit, so they count as
  // unfinished values and not as bad characters.
  for (std::string src : {"{", " {\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "[", "[1,", "\"abc", "\"\\",
                          "\"\\u12", "-", "1.", "1e", "1e-", "tru", "n", "[[]"}) {
    SCOPED_TRACE(src);
    auto v = Parse(src);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "unexpected EOF");
    EXPECT_TRUE(v.error().Is(kUnexpectedEOF));
    EXPECT_EQ(v.error().As<SyntaxError>(), nullptr);
  }
}

TEST(ParseTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string src;
    // Index just past the value. Leading whitespace counts and trailing bytes do not: one space
    // plus the seven bytes of `{"a":1}` give 8.
    size_t end;
  };
  for (const Case& c : {Case{"1 x", 1}, Case{"01", 1}, Case{" {\"a\":1}garbage", 8}, Case{"nullx", 4},
                        Case{"[] []", 2}, Case{"\"s\"}", 3}, Case{"-0.5e3,", 6}}) {
    SCOPED_TRACE(c.src);
    size_t end = 0;
    auto v = Parse(c.src, &end);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(end, c.end);
  }

  // Parse took the same text as the value 0 with end 1. ParseAll refuses the leftover digit at
  // index 1 and reports it as offset 2.
  auto all = ParseAll("01");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "invalid character '1' after top-level value");
  EXPECT_EQ(all.error().As<SyntaxError>()->offset, 2);
  all = ParseAll("{} x");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "invalid character 'x' after top-level value");
  EXPECT_EQ(all.error().As<SyntaxError>()->offset, 4);
  EXPECT_TRUE(ParseAll(" [1] \n\t").has_value());
  EXPECT_TRUE(ParseAll("").error().Is(kEOF));
}

std::string DecodedString(const std::string& src) {
  auto v = ParseAll(src);
  // Folding the error into the result lets a table row that fails to parse show its message in the
  // comparison, and avoids reading a value that is not there.
  if (!v) return "error: " + v.error().message();
  return v->AsString();
}

TEST(ParseTest, StringEscapesSurrogatesAndInvalidUTF8) {
  struct Case {
    std::string src;
    std::string want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", fffd},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {"\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\x7f\"", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\x7f"},
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xe2\x82" "a\"", fffd + fffd + "a"},        // truncated sequence: one per byte
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},       // an encoded surrogate
      {"\"\xc0\x80\"", fffd + fffd},                  // overlong NUL
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\xff\\n\"", fffd + "\n"},                   // escapes and bad bytes together
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(DecodedString(c.src), c.want);
  }
}

TEST(ParseTest, NumbersKeepTheirLiteral) {
  struct Case {
    std::string src;
    double want;
  };
  // Literals beyond the range of a double are not errors: 1e400 reads as infinity and 1e-400 as
  // zero, while number_text still returns the source spelling.
  for (const Case& c : {Case{"0", 0}, Case{"-0", -0.0}, Case{"1.5e10", 1.5e10}, Case{"1E-2", 0.01},
                        Case{"-1.0e+2", -100}, Case{"123456789012345678901234567890", 1.2345678901234568e29},
                        Case{"1e400", HUGE_VAL}, Case{"-1e400", -HUGE_VAL}, Case{"1e-400", 0}}) {
    SCOPED_TRACE(c.src);
    auto v = ParseAll(c.src);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_EQ(v->kind(), Kind::kNumber);
    EXPECT_EQ(v->number_text(), c.src);
    EXPECT_EQ(v->AsNumber(), c.want);
  }
  // The comparison above cannot see the sign, because -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(ParseAll("-0")->AsNumber()));
}

TEST(ParseTest, NestingDepthLimit) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto deepest = ParseAll(ok);
  ASSERT_TRUE(deepest.has_value());
  // Copying, encoding and dropping such a value must not use the call stack
  // per level.
  Value copy = *deepest;
  copy.Detach();
  EXPECT_EQ(Encode(copy), ok);

  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(kSyntaxError));
  EXPECT_THAT(v.error().message(), ::testing::HasSubstr("exceeded max depth"));
  // The bracket that opens level 10001 has index 10000, so its offset is 10001.
  EXPECT_EQ(v.error().As<SyntaxError>()->offset, 10001);

  // These objects are left unclosed on purpose: a syntax error instead of an unexpected end of
  // input shows that the depth limit strikes before the text runs out.
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  EXPECT_TRUE(Parse(objects).error().Is(kSyntaxError));
}

TEST(ParseTest, RawSpansAndOffsetsAreByteExact) {
  const std::string src = "  { \"a\" : [ 1 , {\"b\" :\n  true } ] ,\t\"c\":\"x\\u0041\" , \"n\":-0.0e0}  ";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  // Subtracting the pointers is valid just because raw() points into src itself; spans of a copied
  // text would not give offsets.
  auto offset = [&](const Value& x) { return static_cast<size_t>(x.raw().data() - src.data()); };
  EXPECT_EQ(offset(*v), 2u);
  // Two spaces at either end lie outside the value, hence the 4.
  EXPECT_EQ(v->raw(), src.substr(2, src.size() - 4));

  const Value* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->raw(), "[ 1 , {\"b\" :\n  true } ]");
  EXPECT_EQ(offset(*a), src.find('['));
  EXPECT_EQ(a->array()[0].raw(), "1");
  EXPECT_EQ(a->array()[1].raw(), "{\"b\" :\n  true }");
  EXPECT_EQ(a->array()[1].object()[0].second.raw(), "true");
  // raw() keeps the quotes and the escape, while AsString gives the decoded text.
  EXPECT_EQ(v->Find("c")->raw(), "\"x\\u0041\"");
  EXPECT_EQ(v->Find("c")->AsString(), "xA");
  EXPECT_EQ(v->Find("n")->raw(), "-0.0e0");
  EXPECT_EQ(offset(*v->Find("n")), src.find("-0.0e0"));
}

TEST(ValueTest, ObjectsKeepOrderAndDuplicates) {
  auto v = ParseAll(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->object().size(), 3u);
  EXPECT_EQ(v->object()[0].first, "b");
  EXPECT_EQ(v->object()[1].first, "a");
  EXPECT_EQ(v->Find("b")->number_text(), "3");
  EXPECT_EQ(v->Find("B"), nullptr);

  // Set replaces the member that Find returns, the last of the duplicates, and leaves the earlier
  // one at index 0 alone. Erase below removes both.
  v->Set("b", Value("x"));
  EXPECT_EQ(v->object()[0].second.number_text(), "1");
  EXPECT_EQ(v->object()[2].second.AsString(), "x");

  v->Set("c", Value(true));
  EXPECT_EQ(v->object().back().first, "c");
  EXPECT_EQ(v->Erase("b"), 2u);
  std::vector<std::string> keys;
  for (const auto& m : v->object()) keys.push_back(m.first);
  EXPECT_THAT(keys, ElementsAre("a", "c"));

  // Set turns a default-constructed value into an object, whereas Erase on a number changes
  // nothing and returns 0.
  Value fresh;
  fresh.Set("k", Value(nullptr));
  EXPECT_TRUE(fresh.is_object());
  EXPECT_EQ(Value(5).Erase("k"), 0u);
}

TEST(ValueTest, ValuesBuiltInCode) {
  EXPECT_EQ(Value(5).number_text(), "5");
  EXPECT_EQ(Value(-7).number_text(), "-7");
  EXPECT_EQ(Value(uint64_t{18446744073709551615u}).number_text(), "18446744073709551615");
  // Written as a subtraction because 9223372036854775808 does not fit in int64_t, and the minus
  // sign is applied only after the literal is read.
  EXPECT_EQ(Value(int64_t{-9223372036854775807 - 1}).number_text(), "-9223372036854775808");
  EXPECT_EQ(Value(0.1).number_text(), "0.1");
  EXPECT_EQ(Value(1e21).number_text(), "1e+21");
  EXPECT_TRUE(Value(std::nan("")).number_text().empty());
  EXPECT_EQ(Value("s").kind(), Kind::kString);
  EXPECT_EQ(Value(std::string_view("s")).AsString(), "s");
  EXPECT_EQ(Value(false).kind(), Kind::kBool);
  EXPECT_TRUE(Value(nullptr).is_null());
  EXPECT_TRUE(Value::Array().array().empty());
  EXPECT_TRUE(Value::Object().is_object());
  EXPECT_TRUE(Value(1).raw().empty());
  // Accessors of another kind are empty rather than failing.
  EXPECT_EQ(Value("x").AsNumber(), 0);
  EXPECT_FALSE(Value(1).AsBool());
  EXPECT_TRUE(Value(1).AsString().empty());
  const Value one(1);
  EXPECT_TRUE(one.object().empty());
  EXPECT_TRUE(one.array().empty());
}

// The admin API holds whole configurations as trees: a parsed value must
// cost a small multiple of its text, however many small members it has.
TEST(ValueTest, ParsedConfigurationStaysSmall) {
  std::string src = R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i) src += ',';
    // Doubled braces print as one in fmt. A route holds many short strings, small arrays and small
    // objects, the shapes where a per-value overhead weighs most against the text.
    src += fmt::format(
        R"({{"@id":"route{0}","match":[{{"host":["site{0}.example.com"],"path":["/api/*","/v{1}/items"]}}],)"
        R"("handle":[{{"handler":"vars","upstream":"10.0.{2}.{1}:8080","try_duration":5000000000,"weights":[1,2.5]}},)"
        R"({{"handler":"static_response","status_code":200,"headers":{{"Cache-Control":["max-age=3600"]}},)"
        R"("body":"route {0}\n"}}],"terminal":true}})",
        i, i % 7, i % 250);
  }
  // Closes the routes array, then srv0, servers, http, apps and the root object.
  src += "]}}}}}";
  // Taken after src is complete, so the text's own buffer is not charged to the tree. The tree
  // must still be alive at the second reading.
  const size_t before = HeapInUse();
  auto v = ParseAll(src);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const double per_byte = static_cast<double>(HeapInUse() - before) / static_cast<double>(src.size());
  EXPECT_LT(per_byte, 7.0) << src.size() << " bytes of text";
  EXPECT_EQ(v->Find("apps")->Find("http")->Find("servers")->Find("srv0")->Find("routes")->array().size(), 5000u);
}

TEST(ValueTest, DetachDropsSpansEverywhere) {
  std::string src = R"({"a":[{"b":1}]})";
  auto v = ParseAll(src);
  ASSERT_TRUE(v.has_value());
  Value copy = *v;
  // Detach works on the copy alone: its spans vanish down to the innermost number, which still
  // knows its text, and the original keeps its spans.
  copy.Detach();
  EXPECT_TRUE(copy.raw().empty());
  EXPECT_TRUE(copy.Find("a")->array()[0].Find("b")->raw().empty());
  EXPECT_EQ(copy.Find("a")->array()[0].Find("b")->number_text(), "1");
  EXPECT_FALSE(v->raw().empty());
}

}  // namespace
}  // namespace orvak::json
