/*
 * Exercises placeholder replacement: parsing of braces and escapes, the order in which sources of
 * values are asked, reuse of request replacers, reading of files, and the text form of values. The
 * tests mostly build a replacer, set or map values into it, and compare the replaced text or the
 * value and known flag of a lookup. A name can be unknown, or known with an empty value, and many
 * expectations rest on that difference. Some tests change process-wide state; the scoped helpers
 * and the file fixture put the time zone, the clock and the default logger back afterwards.
 */
#include "core/replacer.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.h"

namespace orvak {
namespace {

using ::testing::HasSubstr;

// One input with the result of both calls. The "-" stands in for known but empty values in both;
// ReplaceAll also uses it for unknown names, which ReplaceKnown leaves as written.
struct Case {
  std::string input;
  std::string known;  // ReplaceKnown(input, "-")
  std::string all;    // ReplaceAll(input, "-")
};

TEST(ReplacerTest, Engine) {
  auto r = NewEmptyReplacer();
  r->Set("x", "X");
  r->Set("y", 7);
  r->Set("empty", "");
  r->Set("nil", ReplacerValue());
  // Names are looked up as written between the braces, backslash included, so "{a\}b}" needs a key
  // that still holds its backslash.
  r->Set("a\\}b", "AB");
  r->Set("x\\", "XB");
  // Set and deleted again, so "{x" must be unknown when "{{x}}" is replaced. If it still resolved,
  // that row would give "OUTER}" instead of "{X}".
  r->Set("{x", "OUTER");
  r->Delete("{x");
  // Longer than the inline buffer of the common std::string implementations, so a replacement that
  // moved the text out would leave the stored value empty for the next one.
  const std::string long_value(40, 'L');
  r->Set("long", long_value);

  // A name runs from an opening brace to the first closing one that counts. In "{{x}}" that gives
  // "{x" first: ReplaceAll puts "-" for it and only the last "}" is left, while ReplaceKnown keeps
  // the first brace and goes on to find "{x}".
  const Case cases[] = {
      {"", "", ""},
      {"no braces here", "no braces here", "no braces here"},
      {"{", "{", "{"},
      {"}", "}", "}"},
      {"a\\b", "a\\b", "a\\b"},
      {"{x}", "X", "X"},
      {"{x}{y}", "X7", "X7"},
      {"pre {x} post", "pre X post", "pre X post"},
      {"{x}}", "X}", "X}"},
      {"}{x}", "}X", "}X"},
      {"a{x", "a{x", "a{x"},
      {"{unknown}", "{unknown}", "-"},
      {"{empty}|{nil}", "-|-", "-|-"},
      // An escaped brace loses its backslash and is plain text.
      {"\\{word\\}", "{word}", "{word}"},
      {"\\{x}", "{x}", "{x}"},
      {"{x\\}", "XB", "XB"},  // at the very end "\}" does close
      {"{a\\}b}", "AB", "AB"},
      // The outer name "{x" is unknown; the inner placeholder is still found.
      {"{{x}}", "{X}", "-}"},
      {"{{unknown}}", "{{unknown}}", "-}"},
      // The whole input one placeholder: the stored value stays as it was
      // for the next replacement.
      {"{long}", long_value, long_value},
      {"{long}{long}", long_value + long_value, long_value + long_value},
      {"{y}", "7", "7"},
      {"{empty}", "-", "-"},
      {"{nil}", "-", "-"},
  };
  // Both calls share one replacer, so the second one also shows that the first left the stored
  // values intact.
  for (const Case& c : cases) {
    EXPECT_EQ(r->ReplaceKnown(c.input, "-"), c.known) << c.input;
    EXPECT_EQ(r->ReplaceAll(c.input, "-"), c.all) << c.input;
  }
}

// A request's replacer comes back fresh: nothing set or mapped into the
// last one shows, and one still referred to is never handed out again.
TEST(ReplacerTest, RequestReplacersStartFresh) {
  // Null until the end of round 1, so the comparison below first tells something about reuse in
  // round 2.
  std::shared_ptr<Replacer> held;
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<Replacer> r = NewRequestReplacer();
    EXPECT_NE(r, held);
    EXPECT_FALSE(r->Get("test.set").second) << round;
    EXPECT_FALSE(r->Get("test.mapped").second) << round;
    // Being fresh does not mean being empty: the system values are still there.
    EXPECT_TRUE(r->Get("system.os").second) << round;
    r->Set("test.set", "1");
    r->Map([](std::string_view key) -> std::pair<ReplacerValue, bool> {
      if (key == "test.mapped") return {ReplacerValue("2"), true};
      return {ReplacerValue(), false};
    });
    // A function that knows no name; test.mapped must still resolve with both functions in place.
    r->Map([](std::string_view) -> std::pair<ReplacerValue, bool> { return {ReplacerValue(), false}; });
    EXPECT_EQ(r->ReplaceAll("{test.set}{test.mapped}", ""), "12");
    if (round == 1) held = r;  // kept past its request
  }
}

// Requests in flight together each hold a replacer of their own; once they
// are done, the next requests get those back, fresh.
TEST(ReplacerTest, RequestReplacersOfConcurrentRequestsAreReused) {
  constexpr size_t kInFlight = 20;
  std::set<Replacer*> first;
  {
    // The inner scope ends the last references to the whole batch at once. The raw pointers kept
    // in the set are only compared afterwards, not followed.
    std::vector<std::shared_ptr<Replacer>> batch;
    for (size_t i = 0; i < kInFlight; ++i) {
      batch.push_back(NewRequestReplacer());
      batch.back()->Set("test.batch", "first");
      first.insert(batch.back().get());
    }
    EXPECT_EQ(first.size(), kInFlight);
  }
  // Holds every new replacer until the end, so no single one can come back twice and be counted
  // twice.
  std::vector<std::shared_ptr<Replacer>> again;
  size_t reused = 0;
  for (size_t i = 0; i < kInFlight; ++i) {
    again.push_back(NewRequestReplacer());
    EXPECT_FALSE(again.back()->Get("test.batch").second) << i;
    reused += first.contains(again.back().get());
  }
  // Leaves room for four replacers that were not reused: at least 16 of the 20 must be known from
  // the first batch.
  EXPECT_GE(reused, kInFlight - 4);
}

// The static values keep the names of the values a reused replacer had:
// whatever a request sets, overwrites or deletes, only its own values show,
// and a request with ever new names still finds each of them.
TEST(ReplacerTest, StaticValuesOverReusedReplacers) {
  // Each round looks for names of the round before; round 0 asks for "test.round.-1", which was
  // never set.
  for (int round = 0; round < 4; ++round) {
    std::shared_ptr<Replacer> r = NewRequestReplacer();
    const std::string own = "test.round." + std::to_string(round);
    EXPECT_FALSE(r->Get("test.round." + std::to_string(round - 1)).second) << round;
    EXPECT_FALSE(r->Get("test.gone").second) << round;
    r->Set("test.same", round);
    r->Set(own, "mine");
    r->Set("test.gone", "x");
    // Deleted before the 200 names below are added, so the lookup after them checks that growth
    // does not bring a deleted name back.
    r->Delete("test.gone");
    r->Set("test.same", round + 10);  // overwritten
    // Many more names than a replacer keeps around dead.
    for (int i = 0; i < 200; ++i) r->Set(fmt::format("test.many.{}.{}", round, i), i);
    EXPECT_FALSE(r->Get("test.gone").second) << round;
    EXPECT_EQ(r->ReplaceAll("{test.same}|{" + own + "}", ""), std::to_string(round + 10) + "|mine") << round;
    // Samples six of the 200 names: 0, 37, 74, 111, 148 and 185.
    for (int i = 0; i < 200; i += 37) {
      EXPECT_EQ(r->GetString(fmt::format("test.many.{}.{}", round, i)).first, std::to_string(i)) << round;
    }
    EXPECT_FALSE(r->Get(fmt::format("test.many.{}.0", round - 1)).second) << round;
    // A deleted name can be set again. It also stays set when the round ends, so the check at the
    // top of the next round depends on the replacer being cleared, not on the Delete above.
    r->Set("test.gone", "back");
    EXPECT_EQ(r->GetString("test.gone").first, "back") << round;
  }
}

TEST(ReplacerTest, EmptyValueTextIsOptional) {
  auto r = NewEmptyReplacer();
  r->Set("empty", "");
  r->Set("x", "X");
  EXPECT_EQ(r->ReplaceAll("[{empty}{nope}]", ""), "[]");
  // The first name is "{x", which is unknown and becomes empty text, so only the last brace
  // remains.
  EXPECT_EQ(r->ReplaceAll("{{x}}", ""), "}");
  EXPECT_EQ(r->ReplaceKnown("[{empty}{nope}]", ""), "[{nope}]");
}

TEST(ReplacerTest, UnclosedGuard) {
  auto r = NewEmptyReplacer();
  // The most that passes: 101 opening braces with nothing to close them come back as they are, and
  // one more fails the whole input.
  const std::string ok(101, '{');
  EXPECT_EQ(r->ReplaceAll(ok, "-"), ok);
  EXPECT_EQ(r->ReplaceKnown(ok, "-"), ok);

  const std::string too_many(102, '{');
  // These two calls return plain text and have no place for an error, so the failure shows as an
  // empty result, not as a partly replaced one.
  EXPECT_EQ(r->ReplaceAll(too_many, "-"), "");
  EXPECT_EQ(r->ReplaceKnown(too_many, "-"), "");
  auto res = r->ReplaceOrErr(too_many, false, false);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "too many unclosed placeholders");
}

TEST(ReplacerTest, ReplaceOrErr) {
  // Makes sure the variable is absent, whatever the environment of the test run holds.
  ASSERT_EQ(unsetenv("ORVAK_TEST_UNSET"), 0);
  auto r = NewReplacer();
  r->Set("x", "X");

  // The first flag makes empty values an error, the second unknown names. With both off, an empty
  // value simply vanishes and an unknown placeholder stays as written, which gives "X{nope}.".
  auto plain = r->ReplaceOrErr("{x}{nope}{env.ORVAK_TEST_UNSET}.", false, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "X{nope}.");

  auto unknown = r->ReplaceOrErr("{x}{nope}", false, true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unrecognized placeholder {nope}");

  // An unset variable is known, so only the empty check catches it.
  auto unset = r->ReplaceOrErr("{env.ORVAK_TEST_UNSET}", false, true);
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(*unset, "");
  auto empty = r->ReplaceOrErr("{env.ORVAK_TEST_UNSET}", true, false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "evaluated placeholder {env.ORVAK_TEST_UNSET} is empty");
}

TEST(ReplacerTest, ReplaceFunc) {
  auto r = NewEmptyReplacer();
  r->Set("x", "X");
  std::vector<std::string> seen;
  // The callback is also asked about unknown names, with a nil value, and what it returns takes
  // the placeholder's place. The text of nil is empty, so "{nope}" turns into just "!".
  auto res = r->ReplaceFunc("{x}/{nope}", [&](std::string_view name, const ReplacerValue& v) -> Result<ReplacerValue> {
    seen.push_back(std::string(name) + (v.IsNil() ? "=nil" : "=" + ToString(v)));
    return ToString(v) + "!";
  });
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, "X!/!");
  EXPECT_THAT(seen, ::testing::ElementsAre("x=X", "nope=nil"));

  int calls = 0;
  // The first error ends the replacement and is handed to the caller; the second "{x}" never
  // reaches the callback, so the count stays at 1.
  auto failed = r->ReplaceFunc("{x}{x}", [&](std::string_view, const ReplacerValue&) -> Result<ReplacerValue> {
    ++calls;
    return Fail(Error::New("refused"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "refused");
  EXPECT_EQ(calls, 1);
}

TEST(ReplacerTest, InputWithoutBracesIsNotCopied) {
  auto r = NewReplacer();
  std::string long_input(200, 'a');
  // With 200 characters the text lies on the heap in the common std::string implementations, so an
  // equal pointer at the end means that the buffer itself was passed through.
  const char* data = long_input.data();
  std::string out = r->ReplaceAll(std::move(long_input), "-");
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out, std::string(200, 'a'));

  // An unclosed brace as the very last character: it and the 200 characters before it must all
  // come back.
  std::string with_brace = std::string(200, 'b') + "{";
  auto res = r->ReplaceOrErr(std::string(with_brace), false, false);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, with_brace);
}

TEST(ReplacerTest, EnvironmentAndStaticOrder) {
  ASSERT_EQ(setenv("ORVAK_TEST_VAR", "from-env", 1), 0);
  auto full = NewReplacer();
  // The environment is asked before the static values, so a value set under an "env." name stays
  // hidden here. An empty replacer does not look at the environment; there the same name is
  // unknown until it is set.
  full->Set("env.ORVAK_TEST_VAR", "from-set");
  EXPECT_EQ(full->ReplaceAll("{env.ORVAK_TEST_VAR}", "-"), "from-env");

  auto empty = NewEmptyReplacer();
  EXPECT_EQ(empty->ReplaceKnown("{env.ORVAK_TEST_VAR}", "-"), "{env.ORVAK_TEST_VAR}");
  empty->Set("env.ORVAK_TEST_VAR", "from-set");
  EXPECT_EQ(empty->ReplaceAll("{env.ORVAK_TEST_VAR}", "-"), "from-set");

  ASSERT_EQ(unsetenv("ORVAK_TEST_UNSET"), 0);
  // An unset variable counts as known with empty text. That is why ReplaceKnown below puts "-" for
  // it and does not leave the placeholder standing.
  auto [v, known] = full->Get("env.ORVAK_TEST_UNSET");
  EXPECT_TRUE(known);
  EXPECT_EQ(ToString(v), "");
  EXPECT_EQ(full->ReplaceKnown("{env.ORVAK_TEST_UNSET}", "-"), "-");
}

TEST(ReplacerTest, MapAppendsAfterStaticValues) {
  auto r = NewEmptyReplacer();
  r->Set("shared", "static");
  // Covers the three answers a function can give: a value, a known nil, and unknown. For "num.abc"
  // the value is the length of the name, 7, which shows that numbers are turned into text.
  r->Map([](std::string_view name) -> std::pair<ReplacerValue, bool> {
    if (name == "shared") return {"func", true};
    if (name == "known.nil") return {{}, true};
    if (name.starts_with("num.")) return {static_cast<int64_t>(name.size()), true};
    return {{}, false};
  });
  EXPECT_EQ(r->ReplaceAll("{shared} {num.abc} [{known.nil}] {other}", "-"), "static 7 [-] -");
  EXPECT_EQ(r->ReplaceKnown("{known.nil}{other}", "-"), "-{other}");
  // With the static value gone, the function's value for the same name shows through.
  r->Delete("shared");
  EXPECT_EQ(r->GetString("shared"), (std::pair<std::string, bool>{"func", true}));
  EXPECT_EQ(r->GetString("other"), (std::pair<std::string, bool>{"", false}));
}

TEST(ReplacerTest, GetStringOfEveryProviderAndKind) {
  ASSERT_EQ(setenv("ORVAK_TEST_GS", "env-value", 1), 0);
  auto r = NewReplacer();
  // Long enough to need heap storage, so a lookup that moved the stored text out would show up in
  // the last check of this test.
  const std::string long_text(80, 'x');
  r->Set("static.text", long_text);
  r->Set("shadowed", "static");
  r->Map([&](std::string_view name) -> std::pair<ReplacerValue, bool> {
    if (name == "shadowed") return {"func", true};
    if (name == "text") return {long_text, true};
    if (name == "number") return {42, true};
    if (name == "nil") return {{}, true};
    // Names starting like the global and file ones still reach the functions.
    if (name == "e" || name == "system" || name == "time.later" || name == "files.x") return {"func", true};
    // The flag decides, not the value: text returned together with false must be dropped, and the
    // lookup gives an empty string.
    if (name == "unknown.with.value") return {"ignored", false};
    return {{}, false};
  });
  // Hides the Case declared at the top for this test. The wanted text is empty wherever known is
  // false, but "nil" shows that empty text can also be known.
  struct Case {
    std::string_view name;
    std::string want;
    bool known;
  } cases[] = {
      {"env.ORVAK_TEST_GS", "env-value", true}, {"system.os", "linux", true},
      {"static.text", long_text, true},         {"shadowed", "static", true},
      {"text", long_text, true},                {"number", "42", true},
      {"nil", "", true},                        {"e", "func", true},
      {"system", "func", true},                 {"time.later", "func", true},
      {"files.x", "func", true},                {"unknown.with.value", "", false},
      {"missing", "", false},                   {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r->GetString(c.name), (std::pair<std::string, bool>{c.want, c.known})) << c.name;
  }
  EXPECT_EQ(r->GetString("static.text").first, long_text);  // handing text over leaves the stored value
}

TEST(ReplacerTest, SystemValues) {
  auto r = NewReplacer();
  char host[256] = {};
  // The length passed is one less than the buffer, so the last zero byte stays and ends the string
  // even if the name is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(r->GetString("system.hostname").first, host);
  EXPECT_EQ(r->GetString("system.slash").first, "/");
  EXPECT_EQ(r->GetString("system.os").first, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(r->GetString("system.arch").first, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(r->GetString("system.arch").first, "arm64");
#endif
  EXPECT_EQ(r->GetString("system.wd").first, std::filesystem::current_path().string());
  // The names must match in full; sharing the start of a known one is not enough.
  EXPECT_FALSE(r->Get("system.other").second);
  EXPECT_FALSE(r->Get("time.now.other").second);
  EXPECT_FALSE(r->Get("time.nowx").second);
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied because a later setenv may overwrite or free what getenv points to.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes up a changed TZ at tzset; localtime_r is not required to look at the
    // variable by itself.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Has no value when TZ was unset. The destructor then removes the variable, since an empty TZ is
  // not the same as none.
  std::optional<std::string> old_;
};

// Gives the same reading on every call, so a looked-up time can be compared with a second call.
// The monotonic part is counted from ProcessStart, which makes the "m=+1.250000000" in the text
// form predictable.
Time FixedNow() {
  // 2024-03-05 07:08:09.5 UTC, 1.25 s after the process started.
  return Time{std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489500)),
              ProcessStart() + std::chrono::milliseconds(1250)};
}

class ScopedClock {
 public:
  // Installing the new function hands back the one before it, which the destructor puts in again.
  explicit ScopedClock(NowFunc f) : old_(SetNowFuncForTest(f)) {}
  ~ScopedClock() { SetNowFuncForTest(old_); }

 private:
  NowFunc old_;
};

TEST(ReplacerTest, TimeValues) {
  // In a POSIX TZ string the offset is what must be added to local time to get UTC, so the minus
  // sign means east: 07:08:09 UTC becomes 10:08:09.
  ScopedTZ tz("XST-3");  // three hours east of UTC
  ScopedClock clock(FixedNow);
  auto r = NewReplacer();
  // The HTTP form stays in GMT whatever the zone, while the default and common log forms use local
  // time. The half second is cut off in "unix" and kept in "unix_ms".
  const std::pair<const char*, const char*> cases[] = {
      {"time.now", "2024-03-05 10:08:09.5 +0300 XST m=+1.250000000"},
      {"time.now.http", "Tue, 05 Mar 2024 07:08:09 GMT"},
      {"time.now.common_log", "05/Mar/2024:10:08:09 +0300"},
      {"time.now.year", "2024"},
      {"time.now.unix", "1709622489"},
      {"time.now.unix_ms", "1709622489500"},
  };
  for (const auto& [name, want] : cases) {
    auto [text, known] = r->GetString(name);
    EXPECT_TRUE(known) << name;
    EXPECT_EQ(text, want) << name;
  }
  // The plain name gives the time itself, not its text, so a caller can still format it or compare
  // it.
  auto [v, known] = r->Get("time.now");
  ASSERT_NE(v.Get<Time>(), nullptr);
  EXPECT_EQ(*v.Get<Time>(), FixedNow());
}

TEST(TimeTest, TextForm) {
  ScopedTZ tz("YST+1:30");  // an hour and a half west of UTC
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // The cast is spelled out because nanoseconds do not convert implicitly to a clock with coarser
  // ticks.
  const auto at = [](int64_t ns) { return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns))); };
  // A zero fraction is left out, and without a monotonic reading there is no "m=" part. Otherwise
  // the fraction loses its trailing zeros, so 120,000,000 ns prints as ".12".
  EXPECT_EQ((Time{at(0), std::nullopt}).String(), "1969-12-31 22:30:00 -0130 YST");
  EXPECT_EQ((Time{at(1), std::nullopt}).String(), "1969-12-31 22:30:00.000000001 -0130 YST");
  EXPECT_EQ((Time{at(120'000'000), std::nullopt}).String(), "1969-12-31 22:30:00.12 -0130 YST");
  // One nanosecond before the epoch has to borrow from the seconds: 22:29:59.999999999, not a
  // negative fraction.
  EXPECT_EQ((Time{at(-1), std::nullopt}).String(), "1969-12-31 22:29:59.999999999 -0130 YST");
  // A monotonic reading from before the process start gets a minus sign, and its fraction keeps
  // all nine digits.
  EXPECT_EQ((Time{at(0), ProcessStart() - nanoseconds(1'500'000'000)}).String(),
            "1969-12-31 22:30:00 -0130 YST m=-1.500000000");
}

// Collects log entries; installed as the default logger for one test.
class CaptureCore : public LogCore {
 public:
  struct Entry {
    Level level;
    std::string message;
    std::vector<LogField> fields;
  };
  bool Enabled(Level) const override { return true; }
  // Keeps copies of the message and of the entry's own fields, so they can be examined after the
  // log call has returned. The other field list is ignored.
  void Write(const LogEntry& e, const std::vector<LogField>&, const std::vector<LogField>& fields) override {
    std::lock_guard lock(mu);
    entries.push_back({e.level, std::string(e.message), fields});
  }
  std::mutex mu;
  std::vector<Entry> entries;
};

// Gives each test a directory of its own and captures what is logged while it runs, since a failed
// file read shows up only as an empty value and a log entry.
class FileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test runs at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("replacer_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    core_ = std::make_shared<CaptureCore>();
    old_ = SetDefaultLogger(Logger(core_));
  }
  void TearDown() override {
    SetDefaultLogger(old_);
    std::filesystem::remove_all(dir_);
  }
  // Binary mode keeps the line endings exactly as given. The temporary stream is closed at the end
  // of the statement, so the content is written out before the path is returned; an existing file
  // is replaced.
  std::string Write(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << body;
    return path.string();
  }

  std::filesystem::path dir_;
  std::shared_ptr<CaptureCore> core_;
  Logger old_;
};

TEST_F(FileProviderTest, LineEndings) {
  auto r = NewReplacer();
  // At most one "\n" is taken off the end, then at most one "\r". So "x\r\r\n" loses its last two
  // characters and keeps one "\r", while "abc\n\r" loses only the "\r" because it does not end in
  // "\n".
  const std::pair<std::string, std::string> cases[] = {
      {"abc\r\n", "abc"}, {"abc\n\n", "abc\n"}, {"abc\n", "abc"},   {"abc\r", "abc"},
      {"abc\n\r", "abc\n"}, {"x\r\r\n", "x\r"}, {"", ""},          {"no end", "no end"},
  };
  int i = 0;
  for (const auto& [body, want] : cases) {
    const std::string path = Write("f" + std::to_string(i++), body);
    auto [v, known] = r->GetString("file." + path);
    EXPECT_TRUE(known);
    EXPECT_EQ(v, want) << "body " << ::testing::PrintToString(body);
  }
  // An empty file is a valid empty value and logs nothing.
  EXPECT_TRUE(core_->entries.empty());
}

TEST_F(FileProviderTest, RelativePathAndRereading) {
  auto r = NewReplacer();
  const std::string path = Write("value", "one\n");
  const std::string rel = std::filesystem::relative(path, std::filesystem::current_path()).string();
  EXPECT_EQ(r->ReplaceAll("[{file." + rel + "}]", "-"), "[one]");
  // The same replacer must see the new content, so the file is read at each lookup and not
  // remembered.
  Write("value", "two\n");
  EXPECT_EQ(r->ReplaceAll("[{file." + rel + "}]", "-"), "[two]");
}

TEST_F(FileProviderTest, MissingFileLogsOneLine) {
  auto r = NewReplacer();
  const std::string path = (dir_ / "missing").string();
  // A file that can't be read is known but empty, so ReplaceKnown puts in "-" as well and does not
  // leave the placeholder.
  EXPECT_EQ(r->ReplaceAll("[{file." + path + "}]", "-"), "[-]");
  EXPECT_EQ(r->ReplaceKnown("[{file." + path + "}]", "-"), "[-]");
  ASSERT_EQ(core_->entries.size(), 2u);  // one per lookup
  const auto& e = core_->entries[0];
  EXPECT_EQ(e.level, Level::kError);
  EXPECT_EQ(e.message, "placeholder: failed to read file");
  ASSERT_EQ(e.fields.size(), 3u);
  EXPECT_EQ(e.fields[0].key, "file");
  EXPECT_EQ(e.fields[0].s, path);
  EXPECT_EQ(e.fields[1].key, "working_dir");
  EXPECT_EQ(e.fields[1].s, std::filesystem::current_path().string());
  EXPECT_EQ(e.fields[2].key, "error");
  EXPECT_EQ(e.fields[2].s, "open " + path + ": no such file or directory");

  // On Linux a directory can be opened for reading and only the read fails, hence "read" and not
  // "open" at the start of the error.
  auto dir_read = r->GetString("file." + dir_.string());
  EXPECT_EQ(dir_read, (std::pair<std::string, bool>{"", true}));
  ASSERT_EQ(core_->entries.size(), 3u);
  EXPECT_EQ(core_->entries[2].fields[2].s, "read " + dir_.string() + ": is a directory");
}

TEST_F(FileProviderTest, LargeFileIsCutAtOneMiB) {
  std::string body(2 << 20, 'z');
  // Marks the start of each 4096-byte block with a letter that moves on from block to block, so a
  // lost, repeated or shifted block changes the text.
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  const std::string path = Write("big", body);
  auto r = NewReplacer();
  auto [v, known] = r->GetString("file." + path);
  ASSERT_EQ(v.size(), 1u << 20);
  EXPECT_EQ(v, body.substr(0, 1 << 20));
}

TEST_F(FileProviderTest, WithoutFile) {
  const std::string path = Write("value", "content");
  auto r = NewReplacer();
  // The new replacer shares the static values with the old one, in both directions and for
  // deletions too, but no longer knows "file." names, which therefore stay as written in
  // ReplaceKnown.
  auto nf = r->WithoutFile();
  EXPECT_EQ(r->ReplaceKnown("{file." + path + "}", "-"), "content");
  EXPECT_EQ(nf->ReplaceKnown("{file." + path + "}", "-"), "{file." + path + "}");
  EXPECT_EQ(nf->GetString("system.os").first, "linux");

  r->Set("k", "set on old");
  EXPECT_EQ(nf->ReplaceAll("{k}", "-"), "set on old");
  nf->Set("k2", "set on new");
  EXPECT_EQ(r->ReplaceAll("{k2}", "-"), "set on new");
  r->Delete("k");
  EXPECT_EQ(nf->ReplaceAll("{k}", "-"), "-");
  // Providers are not shared: Map on one leaves the other alone.
  nf->Map([](std::string_view) -> std::pair<ReplacerValue, bool> { return {"mapped", true}; });
  EXPECT_EQ(nf->ReplaceAll("{z}", "-"), "mapped");
  EXPECT_EQ(r->ReplaceAll("{z}", "-"), "-");
}

// A value of a type the replacer does not know, which supplies its own text through String.
class Named : public Stringer {
 public:
  std::string String() const override { return "named!"; }
};

TEST(ToStringTest, Table) {
  std::string twenty_one_zeros = "1" + std::string(21, '0');
  // Floats are written without an exponent and with the fewest digits that fit their own type, so
  // 0.1f gives "0.1" and not the longer digits of the widened double. A Byte is a code point: 200
  // is U+00C8, two bytes in UTF-8. The lone surrogate 0xD800 has no valid encoding and becomes
  // U+FFFD. Map entries come out in key order, "k" before "k2".
  const std::pair<ReplacerValue, std::string> cases[] = {
      {ReplacerValue(), ""},
      {"text", "text"},
      {std::string_view("view"), "view"},
      {3.0, "3"},
      {0.1, "0.1"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {1e21, twenty_one_zeros},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
      {Byte{65}, "A"},
      {Byte{200}, "\xC3\x88"},
      {std::vector<uint8_t>{'h', 'i'}, "hi"},
      {std::u32string{U'a', 0x263A, 0x1F600}, "a\xE2\x98\xBA\xF0\x9F\x98\x80"},
      {std::u32string{0xD800}, "\xEF\xBF\xBD"},
      {-42, "-42"},
      {int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {42u, "42"},
      {true, "true"},
      {false, "false"},
      {Error::New("boom"), "boom"},
      {Error(), ""},
      {std::shared_ptr<const Stringer>(std::make_shared<Named>()), "named!"},
      {std::vector<std::string>{"a", "b", "c"}, "[a b c]"},
      {std::map<std::string, std::string>{{"k2", "v2"}, {"k", "v"}}, "map[k:v k2:v2]"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ToString(value), want) << ::testing::PrintToString(want);
}

}  // namespace
}  // namespace orvak
