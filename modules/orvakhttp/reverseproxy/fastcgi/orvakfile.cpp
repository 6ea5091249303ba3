// The Orvakfile side of the FastCGI transport: the block of
// `transport fastcgi`, and the php_fastcgi directive, which expands into a
// trailing-slash redirect, a rewrite to an existing file or the index
// script, and a reverse proxy through this transport for script paths.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "modules/orvakhttp/fileserver/matcher.h"
#include "modules/orvakhttp/reverseproxy/fastcgi/fastcgi.h"
#include "modules/orvakhttp/rewrite/rewrite.h"
#include "modules/orvakhttp/staticresp.h"
#include "modules/orvakhttp/subroute.h"
#include "orvakconfig/configadapters.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using orvakconfig::orvakfile::Dispenser;

namespace {

// The one duration argument of the subdirective `d` stands on.
orvak::Error timeoutValue(Dispenser& d, Duration& out) {
  if (!d.NextArg()) return d.ArgErr();
  Result<std::chrono::nanoseconds> v = ParseDuration(d.Val());
  if (!v) return d.Errf("bad timeout value {}: {}", d.Val(), v.error());
  out = Duration(*v);
  return {};
}

bool isTimeout(std::string_view sub) {
  return sub == "dial_timeout" || sub == "read_timeout" || sub == "write_timeout";
}

Duration& timeoutField(Transport& t, std::string_view sub) {
  if (sub == "dial_timeout") return t.DialTimeout;
  if (sub == "read_timeout") return t.ReadTimeout;
  return t.WriteTimeout;
}

json::RawMessage matcherJSON(const fileserver::MatchFile& m, const hc::Helper& h) {
  Result<std::string> enc = hc::MarshalModule(m);
  if (!enc) {
    if (h.warnings) h.warnings->push_back(orvakconfig::Warning{.Message = enc.error().message()});
    return {};
  }
  return json::RawMessage{std::move(*enc)};
}

}  // namespace

orvak::Error Transport::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the module name
  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "root") {
      if (!d.NextArg()) return d.ArgErr();
      Root = d.Val();
    } else if (sub == "split") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      SplitPath = std::move(args);
    } else if (sub == "env") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 2) return d.ArgErr();
      EnvVars[args[0]] = args[1];
    } else if (sub == "resolve_root_symlink") {
      if (d.NextArg()) return d.ArgErr();
      ResolveRootSymlink = true;
    } else if (isTimeout(sub)) {
      if (orvak::Error err = timeoutValue(d, timeoutField(*this, sub))) return err;
    } else if (sub == "capture_stderr") {
      if (d.NextArg()) return d.ArgErr();
      CaptureStderr = true;
    } else {
      return d.Errf("unrecognized subdirective {}", sub);
    }
  }
  return {};
}

Result<std::vector<hc::ConfigValue>> parsePHPFastCGI(hc::Helper h) {
  if (!h.Next()) return Fail(h.ArgErr());

  Transport fcgiTransport;
  std::vector<std::string> splitList{".php"};
  std::string indexFile = "index.php";
  std::optional<std::vector<std::string>> tryFiles;

  Result<std::optional<json::ModuleMap>> userMatcherSet = h.ExtractMatcherSet();
  if (!userMatcherSet) return Fail(userMatcherSet.error());

  // Take out the lines that are ours; the rest is the proxy's. Only a
  // line's first token names a subdirective: an argument of a proxy line
  // that happens to read "split" or "root" stays the proxy's.
  Dispenser d(h.D().tokens());
  while (d.Next()) {
    int64_t prevLine = d.Line();
    std::string prevFile = d.File();
    while (d.NextBlock(0)) {
      const bool lineStart = d.Line() != prevLine || d.File() != prevFile;
      prevLine = d.Line();
      prevFile = d.File();
      if (d.Nesting() != 1 || !lineStart) continue;
      const std::string sub = d.Val();
      int consumed = 0;
      if (sub == "root") {
        if (!d.NextArg()) return Fail(d.ArgErr());
        fcgiTransport.Root = d.Val();
        consumed = 2;
      } else if (sub == "split") {
        std::vector<std::string> args = d.RemainingArgs();
        if (args.empty()) return Fail(d.ArgErr());
        consumed = static_cast<int>(args.size()) + 1;
        splitList = std::move(args);
      } else if (sub == "env") {
        std::vector<std::string> args = d.RemainingArgs();
        if (args.size() != 2) return Fail(d.ArgErr());
        fcgiTransport.EnvVars[args[0]] = args[1];
        consumed = 3;
      } else if (sub == "index") {
        std::vector<std::string> args = d.RemainingArgs();
        if (args.size() != 1) return Fail(d.ArgErr());
        indexFile = args[0];
        consumed = 2;
      } else if (sub == "try_files") {
        std::vector<std::string> args = d.RemainingArgs();
        if (args.empty()) return Fail(d.ArgErr());
        consumed = static_cast<int>(args.size()) + 1;
        tryFiles = std::move(args);
      } else if (sub == "resolve_root_symlink" || sub == "capture_stderr") {
        consumed = static_cast<int>(d.RemainingArgs().size()) + 1;
        (sub == "capture_stderr" ? fcgiTransport.CaptureStderr : fcgiTransport.ResolveRootSymlink) = true;
      } else if (isTimeout(sub)) {
        if (orvak::Error err = timeoutValue(d, timeoutField(fcgiTransport, sub))) return Fail(err);
        consumed = 2;
      } else {
        continue;
      }
      prevLine = d.Line();
      prevFile = d.File();
      d.DeleteN(consumed);
    }
  }
  d.Reset();

  fcgiTransport.SplitPath = splitList;

  std::vector<Route> routes;
  if (indexFile != "off") {
    const std::string indexPath = "{http.request.uri.path}/" + indexFile;
    std::string tryPolicy;
    bool redirect = false;
    std::vector<std::string> files;
    if (!tryFiles) {
      files = {"{http.request.uri.path}", indexPath, indexFile};
      tryPolicy = "first_exist_fallback";
      redirect = true;
    } else {
      files = *tryFiles;
      if (files.back().ends_with(".php")) tryPolicy = "first_exist_fallback";
      redirect = std::find(files.begin(), files.end(), indexPath) != files.end();
    }

    if (redirect) {
      fileserver::MatchFile dirIndex;
      dirIndex.TryFiles = {indexPath};
      StaticResponse redir;
      redir.status_code = WeakString("308");
      redir.headers["Location"] = {"{http.request.orig_uri.path}/{http.request.orig_uri.prefixed_query}"};
      Route route;
      route.match.push_back(json::ModuleMap{
          {"file", matcherJSON(dirIndex, h)},
          {"not", json::RawMessage{R"([{"path":["*/"]}])"}},
      });
      route.handle.push_back(hc::ModuleObject(redir, "handler", h.warnings));
      routes.push_back(std::move(route));
    }

    fileserver::MatchFile existing;
    existing.TryFiles = std::move(files);
    existing.TryPolicy = tryPolicy;
    existing.SplitPath = splitList;
    rewrite::Rewrite rw;
    rw.URI = "{http.matchers.file.relative}";
    Route route;
    route.match.push_back(json::ModuleMap{{"file", matcherJSON(existing, h)}});
    route.handle.push_back(hc::ModuleObject(rw, "handler", h.warnings));
    routes.push_back(std::move(route));
  }

  std::vector<std::string> scriptPatterns;
  for (const std::string& s : splitList) scriptPatterns.push_back("*" + s);
  auto rp = std::make_shared<Handler>();
  rp->TransportRaw = orvakconfig::JSONModuleObject(fcgiTransport, "protocol", "fastcgi", h.warnings);
  // The proxy's own parser reads the rest, upstreams and all, from the
  // directive name on.
  if (orvak::Error err = rp->UnmarshalOrvakfile(d)) return Fail(err);
  if (orvak::Error err = rp->FinalizeUnmarshalOrvakfile(h)) return Fail(err);
  Route proxy;
  proxy.match.push_back(json::ModuleMap{{"path", h.JSON(scriptPatterns)}});
  proxy.handle.push_back(hc::ModuleObject(*rp, "handler", h.warnings));
  routes.push_back(std::move(proxy));

  auto sub = std::make_shared<Subroute>();
  sub->routes = RouteList(std::make_move_iterator(routes.begin()), std::make_move_iterator(routes.end()));
  if (!*userMatcherSet) {
    return std::vector<hc::ConfigValue>{
        hc::ConfigValue{.Class = std::string(hc::kClassRoute), .Value = std::move(sub), .directive = {}}};
  }
  Route wrapped;
  wrapped.match.push_back(**userMatcherSet);
  wrapped.handle.push_back(hc::ModuleObject(*sub, "handler", h.warnings));
  return std::vector<hc::ConfigValue>{
      hc::ConfigValue{.Class = std::string(hc::kClassRoute), .Value = std::move(wrapped), .directive = {}}};
}

void Register() {
  RegisterModule<Transport>();
  hc::RegisterDirective("php_fastcgi", parsePHPFastCGI);
}

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
