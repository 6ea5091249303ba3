/*
 * Runs command trees end to end and checks what the user and the caller get back. The fixture
 * builds one tree whose hooks record the path and arguments they were given and whose output goes
 * to string buffers; a test calls Execute on the root, then compares the returned error, the
 * buffers and the record. The layout tests compare the full help text, so a change in order,
 * blanks or column width breaks them. Argument checks and the use line are tested on small
 * commands of their own.
 */
#include "platform/cli/command.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// app
//   run [--config <path>]   runnable, -c
//   group                   no run hook
//     sub                   runnable
//   secret                  hidden
//   old                     deprecated
class TreeTest : public ::testing::Test {
 protected:
  TreeTest() : root("app") {
    // The expected help has a single blank line after this text, so the trailing newlines must be
    // trimmed, not printed.
    root.long_text = "App does things.\n\n";
    root.version = "1.2.3";
    // Being persistent on the root, this flag is listed under "Flags" in the root's help and under
    // "Global Flags" in that of run and group.
    root.PersistentFlags().Bool("verbose", "", false, "Verbose output");
    root.SetOut(&out);
    root.SetErr(&err);

    auto run = std::make_unique<Command>("run [--config <path>]");
    run->short_text = "Runs it";
    run->Flags().String("config", "c", "", "Configuration file");
    run->run = Record();
    root.AddCommand(std::move(run));

    // The group receives its own child first and then joins the root as a finished subtree. After
    // each move the local pointer is null, so fields must be set before it.
    auto group = std::make_unique<Command>("group");
    group->short_text = "A group";
    auto sub = std::make_unique<Command>("sub");
    sub->short_text = "A sub";
    sub->run = Record();
    group->AddCommand(std::move(sub));
    root.AddCommand(std::move(group));

    auto secret = std::make_unique<Command>("secret");
    secret->short_text = "Hidden";
    secret->hidden = true;
    secret->run = Record();
    root.AddCommand(std::move(secret));

    auto old = std::make_unique<Command>("old");
    old->short_text = "Old";
    old->deprecated = "use run instead";
    old->run = Record();
    root.AddCommand(std::move(old));
  }

  // The hook overwrites the record on each run, so ran and ran_args describe the last command that
  // ran.
  Command::RunFunc Record() {
    return [this](Command& c, std::vector<std::string> args) -> Error {
      ran = c.CommandPath();
      ran_args = std::move(args);
      return {};
    };
  }

  // The pointer leads into the tree, which keeps ownership; the left-over arguments are dropped.
  Command* Sub(std::vector<std::string> path) {
    std::vector<std::string> rest;
    return root.Find(path, &rest);
  }

  Command root;
  // The root holds plain pointers to these streams. The constructor's body may take their
  // addresses because it runs after every member has been built.
  std::ostringstream out, err;
  std::string ran;
  std::vector<std::string> ran_args;
};

// Flags may stand before, between or after command names. In {"group", "--verbose", "sub"} the
// boolean flag takes no value, so "sub" is still found as a command, while in {"run", "-c",
// "group"} the word "group" is consumed as the value. After "--" even "-c" is positional.
TEST_F(TreeTest, FindsTheNamedCommandAndItsArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* path;
    std::vector<std::string> positional;
  } cases[] = {
      {{"run"}, "app run", {}},
      {{"run", "a", "b"}, "app run", {"a", "b"}},
      {{"run", "--config", "group", "x"}, "app run", {"x"}},  // a flag's value is no command
      {{"run", "-c", "group"}, "app run", {}},
      {{"run", "group"}, "app run", {"group"}},  // run has no sub-commands
      {{"--verbose", "group", "sub", "z"}, "app group sub", {"z"}},
      {{"group", "--verbose", "sub"}, "app group sub", {}},
      {{"run", "--", "-c"}, "app run", {"-c"}},
      {{"secret"}, "app secret", {}},
  };
  for (const Case& c : cases) {
    // Without this, a case whose hook did not run could pass on the path left by the case before
    // it.
    ran.clear();
    Error e = root.Execute(c.args);
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(ran, c.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ran_args, c.positional) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(err.str(), "");
}

TEST_F(TreeTest, UnknownCommandNamesTheParentAndTheHelpCommand) {
  Error e = root.Execute({"nope"});
  EXPECT_EQ(e.message(), "unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.");
  EXPECT_THAT(err.str(), StartsWith("Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n"));
  EXPECT_THAT(err.str(), HasSubstr("Usage:"));  // usage follows unless silenced

  err.str("");
  // Set on the root alone, this also silences the usage for an error raised under group.
  root.silence_usage = true;
  e = root.Execute({"group", "nope", "--verbose"});
  EXPECT_EQ(e.message(), "unknown command \"nope\" for \"app group\"\nRun 'app group --help' for usage.");
  EXPECT_EQ(err.str(), "Error: " + e.message() + "\n");
  EXPECT_EQ(ran, "");
}

TEST_F(TreeTest, FlagErrorsArePrintedAndReturned) {
  root.silence_usage = true;
  Error e = root.Execute({"run", "--nope"});
  EXPECT_EQ(e.message(), "unknown flag: --nope");
  EXPECT_EQ(err.str(), "Error: unknown flag: --nope\n");
  EXPECT_EQ(ran, "");

  err.str("");
  root.silence_errors = true;
  // The flag lacks its value. An Error converts to true on failure, so the caller still learns of
  // it although nothing is printed.
  EXPECT_TRUE(root.Execute({"run", "-c"}));
  EXPECT_EQ(err.str(), "");
}

TEST_F(TreeTest, HookCanSilenceItsOwnError) {
  Command* run = Sub({"run"});
  // The hook sets both switches while it runs, so they have to be read after it returns. They are
  // set on the run command here, not on the root.
  run->run = [](Command& c, std::vector<std::string>) -> Error {
    c.silence_errors = true;
    c.silence_usage = true;
    return Errorf("quiet failure");
  };
  EXPECT_EQ(root.Execute({"run"}).message(), "quiet failure");
  EXPECT_EQ(err.str(), "");
}

// Entries are sorted by name, the generated help command among them, and "--verbose" is indented
// so that long names line up although it has no shorthand.
TEST_F(TreeTest, RootHelpLayout) {
  const char* want =
      "App does things.\n"
      "\n"
      "Usage:\n"
      "  app [command]\n"
      "\n"
      "Available Commands:\n"
      "  group  A group\n"
      "  help   Help about any command\n"
      "  run    Runs it\n"
      "\n"
      "Flags:\n"
      "  -h, --help      help for app\n"
      "      --verbose   Verbose output\n"
      "  -v, --version   version for app\n"
      "\n"
      "Use \"app [command] --help\" for more information about a command.\n";
  EXPECT_FALSE(root.Execute({}));
  EXPECT_EQ(out.str(), want);
  // The first element spells out its type so that the list's element type can be deduced; the bare
  // braces then convert to it. Running the same tree repeatedly also shows that the default flags
  // and help command are not added twice.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    out.str("");
    EXPECT_FALSE(root.Execute(args));
    EXPECT_EQ(out.str(), want) << args[0];
  }
}

TEST_F(TreeTest, SubCommandHelpLayout) {
  const char* want =
      "Runs it\n"
      "\n"
      "Usage:\n"
      "  app run [--config <path>] [flags]\n"
      "\n"
      "Flags:\n"
      "  -c, --config string   Configuration file\n"
      "  -h, --help            help for run\n"
      "\n"
      "Global Flags:\n"
      "      --verbose   Verbose output\n";
  // Help wins even when other flags are parsed with it, and "help run" must give the same text as
  // "run --help".
  for (std::vector<std::string> args :
       {std::vector<std::string>{"run", "--help"}, {"run", "-h", "--config", "x"}, {"help", "run"}}) {
    out.str("");
    EXPECT_FALSE(root.Execute(args));
    EXPECT_EQ(out.str(), want) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(ran, "");  // --help does not run the command
}

// Running a command without a hook is no error: it writes its help to the output stream.
TEST_F(TreeTest, CommandWithoutHookPrintsItsHelp) {
  EXPECT_FALSE(root.Execute({"group"}));
  EXPECT_EQ(out.str(),
            "A group\n"
            "\n"
            "Usage:\n"
            "  app group [command]\n"
            "\n"
            "Available Commands:\n"
            "  sub  A sub\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for group\n"
            "\n"
            "Global Flags:\n"
            "      --verbose   Verbose output\n"
            "\n"
            "Use \"app group [command] --help\" for more information about a command.\n");
}

TEST_F(TreeTest, HelpForUnknownTopicFails) {
  Error e = root.Execute({"help", "nope"});
  EXPECT_THAT(e.message(), StartsWith("unknown help topic \"nope\""));
}

TEST_F(TreeTest, ExamplesAndAliasesAreShown) {
  Command* run = Sub({"run"});
  run->aliases = {"r"};
  // The example's final newline is trimmed as well, which leaves exactly one blank line before
  // "Flags:".
  run->example = "  $ app run\n  $ app run -c x\n";
  std::string help = run->HelpString();
  EXPECT_THAT(help, HasSubstr("\n\nAliases:\n  run, r\n\nExamples:\n  $ app run\n  $ app run -c x\n\nFlags:\n"));
  EXPECT_FALSE(root.Execute({"r", "q"}));
  // The recorded path has the command's name, not the alias that was typed.
  EXPECT_EQ(ran, "app run");
}

TEST_F(TreeTest, VersionFlagOnRootOnly) {
  EXPECT_FALSE(root.Execute({"--version"}));
  EXPECT_EQ(out.str(), "app version 1.2.3\n");
  // The function's result is printed as is, so it has to supply its own newline.
  root.SetVersionFunc([](Command& c) { return c.version + "\n"; });
  out.str("");
  EXPECT_FALSE(root.Execute({"-v"}));
  EXPECT_EQ(out.str(), "1.2.3\n");
  EXPECT_EQ(root.Execute({"run", "--version"}).message(), "unknown flag: --version");
}

TEST_F(TreeTest, HelpFuncIsInherited) {
  // The inherited function gets the command that help was asked for, here sub, not the root it was
  // set on. It can extend the standard text because DefaultHelp does not go back through the help
  // function.
  root.SetHelpFunc([](Command& c) { return c.DefaultHelp() + "\nMore at example.test\n"; });
  EXPECT_FALSE(root.Execute({"group", "sub", "--help"}));
  EXPECT_THAT(out.str(), StartsWith("A sub\n\nUsage:\n  app group sub [flags]\n"));
  EXPECT_THAT(out.str(), EndsWith("--verbose   Verbose output\n\nMore at example.test\n"));
}

TEST_F(TreeTest, HiddenAndDeprecatedAreNotListed) {
  std::string help = root.HelpString();
  // These look for bare substrings, so no other text in this help may contain "secret" or "old".
  EXPECT_THAT(help, Not(HasSubstr("secret")));
  EXPECT_THAT(help, Not(HasSubstr("old")));
  EXPECT_FALSE(root.Execute({"old"}));
  // The notice goes to the output stream, and the hook still runs.
  EXPECT_EQ(out.str(), "Command \"old\" is deprecated, use run instead\n");
  EXPECT_EQ(ran, "app old");
}

TEST(ArgsTest, Validators) {
  Command cmd("completion [bash|zsh]");
  cmd.valid_args = {"bash", "zsh"};
  // The order matters: {"bash", "zsh"} holds two valid words but fails on the count, while
  // {"tcsh"} passes the count and fails on the list.
  ArgsFunc check = MatchAll({ExactArgs(1), OnlyValidArgs()});
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"bash"}, ""},
      {{}, "accepts 1 arg(s), received 0"},
      {{"bash", "zsh"}, "accepts 1 arg(s), received 2"},
      {{"tcsh"}, "invalid argument \"tcsh\" for \"completion\""},
  };
  for (const Case& c : cases) EXPECT_EQ(check(cmd, c.args).message(), c.error) << ::testing::PrintToString(c.args);
  EXPECT_EQ(NoArgs()(cmd, {"x"}).message(), "accepts 0 arg(s), received 1");
}

TEST(ArgsTest, ValidatorRunsBeforeTheHook) {
  Command root("app");
  std::ostringstream out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  root.silence_usage = true;
  bool ran = false;
  auto one = std::make_unique<Command>("one");
  one->args = ExactArgs(1);
  one->run = [&ran](Command&, std::vector<std::string>) -> Error {
    ran = true;
    return {};
  };
  root.AddCommand(std::move(one));
  EXPECT_EQ(root.Execute({"one"}).message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(err.str(), "Error: accepts 1 arg(s), received 0\n");
  EXPECT_FALSE(ran);
  // The same tree is executed again, now with one argument, to show that the check lets the hook
  // through.
  EXPECT_FALSE(root.Execute({"one", "x"}));
  EXPECT_TRUE(ran);
}

TEST(UseLineTest, FlagsSuffixAndBlanks) {
  Command root("app");
  // The reference stays valid because the tree owns the command. The blank after the name must not
  // show up in the use line.
  auto& v = root.AddCommand(std::make_unique<Command>("version "));
  v.run = [](Command&, std::vector<std::string>) { return Error(); };
  root.InitDefaults();
  EXPECT_EQ(v.UseLine(), "app version [flags]");
  v.disable_flags_in_use_line = true;
  EXPECT_EQ(v.UseLine(), "app version");
  // A use line that already contains "[flags]" does not get a second one.
  v.use = "version [flags] <x>";
  v.disable_flags_in_use_line = false;
  EXPECT_EQ(v.UseLine(), "app version [flags] <x>");
}

}  // namespace
}  // namespace orvak::cli
