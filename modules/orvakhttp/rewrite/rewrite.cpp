/*
 * Rewrites a request's method and URI in place, then hands it to the next handler. Provision must
 * run first, because it compiles the regular expressions that the request-time code relies on.
 * ServeHTTP saves the original request and calls Rewrite::rewrite, which applies the configured
 * steps in a fixed order: method, URI, path prefix, path suffix, substrings, path regexps, query.
 * Each step works on what the previous one left in r.url. The prefix, suffix, substring and regexp
 * steps edit the path through changePath, which keeps its escaped and decoded forms together, and
 * request_uri is rebuilt from r.url at the end.
 */
#include "modules/orvakhttp/rewrite/rewrite.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/app.h"
#include "platform/regexp/replace.h"
#include "modules/orvakhttp/vars.h"
#include "platform/http/url.h"

namespace orvak::modules::orvakhttp::rewrite {

using regexp::CompileRegexp;
using regexp::RegexpTemplate;
using regexp::RegexpReplaceAll;
using regexp::Utf8SequenceLength;

namespace {

using PathFunc = std::function<std::string(std::string_view)>;

std::string expand(const Replacer& repl, const std::string& s) { return repl.ReplaceAll(s, ""); }

// Folds A to Z and nothing else, independent of locale, so the bytes of multi-byte characters are
// compared exactly.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with its characters (code points) in reverse order.
std::string reverseChars(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t end = s.size();
  // Fills `out` from the back, one character at a time, keeping the bytes within a character in
  // order. For "aé" the `a` lands at index 2 and the two bytes of `é` at 0 and 1.
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    end -= n;
    out.replace(end, n, s.substr(i, n));
    i += n;
  }
  return out;
}

// The first `limit` occurrences (all when negative) of a non-empty `find`.
std::string replaceN(std::string_view s, std::string_view find, std::string_view replace, int limit) {
  std::string out;
  size_t from = 0;
  for (int done = 0; limit < 0 || done < limit; ++done) {
    // The search resumes after the match, so replacement text is not searched again: `aa` to `a`
    // turns `aaa` into `aa`. An empty `find` would match at `from` without moving it, and a
    // negative limit would then loop forever.
    const size_t at = s.find(find, from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(from, at - from));
    out.append(replace);
    from = at + find.size();
  }
  out.append(s.substr(from));
  return out;
}

// Applies `f` to the escaped path, and keeps the decoded path in step with
// it; when the new escaped form does not decode, `f` is applied to the
// decoded path as well.
void changePath(http::Request& r, const PathFunc& f) {
  // `f` may be called twice, so it must not depend on how often it runs. Stripping `/api` from
  // `/api/a%20b` leaves raw_path `/a%20b` and path `/a b`.
  r.url.raw_path = f(r.url.EscapedPath());
  Result<std::string> decoded = http::PathUnescape(r.url.raw_path);
  // An empty result also takes the second branch, where `f` is applied to the decoded path.
  if (decoded && !decoded->empty()) {
    r.url.path = std::move(*decoded);
  } else {
    r.url.path = f(r.url.path);
  }
  // raw_path is kept only while it differs from path; `/a` is the same in both forms, so it is
  // cleared.
  if (r.url.raw_path == r.url.path) r.url.raw_path.clear();
}

void rewriteURI(http::Request& r, const Replacer& repl, std::string_view uri) {
  // Only the parts present in `uri` are replaced: `?a=1` leaves the path alone, `/x` leaves the
  // query alone, and `/x?` clears the query. `uri` must not be empty, since that would count as
  // having an empty path; the caller checks this.
  const bool hasPath = !uri.starts_with('?') && !uri.starts_with('#');
  const size_t question = uri.find('?');
  const size_t hash = uri.find('#');
  // A '?' after the '#' belongs to the fragment: `/a#b?c` has no query, and its fragment is `b?c`.
  const bool hasQuery = question != std::string_view::npos && (hash == std::string_view::npos || question < hash);
  const bool hasFragment = hash != std::string_view::npos;
  const std::string_view pathPart = hasPath ? uri.substr(0, uri.find_first_of("?#")) : std::string_view();
  const std::string_view queryPart =
      hasQuery ? uri.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1)
               : std::string_view();
  const std::string_view fragmentPart = hasFragment ? uri.substr(hash + 1) : std::string_view();

  std::string newPath;
  std::string injectedQuery;
  if (!pathPart.empty()) {
    // The escaped form goes in so that the decoding below restores exactly
    // the current path.
    newPath = replaceN(pathPart, "{http.request.uri.path}", r.url.EscapedPath(), -1);
    newPath = repl.ReplaceAll(std::move(newPath), "");
    // A placeholder's value can bring in a '?' of its own. Cutting there keeps the query text out
    // of the path.
    if (size_t q = newPath.find('?'); q != std::string::npos) {
      injectedQuery = newPath.substr(q + 1);
      newPath.resize(q);
    }
  }
  std::string_view queryText = queryPart;
  if (queryText.empty() && !injectedQuery.empty()) queryText = injectedQuery;
  const std::string newQuery = queryText.empty() ? std::string() : buildQueryString(queryText, repl);
  const std::string newFragment = fragmentPart.empty() ? std::string() : expand(repl, std::string(fragmentPart));

  // The new parts are all computed before r.url is first assigned, so an expansion that reads the
  // request does not meet a half-updated URL.
  if (hasPath) {
    Result<std::string> decoded = http::PathUnescape(newPath);
    // Text that is not valid percent-encoding is taken literally, so `/50%` stays `/50%`.
    r.url.path = decoded ? std::move(*decoded) : newPath;
    r.url.raw_path.clear();
  }
  if (hasQuery) r.url.raw_query = newQuery;
  if (hasFragment) {
    r.url.fragment = newFragment;
    r.url.raw_fragment.clear();
  }
}

}  // namespace

// Removes `prefix` if the whole of it matches, ignoring ASCII case, and otherwise returns `path`
// unchanged. An escape in the path can match a plain character: `/a%62c/d` with prefix `/ABC`
// decodes `%62` to `b` and returns `/d`. The remainder keeps its escapes.
std::string trimPathPrefix(std::string_view path, std::string_view prefix) {
  size_t iPath = 0;
  size_t iPrefix = 0;
  while (iPath < path.size() && iPrefix < prefix.size()) {
    char ch = path[iPath];
    // When the prefix itself has a '%' here, the bytes are compared as they stand, so an escape
    // written in the prefix matches that escape in the path. The size test ensures that three
    // characters are there to decode.
    if (ch == '%' && prefix[iPrefix] != '%' && path.size() - iPath >= 3) {
      Result<std::string> decoded = http::PathUnescape(path.substr(iPath, 3));
      if (!decoded) return std::string(path);
      ch = (*decoded)[0];
      // Skips two of the escape's three characters; the increment below takes the third.
      iPath += 2;
    }
    if (lowerASCII(ch) != lowerASCII(prefix[iPrefix])) return std::string(path);
    ++iPath;
    ++iPrefix;
  }
  if (iPrefix < prefix.size()) return std::string(path);
  return std::string(path.substr(iPath));
}

// Splits the configured text at '=' and '&' before expanding placeholders, then escapes their
// values. A value such as `x&y=z` therefore stays one value and does not add parameters.
std::string buildQueryString(std::string_view qs, const Replacer& repl) {
  std::string out;
  bool keyPosition = true;
  bool valueNext = false;
  // keyPosition is captured by reference, so the callback sees the loop's current state on each
  // call.
  const ReplacementFunc escape = [&keyPosition](std::string_view name,
                                                const ReplacerValue& value) -> Result<ReplacerValue> {
    if (value.IsNil()) return ReplacerValue(std::string());
    std::string text = ToString(value);
    // The whole incoming query, carried over as it came.
    if (keyPosition && name == "http.request.uri.query") return ReplacerValue(std::move(text));
    return ReplacerValue(http::QueryEscape(text));
  };
  while (!qs.empty()) {
    const size_t eq = qs.find('=');
    const size_t amp = qs.find('&');
    std::string_view component;
    // The nearer delimiter ends the component and tells what follows: '&' starts a key, '=' a
    // value. `a=1&b` is read as key `a`, value `1`, key `b`. In `a=b=c` both later pieces are
    // values, so the text comes back unchanged.
    if (amp != std::string_view::npos && (eq == std::string_view::npos || amp < eq)) {
      component = qs.substr(0, amp);
      qs.remove_prefix(amp + 1);
      valueNext = false;
    } else if (eq != std::string_view::npos) {
      component = qs.substr(0, eq);
      qs.remove_prefix(eq + 1);
      valueNext = true;
    } else {
      component = qs;
      qs = {};
    }
    Result<std::string> expanded = repl.ReplaceFunc(std::string(component), escape);
    const std::string text = expanded ? std::move(*expanded) : std::string();
    if (!keyPosition) {
      out.push_back('=');
      out += text;
    } else {
      // An empty key adds no separator: with an empty incoming query,
      // `{http.request.uri.query}&a=1` gives `a=1`, not `&a=1`.
      if (!out.empty() && !text.empty()) out.push_back('&');
      out += text;
    }
    keyPosition = !valueNext;
  }
  return out;
}

// ---- records ----

const json::Record<substrReplacer>& substrReplacer::JsonFields() {
  static const json::Record<substrReplacer> r{
      json::Field("find", &substrReplacer::Find, json::kOmitEmpty),
      json::Field("replace", &substrReplacer::Replace, json::kOmitEmpty),
      json::Field("limit", &substrReplacer::Limit, json::kOmitEmpty),
  };
  return r;
}

const json::Record<regexReplacer>& regexReplacer::JsonFields() {
  // The compiled `re` is not listed, because Rewrite::Provision derives it from Find.
  static const json::Record<regexReplacer> r{
      json::Field("find", &regexReplacer::Find, json::kOmitEmpty),
      json::Field("replace", &regexReplacer::Replace, json::kOmitEmpty),
  };
  return r;
}

const json::Record<queryOpsArguments>& queryOpsArguments::JsonFields() {
  // One shape serves three lists: in Rename, Key is the old name and Val the new one; in Set and
  // Add they are name and value.
  static const json::Record<queryOpsArguments> r{
      json::Field("key", &queryOpsArguments::Key, json::kOmitEmpty),
      json::Field("val", &queryOpsArguments::Val, json::kOmitEmpty),
  };
  return r;
}

const json::Record<queryOpsReplacement>& queryOpsReplacement::JsonFields() {
  // `search` is literal text and `search_regexp` a pattern. If both are given the pattern wins,
  // since queryOps::Do looks at Search only when `re` is null.
  static const json::Record<queryOpsReplacement> r{
      json::Field("key", &queryOpsReplacement::Key, json::kOmitEmpty),
      json::Field("search", &queryOpsReplacement::Search, json::kOmitEmpty),
      json::Field("search_regexp", &queryOpsReplacement::SearchRegexp, json::kOmitEmpty),
      json::Field("replace", &queryOpsReplacement::Replace, json::kOmitEmpty),
  };
  return r;
}

const json::Record<queryOps>& queryOps::JsonFields() {
  static const json::Record<queryOps> r{
      json::Field("rename", &queryOps::Rename, json::kOmitEmpty),
      json::Field("set", &queryOps::Set, json::kOmitEmpty),
      json::Field("add", &queryOps::Add, json::kOmitEmpty),
      json::Field("replace", &queryOps::Replace, json::kOmitEmpty),
      json::Field("delete", &queryOps::Delete, json::kOmitEmpty),
  };
  return r;
}

const json::Record<Rewrite>& Rewrite::JsonFields() {
  static const json::Record<Rewrite> r{
      json::Field("method", &Rewrite::Method, json::kOmitEmpty),
      json::Field("uri", &Rewrite::URI, json::kOmitEmpty),
      json::Field("strip_path_prefix", &Rewrite::StripPathPrefix, json::kOmitEmpty),
      json::Field("strip_path_suffix", &Rewrite::StripPathSuffix, json::kOmitEmpty),
      json::Field("uri_substring", &Rewrite::URISubstring, json::kOmitEmpty),
      json::Field("path_regexp", &Rewrite::PathRegexp, json::kOmitEmpty),
      json::Field("query", &Rewrite::Query, json::kOmitEmpty),
  };
  return r;
}

// ---- operations ----

void substrReplacer::Do(http::Request& r, const Replacer& repl) const {
  if (Find.empty()) return;
  // Checked for emptiness again after expansion, as a non-empty Find can expand to nothing and
  // replaceN needs a non-empty text.
  const std::string find = expand(repl, Find);
  // An empty text occurs everywhere; replacing "it" would only scramble the path.
  if (find.empty()) return;
  const std::string replace = expand(repl, Replace);
  const int limit = Limit <= 0 ? -1 : Limit;
  // Slashes are not merged when Find contains `//`, as merging would remove the very text to be
  // found.
  const bool merge = Find.find("//") == std::string::npos;
  changePath(r, [&](std::string_view p) { return replaceN(CleanPath(p, merge), find, replace, limit); });
  // The query is searched in its raw, still escaped form. The limit counts afresh, so a limit of 1
  // can replace one occurrence in the path and another in the query.
  r.url.raw_query = replaceN(r.url.raw_query, find, replace, limit);
}

void regexReplacer::Do(http::Request& r, const Replacer& repl) const {
  // A null `re` means that Provision has not compiled the pattern; the path is then left as it is.
  if (Find.empty() || !re) return;
  const RegexpTemplate tmpl(Replace, [&](const std::string& s) { return expand(repl, s); });
  changePath(r, [&](std::string_view p) { return RegexpReplaceAll(*re, p, tmpl); });
}

orvak::Error queryOpsReplacement::Provision(Context&) {
  // Leaving `re` null is what selects the literal Search in queryOps::Do.
  if (SearchRegexp.empty()) return {};
  Result<std::shared_ptr<const re2::RE2>> compiled = CompileRegexp(SearchRegexp);
  if (!compiled) return Wrapf(compiled.error(), "replacement for query field '{}': {}", Key, compiled.error());
  re = std::move(*compiled);
  return {};
}

void queryOps::Do(http::Request& r, const Replacer& repl) const {
  // The map orders parameters by name, so the rebuilt query is sorted: `b=2&a=1` comes out as
  // `a=1&b=2`, even if no operation applies.
  std::map<std::string, std::vector<std::string>, std::less<>> query;
  for (const auto& [name, values] : http::ParseQuery(r.url.raw_query).values) query[name] = values;

  for (const queryOpsArguments& op : Rename) {
    const std::string from = expand(repl, op.Key);
    const std::string to = expand(repl, op.Val);
    // A rename onto itself would otherwise drop the parameter.
    if (from.empty() || to.empty() || from == to) continue;
    auto it = query.find(from);
    // The values are moved out before the erase, which invalidates `it`. They replace any that
    // `to` already had: renaming `a` to `b` turns `a=1&b=2` into `b=1`.
    std::vector<std::string> values = it != query.end() ? std::move(it->second) : std::vector<std::string>{};
    if (it != query.end()) query.erase(it);
    query[to] = std::move(values);
  }
  for (const queryOpsArguments& op : Set) {
    const std::string key = expand(repl, op.Key);
    if (key.empty()) continue;
    // Replaces the whole list: setting `a` to 3 turns `a=1&a=2` into `a=3`. Add below appends
    // instead, creating the parameter if needed.
    query[key] = {expand(repl, op.Val)};
  }
  for (const queryOpsArguments& op : Add) {
    const std::string key = expand(repl, op.Key);
    if (key.empty()) continue;
    query[key].push_back(expand(repl, op.Val));
  }
  for (const auto& op : Replace) {
    if (!op) continue;
    const std::string key = expand(repl, op->Key);
    const std::string search = repl.ReplaceKnown(op->Search, "");
    auto keepUnknown = [&](const std::string& s) { return repl.ReplaceKnown(s, ""); };
    // Filled exactly when `re` is set, which is the condition under which `apply` dereferences it.
    std::optional<RegexpTemplate> tmpl;
    if (op->re) tmpl.emplace(op->Replace, keepUnknown);
    const std::string replace = op->re ? std::string() : keepUnknown(op->Replace);
    auto apply = [&](std::vector<std::string>& values) {
      for (std::string& v : values) {
        if (op->re) {
          v = RegexpReplaceAll(*op->re, v, *tmpl);
        } else if (!search.empty()) {
          v = replaceN(v, search, replace, -1);
        }
      }
    };
    // `*` applies the replacement to the values of every parameter, so it cannot single out a
    // parameter of that name.
    if (key == "*") {
      for (auto& [name, values] : query) apply(values);
    } else if (auto it = query.find(key); it != query.end()) {
      apply(it->second);
    }
  }
  // Deletion comes last, so it also removes parameters that the steps above renamed, set or added.
  for (const std::string& name : Delete) {
    const std::string key = expand(repl, name);
    if (key.empty()) continue;
    query.erase(key);
  }

  std::string out;
  for (const auto& [name, values] : query) {
    const std::string k = http::QueryEscape(name);
    // Writes one pair per value, so a name with no values disappears, while an empty value is
    // written as `a=`.
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += http::QueryEscape(v);
    }
  }
  r.url.raw_query = std::move(out);
}

// ---- the module ----

ModuleInfo Rewrite::OrvakModule() const {
  return {"http.handlers.rewrite", [] { return std::make_unique<Rewrite>(); }};
}

orvak::Error Rewrite::Provision(Context& ctx) {
  logger = ctx.Logger(this);
  for (size_t i = 0; i < PathRegexp.size(); ++i) {
    regexReplacer* rep = PathRegexp[i].get();
    // A null entry or an empty pattern stops provisioning here, whereas null entries in the query
    // replacements are skipped.
    if (!rep || rep->Find.empty()) return Errorf("path_regexp find cannot be empty");
    Result<std::shared_ptr<const re2::RE2>> compiled = CompileRegexp(rep->Find);
    if (!compiled) return Wrapf(compiled.error(), "compiling regular expression {}: {}", i, compiled.error());
    // Compiled once and kept, so requests do not pay for compiling the pattern.
    rep->re = std::move(*compiled);
  }
  if (Query) {
    for (const auto& rep : Query->Replace) {
      if (!rep) continue;
      if (orvak::Error err = rep->Provision(ctx)) {
        return Wrapf(err, "compiling regular expression {} in query rewrite replace operation: {}", rep->SearchRegexp,
                     err);
      }
    }
  }
  return {};
}

bool Rewrite::rewrite(http::Request& r, const Replacer& repl) const {
  const std::string oldMethod = r.method;
  // Compared with the rebuilt request_uri at the end to decide the return value.
  const std::string oldURI = r.request_uri;

  if (!Method.empty()) {
    std::string m = expand(repl, Method);
    for (char& c : m) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    r.method = std::move(m);
  }
  if (!URI.empty()) rewriteURI(r, repl, URI);
  if (!StripPathPrefix.empty()) {
    std::string prefix = expand(repl, StripPathPrefix);
    // A prefix written as `api` is treated as `/api`; without the slash it could not match a path
    // that starts with one.
    if (!prefix.starts_with('/')) prefix.insert(0, "/");
    const bool merge = prefix.find("//") == std::string::npos;
    // The cleaned path is stored even if the prefix does not match, because trimPathPrefix returns
    // its input in that case.
    changePath(r, [&](std::string_view p) { return trimPathPrefix(CleanPath(p, merge), prefix); });
  }
  if (!StripPathSuffix.empty()) {
    // Reversing both sides lets trimPathPrefix remove a suffix, again ignoring ASCII case. For
    // `/a.html` and `.html` it trims `lmth.` from `lmth.a/`, and the remaining `a/` is reversed to
    // `/a`.
    const std::string suffix = reverseChars(expand(repl, StripPathSuffix));
    const bool merge = suffix.find("//") == std::string::npos;
    changePath(r, [&](std::string_view p) {
      return reverseChars(trimPathPrefix(reverseChars(CleanPath(p, merge)), suffix));
    });
  }
  for (const substrReplacer& rep : URISubstring) rep.Do(r, repl);
  for (const auto& rep : PathRegexp) {
    if (rep) rep->Do(r, repl);
  }
  if (Query) Query->Do(r, repl);

  // Must follow the last step, since the steps above edit r.url and leave request_uri stale.
  r.request_uri = r.url.RequestURI();
  return r.method != oldMethod || r.request_uri != oldURI;
}

Task<orvak::Error> Rewrite::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  // Expansion needs a Replacer, so a new one is made when the request carries none.
  if (!repl) repl = NewReplacer();
  // Must come before rewrite, which overwrites the method and URL in place.
  SaveOriginalRequest(r);
  const bool changed = rewrite(r, *repl);
  // `changed` matters for logging alone; the request goes on to `next` either way.
  if (changed && logger.Enabled(Level::kDebug)) {
    logger.Debug("rewrote request", {LoggableHTTPRequest{&r, false}.MarshalLogObject("request"),
                                     orvak::String("method", r.method), orvak::String("uri", r.request_uri)});
  }
  // Nothing to wait for here: the rest of the chain runs as it is.
  return next.ServeHTTP(w, r);
}

}  // namespace orvak::modules::orvakhttp::rewrite
