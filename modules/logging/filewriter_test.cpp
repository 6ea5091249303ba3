/*
 * Checks rolling files, file modes and directory creation by writing real files and then reading
 * names, sizes and permission bits back from disk. The fixture gives a test its own temporary
 * directory as dir_, with the live log in it called app.log, so whatever else Backups() finds
 * there counts as a backup. Some tests drive NewRollingFile directly with options, others go
 * through FileWriter and OpenWriter as a configuration would. The external gzip and zstd programs
 * have to be installed, since compressed backups are checked with them.
 */
#include "modules/logging/filewriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modules/logging/encoders.h"

namespace orvak::modules::logging {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    // mkdtemp writes the final name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvak-filewriter-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    // The umask belongs to the whole process and would clear bits from the modes expected below;
    // it is fixed here and put back in TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  std::vector<std::string> Backups(const std::string& sub = "") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(dir_) / sub)) {
      if (e.path().filename() != "app.log") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static uint32_t Perm(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FileWriterTest, ModeJSON) {
  struct Case {
    std::string json;
    bool ok;
    uint32_t mode;
  };
  // A mode is a JSON string of octal digits: 644 without quotes is refused, and so are 9, which is
  // no octal digit, and a negative number.
  const Case cases[] = {{R"("644")", true, 0644}, {R"("0644")", true, 0644}, {"644", false, 0},
                        {R"("")", true, 0},       {R"("9")", false, 0},      {R"("-1")", false, 0}};
  for (const auto& c : cases) {
    fileMode m;
    EXPECT_EQ(!m.UnmarshalJSON(c.json), c.ok) << c.json;
    if (c.ok) EXPECT_EQ(m.mode, c.mode) << c.json;
  }
  FileWriter fw;
  fw.Mode.mode = 0644;
  EXPECT_EQ(*json::Marshal(fw), R"({"mode":"0644"})");
}

TEST_F(FileWriterTest, RollsBySizeCompressesAndKeeps) {
  for (std::string comp : {"gzip", "zstd", "none"}) {
    SCOPED_TRACE(comp);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    RollingOptions o;
    o.filename = dir_ + "/app.log";
    // Two 41-byte lines fit in 100 bytes and a third would make 123, so the twelve lines fill six
    // files and the long line pushes out the sixth: six backups, of which three may stay.
    o.max_size = 100;
    o.max_backups = 3;
    o.compression = comp;
    o.mode = 0640;
    {
      auto w = NewRollingFile(o);
      const std::string entry(40, 'x');
      for (int i = 0; i < 12; ++i) ASSERT_FALSE(w->Write(entry + "\n"));
      // Larger than the limit: written whole, in a file of its own.
      ASSERT_FALSE(w->Write(std::string(250, 'y') + "\n"));
      ASSERT_FALSE(w->Close());
    }
    // Read straight after Close, so compressing and pruning must be finished when it returns.
    const auto backups = Backups();
    ASSERT_EQ(backups.size(), 3u);
    EXPECT_EQ(fs::file_size(o.filename), 251u);
    const std::string ext = comp == "gzip" ? ".gz" : comp == "zstd" ? ".zst" : ".log";
    for (const auto& b : backups) {
      EXPECT_TRUE(b.starts_with("app-") && b.ends_with(ext)) << b;
      EXPECT_EQ(Perm(fs::path(dir_) / b), 0640u) << b;
      if (comp != "none") {
        const std::string cmd = (comp == "gzip" ? "gzip -t " : "zstd -q -t ") + (fs::path(dir_) / b).string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      }
    }
    EXPECT_EQ(Perm(o.filename), 0640u);
  }
}

TEST_F(FileWriterTest, RollsAtInterval) {
  Clock::time_point now = Clock::now();
  RollingOptions o;
  o.filename = dir_ + "/app.log";
  o.compression = "none";
  o.interval = std::chrono::hours(1);
  // Captured by reference, so moving now forward moves the writer's clock without waiting.
  o.now = [&] { return now; };
  auto w = NewRollingFile(o);
  ASSERT_FALSE(w->Write("a\n"));
  ASSERT_TRUE(w->NextTick());
  EXPECT_EQ(*w->NextTick(), now + std::chrono::hours(1));
  // One minute past the hour that NextTick reported, so Tick finds the roll due.
  now += std::chrono::minutes(61);
  w->Tick();
  ASSERT_FALSE(w->Write("b\n"));
  w->Close();
  ASSERT_EQ(Backups().size(), 1u);
  std::ifstream in(o.filename);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "b\n");
}

TEST_F(FileWriterTest, OpenWriterModesAndDirectories) {
  struct Case {
    std::string dir_mode;
    uint32_t mode;
    uint32_t parent_perm;
    uint32_t want_dir, want_file;
  };
  // With from_file a directory gets the file mode plus search permission where it can be read, and
  // full owner access: 0640 gives 0750, 0200 gives 0700. With inherit the parent's bits are
  // treated likewise, so 0740 gives 0750.
  const Case cases[] = {
      {"", 0, 0755, 0700, 0600},
      {"from_file", 0640, 0755, 0750, 0640},
      // Directories stay usable without a mode, or with one the owner cannot read.
      {"from_file", 0, 0755, 0700, 0600},
      {"from_file", 0200, 0755, 0700, 0200},
      {"INHERIT", 0, 0755, 0755, 0600},
      {"inherit", 0, 0640 | 0100, 0750, 0600},
      {"0711", 0644, 0755, 0711, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir_mode + " " + std::to_string(c.mode));
    const fs::path parent = fs::path(dir_) / "p";
    fs::remove_all(parent);
    fs::create_directory(parent);
    ::chmod(parent.c_str(), c.parent_perm);
    FileWriter fw;
    fw.Filename = (parent / "a" / "b" / "app.log").string();
    fw.DirMode = c.dir_mode;
    fw.Mode.mode = c.mode;
    fw.Roll = false;
    auto w = fw.OpenWriter();
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_FALSE((*w)->Write("line\n"));
    ASSERT_FALSE((*w)->Close());
    EXPECT_EQ(Perm(parent / "a"), c.want_dir);
    EXPECT_EQ(Perm(parent / "a" / "b"), c.want_dir);
    EXPECT_EQ(Perm(fw.Filename), c.want_file);
    ::chmod(parent.c_str(), 0755);
  }

  // An existing file keeps its permissions unless a mode is set.
  const std::string f = dir_ + "/existing.log";
  std::ofstream(f) << "";
  ::chmod(f.c_str(), 0600);
  FileWriter keep;
  keep.Filename = f;
  ASSERT_TRUE(keep.OpenWriter());
  EXPECT_EQ(Perm(f), 0600u);
  FileWriter change = keep;
  change.Mode.mode = 0644;
  ASSERT_TRUE(change.OpenWriter());
  EXPECT_EQ(Perm(f), 0644u);

  std::ofstream(dir_ + "/file") << "";
  FileWriter blocked;
  blocked.Filename = dir_ + "/file/sub/app.log";
  blocked.DirMode = "inherit";
  auto r = blocked.OpenWriter();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path component " + dir_ + "/file exists and is not a directory");
  // The file name still leads through a regular file, so this also shows that dir_mode is parsed
  // before the path is examined.
  blocked.DirMode = "abc";
  r = blocked.OpenWriter();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("dir_mode: ")) << r.error().message();
  FileWriter badcomp;
  badcomp.Filename = dir_ + "/c.log";
  badcomp.RollCompression = "lz4";
  r = badcomp.OpenWriter();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid roll_compression: lz4");
}

TEST_F(FileWriterTest, KeyAndQueuedWritesArriveInOrder) {
  FileWriter fw;
  fw.Filename = "logs/access.log";
  EXPECT_EQ(fw.WriterKey(), "file:logs/access.log");

  FileWriter real;
  real.Filename = dir_ + "/app.log";
  real.RollSizeMB = 1;
  auto w = real.OpenWriter();
  ASSERT_TRUE(w);
  std::string want;
  for (int i = 0; i < 12000; ++i) {
    // Zero-padded to 100 digits plus a newline; 10381 such lines stay within 1,048,576 bytes,
    // leaving 1619 for the live file.
    const std::string line = fmt::format("{:0100}\n", i);
    ASSERT_FALSE((*w)->Write(line));
    want += line;
  }
  ASSERT_FALSE((*w)->Sync());
  ASSERT_FALSE((*w)->Close());
  // 12000 lines of 101 bytes roll once at 1 MiB; both parts together hold
  // every line in order.
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds the older lines, so it is unpacked first; joined lands in the same directory
  // after Backups() was read and is not counted.
  const std::string cmd = "gzip -dc " + (fs::path(dir_) / backups[0]).string() + " > " + dir_ + "/joined";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream a(dir_ + "/joined"), b(real.Filename);
  const std::string got =
      std::string(std::istreambuf_iterator<char>(a), {}) + std::string(std::istreambuf_iterator<char>(b), {});
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace orvak::modules::logging
