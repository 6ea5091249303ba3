// The Orvakfile directives that build the rewrite handler: rewrite, method,
// uri and handle_path.
#include <memory>
#include <string>
#include <vector>

#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/rewrite/rewrite.h"
#include "modules/orvakhttp/subroute.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakhttp::rewrite {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using hc::Helper;
using HandlerResult = Result<std::shared_ptr<Module>>;

// rewrite [<matcher>] <to>
Result<std::vector<hc::ConfigValue>> parseOrvakfileRewrite(Helper h) {
  // The result pairs the matcher with the URI text. The URI is stored as written; Rewrite::rewrite
  // expands its placeholders for each request.
  auto arg = hc::MatcherAndArgument(h, "rewrite URI", "URI");
  if (!arg) return Fail(arg.error());
  auto rw = std::make_shared<Rewrite>();
  rw->URI = std::move(arg->second);
  return h.NewRoute(arg->first, rw);
}

// method [<matcher>] <method>
HandlerResult parseOrvakfileMethod(Helper h) {
  h.Next();  // the directive name
  if (!h.NextArg()) return Fail(h.ArgErr());
  auto rw = std::make_shared<Rewrite>();
  rw->Method = h.Val();
  // Exactly one argument is accepted, so `method GET POST` is an error. Case does not matter here,
  // as Rewrite::rewrite upper-cases the value.
  if (h.NextArg()) return Fail(h.ArgErr());
  return rw;
}

// Strips the whole leading run of `c`: `--a` gives `a`, while `--` gives an empty string.
// queryOps::Do skips an operation whose name is empty.
std::string trimLeading(const std::string& s, char c) {
  const size_t start = s.find_first_not_of(c);
  return start == std::string::npos ? std::string() : s.substr(start);
}

// One query operation, by its first token: -name deletes, +name value adds,
// old>new renames, name regexp replacement replaces, name value sets.
orvak::Error applyQueryOps(const Helper& h, queryOps& ops, const std::vector<std::string>& args) {
  // `args` must not be empty. The sign is tested before '>' and before the token count, so `-a>b`
  // deletes a parameter called `a>b` and is not a rename.
  const std::string& first = args.front();
  if (first.starts_with('-')) {
    if (args.size() != 1) return h.ArgErr();
    ops.Delete.push_back(trimLeading(first, '-'));
    return {};
  }
  if (first.starts_with('+')) {
    if (args.size() != 2) return h.ArgErr();
    ops.Add.push_back({trimLeading(first, '+'), args[1]});
    return {};
  }
  if (const size_t gt = first.find('>'); gt != std::string::npos) {
    if (args.size() != 1) return h.ArgErr();
    // The new name ends at a second '>', if there is one. For `a>b>c`, gt is 1 and second is 3, so
    // the count is 3 - 1 - 1 = 1 and `a` is renamed to `b`.
    const size_t second = first.find('>', gt + 1);
    ops.Rename.push_back(
        {first.substr(0, gt), first.substr(gt + 1, second == std::string::npos ? std::string::npos : second - gt - 1)});
    return {};
  }
  // The middle token goes to SearchRegexp, not Search. It is compiled in
  // queryOpsReplacement::Provision, so a malformed pattern passes parsing and is reported there.
  if (args.size() == 3) {
    auto rep = std::make_shared<queryOpsReplacement>();
    rep->Key = first;
    rep->SearchRegexp = args[1];
    rep->Replace = args[2];
    ops.Replace.push_back(std::move(rep));
    return {};
  }
  if (args.size() == 2) {
    ops.Set.push_back({first, args[1]});
    return {};
  }
  // Reached by a lone plain name, and by four or more tokens without a leading sign or '>'.
  return h.ArgErr();
}

// uri [<matcher>] strip_prefix|strip_suffix|replace|path_regexp|query ...
HandlerResult parseOrvakfileURI(Helper h) {
  h.Next();  // the directive name
  const std::vector<std::string> args = h.RemainingArgs();
  if (args.empty()) return Fail(h.ArgErr());

  auto rw = std::make_shared<Rewrite>();
  const std::string& op = args[0];
  if (op == "strip_prefix") {
    if (args.size() != 2) return Fail(h.ArgErr());
    rw->StripPathPrefix = args[1];
  } else if (op == "strip_suffix") {
    if (args.size() != 2) return Fail(h.ArgErr());
    rw->StripPathSuffix = args[1];
  } else if (op == "replace") {
    // The limit is optional. Zero is accepted too, and substrReplacer::Do treats any limit below 1
    // as no limit.
    if (args.size() != 3 && args.size() != 4) return Fail(h.ArgErr());
    substrReplacer rep{.Find = args[1], .Replace = args[2]};
    if (args.size() == 4) {
      Result<int> limit = Atoi(args[3]);
      if (!limit) return Fail(h.Errf("limit must be an integer; invalid: {}", limit.error()));
      rep.Limit = *limit;
    }
    rw->URISubstring.push_back(std::move(rep));
  } else if (op == "path_regexp") {
    // The pattern is stored as text; Rewrite::Provision compiles it and rejects an empty one.
    if (args.size() != 3) return Fail(h.ArgErr());
    auto rep = std::make_shared<regexReplacer>();
    rep->Find = args[1];
    rep->Replace = args[2];
    rw->PathRegexp.push_back(std::move(rep));
  } else if (op == "query") {
    // The longest inline form is `query name regexp replacement`, four tokens with the operation
    // word.
    if (args.size() > 4) return Fail(h.ArgErr());
    rw->Query = std::make_shared<queryOps>();
    const bool fromArgs = args.size() > 1;
    if (fromArgs) {
      if (orvak::Error err = applyQueryOps(h, *rw->Query, std::vector<std::string>(args.begin() + 1, args.end()))) {
        return Fail(err);
      }
    }
    // Each block line is one operation, its first token coming from Val and the rest from
    // RemainingArgs. Lines are sorted into lists by kind, so at request time queryOps::Do runs
    // them kind by kind and not in the order written.
    for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
      if (fromArgs) return Fail(h.Err("Cannot specify uri query rewrites in both argument and block"));
      std::vector<std::string> line{h.Val()};
      for (std::string& a : h.RemainingArgs()) line.push_back(std::move(a));
      if (orvak::Error err = applyQueryOps(h, *rw->Query, line)) return Fail(err);
    }
  } else {
    return Fail(h.Errf("unrecognized URI manipulation '{}'", op));
  }
  return rw;
}

// handle_path <path> { <directive>... }: like handle for one path pattern,
// with the pattern's fixed prefix stripped before the block runs.
Result<std::vector<hc::ConfigValue>> parseOrvakfileHandlePath(Helper h) {
  h.Next();  // the directive name
  if (!h.NextArg()) return Fail(h.ArgErr());
  const std::string pattern = h.Val();
  if (!pattern.starts_with('/')) return Fail(h.Errf("path matcher must begin with '/', got {}", pattern));

  std::string prefix = pattern;
  if (prefix.ends_with("/*")) {
    prefix.resize(prefix.size() - 2);
  } else if (prefix.ends_with('*')) {
    prefix.resize(prefix.size() - 1);
  }

  // The block parser takes no arguments: the pattern is ours.
  h.Delete();
  h.Reset();
  Result<std::shared_ptr<Subroute>> sr = hc::ParseSegmentAsSubroute(h);
  if (!sr) return Fail(sr.error());
  // A successful result can still hold a null pointer, which must be caught before the
  // dereferences below.
  if (!*sr) return Fail(h.Err("segment was not parsed as a subroute"));

  Rewrite strip;
  strip.StripPathPrefix = prefix;
  Route first;
  first.handle.push_back(hc::ModuleObject(strip, "handler", h.warnings));
  RouteList& routes = (*sr)->routes ? *(*sr)->routes : (*sr)->routes.emplace();
  // Placed first, and without a matcher, so that the block's own routes see the stripped path.
  routes.insert(routes.begin(), std::move(first));

  Route route;
  // Uses the full pattern, star included. The prefix is stripped inside the subroute, so this
  // matcher still sees the path with its prefix.
  route.match.push_back(json::ModuleMap{{"path", h.JSON(std::vector<std::string>{pattern})}});
  route.handle.push_back(hc::ModuleObject(**sr, "handler", h.warnings));
  return std::vector<hc::ConfigValue>{
      hc::ConfigValue{.Class = std::string(hc::kClassRoute), .Value = std::move(route), .directive = {}}};
}

}  // namespace

void Register() {
  // One module behind four directives: rewrite and handle_path build their
  // routes themselves, method and uri through the handler route wrapper.
  hc::RegisterHandlerModule<Rewrite>("method", parseOrvakfileMethod);
  // RegisterDirective suits parsers that return a list of ConfigValue; those that return a single
  // Module use the handler variants.
  hc::RegisterDirective("rewrite", parseOrvakfileRewrite);
  hc::RegisterHandlerDirective("uri", parseOrvakfileURI);
  hc::RegisterDirective("handle_path", parseOrvakfileHandlePath);
}

}  // namespace orvak::modules::orvakhttp::rewrite
