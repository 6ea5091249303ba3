// The `file-server` command: a static site from one command line, and its
// `export-template` sub-command.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "platform/base/error.h"
#include "platform/cli/command.h"
#include "platform/cli/flags.h"

namespace orvak::modules::orvakhttp::fileserver {

struct FileServerCommandText {
  std::string Name;
  std::string Usage;
  std::string Short;
  std::string Long;
};
FileServerCommandText FileServerText();

void DefineFileServerFlags(cli::FlagSet& flags);

// The configuration the flags describe, as JSON text.
Result<std::string> fileServerConfig(const cli::FlagSet& flags);

// Runs the configuration and blocks; returns only on failure.
std::pair<int, Error> cmdFileServer(cli::Command& cmd);

// The sub-command that prints the built-in listing template.
std::unique_ptr<cli::Command> ExportTemplateCommand();

}  // namespace orvak::modules::orvakhttp::fileserver
