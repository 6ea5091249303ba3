// http.matchers.expression: a request matcher that evaluates a boolean
// expression, and the bridge through which other matchers become callable
// from expressions.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/routes.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/cel/env.h"

namespace orvak::modules::orvakhttp {

// The options a matcher contributes to the expression environment.
struct matcherCELLibrary {
  std::vector<cel::EnvOption> envOptions;
  std::vector<cel::ProgramOption> programOptions;

  const std::vector<cel::EnvOption>& CompileOptions() const { return envOptions; }
  const std::vector<cel::ProgramOption>& ProgramOptions() const { return programOptions; }
};

matcherCELLibrary NewMatcherCELLibrary(std::vector<cel::EnvOption> envOptions,
                                       std::vector<cel::ProgramOption> programOptions);

// A matcher module that offers itself to expressions.
class CELLibraryProducer {
 public:
  virtual ~CELLibraryProducer() = default;
  virtual Result<matcherCELLibrary> CELLibrary(Context& ctx) const = 0;
};

using CELMatcherFactory = std::function<Result<std::shared_ptr<const RequestMatcher>>(const cel::Value& data)>;
using CELMatcherWithErrorFactory =
    std::function<Result<std::shared_ptr<const RequestMatcherWithError>>(const cel::Value& data)>;
using CELMatcherFac = std::variant<std::monostate, CELMatcherFactory, CELMatcherWithErrorFactory>;

// The library making a matcher callable as `macroName(...)`; `dataTypes`
// are one to three of list(string), string, map(string, dyn).
Result<matcherCELLibrary> CELMatcherImpl(const std::string& macroName, const std::string& funcName,
                                         const std::vector<cel::TypePtr>& dataTypes, CELMatcherFac fac);
cel::Decorator CELMatcherDecorator(const std::string& funcName, CELMatcherFac fac);
cel::FunctionImpl CELMatcherRuntimeFunction(const std::string& funcName, CELMatcherFac fac);

// The data of a map-typed matcher as a plain map of string lists.
Result<std::map<std::string, std::vector<std::string>>> CELValueToMapStrList(const cel::Value& data);

bool isCELStringLiteral(const cel::Expr& e);
bool isCELOrvakPlaceholderCall(const cel::Expr& e);
bool isCELConcatCall(const cel::Expr& e);
bool isCELStringExpr(const cel::Expr& e);
bool isCELStringListLiteral(const cel::Expr& e);

// The request as an expression value, and the activation of an evaluation.
class celHTTPRequest final : public cel::Object, public cel::Activation {
 public:
  explicit celHTTPRequest(const http::Request* r) : r_(r) {}
  std::string_view TypeName() const override { return "http.Request"; }
  cel::Value ConvertToType(std::string_view type) const override;
  cel::Value Equal(const cel::Value& other) const override;
  std::optional<cel::Value> ResolveName(std::string_view name) const override;
  const http::Request* Request() const { return r_; }
  // This wrapper as a value, without taking ownership.
  cel::Value AsValue() const;

 private:
  const http::Request* r_;
};

// Converts placeholder values into expression values.
struct celTypeAdapter {
  cel::Value NativeToValue(const ReplacerValue& v) const;
};

class MatchExpression final : public Module,
                              public ModuleJSON,
                              public Provisioner,
                              public RequestMatcherWithError,
                              public RequestMatcher,
                              public orvakconfig::orvakfile::Unmarshaler,
                              public JSONMarshaler {
 public:
  std::string Expr;
  std::string Name;

  ModuleInfo OrvakModule() const override;
  orvak::Error DecodeModuleJSON(std::string_view raw) override { return UnmarshalJSON(raw); }
  orvak::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(json::Writer& w) const override;
  orvak::Error Provision(Context& ctx) override;
  Result<bool> MatchWithError(const http::Request& r) const override;
  bool Match(const http::Request& r) const override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  const std::string& expandedExpr() const { return expandedExpr_; }
  // The environment expressions compile in: `ph`, `req`, the extensions and
  // the libraries of the registered matchers, whose program options are
  // added to `libs`.
  Result<cel::Env> Environment(Context& ctx, matcherCELLibrary& libs) const;

 private:
  cel::Value orvakPlaceholderFunc(const cel::Value& req, const cel::Value& name) const;

  std::string expandedExpr_;
  std::shared_ptr<const cel::Program> prg_;
  celTypeAdapter ta_;
  Logger log_;
};

// The placeholder shorthand: {name} becomes ph(req, "name"); \{name} the
// literal braces.
std::string expandPlaceholderShorthand(std::string_view expr);

}  // namespace orvak::modules::orvakhttp
