#include "cmd/resource_limits.h"

namespace orvak::orvakcmd {

// Nothing is tuned yet, so there is nothing to restore.
std::function<void()> setResourceLimits(const Logger& logger) {
  return [] {};
}

}  // namespace orvak::orvakcmd
