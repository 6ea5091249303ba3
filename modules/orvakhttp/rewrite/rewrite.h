// The rewrite handler (`rewrite`): changes a request's method, path, query
// and fragment in place and hands the same request on. It never answers
// and never fails at request time; what follows it sees the new request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "core/replacer.h"
#include "modules/orvakhttp/handler.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace re2 {
class RE2;
}

namespace orvak::modules::orvakhttp::rewrite {

// A plain substring replacement in the path and the raw query.
struct substrReplacer {
  std::string Find;
  std::string Replace;
  // Occurrences to replace from the start; zero or less: all of them.
  int Limit = 0;
  static const json::Record<substrReplacer>& JsonFields();

  void Do(http::Request& r, const Replacer& repl) const;
};

// A regular-expression replacement in the path.
struct regexReplacer {
  std::string Find;
  std::string Replace;
  static const json::Record<regexReplacer>& JsonFields();

  void Do(http::Request& r, const Replacer& repl) const;

  // Filled by Provision; shared read-only by copies.
  std::shared_ptr<const re2::RE2> re;
};

struct queryOpsArguments {
  std::string Key;
  std::string Val;
  static const json::Record<queryOpsArguments>& JsonFields();
};

struct queryOpsReplacement {
  std::string Key;  // a parameter name, or "*" for all of them
  std::string Search;
  std::string SearchRegexp;  // used instead of Search when set
  std::string Replace;
  static const json::Record<queryOpsReplacement>& JsonFields();

  // Compiles SearchRegexp when it is set.
  orvak::Error Provision(Context& ctx);

  std::shared_ptr<const re2::RE2> re;
};

struct queryOps {
  std::vector<queryOpsArguments> Rename;
  std::vector<queryOpsArguments> Set;
  std::vector<queryOpsArguments> Add;
  std::vector<std::shared_ptr<queryOpsReplacement>> Replace;
  std::vector<std::string> Delete;
  static const json::Record<queryOps>& JsonFields();

  // Edits the parameters and re-encodes the raw query, sorted by name.
  void Do(http::Request& r, const Replacer& repl) const;
};

// Module `http.handlers.rewrite`.
class Rewrite final : public Module, public JSONModule<Rewrite>, public Provisioner, public MiddlewareHandler {
 public:
  std::string Method;
  std::string URI;
  std::string StripPathPrefix;
  std::string StripPathSuffix;
  std::vector<substrReplacer> URISubstring;
  std::vector<std::shared_ptr<regexReplacer>> PathRegexp;
  std::shared_ptr<queryOps> Query;
  static const json::Record<Rewrite>& JsonFields();

  ModuleInfo OrvakModule() const override;
  // Compiles the path and query expressions; the first failure ends it.
  orvak::Error Provision(Context& ctx) override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

  // Applies the configured changes to `r` and reports whether its method or
  // request URI changed. Also used directly, without ServeHTTP, on requests
  // that are about to be sent elsewhere.
  bool rewrite(http::Request& r, const Replacer& repl) const;

 private:
  Logger logger;
};

// `path` without a leading `prefix`, compared byte by byte ignoring ASCII
// case; an escape in the path matches the byte it stands for. Unchanged
// when the prefix does not match all the way, or an escape is invalid.
std::string trimPathPrefix(std::string_view path, std::string_view prefix);

// The query text of a `uri` rewrite with its placeholders expanded:
// placeholder values are query-escaped, except the incoming query inserted
// in key position; literal text is kept as written.
std::string buildQueryString(std::string_view qs, const Replacer& repl);

// Registers the module and the rewrite, method, uri and handle_path
// directives.
void Register();

}  // namespace orvak::modules::orvakhttp::rewrite
