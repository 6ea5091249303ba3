// The `reverse-proxy` command: a proxy from one command line, without a
// configuration file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/cli/command.h"
#include "platform/cli/flags.h"

namespace orvak::modules::orvakhttp::reverseproxy {

struct ReverseProxyCommandText {
  std::string Name;
  std::string Usage;
  std::string Short;
  std::string Long;
};
ReverseProxyCommandText ReverseProxyText();

void DefineReverseProxyFlags(cli::FlagSet& flags);

// What the flags describe: the configuration to run and what the start-up
// log names.
struct reverseProxyPlan {
  std::string config;
  std::string from;             // the listener's site address, in text form
  std::vector<std::string> to;  // the dial addresses, ranges unexpanded
};
Result<reverseProxyPlan> reverseProxyConfig(const cli::FlagSet& flags);

// Runs the configuration and blocks; returns only on failure.
std::pair<int, Error> cmdReverseProxy(cli::Command& cmd);

}  // namespace orvak::modules::orvakhttp::reverseproxy
