// The expression environment: declarations and macros, the type checker,
// the planner (with constant folding and decorators) and the evaluator.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/cel/ast.h"
#include "platform/cel/value.h"

namespace orvak::cel {

// Resolves variable names during one evaluation.
class Activation {
 public:
  virtual ~Activation() = default;
  virtual std::optional<Value> ResolveName(std::string_view name) const = 0;
};

// An activation without names.
class EmptyActivation final : public Activation {
 public:
  std::optional<Value> ResolveName(std::string_view) const override { return std::nullopt; }
};

// Names mapped to values; for tests and simple embedders.
class MapActivation final : public Activation {
 public:
  std::map<std::string, Value, std::less<>> vars;
  std::optional<Value> ResolveName(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

using FunctionImpl = std::function<Value(std::span<const Value> args)>;

struct Overload {
  std::string id;
  std::vector<TypePtr> params;  // for member overloads the receiver comes first
  TypePtr result;
  bool member = false;
  bool variadic = false;  // the last parameter repeats (at least once)
  FunctionImpl impl;
};

struct FunctionDecl {
  std::string name;
  std::vector<Overload> overloads;
};

Overload GlobalOverload(std::string id, std::vector<TypePtr> params, TypePtr result, FunctionImpl impl);
Overload MemberOverload(std::string id, std::vector<TypePtr> params, TypePtr result, FunctionImpl impl);

// ---- planned programs ----

class Node;
using NodePtr = std::shared_ptr<const Node>;

class Node {
 public:
  enum Kind { kConst, kIdent, kCall, kOther };
  explicit Node(int64_t id, Kind kind) : id_(id), kind_(kind) {}
  virtual ~Node() = default;
  virtual Value Eval(const Activation& act) const = 0;
  int64_t id() const { return id_; }
  Kind kind() const { return kind_; }

 private:
  int64_t id_;
  Kind kind_;
};

class ConstNode final : public Node {
 public:
  ConstNode(int64_t id, Value v) : Node(id, kConst), value(std::move(v)) {}
  Value Eval(const Activation&) const override { return value; }
  const Value value;
};

// A variable read; `name` is the only candidate name of the attribute.
class IdentNode final : public Node {
 public:
  IdentNode(int64_t id, std::string n) : Node(id, kIdent), name(std::move(n)) {}
  Value Eval(const Activation& act) const override;
  const std::string name;
};

// A call of a function overload: the candidate whose parameters match the
// runtime arguments runs, else the call is a "no such overload" error. A
// call with a fixed implementation (from a decorator) runs it as it is.
class CallNode final : public Node {
 public:
  CallNode(int64_t id, std::string function, std::vector<const Overload*> overloads, std::vector<NodePtr> args);
  // A call with one fixed implementation.
  CallNode(int64_t id, std::string function, std::string overload_id, std::vector<NodePtr> args, FunctionImpl impl);
  Value Eval(const Activation& act) const override;

  const std::string function;
  const std::string overload_id;  // empty when several candidates remain
  const std::vector<NodePtr> args;

 private:
  std::vector<const Overload*> candidates_;
  FunctionImpl impl_;
};

// Runs on every planned node, bottom up; returns the node to use in its
// place (the node itself to keep it).
using Decorator = std::function<Result<NodePtr>(NodePtr)>;

struct PlanOptions {
  bool optimize = false;  // fold constant literals and calls
  std::vector<Decorator> decorators;
};

class Env;
using EnvOption = std::function<orvak::Error(Env&)>;
using ProgramOption = std::function<void(PlanOptions&)>;

// A checked expression.
struct CheckedExpr {
  ParsedExpr parsed;
  std::map<int64_t, TypePtr> types;
  std::map<int64_t, std::vector<const Overload*>> overloads;  // call id -> candidates
  TypePtr result_type;
};

class Program {
 public:
  Value Eval(const Activation& act) const { return root_->Eval(act); }
  const NodePtr& root() const { return root_; }

 private:
  friend class Env;
  NodePtr root_;
  std::shared_ptr<const void> keep_;  // declarations the nodes point into
};

class Env {
 public:
  // A new environment with the standard functions and macros.
  Env();

  orvak::Error Apply(const std::vector<EnvOption>& options);
  void AddMacro(Macro m);
  // Adds the overloads to the function (created when new). A repeated
  // overload ID is an error.
  orvak::Error AddFunction(FunctionDecl decl);
  void AddVariable(std::string name, TypePtr type);
  void AddObjectType(std::string name);

  // Parses and checks; the issues' text on failure.
  Result<CheckedExpr> Compile(std::string_view source) const;
  Result<Program> Plan(const CheckedExpr& checked, const PlanOptions& opts) const;

  const std::map<std::string, FunctionDecl, std::less<>>& functions() const { return *functions_; }

 private:
  std::vector<Macro> macros_;
  std::shared_ptr<std::map<std::string, FunctionDecl, std::less<>>> functions_;
  std::map<std::string, TypePtr, std::less<>> variables_;
  std::map<std::string, TypePtr, std::less<>> object_types_;
};

// Options for the extension libraries.
EnvOption StringsLibrary();
EnvOption BindingsLibrary();
EnvOption ListsLibrary();
EnvOption MathLibrary();

// Declares the standard functions on `env` (called by Env's constructor).
void AddStandardFunctions(Env& env);

// The overloads of x.or(y) and x.orValue(y), which the planner makes lazy.
inline constexpr std::string_view kOptionalOr = "optional_or_optional";
inline constexpr std::string_view kOptionalOrValue = "optional_orValue_value";

// Formats/parses the language's timestamps and durations.
std::string FormatTimestamp(int64_t nanos);
std::optional<int64_t> ParseTimestamp(std::string_view text);
std::string FormatDuration(int64_t nanos);
std::optional<int64_t> ParseDuration(std::string_view text);

}  // namespace orvak::cel
