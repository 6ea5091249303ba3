// The Orvakfile directives of the file server: file_server, and try_files,
// which rewrites to the first candidate file that exists.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/modules.h"
#include "modules/orvakhttp/encode/encode.h"
#include "modules/orvakhttp/fileserver/fileserver.h"
#include "modules/orvakhttp/fileserver/matcher.h"
#include "modules/orvakhttp/rewrite/rewrite.h"
#include "modules/orvakhttp/routes.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/orvakfile/dispenser.h"

namespace orvak::modules::orvakhttp::fileserver {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using orvakconfig::orvakfile::Dispenser;


// Lexical cleaning of a file name: repeated separators, "." and ".."
// resolved as far as the name allows; "." for an empty result.
std::string cleanFilePath(std::string_view name) {
  const bool rooted = name.starts_with('/');
  std::vector<std::string_view> parts;
  size_t leadingUp = 0;  // ".." that a relative name cannot resolve
  while (!name.empty()) {
    const size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    // Without a further slash the rest becomes empty, which ends the loop after this part.
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." removes the part before it. With no part left, a rooted name drops the ".." because
    // "/" has no parent, while a relative name must keep it: "a/../../b" becomes "../b".
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++leadingUp;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < leadingUp; ++i) out += i ? "/.." : "..";
  for (std::string_view part : parts) {
    // The root slash already separates the first part; after a leading ".." or another part the
    // separator is still needed.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "." : out;
}

// file_server [<matcher>] [browse] { ... }
Result<std::shared_ptr<Module>> parseOrvakfile(hc::Helper h) {
  auto fsrv = std::make_shared<FileServer>();
  if (orvak::Error err = fsrv->UnmarshalOrvakfile(h.D())) return Fail(err);
  // Must follow the parsing: a hide subdirective replaces the whole list, so configuration files
  // added earlier would be lost.
  if (orvak::Error err = fsrv->FinalizeUnmarshalOrvakfile(h)) return Fail(err);
  return fsrv;
}

bool knownTryPolicy(std::string_view p) {
  return p == tryPolicyFirstExist || p == tryPolicyFirstExistFallback || p == tryPolicyLargestSize ||
         p == tryPolicySmallestSize || p == tryPolicyMostRecentlyMod;
}

// try_files <files...> { policy <policy> }
Result<std::vector<hc::ConfigValue>> parseTryFiles(hc::Helper h) {
  if (!h.Next()) return Fail(h.ArgErr());
  const std::vector<std::string> tryFiles = h.RemainingArgs();
  if (tryFiles.empty()) return Fail(h.ArgErr());

  // Stays empty when no policy is given, and doubles as the mark that one was already seen.
  std::string tryPolicy;
  for (int64_t nesting = 0; h.NextBlock(nesting);) {
    if (h.Val() != "policy") continue;
    if (!tryPolicy.empty()) return Fail(h.Err("try policy already configured"));
    if (!h.NextArg()) return Fail(h.ArgErr());
    if (!knownTryPolicy(h.Val())) return Fail(h.Errf("unrecognized try policy: {}", h.Val()));
    tryPolicy = h.Val();
  }

  std::vector<hc::ConfigValue> result;
  // Appends the routes for one group of candidates: a file matcher over them, and a rewrite to the
  // name that the matcher leaves in its placeholder. The suffix is either empty or starts with
  // "?", so it can be appended as it is.
  auto makeRoute = [&](std::vector<std::string> files, std::string_view querySuffix) {
    MatchFile matcher;
    matcher.TryFiles = std::move(files);
    matcher.TryPolicy = tryPolicy;
    Result<std::string> enc = hc::MarshalModule(matcher);
    json::ModuleMap matcherSet{{"file", json::RawMessage{enc ? std::move(*enc) : std::string()}}};
    auto rw = std::make_shared<rewrite::Rewrite>();
    rw->URI = "{http.matchers.file.relative}" + std::string(querySuffix);
    for (hc::ConfigValue& v : h.NewRoute(matcherSet, rw)) result.push_back(std::move(v));
  };

  // A candidate with a query gets a route of its own, which keeps its query
  // on the rewrite; the candidates between those share one route.
  std::vector<std::string> pending;
  // Routes are added in the order of the candidates. For "a.html b.php?x=1 c.html" this makes
  // three: one for a.html, one for b.php that rewrites with "?x=1", and one for c.html.
  for (const std::string& item : tryFiles) {
    const size_t q = item.find('?');
    if (q == std::string::npos) {
      pending.push_back(item);
      continue;
    }
    if (!pending.empty()) {
      makeRoute(std::move(pending), "");
      // A moved-from vector has unspecified contents, so it is cleared before it collects the next
      // group.
      pending.clear();
    }
    // The matcher gets the name without its query, as it looks for a file; the suffix keeps the
    // "?".
    makeRoute({item.substr(0, q)}, std::string_view(item).substr(q));
  }
  // The candidates after the last one with a query, or the whole list when none has one.
  if (!pending.empty()) makeRoute(std::move(pending), "");

  h.GroupRoutes(result);
  return result;
}

}  // namespace

// Reads one directive and its block into the public members. It stops at the first error and
// leaves in place what was read until then. A repeated root, hide, index, status or
// etag_file_extensions replaces the earlier value, while a repeated fs or browse is an error.
orvak::Error FileServer::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the directive name
  const std::vector<std::string> args = d.RemainingArgs();
  if (!args.empty()) {
    // The only argument allowed on the directive line is "browse". It turns listings on with
    // default options, so a browse subdirective in the block is then refused as a duplicate.
    if (args.size() != 1 || args[0] != "browse") return d.ArgErr();
    Browse = std::make_shared<fileserver::Browse>();
  }

  // The nesting level is read once, before entering the block, and stays the reference for each
  // step of the loop.
  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "fs") {
      if (!d.NextArg()) return d.ArgErr();
      if (!FileSystem.empty()) return d.Err("file system already specified");
      FileSystem = d.Val();
    } else if (sub == "root") {
      if (!d.NextArg()) return d.ArgErr();
      Root = d.Val();
    } else if (sub == "hide") {
      std::vector<std::string> hide = d.RemainingArgs();
      if (hide.empty()) return d.ArgErr();
      Hide = std::move(hide);
    } else if (sub == "index") {
      std::vector<std::string> names = d.RemainingArgs();
      if (names.empty()) return d.ArgErr();
      IndexNames = std::move(names);
    } else if (sub == "browse") {
      if (Browse) return d.Err("browsing is already configured");
      Browse = std::make_shared<fileserver::Browse>();
      if (d.NextArg()) Browse->TemplateFile = d.Val();
      // The browse options form a block of their own, so this loop needs its own starting level
      // rather than the outer one.
      for (const int64_t inner = d.Nesting(); d.NextBlock(inner);) {
        const std::string opt = d.Val();
        if (opt == "sort") {
          // Names and directions share one list and are kept in the order written; a single
          // unknown word fails the directive.
          for (const std::string& word : d.RemainingArgs()) {
            if (word != kSortByName && word != kSortByNameDirFirst && word != kSortBySize && word != kSortByTime &&
                word != kSortOrderAsc && word != kSortOrderDesc) {
              return d.Errf("unknown sort option '{}'", word);
            }
            Browse->SortOptions.push_back(word);
          }
        } else if (opt == "reveal_symlinks") {
          if (Browse->RevealSymlinks) return d.Err("Symlinks path reveal is already enabled");
          Browse->RevealSymlinks = true;
        } else if (opt == "file_limit") {
          std::vector<std::string> n = d.RemainingArgs();
          int64_t limit = 0;
          // Exactly one word is accepted, and the number must use all of it: "100" passes, "10x"
          // stops at the x and fails, and a value beyond 64 bits fails through ec.
          bool ok = n.size() == 1 && !n[0].empty();
          if (ok) {
            auto [p, ec] = std::from_chars(n[0].data(), n[0].data() + n[0].size(), limit);
            ok = ec == std::errc() && p == n[0].data() + n[0].size();
          }
          if (!ok) return d.Err("file_limit should have an integer value");
          if (Browse->FileLimit != 0) return d.Err("file_limit is already enabled");
          Browse->FileLimit = limit;
        } else {
          return d.Errf("unknown subdirective '{}'", opt);
        }
      }
    } else if (sub == "precompressed") {
      std::vector<std::string> order = d.RemainingArgs();
      // Without arguments these three names are used, in this order of preference.
      if (order.empty()) order = {"br", "zstd", "gzip"};
      for (const std::string& name : order) {
        const std::string id = "http.precompressed." + name;
        Result<ModuleInfo> info = GetModule(id);
        if (!info) return d.Errf("getting module named '{}': {}", id, info.error());
        // The instance lives only for this round: it proves that the module is a precompressor and
        // supplies the JSON of its default configuration, which is what the server keeps.
        const std::unique_ptr<Module> inst = info->New();
        const Module& m = *inst;
        if (!dynamic_cast<const encode::Precompressed*>(&m)) {
          // Through a reference to a polymorphic type, typeid names the module's actual class, not
          // the Module base.
          return d.Errf("module {} is not a precompressor; is {}", id, TypeLiteral(typeid(m)));
        }
        Result<std::string> enc = hc::MarshalModule(m);
        if (!enc) return d.WrapErr(enc.error());
        PrecompressedRaw[name] = json::RawMessage{std::move(*enc)};
      }
      // Assigned only after each name has passed, since the loop still reads the list.
      PrecompressedOrder = std::move(order);
    } else if (sub == "status") {
      if (!d.NextArg()) return d.ArgErr();
      // Stored as text and not checked here, so a value that is not a number passes this point.
      StatusCode = WeakString(d.Val());
    } else if (sub == "disable_canonical_uris") {
      if (d.NextArg()) return d.ArgErr();
      CanonicalURIs = false;
    } else if (sub == "pass_thru") {
      if (d.NextArg()) return d.ArgErr();
      PassThru = true;
    } else if (sub == "etag_file_extensions") {
      std::vector<std::string> exts = d.RemainingArgs();
      if (exts.empty()) return d.ArgErr();
      EtagFileExtensions = std::move(exts);
    } else {
      return d.Errf("unknown subdirective '{}'", sub);
    }
  }
  return {};
}

orvak::Error FileServer::FinalizeUnmarshalOrvakfile(const orvakconfig::httporvakfile::Helper& h) {
  // The site's own configuration files are never served, wherever they lie.
  HideSiteConfigFiles(h, Hide);
  return {};
}

// Appends each configuration file to the hide list unless an existing entry covers it. Entries
// added in earlier rounds count as well, because the check reads the growing list.
void HideSiteConfigFiles(const orvakconfig::httporvakfile::Helper& h, std::vector<std::string>& hide) {
  for (const std::string& file : h.Orvakfiles()) {
    if (file.empty()) continue;
    std::string name = cleanFilePath(file);
    // The check uses the cleaned name before any "./" is added, so a plain "Orvakfile" pattern
    // from the user is recognized and no second entry appears.
    if (fileHidden(name, hide)) continue;
    // A bare name is tied to the working directory: "sites/../Orvakfile" cleans to "Orvakfile" and
    // is stored as "./Orvakfile".
    if (name.find('/') == std::string::npos) name = "./" + name;
    hide.push_back(std::move(name));
  }
}

// Both parsers are local to this source file, so this registration is the only way for the
// directives to reach them; it has to run before a configuration that uses them is parsed.
void RegisterModuleAndDirectives() {
  hc::RegisterHandlerModule<FileServer>("file_server", parseOrvakfile);
  hc::RegisterDirective("try_files", parseTryFiles);
}

}  // namespace orvak::modules::orvakhttp::fileserver
