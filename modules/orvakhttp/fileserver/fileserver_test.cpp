#include "modules/orvakhttp/fileserver/fileserver.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/filesystems/filesystems.h"
#include "modules/orvakhttp/fileserver/content.h"

namespace orvak::modules::orvakhttp::fileserver {
namespace {

TEST(FileServerTest, EtagIsMtimeAndSizeInBase36) {
  fs::FileInfo fi;
  fi.size = 1024;
  fi.mod_time = std::chrono::system_clock::from_time_t(1704067200);  // 2024-01-01 UTC
  EXPECT_EQ(calculateEtag(fi), "\"cy2xeohcq2o0sg\"");
  fi.mod_time = std::chrono::system_clock::from_time_t(1);
  EXPECT_EQ(calculateEtag(fi), "");
}

TEST(FileServerTest, Hiding) {
  struct Case {
    std::string name;
    std::vector<std::string> hide;
    bool hidden;
  } cases[] = {
      {"/srv/site/.env", {".env"}, true},
      {"/srv/site/a/.env/x", {".env"}, true},
      {"/srv/site/a.env", {".env"}, false},
      {"/a/b/c", {"/a/b"}, true},
      {"/a/bc", {"/a/b"}, false},
      {"/a/b/x.bak", {"*.bak"}, true},
      {"/a/b/x.txt", {"/a/*/x.txt"}, true},
      {"/a/b/x.txt", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(fileHidden(c.name, c.hide), c.hidden) << c.name;
}

TEST(FileServerTest, ParseRange) {
  struct Case {
    std::string header;
    bool ok;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  } cases[] = {
      {"bytes=0-9", true, {{0, 10}}},
      {"bytes=-3", true, {{97, 3}}},
      {"bytes=90-", true, {{90, 10}}},
      {"bytes=95-200", true, {{95, 5}}},
      {"bytes=0-1, 5-6", true, {{0, 2}, {5, 2}}},
      {"bytes=100-", false, {}},
      {"bytes=5-1", false, {}},
      {"items=0-1", false, {}},
      {"bytes=x-1", false, {}},
      {"bytes=100-,0-0", true, {{0, 1}}},
  };
  for (const Case& c : cases) {
    auto got = ParseRange(c.header, 100);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (!got) continue;
    std::vector<std::pair<int64_t, int64_t>> flat;
    for (const ByteRange& r : *got) flat.emplace_back(r.start, r.length);
    EXPECT_EQ(flat, c.ranges) << c.header;
  }
}

TEST(FileServerTest, HTTPDates) {
  auto t = std::chrono::system_clock::from_time_t(1704067200);
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 01 Jan 2024 00:00:00 GMT");
  for (const char* s : {"Mon, 01 Jan 2024 00:00:00 GMT", "Monday, 01-Jan-24 00:00:00 GMT", "Mon Jan  1 00:00:00 2024"}) {
    auto p = ParseHTTPDate(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  // The formatter against the C library's calendar, across leap days,
  // century rules and times before 1970.
  for (int64_t secs : {int64_t{0}, int64_t{-1}, int64_t{-86400 * 365}, int64_t{951782400}, int64_t{951868799},
                       int64_t{4107542400}, int64_t{4107628800}, int64_t{1709164800}, int64_t{7258118399},
                       int64_t{-2208988800}, int64_t{1234567890}}) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(FormatHTTPDate(std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(999)), want)
        << secs;
  }
}

// Clean roots join clean paths by concatenation; the result must be what
// the general join gives for every combination.
TEST(FileServerTest, JoinRootAgreesWithSanitizedJoin) {
  const char* roots[] = {"/srv/www", "www", "../site", "/srv/www/", "/", ".", "/srv//www", "/srv/./www", "a/../b"};
  const char* paths[] = {"/", "/a", "/a/b.txt", "/dir/", "/a//b", "/./a", "/a/.", "/a/..", "/../etc/passwd",
                         "/a/../b", "//a", "/.hidden", "/a..b/c.", "/%2e%2e/x", "", "a", "/a b/\\c"};
  for (const char* root : roots) {
    const bool clean = IsCleanRoot(root);
    for (const char* path : paths) {
      EXPECT_EQ(JoinRoot(root, clean, path), SanitizedPathJoin(root, path)) << root << " + " << path;
    }
  }
  EXPECT_TRUE(IsCleanRoot("/srv/www"));
  EXPECT_FALSE(IsCleanRoot("/srv/www/"));
  EXPECT_FALSE(IsCleanRoot("/srv/./www"));
}

TEST(FileServerTest, TypeByExtension) {
  struct Case {
    std::string_view ext, type;
  } cases[] = {
      {".html", "text/html; charset=utf-8"}, {".HTML", "text/html; charset=utf-8"},
      {".webmanifest", "application/manifest+json"}, {".Woff2", "font/woff2"},
      {".bin", ""}, {"", ""}, {".averyveryverylongextension", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.type) << c.ext;
}

// Descriptors are reused between requests only while the name still names
// the same unchanged file: every change on disk shows at the next request,
// and a file in use outlives its place in the reuse list.
TEST(FileServerTest, OpenSeesEveryChange) {
  char tmpl[] = "/tmp/fsopen-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string name = dir + "/f.txt";
  const fs::FS& osfs = *internal::filesystems::DefaultFileSystem();
  ASSERT_TRUE(IsOsFS(osfs));  // the descriptor path is the one under test
  auto write = [](const std::string& path, const std::string& body) { std::ofstream(path, std::ios::trunc) << body; };
  // What a request would serve for the name now, or "" when it is gone.
  auto serve = [&]() -> std::string {
    if (!StatName(osfs, name)) return "";
    auto f = ContentFile::Open(osfs, name);
    if (!f) return "open failed";
    auto head = (*f)->Head(100);
    EXPECT_TRUE(head);
    EXPECT_EQ(static_cast<int64_t>(head->size()), (*f)->Info().size);
    return *head;
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string want;
  } steps[] = {
      {"first", [&] { write(name, "one"); }, "one"},
      {"again", [] {}, "one"},
      {"replaced", [&] { write(dir + "/new", "two!"); std::filesystem::rename(dir + "/new", name); }, "two!"},
      {"rewritten in place", [&] { write(name, "three"); }, "three"},
      {"removed", [&] { std::filesystem::remove(name); }, ""},
      {"back", [&] { write(name, "four"); }, "four"},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(serve(), s.want) << s.what;
  }
  // A file held open keeps working while many others push it out.
  ASSERT_TRUE(StatName(osfs, name));
  auto held = ContentFile::Open(osfs, name);
  ASSERT_TRUE(held);
  for (int i = 0; i < 40; ++i) {
    const std::string other = dir + "/o" + std::to_string(i);
    write(other, "x");
    ASSERT_TRUE(StatName(osfs, other));
    ASSERT_TRUE(ContentFile::Open(osfs, other));
  }
  auto head = (*held)->Head(100);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "four");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::fileserver
