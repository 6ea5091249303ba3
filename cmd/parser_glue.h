// Glue between command declarations and the command-line parser: the root,
// the parser command of a declaration, the help and version templates and
// the two commands added while the root is built.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "cmd/commands.h"
#include "platform/cli/command.h"

namespace orvak::orvakcmd {

inline constexpr std::string_view kDocumentationURL = "https://orvak.dev/docs/command-line";

// The root parser command, before any option is applied; its help names
// the optional commands for which `registered` is true.
std::unique_ptr<cli::Command> NewRootCommand(const std::function<bool(std::string_view)>& registered);

// The parser command for a declaration: SetupFunc configures it when
// present, else Func becomes its run hook and Flags its flags.
std::unique_ptr<cli::Command> NewParserCommand(const Command& cmd);

// Version output and help output (with the documentation pointer) for the
// root and everything below it.
void ApplyTemplates(cli::Command& root);

// The declarations of `manpage` and `completion`, bound to `root`.
Command ManpageCommand(cli::Command& root);
Command CompletionCommand(cli::Command& root);

}  // namespace orvak::orvakcmd
