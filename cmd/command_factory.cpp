#include "cmd/command_factory.h"

namespace orvak::orvakcmd {

std::unique_ptr<cli::Command> rootCommandFactory::Build() const {
  std::unique_ptr<cli::Command> root = constructor();
  for (const auto& option : options) option(*root);
  return root;
}

}  // namespace orvak::orvakcmd
