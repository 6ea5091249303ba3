/*
 * Checks the generated completion scripts with the shells that read them. WriteScript runs a
 * generator over the sample tree and stores the script in a temporary directory; a parameterized
 * test then has each shell parse its script without running it. The bash, fish and zsh tests go
 * further: they load the script, feed it a command line and compare the candidates offered. A test
 * whose shell is not installed is skipped, not failed.
 */
#include "platform/cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cli/sample_tree_test.h"

namespace orvak::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using clitest::HaveProgram;
using clitest::RunCommand;
using clitest::SampleTree;

using Generator = Error (*)(Command&, std::ostream&);

// Writes the script for the sample tree into `dir`.
fs::path WriteScript(Generator gen, const fs::path& dir, const char* name) {
  auto root = SampleTree();
  std::ostringstream out;
  EXPECT_FALSE(gen(*root, out));
  clitest::WriteText(dir / name, out.str());
  return dir / name;
}

struct SyntaxCase {
  const char* shell;
  Generator gen;
  // A fmt format string: {} takes the script's path, and a literal brace has to be doubled.
  const char* check;  // %s is the script
};

class CompletionSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(CompletionSyntaxTest, ShellAcceptsTheScript) {
  const SyntaxCase& c = GetParam();
  if (!HaveProgram(c.shell)) GTEST_SKIP() << c.shell << " is not installed";
  clitest::TempDir tmp;
  fs::path script = WriteScript(c.gen, tmp.path(), "script");
  // fmt::runtime is needed because the format string comes from the test parameter, not from a
  // constant that fmt could check at compile time.
  std::string line = fmt::format(fmt::runtime(c.check), script.string());
  clitest::Run r = RunCommand(line);
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
  EXPECT_EQ(r.out, "") << line;
}

// The PowerShell entry calls the language parser directly: ParseFile collects syntax errors in $e,
// which are then printed and turned into exit status 1. The lambda names each test instance after
// its shell.
INSTANTIATE_TEST_SUITE_P(
    Shells, CompletionSyntaxTest,
    ::testing::Values(
        SyntaxCase{"bash", GenBashCompletion, "bash -n '{}'"}, SyntaxCase{"zsh", GenZshCompletion, "zsh -n '{}'"},
        SyntaxCase{"fish", GenFishCompletion, "fish --no-execute '{}'"},
        SyntaxCase{"pwsh", GenPowerShellCompletion,
                   "pwsh -NoProfile -NonInteractive -Command \"$e = $null; "
                   "[void][System.Management.Automation.Language.Parser]::ParseFile('{}', [ref]$null, [ref]$e); "
                   "if ($e) {{ $e; exit 1 }}\""}),
    [](const auto& info) { return std::string(info.param.shell); });

// What the bash completion function offers for a command line whose last
// word is the one being completed.
class BashCompletionTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running. The script lies one level above
  // work_, so rules.txt is the only file there and file completion has one known answer.
  void SetUp() override {
    if (!HaveProgram("bash")) GTEST_SKIP() << "bash is not installed";
    script_ = WriteScript(GenBashCompletion, tmp_.path(), "orvak.bash");
    work_ = script_.parent_path() / "work";
    fs::create_directory(work_);
    clitest::WriteText(work_ / "rules.txt", "");
  }
  // Plays the part of bash: fills COMP_WORDS and COMP_CWORD, calls _orvak and joins COMPREPLY with
  // spaces. The index counts from zero, so "orvak storage e" gives three words and COMP_CWORD 2.
  // The words land inside a single-quoted script and so must hold no single quote.
  std::string Complete(const std::string& words) {
    std::string line = fmt::format(
        "cd '{}' && bash --norc -c 'source ../orvak.bash; COMP_WORDS=({}); COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1)); "
        "_orvak; echo \"${{COMPREPLY[*]}}\"'",
        work_.string(), words);
    clitest::Run r = RunCommand(line);
    EXPECT_EQ(r.status, 0) << r.out;
    // Drops the newline echo adds, so a reply without candidates compares equal to "".
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  clitest::TempDir tmp_;
  fs::path script_, work_;
};

TEST_F(BashCompletionTest, OffersWhatTheTreeHolds) {
  struct Case {
    const char* words;
    const char* want;
  } cases[] = {
      {"orvak ru", "run"},
      {"orvak \"\"", "completion help run storage"},  // hidden and deprecated left out
      {"orvak storage e", "export"},
      {"orvak storage \"\"", "export import"},
      {"orvak completion \"\"", "bash zsh fish powershell"},
      {"orvak completion p", "powershell"},
      {"orvak run --c", "--config"},
      {"orvak run -", "--config -c --envfile --help -h --watch -w"},
      {"orvak -", "--help -h --version -v"},
      {"orvak run --config ru", "rules.txt"},
      {"orvak run -c \"\"", "rules.txt"},
      {"orvak run --config = ru", "rules.txt"},  // bash splits --config=ru at "="
      {"orvak run --config x ru", ""},
      {"orvak --help storage -c x i", "import"},
      {"orvak storage export --output x ru", ""},
      {"orvak help st", "storage"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.words), c.want) << c.words;
}

// fish answers `complete -C` with candidate<TAB>description lines.
TEST(FishCompletionTest, OffersWhatTheTreeHolds) {
  if (!HaveProgram("fish")) GTEST_SKIP() << "fish is not installed";
  clitest::TempDir tmp;
  fs::path script = WriteScript(GenFishCompletion, tmp.path(), "orvak.fish");
  auto complete = [&script](const std::string& line) {
    return RunCommand(fmt::format("fish --no-config -c 'source {}; complete -C \"{}\"'", script.string(), line)).out;
  };
  EXPECT_EQ(complete("orvak ru"), "run\tStarts the process and blocks\n");
  EXPECT_EQ(complete("orvak storage "),
            "export\tExports storage assets as a tarball\nimport\tImports storage assets from a tarball.\n");
  EXPECT_EQ(complete("orvak run --con"), "--config\tConfiguration file\n");
  EXPECT_THAT(complete("orvak completion "), HasSubstr("powershell"));
}

// The zsh function runs with the completion system's helpers stubbed:
// _describe prints the candidates it is given, _files prints FILES.
TEST(ZshCompletionTest, OffersWhatTheTreeHolds) {
  if (!HaveProgram("zsh")) GTEST_SKIP() << "zsh is not installed";
  clitest::TempDir tmp;
  fs::path script = WriteScript(GenZshCompletion, tmp.path(), "_orvak");
  // The stubbed _describe takes its last argument as the name of an array and prints that array
  // one item per line. CURRENT counts from 1 in zsh, so it equals the number of words.
  auto complete = [&script](const std::string& words) {
    std::string line = fmt::format(
        "zsh -f -c 'compdef() {{ :; }}; _describe() {{ print -rl -- \"${{(@P)${{@[-1]}}}}\"; }}; "
        "_files() {{ print FILES; }}; source {}; words=({}); CURRENT=${{#words}}; _orvak'",
        script.string(), words);
    return RunCommand(line).out;
  };
  // The stub does not match candidates against the typed prefix, so "ru" still yields help and
  // storage here.
  EXPECT_EQ(complete("orvak ru"),
            "completion:Generate completion script\nhelp:Help about any command\n"
            "run:Starts the process and blocks\nstorage:Commands for storage\n");
  EXPECT_EQ(complete("orvak storage \"\""),
            "export:Exports storage assets as a tarball\nimport:Imports storage assets from a tarball.\n");
  EXPECT_EQ(complete("orvak completion \"\""), "bash\nzsh\nfish\npowershell\n");
  EXPECT_EQ(complete("orvak storage export --c"),
            "--config:Input configuration file\n-c:Input configuration file\n--help:help for export\n"
            "-h:help for export\n--output:Output path\n-o:Output path\n");
  EXPECT_EQ(complete("orvak storage export -o \"\""), "FILES\n");
  // Here storage is the value of --config, so it must not select the sub-command of that name.
  EXPECT_EQ(complete("orvak run --config storage \"\""), "FILES\n");  // run takes no command
  // -v takes no value while -c consumes x, which leaves storage as the command being completed.
  EXPECT_EQ(complete("orvak -v storage -c x e"),
            "export:Exports storage assets as a tarball\nimport:Imports storage assets from a tarball.\n");
}

}  // namespace
}  // namespace orvak::cli
