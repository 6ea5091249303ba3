/*
 * Tests commit, cancel and failure of atomic writes on a real directory, judged from outside by
 * the target's content and the number of entries beside it. The fixture starts each test with a
 * fresh directory that holds one file reading "old", so an extra entry is the temporary file and
 * its absence shows that cleanup ran. An Error is true when it holds a failure, so ASSERT_FALSE on
 * Close or Cancel expects success, while a Result is true on success.
 */
#include "platform/fs/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::fs {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "atomicfile-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string that stays alive through
    // the call.
    dir_ = ::mkdtemp(tmpl.data());
    target_ = dir_ + "/target";
    std::ofstream(target_) << "old";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Content() {
    std::ifstream in(target_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int Entries() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

  std::string dir_, target_;
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetOnlyOnClose) {
  auto f = CreateAtomic(target_, 0640);
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE((*f)->Write("new "));
  ASSERT_TRUE((*f)->Write("content"));
  EXPECT_EQ(Content(), "old");
  EXPECT_EQ(Entries(), 2);
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(Content(), "new content");
  EXPECT_EQ(Entries(), 1);
  struct stat st {};
  ::stat(target_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_FALSE((*f)->Close());  // once
  auto w = (*f)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "file is closed");
  char buf[4];
  EXPECT_FALSE((*f)->Read(buf));
}

TEST_F(AtomicFileTest, CancelAndFailuresKeepTheOldContent) {
  auto f = CreateAtomic(target_, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("discarded"));
  ASSERT_FALSE((*f)->Cancel());
  EXPECT_FALSE((*f)->Cancel());
  EXPECT_EQ(Content(), "old");
  EXPECT_EQ(Entries(), 1);

  // A write that fails half-way (the file-size limit) leaves the target.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Going over the limit raises SIGXFSZ, which by default ends the process; ignored, it lets the
  // write fail with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto g = CreateAtomic(target_, 0600);
  ASSERT_TRUE(g);
  auto w = (*g)->Write(std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after the limit and handler are restored, since a failed assertion leaves the
  // test at once.
  ASSERT_FALSE(w);
  g->reset();  // dropped without commit: cancelled
  EXPECT_EQ(Content(), "old");
  EXPECT_EQ(Entries(), 1);

  // The rename fails: the target is a non-empty directory.
  std::filesystem::create_directory(dir_ + "/d");
  std::ofstream(dir_ + "/d/inner") << "i";
  auto h = CreateAtomic(dir_ + "/d", 0600);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Write("v"));
  Error err = (*h)->Close();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::MatchesRegex("failed to rename \".*\\.tmp\" to \".*/d\": rename .*"));
  // The two are "target" and "d"; a leftover temporary file would make three.
  EXPECT_EQ(Entries(), 2);  // the temporary file was removed

  auto none = CreateAtomic(dir_ + "/missing/t", 0600);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), ::testing::StartsWith("failed to create temp file: open "));
}

}  // namespace
}  // namespace orvak::fs
