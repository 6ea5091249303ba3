/*
 * Runs the adapt and validate functions on small files in a temporary directory and checks status,
 * error text, printed output and logged warnings. Two adapters are registered for the tests: one
 * builds a configuration from site blocks, the other passes JSON through. The fixture makes the
 * directory current, and its Run parses the arguments with the command's own flags, swaps in a
 * capturing logger, calls the function and gathers the outcome. The working directory, the default
 * logger and stdin belong to the whole process, so each is put back after use.
 */
#include "cmd/config_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/orvak.h"
#include "core/test_env.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/cli/command.h"

namespace orvak::orvakcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One site per block: its first key becomes the admin address, and each
// block adds a warning at its key. A site named "fail" fails the setup.
class SiteServerType : public orvakconfig::orvakfile::ServerType {
 public:
  // With several blocks, the last one with a key sets the address, since each replaces the admin
  // configuration; each still adds its warning. Blocks without keys are skipped.
  orvakconfig::orvakfile::SetupResult Setup(std::vector<orvakconfig::orvakfile::ServerBlock> blocks,
                                            orvakconfig::AdapterOptions&) override {
    orvakconfig::orvakfile::SetupResult r;
    r.config = std::make_shared<Config>();
    for (const auto& b : blocks) {
      if (b.Keys.empty()) continue;
      const auto& key = b.Keys.front();
      r.warnings.push_back({.File = key.File, .Line = static_cast<int>(key.Line), .Directive = "site",
                            .Message = "note"});
      // The loop goes on after this, so the result carries the error together with a configuration
      // and warnings; AdaptFailures needs that to show that the warnings are not logged.
      if (key.Text == "fail") r.err = Error::New("setup refused");
      r.config->admin = std::make_shared<AdminConfig>();
      r.config->admin->listen = key.Text;
    }
    return r;
  }
};

// Hands the text back as it is, to feed JSON through the adapt command.
class PassThrough : public orvakconfig::Adapter {
 public:
  // The text is not checked, so a test decides exactly what JSON reaches decoding.
  orvakconfig::AdaptResult Adapt(std::string_view body, orvakconfig::AdapterOptions*) override {
    return {.json = std::string(body), .warnings = {}, .err = Error()};
  }
};

void RegisterTestAdapters() {
  // SetUp calls this for every test while the adapter registry lasts as long as the process, so
  // the names are registered once.
  static std::once_flag once;
  std::call_once(once, [] {
    orvakconfig::RegisterAdapter("config-tools-test",
                                 std::make_shared<orvakconfig::orvakfile::Adapter>(std::make_shared<SiteServerType>()));
    orvakconfig::RegisterAdapter("config-tools-json", std::make_shared<PassThrough>());
  });
}

class CaptureCore : public LogCore {
 public:
  struct Entry {
    Level level;
    std::string logger;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& entry, const std::vector<LogField>& context,
             const std::vector<LogField>& fields) override {
    Entry e{entry.level, std::string(entry.logger_name), std::string(entry.message), {}};
    for (const auto* list : {&context, &fields}) {
      for (const LogField& f : *list) e.fields[f.key] = f.type == LogField::Type::kInt ? std::to_string(f.i) : f.s;
    }
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<Entry> entries;
};

struct Outcome {
  int status = 0;
  std::string err;
  std::string out;
  std::vector<CaptureCore::Entry> warnings;  // warning-level entries
};

class ConfigToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestAdapters();
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("config_tools_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    // Relative names now resolve here and appear unchanged in error texts, and with no Orvakfile
    // present the no-input cases find nothing by default.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would be left in one that no longer
    // exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // command reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // Runs the command's function with `args` parsed by its own flag set.
  Outcome Run(const Command& decl, std::pair<int, Error> (*fn)(const Flags&), const std::vector<std::string>& args) {
    cli::Command cmd(decl.Name);
    // SetupFunc also installs the run hook, but fn is called directly below, so that status and
    // error can be checked separately.
    decl.SetupFunc(cmd);
    std::ostringstream out;
    cmd.SetOut(&out);
    EXPECT_FALSE(cmd.ParseFlags(args));
    auto core = std::make_shared<CaptureCore>();
    // The commands fetch the default logger when they run, so it is swapped before the call and
    // put back right after.
    Logger previous = SetDefaultLogger(Logger(core));
    auto [status, err] = fn(Flags(cmd));
    SetDefaultLogger(previous);
    Outcome o{status, err ? err.message() : std::string(), out.str(), {}};
    for (auto& e : core->entries) {
      // Entries of other levels are dropped, so the counts in the tests hold whatever else is
      // logged.
      if (e.level == Level::kWarn) o.warnings.push_back(e);
    }
    return o;
  }
  Outcome Adapt(const std::vector<std::string>& args) { return Run(AdaptCommand(), cmdAdaptConfig, args); }
  Outcome Validate(const std::vector<std::string>& args) { return Run(ValidateCommand(), cmdValidateConfig, args); }

  fs::path dir_, old_cwd_;
  testing_env::ScopedEnv env_;
};

// Standard input read from a file for one scope.
class StdinFrom {
 public:
  // Works on the descriptor itself, below any stream; the duplicate keeps the former stdin open
  // until the destructor puts it back.
  explicit StdinFrom(const std::string& path) : saved_(::dup(STDIN_FILENO)) {
    int fd = ::open(path.c_str(), O_RDONLY);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST_F(ConfigToolsTest, AdaptPrintsTheJSONThenLogsTheWarnings) {
  Write("site.conf", "example.com {\nrespond ok\n}\n");  // unformatted on line 2

  Outcome o = Adapt({"--config", "site.conf", "--adapter", "config-tools-test"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"admin\":{\"listen\":\"example.com\"}}\n");
  // The first warning comes from SiteServerType, the second from the format check, which names no
  // directive and so has no prefix.
  ASSERT_EQ(o.warnings.size(), 2u);
  EXPECT_EQ(o.warnings[0].logger, "config-tools-test");
  EXPECT_EQ(o.warnings[0].message, "site: note");
  EXPECT_EQ(o.warnings[0].fields["file"], "site.conf");
  EXPECT_EQ(o.warnings[0].fields["line"], "1");
  EXPECT_EQ(o.warnings[1].message,
            "Orvakfile input is not formatted; run 'orvak fmt --overwrite' to fix inconsistencies");
  EXPECT_EQ(o.warnings[1].fields["line"], "2");

  o = Adapt({"-c", "site.conf", "-a", "config-tools-test", "--pretty"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\n\t\"admin\": {\n\t\t\"listen\": \"example.com\"\n\t}\n}\n");

  // Standard input is named "-" in the warnings.
  StdinFrom in((dir_ / "site.conf").string());
  o = Adapt({"--config", "-", "--adapter", "config-tools-test"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"admin\":{\"listen\":\"example.com\"}}\n");
  ASSERT_FALSE(o.warnings.empty());
  EXPECT_EQ(o.warnings[0].fields["file"], "-");
}

TEST_F(ConfigToolsTest, AdaptFailures) {
  Write("site.conf", "example.com {\n}\n");
  Write("fail.conf", "fail {\n}\n");
  Write("bad.env", "no equals sign\n");
  Write("ids.json", R"({"@id": "top", "admin": {"listen": "localhost:0"}})");
  Write("app.json", R"({"apps": {"config_tools_no_such_app": {}}})");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // a prefix of the error
  } cases[] = {
      // No input file is looked at before the environment files.
      {{"--envfile", "missing.env"},
       "input file required when there is no Orvakfile in current directory (use --config flag)"},
      {{"--config", "site.conf", "--envfile", "bad.env"},
       "loading additional environment variables: parsing environment file: can't parse line 1"},
      {{"--config", "site.conf", "--adapter", ""},
       "adapter name is required (use --adapt flag or leave unspecified for default)"},
      {{"--config", "site.conf", "--adapter", "nope"}, "unrecognized config adapter: nope"},
      {{"--config", "missing.conf", "--adapter", "config-tools-test"},
       "reading input file: open missing.conf: no such file or directory"},
      {{"--config", "fail.conf", "--adapter", "config-tools-test"}, "setup refused"},
      {{"--config", "site.conf", "--adapter", "config-tools-test", "--pretty", "--validate"}, ""},
      // The adapter's output is decoded as it is: "@id" is unknown here.
      {{"--config", "ids.json", "--adapter", "config-tools-json", "--validate"}, "decoding config: "},
      {{"--config", "app.json", "--adapter", "config-tools-json", "--validate"}, "validation: "},
  };
  for (const Case& c : cases) {
    Outcome o = Adapt(c.args);
    SCOPED_TRACE(c.args.back());
    // An empty expectation means success: the site configuration passes strict decoding and
    // validation.
    if (c.want.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith(c.want));
    // The JSON is printed only when adapting succeeded.
    const bool adapted = c.want.starts_with("decoding") || c.want.starts_with("validation");
    // Decoding and validation happen after printing, so those two cases must show output beside
    // the error; the earlier failures must print nothing.
    EXPECT_EQ(o.out.empty(), !adapted) << o.out;
  }
  // A setup failure keeps its warnings, but they are not logged.
  EXPECT_TRUE(Adapt({"--config", "fail.conf", "--adapter", "config-tools-test"}).warnings.empty());
}

TEST_F(ConfigToolsTest, Validate) {
  Write("ids.json", R"({"@id": "top", "admin": {"@id": "adm", "listen": "localhost:0"}})");
  // "bogus" is not a metadata member, so it survives the stripping and strict decoding refuses it.
  Write("unknown.json", R"({"admin": {"listen": "localhost:0", "bogus": 1}})");
  Write("app.json", R"({"apps": {"config_tools_no_such_app": {}}})");
  Write("site.conf", "example.com {\n}\n");
  Write("good.env", "CONFIG_TOOLS_TEST_VAR=1\n");
  // The variable must start out unset: loading an environment file leaves variables already set
  // alone, so a value from outside would hide whether good.env was read.
  env_.Set("CONFIG_TOOLS_TEST_VAR", nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // a prefix of the error; empty for success
  } cases[] = {
      {{"--config", "ids.json"}, ""},
      {{"--config", "site.conf", "--adapter", "config-tools-test"}, ""},
      {{"--config", "unknown.json"}, "decoding config: "},
      // Validation errors come without a prefix of their own.
      {{"--config", "app.json"}, "loading config_tools_no_such_app app module: "},
      {{"--config", "missing.json"}, "reading config from file: open missing.json: no such file or directory"},
      // Environment files are read before the input file is looked for.
      {{"--envfile", "missing.env"}, "loading additional environment variables: reading environment file: "},
      {{"--envfile", "good.env"},
       "input file required when there is no Orvakfile in current directory (use --config flag)"},
  };
  for (const Case& c : cases) {
    Outcome o = Validate(c.args);
    SCOPED_TRACE(c.args[1]);
    if (c.want.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, "Valid configuration\n");
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith(c.want));
    EXPECT_EQ(o.out, "");
  }
  // The good.env case fails for want of an input file, yet its variable is set, which shows that
  // the environment was loaded before the lookup.
  EXPECT_STREQ(std::getenv("CONFIG_TOOLS_TEST_VAR"), "1");
}

}  // namespace
}  // namespace orvak::orvakcmd
