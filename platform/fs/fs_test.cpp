/*
 * Exercises the disk file system and the generic helpers on a small tree that is built anew for
 * each OsFSTest. The same expectations are often checked twice, once through OsFS and once through
 * OpenOnly, which hides the optional interfaces so that the helpers take their Open path.
 * MinimalFile covers the other end, a file that overrides none of the optional operations. An
 * Error is true when it holds a failure, so EXPECT_FALSE on one expects success.
 */
#include "platform/fs/fs.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/os_fs.h"

namespace orvak::fs {
namespace {

using ::testing::ElementsAre;

// Keeps the order of the entries, so comparing with ElementsAre checks sorting too.
std::vector<std::string> Names(const std::vector<FileInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Offers only Open, so the helpers have to fall back on it.
class OpenOnly : public FS {
 public:
  explicit OpenOnly(const FS& inner) : inner_(inner) {}
  Result<std::unique_ptr<File>> Open(std::string_view name) const override { return inner_.Open(name); }

 private:
  // Borrowed, not owned: the wrapped file system must outlive this object.
  const FS& inner_;
};

// A file with only the required operations.
class MinimalFile : public File {
 public:
  Result<FileInfo> Stat() override {
    FileInfo info;
    info.name = "m";
    info.size = 3;
    return info;
  }
  Result<size_t> Read(std::span<char> buf) override {
    // Hands out the body in a single read, and whatever does not fit is lost. ReadAll gets by with
    // this because the size of 3 from Stat makes its first buffer 4 bytes long.
    if (done_ || buf.empty()) return size_t{0};
    done_ = true;
    const std::string_view body = "abc";
    const size_t n = std::min(buf.size(), body.size());
    std::copy_n(body.data(), n, buf.data());
    return n;
  }
  Error Close() override { return Error(); }

 private:
  bool done_ = false;
};

// Derives from FS alone, so the helpers' casts to optional interfaces fail and they go through
// Open. Any name opens a new MinimalFile.
class MinimalFS : public FS {
 public:
  Result<std::unique_ptr<File>> Open(std::string_view) const override {
    return std::unique_ptr<File>(std::make_unique<MinimalFile>());
  }
};

// The process id and the test's name in the root directory keep parallel runs apart. "dir" gets
// six entries: three files, two directories and a link to "data", which lies outside it.
class OsFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("fs_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "dir" / "sub");
    std::filesystem::create_directories(root_ / "dir" / "other");
    Write("dir/b.txt", "bee");
    Write("dir/a.txt", "a");
    Write("dir/c.md", "");
    Write("dir/sub/x", "x");
    Write("dir/other/x", "y");
    Write("data", "0123456789");
    std::filesystem::create_symlink(root_ / "data", root_ / "dir" / "link");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& rel, const std::string& body) { std::ofstream(root_ / rel, std::ios::binary) << body; }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }

  std::filesystem::path root_;
  OsFS os_;
};

TEST_F(OsFSTest, OpenReadSeekReadAt) {
  auto opened = os_.Open(P("data"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  File& f = **opened;

  char buf[4];
  auto n = f.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "0123");

  // Three back from the end of 10 bytes is offset 7, so the next read fills only three of the four
  // bytes and the one after it finds the end.
  auto pos = f.Seek(-3, Whence::kEnd);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, 7);
  n = f.Read(buf);
  EXPECT_EQ(std::string(buf, *n), "789");
  n = f.Read(buf);
  EXPECT_EQ(*n, 0u);  // end of file

  // The read position is at the end by now, so these results show that ReadAt goes by its own
  // offset: five bytes from 2, then the two that remain from 8.
  char range[5];
  n = f.ReadAt(range, 2);
  EXPECT_EQ(std::string(range, *n), "23456");
  n = f.ReadAt(range, 8);
  EXPECT_EQ(std::string(range, *n), "89");  // short only at the end
  EXPECT_TRUE(f.ReadAt(range, -1).error().Is(kInvalid));

  auto info = f.Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "data");
  EXPECT_EQ(info->size, 10);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_FALSE(info->IsDir());
  struct stat st {};
  ASSERT_EQ(::stat(P("data").c_str(), &st), 0);
  EXPECT_EQ(info->mode & kModePerm, st.st_mode & 0777);
  // Compared in nanoseconds, so a time cut down to whole seconds would be noticed.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(info->mod_time.time_since_epoch()).count(),
            int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);

  EXPECT_TRUE(f.Close().ok());
  // Unlike AtomicFile, where a repeated Close succeeds, a second Close here is an error.
  Error again = f.Close();
  EXPECT_TRUE(again.Is(kClosed));
  EXPECT_TRUE(f.Read(buf).error().Is(kClosed));
}

TEST_F(OsFSTest, Errors) {
  auto missing = os_.Open(P("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotExist));
  EXPECT_EQ(missing.error().message(), "open " + P("missing") + ": no such file or directory");
  const PathError* detail = missing.error().As<PathError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->op, "open");
  EXPECT_EQ(detail->path, P("missing"));
  EXPECT_EQ(detail->err_no, ENOENT);

  EXPECT_TRUE(os_.Stat(P("missing")).error().Is(kNotExist));
  EXPECT_TRUE(os_.ReadFile(P("missing")).error().Is(kNotExist));
  // The explicit length keeps the zero byte inside the name; a plain literal would end at "da".
  // Such a name must be refused, as a system call would read only the part before the zero.
  EXPECT_TRUE(os_.Open(std::string("da\0ta", 5)).error().Is(kInvalid));

  // A file opened as a directory.
  auto file = os_.Open(P("data"));
  ASSERT_TRUE(file.has_value());
  auto listing = (*file)->ReadDir(-1);
  ASSERT_FALSE(listing.has_value());
  // ENOTDIR has no ErrorKind of its own, so the test looks at the error number in the detail.
  EXPECT_EQ(listing.error().As<PathError>()->err_no, ENOTDIR);
}

TEST_F(OsFSTest, MkdirAll) {
  // Every missing level gets the mode; what exists stays as it is.
  ASSERT_FALSE(MkdirAll(P("dir/new/deeper/"), 0700));
  for (const char* d : {"dir/new", "dir/new/deeper"}) {
    struct stat st {};
    ASSERT_EQ(::stat(P(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // 0750 differs from the 0700 requested next, so a MkdirAll that changed an existing directory
  // would show up.
  ASSERT_EQ(::chmod(P("dir/sub").c_str(), 0750), 0);
  EXPECT_FALSE(MkdirAll(P("dir/sub"), 0700));
  struct stat st {};
  ASSERT_EQ(::stat(P("dir/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // A file in the way, at the end or above it.
  for (const char* d : {"data", "data/under"}) {
    // Both cases name "data" in the message: the error points at the element that is in the way,
    // not at the full path requested.
    Error err = MkdirAll(P(d), 0700);
    EXPECT_EQ(err.message(), "mkdir " + P("data") + ": not a directory") << d;
  }
}

TEST(ErrnoKindTest, Table) {
  const std::pair<int, const ErrorKind*> cases[] = {
      {ENOENT, &kNotExist}, {EACCES, &kPermission}, {EPERM, &kPermission}, {EEXIST, &kExist},
      {ENOTEMPTY, &kExist}, {EINVAL, &kInvalid},    {EIO, nullptr},         {ENOTDIR, nullptr},
  };
  for (const auto& [err, kind] : cases) {
    EXPECT_EQ(KindOfErrno(err), kind) << err;
    // A number without a kind still makes an error; only its kind() is null, as for EIO and
    // ENOTDIR.
    EXPECT_EQ(ErrnoError("stat", "x", err).kind(), kind);
  }
  EXPECT_EQ(ErrnoError("stat", "/p", EACCES).message(), "stat /p: permission denied");
}

TEST_F(OsFSTest, StatFollowsLinksAndReadDirDoesNot) {
  auto info = os_.Stat(P("dir/link"));
  ASSERT_TRUE(info.has_value());
  // The name is the link's own, while the size of 10 and the regular type come from the file it
  // points to.
  EXPECT_EQ(info->name, "link");
  EXPECT_EQ(info->size, 10);
  EXPECT_TRUE(info->IsRegular());

  auto dir = os_.Stat(P("dir"));
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->IsDir());

  auto entries = os_.ReadDir(P("dir"));
  ASSERT_TRUE(entries.has_value());
  EXPECT_THAT(Names(*entries), ElementsAre("a.txt", "b.txt", "c.md", "link", "other", "sub"));
  // The indexes follow the sorted list above: 3 is "link", 4 is "other" and 1 is "b.txt", whose
  // body "bee" has 3 bytes.
  EXPECT_NE((*entries)[3].mode & kModeSymlink, 0u);
  EXPECT_TRUE((*entries)[4].IsDir());
  EXPECT_EQ((*entries)[1].size, 3);
}

// Runs `body` on a thread without the capabilities that pass over file
// permissions, so that permissions hold for root as well.
void WithoutFileCapabilities(const std::function<void()>& body) {
  // Linux keeps capabilities per thread, so a thread of its own leaves the test's thread as it
  // was. Joining before the return keeps everything that `body` captures by reference alive while
  // it runs.
  std::thread([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      // Version 3 spreads the capability bits over two 32-bit words, hence the division and
      // remainder: numbers 1 and 2 both fall in word 0, at bits 1 and 2. Only the effective set is
      // cleared, which is the one the kernel checks.
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      ::syscall(SYS_capset, &hdr, data);
    }
    body();
  }).join();
}

// In a directory that may be read but not searched, every entry's
// information fails: ReadDir fails, ReadDirEntries names each entry with
// its error.
TEST_F(OsFSTest, ReadDirEntriesReportsEachFailure) {
  // Read permission is enough to list the names, but looking up an entry's information needs
  // search permission, which 0444 lacks.
  std::filesystem::permissions(root_ / "dir", std::filesystem::perms(0444));
  WithoutFileCapabilities([&] {
    auto whole = os_.Open(P("dir"));
    ASSERT_TRUE(whole.has_value()) << whole.error();
    auto failed = (*whole)->ReadDir(-1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().Is(kPermission)) << failed.error();

    // Opened afresh, because the failed ReadDir may already have moved the first handle past some
    // entries.
    auto opened = os_.Open(P("dir"));
    ASSERT_TRUE(opened.has_value());
    auto entries = (*opened)->ReadDirEntries(-1);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    std::vector<std::string> names;
    for (const DirEntry& e : *entries) {
      names.push_back(e.info.name);
      EXPECT_TRUE(e.err.Is(kPermission)) << e.info.name << ": " << e.err;
    }
    // Entries come in directory order, which is not fixed, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("a.txt", "b.txt", "c.md", "link", "other", "sub"));
  });
  // A failed assertion in the lambda leaves only the lambda, so this line still runs. The checks
  // below and TearDown need search permission to get at the files inside.
  std::filesystem::permissions(root_ / "dir", std::filesystem::perms(0755));

  // Readable entries come with their information.
  auto opened = os_.Open(P("dir"));
  ASSERT_TRUE(opened.has_value());
  auto entries = (*opened)->ReadDirEntries(-1);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 6u);
  for (const DirEntry& e : *entries) {
    EXPECT_FALSE(e.err) << e.info.name;
    if (e.info.name == "b.txt") EXPECT_EQ(e.info.size, 3);
  }
}

TEST_F(OsFSTest, ReadDirInChunks) {
  auto opened = os_.Open(P("dir"));
  ASSERT_TRUE(opened.has_value());
  std::vector<std::string> all;
  for (;;) {
    // The handle remembers its place between calls. Six entries at no more than four a call need
    // at least two filled chunks before the empty one that ends the loop.
    auto chunk = (*opened)->ReadDir(4);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_LE(chunk->size(), 4u);
    if (chunk->empty()) break;
    for (auto& n : Names(*chunk)) all.push_back(n);
  }
  std::sort(all.begin(), all.end());
  EXPECT_THAT(all, ElementsAre("a.txt", "b.txt", "c.md", "link", "other", "sub"));
  EXPECT_TRUE((*opened)->Close().ok());
}

TEST_F(OsFSTest, ReadFile) {
  auto data = os_.ReadFile(P("data"));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "0123456789");
  // Files that report no size are read to the end.
  auto proc = os_.ReadFile("/proc/self/status");
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

TEST_F(OsFSTest, Glob) {
  const std::string d = P("dir");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {d + "/*.txt", {d + "/a.txt", d + "/b.txt"}},
      {d + "/[ab].txt", {d + "/a.txt", d + "/b.txt"}},
      {d + "/[!a]*", {d + "/b.txt", d + "/c.md", d + "/link", d + "/other", d + "/sub"}},
      {d + "/*/x", {d + "/other/x", d + "/sub/x"}},
      {P("d*/s?b/x"), {d + "/sub/x"}},
      {d + "/a.txt", {d + "/a.txt"}},  // no pattern characters: just exists
      {d + "/none", {}},
      {P("missing/*"), {}},
      {P("data/*"), {}},  // not a directory
      {d + "/*.none", {}},
  };
  for (const auto& [pattern, want] : cases) {
    auto got = os_.Glob(pattern);
    ASSERT_TRUE(got.has_value()) << pattern;
    EXPECT_EQ(*got, want) << pattern;
    // OpenOnly is no GlobFS, so this takes the directory walk, whose Stat and ReadDir in turn fall
    // back on Open. The temporary lives until the call has returned its result.
    auto generic = Glob(OpenOnly(os_), pattern);
    ASSERT_TRUE(generic.has_value()) << pattern;
    EXPECT_EQ(*generic, want) << "through Open: " << pattern;
  }
  // The class is never closed. The message is the bare name of the kind, with neither operation
  // nor path.
  auto bad = os_.Glob(d + "/[");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "syntax error in pattern");
  EXPECT_TRUE(Glob(os_, "[").error().Is(kBadPattern));
}

TEST_F(OsFSTest, RelativeNamesUseTheWorkingDirectory) {
  // Matches must come back with the relative prefix as it was written, not as absolute paths.
  const std::string rel = std::filesystem::relative(P("dir"), std::filesystem::current_path()).string();
  auto got = os_.Glob(rel + "/*.md");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(rel + "/c.md"));
  EXPECT_TRUE(os_.Stat(rel + "/a.txt").has_value());
}

TEST_F(OsFSTest, HelpersFallBackOnOpen) {
  OpenOnly open_only(os_);
  auto info = Stat(open_only, P("dir/link"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 10);  // opening follows the link
  auto entries = ReadDir(open_only, P("dir"));
  ASSERT_TRUE(entries.has_value());
  EXPECT_THAT(Names(*entries), ElementsAre("a.txt", "b.txt", "c.md", "link", "other", "sub"));
  auto data = ReadFile(open_only, P("dir/b.txt"));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "bee");
  // The helper passes on the error from Open, so its kind survives the fallback.
  EXPECT_TRUE(Stat(open_only, P("missing")).error().Is(kNotExist));
}

TEST(FsHelpersTest, OptionalFileOperations) {
  MinimalFS fsys;
  auto data = ReadFile(fsys, "m");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "abc");
  // The default ReadDir fails without knowing a name; the helper rebuilds the error, which is how
  // "m" gets into the message.
  auto listing = ReadDir(fsys, "m");
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().Is(kUnsupported));
  EXPECT_EQ(listing.error().message(), "readdir m: operation not supported");
  auto file = fsys.Open("m");
  char buf[1];
  // Called on the file directly, these reach the defaults in File, which fail whatever the
  // arguments.
  EXPECT_TRUE((*file)->Seek(0, Whence::kStart).error().Is(kUnsupported));
  EXPECT_TRUE((*file)->ReadAt(buf, 0).error().Is(kUnsupported));
}

}  // namespace
}  // namespace orvak::fs
