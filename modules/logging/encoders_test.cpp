#include "modules/logging/encoders.h"

#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log_capture_test_util.h"
#include "core/test_env.h"

namespace orvak::modules::logging {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// 2024-05-17 13:04:05.042123456 UTC.
constexpr int64_t kNanos = 1715951045042123456;
const system_clock::time_point kT{duration_cast<system_clock::duration>(nanoseconds(kNanos))};

Time FixedNow() { return Time{kT, std::nullopt}; }

class EncodersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Register();
    testing_log::RegisterCaptureWriter();
  }
  void SetUp() override {
    env_ = std::make_unique<testing_env::ScopedEnv>();
    env_->Set("TZ", "ABC-3");  // a fixed local zone, three hours east
    ::tzset();
  }
  void TearDown() override {
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<testing_env::ScopedEnv> env_;
};

LogEntry Entry(std::string_view name = "app", std::string_view msg = "hi") {
  LogEntry e;
  e.level = Level::kInfo;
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

// The JSON of one field under the configuration's settings, with every
// entry element left out.
std::string FieldJSON(LogEncoderConfig cfg, const LogField& f) {
  cfg.message_key = cfg.level_key = cfg.time_key = cfg.name_key = "";
  const std::string line = Encode(*NewJSONEncoder(cfg.EncoderSettings()), Entry(), {f});
  const std::string prefix = "{\"" + f.key + "\":";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  return line.substr(prefix.size(), line.size() - prefix.size() - 2);
}

TEST_F(EncodersTest, TimeFormats) {
  struct Case {
    std::string format;
    bool local;
    std::string json;
  };
  const Case cases[] = {
      {"", false, "1715951045.0421236"},
      {"unix_seconds_float", false, "1715951045.0421236"},
      {"unix_milli_float", false, "1715951045042.1235"},
      {"unix_nano", false, "1715951045042123456"},
      {"unix_nano", true, "1715951045042123456"},
      {"iso8601", false, "\"2024-05-17T16:04:05.042+0300\""},
      {"iso8601", true, "\"2024-05-17T16:04:05.042+0300\""},
      {"wall", false, "\"2024/05/17 13:04:05\""},
      {"wall", true, "\"2024/05/17 16:04:05\""},
      {"wall_milli", false, "\"2024/05/17 13:04:05.042\""},
      {"wall_nano", false, "\"2024/05/17 13:04:05.042123456\""},
      {"common_log", false, "\"17/May/2024:13:04:05 +0000\""},
      {"common_log", true, "\"17/May/2024:16:04:05 +0300\""},
      {"rfc3339", false, "\"2024-05-17T13:04:05Z\""},
      {"rfc3339", true, "\"2024-05-17T16:04:05+03:00\""},
      {"rfc3339_nano", false, "\"2024-05-17T13:04:05.042123456Z\""},
      {"2006", false, "\"2024\""},
      {"[02/Jan 15]", false, "\"[17/May 13]\""},
      {"no forms here", false, "\"no forms here\""},
  };
  for (const Case& c : cases) {
    LogEncoderConfig cfg;
    cfg.time_format = c.format;
    cfg.time_local = c.local;
    EXPECT_EQ(FieldJSON(cfg, TimeField("t", kT)), c.json) << c.format << " local " << c.local;
  }
}

TEST_F(EncodersTest, DurationAndLevelFormats) {
  const std::pair<std::string, std::string> durations[] = {
      {"ms", "1"},          {"milli", "1"},        {"millis", "1"},    {"ns", "1900000"},  {"nano", "1900000"},
      {"nanos", "1900000"}, {"string", "\"1.9ms\""}, {"s", "0.0019"}, {"second", "0.0019"}, {"seconds", "0.0019"},
      {"", "0.0019"},       {"fortnights", "0.0019"},
  };
  for (const auto& [format, json] : durations) {
    LogEncoderConfig cfg;
    cfg.duration_format = format;
    EXPECT_EQ(FieldJSON(cfg, DurationField("d", microseconds(1900))), json) << format;
  }

  const std::pair<std::string, std::string> levels[] = {
      {"", "{\"level\":\"info\"}\n"},
      {"lower", "{\"level\":\"info\"}\n"},
      {"upper", "{\"level\":\"INFO\"}\n"},
      {"color", "{\"level\":\"\\u001b[34mINFO\\u001b[0m\"}\n"},
      {"shouting", "{}\n"},
  };
  for (const auto& [format, line] : levels) {
    LogEncoderConfig cfg;
    cfg.message_key = cfg.time_key = cfg.name_key = "";
    cfg.level_format = format;
    EXPECT_EQ(Encode(*NewJSONEncoder(cfg.EncoderSettings()), Entry()), line) << format;
  }
}

TEST_F(EncodersTest, KeysAndLineEnding) {
  LogEncoderConfig cfg;
  cfg.message_key = "";
  cfg.level_key = "severity";
  cfg.line_ending = "";
  cfg.time_format = "unix_nano";
  EXPECT_EQ(Encode(*NewJSONEncoder(cfg.EncoderSettings()), Entry()),
            "{\"severity\":\"info\",\"ts\":1715951045042123456,\"logger\":\"app\"}\n");
  // An absent configuration counts as an empty one: the production settings.
  EXPECT_EQ(EncoderSettings(nullptr), LogEncoderSettings::Production());
  EXPECT_EQ(LogEncoderConfig{}.EncoderSettings(), LogEncoderSettings::Production());
}

TEST_F(EncodersTest, Modules) {
  Context ctx;
  auto console = ctx.LoadModuleByID("orvak.logging.encoders.console", "{}");
  ASSERT_TRUE(console.has_value()) << console.error();
  auto* c = dynamic_cast<ConsoleEncoder*>(console->get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->level_format, "color");
  EXPECT_EQ(c->time_format, "wall_milli");
  EXPECT_EQ(Encode(*c, Entry("a.b", "hello")), "2024/05/17 13:04:05.042\t\x1b[34mINFO\x1b[0m\ta.b\thello\n");

  auto json_enc = ctx.LoadModuleByID("orvak.logging.encoders.json", R"({"message_key":"","time_format":"wall"})");
  ASSERT_TRUE(json_enc.has_value()) << json_enc.error();
  auto* j = dynamic_cast<JSONEncoder*>(json_enc->get());
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(Encode(*j, Entry()), "{\"level\":\"info\",\"ts\":\"2024/05/17 13:04:05\",\"logger\":\"app\"}\n");
  // Clones keep the settings and take bound fields without touching the module.
  auto bound = j->Clone();
  bound->AddFields({Int("n", 1)});
  EXPECT_EQ(Encode(*bound, Entry()), "{\"level\":\"info\",\"ts\":\"2024/05/17 13:04:05\",\"logger\":\"app\",\"n\":1}\n");
  EXPECT_EQ(Encode(*j, Entry()), "{\"level\":\"info\",\"ts\":\"2024/05/17 13:04:05\",\"logger\":\"app\"}\n");

  auto bad = ctx.LoadModuleByID("orvak.logging.encoders.json", R"({"colour":"red"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("unknown field \"colour\""));
}

TEST_F(EncodersTest, EncoderOfALog) {
  testing_log::Fresh({"console_log"});
  NowFunc old = SetNowFuncForTest(&FixedNow);
  testing_log::OpenedLogs logs(
      "{\"logs\":{\"default\":{\"writer\":{\"output\":\"discard\"}},\"c\":{\"writer\":" +
      testing_log::CaptureJSON("console_log") + R"(,"encoder":{"format":"console","level_format":"upper"}}}})");
  ASSERT_TRUE(logs.err().ok()) << logs.err();
  class Mod final : public Module {
   public:
    ModuleInfo OrvakModule() const override {
      return {"http.handlers.x", [] { return std::make_unique<Mod>(); }};
    }
  };
  logs.logging().Logger(Mod()).With({String("k", "v")}).Warn("careful", {Int("n", 2)});
  SetNowFuncForTest(old);
  EXPECT_THAT(testing_log::Dest("console_log")->Lines(),
              ElementsAre("2024/05/17 13:04:05.042\tWARN\thttp.handlers.x\tcareful\t{\"k\": \"v\", \"n\": 2}"));
}

}  // namespace
}  // namespace orvak::modules::logging
