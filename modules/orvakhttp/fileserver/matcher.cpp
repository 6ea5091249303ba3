#include "modules/orvakhttp/fileserver/matcher.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "modules/orvakhttp/fileserver/content.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/pathstats.h"
#include "modules/orvakhttp/vars.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvakhttp::fileserver {

using orvakconfig::orvakfile::Dispenser;

namespace {

constexpr char kSep = '/';

// Lexical cleaning without a trailing slash ("" gives ".").
std::string CleanNoTrailing(std::string_view p) {
  std::string out = CleanPath(p, true);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Placeholder values always use "/".
std::string ToSlash(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool KnownPolicy(std::string_view p) {
  return p.empty() || p == tryPolicyFirstExist || p == tryPolicyFirstExistFallback || p == tryPolicyLargestSize ||
         p == tryPolicySmallestSize || p == tryPolicyMostRecentlyMod;
}

// Stats through the request's record of paths, so that a path (of one file
// system) costs one stat per request however many routes ask about it.
class pathStater {
 public:
  pathStater(const fs::FS& fsys, PathStats* memo) : fsys_(fsys), memo_(memo) {}

  std::optional<fs::FileInfo> stat(std::string_view path) {
    if (!memo_) {
      Result<fs::FileInfo> info = StatName(fsys_, std::string(path));
      if (!info) return std::nullopt;
      return std::move(*info);
    }
    if (const PathStat* known = memo_->Find(&fsys_, path)) {
      if (!known->exists) return std::nullopt;
      return fs::FileInfo{std::string(fs::BaseName(path)), known->size, known->mode, known->mod_time};
    }
    // The record's entry holds the name for the stat too.
    PathStat& s = memo_->Next(&fsys_, path);
    Result<fs::FileInfo> info = StatName(fsys_, s.path);
    if (!info) return std::nullopt;
    s.exists = true;
    s.size = info->size;
    s.mode = info->mode;
    s.mod_time = info->mod_time;
    return std::move(*info);
  }

  // Whether `path` may exist as far as its parent tells: a parent below
  // `root` that is missing or no directory rules it out. The parent is
  // asked first only where a record is kept: a request that asks about
  // "{path}/index.php" mostly asks about "{path}" next, and a file there
  // then costs one stat in all.
  bool parentAllows(const std::string& path, const std::string& root) {
    if (!memo_ || path.ends_with(kSep)) return true;
    const size_t slash = path.rfind(kSep);
    if (slash == std::string::npos || slash <= root.size()) return true;
    if (!std::string_view(path).starts_with(root) || (root != "/" && path[root.size()] != kSep)) return true;
    std::optional<fs::FileInfo> parent = stat(std::string_view(path).substr(0, slash));
    return parent && parent->IsDir();
  }

 private:
  const fs::FS& fsys_;
  PathStats* memo_;
};

// The existence test of the first_exist policies: a name ending in the
// separator must be a directory, any other name must not be one.
std::optional<fs::FileInfo> strictFileExists(pathStater& st, const std::string& path, const std::string& root) {
  if (!st.parentAllows(path, root)) return std::nullopt;
  std::optional<fs::FileInfo> info = st.stat(path);
  if (!info) return std::nullopt;
  if (path.ends_with(kSep)) {
    if (!info->IsDir()) return std::nullopt;
  } else if (info->IsDir()) {
    return std::nullopt;
  }
  return info;
}

// The plain existence test of the other policies: a trailing separator
// does not matter.
std::optional<fs::FileInfo> plainStat(pathStater& st, const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == kSep) p.remove_suffix(1);
  return st.stat(p);
}

}  // namespace

int64_t indexFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return -1;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (matchers_internal::EqualFold(haystack.substr(i, needle.size()), needle)) return static_cast<int64_t>(i);
  }
  return -1;
}

orvak::Error parseErrorCode(std::string_view entry) {
  if (entry.size() < 2 || entry.front() != '=') return {};
  const std::string_view digits = entry.substr(1);
  Result<int> code = Atoi(digits);
  if (!code || *code < 100 || *code > 999) return {};
  return StatusError(*code, orvak::Error::New(std::string(digits)));
}

const json::Record<MatchFile>& MatchFile::JsonFields() {
  static const json::Record<MatchFile> r{
      json::Field("fs", &MatchFile::FileSystem, json::kOmitEmpty),
      json::Field("root", &MatchFile::Root, json::kOmitEmpty),
      json::Field("try_files", &MatchFile::TryFiles, json::kOmitEmpty),
      json::Field("try_policy", &MatchFile::TryPolicy, json::kOmitEmpty),
      json::Field("split_path", &MatchFile::SplitPath, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo MatchFile::OrvakModule() const {
  return {"http.matchers.file", [] { return std::make_unique<MatchFile>(); }};
}

void MatchFile::MarshalJSON(json::Writer& w) const { json::detail::EncodeRecord(w, this, JsonFields()); }

orvak::Error MatchFile::Provision(Context& ctx) {
  Runtime rt;
  rt.logger = ctx.Logger(this);
  rt.fsmap = ProvisionFileSystems(ctx, rt.ownFsmap);
  rt.siteRoot = Root.empty() ? "{http.vars.root}" : Root;
  rt.fsName = FileSystem.empty() ? "{http.vars.fs}" : FileSystem;
  rt.candidates = TryFiles.empty() ? std::vector<std::string>{"{http.request.uri.path}"} : TryFiles;
  rt.policy = TryPolicy;
  rt.splitDelims = SplitPath;
  runtime_ = std::move(rt);
  return {};
}

orvak::Error MatchFile::Validate() {
  if (!KnownPolicy(TryPolicy)) return Errorf("unknown try policy {}", TryPolicy);
  return {};
}

Result<bool> MatchFile::MatchWithError(const http::Request& r) const { return runtime_.selectFile(r); }

bool MatchFile::Match(const http::Request& r) const {
  Result<bool> m = runtime_.selectFile(r);
  if (!m) {
    SetVar(r.ctx, "matchers.error", m.error());
    return false;
  }
  return *m;
}

std::pair<std::string, std::string> MatchFile::firstSplit(std::string_view path) const {
  auto [before, after] = firstSplit(path, SplitPath);
  return {std::string(before), std::string(after)};
}

std::pair<std::string_view, std::string_view> MatchFile::firstSplit(std::string_view path,
                                                                    const std::vector<std::string>& delims) {
  for (const std::string& split : delims) {
    const int64_t idx = indexFold(path, split);
    if (idx < 0) continue;
    const size_t end = static_cast<size_t>(idx) + split.size();
    if (end == path.size() || path[end] == '/') return {path.substr(0, end), path.substr(end)};
  }
  return {path, std::string_view()};
}

void MatchFile::Runtime::candidate(const Replacer& repl, std::string_view root, const std::string& entry,
                                   matchCandidate& c) const {
  Result<std::string> expanded =
      repl.ReplaceFunc(entry, [](std::string_view, const ReplacerValue& v) -> Result<ReplacerValue> { return v; });
  std::string_view suffix = entry;
  if (!expanded) {
    logger.Error("evaluating placeholders", {ErrorField(expanded.error())});
  } else {
    suffix = *expanded;
  }
  std::string cleanedStorage;
  std::string_view cleaned = suffix;
  if (!IsCleanSlashPath(suffix)) {
    cleanedStorage = CleanNoTrailing(suffix);
    cleaned = cleanedStorage;
  }
  auto [before, after] = firstSplit(cleaned, splitDelims);
  // The join cleans `before` as a rooted path first: ".." never climbs
  // above the root, whatever the entry held.
  if (entry.ends_with('/')) {
    SanitizedPathJoinInto(c.fullpath, root, std::string(before) + '/');
  } else {
    SanitizedPathJoinInto(c.fullpath, root, before);
  }
  c.relativeFrom = std::string_view(c.fullpath).starts_with(root) ? root.size() : 0;
  c.splitRemainder.assign(after);
}

Result<bool> MatchFile::Runtime::selectFile(const http::Request& r) const {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) return Fail(Errorf("no replacer in the request context"));
  std::string root = repl->ReplaceAll(siteRoot, ".");
  if (!IsCleanSlashPath(root)) root = CleanNoTrailing(root);
  const std::string fs_name = repl->ReplaceAll(fsName, "");
  auto [fsys_ptr, ok] = fsmap ? fsmap->Get(fs_name) : std::pair<std::shared_ptr<const fs::FS>, bool>{};
  if (!ok || !fsys_ptr) {
    logger.Error("use of unregistered filesystem", {String("fs", fs_name)});
    return false;
  }
  pathStater st(*fsys_ptr, PathStatsOf(r));

  // The pick's own strings become the placeholders' values.
  auto setPlaceholders = [&](matchCandidate& c, bool isDir) {
    repl->Set("http.matchers.file.relative", ToSlash(std::string(c.relative())));
    repl->Set("http.matchers.file.absolute", ToSlash(std::move(c.fullpath)));
    repl->Set("http.matchers.file.remainder", ToSlash(std::move(c.splitRemainder)));
    repl->Set("http.matchers.file.type", isDir ? "directory" : "file");
  };

  matchCandidate c;
  if (policy.empty() || policy == tryPolicyFirstExist || policy == tryPolicyFirstExistFallback) {
    const bool fallback = policy == tryPolicyFirstExistFallback;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const std::string& entry = candidates[i];
      if (orvak::Error err = parseErrorCode(entry)) return Fail(err);
      candidate(*repl, root, entry, c);
      if (fallback && i + 1 == candidates.size()) {
        setPlaceholders(c, false);
        return true;
      }
      if (std::optional<fs::FileInfo> info = strictFileExists(st, c.fullpath, root)) {
        setPlaceholders(c, info->IsDir());
        return true;
      }
    }
    return false;
  }

  std::optional<matchCandidate> chosen;
  fs::FileInfo chosenInfo;
  if (policy == tryPolicyLargestSize) {
    int64_t largest = 0;
    for (const std::string& entry : candidates) {
      candidate(*repl, root, entry, c);
      std::optional<fs::FileInfo> info = plainStat(st, c.fullpath);
      if (info && info->size > largest) {
        largest = info->size;
        chosen = std::move(c);
        chosenInfo = std::move(*info);
      }
    }
  } else if (policy == tryPolicySmallestSize || policy == tryPolicyMostRecentlyMod) {
    const bool bySize = policy == tryPolicySmallestSize;
    for (const std::string& entry : candidates) {
      candidate(*repl, root, entry, c);
      std::optional<fs::FileInfo> info = plainStat(st, c.fullpath);
      if (!info) continue;
      const bool better = !chosen || (bySize ? info->size < chosenInfo.size : info->mod_time > chosenInfo.mod_time);
      if (better) {
        chosen = std::move(c);
        chosenInfo = std::move(*info);
      }
    }
  }
  if (!chosen) return false;
  setPlaceholders(*chosen, chosenInfo.IsDir());
  return true;
}

orvak::Error MatchFile::UnmarshalOrvakfile(Dispenser& d) {
  // Within a named matcher the matcher name comes around once per line.
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    TryFiles.insert(TryFiles.end(), args.begin(), args.end());
    for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
      const std::string name = d.Val();
      if (name == "root") {
        if (!d.NextArg()) return d.ArgErr();
        Root = d.Val();
      } else if (name == "try_files") {
        std::vector<std::string> more = d.RemainingArgs();
        TryFiles.insert(TryFiles.end(), more.begin(), more.end());
        if (TryFiles.empty()) return d.ArgErr();
      } else if (name == "try_policy") {
        if (!d.NextArg()) return d.ArgErr();
        TryPolicy = d.Val();
      } else if (name == "split_path") {
        std::vector<std::string> delims = d.RemainingArgs();
        if (delims.empty()) return d.ArgErr();
        SplitPath = std::move(delims);
      } else {
        return d.Errf("unrecognized subdirective: {}", name);
      }
    }
  }
  return {};
}

// ---- the expression function ----

bool isCELTryFilesLiteral(const cel::Expr& e) {
  if (e.kind != cel::Expr::kMap) return false;
  for (const auto& en : e.entries) {
    if (!en.key || !isCELStringLiteral(*en.key) || !en.value) return false;
    const std::string& key = en.key->constant.AsString();
    if (key == "try_files" || key == "split_path") {
      if (!isCELStringListLiteral(*en.value)) return false;
    } else if (key == "try_policy" || key == "root") {
      if (!isCELStringExpr(*en.value)) return false;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

using Expanded = std::expected<cel::ExprPtr, cel::MacroError>;

// A map literal built through the helper, so that its nodes get IDs and
// positions like any other node of the expansion.
cel::ExprPtr NewMap(cel::MacroHelper& h, std::vector<std::pair<std::string, cel::ExprPtr>> entries) {
  cel::ExprPtr m = h.NewList({});
  m->kind = cel::Expr::kMap;
  for (auto& [key, value] : entries) {
    cel::Expr::Entry en;
    en.key = h.NewConst(cel::Value::String(key));
    en.id = h.NewConst(cel::Value::Null())->id;
    en.value = std::move(value);
    m->entries.push_back(std::move(en));
  }
  return m;
}

Expanded celFileMatcherMacroExpander(cel::MacroHelper& h, cel::ExprPtr, std::vector<cel::ExprPtr>& args) {
  auto call = [&](cel::ExprPtr map) { return h.NewCall("file", {h.NewIdent("req"), std::move(map)}); };
  if (args.empty()) return call(NewMap(h, {}));
  if (args.size() == 1) {
    const cel::ExprPtr& a = args[0];
    if (isCELStringLiteral(*a) || isCELOrvakPlaceholderCall(*a)) return call(NewMap(h, {{"try_files", h.NewList({a})}}));
    if (isCELTryFilesLiteral(*a)) return call(a);
    return std::unexpected(cel::MacroError{"matcher requires either a map or string literal argument", a});
  }
  for (const cel::ExprPtr& a : args) {
    if (!isCELStringLiteral(*a) && !isCELOrvakPlaceholderCall(*a)) {
      return std::unexpected(cel::MacroError{"matcher only supports repeated string literal arguments", a});
    }
  }
  return call(NewMap(h, {{"try_files", h.NewList(args)}}));
}

}  // namespace

Result<matcherCELLibrary> MatchFile::CELLibrary(Context& ctx) const {
  // The program holding this factory belongs to the configuration.
  WeakContext weak(ctx);
  CELMatcherWithErrorFactory factory =
      [weak](const cel::Value& data) -> Result<std::shared_ptr<const RequestMatcherWithError>> {
    Result<std::map<std::string, std::vector<std::string>>> values = CELValueToMapStrList(data);
    if (!values) return Fail(values.error());
    auto m = std::make_shared<MatchFile>();
    auto first = [&](const char* key, std::string& out) {
      auto it = values->find(key);
      if (it != values->end() && !it->second.empty()) out = it->second.front();
    };
    first("root", m->Root);
    first("fs", m->FileSystem);
    first("try_policy", m->TryPolicy);
    if (auto it = values->find("try_files"); it != values->end()) m->TryFiles = it->second;
    if (auto it = values->find("split_path"); it != values->end()) m->SplitPath = it->second;
    // An unknown policy is not refused here: such a matcher matches nothing.
    Context c = weak.Lock();
    orvak::Error err = m->Provision(c);
    if (err) return Fail(err);
    return std::shared_ptr<const RequestMatcherWithError>(std::move(m));
  };
  const std::string fn = "file_request_map";
  cel::FunctionImpl runtime = CELMatcherRuntimeFunction(fn, factory);
  auto overload = [fn, runtime] {
    return cel::GlobalOverload(fn, {cel::ObjectType("http.Request"), cel::MapType(cel::StringType(), cel::DynType())},
                               cel::BoolType(), runtime);
  };
  std::vector<cel::EnvOption> env{
      [](cel::Env& e) -> orvak::Error {
        e.AddMacro(cel::GlobalVarArgMacro("file", celFileMatcherMacroExpander));
        return {};
      },
      [overload](cel::Env& e) -> orvak::Error { return e.AddFunction(cel::FunctionDecl{"file", {overload()}}); },
      [overload, fn](cel::Env& e) -> orvak::Error { return e.AddFunction(cel::FunctionDecl{fn, {overload()}}); },
  };
  cel::Decorator dec = CELMatcherDecorator(fn, factory);
  std::vector<cel::ProgramOption> prg{[dec](cel::PlanOptions& o) { o.decorators.push_back(dec); }};
  return NewMatcherCELLibrary(std::move(env), std::move(prg));
}

}  // namespace orvak::modules::orvakhttp::fileserver
