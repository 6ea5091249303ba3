#include "tolvane/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "tolvane/fixtures_test.h"
#include "tolvane/plainlog.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono_literals;

// Jobs block on it until it opens; the test waits on it for counts.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Enter() {
    std::unique_lock lock(mu_);
    started_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Finish() {
    std::lock_guard lock(mu_);
    finished_++;
    cv_.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
  int finished_ = 0;
};

std::function<Error()> Blocking(Gate& g) {
  return [&g] {
    g.Enter();
    g.Finish();
    return Error();
  };
}

void WaitIdle(const jobManager& m) {
  for (int i = 0; i < 30000 && m.activeWorkers() > 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(m.activeWorkers(), 0);
}

TEST(JobsTest, ANameRunsOnceAtATimeAnonymousJobsAlways) {
  jobManager m(10);
  auto log = std::make_shared<testing::RecordingLogger>();
  Gate gate;
  m.Submit(log, "renew_a.example", Blocking(gate));
  ASSERT_TRUE(gate.WaitStarted(1));
  // Dropped while the first one runs, silently.
  m.Submit(log, "renew_a.example", Blocking(gate));
  m.Submit(log, "", Blocking(gate));
  m.Submit(log, "", Blocking(gate));
  m.Submit(log, "renew_b.example", Blocking(gate));
  ASSERT_TRUE(gate.WaitStarted(4));
  EXPECT_EQ(m.queued(), 0u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFinished(4));
  WaitIdle(m);
  EXPECT_EQ(gate.started(), 4);
  EXPECT_TRUE(log->Entries().empty());

  // Once finished, the name can be queued again.
  std::atomic<bool> ran{false};
  m.Submit(log, "renew_a.example", [&] {
    ran = true;
    return Error();
  });
  WaitIdle(m);
  EXPECT_TRUE(ran);
}

TEST(JobsTest, AQueuedNameIsDroppedToo) {
  jobManager m(1);
  auto log = std::make_shared<testing::RecordingLogger>();
  Gate gate;
  std::atomic<int> b_runs{0};
  m.Submit(log, "a", Blocking(gate));
  ASSERT_TRUE(gate.WaitStarted(1));
  for (int i = 0; i < 3; i++) m.Submit(log, "b", [&] {
    b_runs++;
    return Error();
  });
  EXPECT_EQ(m.queued(), 1u);
  gate.Open();
  WaitIdle(m);
  EXPECT_EQ(b_runs.load(), 1);
}

TEST(JobsTest, AtMostTheMaximumRunAndTheRestWaitTheirTurn) {
  EXPECT_EQ(jobs().maxConcurrentJobs(), 1000);
  jobManager m(kMaxConcurrentJobs);
  auto log = std::make_shared<testing::RecordingLogger>();
  Gate gate;
  for (int i = 0; i < kMaxConcurrentJobs; i++) m.Submit(log, "", Blocking(gate));
  ASSERT_TRUE(gate.WaitStarted(kMaxConcurrentJobs));
  std::atomic<bool> extra{false};
  m.Submit(log, "one more", [&] {
    extra = true;
    return Error();
  });
  EXPECT_EQ(m.activeWorkers(), kMaxConcurrentJobs);
  EXPECT_EQ(m.queued(), 1u);
  EXPECT_FALSE(extra);
  gate.Open();
  WaitIdle(m);
  EXPECT_TRUE(extra);
  EXPECT_EQ(gate.started(), kMaxConcurrentJobs);
}

TEST(JobsTest, FailuresAreLoggedOnTheJobsLogger) {
  jobManager m(2);
  auto log = std::make_shared<testing::RecordingLogger>();
  m.Submit(log, "fails", [] { return Errorf("obtaining failed"); });
  WaitIdle(m);
  const auto failed = log->WithMessage("job failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Field("error"), "obtaining failed");
  EXPECT_EQ(failed[0].level, LogLevel::kError);
}

TEST(JobsTest, ACrashGivesBackTheSlotAndTheName) {
  std::mutex mu;
  std::vector<std::string> lines;
  PlainLogFunc old = SetPlainLog([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  jobManager m(1);
  auto log = std::make_shared<testing::RecordingLogger>();
  Gate gate;
  m.Submit(log, "hold", Blocking(gate));
  ASSERT_TRUE(gate.WaitStarted(1));
  m.Submit(log, "crash", []() -> Error { throw std::runtime_error("boom"); });
  std::atomic<int> after{0};
  m.Submit(log, "after", [&] {
    after++;
    return Error();
  });
  gate.Open();
  WaitIdle(m);
  // The job queued behind the crash still ran.
  EXPECT_EQ(after.load(), 1);
  m.Submit(log, "crash", [&] {
    after++;
    return Error();
  });
  WaitIdle(m);
  EXPECT_EQ(after.load(), 2);
  SetPlainLog(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("panic: certificate worker: boom\n", 0), 0u) << lines[0];
  EXPECT_LE(lines[0].size(), 131072u + 64);
}

}  // namespace
}  // namespace orvak::tolvane
