// The `respond` command: throw-away HTTP servers that answer every request
// with one hard-coded response, for development and testing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/cli/command.h"
#include "platform/json/value.h"

namespace orvak::modules::orvakhttp {

// The declaration texts of the command; the command line registers it with
// these and RespondSetup.
struct RespondCommandText {
  std::string Name;
  std::string Usage;
  std::string Short;
  std::string Long;
};
RespondCommandText RespondText();

// Defines the command's flags on its parser command.
void DefineRespondFlags(cli::FlagSet& flags);

// The data a body template sees.
struct respondTemplateData {
  int64_t N = 0;          // the server's index
  unsigned Port = 0;      // the server's port
  std::string Address;    // the server's listen address
};

// Evaluates a body template: text with {{.N}}, {{.Port}} and {{.Address}}
// actions, {{/* comments */}} and the {{- and -}} white-space trims. Parse
// and execution errors name the template "body".
Result<std::string> executeBodyTemplate(std::string_view text, const respondTemplateData& data);

// One server of the command's configuration (as the JSON of a server).
Result<json::Value> buildHTTPServer(int64_t i, unsigned port, const std::string& addr, int64_t status,
                                    const std::map<std::string, std::string>& hdr, const std::string& body_tmpl,
                                    bool access_log);

// Standard input's whole text when it is a pipe or a file, nullopt when it
// is a terminal or another device; an error when it cannot be inspected
// or read.
using PipedInputFunc = std::function<Result<std::optional<std::string>>()>;
Result<std::optional<std::string>> ReadPipedStdin();

// From the parsed flags of `cmd` to the whole configuration the command
// runs. `process_args` are the process's command-line arguments (where a
// literal `--status` counts as the status given by flag); `stdin_body`
// supplies a body when none is given.
Result<json::Value> respondConfig(const cli::Command& cmd, const std::vector<std::string>& process_args,
                                  const PipedInputFunc& stdin_body);

// The command function: runs the configuration, prints every listener's
// address to the command's output and never returns while the servers run.
std::pair<int, Error> cmdRespond(cli::Command& cmd);

}  // namespace orvak::modules::orvakhttp
