// Builds the root parser command on demand: a constructor and the options
// (one per registered command, and the templates) applied in order.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/cli/command.h"

namespace orvak::orvakcmd {

struct rootCommandFactory {
  std::function<std::unique_ptr<cli::Command>()> constructor;
  std::vector<std::function<void(cli::Command&)>> options;

  void Use(std::function<void(cli::Command&)> option) { options.push_back(std::move(option)); }
  // Calls the constructor, then every option in the order added.
  std::unique_ptr<cli::Command> Build() const;
};

}  // namespace orvak::orvakcmd
