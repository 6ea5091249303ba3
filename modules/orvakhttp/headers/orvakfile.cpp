// The Orvakfile directives that build the headers handler: header for the
// response, request_header for the request.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/orvakhttp/headers/headers.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakhttp::headers {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using hc::Helper;

// Response is always allocated, so the parser can dereference it unchecked; changesNothing later
// tells whether it was left untouched.
std::shared_ptr<Handler> emptyResponseHandler() {
  auto h = std::make_shared<Handler>();
  h->Response = std::make_shared<RespHeaderOps>();
  return h;
}

// Deferred or Require alone counts as a change, so a block holding just "defer" still yields a
// route.
bool changesNothing(const Handler& h) {
  return !h.Request && h.Response && h.Response->empty() && !h.Response->Require && !h.Response->Deferred;
}

// Removes one colon at most: "X-A:" becomes "X-A". It is applied to block lines and
// request_header, but not to the one-line form of header.
void dropColon(std::string& field) {
  if (field.ends_with(':')) field.pop_back();
}

// header [<matcher>] [<field> [<value> [<replacement>]]] { ... }
Result<std::vector<hc::ConfigValue>> parseOrvakfile(Helper h) {
  h.Next();  // the directive name
  Result<std::optional<json::ModuleMap>> matcherSet = h.ExtractMatcherSet();
  if (!matcherSet) return Fail(matcherSet.error());
  h.Next();  // the directive name again

  // "?" operations of a block go to a handler of their own, so that their
  // must-be-absent condition leaves the other operations unconditional.
  std::shared_ptr<Handler> main = emptyResponseHandler();
  std::shared_ptr<Handler> defaults = emptyResponseHandler();
  // The same response object is passed as the operations and as the response record, so that a
  // modifier can also set Deferred or Require on it. Errors are wrapped by h.Err, which adds the
  // position in the file.
  auto applyTo = [&](Handler& target, const std::string& field, const std::string& value,
                     const std::optional<std::string>& replacement) -> orvak::Error {
    if (orvak::Error err = applyHeaderOp(*target.Response, target.Response.get(), field, value, replacement)) {
      return h.Err(err.message());
    }
    return {};
  };

  bool oneLine = false;
  if (h.NextArg()) {
    // A block may still follow the arguments, but only with "defer" and "match"; another operation
    // in it is an error.
    oneLine = true;
    const std::string field = h.Val();
    std::string value;
    std::optional<std::string> replacement;
    if (h.NextArg()) value = h.Val();
    if (h.NextArg()) replacement = h.Val();
    if (orvak::Error err = applyTo(*main, field, value, replacement)) return Fail(err);
    if (!main->Response->Delete.empty()) main->Response->Deferred = true;
  }

  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string token = h.Val();
    if (token == "defer") {
      main->Response->Deferred = true;
      continue;
    }
    if (token == "match") {
      std::map<std::string, ResponseMatcher> defs;
      orvakconfig::orvakfile::Dispenser seg = h.NewFromNextSegment();
      if (orvak::Error err = ParseNamedResponseMatcher(seg, defs)) return Fail(err);
      // The result is looked up under the directive's own word, "match". The assignment replaces
      // an earlier condition, and only the main handler gets it.
      main->Response->Require = defs["match"];
      continue;
    }
    if (oneLine) return Fail(h.Err("cannot specify headers in both arguments and block"));
    std::string field = token;
    dropColon(field);
    std::string value;
    // Kept optional because an empty replacement still asks for a substitution, while a missing
    // one makes the line a plain set.
    std::optional<std::string> replacement;
    if (h.NextArg()) value = h.Val();
    if (h.NextArg()) replacement = h.Val();
    Handler& target = field.starts_with('?') ? *defaults : *main;
    if (orvak::Error err = applyTo(target, field, value, replacement)) return Fail(err);
  }

  std::vector<hc::ConfigValue> out;
  // The main handler's routes come first. Both handlers use the same matcher, and one without any
  // effect adds no route, so a bare "header" gives an empty list.
  for (const auto& handler : {main, defaults}) {
    if (changesNothing(*handler)) continue;
    for (hc::ConfigValue& v : h.NewRoute(*matcherSet, handler)) out.push_back(std::move(v));
  }
  return out;
}

// request_header [<matcher>] <field> [<value> [<replacement>]]
Result<std::vector<hc::ConfigValue>> parseReqHdrOrvakfile(Helper h) {
  h.Next();  // the directive name
  Result<std::optional<json::ModuleMap>> matcherSet = h.ExtractMatcherSet();
  if (!matcherSet) return Fail(matcherSet.error());
  h.Next();  // the directive name again

  if (!h.NextArg()) return Fail(h.ArgErr());
  std::string field = h.Val();
  dropColon(field);
  std::string value;
  std::optional<std::string> replacement;
  if (h.NextArg()) value = h.Val();
  if (h.NextArg()) replacement = h.Val();
  // A fourth argument is an error here, whereas in a header block further tokens begin another
  // operation.
  if (h.NextArg()) return Fail(h.ArgErr());

  auto handler = std::make_shared<Handler>();
  handler->Request = std::make_shared<HeaderOps>();
  if (orvak::Error err = OrvakfileHeaderOp(*handler->Request, field, value, replacement)) {
    return Fail(h.Err(err.message()));
  }
  return h.NewRoute(*matcherSet, handler);
}

std::string trimLeadingOf(const std::string& s, std::string_view chars) {
  const size_t start = s.find_first_not_of(chars);
  return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

// The first character of the field picks the operation, and the order of the tests matters. "+",
// "-" and "?" are tested before the replacement, so "+Link v x" just adds "v". ">" is tested after
// it, so ">X-Trace foo bar" is a deferred substitution. `resp` is null for request headers.
orvak::Error applyHeaderOp(HeaderOps& ops, RespHeaderOps* resp, const std::string& field, const std::string& value,
                           const std::optional<std::string>& replacement) {
  if (field.starts_with('+')) {
    ops.Add[http::CanonicalHeaderKey(field.substr(1))].push_back(value);
    return {};
  }
  if (field.starts_with('-')) {
    // The name is kept as written since it may be a pattern, and ApplyTo lower-cases both sides
    // when it compares.
    ops.Delete.push_back(field.substr(1));
    if (resp) resp->Deferred = true;
    return {};
  }
  if (field.starts_with('?')) {
    if (!resp) {
      return Errorf(
          "{}: the default header modifier ('?') can only be used on response headers; for conditional "
          "manipulation of request headers, use matchers",
          field);
    }
    const std::string name = field.substr(1);
    ops.Set[http::CanonicalHeaderKey(name)] = {value};
    // Created only if absent, so several "?" fields gather in one condition: "?X-A 1" and "?X-B 2"
    // leave both names in it, each with a null value.
    if (!resp->Require) resp->Require.emplace();
    if (!resp->Require->headers) resp->Require->headers.emplace();
    (*resp->Require->headers)[name] = std::nullopt;
    return {};
  }
  if (replacement) {
    Replacement rep;
    // The value is taken as a regular expression, not as a substring. It is not compiled here, so
    // a bad pattern shows up only later.
    rep.SearchRegexp = value;
    rep.Replace = *replacement;
    ops.Replace[trimLeadingOf(field, "+-?>")].push_back(std::move(rep));
    if (resp && field.starts_with('>')) resp->Deferred = true;
    return {};
  }
  if (field.starts_with('>')) {
    ops.Set[http::CanonicalHeaderKey(field.substr(1))] = {value};
    if (resp) resp->Deferred = true;
    return {};
  }
  // Assigns rather than appends: a second plain line for the same field replaces the first, while
  // "+" lines accumulate.
  ops.Set[http::CanonicalHeaderKey(field)] = {value};
  return {};
}

orvak::Error OrvakfileHeaderOp(HeaderOps& ops, const std::string& field, const std::string& value,
                               const std::optional<std::string>& replacement) {
  return applyHeaderOp(ops, nullptr, field, value, replacement);
}

void Register() {
  RegisterModule<Handler>();
  hc::RegisterDirective("header", parseOrvakfile);
  hc::RegisterDirective("request_header", parseReqHdrOrvakfile);
}

}  // namespace orvak::modules::orvakhttp::headers
