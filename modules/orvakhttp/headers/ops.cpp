/*
 * Rewrites header maps by configured add, set, delete and replace operations, and ties that
 * rewriting to requests and to the moment a response header is written. Provision compiles the
 * regular expressions that hold no placeholder; ApplyTo uses those and compiles the rest on each
 * call. ApplyToRequest lends ApplyTo the request's host as a Host field and takes the result back
 * out. The writer wrapper runs ApplyTo from WriteHeader, which its Write, SendFile and Flush call
 * with 200 when no final status has come yet.
 */
#include "modules/orvakhttp/headers/ops.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/regexp/replace.h"
#include "modules/orvakhttp/vars.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp::headers {

using regexp::CompileRegexp;
using regexp::RegexpTemplate;
using regexp::RegexpReplaceAll;

namespace {

// Goes left to right and never searches text it has already replaced: "aa" replaced by "b" in
// "aaa" gives "ba".
std::string replaceAllOf(std::string_view s, std::string_view find, std::string_view replace) {
  // An empty search string would match at `from` without moving it on, so the loop below would not
  // end.
  if (find.empty()) return std::string(s);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find(find, from)) != std::string_view::npos; from = at + find.size()) {
    out.append(s.substr(from, at - from));
    out.append(replace);
  }
  out.append(s.substr(from));
  return out;
}

// Keeps the fields for which `keep` says so, in order.
template <class F>
void filterFields(http::Header& h, F keep) {
  http::Header out;
  out.Reserve(h.Len());
  for (const http::HeaderField& f : h) {
    if (keep(f)) out.AddCanonical(f.name, f.value);
  }
  h = std::move(out);
}

// Whether the lower-cased name is removed by a lower-cased delete entry.
bool deletes(std::string_view pattern, std::string_view name) {
  // The length check keeps a lone "*" out of this branch, since its one character would count as
  // both ends. "**" leaves an empty middle, which is found in every name.
  if (pattern.size() >= 2 && pattern.front() == '*' && pattern.back() == '*') {
    return name.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  }
  if (pattern.starts_with('*')) return name.ends_with(pattern.substr(1));
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

}  // namespace

bool containsPlaceholders(std::string_view s) {
  // Only the first "{" and the first "}" after it count, so "{}a}" gives false. A repeat count
  // such as "a{2}" gives true, which leaves that expression for ApplyTo to compile.
  const size_t open = s.find('{');
  if (open == std::string_view::npos) return false;
  const size_t close = s.find('}', open + 1);
  return close != std::string_view::npos && close > open + 1;
}

const json::Record<Replacement>& Replacement::JsonFields() {
  static const json::Record<Replacement> r{
      json::Field("search", &Replacement::Search, json::kOmitEmpty),
      json::Field("search_regexp", &Replacement::SearchRegexp, json::kOmitEmpty),
      json::Field("replace", &Replacement::Replace, json::kOmitEmpty),
  };
  return r;
}

const json::Record<HeaderOps>& HeaderOps::JsonFields() {
  static const json::Record<HeaderOps> r{
      json::Field("add", &HeaderOps::Add, json::kOmitEmpty),
      json::Field("set", &HeaderOps::Set, json::kOmitEmpty),
      json::Field("delete", &HeaderOps::Delete, json::kOmitEmpty),
      json::Field("replace", &HeaderOps::Replace, json::kOmitEmpty),
  };
  return r;
}

const json::Record<RespHeaderOps>& RespHeaderOps::JsonFields() {
  static const json::Record<RespHeaderOps> r{
      json::Embed<HeaderOps>(),
      json::Field("require", &RespHeaderOps::Require, json::kOmitEmpty),
      json::Field("deferred", &RespHeaderOps::Deferred, json::kOmitEmpty),
  };
  return r;
}

orvak::Error HeaderOps::Provision(Context&) {
  // Stores the compiled form in the entries themselves and stops at the first failure. The index
  // in the message counts from 0, so a bad second entry is "replacement 1".
  for (auto& [field, reps] : Replace) {
    for (size_t i = 0; i < reps.size(); ++i) {
      Replacement& rep = reps[i];
      if (rep.SearchRegexp.empty() || containsPlaceholders(rep.SearchRegexp)) continue;
      Result<std::shared_ptr<const re2::RE2>> re = CompileRegexp(rep.SearchRegexp);
      if (!re) return Wrapf(re.error(), "replacement {} for header field '{}': {}", i, field, re.error());
      rep.re = std::move(*re);
    }
  }
  return {};
}

orvak::Error HeaderOps::validate() const {
  for (const auto& [field, reps] : Replace) {
    for (const Replacement& rep : reps) {
      if (!rep.Search.empty() && !rep.SearchRegexp.empty()) {
        return Errorf("cannot specify both a substring search and a regular expression search for field '{}'", field);
      }
    }
  }
  return {};
}

void HeaderOps::ApplyTo(http::Header& h, const Replacer& repl) const {
  auto expand = [&](const std::string& s) { return repl.ReplaceKnown(s, ""); };

  // Clearing comes before the additions so that fields from Add and Set survive a "*" entry. The
  // comparison uses the expanded text, so a placeholder that yields "*" clears too.
  for (const std::string& d : Delete) {
    if (expand(d) == "*") h.Clear();
  }
  for (const auto& [name, values] : Add) {
    const std::string field = expand(name);
    for (const std::string& v : values) h.Add(field, expand(v));
  }
  for (const auto& [name, values] : Set) {
    // All values become one field: {"1", "2"} is stored as "1,2".
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined.push_back(',');
      joined += expand(values[i]);
    }
    h.Set(expand(name), joined);
  }
  for (const std::string& d : Delete) {
    const std::string pattern = ToLowerASCII(expand(d));
    // Already done by the first loop; matching it again here would remove what Add and Set have
    // just written.
    if (pattern == "*") continue;
    filterFields(h, [&](const http::HeaderField& f) { return !deletes(pattern, ToLowerASCII(f.name)); });
  }
  for (const auto& [name, reps] : Replace) {
    const std::string field = http::CanonicalHeaderKey(expand(name));
    for (const Replacement& rep : reps) {
      const std::string search = expand(rep.Search);
      // A local pointer, because a pattern compiled below depends on this call's placeholders and
      // must not be kept in the shared record.
      std::shared_ptr<const re2::RE2> re = rep.re;
      if (!re && !rep.SearchRegexp.empty()) {
        // Holds placeholders: compiled for this request; a pattern that
        // does not compile changes nothing.
        Result<std::shared_ptr<const re2::RE2>> compiled = CompileRegexp(expand(rep.SearchRegexp));
        if (!compiled) continue;
        re = std::move(*compiled);
      }
      std::optional<RegexpTemplate> tmpl;
      // The template gets the unexpanded text together with `expand`, so it handles submatch
      // references such as "$1" as well as placeholders.
      if (re) tmpl.emplace(rep.Replace, expand);
      const std::string replace = re ? std::string() : expand(rep.Replace);
      // The map is rebuilt for each replacement, so the next one works on the result: "ab" with a
      // to b, then b to c, becomes "bb" and then "cc".
      http::Header out;
      out.Reserve(h.Len());
      for (const http::HeaderField& f : h) {
        if (field != "*" && f.name != field) {
          out.AddCanonical(f.name, f.value);
        } else if (re) {
          out.AddCanonical(f.name, RegexpReplaceAll(*re, f.value, *tmpl));
        } else {
          out.AddCanonical(f.name, replaceAllOf(f.value, search, replace));
        }
      }
      h = std::move(out);
    }
  }
}

void HeaderOps::ApplyToRequest(http::Request& r) const {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) repl = NewReplacer();
  // Values returns views, so the request's own Host entries are copied before ApplyTo changes the
  // map.
  std::vector<std::string> hostBefore;
  for (std::string_view v : r.header.Values("Host")) hostBefore.emplace_back(v);
  const bool hadHost = r.header.Has("Host");

  r.header.Add("Host", r.host);
  ApplyTo(r.header, *repl);
  std::vector<std::string_view> now = r.header.Values("Host");
  // The host was added last and an added Host comes after it, so the last value wins. No value
  // left means the host was deleted and becomes empty.
  r.host = now.empty() ? std::string() : std::string(now.back());

  r.header.Del("Host");
  if (hadHost) {
    for (std::string& v : hostBefore) r.header.Add("Host", v);
  }
}

void responseWriterWrapper::WriteHeader(int status) {
  if (wroteHeader_) return;
  // Informational statuses leave the flag unset, so the operations run again on the same map for
  // the next status; an Add then puts its value in twice.
  if (status < 100 || status >= 200) wroteHeader_ = true;
  if (!*require_ || (*require_)->Match(status, Header())) headerOps_->ApplyTo(Header(), *replacer_);
  ResponseWriterWrapper::WriteHeader(status);
}

Task<orvak::Error> responseWriterWrapper::Write(std::string_view data) {
  // Without this, a body written with no explicit status would go out without the operations
  // applied.
  if (!wroteHeader_) WriteHeader(200);
  co_return co_await ResponseWriterWrapper::Write(data);
}

Task<orvak::Error> responseWriterWrapper::SendFile(int fd, int64_t offset, int64_t count) {
  if (!wroteHeader_) WriteHeader(200);
  co_return co_await ResponseWriterWrapper::SendFile(fd, offset, count);
}

Task<orvak::Error> responseWriterWrapper::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  co_return co_await ResponseWriterWrapper::Flush();
}

}  // namespace orvak::modules::orvakhttp::headers
