// Header operations: add, set, delete and replace on a header map, with
// placeholders, and their response form that can wait for the response
// header or apply only to some responses. One record serves the headers
// handler, the push handler and whatever forwards requests elsewhere.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/replacer.h"
#include "modules/orvakhttp/responsewriter.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace re2 {
class RE2;
}

namespace orvak::modules::orvakhttp::headers {

// A substitution inside field values.
struct Replacement {
  std::string Search;
  // Used instead of Search when set; both set fails validation.
  std::string SearchRegexp;
  std::string Replace;
  static const json::Record<Replacement>& JsonFields();

  // Compiled by Provision when SearchRegexp holds no placeholder; shared by
  // copies.
  std::shared_ptr<const re2::RE2> re;
};

// Field name to values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct HeaderOps {
  HeaderMap Add;
  HeaderMap Set;
  // Names or patterns ("x-*", "*-id", "*trace*"); "*" removes every field.
  std::vector<std::string> Delete;
  // Field name ("*": every field) to its substitutions, in order.
  std::map<std::string, std::vector<Replacement>> Replace;
  static const json::Record<HeaderOps>& JsonFields();

  bool empty() const { return Add.empty() && Set.empty() && Delete.empty() && Replace.empty(); }

  // Compiles the expressions that hold no placeholder.
  orvak::Error Provision(Context& ctx);
  orvak::Error validate() const;
  // Applies the operations in their fixed order: clear-all, add, set,
  // delete, replace. Unknown placeholders stay as written.
  void ApplyTo(http::Header& h, const Replacer& repl) const;
  // The same on a request's header map, in which the request's host takes
  // part as the field Host.
  void ApplyToRequest(http::Request& r) const;
};

// The response form. Its operations stand at the level of the response
// object in JSON (an empty record is as good as none).
struct RespHeaderOps : HeaderOps {
  // Only responses that match get the operations.
  std::optional<ResponseMatcher> Require;
  // Wait for the response header to be written.
  bool Deferred = false;
  static const json::Record<RespHeaderOps>& JsonFields();
};

// Whether a text holds a placeholder: a "{" whose first following "}" is
// not right after it.
bool containsPlaceholders(std::string_view s);

// Applies `ops` when the response header is written: for every
// informational status, and once for the final one (later statuses are
// swallowed), when `require` is absent or matches.
class responseWriterWrapper final : public ResponseWriterWrapper {
 public:
  responseWriterWrapper(http::ResponseWriter& w, std::shared_ptr<Replacer> replacer,
                        const std::optional<ResponseMatcher>* require, const HeaderOps* ops)
      : ResponseWriterWrapper(w), replacer_(std::move(replacer)), require_(require), headerOps_(ops) {}

  void WriteHeader(int status) override;
  Task<orvak::Error> Write(std::string_view data) override;
  Task<orvak::Error> SendFile(int fd, int64_t offset, int64_t count) override;
  Task<orvak::Error> Flush() override;

 private:
  std::shared_ptr<Replacer> replacer_;
  const std::optional<ResponseMatcher>* require_;
  const HeaderOps* headerOps_;
  bool wroteHeader_ = false;
};

}  // namespace orvak::modules::orvakhttp::headers
