/*
 * Checks the JSON and console encoders, time layouts and duration text by comparing whole output
 * lines with literal strings, so a change in element order, spacing or escaping fails a test.
 * Entry() builds an entry stamped with the fixed moment kT, a test adjusts it, and Encode()
 * returns what a single EncodeEntry call writes. Expected times are in UTC except in the local
 * zone test, where ScopedTZ sets the process's zone until the scope ends. Settings are edited
 * before an encoder is built from them, so tests that try several variants build a new encoder for
 * each.
 */
#include "core/log_encoder.h"

#include <time.h>

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "platform/json/value.h"

namespace orvak {
namespace {

using namespace std::chrono;

// 2024-05-17 13:04:05.042123456 UTC, a Friday, day 138 of the year.
const system_clock::time_point kT{duration_cast<system_clock::duration>(nanoseconds(1715951045042123456))};

// Caller and stack keep their defaults, so those elements stay out of the output until a test sets
// them.
LogEntry Entry(Level level, std::string_view name, std::string_view msg) {
  LogEntry e;
  e.level = level;
  e.time = kT;
  e.logger_name = name;
  e.message = msg;
  return e;
}

std::string Encode(const LogEncoder& enc, const LogEntry& e, const std::vector<LogField>& fields = {}) {
  std::string out;
  enc.EncodeEntry(e, fields, out);
  return out;
}

// Layout() leaves local false, so the expected console times don't depend on the machine's zone.
LogEncoderSettings ConsoleSettings() {
  LogEncoderSettings s;
  s.time = TimeFormat::Layout(kLayoutWallMilli);
  s.level = LevelFormat::kColor;
  return s;
}

// Sets TZ for one scope.
class ScopedTZ {
 public:
  // The C library keeps its own copy of the zone, so tzset() has to run after TZ changes for local
  // times to follow it.
  explicit ScopedTZ(const char* tz) : env_(std::make_unique<testing_env::ScopedEnv>()) {
    env_->Set("TZ", tz);
    ::tzset();
  }
  // The override must end before tzset() reads TZ again. Left to normal member destruction, env_
  // would go only after this body, and later tests would keep the old zone.
  ~ScopedTZ() {
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<testing_env::ScopedEnv> env_;
};

TEST(JSONEncoder, DefaultLine) {
  auto enc = NewJSONEncoder(LogEncoderSettings::Production());
  // Doubles of this size lie about 2.4e-7 apart, so the nanoseconds .042123456 come out as
  // .0421236, the shortest text that reads back as the same double.
  EXPECT_EQ(Encode(*enc, Entry(Level::kInfo, "a.b", "hello")),
            "{\"level\":\"info\",\"ts\":1715951045.0421236,\"logger\":\"a.b\",\"msg\":\"hello\"}\n");
  // No name, no logger member; no time, no ts member.
  LogEntry e = Entry(Level::kWarn, "", "x");
  // A default time point is the clock's epoch, and the encoder takes it as no time set.
  e.time = {};
  EXPECT_EQ(Encode(*enc, e), "{\"level\":\"warn\",\"msg\":\"x\"}\n");
}

TEST(JSONEncoder, FieldKinds) {
  auto enc = NewJSONEncoder(LogEncoderSettings::Production());
  const double inf = std::numeric_limits<double>::infinity();
  // The two RawJSON fields take different paths: valid text is embedded with its whitespace
  // removed, while text that doesn't parse is written as an ordinary string. The duration and time
  // fields follow the encoder's own settings, here float seconds.
  const std::string line =
      Encode(*enc, Entry(Level::kError, "", "m"),
             {String("s", "v"), Int("i", -3), Uint("u", 18446744073709551615u), Float("f", 1.5), Float("big", 1e21),
              Float("nan", std::nan("")), Float("inf", inf), Float("ninf", -inf), Bool("b", true),
              ErrorField(Errorf("boom")), DurationField("d", milliseconds(1500)), TimeField("t", kT),
              Strings("ss", {"a", "b"}), RawJSON("raw", " { \"a\" : [1, 2] } "), RawJSON("notjson", "{oops"),
              Object("req", {String("method", "GET"), Object("h", {Strings("Accept", {"*/*"})})})});
  EXPECT_EQ(line,
            "{\"level\":\"error\",\"ts\":1715951045.0421236,\"msg\":\"m\",\"s\":\"v\",\"i\":-3,"
            "\"u\":18446744073709551615,\"f\":1.5,\"big\":1000000000000000000000,\"nan\":\"NaN\",\"inf\":\"+Inf\","
            "\"ninf\":\"-Inf\",\"b\":true,\"error\":\"boom\",\"d\":1.5,\"t\":1715951045.0421236,"
            "\"ss\":[\"a\",\"b\"],\"raw\":{\"a\":[1,2]},\"notjson\":\"{oops\","
            "\"req\":{\"method\":\"GET\",\"h\":{\"Accept\":[\"*/*\"]}}}\n");
  EXPECT_TRUE(json::ParseAll(line).has_value());
}

TEST(JSONEncoder, EveryStringStaysValidJSON) {
  auto enc = NewJSONEncoder(LogEncoderSettings::Production());
  const std::string nasty[] = {
      "quote \" backslash \\ slash /",
      "new\nline\rtab\t",
      std::string("nul \0 and \x01\x1f", 12),
      "\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x91\x8b",  // é, U+2028, an emoji
      "\x7f del",
  };
  // The explicit length 12 in the third string keeps its NUL byte; built from the bare literal,
  // the string would stop after "nul ".
  for (const std::string& s : nasty) {
    // Using s as logger name, message, field key and field value sends it through each place where
    // text is escaped.
    const std::string line = Encode(*enc, Entry(Level::kInfo, s, s), {String(s, s)});
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per entry";
    auto v = json::ParseAll(line);
    ASSERT_TRUE(v.has_value()) << line;
    EXPECT_EQ(v->Find("msg")->AsString(), s);
    EXPECT_EQ(v->Find("logger")->AsString(), s);
    ASSERT_NE(v->Find(s), nullptr);
    EXPECT_EQ(v->Find(s)->AsString(), s);
  }
  // Bytes that are not UTF-8 become U+FFFD instead of breaking the line.
  const std::string line = Encode(*enc, Entry(Level::kInfo, "", "bad \xff\xc3( \xed\xa0\x80 end"));
  auto v = json::ParseAll(line);
  ASSERT_TRUE(v.has_value()) << line;
  // Each bad byte gets its own U+FFFD: one for ff, one for c3, whose follower "(" survives, and
  // three for ed a0 80, an encoded surrogate that UTF-8 forbids.
  EXPECT_EQ(v->Find("msg")->AsString(), "bad \xef\xbf\xbd\xef\xbf\xbd( \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd end");
}

TEST(JSONEncoder, BoundFieldsNamespacesCallerAndStack) {
  auto base = NewJSONEncoder(LogEncoderSettings::Production());
  auto bound = base->Clone();
  // A namespace stays open across calls: b from the next AddFields and c from the entry both land
  // inside "ns". The encoder closes open namespaces before the stack trace, which therefore sits
  // at the top level.
  bound->AddFields({String("a", "1"), Namespace("ns")});
  bound->AddFields({Int("b", 2)});
  LogEntry e = Entry(Level::kError, "n", "m");
  e.caller = LogCaller{"/work/main/core/orvak.cpp", 42};
  e.stack = "f\n\tg";
  EXPECT_EQ(Encode(*bound, e, {Int("c", 3), Namespace("inner"), Bool("d", false)}),
            "{\"level\":\"error\",\"ts\":1715951045.0421236,\"logger\":\"n\",\"caller\":\"core/orvak.cpp:42\","
            "\"msg\":\"m\",\"a\":\"1\",\"ns\":{\"b\":2,\"c\":3,\"inner\":{\"d\":false}},"
            "\"stacktrace\":\"f\\n\\tg\"}\n");
  // The encoder it was cloned from is untouched.
  EXPECT_EQ(Encode(*base, Entry(Level::kInfo, "", "m")), "{\"level\":\"info\",\"ts\":1715951045.0421236,\"msg\":\"m\"}\n");
}

TEST(JSONEncoder, EmptyKeysLeaveElementsOut) {
  LogEncoderSettings s;
  s.message_key = "";
  s.time_key = "";
  s.name_key = "";
  s.level = LevelFormat::kNone;
  s.line_ending = "";  // still a newline
  auto enc = NewJSONEncoder(s);
  // The entry does have a name, message, time and level; the settings alone remove them. With no
  // fields either, the object is still written, as {}.
  EXPECT_EQ(Encode(*enc, Entry(Level::kInfo, "a", "m"), {Int("n", 1)}), "{\"n\":1}\n");
  EXPECT_EQ(Encode(*enc, Entry(Level::kInfo, "a", "m")), "{}\n");
  s.line_ending = "\r\n";
  s.level = LevelFormat::kUpper;
  EXPECT_EQ(Encode(*NewJSONEncoder(s), Entry(Level::kDPanic, "a", "m")), "{\"level\":\"DPANIC\"}\r\n");
}

TEST(ConsoleEncoder, Lines) {
  auto enc = NewConsoleEncoder(ConsoleSettings());
  EXPECT_EQ(Encode(*enc, Entry(Level::kInfo, "a.b", "hello")),
            "2024/05/17 13:04:05.042\t\x1b[34mINFO\x1b[0m\ta.b\thello\n");
  // Absent name: no empty element; fields as spaced JSON; caller; stack on its own line.
  LogEntry e = Entry(Level::kWarn, "", "careful");
  e.caller = LogCaller{"core/x.cpp", 7};
  e.stack = "frame";
  // Unlike the JSON encoder, the console form puts a space after colons and commas, in nested
  // values too, and writes the stack raw instead of escaped.
  EXPECT_EQ(Encode(*enc, e, {String("k", "v"), Strings("l", {"a", "b"}), Object("o", {Int("n", 1), Int("m", 2)})}),
            "2024/05/17 13:04:05.042\t\x1b[33mWARN\x1b[0m\tcore/x.cpp:7\tcareful\t"
            "{\"k\": \"v\", \"l\": [\"a\", \"b\"], \"o\": {\"n\": 1, \"m\": 2}}\nframe\n");
  // Bound fields come first, in the same object.
  auto bound = enc->Clone();
  bound->AddFields({Int("id", 9)});
  EXPECT_EQ(Encode(*bound, Entry(Level::kDebug, "x", "m"), {Bool("ok", true)}),
            "2024/05/17 13:04:05.042\t\x1b[35mDEBUG\x1b[0m\tx\tm\t{\"id\": 9, \"ok\": true}\n");
  // Bound fields alone are enough to produce the JSON object, even when the entry brings none.
  EXPECT_EQ(Encode(*bound, Entry(Level::kFatal, "x", "m")),
            "2024/05/17 13:04:05.042\t\x1b[31mFATAL\x1b[0m\tx\tm\t{\"id\": 9}\n");
}

TEST(ConsoleEncoder, OmittedElementsTakeNoSeparator) {
  LogEncoderSettings s = ConsoleSettings();
  s.message_key = "";
  s.level = LevelFormat::kLower;
  EXPECT_EQ(Encode(*NewConsoleEncoder(s), Entry(Level::kInfo, "a", "hello")), "2024/05/17 13:04:05.042\tinfo\ta\n");
  s.time_key = "";
  s.level = LevelFormat::kNone;
  // With time, level, name and message all absent, the fields object starts the line without a
  // leading tab.
  EXPECT_EQ(Encode(*NewConsoleEncoder(s), Entry(Level::kInfo, "", "hello"), {Int("n", 1)}), "{\"n\": 1}\n");
}

TEST(ConsoleEncoder, NumericTimes) {
  LogEncoderSettings s = ConsoleSettings();
  s.level = LevelFormat::kLower;
  // Resets to float seconds. The console writes them with an exponent, where the JSON encoder uses
  // a plain decimal for the same value.
  s.time = TimeFormat{};
  EXPECT_EQ(Encode(*NewConsoleEncoder(s), Entry(Level::kInfo, "", "m")), "1.7159510450421236e+09\tinfo\tm\n");
  s.time.kind = TimeFormat::Kind::kUnixNano;
  // The full nanosecond value needs a system_clock with nanosecond ticks, since kT is cast to that
  // clock's duration.
  EXPECT_EQ(Encode(*NewConsoleEncoder(s), Entry(Level::kInfo, "", "m")), "1715951045042123456\tinfo\tm\n");
}

TEST(TimeLayout, Forms) {
  struct Case {
    std::string_view layout;
    std::string_view want;
  };
  // Zeros in a fraction fix its width, while nines drop trailing zeros: .042 under .99 gives .04,
  // and under .9 gives .0, which vanishes with its point. "Janet" and "Month" stay literal
  // although they begin with Jan and Mon, and "_2006" is an underscore and the year, not a padded
  // day followed by 006.
  const Case cases[] = {
      {"2006", "2024"},
      {"[02 Jan 15]", "[17 May 13]"},
      {"Monday January _2 3:4:5 PM pm", "Friday May 17 1:4:5 PM pm"},
      {"Mon Jan 2 03:04:05", "Fri May 17 01:04:05"},
      {"06-1-2 002 __2", "24-5-17 138 138"},
      {"05.000|05,000000|05.999999999|05.9|05.99", "05.042|05,042123|05.042123456|05|05.04"},
      {"MST -0700 -07:00 -07 Z0700 Z07:00 Z07 -07:00:00", "UTC +0000 +00:00 +00 Z Z Z +00:00:00"},
      {"Janet Month hello", "Janet Month hello"},
      {"_2006", "_2024"},
      {kLayoutWall, "2024/05/17 13:04:05"},
      {kLayoutWallNano, "2024/05/17 13:04:05.042123456"},
      {kLayoutCommonLog, "17/May/2024:13:04:05 +0000"},
      {kLayoutRFC3339, "2024-05-17T13:04:05Z"},
      {kLayoutRFC3339Nano, "2024-05-17T13:04:05.042123456Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeLayout::Parse(c.layout).Format(kT, false), c.want) << c.layout;
  }
  // Whole seconds: no fraction at all for the nines form; midnight is 12 AM.
  const system_clock::time_point midnight{seconds(1715904000)};
  EXPECT_EQ(TimeLayout::Parse(kLayoutRFC3339Nano).Format(midnight, false), "2024-05-17T00:00:00Z");
  EXPECT_EQ(TimeLayout::Parse("3PM 03pm").Format(midnight, false), "12AM 12am");
}

TEST(TimeLayout, LocalZone) {
  // POSIX zone strings count hours west of UTC, so ABC-3 is three hours ahead and 13:04 becomes
  // 16:04.
  ScopedTZ tz("ABC-3");
  const TimeLayout l = TimeLayout::Parse("15:04 MST -07:00 Z0700");
  EXPECT_EQ(l.Format(kT, true), "16:04 ABC +03:00 +0300");
  EXPECT_EQ(l.Format(kT, false), "13:04 UTC +00:00 Z");
  // ISO 8601 is always written in the local zone.
  LogEncoderSettings s;
  // local stays false here, yet the time is still written with +0300.
  s.time.kind = TimeFormat::Kind::kISO8601;
  EXPECT_EQ(Encode(*NewJSONEncoder(s), Entry(Level::kInfo, "", "m")),
            "{\"level\":\"info\",\"ts\":\"2024-05-17T16:04:05.042+0300\",\"msg\":\"m\"}\n");
}

TEST(Durations, Formats) {
  struct Case {
    nanoseconds d;
    std::string_view text;
  };
  // The last case is the smallest 64-bit count, whose positive counterpart doesn't fit in int64_t,
  // so simply negating it would overflow. "1h0m0s" shows that zero minutes and seconds are kept
  // after a larger unit.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(250), "250ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(4500), "4.5s"},
      {seconds(123), "2m3s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDurationString(c.d), c.text) << c.d.count();

  struct FieldCase {
    DurationFormat format;
    nanoseconds d;
    std::string_view json;
  };
  // The 1900 microsecond pair pins truncation toward zero: rounding would give 2 and -2, and
  // flooring would turn the negative one into -2.
  const FieldCase fields[] = {
      {DurationFormat::kSeconds, milliseconds(1500), "1.5"},
      {DurationFormat::kMillis, microseconds(1900), "1"},
      {DurationFormat::kMillis, -microseconds(1900), "-1"},
      {DurationFormat::kNanos, microseconds(3), "3000"},
      {DurationFormat::kString, milliseconds(1500), "\"1.5s\""},
  };
  for (const FieldCase& c : fields) {
    LogEncoderSettings s;
    // Clearing these keys leaves the duration as the object's only member, so the expected line
    // needs just its value.
    s.message_key = s.level_key = s.time_key = "";
    s.duration = c.format;
    EXPECT_EQ(Encode(*NewJSONEncoder(s), Entry(Level::kInfo, "", ""), {DurationField("d", c.d)}),
              fmt::format("{{\"d\":{}}}\n", c.json));
  }
}

}  // namespace
}  // namespace orvak
