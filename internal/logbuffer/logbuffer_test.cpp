/*
 * Tests the in-memory log buffer, its use as the default logger, and the capped name list.
 * Buffered entries are flushed into loggers that write JSON to named capture destinations, and a
 * helper turns each captured line into short text such as "warn two n=2" for comparison. The
 * default logger is shared by the process, so the tests that swap it first load a configuration
 * with a known destination.
 */
#include "internal/logbuffer/logbuffer.h"

#include <set>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture_test_util.h"
#include "core/logging.h"
#include "platform/json/value.h"

namespace orvak::internal::logbuffer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_log::CaptureJSON;
using testing_log::Dest;
using testing_log::OpenedLogs;

// The messages and the given keys of each line of a capture destination.
std::vector<std::string> Lines(const std::string& dest, const std::vector<std::string>& keys = {}) {
  std::vector<std::string> out;
  for (const auto& line : Dest(dest)->Lines()) {
    auto v = json::ParseAll(line);
    EXPECT_TRUE(v.has_value()) << line;
    // A line that does not parse has already failed the test; skipping it avoids reading fields
    // from an error.
    if (!v) continue;
    std::string s = v->Find("level")->AsString() + " " + v->Find("msg")->AsString();
    for (const auto& k : keys) {
      const json::Value* f = v->Find(k);
      // A missing key shows as "-", so the expected text can also state that a field is absent.
      s += " " + k + "=" + (f ? (f->is_string() ? f->AsString() : std::string(f->number_text())) : "-");
    }
    out.push_back(s);
  }
  return out;
}

// A logger that writes JSON lines into a capture destination at `min`.
Logger CaptureLogger(const std::string& dest, Level min, std::string name = {}) {
  testing_log::CaptureWriter w;
  w.name = dest;
  auto writer = w.OpenWriter();
  return Logger(NewIOCore(NewJSONEncoder(LogEncoderSettings::Production()), *writer, LevelEnabler(min)),
                std::move(name));
}

TEST(LogBufferCore, BuffersAndFlushes) {
  testing_log::Fresh({"flush_warn", "flush_again"});
  auto core = NewLogBufferCore(LevelEnabler(Level::kInfo));
  Logger buffered(core, "early");
  buffered.Debug("not kept");
  buffered.Info("one", {Int("n", 1)});
  // With hands back the same core and drops the bound field, hence "bound=-" after the flush.
  buffered.With({String("bound", "dropped")}).Warn("two", {Int("n", 2)});
  buffered.Error("three");
  EXPECT_EQ(core->size(), 3u);

  // The target's level, name and time apply: info entries do not reach a warn logger.
  Logger target = CaptureLogger("flush_warn", Level::kWarn, "target");
  core->FlushTo(target);
  EXPECT_THAT(Lines("flush_warn", {"n", "bound", "logger"}),
              ElementsAre("warn two n=2 bound=- logger=target", "error three n=- bound=- logger=target"));
  // The info entry is gone too, though the target refused it: a flush empties the buffer whatever
  // was written.
  EXPECT_EQ(core->size(), 0u);

  // At debug level nothing is filtered, so an entry left behind would show up here.
  core->FlushTo(CaptureLogger("flush_again", Level::kDebug));
  EXPECT_THAT(Lines("flush_again"), IsEmpty());
}

TEST(BufferedLog, ReplacesTheDefaultLoggerUntilAConfigurationLoads) {
  testing_log::Fresh({"before", "first"});
  testing_log::RegisterCaptureWriter();
  // A known default to start from, on its own destination.
  OpenedLogs before("{\"logs\":{\"default\":{\"writer\":" + CaptureJSON("before") + "}}}");
  ASSERT_TRUE(before.err().ok()) << before.err();

  auto [buffering, previous, core] = BufferedLog();
  EXPECT_EQ(Log().core(), buffering.core());
  EXPECT_NE(previous.core(), buffering.core());
  Log().Info("starting", {String("phase", "early")});
  Log().Debug("not buffered");
  EXPECT_THAT(Lines("before"), IsEmpty());
  EXPECT_EQ(core->size(), 1u);

  // The first configuration's default log gets the redirection notice (written
  // through the buffering logger, so it is buffered too), then the buffer.
  OpenedLogs first("{\"logs\":{\"default\":{\"writer\":" + CaptureJSON("first") + "}}}");
  ASSERT_TRUE(first.err().ok()) << first.err();
  // The notice comes second because it was buffered after "starting"; the debug entry never
  // entered the buffer.
  EXPECT_THAT(Lines("first", {"phase", "from", "to"}),
              ElementsAre("info starting phase=early from=- to=-",
                          "info redirected default logger phase=- from=capture before to=capture first"));
  EXPECT_EQ(core->size(), 0u);
  EXPECT_THAT(Lines("before"), IsEmpty());
  EXPECT_NE(Log().core(), buffering.core());
}

TEST(BufferedLog, FlushIntoThePreviousLoggerWhenStartUpFails) {
  testing_log::Fresh({"prev"});
  testing_log::RegisterCaptureWriter();
  OpenedLogs before("{\"logs\":{\"default\":{\"writer\":" + CaptureJSON("prev") + "}}}");
  ASSERT_TRUE(before.err().ok()) << before.err();
  auto [buffering, previous, core] = BufferedLog();
  Log().Error("cannot start");
  // Flushes into the logger that BufferedLog returned, not through Log(), which still leads to the
  // buffer at this point.
  core->FlushTo(previous);
  SetDefaultLogger(previous);
  EXPECT_THAT(Lines("prev"), ElementsAre("error cannot start"));
}

TEST(MaxSizeSubjectsListForLog, Caps) {
  std::unordered_set<std::string> many;
  for (int i = 0; i < 1500; ++i) many.insert("host" + std::to_string(i) + ".example.com");
  auto list = MaxSizeSubjectsListForLog(many, 1000);
  // 1000 names and one closing line; 1500 - 1000 = 500 are left out.
  ASSERT_EQ(list.size(), 1001u);
  EXPECT_EQ(list.back(), "(and 500 more...)");
  // The set's iteration order is unspecified, so the check is for 1000 distinct names that all
  // belong to it, not for a fixed list.
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end() - 1).size(), 1000u);
  for (auto it = list.begin(); it != list.end() - 1; ++it) EXPECT_EQ(many.count(*it), 1u);

  const std::set<std::string> few{"a", "b", "c"};
  EXPECT_THAT(MaxSizeSubjectsListForLog(few, 1000), ElementsAre("a", "b", "c"));
  EXPECT_THAT(MaxSizeSubjectsListForLog(std::set<std::string>{}, 1000), IsEmpty());
  // At exactly the cap nothing is left out, so no closing line follows.
  const std::set<std::string> exact{"a", "b"};
  EXPECT_THAT(MaxSizeSubjectsListForLog(exact, 2), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace orvak::internal::logbuffer
