// A command tree and process helpers shared by the generator tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/cli/command.h"

namespace orvak::cli::clitest {

// Gives a command a hook, which makes it runnable; the empty Error means success.
inline Error Noop(Command&, std::vector<std::string>) { return {}; }

// orvak (version, example)
//   run          -c/--config, --envfile, -w/--watch
//   storage      no hook
//     export     -c/--config, -o/--output
//     import     -c/--config, -i/--input
//   completion   one of four shells
//   secret       hidden
//   legacy       deprecated
inline std::unique_ptr<Command> SampleTree() {
  auto root = std::make_unique<Command>("orvak");
  root->short_text = "An extensible server";
  // Each line aims at one rule of the page generator: a leading dot, an apostrophe and a backslash
  // within a line, an indented line, a double blank line, and hyphens around a word.
  root->long_text =
      "Orvak is an extensible server platform.\n"
      "\n"
      ".dotted line, 'quoted line and a back\\slash stay literal.\n"
      "  $ orvak run --config orvak.json\n"
      "\n"
      "\n"
      "A last paragraph with -dashes-.\n";
  root->example = "  $ orvak run\n  $ orvak stop";
  root->version = "v9.9.9";
  root->silence_usage = true;

  // The first word is the name by which the command is found; the rest appears only in the use
  // line.
  auto run = std::make_unique<Command>("run [--config <path>] [--watch]");
  run->short_text = "Starts the process and blocks";
  run->Flags().String("config", "c", "", "Configuration file");
  run->Flags().StringList("envfile", "", {}, "Environment file(s) to load");
  // The backslash in the usage text is there to be escaped by the generators.
  run->Flags().Bool("watch", "w", false, "Watch the file: reload \\ on change");
  run->run = Noop;
  root->AddCommand(std::move(run));

  // Has no run hook and serves only to hold export and import.
  auto storage = std::make_unique<Command>("storage");
  storage->short_text = "Commands for storage";
  auto exp = std::make_unique<Command>("export --config <path> --output <path>");
  exp->short_text = "Exports storage assets as a tarball";
  exp->Flags().String("config", "c", "", "Input configuration file");
  exp->Flags().String("output", "o", "", "Output path");
  exp->run = Noop;
  // Flags and hook have to be set before this call, since the move leaves `exp` null.
  storage->AddCommand(std::move(exp));
  auto imp = std::make_unique<Command>("import --config <path> --input <path>");
  imp->short_text = "Imports storage assets from a tarball.";
  imp->Flags().String("config", "c", "", "Configuration file to load");
  imp->Flags().String("input", "i", "", "Tar of assets to load");
  imp->run = Noop;
  storage->AddCommand(std::move(imp));
  root->AddCommand(std::move(storage));

  auto completion = std::make_unique<Command>("completion [bash|zsh|fish|powershell]");
  completion->short_text = "Generate completion script";
  completion->disable_flags_in_use_line = true;
  completion->valid_args = {"bash", "zsh", "fish", "powershell"};
  // Both checks must pass: "completion bash" is accepted, while no argument, two arguments or an
  // unknown shell is refused.
  completion->args = MatchAll({ExactArgs(1), OnlyValidArgs()});
  completion->run = Noop;
  root->AddCommand(std::move(completion));

  auto secret = std::make_unique<Command>("secret");
  secret->short_text = "Hidden";
  // The command has a hook like the others, so this mark alone is what keeps it out of the
  // generated output.
  secret->hidden = true;
  secret->run = Noop;
  root->AddCommand(std::move(secret));

  auto legacy = std::make_unique<Command>("legacy");
  legacy->short_text = "Deprecated";
  // A non-empty message marks the command as deprecated.
  legacy->deprecated = "gone";
  legacy->run = Noop;
  root->AddCommand(std::move(legacy));
  return root;
}

// A fresh directory under the test temp directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "/cli_XXXXXX";
    // mkdtemp replaces the six X in place, which is why it gets the string's own buffer. If it
    // fails, path_ stays empty and the destructor has nothing to remove.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Two copies would both remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The temporary stream is closed at the end of the statement, so a program started afterwards sees
// the whole text. Earlier content is replaced.
inline void WriteText(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }

// The result is empty both for an empty file and for one that cannot be opened.
inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Run {
  // Stays -1 when the shell could not be started, and is -1 as well when it was ended by a signal.
  int status = -1;
  std::string out;
};

// Runs a shell command line, capturing its standard output (standard error
// is merged when `merge_err`).
inline Run RunCommand(const std::string& line, bool merge_err = true) {
  Run r;
  // The "2>&1" comes last and so overrides an earlier redirection of standard error on the same
  // command; a line that sends it to a file needs `merge_err` false.
  FILE* p = popen((line + (merge_err ? " 2>&1" : "")).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Waits for the shell to end and returns a wait status, not an exit code, hence the decoding:
  // exit code 3 gives 3.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool HaveProgram(const std::string& name) {
  // "command -v" is the shell's own lookup; it exits with 0 if the name can be run.
  return RunCommand("command -v " + name + " >/dev/null").status == 0;
}

}  // namespace orvak::cli::clitest
