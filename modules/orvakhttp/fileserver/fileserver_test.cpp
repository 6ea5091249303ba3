/*
 * Exercises the static file server from its small helpers up to whole requests. The helper tests
 * run tables of inputs through the tag, hide, range, join and MIME type functions. The tests on
 * disk work in a fresh directory under /tmp, removed at their end, and change files between calls
 * to show that no stale descriptor or file information is given out. The request tests register
 * the modules if needed, load the handler from JSON, run ServeHTTP against a fake writer, and
 * check the returned error or the recorded status, fields and body. Table order matters in the
 * tests on disk, since a step starts from the files the previous one left.
 */
#include "modules/orvakhttp/fileserver/fileserver.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/filesystems/filesystems.h"
#include "modules/orvakhttp/fileserver/content.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/replacer.h"

namespace orvak::modules::orvakhttp::fileserver {
namespace {

// The tag is two base 36 numbers run together inside quotes: the nanoseconds give cy2xeohcq2o0 and
// the size 1024 gives sg, as 28 * 36 + 16 = 1024 with s for 28 and g for 16.
TEST(FileServerTest, EtagIsMtimeAndSizeInBase36) {
  fs::FileInfo fi;
  fi.size = 1024;
  fi.mod_time = std::chrono::system_clock::from_time_t(1704067200);  // 2024-01-01 UTC
  EXPECT_EQ(calculateEtag(fi), "\"cy2xeohcq2o0sg\"");
  // One second past the epoch must give no tag either, so the check for an epoch date has to work
  // on something coarser than nanoseconds.
  fi.mod_time = std::chrono::system_clock::from_time_t(1);
  EXPECT_EQ(calculateEtag(fi), "");
}

// An entry without a separator has to match a whole path element, at any depth: .env hides
// /srv/site/a/.env/x but not a.env. An absolute entry also hides what lies below it, ending at an
// element boundary, so /a/b covers /a/b/c and leaves /a/bc visible.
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

// Headers are parsed against a body of 100 bytes and come back as start and length, while the
// header's last position is inclusive: 0-9 is 10 bytes long. A suffix counts from the end, so -3
// starts at 97, and an end past the body is cut, so 95-200 keeps 5 bytes. A range starting at 100
// overlaps nothing: alone it fails the header, beside 0-0 it is dropped and the other stays.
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
    // Failing headers end here, because there is no list to read.
    if (!got) continue;
    // ByteRange is flattened to pairs, which compare and print without any operators of its own.
    std::vector<std::pair<int64_t, int64_t>> flat;
    for (const ByteRange& r : *got) flat.emplace_back(r.start, r.length);
    EXPECT_EQ(flat, c.ranges) << c.header;
  }
}

// Clean roots join clean paths by concatenation; the result must be what
// the general join gives for every combination.
TEST(FileServerTest, JoinRootAgreesWithSanitizedJoin) {
  // The roots mix clean ones with ones that have a trailing or doubled slash or dot elements, so
  // that both ways of joining are taken. The paths include the empty one, one without a leading
  // slash, and ones that climb above the root.
  const char* roots[] = {"/srv/www", "www", "../site", "/srv/www/", "/", ".", "/srv//www", "/srv/./www", "a/../b"};
  const char* paths[] = {"/", "/a", "/a/b.txt", "/dir/", "/a//b", "/./a", "/a/.", "/a/..", "/../etc/passwd",
                         "/a/../b", "//a", "/.hidden", "/a..b/c.", "/%2e%2e/x", "", "a", "/a b/\\c"};
  for (const char* root : roots) {
    // JoinRoot relies on its caller for this flag. A true value for an unclean root would be
    // wrong: /srv/www/ and /a concatenated give a doubled slash.
    const bool clean = IsCleanRoot(root);
    for (const char* path : paths) {
      EXPECT_EQ(JoinRoot(root, clean, path), SanitizedPathJoin(root, path)) << root << " + " << path;
    }
  }
  // The loop alone would also pass if IsCleanRoot called every root unclean and the general join
  // did all the work, so its answers are pinned separately.
  EXPECT_TRUE(IsCleanRoot("/srv/www"));
  EXPECT_FALSE(IsCleanRoot("/srv/www/"));
  EXPECT_FALSE(IsCleanRoot("/srv/./www"));
}

// The lookup ignores case and gives an empty view for what it does not know, including the empty
// extension and one longer than the usual ones.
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
  // mkdtemp writes the generated name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/fsopen-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string name = dir + "/f.txt";
  const fs::FS& osfs = *internal::filesystems::DefaultFileSystem();
  ASSERT_TRUE(IsOsFS(osfs));  // the descriptor path is the one under test
  // Truncating and writing keeps the inode of an existing file, unlike the rename used in the
  // replaced step. Reuse must notice both kinds of change.
  auto write = [](const std::string& path, const std::string& body) { std::ofstream(path, std::ios::trunc) << body; };
  // What a request would serve for the name now, or "" when it is gone.
  auto serve = [&]() -> std::string {
    // Every Open in this test follows a StatName of the same name, the sequence a request is meant
    // to be modelled by.
    if (!StatName(osfs, name)) return "";
    ContentFile f;
    // Open returns an error value, so true means failure.
    if (f.Open(osfs, name)) return "open failed";
    auto head = f.Head(100);
    EXPECT_TRUE(head);
    // All bodies are shorter than the 100 bytes asked for, so the head is the whole file and its
    // length must equal the reported size. Information left over from two! would say 4 where three
    // has 5 bytes.
    EXPECT_EQ(static_cast<int64_t>(head->size()), f.Info().size);
    return *head;
  };
  // The second step changes nothing, which gives reuse its chance. The later ones swap the file
  // behind the name, alter it in place, remove it and create it anew; the last leaves four on disk
  // for the check after the loop.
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
  ContentFile held;
  ASSERT_FALSE(held.Open(osfs, name));
  for (int i = 0; i < 40; ++i) {
    const std::string other = dir + "/o" + std::to_string(i);
    write(other, "x");
    ASSERT_TRUE(StatName(osfs, other));
    ContentFile f;
    ASSERT_FALSE(f.Open(osfs, other));
  }
  // The descriptor is read after 40 other files have been opened, so it must still be open and
  // still belong to the file that holds four.
  auto head = held.Head(100);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "four");
  std::filesystem::remove_all(dir);
}

// The information by name is always that of the file as it is now, even
// when nothing but one attribute or the name changed.
TEST(FileServerTest, StatNameSeesEveryChange) {
  char tmpl[] = "/tmp/fsstat-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string a = dir + "/a.txt", b = dir + "/b.txt";
  const fs::FS& osfs = *internal::filesystems::DefaultFileSystem();
  auto write = [](const std::string& path, const std::string& body) { std::ofstream(path, std::ios::trunc) << body; };
  // The ASSERT macros return from the enclosing function without a value, so they need a void
  // lambda; a failure leaves this lambda and not the test. The first of the two times is the
  // access time, the second the modification time.
  auto set_mtime = [](const std::string& path, time_t secs, long nanos) {
    const struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  write(a, "one");
  write(b, "two");
  // This is the time the file a is given later, so that the two files can be made to agree in
  // everything but their names.
  set_mtime(b, 1700000000, 5);
  // Each step alters as little as it can against the one before. Writing moves the modification
  // time, so the size step sets the old time again afterwards, leaving 5 bytes instead of 3 as the
  // difference. For the step on b, both files have 3 bytes, mode 0600 and the same time, so
  // information kept by attributes alone would carry the wrong name; the last step asks for a
  // again under the same conditions.
  struct Step {
    std::string what, name;
    std::function<void()> change;
  } steps[] = {
      {"first", a, [] {}},
      {"again", a, [] {}},
      {"mode", a, [&] { ::chmod(a.c_str(), 0600); }},
      {"time", a, [&] { set_mtime(a, 1700000000, 5); }},
      {"nanoseconds", a, [&] { set_mtime(a, 1700000000, 6); }},
      {"size", a, [&] { write(a, "three"); set_mtime(a, 1700000000, 6); }},
      {"another name, same attributes", b, [&] { write(a, "one"); ::chmod(b.c_str(), 0600); set_mtime(a, 1700000000, 5); }},
      {"back", a, [] {}},
  };
  for (const Step& step : steps) {
    step.change();
    struct stat st;
    // A direct system call after the change is the reference, so the expected values need not be
    // spelled out in the table.
    ASSERT_EQ(::stat(step.name.c_str(), &st), 0) << step.what;
    Result<fs::FileInfo> got = StatName(osfs, step.name);
    ASSERT_TRUE(got) << step.what;
    EXPECT_EQ(got->name, std::filesystem::path(step.name).filename().string()) << step.what;
    EXPECT_EQ(got->size, st.st_size) << step.what;
    // st_mode also holds the file type, so the comparison is cut down to the permission bits.
    EXPECT_EQ(got->mode & 0777, st.st_mode & 0777) << step.what;
    // Whole seconds would not do: two steps differ by a single nanosecond, 5 against 6.
    EXPECT_EQ(got->mod_time.time_since_epoch(),
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))
        << step.what;
  }
  EXPECT_FALSE(StatName(osfs, dir + "/missing"));
  std::filesystem::remove_all(dir);
}

// A writer that, like the engine's, may take small bodies into its buffer
// and send files; each capability can be switched off.
class EngineLikeWriter final : public testing::FakeWriter {
 public:
  bool buffers = true;
  bool sends_files = true;
  // These counters tell which path carried the body. Both at zero with a body present means that
  // it went through the writer's ordinary writes.
  int buffered = 0, sendfiles = 0;

  bool WriteBuffered(std::string_view data) override {
    // False tells the caller that nothing was taken and that it has to send the body another way.
    if (!buffers) return false;
    // A body without a status before it implies 200; a status already sent, such as 206, must
    // stay.
    if (final_status == 0) WriteHeader(200);
    body += data;
    ++buffered;
    return true;
  }
  Task<orvak::Error> SendFile(int fd, int64_t offset, int64_t count) override {
    // kNotSupported comes before any byte or status is recorded, so the caller can still fall back
    // to copying.
    if (!sends_files) co_return orvak::Error::Of(http::kNotSupported);
    std::string buf(static_cast<size_t>(count), '\0');
    // pread takes the offset as an argument and leaves the descriptor's own position alone. A
    // short read fails the test, since count must lie within the file.
    EXPECT_EQ(::pread(fd, buf.data(), buf.size(), offset), count);
    if (final_status == 0) WriteHeader(200);
    body += buf;
    ++sendfiles;
    co_return orvak::Error();
  }
};

// Requests through the whole handler: the response fields it adds, which
// of the writer's paths carries the body, what fields already in the
// response change, and that a failure leaves the response as it was.
TEST(FileServerTest, ServesThroughTheWritersPaths) {
  // Other tests of this binary may have registered the modules already.
  if (!GetModule("http.handlers.file_server")) {
    orvakhttp::Register();
    Register();
  }
  char tmpl[] = "/tmp/fsserve-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::string big(100 * 1024, '\0');
  // The 26 letter cycle makes a slice from a wrong offset visible: the range starting at 1000 must
  // begin with m, because 1000 % 26 is 12.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(root + "/small.txt") << "hello\n";
  std::ofstream(root + "/big.bin") << big;
  std::ofstream(root + "/.env") << "SECRET=1\n";

  // Rows are filled by position, and trailing members fall back to their defaults, so a row that
  // names no counters expects zero for both. Paths with a NUL pass their length explicitly, as in
  // 6 for /.env and its NUL, because a string built from the bare literal would end before it.
  struct Case {
    std::string name;
    std::string config;  // file_server JSON, "root" added
    std::string method, path;
    // preset goes into the response before the handler runs, request_fields into the request, and
    // vars into the request's variables, where the placeholders with the prefix http.vars find
    // them.
    std::vector<std::pair<std::string, std::string>> preset, request_fields, vars;
    bool buffers, sends_files;
    int status;  // of the response, or of the returned error
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // "" value: the field must be absent
    int buffered = 0, sendfiles = 0;
    std::vector<std::pair<std::string, std::string>> replacer_values = {};  // set on the request's Replacer
  } cases[] = {
      {"small body into the buffer", "{}", "GET", "/small.txt", {}, {}, {}, true, true, 200, "hello\n",
       {{"Content-Length", "6"}, {"Content-Type", "text/plain; charset=utf-8"}, {"Vary", "Accept-Encoding"},
        {"Accept-Ranges", "bytes"}},
       1, 0},
      {"small body written", "{}", "GET", "/small.txt", {}, {}, {}, false, true, 200, "hello\n",
       {{"Content-Length", "6"}}},
      {"big body sent as a file", "{}", "GET", "/big.bin", {}, {}, {}, true, true, 200, big,
       {{"Content-Length", "102400"}}, 0, 1},
      {"big body copied", "{}", "GET", "/big.bin", {}, {}, {}, false, false, 200, big, {{"Content-Length", "102400"}}},
      {"one range sent as a file", "{}", "GET", "/big.bin", {}, {{"Range", "bytes=1000-80999"}}, {}, true, true, 206,
       big.substr(1000, 80000), {{"Content-Range", "bytes 1000-80999/102400"}, {"Content-Length", "80000"}}, 0, 1},
      {"unsatisfiable range", "{}", "GET", "/small.txt", {}, {{"Range", "bytes=100-"}}, {}, true, true, 416,
       "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */6"}, {"Content-Type", "text/plain; charset=utf-8"}, {"Etag", ""},
        {"Last-Modified", ""}}},
      {"HEAD", "{}", "HEAD", "/big.bin", {}, {}, {}, true, true, 200, "", {{"Content-Length", "102400"}}},
      {"fields set before stay", "{}", "GET", "/small.txt",
       {{"Content-Type", "x/y"}, {"Etag", "\"mine\""}, {"Accept-Ranges", "none"}}, {}, {}, true, true, 200,
       "hello\n", {{"Content-Type", "x/y"}, {"Etag", "\"mine\""}, {"Accept-Ranges", "bytes"}}, 1, 0},
      {"a tag set before is what conditions see", "{}", "GET", "/small.txt", {{"Etag", "\"mine\""}},
       {{"If-None-Match", "\"mine\""}}, {}, true, true, 304, "", {{"Content-Length", ""}}},
      {"an encoding set before: no length", "{}", "GET", "/small.txt", {{"Content-Encoding", "br"}}, {}, {}, true,
       true, 200, "hello\n", {{"Content-Length", ""}, {"Content-Encoding", "br"}}, 1, 0},
      {"an empty encoding set before: length", "{}", "GET", "/small.txt", {{"Content-Encoding", ""}}, {}, {}, true,
       true, 200, "hello\n", {{"Content-Length", "6"}}, 1, 0},
      {"bad status_code leaves the response alone", R"({"status_code":"{http.vars.code}"})", "GET", "/small.txt",
       {{"X-Kept", "1"}}, {}, {{"code", "abc"}}, true, true, 500, "",
       {{"X-Kept", "1"}, {"Vary", ""}, {"Etag", ""}, {"Content-Type", ""}}},
      {"status_code", R"({"status_code":"{http.vars.code}"})", "GET", "/small.txt", {}, {}, {{"code", "404"}},
       true, false, 404, "hello\n", {}},
      {"method not allowed", "{}", "POST", "/small.txt", {}, {}, {}, true, true, 405, "",
       {{"Allow", "GET, HEAD"}, {"Vary", ""}, {"Etag", ""}}},
      // A NUL names no file (the system calls would stop at it): invalid,
      // whatever the name before it is.
      {"hidden", R"({"hide":[".env"]})", "GET", "/.env", {}, {}, {}, true, true, 404, "", {}},
      {"NUL after a hidden name", R"({"hide":[".env"]})", "GET", std::string("/.env\0", 6), {}, {}, {}, true, true,
       400, "", {{"Vary", ""}}},
      {"NUL before another extension", "{}", "GET", std::string("/small.txt\0.html", 16), {}, {}, {}, true, true, 400,
       "", {{"Content-Type", ""}}},
      {"NUL inside a directory name", "{}", "GET", std::string("/small.txt\0/x", 13), {}, {}, {}, true, true, 400, "",
       {}},
      // The file system by name: as configured, from the variable fs, or
      // replaced; the empty name is the default one.
      {"no fs variable", "{}", "GET", "/small.txt", {}, {}, {}, true, true, 200, "hello\n", {}, 1, 0},
      {"fs variable", "{}", "GET", "/small.txt", {}, {}, {{"fs", "default"}}, true, true, 200, "hello\n", {}, 1, 0},
      {"unknown fs variable", "{}", "GET", "/small.txt", {}, {}, {{"fs", "nosuch"}}, true, true, 404, "", {}},
      {"fixed fs", R"({"fs":"default"})", "GET", "/small.txt", {}, {}, {{"fs", "nosuch"}}, true, true, 200,
       "hello\n", {}, 1, 0},
      {"unknown fixed fs", R"({"fs":"nosuch"})", "GET", "/small.txt", {}, {}, {}, true, true, 404, "", {}},
      {"replaced fs", R"({"fs":"{http.vars.which}"})", "GET", "/small.txt", {}, {}, {{"which", "nosuch"}}, true,
       true, 404, "", {}},
      {"empty fs variable", "{}", "GET", "/small.txt", {}, {}, {{"fs", ""}}, true, true, 200, "hello\n", {}, 1, 0},
      // Values set on the Replacer come before the variables.
      {"fs set on the replacer", "{}", "GET", "/small.txt", {}, {}, {}, true, true, 404, "", {}, 0, 0,
       {{"http.vars.fs", "nosuch"}}},
      {"fs on the replacer over the variable", "{}", "GET", "/small.txt", {}, {}, {{"fs", "nosuch"}}, true, true, 200,
       "hello\n", {}, 1, 0, {{"http.vars.fs", "default"}}},
      {"other values on the replacer", "{}", "GET", "/small.txt", {}, {}, {{"fs", "nosuch"}}, true, true, 404, "", {},
       0, 0, {{"other", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.config;
    // The root is inserted just behind the opening brace. An empty object must get no comma after
    // it, while any other needs one before its first own member.
    config.insert(1, "\"root\":\"" + root + "\"" + (config == "{}" ? "" : ","));
    Context ctx;
    auto mod = ctx.LoadModuleByID("http.handlers.file_server", config);
    ASSERT_TRUE(mod) << config << ": " << mod.error();
    // The pointer is borrowed from mod, which keeps the module alive for the rest of this round.
    auto* fsrv = dynamic_cast<FileServer*>(mod->get());
    ASSERT_NE(fsrv, nullptr);
    // Provisioning leaves the decoded configuration as it was (the loader
    // only takes the module fields it loaded).
    FileServer decoded;
    ASSERT_FALSE(decoded.DecodeModuleJSON(config));
    // The loader takes these raw modules out of the loaded server, so they are cleared here too
    // before the two are compared.
    decoded.PrecompressedRaw.clear();
    // The fallbacks differ on purpose: if both encodings failed, an empty string against a dash
    // still fails the test.
    EXPECT_EQ(fsrv->EncodeModuleJSON().value_or(""), decoded.EncodeModuleJSON().value_or("-"));

    http::Request r = testing::NewRequest(c.path);
    r.method = c.method;
    for (const auto& [k, v] : c.request_fields) r.header.Set(k, v);
    for (const auto& [k, v] : c.vars) SetVar(r.ctx, k, v);
    for (const auto& [k, v] : c.replacer_values) ReplacerOf(r)->Set(k, v);
    addHTTPVarsToReplacer(*ReplacerOf(r), r, nullptr);
    EngineLikeWriter w;
    w.buffers = c.buffers;
    w.sends_files = c.sends_files;
    for (const auto& [k, v] : c.preset) w.header.Set(k, v);
    // This next handler succeeds without writing, so a request wrongly passed on would show up as
    // a missing status.
    http::HandlerFunc next([](http::ResponseWriter&, http::Request&) -> Task<orvak::Error> { co_return orvak::Error(); });
    const orvak::Error err = testing::RunTask(fsrv->ServeHTTP(w, r, next));
    if (err) {
      // A failure must arrive as a HandlerError carrying the status, with no status sent on the
      // writer, so that whoever handles the error can still write the response.
      const HandlerError* he = AsHandlerError(err);
      ASSERT_NE(he, nullptr) << err.message();
      EXPECT_EQ(he->StatusCode, c.status);
      EXPECT_EQ(w.final_status, 0);
    } else {
      EXPECT_EQ(w.final_status, c.status);
    }
    EXPECT_EQ(w.body, c.body);
    for (const auto& [k, v] : c.want) {
      EXPECT_EQ(w.header.Get(k), v) << k;
      // Get gives an empty string for an absent field as well as for an empty one, so absence
      // needs the separate Has check.
      if (v.empty()) {
        EXPECT_FALSE(w.header.Has(k)) << k;
      }
    }
    EXPECT_EQ(w.buffered, c.buffered);
    EXPECT_EQ(w.sendfiles, c.sendfiles);
  }
  std::filesystem::remove_all(root);
}
// Redirects to the canonical path and to a listing's trailing slash give
// the path escaped, so that a name holding "%", "?", "#" or spaces still
// names itself; the client's own escaping and the query are kept.
TEST(FileServerTest, RedirectsEscapeTheTarget) {
  if (!GetModule("http.handlers.file_server")) {
    orvakhttp::Register();
    Register();
  }
  char tmpl[] = "/tmp/fsredirect-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // These four characters all need escaping in a path: a bare ? or # would end it, and a bare %
  // would start an escape. In order they become %20%3F%23%25.
  const std::string odd = " ?#%";
  std::filesystem::create_directory(root + "/a" + odd);
  std::ofstream(root + "/a" + odd + "/index.html") << "index\n";
  // This directory gets no index file, so a request for it leads to a listing, while the one above
  // is served through its index.html.
  std::filesystem::create_directory(root + "/l" + odd);
  std::ofstream(root + "/f" + odd + ".txt") << "file\n";

  // An empty raw_path makes the handler do the escaping, with upper case digits. The row that sets
  // it uses %3f in lower case to show that the client's spelling is carried over. The doubled
  // slash in front must be reduced to one, since a Location starting with two slashes is read as
  // naming a host.
  struct Case {
    std::string name;
    std::string path, raw_path, raw_query;
    std::string location;
  } cases[] = {
      {"directory gets its slash", "/a" + odd, "", "", "/a%20%3F%23%25/"},
      {"file loses its slash", "/f" + odd + ".txt/", "", "", "/f%20%3F%23%25.txt"},
      {"listing gets its slash", "/l" + odd, "", "", "/l%20%3F%23%25/"},
      {"the client's escaping stays", "/a" + odd, "/a%20%3f%23%25", "", "/a%20%3f%23%25/"},
      {"query kept", "/l" + odd, "", "x=%23&y", "/l%20%3F%23%25/?x=%23&y"},
      {"no double slash in front", "//a" + odd, "", "", "/a%20%3F%23%25/"},
  };
  Context ctx;
  // The empty browse object switches listings on; without it the directory that has no index would
  // not be redirected as a listing.
  auto mod = ctx.LoadModuleByID("http.handlers.file_server", R"({"root":")" + root + R"(","browse":{}})");
  ASSERT_TRUE(mod) << mod.error();
  auto* fsrv = dynamic_cast<FileServer*>(mod->get());
  ASSERT_NE(fsrv, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = testing::NewRequest(c.path);
    r.url.raw_path = c.raw_path;
    r.url.raw_query = c.raw_query;
    addHTTPVarsToReplacer(*ReplacerOf(r), r, nullptr);
    testing::FakeWriter w;
    http::HandlerFunc next([](http::ResponseWriter&, http::Request&) -> Task<orvak::Error> { co_return orvak::Error(); });
    const orvak::Error err = testing::RunTask(fsrv->ServeHTTP(w, r, next));
    // A redirect is a finished response and not an error, so the status is looked for on the
    // writer.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(w.final_status, 308);
    EXPECT_EQ(w.header.Get("Location"), c.location);
  }
  std::filesystem::remove_all(root);
}
// An entry whose information cannot be read is left out of the listing;
// the rest of the listing is served. A directory that may be read but not
// searched fails every entry, on a thread without the capabilities that
// pass over file permissions (root's).
TEST(FileServerTest, ListingSkipsEntriesItCannotRead) {
  if (!GetModule("http.handlers.file_server")) {
    orvakhttp::Register();
    Register();
  }
  char tmpl[] = "/tmp/fslisting-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directory(root + "/d");
  std::ofstream(root + "/d/a.txt") << "a\n";
  std::filesystem::create_directory(root + "/d/sub");
  Context ctx;
  auto mod = ctx.LoadModuleByID("http.handlers.file_server", R"({"root":")" + root + R"(","browse":{}})");
  ASSERT_TRUE(mod) << mod.error();
  auto* fsrv = dynamic_cast<FileServer*>(mod->get());
  ASSERT_NE(fsrv, nullptr);
  // Both calls build the same new request, so a difference in the result comes from the
  // directory's permissions. The checks inside are EXPECT because the lambda returns a string,
  // which rules out ASSERT.
  auto list = [&] {
    http::Request r = testing::NewRequest("/d/");
    // This selects the plain text form of the listing, with tabs between the columns, which can be
    // compared exactly.
    r.header.Set("Accept", "text/plain");
    addHTTPVarsToReplacer(*ReplacerOf(r), r, nullptr);
    testing::FakeWriter w;
    http::HandlerFunc next([](http::ResponseWriter&, http::Request&) -> Task<orvak::Error> { co_return orvak::Error(); });
    const orvak::Error err = testing::RunTask(fsrv->ServeHTTP(w, r, next));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(w.final_status, 200);
    return w.body;
  };
  const std::string readable = list();
  // The newline and the tab tie the match to a full name in the first column. Finding both entries
  // now proves that their absence later is due to the permissions.
  EXPECT_NE(readable.find("\na.txt\t"), std::string::npos) << readable;
  EXPECT_NE(readable.find("\nsub/\t"), std::string::npos) << readable;

  // Read permission without the search bit lets the names be read while looking up any entry below
  // the directory fails.
  std::filesystem::permissions(root + "/d", std::filesystem::perms(0444));
  std::string unreadable;
  // Linux keeps capabilities per thread, and the raw system call changes the calling thread alone.
  // Dropping them on a thread of its own leaves the test's main thread able to clean up.
  std::thread([&] {
    // Process id 0 means the calling thread. Version 3 spreads the capability sets over two 32 bit
    // words, hence the array of two.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      // The quotient picks the word and the remainder the bit: CAP_DAC_OVERRIDE is 1, so it clears
      // bit 1 of word 0. For an ordinary user these bits are not set and nothing changes.
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      ::syscall(SYS_capset, &hdr, data);
    }
    unreadable = list();
  }).join();
  // The search bit has to be back before remove_all, which otherwise could not reach the entries
  // inside when the test runs as an ordinary user.
  std::filesystem::permissions(root + "/d", std::filesystem::perms(0755));
  // Just the two heading lines remain, and list has already checked that the status was still 200.
  EXPECT_EQ(unreadable, "Name\tSize\tModified\n----\t----\t--------\n");
  std::filesystem::remove_all(root);
}
}  // namespace
}  // namespace orvak::modules::orvakhttp::fileserver
