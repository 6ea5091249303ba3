// The built-in directives: bind, root, fs, vars, redir, respond, abort,
// error, route, handle, handle_errors, invoke.
#include <set>
#include <string>
#include <vector>

#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/staticresp.h"
#include "modules/orvakhttp/subroute.h"
#include "modules/orvakhttp/vars_handler.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

using HandlerResult = Result<std::shared_ptr<Module>>;

// bind <address>... { protocols <protocol>... }
Result<std::vector<ConfigValue>> parseBind(Helper h) {
  h.Next();  // the directive name
  addressesWithProtocols value;
  value.addresses = h.RemainingArgs();
  // A block bound to no address would be served by no listener at all.
  if (value.addresses.empty()) return Fail(h.ArgErr());
  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    if (h.Val() != "protocols") return Fail(h.Errf("unknown subdirective: {}", h.Val()));
    std::vector<std::string> protocols = h.RemainingArgs();
    if (protocols.empty()) return Fail(h.Err("protocols requires one or more arguments"));
    value.protocols = std::move(protocols);
  }
  return std::vector<ConfigValue>{
      ConfigValue{.Class = std::string(kClassBind), .Value = std::move(value), .directive = {}}};
}

std::shared_ptr<orvakhttp::VarsMiddleware> oneVar(std::string name, std::string value) {
  auto vars = std::make_shared<orvakhttp::VarsMiddleware>();
  vars->insert_or_assign(std::move(name), json::Value(std::move(value)));
  return vars;
}

// root [<matcher>] <path>
Result<std::vector<ConfigValue>> parseRoot(Helper h) {
  auto arg = MatcherAndArgument(h, "root path", "path");
  if (!arg) return Fail(arg.error());
  return h.NewRoute(arg->first, oneVar("root", arg->second));
}

// fs [<matcher>] <name>
HandlerResult parseFilesystem(Helper h) {
  h.Next();  // the directive name
  if (!h.NextArg()) return Fail(h.ArgErr());
  std::string name = h.Val();
  if (h.NextArg()) return Fail(h.ArgErr());
  return oneVar("fs", std::move(name));
}

// vars [<matcher>] [<name> <value>] { <name> <value> }
HandlerResult parseVars(Helper h) {
  auto vars = std::make_shared<orvakhttp::VarsMiddleware>();
  if (Error err = vars->UnmarshalOrvakfile(h.D())) return Fail(err);
  return vars;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// redir [<matcher>] <to> [<code>]; the code is a status, a placeholder or
// one of temporary, permanent and html.
HandlerResult parseRedir(Helper h) {
  h.Next();  // the directive name
  if (!h.NextArg()) return Fail(h.ArgErr());
  const std::string to = h.Val();
  std::string code;
  if (h.NextArg()) code = h.Val();

  auto resp = std::make_shared<orvakhttp::StaticResponse>();
  std::string status;
  if (code.empty() || code == "temporary") {
    status = "302";
  } else if (code == "permanent") {
    status = "301";
  } else if (code == "html") {
    // For clients that follow only HTML redirects; the rest get a plain 200.
    status = "200";
    const std::string safe = htmlEscape(to);
    resp->body = fmt::format(
        "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>Redirecting...</title>\n"
        "\t\t<script>window.location.replace(\"{0}\");</script>\n"
        "\t\t<meta http-equiv=\"refresh\" content=\"0; URL='{0}'\">\n"
        "\t</head>\n\t<body>Redirecting to <a href=\"{0}\">{0}</a>...</body>\n</html>\n",
        safe);
    resp->headers["Content-Type"] = {"text/html; charset=utf-8"};
  } else if (code.starts_with('{')) {
    status = code;
  } else {
    Result<int> n = orvakhttp::Atoi(code);
    if (!n) return Fail(h.Errf("Not a supported redir code type or not valid integer: '{}'", code));
    if ((*n < 300 || *n > 399) && *n != 401) return Fail(h.Errf("Redir code not in the 3xx range or 401: '{}'", *n));
    status = std::to_string(*n);
  }
  if (status != "200") resp->headers["Location"] = {to};
  resp->status_code = status;
  return resp;
}

// respond [<matcher>] <body-or-status> [<status>] { body <text>; close }
HandlerResult parseRespond(Helper h) {
  auto resp = std::make_shared<orvakhttp::StaticResponse>();
  if (Error err = resp->UnmarshalOrvakfile(h.D())) return Fail(err);
  return resp;
}

// abort [<matcher>]
HandlerResult parseAbort(Helper h) {
  h.Next();  // the directive name
  // Anything after the name, an argument or a block (even an empty one).
  if (h.Next()) return Fail(h.ArgErr());
  auto resp = std::make_shared<orvakhttp::StaticResponse>();
  resp->abort = true;
  return resp;
}

// error [<matcher>] <message-or-status> [<status>] { message <text> }
HandlerResult parseError(Helper h) {
  auto se = std::make_shared<orvakhttp::StaticError>();
  if (Error err = se->UnmarshalOrvakfile(h.D())) return Fail(err);
  return se;
}

// Enough of a value to tell what a misplaced directive produced.
std::string debugValue(const std::any& v) {
  auto list = [](const std::vector<std::string>& l) {
    std::string out = "[";
    for (size_t i = 0; i < l.size(); ++i) out += (i ? ", \"" : "\"") + l[i] + "\"";
    return out + "]";
  };
  if (const auto* s = std::any_cast<std::string>(&v)) return "\"" + *s + "\"";
  if (const auto* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
  if (const auto* a = std::any_cast<addressesWithProtocols>(&v)) {
    return fmt::format("{}{{addresses: {}, protocols: {}}}", TypeName(v), list(a->addresses), list(a->protocols));
  }
  return TypeName(v) + "{...}";
}

std::string debugConfigValue(const ConfigValue& cv) {
  return fmt::format("ConfigValue{{Class: \"{}\", Value: {}, directive: \"{}\"}}", cv.Class, debugValue(cv.Value),
                     cv.directive);
}

// route [<matcher>] { <directive>... }: the directives in the order written.
HandlerResult parseRoute(Helper h) {
  Result<std::vector<ConfigValue>> vals = parseSegmentAsConfig(h);
  if (!vals) return Fail(vals.error());
  for (const ConfigValue& v : *vals) {
    if (!IsRouteValue(v)) {
      return Fail(h.Errf(
          "{} directive returned something other than an HTTP route or subroute: {} (only handler directives can "
          "be used in routes)",
          v.directive, debugConfigValue(v)));
    }
  }
  Result<std::shared_ptr<orvakhttp::Subroute>> sr = buildSubroute(std::move(*vals), h.groupCounter, false);
  if (!sr) return Fail(sr.error());
  return std::shared_ptr<Module>(*sr);
}

// handle [<matcher>] { <directive>... }: the directives in directive order.
HandlerResult parseHandle(Helper h) {
  Result<std::shared_ptr<orvakhttp::Subroute>> sr = ParseSegmentAsSubroute(h);
  if (!sr) return Fail(sr.error());
  return std::shared_ptr<Module>(*sr);
}

// handle_errors [<status>...] { <directive>... }; a status is a code or a
// class such as 4xx.
Result<std::vector<ConfigValue>> parseHandleErrors(Helper h) {
  h.Next();  // the directive name
  std::string expression;
  std::vector<std::string> codes;
  int nargs = 0;
  while (h.NextArg()) {
    ++nargs;
    const std::string& value = h.Val();
    if (value.size() != 3) return Fail(h.Errf("bad status value '{}'", value));
    if (value.ends_with("xx")) {
      const std::string digit = value.substr(0, 1);
      Result<int> n = orvakhttp::Atoi(digit);
      if (!n) return Fail(h.Errf("bad status value '{}': {}", digit, n.error()));
      if (!expression.empty()) expression += " || ";
      expression += fmt::format("{{http.error.status_code}} >= {0}00 && {{http.error.status_code}} <= {0}99", digit);
      continue;
    }
    Result<int> n = orvakhttp::Atoi(value);
    if (!n) return Fail(h.Errf("bad status value '{}': {}", value, n.error()));
    codes.push_back(value);
  }
  if (!codes.empty()) {
    if (!expression.empty()) expression += " || ";
    expression += fmt::format("{{http.error.status_code}} in [{}]", fmt::join(codes, ", "));
  }

  // The block parser takes no arguments: drop the statuses it would see.
  h.D().DeleteN(nargs);
  h.Reset();
  Result<std::shared_ptr<orvakhttp::Subroute>> parsed = ParseSegmentAsSubroute(h);
  if (!parsed) return Fail(parsed.error());
  if (!*parsed) return Fail(h.Err("segment was not parsed as a subroute"));

  orvakhttp::Route route;
  if (!expression.empty()) route.match.push_back(json::ModuleMap{{"expression", h.JSON(expression)}});
  route.handle.push_back(ModuleObject(**parsed, "handler", h.warnings));
  auto errors = std::make_shared<orvakhttp::Subroute>();
  errors->routes = orvakhttp::RouteList{std::move(route)};
  return std::vector<ConfigValue>{
      ConfigValue{.Class = std::string(kClassErrorRoute), .Value = std::move(errors), .directive = {}}};
}

// invoke [<matcher>] <name>
HandlerResult parseInvoke(Helper h) {
  h.Next();  // the directive name
  if (!h.NextArg()) return Fail(h.ArgErr());
  std::string name = h.Val();
  // Nothing may follow the name: no argument, no block.
  if (h.Next()) return Fail(h.ArgErr());

  // Setup moves these names into the block's pile after this directive.
  std::any& names = (*h.State)["named_route"];
  if (!names.has_value()) names = std::set<std::string>();
  std::any_cast<std::set<std::string>&>(names).insert(name);

  auto inv = std::make_shared<orvakhttp::Invoke>();
  inv->name = std::move(name);
  return inv;
}

}  // namespace

void RegisterBuiltinDirectives() {
  RegisterDirective("bind", parseBind);
  RegisterHandlerDirective("fs", parseFilesystem);
  RegisterDirective("root", parseRoot);
  RegisterHandlerDirective("vars", parseVars);
  RegisterHandlerDirective("redir", parseRedir);
  RegisterHandlerDirective("respond", parseRespond);
  RegisterHandlerDirective("abort", parseAbort);
  RegisterHandlerDirective("error", parseError);
  RegisterHandlerDirective("route", parseRoute);
  RegisterHandlerDirective("handle", parseHandle);
  RegisterDirective("handle_errors", parseHandleErrors);
  RegisterHandlerDirective("invoke", parseInvoke);
  RegisterTLSDirective();
}

}  // namespace orvak::orvakconfig::httporvakfile
