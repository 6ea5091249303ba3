// Processor parallelism and memory limits of the `run` process, fitted to
// the machine or container it runs in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/logging.h"
#include "platform/base/error.h"

namespace orvak::orvakcmd {

// Applies the limits, logging through `logger`; never fails. The returned
// operation restores the processor setting that was in force before.
std::function<void()> setResourceLimits(const Logger& logger);

// The soft memory limit in bytes that start-up recorded; 0 when none was.
// Nothing frees memory on demand here, so the value is advisory.
int64_t SoftMemoryLimit();

// ---- the pieces, over a file-system root that tests replace ----

// Where the process's control-group files and /proc are found ("/" in
// production), and how many CPUs it may run on.
struct ResourceEnv {
  std::string root = "/";
  size_t cpus = 0;
};

// The processors the control groups of the process allow, as quota over
// period (the smallest along the cgroup path, v1 and v2 alike); nothing
// when no quota is set or no cgroup is mounted.
Result<std::optional<double>> CgroupCPUQuota(const std::string& root);

// The smallest memory limit in bytes along the process's cgroup path;
// nothing when unlimited or unknown.
Result<std::optional<int64_t>> CgroupMemoryLimit(const std::string& root);

// MemTotal of the system in bytes.
Result<int64_t> SystemMemory(const std::string& root);

std::function<void()> setResourceLimits(const Logger& logger, const ResourceEnv& env);

}  // namespace orvak::orvakcmd
