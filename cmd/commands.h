// The command registry: how a command is declared, how it reports its
// result, and how it is added to the executable at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/main.h"
#include "platform/base/error.h"
#include "platform/cli/command.h"
#include "platform/cli/flags.h"

namespace orvak::orvakcmd {

// What a command does: from its parsed flags to an exit status and an error.
// Status 0 and no error is success; see WrapCommandFunc for the rest.
using CommandFunc = std::function<std::pair<int, Error>(const Flags&)>;

// The declaration of one command.
struct Command {
  std::string Name;   // as typed after the program's name; required
  std::string Usage;  // argument synopsis after the name in help output
  std::string Short;  // one line; required
  std::string Long;
  // Given to the parser command when SetupFunc is absent.
  std::vector<cli::Flag> Flags;
  CommandFunc Func;
  // Configures the parser command itself (flags, argument rules, run hook,
  // sub-commands); when present, Func and Flags are not used.
  std::function<void(cli::Command&)> SetupFunc;
};

// Carries an explicit exit status out of a command.
struct exitError final : ErrorDetail {
  int ExitCode = 0;
  ::orvak::Error Err;  // may be absent

  // Err's text, or "exiting with status N" without one.
  std::string Error() const;
};

// The error value holding an exitError (wrapping `err` when present).
::orvak::Error NewExitError(int code, ::orvak::Error err);

// Adds a command. Only during start-up, before Main builds the root; a
// refused declaration (no name, no function, no short text, a name taken
// or not matching the name rule) stops the process.
void RegisterCommand(Command cmd);

// The run hook the parser calls for a command. Status below 2: the error
// alone goes back (none means success whatever the status). Status 2 or
// more: the parser prints nothing and the process ends with that status.
cli::Command::RunFunc WrapCommandFunc(CommandFunc fn);

// Registers the built-in commands in table order and arranges for `manpage`
// and `completion` to be added when the root is built. Idempotent.
void RegisterBuiltinCommands();

// Builds the root parser command with every registered command below it.
std::unique_ptr<cli::Command> BuildRootCommand();

// Whether a name passes the command name rule.
bool ValidCommandName(const std::string& name);

}  // namespace orvak::orvakcmd
