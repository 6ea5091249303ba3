#include "modules/logging/queued_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/clock.h"
#include "core/logging.h"

namespace orvak::modules::logging {
namespace {

// A sink that holds each write until the test lets it through.
class GateSink final : public QueueSink {
 public:
  Error Write(std::string_view b) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return passes_ > 0; });
    --passes_;
    data_ += b;
    return {};
  }
  Error Close() override { return {}; }
  // Lets `n` more writes through.
  void Pass(int n) {
    std::lock_guard lock(mu_);
    passes_ += n;
    cv_.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int passes_ = 0;
  std::string data_;
};

// The default log's warnings, as "writer dropped total".
class ReportCore final : public LogCore {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& e, const std::vector<LogField>&, const std::vector<LogField>& fields) override {
    std::string line(e.message);
    for (const LogField& f : fields)
      line += " " + f.key + "=" + (f.type == LogField::Type::kUint ? std::to_string(f.u) : f.s);
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::chrono::system_clock::time_point fake_now;
Time FakeNow() { return Time{fake_now, std::nullopt}; }

TEST(QueuedWriterTest, DropsAreCountedAndReportedRateLimited) {
  fake_now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  const NowFunc old_now = SetNowFuncForTest(&FakeNow);
  auto reports = std::make_shared<ReportCore>();
  const Logger old_log = SetDefaultLogger(Logger(reports));

  auto sink_owned = std::make_unique<GateSink>();
  GateSink* sink = sink_owned.get();
  // Room for one queued 3-byte entry besides the one being written.
  QueuedWriter w(std::move(sink_owned), "file.log", 4);
  const std::string report = "log writer queue full: entries dropped writer=file.log";

  // Drops while the sink is busy: reported at once after the next write.
  ASSERT_FALSE(w.Write("a1\n"));
  sink->WaitEntered(1);
  ASSERT_FALSE(w.Write("a2\n"));
  EXPECT_FALSE(w.Write("a3\n"));  // dropped, yet no error: each would be printed
  EXPECT_FALSE(w.Write("a4\n"));
  EXPECT_EQ(w.dropped(), 2u);
  sink->Pass(2);
  ASSERT_FALSE(w.Sync());
  EXPECT_EQ(reports->Take(), std::vector<std::string>{report + " dropped=2 total_dropped=2"});

  // More within the interval: held back.
  ASSERT_FALSE(w.Write("b1\n"));
  sink->WaitEntered(3);
  ASSERT_FALSE(w.Write("b2\n"));
  ASSERT_FALSE(w.Write("b3\n"));
  sink->Pass(2);
  ASSERT_FALSE(w.Sync());
  EXPECT_TRUE(reports->Take().empty());

  // Once the interval has passed, the next entry written reports them.
  fake_now += QueuedWriter::kDropReportInterval;
  ASSERT_FALSE(w.Write("c1\n"));
  sink->WaitEntered(5);
  ASSERT_FALSE(w.Write("c2\n"));
  ASSERT_FALSE(w.Write("c3\n"));
  sink->Pass(2);
  ASSERT_FALSE(w.Sync());
  EXPECT_EQ(reports->Take(), std::vector<std::string>{report + " dropped=2 total_dropped=4"});

  // What is left unreported goes out at close, interval or not.
  ASSERT_FALSE(w.Write("d1\n"));
  sink->WaitEntered(7);
  ASSERT_FALSE(w.Write("d2\n"));
  ASSERT_FALSE(w.Write("d3\n"));
  sink->Pass(100);
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(reports->Take(), std::vector<std::string>{report + " dropped=1 total_dropped=5"});
  EXPECT_EQ(sink->data(), "a1\na2\nb1\nb2\nc1\nc2\nd1\nd2\n");

  SetDefaultLogger(old_log);
  SetNowFuncForTest(old_now);
}

}  // namespace
}  // namespace orvak::modules::logging
