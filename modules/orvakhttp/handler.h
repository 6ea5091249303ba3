// The vocabulary every HTTP handler shares: the handler interfaces a request
// travels through, the fixed chain ends, the error that carries an HTTP
// status out of a chain, the JSON string that also takes numbers, and the
// path-cleaning functions of matchers and file handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/task.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvakhttp {

using http::Task;

// Serves a request; an error travels back up the chain to the server,
// which turns it into the response.
using Handler = http::Handler;
// A plain function usable wherever a Handler is expected.
using HandlerFunc = http::HandlerFunc;

// The interface of every handler module (namespace http.handlers). `next`
// is the rest of the chain; returning without calling it ends the chain.
// `next` is valid only during this call.
//
// The shape of a handler or matcher module whose Provision has defaults to
// apply or state to build:
//   - its public members are the decoded configuration, named by their
//     JSON keys; they hold what the JSON gave and encode back to it;
//     Provision never writes to them;
//   - Provision builds a private `Runtime runtime_` from them, with the
//     defaults applied there; no Runtime member differs from a
//     configuration member by letter case alone;
//   - ServeHTTP forwards to `Task<orvak::Error> Runtime::ServeHTTP(...) const`
//     (a matcher's Match to a const method of Runtime), which reads the
//     Runtime only: concurrent requests share it without locks.
class MiddlewareHandler {
 public:
  static constexpr std::string_view kInterfaceName = "a MiddlewareHandler";
  virtual ~MiddlewareHandler() = default;
  virtual Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) = 0;
};

// Wraps the next handler. Route chains do not build these per request (they
// walk their handlers with a cursor); it serves code that composes handlers
// by hand.
using Middleware = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler> next)>;
// The Middleware that runs `h` in front of its next handler.
Middleware WrapMiddleware(std::shared_ptr<MiddlewareHandler> h);

// The kind every HandlerError converted to an orvak::Error carries.
inline constexpr ErrorKind kHandlerError{"handler error"};

// An error with an HTTP status. As an orvak::Error (through the conversion)
// its message is Error(), its cause Err and its detail a copy of this value,
// so `err.As<HandlerError>()` finds it along a chain.
struct HandlerError : ErrorDetail {
  orvak::Error Err;
  int StatusCode = 0;  // 0: not set
  std::string ID;
  std::string Trace;

  HandlerError() = default;
  HandlerError(orvak::Error err, int status, std::string id = {}, std::string trace = {})
      : Err(std::move(err)), StatusCode(status), ID(std::move(id)), Trace(std::move(trace)) {}

  // "{id=ID} TRACE: HTTP STATUS: MESSAGE", each part only when set.
  std::string Error() const;
  orvak::Error Unwrap() const { return Err; }
  operator orvak::Error() const;

  bool operator==(const HandlerError& o) const {
    return Err == o.Err && StatusCode == o.StatusCode && ID == o.ID && Trace == o.Trace;
  }
};

// The HandlerError that `err` itself is (not one it wraps), or null; it
// lives as long as `err`.
const HandlerError* AsHandlerError(const orvak::Error& err);

// The error a handler returns to fail a request with `status`. When `err`
// or an error it wraps is a HandlerError, that one is completed and
// returned: a missing ID or trace is filled in, and `status` applies only
// when it had none. `loc` names the caller in the trace. (Not named Error:
// a function of that name would hide the type orvak::Error in this
// namespace and those below it.)
HandlerError StatusError(int status, orvak::Error err = {}, std::source_location loc = std::source_location::current());

// `n` characters drawn uniformly from lower-case letters without l and o,
// and the digits; empty for n < 1.
std::string randString(int n);

// The fixed chain ends of terminal routes, shared by every request.
// unhandledHandler records the variable `unhandled` = true and writes
// nothing; errorStatusHandler writes the status of the HandlerError under
// ErrorCtxKey (500 when there is none, or it is wrapped, or has no status)
// and no body.
Handler& unhandledHandler();
Handler& errorStatusHandler();

// A configuration string that JSON may also give as a bare number or
// boolean (the raw text is kept: 1.50 stays "1.50").
class WeakString {
 public:
  WeakString() = default;
  WeakString(std::string s) : s_(std::move(s)) {}
  WeakString(const char* s) : s_(s) {}

  orvak::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(json::Writer& w) const;

  // The decimal integer, 0 when not an integer, clamped to 64 bits.
  int64_t Int() const;
  // The number, 0 when not a number, infinite beyond the range.
  double Float64() const;
  bool Bool() const { return s_ == "true"; }
  const std::string& String() const { return s_; }
  bool empty() const { return s_.empty(); }

  bool operator==(const WeakString&) const = default;

 private:
  std::string s_;
};

// Strict decimal integer conversion of a status-like text: optional sign,
// digits only, within int range.
Result<int> Atoi(std::string_view s);

// The value of the first well-formed cookie called `name` (ignoring case)
// among the request's Cookie fields, in order.
std::optional<std::string_view> RequestCookie(const http::Header& h, std::string_view name);

// Lexical cleaning of a URL path (repeated slashes collapsed, "." dropped,
// ".." resolved, never above the root), keeping a trailing slash. With
// `collapse_slashes` false, empty segments survive.
std::string CleanPath(std::string_view path, bool collapse_slashes);

// `root` joined with the cleaned request path so that the result stays
// inside root; a request path ending in "/" keeps its trailing separator.
std::string SanitizedPathJoin(std::string_view root, std::string_view req_path);
// The same into `out`, which keeps its room for the next join.
void SanitizedPathJoinInto(std::string& out, std::string_view root, std::string_view req_path);

// Whether lexical cleaning (repeated slashes collapsed, "." and ".."
// resolved, no trailing slash) leaves `p` as it is; false may also mean
// that it cannot tell cheaply (a leading "..").
bool IsCleanSlashPath(std::string_view p);

}  // namespace orvak::modules::orvakhttp
