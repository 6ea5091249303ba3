/*
 * Runs the storage archive functions against an in-memory storage and tar archives held in
 * strings, so that lost keys, failing calls and cut input can be staged at an exact step. `Export`
 * turns a storage into archive bytes and `Import` feeds such bytes back. `ReadBack` and `Craft`
 * call libarchive directly, so the tests can inspect headers the import does not report and build
 * entries the export does not write. The last tests put configuration files into a temporary
 * directory and check which storage member is taken from them.
 */
#include "cmd/storage_funcs.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/log_encoder.h"
#include "modules/filestorage/filestorage.h"
#include "platform/fs/fs.h"
#include "platform/json/value.h"

namespace orvak::orvakcmd {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An in-memory storage whose keys can be made to vanish at a chosen step.
class MemStorage final : public tolvane::Storage {
 public:
  struct Value {
    std::string data;
    std::chrono::system_clock::time_point modified;
  };
  std::map<std::string, Value> values;
  // List puts these ahead of the value keys, and Stat answers for them without setting
  // `IsTerminal`, which is what keeps them out of an archive.
  std::set<std::string> prefixes;      // listed, but not terminal
  // Names put here must be absent from `values`: List adds them to its result, and Stat then fails
  // because its lookup finds no value.
  std::set<std::string> gone_at_stat;  // listed, then missing
  // These keys must also be in `values`; otherwise List would not name them and Stat would fail
  // before Load is reached.
  std::set<std::string> gone_at_load;  // listed and stat-able, then missing
  std::string fail_store;              // Store of this key fails
  std::string fail_stat, fail_load;    // Stat or Load of this key fails

  Error Delete(const async::Context&, std::string_view key) override {
    values.erase(std::string(key));
    return {};
  }
  bool Exists(const async::Context&, std::string_view key) override { return values.contains(std::string(key)); }
  // Ignores the prefix and the recursion flag. The order is prefixes, then values in byte order,
  // then `gone_at_stat`, and an export meets the keys in that order.
  Result<std::vector<std::string>> List(const async::Context&, std::string_view, bool) override {
    std::vector<std::string> keys(prefixes.begin(), prefixes.end());
    for (const auto& [k, v] : values) keys.push_back(k);
    for (const auto& k : gone_at_stat) keys.push_back(k);
    return keys;
  }
  Result<std::string> Load(const async::Context&, std::string_view key) override {
    // This error does not carry `fs::kNotExist`, so an export has to fail on it, where a missing
    // key is merely skipped.
    if (key == fail_load) return Fail(Errorf("{}: permission denied", key));
    auto it = values.find(std::string(key));
    if (it == values.end() || gone_at_load.contains(it->first)) return Fail(Missing(key));
    return it->second.data;
  }
  Error Lock(const async::Context&, std::string_view) override { return {}; }
  Result<tolvane::KeyInfo> Stat(const async::Context&, std::string_view key) override {
    if (key == fail_stat) return Fail(Errorf("{}: permission denied", key));
    tolvane::KeyInfo info;
    info.Key = std::string(key);
    // Returning before the lookup leaves the modification time, the size and `IsTerminal` as
    // `KeyInfo` has them by default.
    if (prefixes.contains(info.Key)) return info;
    auto it = values.find(info.Key);
    if (it == values.end()) return Fail(Missing(key));
    info.Modified = it->second.modified;
    info.Size = static_cast<int64_t>(it->second.data.size());
    info.IsTerminal = true;
    return info;
  }
  Error Store(const async::Context&, std::string_view key, std::string_view value) override {
    if (key == fail_store) return Errorf("store {}: disk full", key);
    // The modification time is reset to the clock's epoch, so an imported value does not keep the
    // time of its archive entry.
    values[std::string(key)] = Value{std::string(value), {}};
    return {};
  }
  Error Unlock(const async::Context&, std::string_view) override { return {}; }

  // Leaves the modification times out, since Store does not keep them; comparing `values` directly
  // would make a faithful import look different from its source.
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : values) out[k] = v.data;
    return out;
  }

 private:
  // Wraps `fs::kNotExist`, the mark by which a vanished key is told from a storage that fails.
  // Load uses it too, so its message also says "stat".
  static Error Missing(std::string_view key) { return fs::PathErrorOf("stat", key, fs::kNotExist); }
};

// A log writer that keeps what it is given.
class CaptureWriter final : public LogWriter {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return {};
  }
  Error Close() override { return {}; }
  std::mutex mu;
  std::string text;
};

// `writer` has to be declared before `logger`: members are initialised in the order of
// declaration, and the logger's initialiser takes the writer.
struct Capture {
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  Logger logger{NewIOCore(NewJSONEncoder(LogEncoderSettings{}), writer, LevelEnabler(Level::kDebug))};
};

// Appends to `out` without clearing it, so callers start with an empty string. After a failure
// `out` holds what was written up to then, which the abandoned-archive test relies on.
std::pair<int, Error> Export(MemStorage& storage, std::string& out, const Logger& log = Logger()) {
  Context ctx;
  auto keys = storage.List(ctx, "", true);
  return WriteStorageArchive(ctx, storage, *keys,
                             [&out](std::string_view b) {
                               out.append(b);
                               return Error();
                             },
                             log);
}

// Serves the archive from memory. The `log` parameter defaults to a plain `Logger`; tests that
// look at warnings pass the one of a `Capture`.
std::pair<int, Error> Import(MemStorage& storage, const std::string& archive, const Logger& log = Logger()) {
  size_t at = 0;
  Context ctx;
  return ReadStorageArchive(
      ctx, storage,
      [&](char* buf, size_t size) -> Result<size_t> {
        // Once `at` reaches the archive's size this gives 0, the signal for the end of the input.
        // With 1024 bytes and a 4096-byte buffer, the first call returns 1024 and the second 0.
        size_t n = std::min(size, archive.size() - at);
        std::memcpy(buf, archive.data() + at, n);
        at += n;
        return n;
      },
      log);
}

// The headers of an archive, as libarchive reads them back.
struct ReadEntry {
  std::string name;
  mode_t mode;
  int64_t size, mtime, uid, gid;
  std::string uname, gname;
  std::string data;
};
// Stops at the first header that does not read as `ARCHIVE_OK`, so for a damaged archive it
// returns the entries before the damage and reports no error. Callers therefore check the number
// of entries where it matters.
std::vector<ReadEntry> ReadBack(const std::string& bytes) {
  std::vector<ReadEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The strings are copied at once because they belong to `e`, which libarchive reuses for the
    // next header. Missing owner names come back as null and are turned into empty strings.
    ReadEntry r{archive_entry_pathname(e), archive_entry_mode(e), archive_entry_size(e), archive_entry_mtime(e),
                archive_entry_uid(e), archive_entry_gid(e),
                archive_entry_uname(e) ? archive_entry_uname(e) : "",
                archive_entry_gname(e) ? archive_entry_gname(e) : "", ""};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(r));
  }
  archive_read_free(a);
  return out;
}

// An archive with arbitrary entries, made the way another tool might.
struct Crafted {
  const char* name;
  mode_t type;
  std::string data;
  const char* link = nullptr;  // symlink target
  const char* hardlink = nullptr;
};
// Builds the archive in a fixed buffer of 1 MiB, which all entries together with their headers
// must fit into.
std::string Craft(const std::vector<Crafted>& entries) {
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  // The restricted pax format writes a plain ustar header when the entry fits one. The cut
  // positions in `ImportFailures` count on a header of one 512-byte block.
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const Crafted& c : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, c.name);
    archive_entry_set_filetype(e, c.type);
    archive_entry_set_perm(e, 0644);
    if (c.link) archive_entry_set_symlink(e, c.link);
    if (c.hardlink) archive_entry_set_hardlink(e, c.hardlink);
    // A tar header's size says how many data bytes follow. Links and directories carry none, so
    // their size must be 0 or the reader would take the next header for data.
    archive_entry_set_size(e, c.type == AE_IFREG && !c.hardlink ? static_cast<la_int64_t>(c.data.size()) : 0);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!c.data.empty()) archive_write_data(a, c.data.data(), c.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks, so `used` is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

TEST(StorageArchiveTest, RoundTripKeepsKeysAndValuesExactly) {
  MemStorage src;
  // The 600 ms tell rounding from truncation: the nearest second is 1'700'000'001, while cutting
  // the fraction off would give 1'700'000'000.
  const auto t = std::chrono::system_clock::time_point(1'700'000'000s + 600ms);
  // The key has 30 + 140 + 9 = 179 bytes. A ustar header splits a name at a slash into at most 155
  // and 100 bytes, and here the splits give 170 + 8, 29 + 149 or 12 + 166, so the name needs an
  // extended header.
  const std::string long_key = "certificates/acme-v02.example/" + std::string(140, 'k') + "/site.key";
  // The length is passed explicitly because the text begins with a NUL, at which a constructor
  // without a length would stop.
  const std::string binary("\0\x01\xff\n\r-----BEGIN KEY-----\0", 24);
  // The keys cover an empty value, a value of 300'000 bytes and names outside ASCII. The bytes fe
  // and fd cannot occur in UTF-8, so that key survives only if names are carried as bytes without
  // a character conversion.
  src.values = {
      {"top", {"plain", t}},
      {"certificates/acme/example.com/example.com.crt", {"PEM", t}},
      {long_key, {binary, t}},
      {"empty", {"", t}},
      {"utf8/caf\xc3\xa9", {"x", t}},
      {"raw/\xfe\xfd", {"y", t}},
      {"big", {std::string(300'000, 'z'), t}},
  };
  std::string archive;
  auto [code, err] = Export(src, archive);
  ASSERT_EQ(code, 0) << err;
  ASSERT_FALSE(err);

  for (const ReadEntry& e : ReadBack(archive)) {
    EXPECT_EQ(e.mode, AE_IFREG | 0600) << e.name;
    EXPECT_EQ(e.mtime, 1'700'000'001) << e.name;  // rounded, not truncated
    EXPECT_EQ(e.uid, 0);
    EXPECT_EQ(e.gid, 0);
    EXPECT_EQ(e.uname, "");
    EXPECT_EQ(e.gname, "");
    EXPECT_EQ(static_cast<size_t>(e.size), e.data.size());
  }

  MemStorage dst;
  // Placed in the target beforehand to show that an import adds to a storage and does not empty it
  // first.
  dst.values["untouched"] = {"stays", {}};
  std::tie(code, err) = Import(dst, archive);
  ASSERT_EQ(code, 0) << err;
  std::map<std::string, std::string> want = src.Contents();
  want["untouched"] = "stays";
  EXPECT_EQ(dst.Contents(), want);

  // A second import changes nothing.
  std::tie(code, err) = Import(dst, archive);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(dst.Contents(), want);
}

// List yields `certificates`, `a`, `b` and `gone-before-stat`, of which one entry remains. `b`
// passes Stat and vanishes at Load, so its header must not be written before the value is in hand.
TEST(StorageArchiveTest, ExportSkipsPrefixesAndVanishedKeys) {
  MemStorage src;
  src.values = {{"a", {"1", {}}}, {"b", {"2", {}}}};
  src.prefixes = {"certificates"};
  src.gone_at_stat = {"gone-before-stat"};
  src.gone_at_load = {"b"};
  Capture log;
  std::string archive;
  auto [code, err] = Export(src, archive, log.logger);
  EXPECT_EQ(code, 0) << err;
  std::vector<ReadEntry> entries = ReadBack(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_THAT(log.writer->text, HasSubstr("key: gone-before-stat removed while export is in-progress"));
  EXPECT_THAT(log.writer->text, HasSubstr("key: b removed while export is in-progress"));
}

TEST(StorageArchiveTest, EmptyStorageGivesOnlyTheEndBlocks) {
  MemStorage src;
  std::string archive;
  auto [code, err] = Export(src, archive);
  EXPECT_EQ(code, 0) << err;
  // Exactly two zero blocks of 512 bytes, which also means that the export does not pad its output
  // to the 10240-byte record customary for tar.
  EXPECT_EQ(archive, std::string(1024, '\0'));

  MemStorage dst;
  EXPECT_EQ(Import(dst, archive).first, 0);
  EXPECT_EQ(Import(dst, "").first, 0);  // no bytes at all: no entries either
  EXPECT_TRUE(dst.values.empty());
}

TEST(StorageArchiveTest, WriteFailureIsStatusThree) {
  MemStorage src;
  src.values = {{"a", {std::string(100'000, 'a'), {}}}};
  Context ctx;
  auto [code, err] = WriteStorageArchive(
      ctx, src, {"a"}, [](std::string_view) { return Errorf("write /out: no space left on device"); }, Logger());
  EXPECT_EQ(code, 3);
  EXPECT_EQ(err.message(), "writing archive: write /out: no space left on device");
}

TEST(StorageArchiveTest, StorageFailureAbandonsTheArchive) {
  // `a` comes first and is exported before `b` fails. Its data block is 5 bytes followed by 507
  // zeros, so that padding cannot be mistaken for the 1024 zeros of the end blocks.
  for (bool at_load : {false, true}) {
    MemStorage src;
    src.values = {{"a", {"first", {}}}, {"b", {"second", {}}}};
    (at_load ? src.fail_load : src.fail_stat) = "b";
    std::string archive;
    auto [code, err] = Export(src, archive);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(err.message(), "b: permission denied");
    // Without the end blocks, a reader sees a cut archive, not a complete one.
    EXPECT_EQ(archive.find(std::string(1024, '\0')), std::string::npos);
  }
}

TEST(CheckArchiveEntryTest, Cases) {
  // Only a whole ".." element counts as climbing, so `a..b/..c/d..` is stored. `a/..` is refused
  // although it would resolve inside the tree, since the elements are judged and not the resolved
  // path.
  struct Case {
    const char* name;
    mode_t type;
    bool hardlink;
    std::optional<EntryAction> want;  // none: refused
  } cases[] = {
      {"a", AE_IFREG, false, EntryAction::kStore},
      {"certificates/x/y.key", AE_IFREG, false, EntryAction::kStore},
      {"./a", AE_IFREG, false, EntryAction::kStore},
      {"a..b/..c/d..", AE_IFREG, false, EntryAction::kStore},
      {"dir/", AE_IFDIR, false, EntryAction::kSkip},
      {"link", AE_IFLNK, false, EntryAction::kSkip},
      {"hard", AE_IFREG, true, EntryAction::kSkip},
      {"fifo", AE_IFIFO, false, EntryAction::kSkip},
      {"../evil", AE_IFREG, false, std::nullopt},
      {"a/../../evil", AE_IFREG, false, std::nullopt},
      {"a/..", AE_IFREG, false, std::nullopt},
      {"..", AE_IFDIR, false, std::nullopt},
      {"/etc/passwd", AE_IFREG, false, std::nullopt},
      {"/abs-link", AE_IFLNK, false, std::nullopt},  // refused before its type matters
      {"", AE_IFREG, false, std::nullopt},
      {"./", AE_IFREG, false, std::nullopt},
      {".//.", AE_IFDIR, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<EntryAction> got = CheckArchiveEntry(c.name, c.type, c.hardlink);
    if (c.want) {
      EXPECT_TRUE(got && *got == *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The quoted name is looked for only when there is one; for the empty name, being refused is
      // enough.
      if (*c.name) {
        EXPECT_THAT(got.error().message(), HasSubstr(fmt::format("\"{}\"", c.name)));
      }
    }
  }
}

TEST(StorageArchiveTest, ImportSkipsNonRegularEntries) {
  // The hard link has the mode of a regular file and no data, so judging by the mode alone would
  // store an empty value under `hard`.
  const std::string archive = Craft({
      {"dir/", AE_IFDIR, ""},
      {"link", AE_IFLNK, "", "/etc/passwd"},
      {"a", AE_IFREG, "alpha"},
      {"hard", AE_IFREG, "", nullptr, "a"},
      {"b", AE_IFREG, "beta"},
  });
  MemStorage dst;
  Capture log;
  auto [code, err] = Import(dst, archive, log.logger);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(dst.Contents(), (std::map<std::string, std::string>{{"a", "alpha"}, {"b", "beta"}}));
  EXPECT_THAT(log.writer->text, HasSubstr(R"("entry":"link","type":"symbolic link")"));
  EXPECT_THAT(log.writer->text, HasSubstr(R"("entry":"hard","type":"hard link")"));
}

TEST(StorageArchiveTest, ImportStopsAtAnEscapingName) {
  // The three names climb at once, are absolute, or climb after first going down: `x/../../evil`
  // goes one level in and two out.
  for (const char* bad : {"../evil", "/abs", "x/../../evil"}) {
    const std::string archive = Craft({{"first", AE_IFREG, "1"}, {bad, AE_IFREG, "pwned"}, {"after", AE_IFREG, "2"}});
    MemStorage dst;
    auto [code, err] = Import(dst, archive);
    EXPECT_EQ(code, 3) << bad;
    EXPECT_THAT(err.message(), HasSubstr(bad));
    // What came before stays stored; nothing after is.
    EXPECT_EQ(dst.Contents(), (std::map<std::string, std::string>{{"first", "1"}})) << bad;
  }
}

TEST(StorageArchiveTest, ImportFailures) {
  // Entry `a` takes a 512-byte header and 5000 bytes padded to 5120, so it ends at 5632. Entry `b`
  // adds 512 + 512 and ends at 6656, where the end blocks begin. The cuts below use these
  // positions.
  const std::string good = Craft({{"a", AE_IFREG, std::string(5000, 'a')}, {"b", AE_IFREG, "b"}});

  MemStorage dst;
  auto [code, err] = Import(dst, good.substr(0, 1024));  // cut inside the first entry's data
  EXPECT_EQ(code, 3);
  EXPECT_THAT(err.message(), ::testing::StartsWith("reading archive: "));

  // A block of the same letter has no valid header checksum, so this input fails as something
  // other than a tar archive.
  std::tie(code, err) = Import(dst, std::string(600, 'x'));
  EXPECT_EQ(code, 3);
  EXPECT_THAT(err.message(), ::testing::StartsWith("reading archive: "));

  // Cut where an entry ends, as an export stopped between two entries
  // leaves it: the tar reader alone would take that for the end.
  for (size_t cut : {size_t{512 + 5120}, size_t{512 + 5120 + 1024}}) {
    // A new storage for each cut keeps the entries of one pass out of the next. The expected
    // message also pins the singular "1 entry" against "2 entries".
    MemStorage part;
    std::tie(code, err) = Import(part, good.substr(0, cut));
    EXPECT_EQ(code, 3) << cut;
    EXPECT_EQ(err.message(), fmt::format("reading archive: truncated: the archive ends without its end-of-archive "
                                         "blocks, after {}",
                                         cut == 512 + 5120 ? "1 entry" : "2 entries"))
        << cut;
  }
  // The end blocks alone are a complete archive of nothing.
  std::tie(code, err) = Import(dst, std::string(1024, '\0'));
  EXPECT_EQ(code, 0) << err;

  MemStorage full;
  // `a` precedes `b` in the archive, so it is already stored when the failure comes, and it stays.
  full.fail_store = "b";
  std::tie(code, err) = Import(full, good);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(err.message(), "reading archive: store b: disk full");
  EXPECT_TRUE(full.values.contains("a"));

  Context ctx;
  // An error of the read function has to reach the caller with its own text kept, behind the same
  // prefix as a damaged archive.
  std::tie(code, err) = ReadStorageArchive(
      ctx, dst, [](char*, size_t) -> Result<size_t> { return Fail(Errorf("read /dev/stdin: i/o error")); }, Logger());
  EXPECT_EQ(code, 3);
  EXPECT_EQ(err.message(), "reading archive: read /dev/stdin: i/o error");
}

class DetermineStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules::filestorage::Register();
    dir_ = std::filesystem::path(::testing::TempDir()) / "determine_storage_test";
    // Clears what an interrupted earlier run may have left under the same name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, destroyed at the end of this statement; the file is thus flushed
    // and closed before its path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(DetermineStorageTest, Cases) {
  // `raw` is compared byte for byte, so the storage member must be kept as it was written, and the
  // members around it must not hinder the decoding.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string raw;  // StorageRaw when ok
  } cases[] = {
      {"with_storage.json", R"({"admin":{"disabled":true},"storage":{"module":"file_system","root":"/x"},"x":1})",
       true, R"({"module":"file_system","root":"/x"})"},
      {"without_storage.json", R"({"apps":{}})", true, ""},
      {"empty.json", "", false, ""},
      {"array.json", "[1,2]", false, ""},
      {"broken.json", "{", false, ""},
  };
  for (const Case& c : cases) {
    auto got = determineStorage(Write(c.name, c.text), "");
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.name << ": " << (got ? Error() : got.error());
    if (got && c.ok) {
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->StorageRaw.bytes, c.raw) << c.name;
    }
  }
  auto empty = determineStorage(Write("empty.json", ""), "");
  ASSERT_FALSE(empty);
  // The error carries `json::kSyntaxError`, by which a caller can tell a malformed document from
  // one that failed for another reason.
  EXPECT_TRUE(empty.error().Is(json::kSyntaxError));
  EXPECT_FALSE(determineStorage((dir_ / "missing.json").string(), ""));
}

}  // namespace
}  // namespace orvak::orvakcmd
