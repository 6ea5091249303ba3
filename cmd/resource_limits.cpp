#include "cmd/resource_limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "cmd/load_config.h"
#include "platform/fs/fs.h"
#include "platform/async/io_pool.h"
#include "platform/base/strings.h"

namespace orvak::orvakcmd {

namespace {

// Leaves room for what the process holds outside its own allocations
// (thread stacks, the kernel's socket buffers charged to the cgroup).
constexpr double kSoftMemoryRatio = 0.9;
// Limits beyond this are the kernels' ways of writing "no limit" (cgroup v1
// reports the largest page-aligned 64-bit value).
constexpr int64_t kUnlimitedBytes = int64_t{1} << 60;

std::atomic<int64_t> g_soft_memory_limit{0};

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view f : Split(s, ' ')) {
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

bool Contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The file's content, or nothing when it does not exist.
Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  Result<std::string> content = ReadWholeFile(path);
  if (!content) {
    if (content.error().Is(fs::kNotExist)) return std::optional<std::string>();
    return Fail(content.error());
  }
  return std::optional<std::string>(std::move(*content));
}

// Mount points in /proc/self/mountinfo escape blanks and backslashes as
// octal (\040, \011, \012, \134).
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Mount {
  std::string root;  // the directory of the hierarchy mounted
  std::string point;
  std::string fstype;
  std::vector<std::string> super_options;
};

std::vector<Mount> ParseMountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  for (std::string_view line : Split(text, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    // id parent dev root point options [optional...] - fstype source super
    auto sep = std::find(f.begin(), f.end(), "-");
    if (sep == f.end() || sep - f.begin() < 6 || f.end() - sep < 4) continue;
    Mount m{Unescape(f[3]), Unescape(f[4]), std::string(*(sep + 1)), {}};
    for (std::string_view o : Split(*(sep + 3), ',')) m.super_options.emplace_back(o);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// One hierarchy the process is in: the directories from the mount point
// down to the process's own group, outermost first.
using GroupPath = std::vector<std::string>;

GroupPath Levels(const std::string& fs_root, const Mount& m, std::string_view group) {
  // The group path is relative to the hierarchy's root; a group outside
  // what this mount shows (a container's view) is the mount point itself.
  std::string_view rel;
  if (m.root == "/") {
    rel = group;
  } else if (group.starts_with(m.root) && (group.size() == m.root.size() || group[m.root.size()] == '/')) {
    rel = group.substr(m.root.size());
  }
  std::filesystem::path dir = std::filesystem::path(fs_root) / std::filesystem::path(m.point).relative_path();
  GroupPath levels{dir.lexically_normal().string()};
  for (std::string_view part : Split(rel, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") break;  // never climb out of the mount
    dir /= std::string(part);
    levels.push_back(dir.lexically_normal().string());
  }
  return levels;
}

// The hierarchies holding `controller` (v1), and the unified one (v2).
Result<std::vector<std::pair<GroupPath, bool>>> Hierarchies(const std::string& root, std::string_view controller) {
  std::vector<std::pair<GroupPath, bool>> out;  // levels, whether v2
  const std::filesystem::path proc = std::filesystem::path(root) / "proc/self";
  Result<std::optional<std::string>> groups = ReadOptional((proc / "cgroup").string());
  if (!groups) return Fail(groups.error());
  Result<std::optional<std::string>> info = ReadOptional((proc / "mountinfo").string());
  if (!info) return Fail(info.error());
  if (!*groups || !*info) return out;
  const std::vector<Mount> mounts = ParseMountinfo(**info);

  for (std::string_view line : Split(**groups, '\n')) {
    // hierarchy-id:controllers:path
    size_t c1 = line.find(':');
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view id = line.substr(0, c1);
    std::vector<std::string_view> controllers = Split(line.substr(c1 + 1, c2 - c1 - 1), ',');
    std::string_view group = line.substr(c2 + 1);
    const bool unified = id == "0" && line.substr(c1 + 1, c2 - c1 - 1).empty();
    if (!unified && !Contains(controllers, controller)) continue;
    for (const Mount& m : mounts) {
      const bool match = unified ? m.fstype == "cgroup2"
                                 : m.fstype == "cgroup" && std::find(m.super_options.begin(), m.super_options.end(),
                                                                     controller) != m.super_options.end();
      if (!match) continue;
      out.emplace_back(Levels(root, m, group), unified);
      break;
    }
  }
  return out;
}

Error BadContent(const std::string& path, std::string_view content) {
  return Errorf("parsing {}: unexpected content \"{}\"", path, content);
}

// The quota of one group directory as processors, nothing when unlimited.
Result<std::optional<double>> CPUQuotaAt(const std::string& dir, bool unified) {
  if (unified) {
    const std::string path = dir + "/cpu.max";
    Result<std::optional<std::string>> text = ReadOptional(path);
    if (!text) return Fail(text.error());
    if (!*text) return std::optional<double>();
    std::vector<std::string_view> f = Fields(TrimSpace(**text));
    if (f.empty() || f.size() > 2) return Fail(BadContent(path, **text));
    if (f[0] == "max") return std::optional<double>();
    std::optional<int64_t> quota = ParseInt(f[0]);
    // The period defaults to 100ms when the file gives only the quota.
    std::optional<int64_t> period = f.size() == 2 ? ParseInt(f[1]) : std::optional<int64_t>(100000);
    if (!quota || !period || *quota <= 0 || *period <= 0) return Fail(BadContent(path, TrimSpace(**text)));
    return std::optional<double>(static_cast<double>(*quota) / static_cast<double>(*period));
  }
  const std::string quota_path = dir + "/cpu.cfs_quota_us";
  Result<std::optional<std::string>> quota_text = ReadOptional(quota_path);
  if (!quota_text) return Fail(quota_text.error());
  if (!*quota_text) return std::optional<double>();
  std::optional<int64_t> quota = ParseInt(TrimSpace(**quota_text));
  if (!quota || *quota == 0 || *quota < -1) return Fail(BadContent(quota_path, TrimSpace(**quota_text)));
  if (*quota == -1) return std::optional<double>();
  const std::string period_path = dir + "/cpu.cfs_period_us";
  Result<std::optional<std::string>> period_text = ReadOptional(period_path);
  if (!period_text) return Fail(period_text.error());
  if (!*period_text) return Fail(Errorf("{} is set but {} is missing", quota_path, period_path));
  std::optional<int64_t> period = ParseInt(TrimSpace(**period_text));
  if (!period || *period <= 0) return Fail(BadContent(period_path, TrimSpace(**period_text)));
  return std::optional<double>(static_cast<double>(*quota) / static_cast<double>(*period));
}

Result<std::optional<int64_t>> MemoryLimitAt(const std::string& dir, bool unified) {
  const std::string path = dir + (unified ? "/memory.max" : "/memory.limit_in_bytes");
  Result<std::optional<std::string>> text = ReadOptional(path);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<int64_t>();
  std::string_view value = TrimSpace(**text);
  if (unified && value == "max") return std::optional<int64_t>();
  std::optional<int64_t> bytes = ParseInt(value);
  if (!bytes || *bytes < 0) return Fail(BadContent(path, value));
  if (*bytes >= kUnlimitedBytes) return std::optional<int64_t>();
  return bytes;
}

// The smallest limit over every level of every hierarchy: a group never
// gets more than its ancestors allow.
template <class T, class At>
Result<std::optional<T>> Smallest(const std::string& root, std::string_view controller, At at) {
  Result<std::vector<std::pair<GroupPath, bool>>> hierarchies = Hierarchies(root, controller);
  if (!hierarchies) return Fail(hierarchies.error());
  std::optional<T> smallest;
  for (const auto& [levels, unified] : *hierarchies) {
    for (const std::string& dir : levels) {
      Result<std::optional<T>> v = at(dir, unified);
      if (!v) return Fail(v.error());
      if (*v && (!smallest || **v < *smallest)) smallest = *v;
    }
  }
  return smallest;
}

}  // namespace

Result<std::optional<double>> CgroupCPUQuota(const std::string& root) {
  return Smallest<double>(root, "cpu", CPUQuotaAt);
}

Result<std::optional<int64_t>> CgroupMemoryLimit(const std::string& root) {
  return Smallest<int64_t>(root, "memory", MemoryLimitAt);
}

Result<int64_t> SystemMemory(const std::string& root) {
  const std::string path = (std::filesystem::path(root) / "proc/meminfo").string();
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  for (std::string_view line : Split(*text, '\n')) {
    if (!line.starts_with("MemTotal:")) continue;
    std::vector<std::string_view> f = Fields(line.substr(9));
    std::optional<int64_t> kib = f.size() == 2 && f[1] == "kB" ? ParseInt(f[0]) : std::nullopt;
    if (!kib || *kib <= 0) return Fail(BadContent(path, line));
    return *kib * 1024;
  }
  return Fail(Errorf("{}: no MemTotal line", path));
}

int64_t SoftMemoryLimit() { return g_soft_memory_limit.load(); }

std::function<void()> setResourceLimits(const Logger& logger) {
  return setResourceLimits(logger, ResourceEnv{.root = "/", .cpus = async::AvailableCPUs()});
}

std::function<void()> setResourceLimits(const Logger& logger, const ResourceEnv& env) {
  std::function<void()> undo = [] {};

  // Processors: the I/O pools take one worker per allowed processor.
  Result<std::optional<double>> quota = CgroupCPUQuota(env.root);
  if (!quota) {
    logger.Warn("failed to set processor parallelism from the CPU quota", {ErrorField(quota.error())});
  } else if (!*quota) {
    logger.Info(fmt::format("processor parallelism left at {}: no CPU quota", env.cpus));
  } else {
    // Rounded down: a worker the quota cannot feed only adds throttling.
    const size_t allowed = std::max<size_t>(1, static_cast<size_t>(std::floor(**quota)));
    if (allowed >= env.cpus) {
      logger.Info(fmt::format("processor parallelism left at {}: the CPU quota allows {}", env.cpus, **quota));
    } else {
      const size_t previous = async::SetDefaultWorkerCount(allowed);
      undo = [previous] { async::SetDefaultWorkerCount(previous); };
      logger.Info(
          fmt::format("processor parallelism set to {}: determined from the CPU quota of {}", allowed, **quota));
    }
  }

  // Memory: recorded and logged; nothing here can give memory back on
  // demand, so the limit only informs.
  const Logger tuner(logger.core(), "memlimit");
  std::string source = "cgroup";
  Result<std::optional<int64_t>> limit = CgroupMemoryLimit(env.root);
  if (!limit) tuner.Warn("reading the cgroup memory limit", {ErrorField(limit.error())});
  std::optional<int64_t> bytes = limit ? *limit : std::nullopt;
  if (!bytes) {
    source = "system";
    Result<int64_t> total = SystemMemory(env.root);
    if (!total) {
      tuner.Warn("soft memory limit not set", {ErrorField(total.error())});
      return undo;
    }
    bytes = *total;
  }
  const auto soft = static_cast<int64_t>(static_cast<double>(*bytes) * kSoftMemoryRatio);
  g_soft_memory_limit.store(soft);
  tuner.Info("soft memory limit set", {Int("limit", soft), Int(source + "_limit", *bytes), String("source", source)});
  return undo;
}

}  // namespace orvak::orvakcmd
