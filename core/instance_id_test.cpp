#include "core/instance_id.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/test_env.h"

namespace orvak {
namespace {

namespace fs = std::filesystem;
using testing_env::ScopedEnv;

constexpr const char* kCanonical = "f47ac10b-58cc-4372-a567-0e02b2c3d479";

TEST(ParseUUID, AcceptedForms) {
  const char* forms[] = {
      "f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "F47AC10B-58CC-4372-A567-0E02B2C3D479",
      "urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "URN:UUID:f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "{f47ac10b-58cc-4372-a567-0e02b2c3d479}",
      "xf47ac10b-58cc-4372-a567-0e02b2c3d479x",  // the enclosing pair is not examined
      "f47ac10b58cc4372a5670e02b2c3d479",
  };
  for (const char* text : forms) {
    Result<UUID> u = ParseUUID(text);
    ASSERT_TRUE(u) << text << ": " << u.error().message();
    EXPECT_EQ(u->String(), kCanonical) << text;
  }
}

TEST(ParseUUID, Rejected) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(kCanonical) + "\n", "invalid UUID length: 37"},
      {"", "invalid UUID length: 0"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d47", "invalid UUID length: 35"},
      {"urn:uuie:f47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid urn prefix: \"urn:uuie:\""},
      {"f47ac10b-58cc-4372-a567+0e02b2c3d479", "invalid UUID format"},
      {"f47ac10b-58cc-4372-a5670-e02b2c3d479", "invalid UUID format"},
      {"g47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid UUID format"},
      {"{f47ac10b-58cc-4372-a567-0e02b2c3d47z}", "invalid UUID format"},
      {"f47ac10b58cc4372a5670e02b2c3d47-", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    Result<UUID> u = ParseUUID(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message(), c.message) << c.text;
  }
}

TEST(NewRandomUUID, IsVersion4) {
  Result<UUID> a = NewRandomUUID();
  Result<UUID> b = NewRandomUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string s = a->String();
  ASSERT_EQ(s.size(), 36u);
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
  EXPECT_EQ(ParseUUID(s).value(), *a);
}

class InstanceIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvak-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(InstanceIDTest, CreatedOnceThenReused) {
  ScopedEnv env;
  env.Set("XDG_DATA_HOME", (root_ / "a" / "b").c_str());
  const fs::path dir = root_ / "a" / "b" / "orvak";
  const fs::path file = dir / "instance.uuid";

  auto [first, err] = InstanceID();
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(first.IsZero());
  EXPECT_EQ(ReadAll(file), first.String());  // no line end
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(root_ / "a"), 0700u);  // missing parents too

  auto [second, err2] = InstanceID();
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(second, first);
}

TEST_F(InstanceIDTest, ExistingFileIsParsedAndNeverReplaced) {
  ScopedEnv env;
  env.Set("XDG_DATA_HOME", root_.c_str());
  const fs::path file = root_ / "orvak" / "instance.uuid";
  fs::create_directories(file.parent_path());

  struct Case {
    std::string contents;
    std::string want;   // canonical text on success
    std::string error;  // expected message on failure
  } cases[] = {
      {"{F47AC10B-58CC-4372-A567-0E02B2C3D479}", kCanonical, ""},
      {std::string(kCanonical) + "\n", "", "invalid UUID length: 37"},
      {"not a uuid", "", "invalid UUID length: 10"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;
    auto [id, err] = InstanceID();
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(id.String(), c.want);
    } else {
      ASSERT_TRUE(err) << c.contents;
      EXPECT_EQ(err.message(), c.error);
      EXPECT_TRUE(id.IsZero());
    }
    EXPECT_EQ(ReadAll(file), c.contents);
  }
}

TEST_F(InstanceIDTest, Failures) {
  // Read errors other than a missing file come back with the zero UUID.
  std::ofstream(root_ / "plain") << "x";
  fs::create_directories(root_ / "isdir" / "orvak" / "instance.uuid");
  for (const char* data_home : {"plain", "isdir"}) {
    ScopedEnv env;
    env.Set("XDG_DATA_HOME", (root_ / data_home).c_str());
    auto [id, err] = InstanceID();
    EXPECT_TRUE(err) << data_home;
    EXPECT_TRUE(id.IsZero()) << data_home;
  }
  // A missing file whose directory cannot be made, or which cannot be
  // written, comes back with the new UUID. Dangling links do both, even
  // for a superuser.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  fs::create_directories(root_ / "unwritable" / "orvak");
  fs::create_symlink(root_ / "nowhere" / "file", root_ / "unwritable" / "orvak" / "instance.uuid");
  for (const char* data_home : {"dangling", "unwritable"}) {
    ScopedEnv env;
    env.Set("XDG_DATA_HOME", (root_ / data_home).c_str());
    auto [id, err] = InstanceID();
    EXPECT_TRUE(err) << data_home;
    EXPECT_FALSE(id.IsZero()) << data_home;
  }
}

}  // namespace
}  // namespace orvak
