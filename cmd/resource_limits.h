// Processor parallelism and memory limits of the `run` process, fitted to
// the machine or container it runs in.
#pragma once

#include <functional>

#include "core/logging.h"

namespace orvak::orvakcmd {

// Applies the limits, logging through `logger`; never fails. The returned
// operation restores the processor setting that was in force before.
std::function<void()> setResourceLimits(const Logger& logger);

}  // namespace orvak::orvakcmd
