/*
 * Checks how CPU and memory limits are read from control-group files and then applied to the
 * worker count and the soft memory limit. The tests build small directory trees in place of /proc
 * and /sys/fs/cgroup and pass their path as the root, so the machine's own groups play no part.
 * Tables of file contents cover the readers; the last test runs the whole sequence with a logger
 * that keeps its entries in memory. That test changes the process-wide worker count and puts the
 * earlier value back at the end.
 */
#include "cmd/resource_limits.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/io_pool.h"

namespace orvak::orvakcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file-system root holding only what the cgroup readers look at.
class FakeRoot {
 public:
  // The process ID keeps test processes that run at the same time apart; `name` separates roots
  // within one process. Leftovers under the same path are removed first, so a case sees no files
  // but its own.
  explicit FakeRoot(const std::string& name)
      : dir_(fs::temp_directory_path() / ("resource_limits_test." + std::to_string(::getpid()) + "." + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FakeRoot() { fs::remove_all(dir_); }

  // `rel` must not start with a slash, since joining an absolute path would replace `dir_` and
  // write outside the fake root. A second write to the same file replaces its content, which the
  // last test uses to change limits between calls.
  void Write(const std::string& rel, const std::string& text) const {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string path() const { return dir_.string(); }

 private:
  fs::path dir_;
};

constexpr char kV2Mount[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The cpu and memory controllers sit in separate v1 hierarchies, below a tmpfs that is no control
// group itself. The cpu line has the optional field shared:9 and the memory line has none, so the
// file-system type can't be found by counting fields from the left.
constexpr char kV1Mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

// The result is quota over period: 150000 / 100000 gives 1.5, and for /a/b the parent's 50000 /
// 100000 = 0.5 wins over the group's own 4.0. No quota is written as max in v2 and as -1 in v1. In
// the container case the mount's root equals the process's group, so the files lie directly at the
// mount point.
TEST(CgroupCPUQuota, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<double> want;
  } cases[] = {
      {"no cgroup information", {}, std::nullopt},
      {"v2 quota of the own group",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       1.5},
      {"v2 without a quota",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 ancestor allows less",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}},
       0.5},
      {"v2 mount point with an escaped blank",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", "30 25 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"cg root/cpu.max", "300000 100000\n"}},
       3.0},
      {"v1 in a container's view of the hierarchy",
       {{"proc/self/cgroup", "5:memory:/docker/c1\n3:cpu,cpuacct:/docker/c1\n0::/\n"},
        {"proc/self/mountinfo",
         "37 36 0:33 /docker/c1 /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"v1 nested group under the host hierarchy",
       {{"proc/self/cgroup", "3:cpu,cpuacct:/jobs/j7\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/jobs/j7/cpu.cfs_quota_us", "25000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/jobs/j7/cpu.cfs_period_us", "50000\n"}},
       0.5},
      {"v1 unlimited",
       {{"proc/self/cgroup", "3:cpu,cpuacct:/\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"controller not mounted",
       {{"proc/self/cgroup", "3:cpu,cpuacct:/\n"}, {"proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    FakeRoot root("cpu");
    for (const auto& [rel, text] : c.files) root.Write(rel, text);
    Result<std::optional<double>> got = CgroupCPUQuota(root.path());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    // Comparing doubles exactly works here because 0.5, 1.5, 2 and 3 have exact binary forms.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The contents are a word that is neither a number nor max, a period of zero, and a line with a
// third field. They must give an error, not the empty result that means no quota.
TEST(CgroupCPUQuota, MalformedFilesAreErrors) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"sys/fs/cgroup/app/cpu.max", "lots\n"},
      {"sys/fs/cgroup/app/cpu.max", "100000 0\n"},
      {"sys/fs/cgroup/app/cpu.max", "1 2 3\n"},
  };
  for (const Case& c : cases) {
    FakeRoot root("bad");
    root.Write("proc/self/cgroup", "0::/app\n");
    root.Write("proc/self/mountinfo", kV2Mount);
    root.Write(c.file, c.text);
    Result<std::optional<double>> got = CgroupCPUQuota(root.path());
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_THAT(got.error().message(), HasSubstr("cpu.max: unexpected content")) << c.text;
  }
}

// The v1 value 9223372036854771712 is 2^63 - 4096, which the kernel reports when no limit is set.
// It fits an int64_t, so the reader has to recognise it and return nothing. For /svc/x the
// parent's 1073741824 is the limit that counts.
TEST(CgroupMemoryLimit, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<int64_t> want;
  } cases[] = {
      {"v2 limit",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/app/memory.max", "536870912\n"}},
       536870912},
      {"v2 unlimited",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/app/memory.max", "max\n"}},
       std::nullopt},
      {"v1 limit of the parent",
       {{"proc/self/cgroup", "5:memory:/svc/x\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/svc/x/memory.limit_in_bytes", "9223372036854771712\n"}},
       1073741824},
      {"v1 unlimited",
       {{"proc/self/cgroup", "5:memory:/\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    FakeRoot root("mem");
    for (const auto& [rel, text] : c.files) root.Write(rel, text);
    Result<std::optional<int64_t>> got = CgroupMemoryLimit(root.path());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Keeps the logger name, message and integer fields of every entry.
class CaptureCore : public LogCore {
 public:
  struct Entry {
    Level level;
    std::string logger;
    std::string message;
    std::map<std::string, int64_t> ints;
  };
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& entry, const std::vector<LogField>&, const std::vector<LogField>& fields) override {
    Entry e{entry.level, std::string(entry.logger_name), std::string(entry.message), {}};
    for (const LogField& f : fields) {
      if (f.type == LogField::Type::kInt) e.ints[f.key] = f.i;
    }
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<Entry> entries;
};

TEST(SetResourceLimits, FitsTheWorkersAndRecordsTheMemoryLimit) {
  // Zero clears an explicit count, after which the default equals the available CPUs, as the
  // checks after `undo` show. The returned value is the setting to put back at the end.
  const size_t before = async::SetDefaultWorkerCount(0);
  FakeRoot root("set");
  root.Write("proc/self/cgroup", "0::/app\n");
  root.Write("proc/self/mountinfo", kV2Mount);
  root.Write("proc/meminfo", "MemTotal:        1000 kB\nMemFree:          500 kB\n");
  root.Write("sys/fs/cgroup/app/cpu.max", "250000 100000\n");

  auto core = std::make_shared<CaptureCore>();
  const Logger log(core, "startup");
  std::function<void()> undo = setResourceLimits(log, ResourceEnv{.root = root.path(), .cpus = 8});
  EXPECT_EQ(async::DefaultWorkerCount(), 2u);  // 2.5 processors, rounded down
  // No cgroup memory limit: the system's memory, less the headroom.
  EXPECT_EQ(SoftMemoryLimit(), 921600);
  undo();
  EXPECT_EQ(async::DefaultWorkerCount(), async::AvailableCPUs());

  ASSERT_EQ(core->entries.size(), 2u);
  EXPECT_EQ(core->entries[0].level, Level::kInfo);
  EXPECT_EQ(core->entries[0].logger, "startup");
  EXPECT_EQ(core->entries[0].message, "processor parallelism set to 2: determined from the CPU quota of 2.5");
  EXPECT_EQ(core->entries[1].logger, "memlimit");
  EXPECT_EQ(core->entries[1].message, "soft memory limit set");
  EXPECT_EQ(core->entries[1].ints["limit"], 921600);

  // A quota at or above the CPUs changes nothing; a broken one is a warning.
  core->entries.clear();
  // The group's own limit now replaces the system's memory as the base: 2000000 less a tenth is
  // 1800000. cpu.max still holds 2.5, which is above the 2 CPUs passed next.
  root.Write("sys/fs/cgroup/app/memory.max", "2000000\n");
  undo = setResourceLimits(log, ResourceEnv{.root = root.path(), .cpus = 2});
  EXPECT_EQ(async::DefaultWorkerCount(), async::AvailableCPUs());
  EXPECT_EQ(SoftMemoryLimit(), 1800000);
  root.Write("sys/fs/cgroup/app/cpu.max", "junk\n");
  undo = setResourceLimits(log, ResourceEnv{.root = root.path(), .cpus = 2});
  undo();
  // Each of the two calls leaves two entries, so index 2 is the first of the second call. Its
  // warning doesn't end that call, as another entry follows.
  ASSERT_EQ(core->entries.size(), 4u);
  EXPECT_EQ(core->entries[0].message, "processor parallelism left at 2: the CPU quota allows 2.5");
  EXPECT_EQ(core->entries[2].level, Level::kWarn);
  EXPECT_EQ(core->entries[2].message, "failed to set processor parallelism from the CPU quota");
  EXPECT_EQ(async::DefaultWorkerCount(), async::AvailableCPUs());

  async::SetDefaultWorkerCount(before);
}

}  // namespace
}  // namespace orvak::orvakcmd
