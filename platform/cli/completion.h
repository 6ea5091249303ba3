// Shell completion scripts generated from a command tree. Each script embeds
// the tree (sub-commands with their descriptions, flags, valid arguments), so
// completing never calls back into the program.
#pragma once

#include <iosfwd>

#include "platform/base/error.h"
#include "platform/cli/command.h"

namespace orvak::cli {

// Each writes the script for `root` and everything below it.
Error GenBashCompletion(Command& root, std::ostream& out);
Error GenZshCompletion(Command& root, std::ostream& out);
Error GenFishCompletion(Command& root, std::ostream& out);
Error GenPowerShellCompletion(Command& root, std::ostream& out);

}  // namespace orvak::cli
