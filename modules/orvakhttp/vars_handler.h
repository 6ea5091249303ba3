// The request variables as configuration sees them: the vars handler sets
// them, the vars matcher compares them (or placeholders) with values, and
// the vars_regexp matcher matches them against regular expressions whose
// capture groups become placeholders.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "core/replacer.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/routes.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/value.h"

namespace orvak::modules::orvakhttp {

// The text the matchers compare: text as it is, an error's message, no
// value as empty text, floating-point numbers in the shortest form with an
// exponent from 1e+06 up and below 1e-04 (so the number 1000000 reads
// "1e+06"), everything else as its placeholder text. Returns a view of the
// value's own text or of `scratch`.
std::string_view VarTextForm(const ReplacerValue& v, std::string& scratch);

// A key of the vars matchers is a placeholder key when it is written
// "{name}" with exactly one "{"; the value is then the placeholder's, else
// the variable's.
bool IsPlaceholderKey(std::string_view key);

// http.handlers.vars: variable name to value; names and text values may
// hold placeholders, a null value stores the name without a value.
class VarsMiddleware final : public std::map<std::string, json::Value>,
                             public Module,
                             public ModuleJSON,
                             public MiddlewareHandler,
                             public orvakconfig::orvakfile::Unmarshaler,
                             public JSONMarshaler {
 public:
  using std::map<std::string, json::Value>::map;

  ModuleInfo OrvakModule() const override;
  orvak::Error DecodeModuleJSON(std::string_view raw) override;
  void MarshalJSON(json::Writer& w) const override;
  // Setting http.auth.user.id also sets that placeholder for the rest of
  // the request.
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
  // vars [<name> <value>] { <name> <value> ... }; values are scalars.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// http.matchers.vars: any key with any of its values (placeholders
// expanded) equal to the key's text form; the empty matcher matches all.
class VarsMatcher final : public std::map<std::string, std::vector<std::string>>,
                          public Module,
                          public ModuleJSON,
                          public RequestMatcherWithError,
                          public RequestMatcher,
                          public orvakconfig::orvakfile::Unmarshaler,
                          public JSONMarshaler {
 public:
  using std::map<std::string, std::vector<std::string>>::map;

  ModuleInfo OrvakModule() const override;
  orvak::Error DecodeModuleJSON(std::string_view raw) override;
  void MarshalJSON(json::Writer& w) const override;
  Result<bool> MatchWithError(const http::Request& r) const override;
  bool Match(const http::Request& r) const override;
  // vars <key> <value>...
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// http.matchers.vars_regexp: any key whose text form (placeholders in it
// left as they are) matches its expression; the empty matcher matches none.
class MatchVarsRE final : public std::map<std::string, MatchRegexp>,
                          public Module,
                          public ModuleJSON,
                          public Provisioner,
                          public Validator,
                          public RequestMatcherWithError,
                          public RequestMatcher,
                          public orvakconfig::orvakfile::Unmarshaler,
                          public JSONMarshaler {
 public:
  using std::map<std::string, MatchRegexp>::map;

  ModuleInfo OrvakModule() const override;
  orvak::Error DecodeModuleJSON(std::string_view raw) override;
  void MarshalJSON(json::Writer& w) const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Validate() override;
  Result<bool> MatchWithError(const http::Request& r) const override;
  bool Match(const http::Request& r) const override;
  // vars_regexp [<name>] <key> <pattern>
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

}  // namespace orvak::modules::orvakhttp
