/*
 * Drives loggers end to end, from the log call to the bytes or fields that reach the far side.
 * Many tests build a JSON core over a MemoryWriter, log through it and compare the lines that Take
 * hands back; Take also empties the store, so an expectation sees just the entries logged since
 * the previous Take. The sampler test swaps in a clock it moves by hand, and the concurrency test
 * writes through a real pipe. The caller tests compare source positions, so the lines around their
 * __LINE__ arithmetic must move together.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log_encoder.h"

namespace orvak {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps each write as one string.
class MemoryWriter final : public LogWriter {
 public:
  // One stored string stands for one write. The tests that expect one element per entry, newline
  // included, therefore also check that an entry and its newline arrive in a single write.
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    writes.emplace_back(bytes);
    return {};
  }
  Error Close() override { return {}; }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(writes, {});
  }
  // Guards writes, so that entries may be logged from several threads.
  std::mutex mu;
  std::vector<std::string> writes;
};

// A fixed clock the tests move by hand.
std::atomic<int64_t> g_now_ns{1715951045000000000};
// Nanoseconds are cast to the system clock's own tick, which drops the remainder where that tick
// is coarser.
Time FixedNow() {
  return Time{std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::nanoseconds(g_now_ns.load()))),
              std::nullopt};
}
// Installs the fixed clock for its own lifetime and puts the previous function back afterwards, so
// later tests in the process do not inherit it. It must be created before the log calls that
// depend on it.
class FixedClock {
 public:
  FixedClock() : old_(SetNowFuncForTest(&FixedNow)) {}
  ~FixedClock() { SetNowFuncForTest(old_); }

 private:
  NowFunc old_;
};

LogEncoderSettings Bare() {
  LogEncoderSettings s;
  s.time_key = "";
  return s;
}

// Takes the writer by shared pointer, so several cores may write into one MemoryWriter while the
// test keeps it for reading.
std::shared_ptr<LogCore> JSONCore(const std::shared_ptr<MemoryWriter>& w, Level min = Level::kInfo) {
  return NewIOCore(NewJSONEncoder(Bare()), w, LevelEnabler(min));
}

TEST(Logger, NamesFieldsAndLevels) {
  auto w = std::make_shared<MemoryWriter>();
  Logger root(JSONCore(w));
  // Names join with a dot, giving "http.log", and fields bound here come before those passed to
  // the log call itself.
  Logger child = root.Named("http").Named("log").With({String("server", "srv0")});
  child.Info("a", {Int("n", 1)});
  child.Debug("dropped");
  child.With({Bool("x", true)}).Warn("b");
  root.Info("c");  // the parent is untouched by its children's fields
  EXPECT_THAT(w->Take(), ElementsAre("{\"level\":\"info\",\"logger\":\"http.log\",\"msg\":\"a\",\"server\":\"srv0\",\"n\":1}\n",
                                     "{\"level\":\"warn\",\"logger\":\"http.log\",\"msg\":\"b\",\"server\":\"srv0\","
                                     "\"x\":true}\n",
                                     "{\"level\":\"info\",\"msg\":\"c\"}\n"));
  EXPECT_FALSE(child.Enabled(Level::kDebug));
  EXPECT_TRUE(child.Enabled(Level::kError));
}

// A core that knows nothing of With: bound fields reach it as context.
class PlainCore final : public LogCore {
 public:
  bool Enabled(Level) const override { return true; }
  // The prefix tells how a field arrived: "ctx:" for one bound earlier through With, "own:" for
  // one passed to the log call.
  void Write(const LogEntry& e, const std::vector<LogField>& context, const std::vector<LogField>& fields) override {
    std::string line(e.message);
    for (const auto& f : context) line += " ctx:" + f.key;
    for (const auto& f : fields) line += " own:" + f.key;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST(Logger, BoundFieldsReachCoresWithoutTheirOwnDerivation) {
  auto core = std::make_shared<PlainCore>();
  Logger l = Logger(core).With({String("a", "")}).With({String("b", "")});
  l.Info("m", {String("c", "")});
  EXPECT_THAT(core->lines, ElementsAre("m ctx:a ctx:b own:c"));
}

TEST(Tee, JoinsCores) {
  // These compare pointers, not behaviour: joining nothing gives the shared no-op core, and
  // joining one core gives back that very core without a wrapper.
  EXPECT_EQ(NewTee({}), NopCore());
  auto w1 = std::make_shared<MemoryWriter>();
  auto w2 = std::make_shared<MemoryWriter>();
  auto only = JSONCore(w1);
  EXPECT_EQ(NewTee({only}), only);

  // The two branches differ in level, so the info entry reaches w1 alone while the error entry
  // reaches both. The field is bound after joining and has to arrive in both.
  Logger l(NewTee({JSONCore(w1, Level::kInfo), JSONCore(w2, Level::kWarn)}));
  l = l.With({Int("id", 7)});
  l.Info("i");
  l.Error("e");
  EXPECT_THAT(w1->Take(), ElementsAre(HasSubstr("\"msg\":\"i\",\"id\":7"), HasSubstr("\"msg\":\"e\",\"id\":7")));
  EXPECT_THAT(w2->Take(), ElementsAre(HasSubstr("\"msg\":\"e\",\"id\":7")));
}

TEST(Sampler, FirstThenEveryNthPerMessageAndTick) {
  FixedClock clock;
  auto w = std::make_shared<MemoryWriter>();
  // One-second ticks, the first 2 entries of a tick, then every 3rd. Past the second, entry n
  // passes when n - 2 is a multiple of 3.
  Logger l(NewSampler(JSONCore(w), std::chrono::seconds(1), 2, 3));
  for (int i = 1; i <= 10; ++i) l.Info("same", {Int("i", i)});
  l.Info("other");
  l.Warn("same");  // levels count apart
  // Entries 1 and 2 pass, then every third: 5 and 8.
  EXPECT_THAT(w->Take(), ElementsAre(HasSubstr("\"i\":1"), HasSubstr("\"i\":2"), HasSubstr("\"i\":5"),
                                     HasSubstr("\"i\":8"), HasSubstr("other"), HasSubstr("warn")));
  // A derived logger counts with its parent; a new tick starts over.
  Logger derived = l.With({Bool("d", true)});
  derived.Info("same");  // the 11th: passes
  // The 12th is dropped, as 12 - 2 is not a multiple of 3, so one line is expected from this pair.
  derived.Info("same");
  EXPECT_THAT(w->Take(), ElementsAre(HasSubstr("\"d\":true")));
  // One nanosecond more than the one-second tick, so the next entry falls in a new tick and counts
  // as its first.
  g_now_ns += 1000000001;
  l.Info("same");
  EXPECT_EQ(w->Take().size(), 1u);
}

TEST(Logger, CallerAndStackTrace) {
  auto w = std::make_shared<MemoryWriter>();
  LoggerOptions o;
  o.add_caller = true;
  o.stacktrace_level = Level::kError;
  Logger l(JSONCore(w), o);
  // Must stay directly above the Warn call, whose line it computes.
  const int line = __LINE__ + 1;
  l.Warn("w");
  l.Error("e");
  auto lines = w->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("\"caller\":\"core/logger_test.cpp:{}\"", line)));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("stacktrace")));
  EXPECT_THAT(lines[1], HasSubstr("\"stacktrace\":\""));
  // Without the options neither is recorded.
  Logger plain(JSONCore(w));
  plain.Error("e");
  EXPECT_THAT(w->Take(), ElementsAre("{\"level\":\"error\",\"msg\":\"e\"}\n"));
}

// Logs on behalf of its caller, as helpers do.
__attribute__((noinline)) void LogForMyCaller(const Logger& l) {
  l.Info("helper");
  asm volatile("");  // keeps the call above from becoming a tail call
}
// Names the l.Info call inside the helper, three lines up. A line added or removed between the two
// breaks the skip-0 expectation.
constexpr int kHelperLine = __LINE__ - 3;

// Not inlined, so that this function keeps a stack frame of its own for skip 1 to land on.
__attribute__((noinline)) void CallTheHelper(const Logger& l, int* line) {
  *line = __LINE__ + 1;
  LogForMyCaller(l);
  asm volatile("");
}

TEST(Logger, CallerSkipClimbsTheStack) {
  ASSERT_TRUE(CallerSkipSupported()) << "the test build has its line tables";
  auto w = std::make_shared<MemoryWriter>();
  int line = 0;
  std::vector<std::string> callers;
  // Skip 0 reports the log call in the helper, 1 the call inside CallTheHelper, and 2 the call in
  // this loop.
  for (int skip : {0, 1, 2}) {
    Logger l(JSONCore(w), LoggerOptions{.add_caller = true, .caller_skip = skip, .stacktrace_level = std::nullopt});
    CallTheHelper(l, &line);
  }
  // Two lines up is the CallTheHelper call.
  const int test_line = __LINE__ - 2;
  auto lines = w->Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("\"caller\":\"core/logger_test.cpp:{}\"", kHelperLine)));
  EXPECT_THAT(lines[1], HasSubstr(fmt::format("\"caller\":\"core/logger_test.cpp:{}\"", line)));
  EXPECT_THAT(lines[2], HasSubstr(fmt::format("\"caller\":\"core/logger_test.cpp:{}\"", test_line)));
  // Beyond the top of the stack, the caller is undefined: none is written.
  Logger far(JSONCore(w), LoggerOptions{.add_caller = true, .caller_skip = 1000, .stacktrace_level = std::nullopt});
  far.Info("far");
  EXPECT_THAT(w->Take(), ElementsAre(::testing::Not(HasSubstr("caller"))));
}

TEST(Logger, ConcurrentEntriesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto w = std::make_shared<FdWriter>(fds[1], true);
  Logger l(NewIOCore(NewJSONEncoder(Bare()), w, LevelEnabler()));
  std::string got;
  // Reads while the writers run: 800 entries of over 10000 bytes are about 8 MB, far more than a
  // pipe holds, so without a reader the writers would block forever.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  const std::string big(10000, 'x');  // beyond the pipe's atomic write size
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) l.Info(big, {Int("t", t)});
    });
  }
  for (auto& th : threads) th.join();
  // The order matters. The writers must finish before the close, and the close must shut the
  // pipe's write end, because the reader loop runs until read returns zero or less and the join
  // would otherwise hang.
  ASSERT_TRUE(w->Close().ok());
  reader.join();
  ::close(fds[0]);
  size_t lines = 0;
  size_t start = 0;
  while (start < got.size()) {
    const size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    // The pattern has to match the whole line, so a piece of another entry inside it fails the
    // test.
    EXPECT_THAT(got.substr(start, nl - start), ::testing::MatchesRegex("\\{\"level\":\"info\",\"msg\":\"x+\",\"t\":[0-3]\\}"));
    start = nl + 1;
    ++lines;
  }
  // 4 threads times 200 entries.
  EXPECT_EQ(lines, 800u);
  // A closed writer writes nothing more, even if its descriptor is reused.
  EXPECT_TRUE(w->closed());
  EXPECT_TRUE(w->Write("late\n").ok());
}

}  // namespace
}  // namespace orvak
