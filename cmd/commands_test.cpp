/*
 * Pins down which declarations registration accepts or refuses, which check comes first, and what
 * SetupFunc and exit errors give in return. The registry is shared by the whole process, so the
 * refusals run in death-test children, whose registrations vanish with them. The one test that
 * registers in the parent uses a name of its own and then builds the root to look the command up.
 */
#include "cmd/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::orvakcmd {
namespace {

using ::testing::HasSubstr;

std::pair<int, Error> Ok(const Flags&) { return {0, Error()}; }

// Without with_func, Func stays empty; unless the caller then sets SetupFunc, registration has
// nothing to run and refuses.
Command Declare(std::string name, std::string short_text, bool with_func) {
  Command c;
  c.Name = std::move(name);
  c.Short = std::move(short_text);
  if (with_func) c.Func = Ok;
  return c;
}

TEST(NameRuleTest, Table) {
  // Accepted names are groups of lowercase ASCII letters or digits joined by single hyphens; one
  // character is enough.
  for (const char* ok : {"a", "7", "run", "list-modules", "a1-b2-c3", "x9"}) {
    EXPECT_TRUE(ValidCommandName(ok)) << ok;
  }
  for (const char* bad : {"", "-", "Run", "a_b", "-a", "a-", "a--b", "a b", "ünï", "a.b"}) {
    EXPECT_FALSE(ValidCommandName(bad)) << bad;
  }
  // Matching stays fast on names built to make a backtracking matcher crawl.
  EXPECT_FALSE(ValidCommandName(std::string(5000, 'a') + "-" + std::string(5000, 'a') + "--"));
}

TEST(RegisterCommandDeathTest, RefusalsInOrder) {
  // Where a declaration has several faults, the message shows which check wins: Bad_Name with no
  // function and no text is refused for the function, and for its name only once both are present.
  struct Case {
    Command cmd;
    const char* message;
  } cases[] = {
      {Declare("", "", false), "command name is required"},
      {Declare("Bad_Name", "", false), "command function missing"},
      {Declare("Bad_Name", "", true), "command short string is required"},
      {Declare("version", "Again", true), "command already registered: version"},
      {Declare("Bad_Name", "Short", true), "invalid command name"},
      {Declare("trailing-", "Short", true), "invalid command name"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          RegisterBuiltinCommands();
          RegisterCommand(c.cmd);
        },
        c.message)
        << c.cmd.Name;
  }
  EXPECT_DEATH(
      {
        RegisterCommand(Declare("twice", "Once", true));
        RegisterCommand(Declare("twice", "Twice", true));
      },
      "command already registered: twice");
}

TEST(RegisterCommandTest, SetupFuncTakesOverTheParserCommand) {
  Command c = Declare("setup-demo", "Demonstrates SetupFunc", false);
  c.Flags = {cli::BoolFlag("ignored", "", false, "not used when SetupFunc is set")};
  c.SetupFunc = [](cli::Command& pc) {
    pc.Flags().String("out", "o", "", "Output");
    auto sub = std::make_unique<cli::Command>("child");
    sub->short_text = "A child";
    sub->run = WrapCommandFunc(Ok);
    pc.AddCommand(std::move(sub));
  };
  RegisterCommand(std::move(c));
  auto root = BuildRootCommand();
  std::vector<std::string> rest;
  cli::Command* found = root->Find({"setup-demo", "child"}, &rest);
  EXPECT_EQ(found->CommandPath(), "orvak setup-demo child");
  cli::Command* demo = found->Parent();
  EXPECT_NE(demo->LookupFlag("out"), nullptr);
  EXPECT_EQ(demo->LookupFlag("ignored"), nullptr);
  // Neither the declaration nor SetupFunc gave this command a run hook, so it only groups its
  // child and help shows [command].
  EXPECT_FALSE(demo->Runnable());
  EXPECT_EQ(demo->short_text, "Demonstrates SetupFunc");
  EXPECT_THAT(demo->HelpString(), HasSubstr("Usage:\n  orvak setup-demo [command]\n"));
}

TEST(ExitErrorTest, TextAndChain) {
  static constexpr ErrorKind kCause{"cause"};
  Error with = NewExitError(4, Error::Of(kCause));
  ASSERT_NE(with.As<exitError>(), nullptr);
  EXPECT_EQ(with.As<exitError>()->ExitCode, 4);
  EXPECT_EQ(with.message(), "cause");
  EXPECT_TRUE(with.Is(kCause));
  Error without = NewExitError(3, Error());
  EXPECT_EQ(without.message(), "exiting with status 3");
  EXPECT_EQ(without.As<exitError>()->Error(), "exiting with status 3");
}

}  // namespace
}  // namespace orvak::orvakcmd
