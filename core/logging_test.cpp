#include "core/logging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture_test_util.h"
#include "core/test_env.h"
#include "platform/json/value.h"

namespace orvak {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_log::CaptureJSON;
using testing_log::Dest;
using testing_log::OpenedLogs;

// Sends a file descriptor into a temporary file for one scope.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char name[] = "/tmp/orvak_logging_test_XXXXXX";
    tmp_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(tmp_, fd_);
  }
  ~FdCapture() {
    Restore();
    ::close(tmp_);
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Read() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = ::pread(tmp_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  int tmp_;
  int saved_;
};

class ConsoleOverride {
 public:
  explicit ConsoleOverride(bool console) { SetStderrIsConsoleForTest(console); }
  ~ConsoleOverride() { SetStderrIsConsoleForTest(std::nullopt); }
};

// A module with any ID, for module loggers.
class NamedModule final : public Module {
 public:
  explicit NamedModule(std::string id) : id_(std::move(id)) {}
  ModuleInfo OrvakModule() const override {
    return {id_, [] { return std::make_unique<NamedModule>("x"); }};
  }

 private:
  std::string id_;
};

json::Value Parse(const std::string& line) {
  auto v = json::ParseAll(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : json::Value();
}

std::vector<std::string> Messages(const std::string& dest) {
  std::vector<std::string> out;
  for (const auto& line : Dest(dest)->Lines()) {
    json::Value v = Parse(line);
    const json::Value* m = v.Find("msg");
    out.push_back(m ? m->AsString() : "<none>");
  }
  return out;
}

class LoggingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing_log::RegisterCaptureWriter(); }
};

TEST_F(LoggingTest, ParseLevel) {
  testing_env::ScopedEnv env;
  env.Set("ORVAK_LOGTEST_UNSET", nullptr);
  env.Set("ORVAK_LOGTEST_LEVEL", "Debug");
  struct Case {
    std::string_view text;
    std::optional<Level> level;
    std::string_view error;
  };
  const Case cases[] = {
      {"", Level::kInfo, ""},
      {"info", Level::kInfo, ""},
      {"WARN", Level::kWarn, ""},
      {"error", Level::kError, ""},
      {"panic", Level::kPanic, ""},
      {"Fatal", Level::kFatal, ""},
      {"{env.ORVAK_LOGTEST_LEVEL}", Level::kDebug, ""},
      {"warning", std::nullopt, "unrecognized log level: warning"},
      {"DPanic", std::nullopt, "unrecognized log level: dpanic"},
      {"{env.ORVAK_LOGTEST_UNSET}", std::nullopt,
       "invalid log level: evaluated placeholder {env.ORVAK_LOGTEST_UNSET} is empty"},
      {"{nope.nope}", std::nullopt, "invalid log level: unrecognized placeholder {nope.nope}"},
  };
  for (const Case& c : cases) {
    auto got = parseLevel(c.text);
    if (c.level) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(got->min(), *c.level) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(LoggingTest, LoggerAllowed) {
  struct Case {
    std::vector<std::string> include, exclude;
    std::string name;
    bool module_mode;
    bool want;
  };
  const Case cases[] = {
      {{}, {}, "anything", false, true},
      {{"http.log.access"}, {}, "http.log.access.log0", false, true},
      {{"http.log.access"}, {}, "http.log.access", false, true},
      {{"http.log.access"}, {}, "http.log", false, false},
      {{"http.log.access"}, {}, "http.log.accessx", false, false},
      {{}, {"*"}, "http", false, false},
      {{}, {"*"}, "", false, false},
      {{}, {"*"}, ".", false, true},
      {{}, {"."}, ".", false, false},
      {{}, {"."}, "http", false, true},
      {{"a"}, {"a.b"}, "a.c", false, true},
      {{"a"}, {"a.b"}, "a.b.c", false, false},
      {{"a.b"}, {"a"}, "a.b.c", false, true},
      {{"a.b"}, {"a"}, "a.c", false, false},
      {{}, {"http.handlers"}, "http.handlers.file_server", false, false},
      {{}, {"http.handlers"}, "http.log", false, true},
      // Module mode: an include below the module attaches; one above it does not.
      {{"http.log.access.log0"}, {}, "http.log.access", true, true},
      {{"http"}, {}, "http.handlers.file_server", true, false},
      {{"http"}, {"http.handlers"}, "http", true, true},
      {{"tls"}, {}, "http", true, false},
  };
  for (const Case& c : cases) {
    CustomLog log;
    log.include = c.include;
    log.exclude = c.exclude;
    EXPECT_EQ(log.loggerAllowed(c.name, c.module_mode), c.want)
        << fmt::format("include [{}] exclude [{}] name '{}' module {}", fmt::join(c.include, " "),
                       fmt::join(c.exclude, " "), c.name, c.module_mode);
  }
}

TEST_F(LoggingTest, SetupFailures) {
  testing_log::Fresh({"failrel"});
  testing_env::ScopedEnv env;
  env.Set("ORVAK_LOGTEST_UNSET", nullptr);
  struct Case {
    std::string logging;
    std::string error;
  };
  const Case cases[] = {
      {R"({"logs":{"x":{"writer":{"output":"nope"}}}})",
       "setting up custom log 'x': loading log writer module: loading module 'nope': unknown module: "
       "orvak.logging.writers.nope"},
      {R"({"logs":{"x":{"writer":{"output":"capture","name":"f","fail":true}}}})",
       "setting up custom log 'x': opening log writer using orvak.logging.writers.capture{capture f}: refused"},
      {R"({"logs":{"x":{"level":"{env.ORVAK_LOGTEST_UNSET}"}}})",
       "setting up custom log 'x': invalid log level: evaluated placeholder {env.ORVAK_LOGTEST_UNSET} is empty"},
      {R"({"logs":{"x":{"encoder":{"format":"nope"}}}})",
       "setting up custom log 'x': loading log encoder module: loading module 'nope': unknown module: "
       "orvak.logging.encoders.nope"},
      {R"({"logs":{"x":{"core":{"module":"nope"}}}})",
       "setting up custom log 'x': loading log core module: loading module 'nope': unknown module: "
       "orvak.logging.cores.nope"},
      {R"({"logs":{"x":{"include":["http"],"exclude":["http"]}}})",
       "setting up custom log 'x': include and exclude must not intersect, but found http in both lists"},
      {R"({"logs":{"x":{"include":["admin"],"exclude":["http"]}}})",
       "setting up custom log 'x': when both include and exclude are populated, each element must be a superspace "
       "or subspace of one in the other list; check 'admin' in include"},
      {R"({"logs":{"default":{"level":"loud"}}})", "setting up default log: unrecognized log level: loud"},
      {R"({"logs":{"default":{"with_stacktrace":"nope"}}})",
       "setting up default log: setting up default Orvak log: unrecognized log level: nope"},
      {R"({"sink":{"level":"bad"}})", "setting up sink log: unrecognized log level: bad"},
  };
  for (const Case& c : cases) {
    OpenedLogs logs(c.logging);
    EXPECT_EQ(logs.err().message(), c.error) << c.logging;
  }
  // Related include and exclude lists are fine.
  OpenedLogs ok(R"({"logs":{"x":{"writer":{"output":"discard"},"include":["http"],"exclude":["http.handlers"]}}})");
  EXPECT_TRUE(ok.err().ok()) << ok.err();

  // Writers opened before a failure are given back when the load cancels.
  OpenedLogs failed("{\"logs\":{\"a\":{\"writer\":" + CaptureJSON("failrel") + "},\"z\":{\"level\":\"bad\"}}}");
  EXPECT_THAT(failed.err().message(), HasSubstr("setting up custom log 'z'"));
  EXPECT_FALSE(Dest("failrel")->closed);
  failed.Cancel();
  EXPECT_TRUE(Dest("failrel")->closed);
}

TEST_F(LoggingTest, BuildOptions) {
  struct Case {
    bool with_caller;
    int skip;
    std::string stacktrace;
    LoggerOptions want;
  };
  const Case cases[] = {
      {false, 0, "", {}},
      {false, 3, "", {}},  // the skip needs with_caller
      {true, 2, "",
       {.add_caller = true, .caller_skip = CallerSkipSupported() ? 2 : 0, .stacktrace_level = std::nullopt}},
      {true, -1, "", {.add_caller = true, .caller_skip = 0, .stacktrace_level = std::nullopt}},
      {false, 0, "WARN", {.add_caller = false, .caller_skip = 0, .stacktrace_level = Level::kWarn}},
  };
  for (const Case& c : cases) {
    BaseLog log;
    log.with_caller = c.with_caller;
    log.with_caller_skip = c.skip;
    log.with_stacktrace = c.stacktrace;
    auto [opts, err] = log.buildOptions();
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(opts, c.want);
  }
}

TEST_F(LoggingTest, SamplingDefaults) {
  testing_log::Fresh({"sampled"});
  OpenedLogs logs("{\"logs\":{\"default\":{\"writer\":{\"output\":\"discard\"}},\"s\":{\"writer\":" +
                  CaptureJSON("sampled") + ",\"sampling\":{}}}}");
  ASSERT_TRUE(logs.err().ok()) << logs.err();
  const LogSampling& s = *logs.logging().logs.at("s")->sampling;
  EXPECT_EQ(s.interval, 1000000000);
  EXPECT_EQ(s.first, 100);
  EXPECT_EQ(s.thereafter, 100);
  Logger l = logs.logging().Logger(NamedModule("sampled_module"));
  for (int i = 0; i < 150; ++i) l.Info("again and again");
  EXPECT_EQ(Dest("sampled")->Lines().size(), 100u);
}

TEST_F(LoggingTest, WriterSharedAcrossConfigurations) {
  testing_log::Fresh({"shared"});
  const std::string cfg = "{\"logs\":{\"default\":{\"writer\":{\"output\":\"discard\"}},\"x\":{\"writer\":" +
                          CaptureJSON("shared") + "}}}";
  auto d = Dest("shared");
  OpenedLogs first(cfg);
  ASSERT_TRUE(first.err().ok()) << first.err();
  OpenedLogs second(cfg);
  ASSERT_TRUE(second.err().ok()) << second.err();
  EXPECT_EQ(d->opens, 1);
  EXPECT_THAT(second.logging().writerKeys(), ElementsAre("discard", ::testing::StartsWith("capture:shared#")));
  first.Cancel();
  EXPECT_FALSE(d->closed);
  second.logging().Logger(NamedModule("m")).Info("still open");
  EXPECT_THAT(Messages("shared"), ElementsAre("still open"));
  second.Cancel();
  EXPECT_TRUE(d->closed);
  EXPECT_EQ(d->closes, 1);
}

TEST_F(LoggingTest, DiscardLogs) {
  OpenedLogs logs(R"({"logs":{"default":{"writer":{"output":"discard"}},"gone":{"writer":{"output":"discard"}}}})");
  ASSERT_TRUE(logs.err().ok()) << logs.err();
  EXPECT_EQ(logs.logging().logs.count("gone"), 0u);
  ASSERT_EQ(logs.logging().logs.count("default"), 1u);
  EXPECT_FALSE(Log().Enabled(Level::kFatal));
  EXPECT_FALSE(logs.logging().Logger(NamedModule("m")).Enabled(Level::kFatal));
}

TEST_F(LoggingTest, RedirectedDefaultLoggerMessage) {
  testing_log::Fresh({"redir"});
  ConsoleOverride json_lines(false);
  OpenedLogs on_stderr(R"({"logs":{"default":{"writer":{"output":"stderr"}}}})");
  ASSERT_TRUE(on_stderr.err().ok()) << on_stderr.err();
  std::string err_text;
  {
    FdCapture err(STDERR_FILENO);
    FdCapture out(STDOUT_FILENO);
    OpenedLogs on_stdout(R"({"logs":{"default":{"writer":{"output":"stdout"}}}})");
    ASSERT_TRUE(on_stdout.err().ok()) << on_stdout.err();
    Log().Info("now on stdout");
    err_text = err.Read();
    EXPECT_THAT(out.Read(), HasSubstr("\"msg\":\"now on stdout\""));
  }
  json::Value v = Parse(err_text.substr(0, err_text.find('\n')));
  EXPECT_EQ(v.Find("level")->AsString(), "info");
  EXPECT_EQ(v.Find("msg")->AsString(), "redirected default logger");
  EXPECT_EQ(v.Find("from")->AsString(), "stderr");
  EXPECT_EQ(v.Find("to")->AsString(), "stdout");
  EXPECT_EQ(err_text.find("now on stdout"), std::string::npos);

  // The same destination again: no message.
  OpenedLogs a("{\"logs\":{\"default\":{\"writer\":" + CaptureJSON("redir") + "}}}");
  OpenedLogs b("{\"logs\":{\"default\":{\"writer\":" + CaptureJSON("redir") + "}}}");
  EXPECT_THAT(Messages("redir"), IsEmpty());
}

TEST_F(LoggingTest, InstalledDefaultOutlivesItsConfiguration) {
  testing_log::Fresh({"keep", "next"});
  auto keep = Dest("keep");
  {
    // As when a load fails after its default log was installed.
    OpenedLogs failed("{\"logs\":{\"default\":{\"writer\":" + CaptureJSON("keep") + "}}}");
    ASSERT_TRUE(failed.err().ok()) << failed.err();
  }
  Log().Info("after cancel");
  EXPECT_FALSE(keep->closed);
  EXPECT_THAT(Messages("keep"), ElementsAre("after cancel"));

  OpenedLogs next("{\"logs\":{\"default\":{\"writer\":" + CaptureJSON("next") + "}}}");
  ASSERT_TRUE(next.err().ok()) << next.err();
  EXPECT_THAT(Messages("keep"), ElementsAre("after cancel", "redirected default logger"));
  EXPECT_TRUE(keep->closed);
  EXPECT_EQ(keep->writes_after_close, 0);
  Log().Info("on next");
  EXPECT_THAT(Messages("next"), ElementsAre("on next"));
}

TEST_F(LoggingTest, SinkAndPlainLog) {
  testing_log::Fresh({"sink1", "sinkdef", "sinkdef2", "sink2"});
  ConsoleOverride json_lines(false);
  auto sink1 = Dest("sink1");
  {
    OpenedLogs with_sink("{\"sink\":{\"writer\":" + CaptureJSON("sink1") + "},\"logs\":{\"default\":{\"writer\":" +
                         CaptureJSON("sinkdef") + "}}}");
    ASSERT_TRUE(with_sink.err().ok()) << with_sink.err();
    PlainLog("hello sink\n");
    EXPECT_THAT(Messages("sink1"), ElementsAre("hello sink"));
    EXPECT_THAT(Messages("sinkdef"), IsEmpty());
  }
  // Replaced by a configuration without a sink: the plain log stays where
  // it was, and its writer stays open.
  OpenedLogs no_sink("{\"logs\":{\"default\":{\"writer\":" + CaptureJSON("sinkdef2") + "}}}");
  ASSERT_TRUE(no_sink.err().ok()) << no_sink.err();
  PlainLog("still the sink");
  EXPECT_THAT(Messages("sink1"), ElementsAre("hello sink", "still the sink"));
  EXPECT_FALSE(sink1->closed);

  // A sink without a default log: the fresh default production log is
  // redirected after the sink, so it takes the plain log.
  FdCapture err(STDERR_FILENO);
  OpenedLogs sink_only("{\"sink\":{\"writer\":" + CaptureJSON("sink2") + "}}");
  ASSERT_TRUE(sink_only.err().ok()) << sink_only.err();
  PlainLog("to stderr");
  const std::string text = err.Read();
  err.Restore();
  EXPECT_THAT(text, HasSubstr("\"msg\":\"to stderr\""));
  EXPECT_THAT(Messages("sink2"), IsEmpty());
  EXPECT_TRUE(sink1->closed);
}

TEST_F(LoggingTest, ModuleLoggers) {
  testing_log::Fresh({"mdef", "macc", "mhttp"});
  OpenedLogs logs("{\"logs\":{"
                  "\"default\":{\"writer\":" + CaptureJSON("mdef") + ",\"with_caller\":true},"
                  "\"access\":{\"writer\":" + CaptureJSON("macc") + ",\"include\":[\"http.log.access.log0\"],"
                  "\"with_caller\":true},"
                  "\"http\":{\"writer\":" + CaptureJSON("mhttp") + ",\"include\":[\"http\"],"
                  "\"exclude\":[\"http.handlers\"]}}}");
  ASSERT_TRUE(logs.err().ok()) << logs.err();

  Logger access = logs.logging().Logger(NamedModule("http.log.access"));
  EXPECT_EQ(access.name(), "http.log.access");
  access.Named("log0").Info("request");
  access.Info("not an access log");
  access.Named("log1").Info("other server");
  EXPECT_THAT(Messages("macc"), ElementsAre("request"));
  EXPECT_THAT(Messages("mdef"), ElementsAre("request", "not an access log", "other server"));
  // Options come from the first log with lists, for every core of the logger.
  for (const auto& line : Dest("macc")->Lines()) EXPECT_NE(Parse(line).Find("caller"), nullptr);
  for (const auto& line : Dest("mdef")->Lines()) EXPECT_NE(Parse(line).Find("caller"), nullptr);

  // Only logs without lists: no caller, though the default log sets with_caller.
  Dest("mdef")->Clear();
  logs.logging().Logger(NamedModule("tls")).Info("tls entry");
  ASSERT_EQ(Dest("mdef")->Lines().size(), 1u);
  EXPECT_EQ(Parse(Dest("mdef")->Lines()[0]).Find("caller"), nullptr);

  // A log that includes http is attached to `http` but not to a module below
  // an excluded namespace; by entry it refuses the excluded loggers.
  Logger http = logs.logging().Logger(NamedModule("http"));
  http.Info("server");
  http.Named("handlers.file_server").Info("handler entry");
  logs.logging().Logger(NamedModule("http.handlers.file_server")).Info("module below exclude");
  EXPECT_THAT(Messages("mhttp"), ElementsAre("server"));
  EXPECT_THAT(Messages("macc"), ElementsAre("request"));

  // The Context's logger of a module is the configuration's module logger.
  NamedModule tls("tls");
  logs.ctx().Logger(&tls).Info("via context");
  EXPECT_EQ(Messages("mdef").back(), "via context");
}

TEST_F(LoggingTest, DefaultWithoutLoggingMember) {
  struct Case {
    bool console;
    std::string pattern;
  };
  const Case cases[] = {
      {false, "\\{\"level\":\"info\",\"ts\":[0-9]+\\.[0-9]+,\"msg\":\"plain default\",\"n\":1\\}"},
      {true,
       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\t(\x1b\\[34mINFO\x1b\\[0m|info)\tplain "
       "default\t\\{\"n\": 1\\}"},
  };
  for (const Case& c : cases) {
    ConsoleOverride console(c.console);
    FdCapture err(STDERR_FILENO);
    OpenedLogs logs("{}");
    ASSERT_TRUE(logs.err().ok()) << logs.err();
    Log().Debug("not at info");
    Log().Info("plain default", {Int("n", 1)});
    std::string text = err.Read();
    err.Restore();
    // The previous default may report the redirection first.
    const size_t at = text.find("plain default");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const std::string line = text.substr(begin, text.find('\n', at) - begin);
    EXPECT_THAT(line, ::testing::ContainsRegex("^" + c.pattern + "$")) << line;
    EXPECT_EQ(text.find("not at info"), std::string::npos);
  }
}

// A Context without a configuration (the storage commands make one) logs
// everything from debug up, as console lines with the caller, on stderr.
TEST(DevelopmentLoggerTest, ContextWithoutConfiguration) {
  Context ctx;
  FdCapture err(STDERR_FILENO);
  ctx.Logger().Debug("probe", {String("k", "v")});
  ctx.Logger().Warn("careful");
  const std::string text = err.Read();
  err.Restore();
  const std::regex debug_line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[-+][0-9]{4})\tDEBUG\t"
      "core/logging_test\\.cpp:[0-9]+\tprobe\t\\{\"k\": \"v\"\\}");
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(first, debug_line)) << text;
  // From warn up, a stack trace follows on lines of its own.
  const size_t warn = text.find("\tWARN\t");
  ASSERT_NE(warn, std::string::npos) << text;
  EXPECT_NE(text.find('\n', text.find("careful", warn)), text.size() - 1) << text;
}

}  // namespace
}  // namespace orvak
