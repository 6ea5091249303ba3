// The functions of the built-in commands.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/commands.h"
#include "cmd/main.h"
#include "platform/base/error.h"
#include "platform/cli/command.h"

namespace orvak::orvakcmd {

std::pair<int, Error> cmdVersion(const Flags& flags);

// Prints the build record; status 1 with "no build information" without one.
std::pair<int, Error> cmdBuildInfo(const Flags& flags);

// Lists the registered modules by group (--packages, --versions,
// --skip-standard, --json); the bare sorted IDs without a build record.
std::pair<int, Error> cmdListModules(const Flags& flags);

// Loads --envfile files, then prints the environment.
std::pair<int, Error> cmdEnviron(const Flags& flags);

// Starts the server with the configuration from the command line's sources
// and blocks for ever; returns only when start-up failed (status 1).
std::pair<int, Error> cmdRun(const Flags& flags);

// The declarations of the information commands, with their flags.
Command ListModulesCommand();
Command BuildInfoCommand();
Command EnvironCommand();

// Writes the manual pages of `root` into --directory.
std::pair<int, Error> cmdManpage(const Flags& flags, cli::Command& root);

// Writes the completion script of `root` for the shell named by the one argument.
Error cmdCompletion(cli::Command& cmd, const std::vector<std::string>& args, cli::Command& root);

}  // namespace orvak::orvakcmd
