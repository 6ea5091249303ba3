/*
 * Answers a request with a configured status, header fields and body, or fails it with a
 * configured error. The settings come from JSON through the field records or from directive tokens
 * through UnmarshalOrvakfile, and both fill the same members. Provision looks once for
 * placeholders and, where headers and body hold none, stores fields that ServeHTTP only has to
 * copy; otherwise ServeHTTP works them out per request. Both handlers share the helpers for the
 * replacer, the status and the lone argument, and they return errors to their caller instead of
 * writing them to the client.
 */
#include "modules/orvakhttp/staticresp.h"

#include <memory>
#include <source_location>
#include <string_view>

#include "core/replacer.h"
#include "modules/orvakhttp/vars.h"
#include "platform/http/errors.h"
#include "platform/http/header.h"
#include "platform/http/status.h"
#include "platform/json/value.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp {

namespace {

// Falls back to a new replacer when the request carries none, so callers use the result without a
// check.
std::shared_ptr<Replacer> RequestReplacer(const http::Request& r) {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  return repl ? repl : NewReplacer();
}

bool LooksLikeJSON(std::string_view body) {
  std::string_view t = TrimSpace(body);
  // Three bytes is the least that passes: [1] goes on to the parse, while {} and [] count as plain
  // text.
  if (t.size() < 3) return false;
  // Looking at the outer characters first spares plain text a parse; a bare number or quoted
  // string is therefore not taken for JSON.
  const bool braces = (t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']');
  return braces && json::ParseAll(t).has_value();
}

// A lone argument of three characters that reads as a positive integer is
// a status; anything else is the text.
bool IsStatusArg(const std::string& arg) {
  if (arg.size() != 3) return false;
  Result<int> n = Atoi(arg);
  // 000 parses but is not positive, so it is a text.
  return n && *n > 0;
}

// The status after placeholders, or the 500 error that a bad one gives
// (traced to the handler that asked).
Result<int> ReplacedStatus(const WeakString& status, const Replacer& repl,
                           std::source_location loc = std::source_location::current()) {
  Result<int> n = Atoi(repl.ReplaceAll(status.String(), ""));
  // A default argument is evaluated at the call, so loc names the calling ServeHTTP and not this
  // helper.
  if (!n) return Fail(StatusError(500, n.error(), loc));
  return n;
}

}  // namespace

const json::Record<StaticResponse>& StaticResponse::JsonFields() {
  static const json::Record<StaticResponse> r{
      json::Field("status_code", &StaticResponse::status_code, json::kOmitEmpty),
      json::Field("headers", &StaticResponse::headers, json::kOmitEmpty),
      json::Field("body", &StaticResponse::body, json::kOmitEmpty),
      json::Field("close", &StaticResponse::close, json::kOmitEmpty),
      json::Field("abort", &StaticResponse::abort, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo StaticResponse::OrvakModule() const {
  return {"http.handlers.static_response", [] { return std::make_unique<StaticResponse>(); }};
}

orvak::Error StaticResponse::Provision(Context&) {
  // An opening brace alone counts, so a JSON body such as {"a":1} also goes the per-request way.
  const auto has_placeholder = [](std::string_view s) { return s.find('{') != std::string_view::npos; };
  fixed_ = !has_placeholder(body);
  for (const auto& [name, values] : headers) {
    if (has_placeholder(name)) fixed_ = false;
    for (const auto& v : values) {
      if (has_placeholder(v)) fixed_ = false;
    }
  }
  if (!fixed_) return {};
  fixed_type_state_ = TypeState::kFromRequest;
  // The map runs in byte order, so Content-Type comes before content-type and the later spelling
  // wins, here as in the per-request loop.
  for (const auto& [name, values] : headers) {
    std::string field = http::CanonicalHeaderKey(name);
    // Replacing a field deletes it first: the last Content-Type entry decides.
    if (field == "Content-Type") fixed_type_state_ = values.empty() ? TypeState::kAbsent : TypeState::kPresent;
    fixed_headers_.emplace_back(std::move(field), values);
  }
  // Stored even if the fields bring a type of their own; ServeHTTP decides whether it is used.
  if (!body.empty()) fixed_type_ = LooksLikeJSON(body) ? "application/json" : "text/plain; charset=utf-8";
  return {};
}

Task<orvak::Error> StaticResponse::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  // Tested before anything else, so an abort wins over status, headers and body.
  if (abort) {
    w.Abort();
    co_return orvak::Error::Of(http::kAbortHandler);
  }
  http::Header& h = w.Header();
  // Set before the configured fields, so a Connection entry among them replaces it.
  if (close) h.Set("Connection", "close");

  // Only placeholders need the replacer; a fixed response without a status
  // placeholder goes without.
  std::shared_ptr<Replacer> repl;
  // This condition has to cover each later use of repl: the placeholder branch and the status both
  // dereference it.
  if (!fixed_ || !status_code.empty()) repl = RequestReplacer(r);
  // The body as written when it holds no placeholder; else the replaced copy.
  std::string replaced;
  std::string_view text = body;
  bool has_type = false;
  if (fixed_) {
    for (const auto& [field, values] : fixed_headers_) {
      // Deleting first lets the configured values replace earlier ones; a field with an empty list
      // is just removed.
      h.Del(field);
      for (const std::string& v : values) h.AddCanonical(field, v);
    }
    has_type = fixed_type_state_ == TypeState::kFromRequest ? h.Has("Content-Type")
                                                            : fixed_type_state_ == TypeState::kPresent;
    if (!fixed_type_.empty() && !has_type) {
      h.AddCanonical("Content-Type", fixed_type_);
      has_type = true;
    }
  } else {
    for (const auto& [name, values] : headers) {
      // Placeholders are filled before the name is made canonical, so x-{test.name} with the value
      // world replaces an earlier X-World.
      const std::string field = http::CanonicalHeaderKey(repl->ReplaceAll(name, ""));
      h.Del(field);
      for (const std::string& v : values) h.Add(field, repl->ReplaceAll(v, ""));
    }
    // ReplaceKnown leaves unknown placeholders alone, so the braces of a JSON body survive;
    // ReplaceAll would empty them.
    replaced = repl->ReplaceKnown(body, "");
    text = replaced;
    has_type = h.Has("Content-Type");
    if (!text.empty() && !has_type) {
      h.Set("Content-Type", LooksLikeJSON(text) ? "application/json" : "text/plain; charset=utf-8");
      has_type = true;
    }
  }

  int status = http::kStatusOK;
  // The status of a handled error counts only when it is above zero, and a configured status below
  // overrides it.
  if (const auto* err = r.ctx.Get<orvak::Error>(ErrorCtxKey)) {
    if (const HandlerError* he = AsHandlerError(*err); he && he->StatusCode > 0) status = he->StatusCode;
  }
  if (!status_code.empty()) {
    Result<int> s = ReplacedStatus(status_code, *repl);
    // Header fields are set by now, but no status or body has gone out.
    if (!s) co_return s.error();
    status = *s;
  }

  // Without a type the engine must not guess one; the empty field says so.
  if (status != http::kStatusEarlyHints && !has_type) h.AddCanonical("Content-Type", "");

  w.WriteHeader(status);
  // The configured body is dropped after a 103.
  if (status == http::kStatusEarlyHints) co_return co_await next.ServeHTTP(w, r);
  // A failed write means the client is gone; there is nobody to answer.
  if (!text.empty() && !w.WriteBuffered(text)) co_await w.Write(text);
  co_return orvak::Error();
}

orvak::Error StaticResponse::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the directive name
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() == 1) {
    if (IsStatusArg(args[0])) {
      status_code = args[0];
    } else {
      body = args[0];
    }
  } else if (args.size() == 2) {
    body = args[0];
    // Stored unparsed, so a placeholder works here too; ServeHTTP reads the number per request.
    status_code = args[1];
  } else {
    return d.ArgErr();
  }
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() == "body") {
      // A body given as an argument counts as well, so it cannot be combined with a body line in
      // the block.
      if (!body.empty()) return d.Err("body already specified");
      if (!d.AllArgs({&body})) return d.ArgErr();
    } else if (d.Val() == "close") {
      if (close) return d.Err("close already specified");
      close = true;
    } else {
      return d.Errf("unrecognized subdirective '{}'", d.Val());
    }
  }
  return {};
}

const json::Record<StaticError>& StaticError::JsonFields() {
  static const json::Record<StaticError> r{
      json::Field("error", &StaticError::error, json::kOmitEmpty),
      json::Field("status_code", &StaticError::status_code, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo StaticError::OrvakModule() const {
  return {"http.handlers.error", [] { return std::make_unique<StaticError>(); }};
}

Task<orvak::Error> StaticError::ServeHTTP(http::ResponseWriter&, http::Request& r, Handler&) {
  std::shared_ptr<Replacer> repl = RequestReplacer(r);
  int status = http::kStatusInternalServerError;
  if (!status_code.empty()) {
    Result<int> s = ReplacedStatus(status_code, *repl);
    // The returned 500 carries the parse error; the configured message is not used.
    if (!s) co_return s.error();
    status = *s;
  }
  co_return StatusError(status, orvak::Error::New(repl->ReplaceKnown(error, "")));
}

orvak::Error StaticError::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the directive name
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() == 1) {
    if (IsStatusArg(args[0])) {
      status_code = args[0];
    } else {
      error = args[0];
    }
  } else if (args.size() == 2) {
    error = args[0];
    status_code = args[1];
  } else {
    return d.ArgErr();
  }
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() == "message") {
      // As with body above, a message from the arguments already fills the field.
      if (!error.empty()) return d.Err("message already specified");
      if (!d.AllArgs({&error})) return d.ArgErr();
    } else {
      return d.Errf("unrecognized subdirective '{}'", d.Val());
    }
  }
  return {};
}

}  // namespace orvak::modules::orvakhttp
