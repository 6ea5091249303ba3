// The `http.*` placeholders of a request: one provider on the request's
// Replacer that computes each value when it is asked for, from the request
// (as handlers have left it), the request as received, the request
// variables and the response writer.
#pragma once

#include <string>

#include "core/context.h"
#include "core/replacer.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace orvak::modules::orvakhttp {

// The request context key of the writer the request is answered through
// (http::ResponseWriter*); the response placeholders read its header.
inline constexpr CtxKey ResponseWriterCtxKey = "response_writer";
// The request body as the body placeholders read it
// (std::shared_ptr<const std::string>), kept from their first use.
inline constexpr CtxKey RequestBodyCtxKey = "request_body";
// The body placeholders read at most this much of a request body: a longer
// body gives its first kMaxBodyPlaceholderBytes bytes, and the request still
// reads the whole of it.
inline constexpr size_t kMaxBodyPlaceholderBytes = 1 << 20;

// The writer stored under ResponseWriterCtxKey, or null.
http::ResponseWriter* ResponseWriterOf(const http::Request& r);

// A request's ID, the value of the variable `uuid`: a random (version 4)
// UUID made on first use and kept. Not guarded: a request's placeholders
// are evaluated on its own thread.
class requestID final : public Stringer {
 public:
  // The canonical 36-character text; empty when no random bytes could be
  // had (the next call tries again).
  std::string String() const override;

 private:
  mutable std::string value_;
};

// Stores the request variables `start_time` (now) and `uuid` (a new
// requestID) and appends the provider of the `http.*` placeholders to
// `repl`, after its existing providers. The provider keeps pointers to `r`
// and `w` (which may be null: no response header is then known to it), so
// both must outlive the lookups made through `repl` for this request.
void addHTTPVarsToReplacer(Replacer& repl, http::Request& r, http::ResponseWriter* w);

// A new, empty requestID.
std::shared_ptr<const Stringer> NewRequestID();

class VarMap;
// addHTTPVarsToReplacer for the server's own requests, started at `start`: `vars` is the
// request's variable map, which holds neither variable yet.
void addHTTPVarsToFreshRequest(Replacer& repl, http::Request& r, http::ResponseWriter* w, VarMap& vars,
                               const Time& start);

}  // namespace orvak::modules::orvakhttp
