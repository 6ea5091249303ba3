// The `hash-password` command: turns a password into a hash text for an
// account of the basic provider.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/cli/flags.h"

namespace orvak::modules::orvakhttp::orvakauth {

// The declaration texts and flags; the command line registers the command
// with them and runs cmdHashPassword.
struct HashPasswordCommandText {
  std::string Name;
  std::string Usage;
  std::string Short;
  std::string Long;
  std::vector<cli::Flag> Flags;
};
HashPasswordCommandText HashPasswordText();

// Runs the command: the password comes from --plaintext, else from `in`
// (without echo, asked twice, when `in` is a terminal; the prompts go to
// `prompt`). The hash is written to `out`.
std::pair<int, Error> cmdHashPassword(const cli::FlagSet& flags, int in, std::FILE* out, std::FILE* prompt);

}  // namespace orvak::modules::orvakhttp::orvakauth
