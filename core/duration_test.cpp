/*
 * Checks duration parsing and JSON decoding through tables of inputs with their expected results
 * or error messages. The text tests cover units, signs, day conversion, the two ends of the 64-bit
 * range and the length limit; the JSON tests feed raw value text to a Duration and look at the
 * returned error and the count it holds afterwards. Each loop names the failing input in its
 * output.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvak {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2562047h47m16.854775807s is the largest int64_t spelled in hours, so the sum must reach the
// limit exactly. 0.1d is the rounding case: 0.1 times 24 is 2.4000000000000004 in double, and the
// excess lies below a nanosecond and is cut off.
TEST(ParseDuration, Accepts) {
  struct Case {
    std::string text;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"+3m", minutes(3)},
      {"-1.5h", -minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1ns", nanoseconds(1)},
      {"1us", nanoseconds(1000)},
      {"1\u00b5s", nanoseconds(1000)},
      {"1\u03bcs", nanoseconds(1000)},
      {"3ms2us1ns", nanoseconds(3'002'001)},
      {"1.000000001s", nanoseconds(1'000'000'001)},
      {"1.0000000019s", nanoseconds(1'000'000'001)},  // beyond a nanosecond is cut off
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
      // Days become hours first.
      {"1d", hours(24)},
      {"1.5d", hours(36)},
      {"2d12h", hours(60)},
      {"+1d", hours(24)},
      {"-0.5d", -hours(12)},
      {".5d", hours(12)},
      {"1d1d", hours(48)},
      {"1h1d", hours(25)},
      {"0.1d", hours(2) + minutes(24)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT leaves the test here, so the next line does not read a value that is absent.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Messages after the day pass quote the rewritten text, as 1dx becomes 24hx, while failures inside
// it quote only the span before the d. In 1-d the minus counts as a number character, so 1- is
// what gets quoted.
TEST(ParseDuration, Rejects) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"+", "time: invalid duration \"+\""},
      {"5", "time: missing unit in duration \"5\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1 h", "time: unknown unit \" h\" in duration \"1 h\""},
      {"1dx", "time: unknown unit \"hx\" in duration \"24hx\""},
      {"1.5x", "time: unknown unit \"x\" in duration \"1.5x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"1s-1s", "time: unknown unit \"s-\" in duration \"1s-1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"1000000000000d", "time: invalid duration \"24000000000000h\""},
      // The text read as a number of days is named when it is not one.
      {"d", "parsing \"\": invalid syntax"},
      {"hd", "parsing \"h\": invalid syntax"},
      {"1hd", "parsing \"1h\": invalid syntax"},
      {"1..5d", "parsing \"1..5\": invalid syntax"},
      {"1-d", "parsing \"1-\": invalid syntax"},
      {"\x01s", "time: invalid duration \"\\x01s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // The streamed count is evaluated only when the assertion fails, which is when got holds a
    // value.
    ASSERT_FALSE(got) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

TEST(ParseDuration, LengthLimit) {
  // Fraction digits past the nanosecond pad the text without changing it.
  std::string longest = "1." + std::string(1021, '0') + "s";
  ASSERT_EQ(longest.size(), 1024u);
  // All 1021 zeros are read as fraction digits, so the value stays at one second while the text
  // sits exactly on the limit.
  auto got = ParseDuration(longest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, seconds(1));

  auto too_long = ParseDuration("1." + std::string(1022, '0') + "s");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "parsing duration: input string too long");
}

TEST(ParseDuration, DayRewriteNeverUsesExponentForm) {
  // 1e-7 days is 8.64 ms; written as 2.4e-06h it would not parse.
  auto got = ParseDuration("0.0000001d");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->count(), 8'640'000);
  // Large values come out as their shortest digits padded with zeros.
  got = ParseDuration("1" + std::string(300, '0') + "d");
  // The 302-character input passes the length check and stays finite times 24, so the rejection
  // comes from the unit parser.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "time: invalid duration \"24" + std::string(300, '0') + "h\"");
}

TEST(DurationJSON, Unmarshal) {
  struct Case {
    std::string raw;
    int64_t want;
  } cases[] = {
      {"\"90s\"", 90'000'000'000},
      {"\"1h30m\"", 5'400'000'000'000},
      {"5000000000", 5'000'000'000},
      {"-1", -1},
      {"\"1d\"", 86'400'000'000'000},
      {"\"1.5d\"", 129'600'000'000'000},
      {"\"\"5s\"\"", 5'000'000'000},  // every quote at either end goes
      {"null", 0},
      {" 7 ", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    // A nonzero start makes the null case meaningful: if null left the count alone, 123 would
    // remain instead of 0.
    Duration d(123);
    Error err = d.UnmarshalJSON(c.raw);
    EXPECT_FALSE(err) << c.raw << ": " << err.message();
    EXPECT_EQ(d.Nanoseconds(), c.want) << c.raw;
  }
}

TEST(DurationJSON, UnmarshalFailures) {
  struct Case {
    std::string raw;
    std::string message;  // empty: any error
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"\"\"", "time: invalid duration \"\""},
      {"\"5\"", "time: missing unit in duration \"5\""},
      {"1.5", ""},
      {"1e9", ""},
      {"9223372036854775808", ""},
      {"true", ""},
      {"{}", ""},
      {"[]", ""},
      {"01", ""},
      {"5s", ""},
      {"\"5s", ""},
  };
  // These fail at different steps: 5s on the s after a complete number, 01 on the 1 after its
  // leading zero, and {} on its first character.
  for (const auto& c : cases) {
    Duration d;
    Error err = d.UnmarshalJSON(c.raw);
    ASSERT_TRUE(err) << c.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message) << c.raw;
    }
  }
  // A failed string parse stores zero.
  Duration d(5);
  // Starting from 5 shows the write; the default Duration in the loop holds 0 already.
  EXPECT_TRUE(d.UnmarshalJSON("\"1x\""));
  EXPECT_EQ(d.Nanoseconds(), 0);
}

}  // namespace
}  // namespace orvak
