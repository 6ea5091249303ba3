#include "tolvane/filestorage.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/fs.h"

extern char** environ;

namespace orvak::tolvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Short enough for tests to take seconds; the same ratios as the defaults.
constexpr LockTiming kFastTiming{200ms, 1s, 100ms, 20ms};
// For tests where a live holder must keep its lock: thirty refreshes before
// it goes stale, so a holder starved by a busy machine still keeps it.
constexpr LockTiming kSteadyTiming{100ms, 3s, 100ms, 20ms};
// How late a contender may take a stale lock on a busy machine.
constexpr auto kTakeOverSlack = 10s;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "filestorage-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& p, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

mode_t Perm(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class RecordingLogger : public Logger {
 public:
  void Log(LogLevel, std::string_view message, const std::vector<LogField>&) const override {
    std::lock_guard l(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};


class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingLogger>();
    SetStorageLogger(log_);
  }
  void TearDown() override { SetStorageLogger(nullptr); }

  TempDir dir_;
  FileStorage s_{dir_.path(), kFastTiming};
  std::shared_ptr<RecordingLogger> log_;
  const Context& ctx_ = BackgroundContext();
};

// First in the file: the file-size limit is process-wide, and no lock
// refresher of a later test is writing yet.
TEST_F(FileStorageTest, AFailedWriteLeavesTheOldValue) {
  ASSERT_FALSE(s_.Store(ctx_, "k", "old"));
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Error err = s_.Store(ctx_, "k", std::string(1000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("file too large"));
  EXPECT_EQ(ReadFile(dir_.path() + "/k"), "old");
  // Nothing but the value itself is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FileStorageTest, StoresUnderTheRootWithItsPrefixes) {
  ASSERT_FALSE(s_.Store(ctx_, "certificates/ca/a.com/a.com.crt", "one"));
  const std::string file = dir_.path() + "/certificates/ca/a.com/a.com.crt";
  EXPECT_EQ(ReadFile(file), "one");
  EXPECT_EQ(Perm(file), 0600u);
  EXPECT_EQ(Perm(dir_.path() + "/certificates/ca"), 0700u);

  ASSERT_FALSE(s_.Store(ctx_, "certificates/ca/a.com/a.com.crt", "two"));
  auto loaded = s_.Load(ctx_, "certificates/ca/a.com/a.com.crt");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "two");
  // The atomic writes leave no temporary files behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path() + "/certificates/ca/a.com")) ++entries;
  EXPECT_EQ(entries, 1);

  auto missing = s_.Load(ctx_, "certificates/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(fs::kNotExist));
}

TEST_F(FileStorageTest, KeysNeverResolveOutsideTheRoot) {
  struct Case {
    std::string_view key, want;
  } cases[] = {
      {"a/b", "/a/b"},
      {"../../etc/passwd", "/etc/passwd"},
      {"a/../../b", "/b"},
      {"/abs/key", "/abs/key"},
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s_.Filename(c.key), dir_.path() + std::string(c.want)) << c.key;
  EXPECT_EQ(FileStorage("").Filename("a//b/"), "a/b");
  EXPECT_EQ(FileStorage("").Filename(""), ".");

  ASSERT_FALSE(s_.Store(ctx_, "../escaped", "v"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/escaped"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_.path()).parent_path() / "escaped"));
}

TEST_F(FileStorageTest, ListStatExistsDelete) {
  for (const char* k : {"P/x", "P/y/z", "Q"}) ASSERT_FALSE(s_.Store(ctx_, k, "12345"));

  struct ListCase {
    std::string_view prefix;
    bool recursive;
    std::vector<std::string> want;
  } lists[] = {
      {"P", false, {"P/x", "P/y"}},
      {"P", true, {"P/x", "P/y", "P/y/z"}},
      {"", false, {"P", "Q"}},
      {"", true, {"P", "P/x", "P/y", "P/y/z", "Q"}},
      {"P/y", true, {"P/y/z"}},
      {"Q", true, {}},  // a prefix that is a file lists nothing
  };
  for (const auto& c : lists) {
    auto keys = s_.List(ctx_, c.prefix, c.recursive);
    ASSERT_TRUE(keys) << c.prefix << ": " << keys.error();
    EXPECT_EQ(*keys, c.want) << c.prefix << " recursive=" << c.recursive;
  }
  auto missing = s_.List(ctx_, "nope", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(fs::kNotExist));

  auto file = s_.Stat(ctx_, "P/y/z");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Key, "P/y/z");
  EXPECT_EQ(file->Size, 5);
  EXPECT_TRUE(file->IsTerminal);
  EXPECT_LT(std::chrono::system_clock::now() - file->Modified, 1min);
  auto prefix = s_.Stat(ctx_, "P/y");
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(prefix->IsTerminal);
  auto gone = s_.Stat(ctx_, "P/w");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(fs::kNotExist));

  struct ExistsCase {
    std::string key;
    bool want;
  } exists[] = {
      {"P/x", true},
      {"P", true},
      {"P/w", false},
      // Examining fails for another reason than not existing: counts as there.
      {"Q/under_a_file", true},
      {"P/" + std::string(300, 'n'), true},
  };
  for (const auto& c : exists) EXPECT_EQ(s_.Exists(ctx_, c.key), c.want) << c.key.substr(0, 20);

  ASSERT_FALSE(s_.Delete(ctx_, "P"));
  EXPECT_FALSE(s_.Exists(ctx_, "P/y/z"));
  EXPECT_FALSE(s_.Exists(ctx_, "P"));
  EXPECT_FALSE(s_.Delete(ctx_, "P"));  // missing is fine
  EXPECT_TRUE(s_.Exists(ctx_, "Q"));
}

TEST_F(FileStorageTest, ListStopsWhenTheContextEnds) {
  ASSERT_FALSE(s_.Store(ctx_, "a/b", "v"));
  async::CancelContext c;
  c.Cancel();
  auto keys = s_.List(c, "", true);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "context canceled");
}

TEST(LockMeta, RoundTripsAndJudgesStaleness) {
  const auto now = std::chrono::system_clock::now();
  lockMeta m;
  auto stamp = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(stamp) << stamp.error();
  m.Created = *stamp;
  m.Updated = *stamp;
  std::string text = EncodeLockMeta(m);
  EXPECT_EQ(text, "{\"created\":\"" + m.Created.text + "\",\"updated\":\"" + m.Updated.text + "\"}\n");
  // Date, time, up to nine fractional digits, then "Z" or the offset.
  const std::string& t = m.Created.text;
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[10], 'T');
  const size_t zone = t.find_first_of("Z+-", 19);
  ASSERT_NE(zone, std::string::npos);
  EXPECT_LE(zone, 29u);
  EXPECT_TRUE(t.substr(zone) == "Z" || (t.size() == zone + 6 && t[zone + 3] == ':')) << t;
  if (zone > 19) {
    EXPECT_EQ(t[19], '.');
    EXPECT_NE(t[zone - 1], '0') << "trailing zeros are dropped: " << t;
  }
  auto back = DecodeLockMeta(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Created.text, m.Created.text);
  EXPECT_FALSE(fileLockIsStale(*back, 10s, now));
  EXPECT_TRUE(fileLockIsStale(*back, 10s, now + 11s));
  EXPECT_FALSE(fileLockIsStale(*back, 10s, now + 9s));

  // Without `updated` the creation time counts; without both it is stale.
  auto created_only = DecodeLockMeta(R"({"created":")" + m.Created.text + R"(","other":1})");
  ASSERT_TRUE(created_only);
  EXPECT_TRUE(created_only->Updated.zero);
  EXPECT_FALSE(fileLockIsStale(*created_only, 10s, now));
  auto empty = DecodeLockMeta("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(fileLockIsStale(*empty, 10s, now));
  EXPECT_TRUE(fileLockIsStale(*DecodeLockMeta(R"({"updated":"0001-01-01T00:00:00Z"})"), 10s, now));

  auto utc = ParseRFC3339("2024-03-01T12:00:00.5+01:00");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->unix_seconds, 1709290800);
  EXPECT_EQ(utc->nanos, 500000000);
  for (const char* bad : {"2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-03-01 12:00:00Z", "2024-03-01T12:00:00",
                          "2024-03-01T12:00:00.Z", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST_F(FileStorageTest, LockAndUnlock) {
  ASSERT_FALSE(s_.Lock(ctx_, "issue_cert_a.com"));
  const std::string file = dir_.path() + "/locks/issue_cert_a.com.lock";
  EXPECT_EQ(s_.lockFilename("issue_cert_a.com"), file);
  EXPECT_EQ(Perm(file), 0644u & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  auto meta = DecodeLockMeta(ReadFile(file));
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->Created.zero);
  EXPECT_EQ(meta->Created.text, meta->Updated.text);

  // Names pass through Safe: letter case does not make another lock.
  auto again = s_.TryLock(ctx_, "ISSUE_CERT_A.COM");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  EXPECT_FALSE(s_.Unlock(ctx_, "issue_cert_a.com"));
  Error twice = s_.Unlock(ctx_, "issue_cert_a.com");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice.Is(fs::kNotExist));
  auto free = s_.TryLock(ctx_, "issue_cert_a.com");
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
  EXPECT_FALSE(s_.Unlock(ctx_, "issue_cert_a.com"));
}

// A refresh running as the lock is released must not write the file back.
TEST_F(FileStorageTest, UnlockIsNotUndoneByARefreshInFlight) {
  LockTiming busy = kFastTiming;
  busy.refresh_interval = 1ms;
  FileStorage s(dir_.path(), busy);
  const std::string file = s.lockFilename("busy");
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(s.Lock(ctx_, "busy"));
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * (i % 20)));
    ASSERT_FALSE(s.Unlock(ctx_, "busy"));
    std::this_thread::sleep_for(3ms);
    ASSERT_FALSE(std::filesystem::exists(file)) << "lock came back after unlock, round " << i;
  }
}

TEST_F(FileStorageTest, ALiveHolderKeepsTheLockAndTryLockGivesUp) {
  FileStorage s(dir_.path(), kSteadyTiming);
  ASSERT_FALSE(s.Lock(ctx_, "held"));
  // Longer than the staleness limit: only the refresher keeps it alive.
  std::this_thread::sleep_for(kSteadyTiming.stale_after + 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = s.TryLock(ctx_, "held");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  EXPECT_GE(took, 2 * kSteadyTiming.poll_interval);

  auto meta = DecodeLockMeta(ReadFile(s.lockFilename("held")));
  ASSERT_TRUE(meta);
  EXPECT_NE(meta->Updated.text, meta->Created.text);
  EXPECT_EQ(log_->Count("stale"), 0);
  EXPECT_FALSE(s.Unlock(ctx_, "held"));
}

TEST_F(FileStorageTest, StaleAndEmptyLockFilesAreTakenOver) {
  using std::chrono::system_clock;
  struct Case {
    std::string name;
    std::string content;
    int empty_logs;  // "Empty lockfile" lines expected
    std::chrono::milliseconds min_wait;
  } cases[] = {
      {"old", "{\"created\":\"" + FormatRFC3339Nano(system_clock::now() - 20s) + "\",\"updated\":\"" +
                  FormatRFC3339Nano(system_clock::now() - 11s) + "\"}\n",
       0, 0ms},
      {"zero_times", "{}\n", 0, 0ms},
      // Re-read seven times, 20ms apart, then treated as stale.
      {"empty", "", 1, 7 * 20ms},
      // Cut short by a crash mid-write: the same as empty, not held forever.
      {"truncated", "{\"created\":\"2024-03-01T1", 1, 7 * 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(s_.lockFilename(c.name), c.content);
    const int empty_before = log_->Count("Empty lockfile");
    const int stale_before = log_->Count("is stale");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(s_.Lock(ctx_, c.name));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.min_wait);
    // The path taken shows in the log, not in the time (a loaded machine
    // stretches any wait): one stale verdict, re-reads only for empty files.
    EXPECT_EQ(log_->Count("Empty lockfile") - empty_before, c.empty_logs);
    EXPECT_EQ(log_->Count("is stale") - stale_before, 1);
    auto meta = DecodeLockMeta(ReadFile(s_.lockFilename(c.name)));
    ASSERT_TRUE(meta);
    EXPECT_FALSE(fileLockIsStale(*meta, kFastTiming.stale_after));
    EXPECT_FALSE(s_.Unlock(ctx_, c.name));
  }
  EXPECT_THAT(log_->Lines()[0], ::testing::MatchesRegex(R"(\[FileStorage:.*\] Lock for 'old' is stale \(created: .*, last update: .*\); removing then retrying: .*/locks/old\.lock)"));
}

TEST_F(FileStorageTest, LockFailures) {
  WriteFile(s_.lockFilename("garbage"), "not json");
  Error err = s_.Lock(ctx_, "garbage");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("decoding lockfile contents: invalid character"));

  // The lock directory cannot be made: a file stands in its place.
  TempDir other;
  WriteFile(other.path() + "/locks", "");
  FileStorage blocked(other.path(), kFastTiming);
  err = blocked.Lock(ctx_, "x");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("creating lock file: open "));

  // A cancelled wait returns the context's error.
  ASSERT_FALSE(s_.Lock(ctx_, "waited"));
  async::CancelContext c;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    c.Cancel();
  });
  err = s_.Lock(c, "waited");
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_FALSE(s_.Unlock(ctx_, "waited"));
}

TEST_F(FileStorageTest, TheRefresherLeavesAnotherHoldersFileAlone) {
  ASSERT_FALSE(s_.Lock(ctx_, "handed_over"));
  const std::string file = s_.lockFilename("handed_over");
  // Between two refreshes the lock is taken over: removed and created anew
  // by someone else.
  std::filesystem::remove(file);
  const std::string theirs = "{\"created\":\"" + FormatRFC3339Nano(std::chrono::system_clock::now() - 1h) +
                             "\",\"updated\":\"" + FormatRFC3339Nano(std::chrono::system_clock::now()) + "\"}\n";
  WriteFile(file, theirs);
  std::this_thread::sleep_for(3 * kFastTiming.refresh_interval);
  EXPECT_EQ(ReadFile(file), theirs);
  std::filesystem::remove(file);
}

// Run in a child process by TwoProcessesContendForOneLock: takes the lock
// and holds it until killed.
TEST(LockHolderProcess, Hold) {
  const char* root = std::getenv("ORVAK_LOCK_HOLDER_ROOT");
  if (!root) GTEST_SKIP() << "only run as the helper process";
  FileStorage s(root, kSteadyTiming);
  ASSERT_FALSE(s.Lock(BackgroundContext(), "contended"));
  WriteFile(std::string(root) + "/holder_ready", "1");
  std::this_thread::sleep_for(120s);
}

TEST(FileStorageProcesses, TwoProcessesContendForOneLock) {
  TempDir dir;
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("ORVAK_LOCK_HOLDER_ROOT=" + dir.path());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LockHolderProcess.Hold";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // The holder never outlives this test, whatever fails in it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(dir.path() + "/holder_ready") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() + "/holder_ready"));

  FileStorage s(dir.path(), kSteadyTiming);
  // Held across the staleness limit: the other process keeps refreshing it.
  std::this_thread::sleep_for(kSteadyTiming.stale_after);
  auto got = s.TryLock(BackgroundContext(), "contended");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reaper.pid = 0;
  // The holder's last refresh, which nothing changes any more.
  auto last = DecodeLockMeta(ReadFile(s.lockFilename("contended")));
  ASSERT_TRUE(last);

  ASSERT_FALSE(s.Lock(BackgroundContext(), "contended"));
  const auto taken = std::chrono::system_clock::now();
  // Taken only once stale, counted from that refresh (a late refresher
  // moves both), and soon after.
  EXPECT_TRUE(fileLockIsStale(*last, kSteadyTiming.stale_after, taken)) << last->Updated.text;
  EXPECT_FALSE(fileLockIsStale(*last, kSteadyTiming.stale_after + kSteadyTiming.poll_interval + kTakeOverSlack, taken))
      << last->Updated.text;
  EXPECT_FALSE(s.Unlock(BackgroundContext(), "contended"));
}

}  // namespace
}  // namespace orvak::tolvane
