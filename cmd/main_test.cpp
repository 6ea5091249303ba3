#include "cmd/main.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "core/version.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/config.h"

namespace orvak::orvakcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::IsSupersetOf;
using ::testing::Not;

// A command with one flag of each kind, parsed from `args`.
class FlagsTest : public ::testing::Test {
 protected:
  FlagsTest() : cmd_("test") {
    cmd_.Flags().String("text", "t", "", "");
    cmd_.Flags().StringList("envfile", "", {}, "");
    cmd_.Flags().Bool("watch", "w", false, "");
  }
  Flags Parse(std::vector<std::string> args) {
    Error e = cmd_.ParseFlags(args);
    EXPECT_FALSE(e) << e.message();
    return Flags(cmd_);
  }
  cli::Command cmd_;
};

TEST_F(FlagsTest, IntParsesPrefixesAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0xff", 255},
      {"010", 8},
      {"0o10", 8},
      {"0b11", 3},
      {"-0b11", -3},
      {"+42", 42},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"12abc", 0},
      {"1__0", 0},
      {"_1", 0},
      {"", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775809", kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse({"--text", c.text}).Int("text"), c.want) << c.text;
}

TEST_F(FlagsTest, BoolAcceptsExactlyTheListedForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(Parse({"-t", t}).Bool("text")) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRuE", ""}) {
    EXPECT_FALSE(Parse({"-t", f}).Bool("text")) << f;
  }
  EXPECT_TRUE(Parse({"-w"}).Bool("watch"));
  EXPECT_FALSE(Parse({}).Bool("watch"));
}

TEST_F(FlagsTest, StringsListsAndArguments) {
  Flags f = Parse({"a", "--envfile", "x.env,y.env", "b", "--envfile=z.env"});
  EXPECT_THAT(f.StringSlice("envfile"), ElementsAre("x.env", "y.env", "z.env"));
  EXPECT_EQ(f.String("envfile"), "x.env,y.env,z.env");
  EXPECT_EQ(f.String("text"), "");
  EXPECT_EQ(f.String("watch"), "false");
  EXPECT_THAT(f.Args(), ElementsAre("a", "b"));
  EXPECT_EQ(f.Arg(1), "b");
  EXPECT_EQ(f.Arg(2), "");
  EXPECT_EQ(Parse({"-t", "1.5"}).Float64("text"), 1.5);
  EXPECT_EQ(Parse({"-t", "1.5x"}).Float64("text"), 0);
  EXPECT_EQ(Parse({"-t", "1m30s"}).Duration("text"), std::chrono::seconds(90));
  EXPECT_EQ(Parse({"-t", "soon"}).Duration("text"), std::chrono::nanoseconds(0));
}

TEST_F(FlagsTest, ReadingAnUndefinedFlagStopsTheProcess) {
  Flags f = Parse({});
  EXPECT_DEATH(f.String("nope"), "flag accessed but not defined by test: nope");
}

TEST(UserAgentTest, PrefixFromVersionAndEnvironment) {
  struct Case {
    const char* version;
    const char* env;
    const char* want;
  } cases[] = {
      {"v2.1.0", nullptr, "Orvak/2.1.0"},
      {"2.1.0", nullptr, "Orvak/2.1.0"},
      {"vv1", nullptr, "Orvak/v1"},
      {"v2.1.0", "my-bot/3", "my-bot/3 Orvak/2.1.0"},
      {"v2.1.0", "", " Orvak/2.1.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserAgentPrefixFor(c.version, c.env), c.want) << c.version << " " << (c.env ? c.env : "(unset)");
  }
}

TEST(UserAgentTest, StartUpSetsTheCertificateManagerDefaults) {
  const std::string version = UserAgentPrefixFor(Version().simple, nullptr);
  struct Case {
    const char* env;  // null: unset
    std::string want;
  } cases[] = {
      {"agent/1", "agent/1 " + version},
      {"", " " + version},
      {nullptr, version},
  };
  for (const Case& c : cases) {
    if (c.env) {
      setenv("USERAGENT", c.env, 1);
    } else {
      unsetenv("USERAGENT");
    }
    SetCertificateManagerDefaults();
    EXPECT_EQ(tolvane::UserAgentPrefix(), c.want);
  }
  unsetenv("USERAGENT");
  EXPECT_TRUE(tolvane::DefaultACMEIssuer().Agreed);
}

// Commands whose functions return fixed results, to check how Main turns
// them into exit statuses and output.
void RegisterTestCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto fixed = [](int status, const char* error) -> CommandFunc {
      return [status, error](const Flags&) {
        return std::pair<int, Error>(status, error ? Errorf("{}", error) : Error());
      };
    };
    auto declare = [](const char* name, CommandFunc fn) {
      Command c;
      c.Name = name;
      c.Short = "Returns a fixed result";
      c.Func = std::move(fn);
      return c;
    };
    RegisterCommand(declare("status-one", fixed(1, nullptr)));
    RegisterCommand(declare("error-zero", fixed(0, "it broke")));
    RegisterCommand(declare("status-two", fixed(2, "not shown")));
    RegisterCommand(declare("status-five", fixed(5, nullptr)));
    Command flagged = declare("flagged", [](const Flags& f) { return std::pair<int, Error>(f.Int("level"), Error()); });
    flagged.Usage = "[--level <n>]";
    flagged.Flags = {cli::StringFlag("level", "l", "0x10", "Level")};
    RegisterCommand(std::move(flagged));
  });
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunMain(std::vector<std::string> args) {
  RegisterTestCommands();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = Main(static_cast<int>(args.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {status, out, err};
}

TEST(MainTest, ExitStatusOfACommand) {
  struct Case {
    const char* command;
    int status;
    const char* err;
  } cases[] = {
      {"status-one", 0, ""},  // below 2 without an error is success
      {"error-zero", 1, "Error: it broke\n"},
      {"status-two", 2, ""},  // 2 and up: the error is not shown
      {"status-five", 5, ""},
  };
  for (const Case& c : cases) {
    Outcome o = RunMain({"orvak", c.command});
    EXPECT_EQ(o.status, c.status) << c.command;
    EXPECT_EQ(o.err, c.err) << c.command;
    EXPECT_EQ(o.out, "") << c.command;
  }
}

TEST(MainTest, DeclaredFlagsReachTheFunction) {
  EXPECT_EQ(RunMain({"orvak", "flagged"}).status, 16);
  EXPECT_EQ(RunMain({"orvak", "flagged", "-l", "7"}).status, 7);
  EXPECT_EQ(RunMain({"orvak", "flagged", "--level=010"}).status, 8);
}

TEST(MainTest, NoArgumentsAtAll) {
  std::vector<std::string> none;
  Outcome o = RunMain(none);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "[FATAL] no arguments provided by OS; args[0] must be command\n");
}

TEST(MainTest, HelpVersionAndUnknownCommands) {
  const std::string pointer = "\nFull documentation is available at:\nhttps://orvak.dev/docs/command-line\n";
  Outcome o = RunMain({"orvak"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, StartsWith("Orvak is a server platform"));
  EXPECT_THAT(o.out, HasSubstr("\nExamples:\n  $ orvak run\n  $ orvak run --config orvak.json\n"
                               "  $ orvak reload --config orvak.json\n  $ orvak stop\n"));
  EXPECT_THAT(o.out, ContainsRegex("\n  version +Prints the version\n"));
  EXPECT_THAT(o.out, EndsWith("for more information about a command.\n" + pointer));

  o = RunMain({"orvak", "help", "version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("Usage:\n  orvak version [flags]\n"));
  EXPECT_THAT(o.out, EndsWith("help for version\n" + pointer));

  for (const char* flag : {"--version", "-v"}) {
    o = RunMain({"orvak", flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, Version().full + "\n");
  }
  o = RunMain({"orvak", "version"});
  EXPECT_EQ(o.out, Version().full + "\n");

  o = RunMain({"orvak", "nope"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: unknown command \"nope\" for \"orvak\"\nRun 'orvak --help' for usage.\n");
  EXPECT_EQ(o.out, "");

  o = RunMain({"orvak", "version", "--nope"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: unknown flag: --nope\n");  // no usage after it
}

// The root's help names, in its text and its examples, only commands that
// this executable has: the ones it lists under Available Commands.
TEST(MainTest, RootHelpNamesOnlyRegisteredCommands) {
  Outcome o = RunMain({"orvak"});
  ASSERT_EQ(o.status, 0);
  const size_t list = o.out.find("\nAvailable Commands:\n");
  ASSERT_NE(list, std::string::npos) << o.out;
  std::set<std::string> available;
  std::istringstream lines(o.out.substr(list + 21));
  for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
    available.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  ASSERT_THAT(available, IsSupersetOf({"run", "start", "stop", "reload", "adapt", "respond"}));

  const std::string text = o.out.substr(0, list);
  std::set<std::string> named;
  for (const char* pattern : {R"(orvak ([a-z][a-z0-9-]*))", R"('([a-z][a-z0-9-]*)')"}) {
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      named.insert((*it)[1].str());
    }
  }
  EXPECT_THAT(named, IsSupersetOf({"run", "start", "stop", "adapt", "respond"}));
  for (const std::string& name : named) EXPECT_TRUE(available.contains(name)) << name << " is not a command";
  // The quick-command paragraph speaks of the registered ones.
  EXPECT_THAT(text, HasSubstr("The 'file-server', 'reverse-proxy' and 'respond' commands build a\n"
                              "configuration from their command-line flags alone, for quick jobs; they\n"
                              "turn the administration endpoint off.\n"));
}

TEST(MainTest, Manpage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"orvak", "manpage"}, {"orvak", "manpage", "--directory", "  \t"}}) {
    Outcome o = RunMain(args);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }

  fs::path dir = fs::path(::testing::TempDir()) / "orvak_manpage_test";
  fs::remove_all(dir);
  mode_t old = umask(0);
  Outcome o = RunMain({"orvak", "manpage", "-o", " " + (dir / "man8").string() + " "});
  umask(old);
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir / "man8")) files.push_back(e.path().filename());
  // Other tests of this binary may register more commands.
  EXPECT_THAT(files, IsSupersetOf({"orvak.8", "orvak-version.8", "orvak-manpage.8", "orvak-completion.8",
                                   "orvak-status-one.8", "orvak-error-zero.8", "orvak-status-two.8",
                                   "orvak-status-five.8", "orvak-flagged.8"}));
  EXPECT_THAT(files, Not(Contains("orvak-help.8")));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir / "man8" / "orvak.8").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // A directory that cannot be made: status 3, nothing shown.
  o = RunMain({"orvak", "manpage", "--directory", (dir / "man8" / "orvak.8" / "x").string()});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "");
  fs::remove_all(dir);
}

TEST(MainTest, Completion) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } refused[] = {
      {{"orvak", "completion"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"orvak", "completion", "bash", "zsh"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"orvak", "completion", "tcsh"}, "Error: invalid argument \"tcsh\" for \"orvak completion\"\n"},
  };
  for (const Case& c : refused) {
    Outcome o = RunMain(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  struct Script {
    const char* shell;
    const char* marker;
  } scripts[] = {
      {"bash", "complete -o default -F _orvak 'orvak'\n"},
      {"zsh", "#compdef orvak\n"},
      {"fish", "complete -c 'orvak' -n '__orvak_at \\'orvak\\'' -a 'status-five'"},
      {"powershell", "Register-ArgumentCompleter -Native -CommandName 'orvak'"},
  };
  for (const Script& s : scripts) {
    Outcome o = RunMain({"orvak", "completion", s.shell});
    EXPECT_EQ(o.status, 0) << s.shell;
    EXPECT_THAT(o.out, HasSubstr(s.marker)) << s.shell;
  }
  Outcome o = RunMain({"orvak", "completion", "--help"});
  EXPECT_THAT(o.out, HasSubstr("$ source <(orvak completion bash)"));
  EXPECT_THAT(o.out, HasSubstr("Usage:\n  orvak completion [bash|zsh|fish|powershell]\n"));
}

}  // namespace
}  // namespace orvak::orvakcmd
