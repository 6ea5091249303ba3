// `orvak adapt` and `orvak validate`: work on configuration text without
// running a server or reaching a running one.
#pragma once

#include <utility>

#include "cmd/commands.h"
#include "cmd/main.h"
#include "platform/base/error.h"

namespace orvak::orvakcmd {

// Adapts a configuration to JSON and prints it; with --validate also
// provisions the result.
std::pair<int, Error> cmdAdaptConfig(const Flags& flags);
// Loads and provisions a configuration without starting it.
std::pair<int, Error> cmdValidateConfig(const Flags& flags);

Command AdaptCommand();
Command ValidateCommand();

}  // namespace orvak::orvakcmd
