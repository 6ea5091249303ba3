/*
 * Answers HTTP requests with files, precompressed copies of them, or directory listings from below
 * a root that may depend on the request. Provision turns the configured fields into a Runtime,
 * which the const request methods then read without changing. For each request ServeHTTP calls
 * prepare, which maps the URL to a file name, applies the hide rules, index files and canonical
 * redirects, opens the file and fills in the header fields. Its Step result says what follows:
 * return, hand over to notFound, list the directory through serveBrowse, or send the content. Both
 * paths settle failures before the status goes out, because a started response can no longer
 * become an error.
 */
#include "modules/orvakhttp/fileserver/fileserver.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/bufferpool.h"
#include "modules/orvakhttp/fileserver/content.h"
#include "modules/orvakhttp/fileserver/matcher.h"
#include "modules/orvakhttp/vars.h"
#include "platform/async/runtime.h"
#include "platform/http/errors.h"
#include "platform/http/status.h"
#include "platform/base/strings.h"
#include "platform/base/time_text.h"
#include "platform/http/url.h"

namespace orvak::modules::orvakhttp::fileserver {

namespace {

constexpr char kSep = '/';
// The default file system name: the request variable "fs".
constexpr std::string_view kDefaultFs = "{http.vars.fs}";
// The name inside kDefaultFs without its braces, as GetString takes it. The two constants and the
// "fs" key in HasFsVar have to change together.
constexpr std::string_view kFsVar = "http.vars.fs";

bool HasSep(std::string_view s) { return s.find(kSep) != std::string_view::npos; }

// Whether the request's variables hold "fs", with a value or without.
bool HasFsVar(const http::Request& r) {
  const VarMap* vars = VarsOf(r.ctx);
  return vars && vars->contains("fs");
}

// The absolute, lexically cleaned form of a host path.
Result<std::string> Abs(std::string_view p) {
  std::filesystem::path path{std::string(p)};
  if (!path.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Errorf("getwd: {}", ec.message()));
    path = cwd / path;
  }
  // Cleaning is textual, so symbolic links are not resolved. It keeps a trailing slash, which the
  // loop then drops: "/srv/./a/../b/" becomes "/srv/b/" and then "/srv/b", while "/" stays.
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == kSep) out.pop_back();
  return out;
}

// Falls back to the text as given when the working directory cannot be read, so callers have no
// error to handle but may get a relative path back.
std::string AbsOrSame(std::string_view p) {
  Result<std::string> a = Abs(p);
  return a ? *a : std::string(p);
}

// The last path element, trailing slashes ignored: "." for the empty path
// and "/" for a path of slashes.
std::string_view Base(std::string_view p) { return fs::BaseName(p); }

// Location of a redirect to `target`, a decoded path made from the path of
// `from` by adding ("/") or removing a trailing slash: escaped, as the
// client escaped it where that still encodes the target, so that a name
// holding "%", "?", "#" or a space stays one path. The query of `req` is
// kept, and leading double slashes go so that it cannot name a host.
std::string RedirectLocation(const http::URL& from, const std::string& target, const http::Request& req) {
  http::URL u;
  u.path = target;
  u.raw_path = from.EscapedPath();
  // The target differs from the old path by one slash, so its length tells which way to edit the
  // escaped form. Path "/a b" that came in as "/a%20b", with target "/a b/", gives "/a%20b/".
  if (target.size() > from.path.size()) {
    u.raw_path += "/";
  } else if (u.raw_path.ends_with('/')) {
    u.raw_path.pop_back();
  }
  std::string loc = u.EscapedPath();
  while (loc.starts_with("//")) loc.erase(0, 1);
  if (!req.url.raw_query.empty()) loc += "?" + req.url.raw_query;
  return loc;
}

// Appends v in base 36 to out.
void AppendBase36(std::string& out, int64_t v) {
  char buf[16];  // 13 digits for 2^64, and a sign
  char* p = buf + sizeof buf;
  const bool neg = v < 0;
  // Negating the smallest int64_t directly would overflow, so one is added before the negation and
  // again after it, in unsigned arithmetic: -5 gives 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  // Digits are written from the end of the buffer backwards, lowest first: 1295 is 35 * 36 + 35
  // and gives "zz". The body runs at least once, so zero gives "0" and not an empty string.
  do {
    *--p = "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36];
    u /= 36;
  } while (u > 0);
  if (neg) *--p = '-';
  out.append(p, buf + sizeof buf);
}

// Whether joining `path` below the clean root `root` is plain concatenation:
// a rooted path of non-empty elements, none "." or "..", so that lexical
// cleaning would change nothing.
bool JoinsPlainly(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find(kSep, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == path.size()) break;
    start = end + 1;  // a trailing separator ends the loop here
  }
  return true;
}

// The error of an unusable name, narrowed to what the client gets told.
orvak::Error mapDirOpenError(const fs::FS& fsys, const orvak::Error& err, const std::string& name) {
  if (err.Is(fs::kNotExist) || err.Is(fs::kPermission)) return err;
  if (err.As<fs::PathError>()) return orvak::Error::Of(fs::kInvalid);
  std::string prefix;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t next = name.find(kSep, pos);
    std::string_view part = std::string_view(name).substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    prefix += part;
    // The part before a leading slash is empty and names nothing, so it is not looked up.
    if (!part.empty()) {
      Result<fs::FileInfo> fi = StatName(fsys, prefix);
      if (!fi) return err;
      if (!fi->IsDir()) return orvak::Error::Of(fs::kNotExist);
    }
    if (next == std::string::npos) break;
    prefix += kSep;
    pos = next + 1;
  }
  return err;
}

// Serves failed lookups of a name. Failed opens choose their status at the call site, where
// whatever is neither missing nor forbidden becomes 503 with Retry-After.
int StatusOfMapped(const orvak::Error& err) {
  if (err.Is(fs::kNotExist)) return http::kStatusNotFound;
  if (err.Is(fs::kInvalid)) return 400;
  if (err.Is(fs::kPermission)) return 403;
  return 500;
}

// Gives 2, 3 or 4 seconds for Retry-After, spread so that clients turned away together do not all
// come back together. The generator is shared by all threads and changes with each draw, hence the
// lock.
int RandomBackoff() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int>(2, 4)(rng);
}

// Forces one status in place of a 200 of the content routine. Partial,
// unmodified and failed-precondition answers keep theirs: their bodies only
// make sense with them.
class statusOverrideResponseWriter final : public ResponseWriterWrapper {
 public:
  statusOverrideResponseWriter(http::ResponseWriter& w, int code) : ResponseWriterWrapper(w), code_(code) {}
  void WriteHeader(int status) override {
    ResponseWriterWrapper::WriteHeader(status == http::kStatusOK ? code_ : status);
  }

 private:
  int code_;
};

}  // namespace

// An entry without a slash is a pattern for any single path element: ".git" hides
// "/srv/.git/config". An entry with a slash hides what lies below it, and every entry is also
// tried as a pattern on the whole path. Entries with a slash must already be absolute, as
// Provision or ResolveHidePaths leave them, because they are compared with an absolute name.
bool fileHidden(std::string_view filename, const std::vector<std::string>& hide) {
  if (hide.empty()) return false;
  // Names joined below a clean root mostly are absolute and clean already.
  std::string cleaned;
  std::string_view abs = filename;
  // JoinsPlainly lets a trailing slash through, but the comparisons below expect none, so such
  // names take the slower path as well.
  if (!JoinsPlainly(filename) || (filename.size() > 1 && filename.back() == kSep)) {
    cleaned = AbsOrSame(filename);
    abs = cleaned;
  }
  std::vector<std::string_view> parts;
  bool split = false;
  for (const std::string& h : hide) {
    if (!HasSep(h)) {
      // The elements are split off once, when the first entry without a slash needs them. They are
      // views into `abs`, and so into `filename` or `cleaned`, which must stay unchanged until the
      // loop ends.
      if (!split) {
        std::string_view rest = abs;
        while (true) {
          size_t s = rest.find(kSep);
          parts.push_back(rest.substr(0, s));
          if (s == std::string_view::npos) break;
          rest.remove_prefix(s + 1);
        }
        split = true;
      }
      for (std::string_view part : parts) {
        Result<bool> m = fs::Match(h, part);
        // A malformed pattern yields an error and counts as no match, so it does not stop the
        // remaining entries from being tried.
        if (m && *m) return true;
      }
    } else if (abs.starts_with(h)) {
      std::string_view rest = std::string_view(abs).substr(h.size());
      // The prefix must end at an element boundary: "/srv/private" covers "/srv/private/x" but not
      // "/srv/privateer". The path equal to the entry leaves an empty rest and is caught by the
      // whole-path match below.
      if (!rest.empty() && rest.front() == kSep) return true;
    }
    Result<bool> m = fs::Match(h, abs);
    if (m && *m) return true;
  }
  return false;
}

// The tag is the modification time in nanoseconds followed by the size, both in base 36, within
// quotes. A time of 0 or 1 whole seconds from the epoch says nothing about the content, so it
// gives an empty string and prepare then adds no Etag.
std::string calculateEtag(const fs::FileInfo& info) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(info.mod_time.time_since_epoch()).count();
  if (secs == 0 || secs == 1) return "";
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(info.mod_time.time_since_epoch()).count();
  // A thread mostly serves the same few files over and over.
  struct Last {
    int64_t nanos = 0, size = 0;
    std::string tag;
  };
  // One remembered result per thread needs no lock. The file name is not part of the key because
  // the tag depends on time and size alone; an empty tag marks the slot as unused.
  thread_local Last last;
  if (!last.tag.empty() && last.nanos == nanos && last.size == info.size) return last.tag;
  std::string out;
  // Room for the longest result: two quotes and two numbers of up to 13 digits, each with a sign.
  out.reserve(30);
  out.push_back('"');
  AppendBase36(out, nanos);
  AppendBase36(out, info.size);
  out.push_back('"');
  last = Last{nanos, info.size, out};
  return out;
}

const json::Record<FileServer>& FileServer::JsonFields() {
  // Built at the first call and shared afterwards. PrecompressedRaw alone carries a module
  // namespace, since it holds modules for Provision to load and not plain values.
  static const json::Record<FileServer> r{
      json::Field("fs", &FileServer::FileSystem, json::kOmitEmpty),
      json::Field("root", &FileServer::Root, json::kOmitEmpty),
      json::Field("hide", &FileServer::Hide, json::kOmitEmpty),
      json::Field("index_names", &FileServer::IndexNames, json::kOmitEmpty),
      json::Field("canonical_uris", &FileServer::CanonicalURIs, json::kOmitEmpty),
      json::Field("status_code", &FileServer::StatusCode, json::kOmitEmpty),
      json::Field("pass_thru", &FileServer::PassThru, json::kOmitEmpty),
      json::Field("precompressed", &FileServer::PrecompressedRaw, json::kOmitEmpty, "namespace=http.precompressed"),
      json::Field("precompressed_order", &FileServer::PrecompressedOrder, json::kOmitEmpty),
      json::Field("etag_file_extensions", &FileServer::EtagFileExtensions, json::kOmitEmpty),
      json::Field("browse", &FileServer::Browse, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo FileServer::OrvakModule() const {
  // The factory returns a blank handler, which must go through Provision before it can serve, as
  // ServeHTTP works from runtime_ and not from the configured fields.
  return {"http.handlers.file_server", [] { return std::make_unique<FileServer>(); }};
}

// Everything is gathered in a local Runtime and moved into runtime_ at the very end, so a failed
// Provision leaves the previous runtime_ untouched.
orvak::Error FileServer::Provision(Context& ctx) {
  Runtime rt;
  rt.logger = ctx.Logger(this);
  rt.fsmap = ProvisionFileSystems(ctx, rt.ownFsmap);
  rt.fsName = FileSystem.empty() ? std::string(kDefaultFs) : FileSystem;
  // Sorts the name by the work it costs per request: "local" is used as it is, an unset name
  // becomes the lone default placeholder and is looked up directly, and a name such as
  // "{http.vars.fs}-x" needs full replacement.
  if (rt.fsName.find_first_of("{}") == std::string::npos) {
    rt.fsKind = NameKind::kStatic;
  } else if (rt.fsName == kDefaultFs) {
    rt.fsKind = NameKind::kVar;
  } else {
    rt.fsKind = NameKind::kReplaced;
  }
  rt.siteRoot = Root.empty() ? std::string("{http.vars.root}") : Root;
  // Kept apart from siteRoot because it stays empty when no root was configured, which serveBrowse
  // tests before it gives the renderer a root.
  rt.configuredRoot = Root;
  // Unset and empty differ: without index_names the two defaults apply, while an explicit empty
  // list turns the index search in prepare off.
  rt.indexFiles = IndexNames ? *IndexNames : std::vector<std::string>{"index.html", "index.txt"};
  // A root without placeholders is the same for every request; when it is
  // also lexically clean, most paths join below it by concatenation.
  rt.staticRoot = rt.siteRoot.find_first_of("{}") == std::string::npos;
  rt.cleanRoot = rt.staticRoot && IsCleanRoot(rt.siteRoot);
  rt.staticHide = true;
  rt.hidden = Hide;
  for (std::string& h : rt.hidden) {
    // Entries without "{" are made absolute once, here. Those without a slash are patterns for
    // single elements and must not become paths.
    if (h.find('{') == std::string::npos && HasSep(h)) h = AbsOrSame(h);
    // Replacing gives such an entry back as it is, and it is absolute already.
    if (h.find_first_of("{}") != std::string::npos || (HasSep(h) && h.front() != kSep)) rt.staticHide = false;
  }
  rt.redirectToCanonical = CanonicalURIs.value_or(true);
  rt.statusOverride = StatusCode;
  rt.nextOnNotFound = PassThru;
  rt.encodingPreference = PrecompressedOrder;
  rt.etagExtensions = EtagFileExtensions;
  auto loaded = ctx.LoadModule(*this, &FileServer::PrecompressedRaw);
  if (!loaded) return Wrapf(loaded.error(), "loading encoder modules: {}", loaded.error());
  for (auto& [name, mod] : *loaded) {
    // The pointer shares ownership with `mod` but points at the Precompressed part of the object.
    // When the cast fails it holds null, which the next line reports.
    std::shared_ptr<const encode::Precompressed> p(mod, dynamic_cast<const encode::Precompressed*>(mod.get()));
    if (!p) return Errorf("module {} is not precompressor", name);
    const std::string ae = p->AcceptEncoding();
    if (ae.empty()) return Errorf("precompressor does not specify an Accept-Encoding value");
    if (p->Suffix().empty()) return Errorf("precompressor does not specify a Suffix value");
    // The Accept-Encoding token is the key by which prepare finds a precompressor, so two modules
    // with the same token could not both be reached.
    if (rt.precompressors.contains(ae)) return Errorf("precompressor already added: {}", ae);
    rt.precompressors.emplace(ae, std::move(p));
  }
  // Without browse settings rt.browse stays unset, and prepare answers a directory that has no
  // index file as not found.
  if (Browse) {
    if (orvak::Error err = CheckSortOptions(Browse->SortOptions)) return err;
    rt.browse = Browse;
  }
  runtime_ = std::move(rt);
  return {};
}

std::vector<std::string> FileServer::Runtime::transformHidePaths(const Replacer& repl) const {
  return ResolveHidePaths(hidden, repl);
}

std::vector<std::string> ResolveHidePaths(const std::vector<std::string>& hide, const Replacer& repl) {
  std::vector<std::string> out;
  out.reserve(hide.size());
  for (const std::string& h : hide) {
    // Replacing comes before the slash test because a placeholder may bring the slash with it:
    // "{http.vars.root}/private" with root "/srv" becomes "/srv/private".
    std::string v = repl.ReplaceAll(h, "");
    if (HasSep(v)) v = AbsOrSame(v);
    out.push_back(std::move(v));
  }
  return out;
}

// The first extension for which a file exists decides: "/srv/a.js" with ".sha" reads
// "/srv/a.js.sha". With none present the result is empty and the caller computes a tag. A file
// that exists but cannot be read is an error, which prepare returns in place of the content.
Result<std::string> FileServer::Runtime::getEtagFromFile(const fs::FS& fsys, const std::string& filename) const {
  for (const std::string& ext : etagExtensions) {
    const std::string name = filename + ext;
    Result<fs::FileInfo> fi = StatName(fsys, name);
    if (!fi) continue;
    Result<std::string> body = fs::ReadFile(fsys, name);
    if (!body) return Fail(Errorf("cannot read etag from file {}: {}", name, body.error()));
    std::string tag;
    for (char c : *body) {
      // Text files commonly end in a newline, and a header value cannot hold one. The rest goes
      // out as it stands, so the file has to contain the quotes of the tag.
      if (c != '\n') tag.push_back(c);
    }
    return tag;
  }
  return std::string();
}

bool IsCleanRoot(std::string_view root) {
  // "/" is excluded because appending "/a" would give "//a", and "." because "./a" is not the
  // cleaned form. For other roots, joining with "/" must give back the same text, which shows that
  // cleaning has nothing left to change.
  return !root.empty() && root != "/" && root != "." && !root.ends_with(kSep) && SanitizedPathJoin(root, "/") == root;
}

std::string JoinRoot(std::string_view root, bool cleanRoot, std::string_view path) {
  // Example: "/srv" and "/a/b" give "/srv/a/b" by copying, while "/a/../b" goes through
  // SanitizedPathJoin. The copy keeps a trailing slash of the path, and prepare removes it.
  if (cleanRoot && JoinsPlainly(path)) {
    // What SanitizedPathJoin gives here, without cleaning what is clean.
    if (path.size() == 1) return std::string(root);
    std::string out;
    const size_t n = root.size() + path.size();
    // The length comes from here: the second argument may be the capacity.
    out.resize_and_overwrite(n, [&](char* p, size_t) {
      std::memcpy(p, root.data(), root.size());
      std::memcpy(p + root.size(), path.data(), path.size());
      return n;
    });
    return out;
  }
  return SanitizedPathJoin(root, path);
}

// Callers get here before they change the header or send a status, so the next handler starts with
// a response this one has not touched. New callers have to keep to that.
Task<orvak::Error> FileServer::Runtime::notFound(http::ResponseWriter& w, http::Request& r, Handler& next) const {
  if (nextOnNotFound) co_return co_await next.ServeHTTP(w, r);
  co_return StatusError(http::kStatusNotFound);
}

namespace {

// The request's Replacer, or a fresh one when the request carries none.
const Replacer& RequestReplacer(const http::Request& r, std::shared_ptr<Replacer>& own) {
  // The result may refer to what `own` holds, so the caller must keep `own` alive for as long as
  // it uses the reference.
  if (const auto* stored = r.ctx.Get<std::shared_ptr<Replacer>>(kReplacerCtxKey); stored && *stored) return **stored;
  own = NewReplacer();
  return *own;
}

// A slash-separated path cleaned lexically, without a trailing slash
// (except for the root itself).
std::string CleanNoTrailingSlash(std::string_view p) {
  std::string out = CleanPath(p, true);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string JoinURLPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Adds a slash only where one is lacking: "/" and "a" give "/a", "/docs" and "a" give "/docs/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

bool FileServer::Runtime::isSymlinkTargetDir(const fs::FS& fsys, const fs::FileInfo& f, const std::string& root,
                                             const std::string& urlPath) const {
  // The mode of an entry describes the link and not what it points to, so links need a second
  // lookup. Other entries return here without that cost. A link whose target cannot be examined is
  // listed as a file.
  if ((f.mode & fs::kModeSymlink) == 0) return false;
  Result<fs::FileInfo> target = fs::Stat(fsys, SanitizedPathJoin(root, JoinURLPath(urlPath, f.name)));
  return target && target->IsDir();
}

std::shared_ptr<browseTemplateContext> FileServer::Runtime::directoryListing(
    const http::Request& r, const fs::FS& fsys, std::chrono::system_clock::time_point dirModTime,
    std::vector<fs::DirEntry> entries, bool canGoUp, const std::string& root, const std::string& urlPath,
    const Replacer& repl) const {
  const std::vector<std::string> filesToHide = staticHide ? hidden : transformHidePaths(repl);
  auto listing = std::make_shared<browseTemplateContext>();
  // `urlPath` is still escaped, so "/my%20docs" has to be decoded before its last element can be
  // shown as "my docs". If decoding fails the name is ".".
  Result<std::string> unescaped = http::PathUnescape(urlPath);
  listing->Name = unescaped ? std::string(Base(*unescaped)) : std::string(".");
  listing->Path = urlPath;
  listing->CanGoUp = canGoUp;
  listing->lastModified = dirModTime;
  // Targets of links are looked up by the decoded path, as the file server
  // maps every other request.
  const std::string& decodedDir = r.url.path;
  for (fs::DirEntry& read : entries) {
    // A client that went away ends the listing with what it has so far.
    if (r.client_gone && r.client_gone->Fired()) break;
    const fs::FileInfo& entry = read.info;
    // Hidden entries are dropped before their errors are looked at, so their names do not reach
    // the log, and they count neither in the totals nor in lastModified.
    if (fileHidden(entry.name, filesToHide)) continue;
    // One entry that cannot be read costs only itself.
    if (read.err) {
      logger.Error("could not get info about directory entry",
                   {String("name", entry.name), String("root", root)});
      continue;
    }
    // Starts from the directory's own time and moves to the newest listed entry, because editing a
    // file in place does not touch the directory's time. serveBrowse compares the result with
    // If-Modified-Since.
    if (listing->lastModified == std::chrono::system_clock::time_point() || entry.mod_time > listing->lastModified) {
      listing->lastModified = entry.mod_time;
    }
    auto f = std::make_shared<fileInfo>();
    f->IsSymlink = (entry.mode & fs::kModeSymlink) != 0;
    f->IsDir = entry.IsDir() || isSymlinkTargetDir(fsys, entry, root, decodedDir);
    f->Name = entry.name;
    f->Size = entry.size;
    if (f->IsDir) {
      f->Name += '/';
      listing->NumDirs++;
    } else {
      listing->NumFiles++;
      // Adds the size of a link itself, while the second total below adds the size of its target:
      // an 11-byte link to a 5000-byte file adds 11 here and 5000 there.
      listing->TotalFileSize += entry.size;
    }
    if (f->IsSymlink) {
      const std::string target = SanitizedPathJoin(root, JoinURLPath(decodedDir, entry.name));
      // When the target cannot be examined, Size keeps the link's own size.
      if (Result<fs::FileInfo> ti = fs::Stat(fsys, target)) f->Size = ti->size;
      if (browse->RevealSymlinks) {
        std::error_code ec;
        // This asks the host's file system and not `fsys`. A target that does not resolve there
        // leaves SymlinkPath as it was.
        std::filesystem::path resolved = std::filesystem::canonical(target, ec);
        if (!ec) f->SymlinkPath = resolved.string();
      }
    }
    if (!f->IsDir) listing->TotalFileSizeFollowingSymlinks += f->Size;
    http::URL link;  // escaped as a path: the directory's "/" stays
    link.path = f->Name;
    // The leading "./" keeps a name such as "x:y" from being read as a URL scheme. Escaping turns
    // "a b?.txt" into "./a%20b%3F.txt", so the question mark does not start a query.
    f->URL = "./" + link.EscapedPath();
    f->ModTime = entry.mod_time;
    f->Mode = entry.mode;
    // Points back without owning: the listing already owns its items, and an owning pointer would
    // keep both alive for good. Items must therefore not be used after their listing is gone.
    f->Tpl = listing.get();
    listing->Items.push_back(std::move(f));
  }
  // "No entries" counts what is listed: a directory of hidden files is empty.
  listing->hadItems = !listing->Items.empty();
  return listing;
}

Result<std::shared_ptr<browseTemplateContext>> FileServer::Runtime::loadDirectoryContents(
    const http::Request& r, const fs::FS& fsys, fs::File& dir, const std::string& root, const std::string& urlPath,
    const Replacer& repl) const {
  // Asks the open directory and not its path, so the time belongs to the directory that is read
  // below.
  Result<fs::FileInfo> info = dir.Stat();
  if (!info) return Fail(info.error());
  // Zero means unset and takes the default, and a negative limit reads everything. The limit
  // counts entries before hiding: with a limit of 100 and 30 hidden names among those read, 70 are
  // listed.
  const int64_t limit = browse->FileLimit == 0 ? kDefaultDirEntryLimit : browse->FileLimit;
  std::vector<fs::DirEntry> entries;
  if (limit < 0) {
    Result<std::vector<fs::DirEntry>> all = dir.ReadDirEntries(-1);
    if (!all) return Fail(all.error());
    entries = std::move(*all);
  } else {
    // The bound of 2^30 makes a very large configured limit fit into an int.
    Result<std::vector<fs::DirEntry>> some =
        dir.ReadDirEntries(static_cast<int>(std::min<int64_t>(limit, 1 << 30)));
    if (!some) return Fail(some.error());
    entries = std::move(*some);
  }
  // CleanNoTrailingSlash reduces the top directory to "/", so a path longer than one character has
  // a parent to go up to.
  return directoryListing(r, fsys, info->mod_time, std::move(entries), urlPath.size() > 1, root, urlPath, repl);
}

// `root` and `dirPath` are taken by value because this is a coroutine: they must live in its frame
// across the waits below.
Task<orvak::Error> FileServer::Runtime::serveBrowse(const fs::FS& fsys, std::string root, std::string dirPath,
                                                    http::ResponseWriter& w, http::Request& r, Handler& next) const {
  const bool debug = logger.Enabled(Level::kDebug);
  if (debug) logger.Debug("browse enabled; listing directory contents", {String("path", dirPath), String("root", root)});

  // Relative links in the listing need the directory's URL to end in "/".
  {
    const std::optional<OriginalRequestView> orig = OriginalRequestOf(r);
    const http::URL& origURL = orig ? orig->url : r.url;
    const std::string& origPath = origURL.path;
    // When an earlier handler rewrote the path to one with another last element, a slash added to
    // the original URL would not lead to this directory's own address, so no redirect is sent.
    // "/docs" served as "/docs" goes to "/docs/"; "/x" rewritten to "/docs" is listed in place.
    if ((r.url.path.empty() || Base(origPath) == Base(r.url.path)) && !origPath.ends_with('/')) {
      if (debug) logger.Debug("redirecting to trailing slash to preserve hrefs", {String("request_path", r.url.path)});
      w.Header().Set("Location", RedirectLocation(origURL, origPath + "/", r));
      w.WriteHeader(308);
      co_return orvak::Error();
    }
  }

  Result<std::unique_ptr<fs::File>> dir = fsys.Open(dirPath);
  if (!dir) {
    orvak::Error mapped = mapDirOpenError(fsys, dir.error(), dirPath);
    if (mapped.Is(fs::kNotExist)) co_return StatusError(http::kStatusNotFound, mapped);
    if (mapped.Is(fs::kPermission)) co_return StatusError(403, mapped);
    w.Header().Set("Retry-After", std::to_string(RandomBackoff()));
    co_return StatusError(503, mapped);
  }
  // Closes the directory on every way out, early returns included. It is declared after `dir`, so
  // it runs before the unique_ptr frees the file it refers to.
  struct Closer {
    fs::File& f;
    ~Closer() { (void)f.Close(); }
  } closer{**dir};

  std::shared_ptr<Replacer> own_repl;
  const Replacer& repl = RequestReplacer(r, own_repl);
  Result<std::shared_ptr<browseTemplateContext>> loaded =
      loadDirectoryContents(r, fsys, **dir, root, CleanNoTrailingSlash(r.url.EscapedPath()), repl);
  if (!loaded) {
    if (loaded.error().Is(fs::kPermission)) co_return StatusError(403, loaded.error());
    if (loaded.error().Is(fs::kNotExist)) co_return co_await notFound(w, r, next);
    co_return StatusError(500, loaded.error());
  }
  std::shared_ptr<browseTemplateContext> listing = std::move(*loaded);

  http::Header& h = w.Header();
  // The same URL answers with JSON, text or HTML, so caches must keep these apart. Added before
  // the 304 below so that this answer carries it too.
  h.Add("Vary", "Accept, Accept-Encoding");
  if (std::string_view ims = r.header.Get("If-Modified-Since"); !ims.empty()) {
    if (auto since = ParseHTTPDate(ims)) {
      // HTTP dates hold whole seconds. Without rounding down, a listing changed at 10:00:00.7
      // would look newer than the 10:00:00 sent for it, and the client would never get a 304. A
      // date that does not parse is ignored.
      if (std::chrono::floor<std::chrono::seconds>(listing->lastModified) <= *since) {
        w.WriteHeader(304);
        co_return orvak::Error();
      }
    }
  }
  browseApplyQueryParams(*browse, h, r, *listing);

  // The body is rendered into this buffer before the status is sent, so a failing renderer can
  // still be answered with an error.
  BufferPool::Handle buf = BufferPool::Get();
  std::string accept;
  for (std::string_view v : r.header.Values("Accept")) {
    if (!accept.empty()) accept += ',';
    accept += v;
  }
  // Several Accept lines are joined and lowercased, so one search covers them in any letter case.
  // JSON is tested first and wins when a client names both JSON and plain text; anything else gets
  // HTML.
  accept = ToLowerASCII(accept);
  h.Set("Last-Modified", FormatHTTPDate(listing->lastModified));
  if (accept.find("application/json") != std::string::npos) {
    *buf = listing->ItemsJSON();
    h.Set("Content-Type", "application/json; charset=utf-8");
  } else if (accept.find("text/plain") != std::string::npos) {
    *buf = listing->ItemsText();
    h.Set("Content-Type", "text/plain; charset=utf-8");
  } else {
    BrowseHTMLRenderer render = GetBrowseHTMLRenderer();
    if (!render) co_return StatusError(500, Errorf("no renderer for HTML directory listings"));
    BrowseRender in;
    in.listing = listing;
    in.req = &r;
    in.respHeader = &h;
    if (!configuredRoot.empty()) in.root = repl.ReplaceAll(configuredRoot, ".");
    in.templateFile = browse->TemplateFile;
    in.hide = staticHide ? hidden : transformHidePaths(repl);
    orvak::Error err = co_await render(in, *buf);
    if (err) co_return err;
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(http::kStatusOK);
  (void)co_await w.Write(*buf);
  co_return orvak::Error();
}

// What prepare leaves for the body.
struct FileServer::Prepared {
  // Held here and not in a local of prepare, because the file must stay open while ServeHTTP sends
  // the body after prepare has returned.
  ContentFile file;
  ContentRest rest;
  PresentFields have;
  std::chrono::system_clock::time_point modtime;
  int statusCode = 0;  // in place of a 200, when set
  bool plain = false;
  orvak::Error err;  // Step::kDone: what the handler returns
  // Step::kBrowse: the directory to list.
  const fs::FS* browseFs = nullptr;
  std::string browseRoot;
  std::string browseDir;
};

FileServer::Step FileServer::Runtime::prepare(http::ResponseWriter& w, http::Request& r, Prepared& p) const {
  auto done = [&p](orvak::Error err) {
    p.err = std::move(err);
    return Step::kDone;
  };
  // The request's Replacer lives in its context for as long as the request.
  std::shared_ptr<Replacer> own_repl;
  const Replacer* repl = &RequestReplacer(r, own_repl);
  const bool debug = logger.Enabled(Level::kDebug);
  const std::string& path = r.url.path;

  // Alternate data streams and 8.3 short names reach files by other names
  // on some file systems; neither has a place in a URL.
  if (path.find(':') != std::string::npos) return done(StatusError(400, Errorf("illegal ADS path")));
  {
    // Trailing dots and spaces are cut first because Windows ignores them in names, and they would
    // push a short name over the limit. That limit is 8 characters, a dot and 3 more:
    // "PROGRA~1.TXT" has 12 and is refused, "archive~2024-full.zip" has 21 and passes.
    std::string_view trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    if (trimmed.find('~') != std::string_view::npos && Base(trimmed).size() <= 12) {
      return done(StatusError(400, Errorf("illegal short name")));
    }
  }

  std::vector<std::string> replacedHide;
  if (!staticHide) replacedHide = transformHidePaths(*repl);
  // Refers to the shared list when no entry depends on the request, which saves a copy each time.
  // Otherwise it refers to the local one, which ends with prepare.
  const std::vector<std::string>& filesToHide = staticHide ? hidden : replacedHide;
  std::string replacedRoot;
  if (!staticRoot) replacedRoot = repl->ReplaceAll(siteRoot, ".");
  const std::string& root = staticRoot ? siteRoot : replacedRoot;
  std::string replacedFs;
  switch (fsKind) {
    case NameKind::kStatic:
      break;
    case NameKind::kVar:
      // What replacing the lone placeholder gives, without parsing it.
      // Past the static values, "http.vars." names are the request's
      // variables: with "fs" in neither, the name is empty (the default),
      // which is what nearly every request has.
      if (repl->HasStaticValues() || HasFsVar(r)) replacedFs = repl->GetString(kFsVar).first;
      break;
    case NameKind::kReplaced:
      replacedFs = repl->ReplaceAll(fsName, "");
      break;
  }
  const std::string& fs_name = fsKind == NameKind::kStatic ? fsName : replacedFs;
  auto [fsys_ptr, ok] = fsmap->Get(fs_name);
  if (!ok || !fsys_ptr) return done(StatusError(http::kStatusNotFound, Errorf("filesystem not found")));
  const fs::FS& fsys = *fsys_ptr;

  std::string filename = JoinRoot(root, cleanRoot, path);
  // The file system is asked for "/srv/docs", not "/srv/docs/". Whether the client sent the slash
  // is read from the URL again for the canonical redirect.
  if (filename.size() > 1 && filename.back() == kSep) filename.pop_back();
  if (debug) {
    logger.Debug("sanitized path join", {String("site_root", root), String("fs", fs_name),
                                         String("request_path", path), String("result", filename)});
  }

  Result<fs::FileInfo> info = StatName(fsys, filename);
  if (!info) {
    orvak::Error mapped = mapDirOpenError(fsys, info.error(), filename);
    if (mapped.Is(fs::kNotExist)) return Step::kNotFound;
    return done(StatusError(StatusOfMapped(mapped), mapped));
  }

  bool implicitIndexFile = false;
  if (info->IsDir() && !indexFiles.empty()) {
    for (const std::string& indexPage : indexFiles) {
      const std::string indexPath = SanitizedPathJoin(filename, repl->ReplaceAll(indexPage, ""));
      // A hidden index counts as absent and the next name gets its turn, so hiding "index.html"
      // can bring up "index.txt".
      if (fileHidden(indexPath, filesToHide)) {
        if (debug) logger.Debug("hiding index file", {String("filename", indexPath)});
        continue;
      }
      Result<fs::FileInfo> indexInfo = StatName(fsys, indexPath);
      if (!indexInfo) continue;
      // Name and info are replaced together. From here on the index file is treated as the file
      // asked for, including its size and modification time.
      filename = indexPath;
      info = std::move(indexInfo);
      implicitIndexFile = true;
      if (debug) logger.Debug("located index file", {String("filename", filename)});
      break;
    }
  }

  if (info->IsDir()) {
    if (debug) logger.Debug("no index file in directory", {String("path", filename)});
    if (!browse || fileHidden(filename, filesToHide)) return Step::kNotFound;
    p.browseFs = &fsys;
    // A copy, because `root` may refer to a local of this function, while the listing runs after
    // it has returned.
    p.browseRoot = root;
    p.browseDir = std::move(filename);
    return Step::kBrowse;
  }

  // Comes before the canonical redirect, because a redirect would tell the client that the hidden
  // file exists.
  if (fileHidden(filename, filesToHide)) {
    if (debug) logger.Debug("hiding file", {String("filename", filename)});
    return Step::kNotFound;
  }

  if (redirectToCanonical) {
    const std::optional<OriginalRequestView> orig = OriginalRequestOf(r);
    const http::URL& origURL = orig ? orig->url : r.url;
    const std::string& origPath = origURL.path;
    // Without a rewrite both names are the same object, and the comparison is skipped. With one,
    // the last elements must agree, or the redirect would alter a URL whose ending has nothing to
    // do with this file.
    if (&origPath == &r.url.path || Base(origPath) == Base(r.url.path)) {
      std::string target;
      // A directory served through its index needs the slash for relative links to resolve, and a
      // file must not have one: "/docs" goes to "/docs/", and "/a.txt/" goes to "/a.txt".
      if (implicitIndexFile && !origPath.ends_with('/')) {
        target = origPath + "/";
        if (debug) {
          logger.Debug("redirecting to canonical URI (adding trailing slash for directory",
                       {String("from_path", origPath), String("to_path", target)});
        }
      } else if (!implicitIndexFile && origPath.ends_with('/')) {
        target = origPath.substr(0, origPath.size() - 1);
        if (debug) {
          logger.Debug("redirecting to canonical URI (removing trailing slash for file",
                       {String("from_path", origPath), String("to_path", target)});
        }
      }
      // Also empty when the root itself is a file and the path is "/", since cutting the slash
      // leaves nothing. The file is then served without a redirect.
      if (!target.empty()) {
        w.Header().Set("Location", RedirectLocation(origURL, target, r));
        w.WriteHeader(308);
        return Step::kDone;
      }
    }
  }

  // The header changes only once nothing can fail any more: an error
  // response must not carry the encoding or length of a file it does not
  // send.
  http::Header& h = w.Header();
  // A tag set by an earlier handler is kept: the lookups below run only while this is empty.
  std::string etag(h.Get("Etag"));

  ContentFile& file = p.file;
  std::string_view encoding;  // of the sidecar opened
  const std::vector<std::string> accepted =
      precompressors.empty() ? std::vector<std::string>() : encode::AcceptedEncodings(r, encodingPreference);
  for (const std::string& ae : accepted) {
    // The client may accept encodings for which no precompressor was configured; those are passed
    // over, and the first one with a usable sidecar wins.
    auto it = precompressors.find(ae);
    if (it == precompressors.end()) continue;
    const std::string compressedPath = filename + it->second->Suffix();
    Result<fs::FileInfo> ci = StatName(fsys, compressedPath);
    if (!ci || ci->IsDir()) {
      if (debug) logger.Debug("precompressed file not accessible", {String("filename", compressedPath)});
      continue;
    }
    if (debug) logger.Debug("opening compressed sidecar file", {String("filename", compressedPath)});
    if (orvak::Error openErr = file.Open(fsys, compressedPath)) {
      orvak::Error mapped = mapDirOpenError(fsys, openErr, compressedPath);
      logger.Warn("opening precompressed file failed", {String("filename", compressedPath), ErrorField(mapped)});
      // A sidecar that vanished since the lookup or may not be read costs nothing but the
      // compression: the next encoding is tried, and finally the plain file. Other failures end
      // the request.
      if (!mapped.Is(fs::kNotExist) && !mapped.Is(fs::kPermission)) {
        h.Set("Retry-After", std::to_string(RandomBackoff()));
        return done(StatusError(503, mapped));
      }
      continue;
    }
    encoding = it->first;
    // The tag is made from the sidecar and not from the plain file, because the two have different
    // bytes and a cache must not take one for the other.
    if (etag.empty()) {
      if (!etagExtensions.empty()) {
        Result<std::string> t = getEtagFromFile(fsys, compressedPath);
        if (!t) return done(t.error());
        etag = std::move(*t);
      }
      if (etag.empty()) etag = calculateEtag(file.Info());
    }
    break;
  }

  if (!file.IsOpen()) {
    if (debug) logger.Debug("opening file", {String("filename", filename)});
    if (orvak::Error openErr = file.Open(fsys, filename)) {
      orvak::Error mapped = mapDirOpenError(fsys, openErr, filename);
      if (mapped.Is(fs::kNotExist)) {
        if (debug) logger.Debug("file not found", {String("filename", filename), ErrorField(mapped)});
        return Step::kNotFound;
      }
      if (mapped.Is(fs::kPermission)) {
        if (debug) logger.Debug("permission denied", {String("filename", filename), ErrorField(mapped)});
        return done(StatusError(403, mapped));
      }
      const int backoff = RandomBackoff();
      if (debug) {
        logger.Debug("retry after backoff",
                     {String("filename", filename), Int("backoff", backoff), ErrorField(mapped)});
      }
      h.Set("Retry-After", std::to_string(backoff));
      return done(StatusError(503, mapped));
    }
    if (etag.empty()) {
      if (!etagExtensions.empty()) {
        Result<std::string> t = getEtagFromFile(fsys, filename);
        if (!t) return done(t.error());
        etag = std::move(*t);
      }
      if (etag.empty()) etag = calculateEtag(*info);
    }
  }

  const orvak::Error* chainErr = r.ctx.Get<orvak::Error>(ErrorCtxKey);
  // The test comes after the lookup, so a POST to a missing file is handled as not found and may
  // reach the next handler; 405 is for files that exist. While an error is being handled the
  // method belongs to the failed request, and its error page is served whatever it was.
  if (const std::string_view m = r.method; m != "GET" && m != "HEAD" && !chainErr) {
    h.Add("Allow", "GET, HEAD");
    return done(StatusError(http::kStatusMethodNotAllowed));
  }

  int& statusCode = p.statusCode;
  if (chainErr) {
    const HandlerError* he = AsHandlerError(*chainErr);
    // An error without a positive status of its own counts as 500.
    statusCode = he && he->StatusCode > 0 ? he->StatusCode : 500;
  }
  // Replaces the status taken from the error as well. It may hold a placeholder, so it is parsed
  // for each request, and text that is not a number gives 500.
  if (!statusOverride.empty()) {
    Result<int> n = Atoi(repl->ReplaceAll(statusOverride.String(), ""));
    if (!n) return done(StatusError(500, n.error()));
    statusCode = *n;
  }

  PresentFields& have = p.have;
  // Taken before any field is added, so each field set below must also set its flag:
  // ServeContentNow is handed these flags as the record of what the header holds.
  have = FindPresentFields(h);
  h.Reserve(h.Len() + 8);  // the fields added here and in ServeContentNow, without regrowing
  // Added for the uncompressed file too, as another client may get a sidecar under the same URL.
  h.AddCanonical("Vary", "Accept-Encoding");
  if (!encoding.empty()) {
    h.Set("Content-Encoding", encoding);
    have.content_encoding = true;
    // A range answer is shorter than the file, so with a Range header the length is left to the
    // code that sends the content.
    if (!r.header.Has("Range")) {
      h.Set("Content-Length", std::to_string(file.Info().size));
      have.content_length = true;
    }
  }
  if (!etag.empty()) {
    if (have.etag) {
      h.Set("Etag", etag);
    } else {
      h.AddCanonical("Etag", std::move(etag));
      have.etag = true;
    }
  }

  if (!have.content_type) {
    std::string_view ext;
    // The dot must belong to the last element: in "/srv/v1.2/readme" a slash follows it, so there
    // is no extension. `filename` lacks the sidecar's suffix, so a compressed "a.js" still gets
    // the type of ".js".
    if (size_t dot = filename.rfind('.'); dot != std::string::npos &&
                                          filename.find_first_of("/\\", dot) == std::string::npos) {
      ext = std::string_view(filename).substr(dot);
    }
    // empty: no type, and none guessed
    h.AddCanonical("Content-Type", std::string(TypeByExtension(ext)));
    have.content_type = true;
  }

  // An error page answers with the error's status and its whole body: the
  // client's conditions and ranges were about some other resource.
  p.plain = chainErr != nullptr;
  // The time is that of the plain file even when a sidecar is sent.
  p.modtime = info->mod_time;
  return Step::kContent;
}

Task<orvak::Error> FileServer::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  return runtime_.ServeHTTP(w, r, next);
}

Task<orvak::Error> FileServer::Runtime::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) const {
  // All that needs no waiting happens in prepare, whose locals stay out of
  // this frame: a small frame is recycled instead of allocated.
  Prepared p;
  switch (prepare(w, r, p)) {
    case Step::kDone:
      co_return std::move(p.err);
    case Step::kNotFound:
      co_return co_await notFound(w, r, next);
    case Step::kContent:
      break;
    case Step::kBrowse:
      co_return co_await serveBrowse(*p.browseFs, std::move(p.browseRoot), std::move(p.browseDir), w, r, next);
  }
  statusOverrideResponseWriter sw(w, p.statusCode);
  // Zero means that no status is forced, and the writer is used directly. The wrapper lives in
  // this frame, so it lasts until the body is out.
  http::ResponseWriter& out = p.statusCode > 0 ? static_cast<http::ResponseWriter&>(sw) : w;
  ContentRest& rest = p.rest;
  // Sends the status and header, and leaves in `rest` which part of the body is still to go.
  ServeContentNow(out, r, p.modtime, p.file, p.plain, p.have, rest);
  // The status is out by now: a failure mid-body is the client's loss, not
  // something error handling could answer.
  if (rest.kind == ContentRest::kBody) {
    // A whole body or one range, sent from here without a coroutine between.
    if (const int fd = p.file.SendFileFd(rest.length); fd >= 0) {
      const orvak::Error sent = co_await out.SendFile(fd, rest.start, rest.length);
      // Not supported has to mean that nothing was sent yet, because the copy below starts again
      // at rest.start. After any other outcome, success or failure, the body is finished with.
      if (!sent.Is(http::kNotSupported)) co_return orvak::Error();
      p.file.NoSendFile();
    }
    const orvak::Error copied = co_await p.file.WriteRange(out, rest.start, rest.length);
    (void)copied;
  } else if (rest.kind == ContentRest::kText) {
    const orvak::Error written = co_await out.Write(rest.text);
    (void)written;
  } else if (rest.kind != ContentRest::kNothing) {
    const orvak::Error finished = co_await FinishContent(out, p.file, rest);
    (void)finished;
  }
  co_return orvak::Error();
}

void Register() {
  RegisterModule<MatchFile>();
  RegisterModuleAndDirectives();
}

}  // namespace orvak::modules::orvakhttp::fileserver
