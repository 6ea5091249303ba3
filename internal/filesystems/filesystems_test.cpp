/*
 * Tests the file-system map through its public calls and the process-wide default. Results are
 * judged by identity: one helper unwraps what a lookup returned so its inner pointer can be
 * compared with the fake that was registered, the other compares with the default itself. The
 * cases cover filling in, replacing and restoring "default", trimming of names, and a race between
 * lookups and a registration.
 */
#include "internal/filesystems/filesystems.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/os_fs.h"

namespace orvak::internal::filesystems {
namespace {

class FakeFS : public fs::FS {
 public:
  Result<std::unique_ptr<fs::File>> Open(std::string_view) const override {
    return Fail(Error::Of(fs::kNotExist));
  }
};

// The wrapped file system behind what the map hands out.
const fs::FS* Inner(const std::shared_ptr<const fs::FS>& got) {
  // Null when the value is not a wrapperFs, so a bare file system fails the comparison with a
  // fake.
  auto* w = dynamic_cast<const wrapperFs*>(got.get());
  return w ? w->wrapped().get() : nullptr;
}

// Compares addresses only, so it holds both for the map's owning pointer and for the one the
// lock-free path returns, which shares no ownership.
bool IsOsDefault(const std::shared_ptr<const fs::FS>& got) { return got == DefaultFileSystem(); }

// The first lookup finds nothing in the map and inserts the default; that sets default_is_os_, so
// the lookup by empty name then answers without a lock.
TEST(FileSystemMapTest, DefaultOnAnEmptyMap) {
  FileSystemMap m;
  EXPECT_TRUE(IsOsDefault(m.Default()));
  auto [empty_name, found] = m.Get("");
  EXPECT_TRUE(found);
  EXPECT_TRUE(IsOsDefault(empty_name));
  EXPECT_EQ(DefaultFileSystem()->key(), "default");
  EXPECT_NE(dynamic_cast<const fs::OsFS*>(DefaultFileSystem()->wrapped().get()), nullptr);
}

TEST(FileSystemMapTest, ReplacingAndRestoringDefault) {
  FileSystemMap m;
  auto fake = std::make_shared<FakeFS>();
  m.Register("default", fake);
  EXPECT_EQ(Inner(m.Default()), fake.get());
  EXPECT_EQ(Inner(m.Get("").first), fake.get());
  m.Unregister("default");
  EXPECT_TRUE(IsOsDefault(m.Default()));
  m.Register("", fake);  // the empty name is "default"
  EXPECT_EQ(Inner(m.Default()), fake.get());
  m.Unregister("");
  EXPECT_TRUE(IsOsDefault(m.Get("default").first));
}

TEST(FileSystemMapTest, RegisterAndUnregister) {
  FileSystemMap m;
  auto fake = std::make_shared<FakeFS>();
  m.Register("assets", fake);
  auto [got, found] = m.Get("assets");
  ASSERT_TRUE(found);
  EXPECT_EQ(Inner(got), fake.get());
  EXPECT_EQ(dynamic_cast<const wrapperFs*>(got.get())->key(), "assets");

  m.Register("assets", nullptr);  // no file system: removes the name
  EXPECT_FALSE(m.Get("assets").second);

  m.Register("assets", fake);
  m.Unregister("assets");
  auto [none, none_found] = m.Get("assets");
  EXPECT_FALSE(none_found);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(m.Get("never").second);
}

TEST(FileSystemMapTest, LookupTrimsButOnlyExactDefaultFillsIn) {
  FileSystemMap m;
  auto fake = std::make_shared<FakeFS>();
  m.Register("assets", fake);
  // The last name is wrapped in U+00A0 and U+3000. Its literals are split because a hex escape
  // would otherwise take the "a" of "assets" as another digit.
  for (const char* name : {" assets", "assets ", "\tassets\n", "\xC2\xA0" "assets" "\xE3\x80\x80"}) {
    auto [got, found] = m.Get(name);
    EXPECT_TRUE(found) << name;
    EXPECT_EQ(Inner(got), fake.get()) << name;
  }
  EXPECT_FALSE(m.Get("\xC2" "assets").second);  // a broken byte is not white space

  // A padded name is not exact, so it cannot insert the default; once the exact name has done so,
  // the same padded lookup trims to an entry that exists.
  FileSystemMap fresh;
  EXPECT_FALSE(fresh.Get(" default ").second);
  EXPECT_TRUE(fresh.Get("default").second);
  EXPECT_TRUE(IsOsDefault(fresh.Get(" default ").first));  // filled in by now
}

TEST(FileSystemMapTest, DefaultLookupFollowsEveryChange) {
  FileSystemMap m;
  auto fake = std::make_shared<FakeFS>();
  auto other = std::make_shared<FakeFS>();
  // After each step, what "default", the empty name and " default " give:
  // null for the operating system's file system.
  struct Step {
    const char* what;
    std::function<void()> change;
    const fs::FS* want;
  } steps[] = {
      {"fresh", [] {}, nullptr},
      {"looked up again", [] {}, nullptr},
      {"default registered", [&] { m.Register("default", fake); }, fake.get()},
      {"default replaced", [&] { m.Register("", other); }, other.get()},
      {"default unregistered", [&] { m.Unregister("default"); }, nullptr},
      {"another name", [&] { m.Register("assets", fake); m.Unregister("assets"); }, nullptr},
      {"registered again", [&] { m.Register(" default", fake); m.Register("default", fake); }, fake.get()},
      {"null registration", [&] { m.Register("default", nullptr); }, nullptr},
  };
  for (const Step& step : steps) {
    step.change();
    // The exact name goes first, since on the fresh map it inserts the entry that " default "
    // needs. The padded name goes through the locked lookup, so a stale default_is_os_ would show
    // as a disagreement between the names.
    for (const char* name : {"default", "", " default "}) {
      auto [got, found] = m.Get(name);
      ASSERT_TRUE(found) << step.what << " / '" << name << "'";
      if (step.want) {
        EXPECT_EQ(Inner(got), step.want) << step.what << " / '" << name << "'";
      } else {
        EXPECT_TRUE(IsOsDefault(got)) << step.what << " / '" << name << "'";
      }
    }
    EXPECT_EQ(Inner(m.Default()), step.want ? step.want : DefaultFileSystem()->wrapped().get()) << step.what;
  }
}

TEST(FileSystemMapTest, WrapperOffersOnlyOpen) {
  FileSystemMap m;
  auto d = m.Default();
  EXPECT_EQ(dynamic_cast<const fs::StatFS*>(d.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const fs::ReadDirFS*>(d.get()), nullptr);
  // The generic forms still work through Open.
  auto info = fs::Stat(*d, "/");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsDir());
  // Files under /proc report size 0, so the content has to be read to its end rather than up to
  // the reported size.
  auto status = fs::ReadFile(*d, "/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

// A reader may miss "default", be overtaken by the registrar, and only then insert. try_emplace
// keeps the entry it finds there; an overwriting insert could put the default over the fake in
// some rounds.
TEST(FileSystemMapTest, ConcurrentDefaultLookupDoesNotOverrideRegistration) {
  for (int round = 0; round < 50; ++round) {
    FileSystemMap m;
    auto fake = std::make_shared<FakeFS>();
    std::thread registrar([&] { m.Register("default", fake); });
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back([&] { (void)m.Default(); });
    registrar.join();
    for (auto& t : readers) t.join();
    // Whatever the interleaving, the registration is what remains.
    EXPECT_EQ(Inner(m.Default()), fake.get());
  }
}

}  // namespace
}  // namespace orvak::internal::filesystems
