// A tree of sub-commands with typed flags, help and version output and
// argument checks. The root's Execute finds the command named by the
// arguments, parses its flags and runs its hook.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/cli/flags.h"

namespace orvak::cli {

class Command;

// Checks the positional arguments before the run hook.
using ArgsFunc = std::function<Error(const Command&, const std::vector<std::string>&)>;

ArgsFunc NoArgs();
ArgsFunc ExactArgs(int n);        // "accepts %d arg(s), received %d"
ArgsFunc OnlyValidArgs();         // each argument must be in the command's valid_args
ArgsFunc MatchAll(std::vector<ArgsFunc> checks);  // the first failure wins

class Command {
 public:
  using RunFunc = std::function<Error(Command&, std::vector<std::string> args)>;
  // Produces the full help text of a command (printed as is).
  using HelpFunc = std::function<std::string(Command&)>;
  // Produces the version output of the root (printed as is).
  using VersionFunc = std::function<std::string(Command&)>;

  // `use` is the use line; its first word is the command's name.
  explicit Command(std::string use = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_text;
  std::string long_text;
  std::string example;
  std::vector<std::string> aliases;
  std::string version;     // on the root: offers --version/-v
  std::string deprecated;  // non-empty: not listed, and a notice when run
  bool hidden = false;
  bool silence_errors = false;  // do not print "Error: ..."
  bool silence_usage = false;   // do not print the usage after an error
  bool disable_flags_in_use_line = false;
  std::vector<std::string> valid_args;  // also offered by shell completion
  ArgsFunc args;  // when empty: anything goes, unless the command has sub-commands
  RunFunc run;

  std::string Name() const;
  // The names from the root down, separated by blanks.
  std::string CommandPath() const;
  // The command path and the use line after the name, plus "[flags]".
  std::string UseLine() const;

  // Adds a sub-command and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  // Sub-commands sorted by name (hidden and deprecated ones included).
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const { return !children_.empty(); }

  bool Runnable() const { return static_cast<bool>(run); }
  // Neither hidden, deprecated nor the help command, and runnable or with
  // available sub-commands.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  bool IsHelpCommand() const;

  // Flags of this command alone, and flags it passes to its descendants.
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // A flag this command parses: its own, then persistent ones up the tree.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  // Every flag the command parses, nearest definition first.
  std::vector<Flag*> AllFlags() const;
  // Visible flags of the command itself, and visible persistent flags inherited.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;
  // Positional arguments of the last parse.
  const std::vector<std::string>& Args() const { return args_; }

  // Inherited from the parent when unset.
  void SetHelpFunc(HelpFunc f) { help_func_ = std::move(f); }
  void SetVersionFunc(VersionFunc f) { version_func_ = std::move(f); }
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;

  // The standard help: description, a blank line, then the usage.
  std::string DefaultHelp();
  // The help through the nearest help function.
  std::string HelpString();
  std::string UsageString();
  std::string VersionString();

  // Adds what the parser gives every tree: --help/-h on each command,
  // --version/-v on a root with a version and a help command on a root
  // with sub-commands. Idempotent; Execute and the generators call it.
  void InitDefaults();

  // Walks the sub-command names in `args` (skipping flags and their values)
  // and returns the deepest command named; `rest` gets the other arguments.
  Command* Find(const std::vector<std::string>& args, std::vector<std::string>* rest);

  // Parses `args` as this command's flags and positional arguments.
  Error ParseFlags(const std::vector<std::string>& args);

  // Runs the command named by `args` (the arguments after the program's
  // name) from the root. Errors are printed as "Error: <text>" unless
  // silenced, and returned.
  Error Execute(const std::vector<std::string>& args);

 private:
  struct Found;
  Found FindImpl(const std::vector<std::string>& args);
  static Error ExecuteFound(Command& cmd);
  Command* Child(std::string_view name) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  std::vector<std::string> args_;
  HelpFunc help_func_;
  VersionFunc version_func_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  bool is_help_command_ = false;
};

}  // namespace orvak::cli
