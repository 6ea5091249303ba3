// The parsed form of an expression. Every node has an ID unique within its
// expression; positions map IDs back to source offsets for messages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/cel/value.h"

namespace orvak::cel {

struct Expr;
using ExprPtr = std::shared_ptr<Expr>;

struct Expr {
  enum Kind { kConst, kIdent, kSelect, kCall, kList, kMap, kStruct, kComprehension };
  Kind kind = kConst;
  int64_t id = 0;

  Value constant;             // kConst
  std::string name;           // kIdent; kSelect field; kCall function; kStruct message name
  ExprPtr target;             // kSelect operand; kCall receiver (may be null)
  bool test_only = false;     // kSelect from has()
  std::vector<ExprPtr> args;  // kCall args; kList elements
  struct Entry {
    int64_t id = 0;
    ExprPtr key;                // map key (kMap)
    std::string field;          // field name (kStruct)
    ExprPtr value;
  };
  std::vector<Entry> entries;  // kMap, kStruct

  // kComprehension
  std::string iter_var, accu_var;
  ExprPtr iter_range, accu_init, loop_condition, loop_step, result;
};

// Where an issue was found; offset -1 when it has none.
struct Issue {
  int64_t offset = -1;
  std::string message;
};

// A parsed expression with the source positions of its nodes.
struct ParsedExpr {
  ExprPtr expr;
  std::map<int64_t, int64_t> positions;  // id -> byte offset
  std::string source;
};

// Builds nodes for macro expanders, with fresh IDs placed at the macro call.
class MacroHelper {
 public:
  virtual ~MacroHelper() = default;
  virtual ExprPtr NewIdent(std::string name) = 0;
  virtual ExprPtr NewCall(std::string function, std::vector<ExprPtr> args) = 0;
  virtual ExprPtr NewMemberCall(std::string function, ExprPtr target, std::vector<ExprPtr> args) = 0;
  virtual ExprPtr NewList(std::vector<ExprPtr> elems) = 0;
  virtual ExprPtr NewConst(Value v) = 0;
  virtual ExprPtr NewSelect(ExprPtr operand, std::string field, bool test_only) = 0;
  virtual ExprPtr NewComprehension(std::string iter_var, ExprPtr range, std::string accu_var, ExprPtr init,
                                   ExprPtr cond, ExprPtr step, ExprPtr result) = 0;
};

// A macro's failure; `at` (may be null) is the node it points to.
struct MacroError {
  std::string message;
  ExprPtr at;
};

// Expands a call into another expression. Returning null leaves the call
// as it is.
using MacroExpander =
    std::function<std::expected<ExprPtr, MacroError>(MacroHelper& h, ExprPtr target, std::vector<ExprPtr>& args)>;

struct Macro {
  std::string name;
  int arg_count = 0;     // ignored when var_args
  bool var_args = false;
  bool receiver = false;  // receiver-style (x.m(...)) or global (m(...))
  MacroExpander expander;

  std::string Key() const;
};

Macro GlobalMacro(std::string name, int argc, MacroExpander e);
Macro GlobalVarArgMacro(std::string name, MacroExpander e);
Macro ReceiverMacro(std::string name, int argc, MacroExpander e);

// The standard macros: has, all, exists, exists_one, map (2 and 3
// arguments), filter.
std::vector<Macro> StandardMacros();

struct ParseOptions {
  int max_depth = 200;
  size_t max_size = 100000;
};

// Parses `source`, expanding `macros`. On failure, the issues found.
std::expected<ParsedExpr, std::vector<Issue>> Parse(std::string_view source, const std::vector<Macro>& macros,
                                                     const ParseOptions& opts = {});

// Formats issues the usual way: "ERROR: <input>:L:C: msg" with the source
// line and a caret under the column.
std::string FormatIssues(std::string_view source, const std::vector<Issue>& issues);

// The expression back as source text (used by tests and the fuzzer).
std::string Unparse(const Expr& e);

}  // namespace orvak::cel
