#include "cmd/load_config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "modules/standard/standard.h"
#include "orvakconfig/configadapters.h"
#include "platform/cli/command.h"
#include "platform/json/value.h"

namespace orvak::orvakcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps what is logged, message and string/int fields as text.
class CaptureCore : public LogCore {
 public:
  struct Entry {
    Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& entry, const std::vector<LogField>& context,
             const std::vector<LogField>& fields) override {
    Entry e{entry.level, std::string(entry.message), {}};
    for (const auto* list : {&context, &fields}) {
      for (const LogField& f : *list) e.fields[f.key] = f.type == LogField::Type::kInt ? std::to_string(f.i) : f.s;
    }
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const Entry& e : entries()) out.push_back(e.message);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Wraps the body in a JSON object and reports two warnings; fails on
// "fail". It records the file name it was given.
class FakeAdapter : public orvakconfig::Adapter {
 public:
  orvakconfig::AdaptResult Adapt(std::string_view body, orvakconfig::AdapterOptions* options) override {
    orvakconfig::AdaptResult r;
    filename = options && options->contains("filename")
                   ? std::any_cast<std::string>(options->at("filename"))
                   : std::string("<none>");
    if (body == "fail") {
      r.err = Error::New("bad input");
      r.warnings.push_back({.File = filename, .Line = 1, .Directive = "", .Message = "lost"});
      return r;
    }
    r.json = "{\"body\":" + json::Quote(body) + "}";
    r.warnings.push_back({.File = filename, .Line = 3, .Directive = "", .Message = "plain note"});
    r.warnings.push_back({.File = filename, .Line = 7, .Directive = "proxy", .Message = "upstream"});
    return r;
  }
  std::string filename;
};

std::shared_ptr<FakeAdapter> TestAdapter() {
  static std::shared_ptr<FakeAdapter> adapter = [] {
    auto a = std::make_shared<FakeAdapter>();
    orvakconfig::RegisterAdapter("load-config-test", a);
    return a;
  }();
  return adapter;
}

// The executable's own Orvakfile adapter, with every module it needs.
std::shared_ptr<orvakconfig::Adapter> RealOrvakfileAdapter() {
  modules::standard::Register();
  return orvakconfig::GetAdapter("orvakfile");
}

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("load_config_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    core_ = std::make_shared<CaptureCore>();
    log_ = Logger(core_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }

  fs::path dir_, old_cwd_;
  std::shared_ptr<CaptureCore> core_;
  Logger log_;
};

TEST(IsOrvakfileTest, Table) {
  struct Case {
    const char* file;
    const char* adapter;
    bool want;
  } cases[] = {
      {"Orvakfile", "", true},
      {"orvakfile.prod", "", true},
      {"Orvakfile.yaml", "", true},
      {"site.orvakfile", "", true},
      {"/etc/orvak/SITE.OrvakFile", "", true},
      {"conf\\Orvakfile", "", true},
      {"C:Orvakfile", "", true},
      {"Orvakfile.json", "", false},
      {"site.json", "", false},
      {"orvakfile.JSON", "", false},
      {"-", "", false},
      {"", "", false},
      {"orvakfile/site.conf", "", false},
      {"my-orvakfile", "", false},
      // A named adapter decides, except that "orvakfile" is always itself.
      {"Orvakfile", "other", false},
      {"site.json", "orvakfile", true},
      {"", "orvakfile", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isOrvakfile(c.file, c.adapter), c.want) << c.file << " / " << c.adapter;
}

TEST_F(LoadConfigTest, Errors) {
  TestAdapter();
  Write("bad.json", "{\"a\": 1,}");
  Write("trailing.json", "{} x");
  Write("truncated.json", "{\"a\":");
  Write("site.conf", "whatever");
  struct Case {
    const char* file;
    const char* adapter;
    std::string want;
  } cases[] = {
      {"", "load-config-test", "cannot adapt config without config file (use --config)"},
      {"bad.json", "",
       "config is not valid JSON: invalid character '}' looking for beginning of object key string, at offset 9; "
       "did you mean to use a config adapter (the --adapter flag)?"},
      {"trailing.json", "",
       "config is not valid JSON: invalid character 'x' after top-level value, at offset 4; did you mean to use a "
       "config adapter (the --adapter flag)?"},
      {"truncated.json", "",
       "config is not valid JSON: unexpected EOF; did you mean to use a config adapter (the --adapter flag)?"},
      // The file is read before the adapter is looked up.
      {"missing.conf", "no-such-adapter", "reading config from file: open missing.conf: no such file or directory"},
      {"site.conf", "no-such-adapter", "unrecognized config adapter: no-such-adapter"},
      {"missing.json", "", "reading config from file: open missing.json: no such file or directory"},
  };
  for (const Case& c : cases) {
    Result<LoadedConfig> got = loadConfigWithLogger(&log_, c.file, c.adapter);
    ASSERT_FALSE(got.has_value()) << c.file;
    EXPECT_EQ(got.error().message(), c.want) << c.file;
  }
  // The syntax error stays reachable through the wrapping.
  Result<LoadedConfig> bad = loadConfigWithLogger(nullptr, "bad.json", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(json::kSyntaxError));
  ASSERT_NE(bad.error().As<json::SyntaxError>(), nullptr);
  EXPECT_EQ(bad.error().As<json::SyntaxError>()->offset, 9);
}

TEST_F(LoadConfigTest, JSONFileIsTakenAsIs) {
  Write("cfg.json", "{\"apps\": {}}\n");
  Write("empty.json", "");
  Result<LoadedConfig> got = loadConfigWithLogger(&log_, "cfg.json", "");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->config, "{\"apps\": {}}\n");
  EXPECT_EQ(got->config_file, "cfg.json");
  EXPECT_EQ(got->adapter, "");
  ASSERT_EQ(core_->entries().size(), 1u);
  EXPECT_EQ(core_->entries()[0].message, "using config from file");
  EXPECT_EQ(core_->entries()[0].fields["file"], "cfg.json");

  // An empty file is no configuration, and no JSON error.
  got = loadConfigWithLogger(nullptr, "empty.json", "");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->config, "");
}

TEST_F(LoadConfigTest, NamedAdapterAdaptsAndLogsWarnings) {
  std::shared_ptr<FakeAdapter> adapter = TestAdapter();
  Write("site.conf", "hello");
  Write("broken.conf", "fail");

  Result<LoadedConfig> got = loadConfigWithLogger(&log_, "site.conf", "load-config-test");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->config, "{\"body\":\"hello\"}");
  EXPECT_EQ(got->adapter, "load-config-test");
  EXPECT_EQ(adapter->filename, "site.conf");

  std::vector<CaptureCore::Entry> entries = core_->entries();
  EXPECT_THAT(core_->messages(),
              ElementsAre("using config from file", "adapted config to JSON", "plain note", "proxy: upstream"));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].fields["adapter"], "load-config-test");
  EXPECT_EQ(entries[3].level, Level::kWarn);
  EXPECT_EQ(entries[3].fields["adapter"], "load-config-test");
  EXPECT_EQ(entries[3].fields["file"], "site.conf");
  EXPECT_EQ(entries[3].fields["line"], "7");

  Result<LoadedConfig> failed = loadConfigWithLogger(&log_, "broken.conf", "load-config-test");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "adapting config using load-config-test: bad input");
}

TEST_F(LoadConfigTest, OrvakfileNamesPickTheAdapter) {
  ASSERT_TRUE(RealOrvakfileAdapter());
  Write("prod.orvakfile", ":8080 {\n\trespond site\n}\n");
  Write("Orvakfile.json", "{}");

  Result<LoadedConfig> got = loadConfigWithLogger(nullptr, "prod.orvakfile", "");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->adapter, "orvakfile");
  EXPECT_THAT(got->config, HasSubstr("\"body\":\"site\""));

  got = loadConfigWithLogger(nullptr, "Orvakfile.json", "");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->adapter, "");
  EXPECT_EQ(got->config, "{}");

  // Named, the adapter takes any file, whatever its extension.
  Write("site.json", ":8081 {\n\trespond named\n}\n");
  got = loadConfigWithLogger(nullptr, "site.json", "orvakfile");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->adapter, "orvakfile");
  EXPECT_THAT(got->config, HasSubstr("\"body\":\"named\""));
}

TEST_F(LoadConfigTest, AdjacentOrvakfile) {
  ASSERT_TRUE(RealOrvakfileAdapter());

  // None in the working directory: no configuration and no source.
  Result<LoadedConfig> got = loadConfigWithLogger(&log_, "", "");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->config, "");
  EXPECT_EQ(got->config_file, "");
  EXPECT_EQ(got->adapter, "");
  EXPECT_EQ(*configFileWithRespectToDefault(&log_, ""), "");
  EXPECT_TRUE(core_->entries().empty());

  Write("Orvakfile", ":8080 {\n\trespond adjacent\n}\n");
  got = loadConfigWithLogger(&log_, "", "");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(got->config, HasSubstr("\"body\":\"adjacent\""));
  EXPECT_EQ(got->config_file, "Orvakfile");
  EXPECT_EQ(got->adapter, "orvakfile");
  EXPECT_EQ(core_->messages().front(), "using adjacent Orvakfile");

  EXPECT_EQ(*configFileWithRespectToDefault(nullptr, ""), "Orvakfile");
  EXPECT_EQ(*configFileWithRespectToDefault(nullptr, "other.conf"), "other.conf");

  // One that cannot be read is an error, not an absent file.
  fs::remove(dir_ / "Orvakfile");
  fs::create_directory(dir_ / "Orvakfile");
  got = loadConfigWithLogger(nullptr, "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("reading default Orvakfile: read Orvakfile: "));
}

TEST_F(LoadConfigTest, EnvFilesLoadInOrderUntilTheFirstFailure) {
  testing_env::ScopedEnv env;
  env.Set("LOAD_CONFIG_TEST_A", nullptr);
  env.Set("LOAD_CONFIG_TEST_C", nullptr);
  Write("a.env", "LOAD_CONFIG_TEST_A=1\n");
  Write("c.env", "LOAD_CONFIG_TEST_C=3\n");

  cli::Command cmd("run");
  cmd.Flags().StringList("envfile", "", {}, "");
  ASSERT_FALSE(cmd.ParseFlags({"--envfile", "a.env,missing.env", "--envfile", "c.env"}));
  Error err = handleEnvFileFlag(Flags(cmd));
  EXPECT_EQ(err.message(),
            "loading additional environment variables: reading environment file: open missing.env: no such file or "
            "directory");
  EXPECT_STREQ(std::getenv("LOAD_CONFIG_TEST_A"), "1");
  EXPECT_EQ(std::getenv("LOAD_CONFIG_TEST_C"), nullptr);

  cli::Command undefined("run");
  EXPECT_THAT(handleEnvFileFlag(Flags(undefined)).message(), HasSubstr("reading envfile flag: "));
}

}  // namespace
}  // namespace orvak::orvakcmd
