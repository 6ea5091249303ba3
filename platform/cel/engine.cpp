// Checker, planner and evaluator.
#include <fmt/format.h>

#include "platform/cel/env.h"

namespace orvak::cel {

// The first flag is the one that differs from MemberOverload: CheckCall considers an overload only
// when its member flag agrees with the call having a receiver.
Overload GlobalOverload(std::string id, std::vector<TypePtr> params, TypePtr result, FunctionImpl impl) {
  return Overload{std::move(id), std::move(params), std::move(result), false, false, std::move(impl)};
}
// params[0] is the receiver's type. Checker and planner both put the receiver in front of the
// arguments, so x.f(y) is matched as the tuple (x, y).
Overload MemberOverload(std::string id, std::vector<TypePtr> params, TypePtr result, FunctionImpl impl) {
  return Overload{std::move(id), std::move(params), std::move(result), true, false, std::move(impl)};
}

// ---- nodes ----

Value IdentNode::Eval(const Activation& act) const {
  auto v = act.ResolveName(name);
  // A missing name becomes an error value, not an exception, so that && and || can still decide
  // the result from their other side.
  if (!v) return Value::Error(fmt::format("no such attribute: {}", name));
  return std::move(*v);
}

// With several candidates overload_id stays empty, because which one runs depends on the argument
// values and is chosen anew at each evaluation.
CallNode::CallNode(int64_t id, std::string fn, std::vector<const Overload*> overloads, std::vector<NodePtr> a)
    : Node(id, kCall),
      function(std::move(fn)),
      overload_id(overloads.size() == 1 ? overloads[0]->id : ""),
      args(std::move(a)),
      candidates_(std::move(overloads)) {}

// This form is bound to one implementation. It leaves candidates_ empty, and Eval calls impl
// without matching the argument kinds first.
CallNode::CallNode(int64_t id, std::string fn, std::string oid, std::vector<NodePtr> a, FunctionImpl impl)
    : Node(id, kCall), function(std::move(fn)), overload_id(std::move(oid)), args(std::move(a)), impl_(std::move(impl)) {}

namespace {

// Tests run-time values against the declared parameter types. For a variadic overload the last
// parameter repeats: with params (string, int) and four arguments, arguments 1 to 3 are all tested
// against int. Such an overload needs at least one parameter, since the last one is what repeats.
bool OverloadMatches(const Overload& o, std::span<const Value> args) {
  if (!o.variadic && o.params.size() != args.size()) return false;
  if (o.variadic && args.size() < o.params.size()) return false;
  for (size_t i = 0; i < args.size(); i++) {
    const Type& t = *o.params[std::min(i, o.params.size() - 1)];
    if (!Accepts(t, args[i])) return false;
  }
  return true;
}

}  // namespace

// Strict call: arguments are evaluated from left to right, and the first error is returned without
// evaluating the rest or calling the function. Operators that must skip or forgive an argument
// therefore have node classes of their own.
Value CallNode::Eval(const Activation& act) const {
  // Calls with up to four arguments use this array and need no heap allocation for the argument
  // list.
  Value small[4];
  std::vector<Value> big;
  std::span<Value> vals;
  if (args.size() <= 4) vals = std::span<Value>(small, args.size());
  else {
    // The span is taken only after the resize, because resizing a vector can move its elements and
    // leave an earlier span dangling.
    big.resize(args.size());
    vals = big;
  }
  for (size_t i = 0; i < args.size(); i++) {
    vals[i] = args[i]->Eval(act);
    if (vals[i].IsError()) return vals[i];
  }
  if (impl_) return impl_(vals);
  // Even a single candidate is checked: a dyn argument passes the checker
  // with any value, and the implementations read their arguments unchecked.
  for (const Overload* o : candidates_) {
    // The first match in declaration order wins, so of two overloads accepting the same values the
    // earlier one is called. Overloads declared without an implementation are skipped.
    if (o->impl && OverloadMatches(*o, vals)) return o->impl(vals);
  }
  return NoSuchOverload(function);
}

namespace {

// Implements both && and ||. or_ is also the deciding value: false settles an &&, true settles an
// ||. The deciding value wins from either side, so (error && false) is false, while (error &&
// true) is the error.
class AndNode final : public Node {
 public:
  AndNode(int64_t id, NodePtr l, NodePtr r, bool is_or) : Node(id, kOther), l_(std::move(l)), r_(std::move(r)), or_(is_or) {}
  Value Eval(const Activation& act) const override {
    Value a = l_->Eval(act);
    // Only a deciding left side skips the right one; after an error on the left the right side is
    // still evaluated, since it may settle the result.
    if (a.kind() == Value::kBool && a.AsBool() == or_) return a;
    Value b = r_->Eval(act);
    if (b.kind() == Value::kBool && b.AsBool() == or_) return b;
    // Neither side was the deciding value, so both hold the opposite one and either can be
    // returned: true && true gives true, false || false gives false.
    if (a.kind() == Value::kBool && b.kind() == Value::kBool) return b;
    // When both sides fail, the left error is reported. An error also takes precedence over a side
    // that is merely not a bool.
    if (a.IsError()) return a;
    if (b.IsError()) return b;
    return NoSuchOverload(or_ ? "_||_" : "_&&_");
  }

 private:
  NodePtr l_, r_;
  bool or_;
};

// Evaluates only the chosen branch, so an error in the other one never shows. An error in the
// condition is passed on as it is.
class CondNode final : public Node {
 public:
  CondNode(int64_t id, NodePtr c, NodePtr a, NodePtr b) : Node(id, kOther), c_(std::move(c)), a_(std::move(a)), b_(std::move(b)) {}
  Value Eval(const Activation& act) const override {
    Value c = c_->Eval(act);
    if (c.kind() != Value::kBool) return c.IsError() ? c : NoSuchOverload("_?_:_");
    return c.AsBool() ? a_->Eval(act) : b_->Eval(act);
  }

 private:
  NodePtr c_, a_, b_;
};

// Loop conditions of the quantifier macros treat errors as "go on", so that
// a later element can still decide the result.
class NotStrictlyFalseNode final : public Node {
 public:
  NotStrictlyFalseNode(int64_t id, NodePtr a) : Node(id, kOther), a_(std::move(a)) {}
  Value Eval(const Activation& act) const override {
    Value v = a_->Eval(act);
    // Only a genuine bool false gives false. An error or a value of another kind gives true, so
    // the result is always a bool.
    return Value::Bool(!(v.kind() == Value::kBool && !v.AsBool()));
  }

 private:
  NodePtr a_;
};

// Field selection (x.f) and the presence test on it. The same node serves both, with test_ turning
// the outcome into a bool.
class SelectNode final : public Node {
 public:
  // key_ is built from the field_ member because the parameter has been moved from by then. field_
  // must stay declared before key_, since members are initialized in declaration order.
  SelectNode(int64_t id, NodePtr operand, std::string field, bool test_only)
      : Node(id, kOther), operand_(std::move(operand)), field_(std::move(field)), key_(Value::String(field_)), test_(test_only) {}
  Value Eval(const Activation& act) const override {
    Value v = operand_->Eval(act);
    if (v.IsError()) return v;
    if (v.kind() != Value::kOptional) return Select(v);
    // Through an optional the result stays optional; an absent field is none.
    if (!v.AsOptional()) return test_ ? Value::Bool(false) : v;
    const Value& inner = *v.AsOptional();
    // A presence test through an optional yields a plain bool, not an optional one.
    if (test_) return Select(inner);
    if (inner.kind() == Value::kObject) return Value::OptionalNone();
    if (inner.kind() != Value::kMap) return Select(inner);  // the selection error
    Value f = Select(inner);
    // For a map the error left here is the missing key, which turns into none: from an optional
    // holding {"a": 1}, .a gives an optional of 1 and .b gives none.
    return f.IsError() ? Value::OptionalNone() : Value::OptionalOf(std::move(f));
  }

 private:
  // Selects from a value that is not wrapped in an optional. Maps are searched by string key;
  // objects expose no fields, so a test on them is false and a read is an error.
  Value Select(const Value& v) const {
    if (v.kind() == Value::kMap) {
      const Value* f = v.AsMap().Find(key_);
      if (test_) return Value::Bool(f != nullptr);
      if (!f) return Value::Error(fmt::format("no such key: {}", field_));
      return *f;
    }
    if (v.kind() == Value::kObject) {
      if (test_) return Value::Bool(false);
      return Value::Error(fmt::format("no such field: {}", field_));
    }
    return Value::Error(fmt::format("type '{}' does not support field selection", v.TypeName()));
  }

  NodePtr operand_;
  std::string field_;
  // Built once per node, so evaluation need not create a string value for each lookup.
  Value key_;
  bool test_;
};

// x.or(y) and x.orValue(y) evaluate y only when x is none.
class OptionalOrNode final : public Node {
 public:
  OptionalOrNode(int64_t id, NodePtr opt, NodePtr alt, bool or_value)
      : Node(id, kOther), opt_(std::move(opt)), alt_(std::move(alt)), or_value_(or_value) {}
  Value Eval(const Activation& act) const override {
    Value v = opt_->Eval(act);
    if (v.IsError()) return v;
    // A dyn operand passes the checker with any value, so its kind is tested here again.
    if (v.kind() != Value::kOptional) return NoSuchOverload(or_value_ ? "orValue" : "or");
    // orValue unwraps the value, while or keeps the optional so that calls can be chained.
    if (v.AsOptional()) return or_value_ ? *v.AsOptional() : v;
    Value alt = alt_->Eval(act);
    // The alternative of or must itself be optional. orValue returns whatever the alternative
    // gives, and errors pass through in both cases.
    if (!or_value_ && !alt.IsError() && alt.kind() != Value::kOptional) return NoSuchOverload("or");
    return alt;
  }

 private:
  NodePtr opt_, alt_;
  bool or_value_;
};

class ListNode final : public Node {
 public:
  ListNode(int64_t id, std::vector<NodePtr> elems) : Node(id, kOther), elems_(std::move(elems)) {}
  Value Eval(const Activation& act) const override {
    ValueList l;
    l.reserve(elems_.size());
    for (const auto& e : elems_) {
      l.push_back(e->Eval(act));
      // The first failing element ends the evaluation and becomes the result, so a finished list
      // holds no error values from its elements.
      if (l.back().IsError()) return l.back();
    }
    return Value::List(std::move(l));
  }

 private:
  std::vector<NodePtr> elems_;
};

// Returns an error for a key kind that maps don't take, otherwise Bool(true) as a mere "no error"
// marker. It is needed at run time because the checker lets dyn keys through.
Value CheckMapKey(const Value& k) {
  switch (k.kind()) {
    case Value::kBool: case Value::kInt: case Value::kUint: case Value::kString: return Value::Bool(true);
    default: return Value::Error(fmt::format("unsupported key type: {}", k.TypeName()));
  }
}

class MapNode final : public Node {
 public:
  MapNode(int64_t id, std::vector<std::pair<NodePtr, NodePtr>> entries) : Node(id, kOther), entries_(std::move(entries)) {}
  Value Eval(const Activation& act) const override {
    ValueMap m;
    for (const auto& [kn, vn] : entries_) {
      Value k = kn->Eval(act);
      if (k.IsError()) return k;
      Value ok = CheckMapKey(k);
      if (ok.IsError()) return ok;
      // The value is evaluated before the test for duplicates, so in an entry with both problems
      // the value's error is the one reported.
      Value v = vn->Eval(act);
      if (v.IsError()) return v;
      // A literal with a repeated key fails as a whole; the later entry doesn't replace the
      // earlier one.
      if (m.Find(k)) return Value::Error(fmt::format("Failed with repeated key: {}", k.DebugString()));
      m.entries.emplace_back(std::move(k), std::move(v));
    }
    return Value::Map(std::move(m));
  }

 private:
  std::vector<std::pair<NodePtr, NodePtr>> entries_;
};

// Adds the loop variables of one comprehension on top of the enclosing activation; nested loops
// form a chain through parent_. It holds references to the names and the parent, so it must not
// outlive the Eval call that creates it.
class ScopeActivation final : public Activation {
 public:
  ScopeActivation(const Activation& parent, const std::string& iter, const std::string& accu)
      : parent_(parent), iter_(iter), accu_(accu) {}
  std::optional<Value> ResolveName(std::string_view name) const override {
    if (name == accu_) return accu_value;
    if (has_iter && name == iter_) return iter_value;
    return parent_.ResolveName(name);
  }
  Value iter_value, accu_value;
  // While false, the iteration variable is invisible and its name resolves in the parent instead.
  bool has_iter = false;

 private:
  const Activation& parent_;
  const std::string& iter_;
  const std::string& accu_;
};

// Runs the loop that macros expand to. With range [1, 2, 3], an initial accumulator of 0 and the
// step accu + x, the accumulator goes 0, 1, 3, 6, and the result expression then reads 6.
class ComprehensionNode final : public Node {
 public:
  ComprehensionNode(int64_t id, std::string iter, std::string accu, NodePtr range, NodePtr init, NodePtr cond,
                    NodePtr step, NodePtr result)
      : Node(id, kOther), iter_(std::move(iter)), accu_(std::move(accu)), range_(std::move(range)), init_(std::move(init)),
        cond_(std::move(cond)), step_(std::move(step)), result_(std::move(result)) {}
  Value Eval(const Activation& act) const override {
    Value range = range_->Eval(act);
    if (range.IsError()) return range;
    ScopeActivation scope(act, iter_, accu_);
    // The initial value is evaluated in the outer activation, so it can't see the loop's own
    // variables. An error here is stored like any other value and doesn't end the evaluation.
    scope.accu_value = init_->Eval(act);
    // Handles one element and returns false when the loop should stop. The condition is tested
    // before the step, so the element that stops the loop isn't accumulated.
    auto run = [&](const Value& item) {
      scope.iter_value = item;
      scope.has_iter = true;
      Value c = cond_->Eval(scope);
      // Only a bool false stops the loop. An error from the condition or the step doesn't: the
      // step's error lands in the accumulator, where a later step may replace it.
      if (c.kind() == Value::kBool && !c.AsBool()) return false;
      scope.accu_value = step_->Eval(scope);
      return true;
    };
    if (range.kind() == Value::kList) {
      for (const auto& item : range.AsList()) if (!run(item)) break;
    } else if (range.kind() == Value::kMap) {
      // Iterating over a map visits its keys; the values are not passed to the loop.
      for (const auto& [k, v] : range.AsMap().entries) if (!run(k)) break;
    } else {
      return Value::Error(fmt::format("cannot iterate over a value of type {}", range.TypeName()));
    }
    // The result expression may use the accumulator but not the iteration variable, matching the
    // scope the checker gives it.
    scope.has_iter = false;
    return result_->Eval(scope);
  }

 private:
  std::string iter_, accu_;
  NodePtr range_, init_, cond_, step_, result_;
};

// ---- checker ----

using Bindings = std::map<std::string, TypePtr>;

// Error types count as dynamic so that an expression already reported doesn't cause a second
// report where it is used.
bool IsDynLike(const Type& t) { return t.kind == Type::kDyn || t.kind == Type::kAny || t.kind == Type::kError; }

// Replaces type parameters by what Assignable bound them to: with T bound to int, list(T) becomes
// list(int). A parameter left unbound, as when list(T) was given a dyn argument, becomes dyn.
TypePtr Substitute(const TypePtr& t, const Bindings& b) {
  if (t->kind == Type::kParam) {
    auto it = b.find(t->name);
    return it == b.end() ? DynType() : Substitute(it->second, b);
  }
  if (t->params.empty()) return t;
  // Types are shared through pointers, so the change is made on a copy; the overload's declared
  // type must stay generic for the next call.
  auto c = std::make_shared<Type>(*t);
  for (auto& p : c->params) p = Substitute(p, b);
  return c;
}

// Tells whether an argument type fits a parameter type, binding type parameters in b on the way.
// For (T, list(T)) applied to (int, list(string)), T is bound to int and string then fails against
// it. Bindings made before a failure stay in b, so b must not be reused for another overload.
bool Assignable(const TypePtr& param, const TypePtr& arg, Bindings& b) {
  if (param->kind == Type::kParam) {
    auto it = b.find(param->name);
    if (it == b.end()) {
      b[param->name] = arg;
      return true;
    }
    if (IsDynLike(*it->second)) return true;
    if (IsDynLike(*arg)) return true;
    if (arg->kind == Type::kNull) return true;
    // A null says little about T, so the next concrete type replaces it: for (T, T) applied to
    // (null, int), T ends up as int.
    if (it->second->kind == Type::kNull) {
      it->second = arg;
      return true;
    }
    return Assignable(it->second, arg, b);
  }
  if (IsDynLike(*param) || IsDynLike(*arg)) {
    // Bind the parameters inside, so results stay dynamic rather than unbound.
    return true;
  }
  // Null fits a null parameter here; type parameters and dyn have accepted it further up.
  if (arg->kind == Type::kNull) return param->kind == Type::kNull;
  if (param->kind != arg->kind) return false;
  if (param->kind == Type::kObject) return param->name == arg->name;
  if (param->kind == Type::kType) return true;
  for (size_t i = 0; i < param->params.size() && i < arg->params.size(); i++) {
    if (!Assignable(param->params[i], arg->params[i], b)) return false;
  }
  return true;
}

// Compares the printed forms, because equal types can be separate objects and comparing pointers
// would miss them.
bool SameType(const TypePtr& a, const TypePtr& b) { return a->String() == b->String(); }

// Finds a common type for list elements, map entries and overload results. A null pointer for a
// means nothing was seen yet. Types int, null, int join to int; int and string join to dyn, which
// then stays dyn.
TypePtr Join(const TypePtr& a, const TypePtr& b) {
  if (!a) return b;
  if (SameType(a, b)) return a;
  if (a->kind == Type::kNull) return b;
  if (b->kind == Type::kNull) return a;
  return DynType();
}

// A loop variable during checking. Scopes are locals of the CheckInner call for their
// comprehension and link outwards through parent, so pointers to them must not be kept after that
// call.
struct Scope {
  const Scope* parent = nullptr;
  std::string name;
  TypePtr type;
};

// Infers types from the leaves up and records them, with the matching overloads, by expression id.
// It also rewrites some expressions in place, so the planner has to be given the checked tree.
class Checker {
 public:
  Checker(const std::map<std::string, FunctionDecl, std::less<>>& fns, const std::map<std::string, TypePtr, std::less<>>& vars,
          CheckedExpr& out)
      : fns_(fns), vars_(vars), out_(out) {}

  std::vector<Issue> issues;

  // Recursion goes through here and not straight to CheckInner, so that each visited expression
  // gets its type recorded.
  TypePtr Check(const ExprPtr& e, const Scope* scope) {
    TypePtr t = CheckInner(e, scope);
    out_.types[e->id] = t;
    return t;
  }

 private:
  void Error(const Expr& e, std::string msg) {
    auto it = out_.parsed.positions.find(e.id);
    // At most 20 issues are kept. A position of -1 marks an expression whose id has no recorded
    // position.
    if (issues.size() < 20) issues.push_back(Issue{it == out_.parsed.positions.end() ? -1 : it->second, std::move(msg)});
  }

  // Searches the loop variables from the innermost outwards, then the declared variables. The
  // leading dot is removed only after the loop, so .x skips a loop variable x and finds the
  // declared one.
  const TypePtr* LookupVar(std::string_view name, const Scope* s) const {
    for (; s; s = s->parent) if (s->name == name) return &s->type;
    if (!name.empty() && name[0] == '.') name.remove_prefix(1);
    auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : &it->second;
  }

  // Joins a chain of plain selections into a dotted name: a.b.c gives "a.b.c". A call, an index or
  // a presence test anywhere in the chain makes it fail.
  static bool QualifiedName(const Expr& e, std::string& out) {
    if (e.kind == Expr::kIdent) {
      out = e.name;
      return true;
    }
    if (e.kind == Expr::kSelect && !e.test_only && QualifiedName(*e.target, out)) {
      out += "." + e.name;
      return true;
    }
    return false;
  }

  TypePtr CheckInner(const ExprPtr& e, const Scope* scope) {
    switch (e->kind) {
      case Expr::kConst:
        switch (e->constant.kind()) {
          case Value::kNull: return NullType();
          case Value::kBool: return BoolType();
          case Value::kInt: return IntType();
          case Value::kUint: return UintType();
          case Value::kDouble: return DoubleType();
          case Value::kString: return StringType();
          case Value::kBytes: return BytesType();
          default: return DynType();
        }
      case Expr::kIdent: {
        // Variables are looked up before type names, so a variable named like a type hides that
        // type.
        if (const TypePtr* t = LookupVar(e->name, scope)) return *t;
        static const std::map<std::string, TypePtr, std::less<>> kTypeNames{
            {"int", IntType()},       {"uint", UintType()},     {"double", DoubleType()}, {"bool", BoolType()},
            {"string", StringType()}, {"bytes", BytesType()},   {"list", ListType(DynType())},
            {"map", MapType(DynType(), DynType())},             {"null_type", NullType()},
            {"type", TypeType()},     {"google.protobuf.Timestamp", TimestampType()},
            {"google.protobuf.Duration", DurationType()}, {"optional_type", OptionalType(DynType())}};
        if (auto it = kTypeNames.find(e->name); it != kTypeNames.end()) {
          // Rewritten to a type constant, so the planner needs no lookup.
          std::string n = e->name == "list" || e->name == "map" || e->name == "optional_type" ? e->name : it->second->String();
          if (e->name == "type") n = "type";
          e->kind = Expr::kConst;
          e->constant = Value::TypeOf(n);
          return TypeType(it->second);
        }
        Error(*e, fmt::format("undeclared reference to '{}' (in container '')", e->name));
        return ErrorType();
      }
      case Expr::kSelect: {
        std::string q;
        // Variables may be declared with dotted names. If "req.id" is declared and req is not,
        // req.id becomes a single identifier; if req is declared too, this stays a field
        // selection.
        if (!e->test_only && QualifiedName(*e, q) && LookupVar(q, scope) && !LookupVar(e->target->name, scope)) {
          const TypePtr t = *LookupVar(q, scope);
          e->kind = Expr::kIdent;
          e->name = q;
          e->target = nullptr;
          return t;
        }
        TypePtr ot = Check(e->target, scope);
        // A field of an optional value is optional too.
        const bool optional = ot->kind == Type::kOptional;
        // The optional is taken off here and put back around the field type: .a on an optional
        // map(string, int) has the type optional(int).
        if (optional) ot = ot->params[0];
        if (e->test_only) {
          if (ot->kind == Type::kMap || IsDynLike(*ot) || ot->kind == Type::kObject) return BoolType();
          Error(*e, fmt::format("type '{}' does not support field selection", ot->String()));
          return ErrorType();
        }
        if (ot->kind == Type::kMap) return optional ? OptionalType(ot->params[1]) : ot->params[1];
        if (IsDynLike(*ot)) return optional ? OptionalType(DynType()) : DynType();
        if (ot->kind == Type::kObject) {
          Error(*e, fmt::format("undefined field '{}'", e->name));
          return ErrorType();
        }
        Error(*e, fmt::format("type '{}' does not support field selection", ot->String()));
        return ErrorType();
      }
      case Expr::kList: {
        TypePtr elem;
        // Elements of different types don't fail the check: [1, 2] is a list of int and [1, "a"] a
        // list of dyn.
        for (auto& a : e->args) elem = Join(elem, Check(a, scope));
        return ListType(elem ? elem : DynType());
      }
      case Expr::kMap: {
        TypePtr k, v;
        for (auto& en : e->entries) {
          TypePtr kt = Check(en.key, scope);
          if (!(kt->kind == Type::kString || kt->kind == Type::kInt || kt->kind == Type::kUint || kt->kind == Type::kBool ||
                IsDynLike(*kt))) {
            Error(*en.key, fmt::format("unsupported map key type: {}", kt->String()));
          }
          // Joining goes on after an unsupported key, so one pass can report problems in later
          // entries as well.
          k = Join(k, kt);
          v = Join(v, Check(en.value, scope));
        }
        return MapType(k ? k : DynType(), v ? v : DynType());
      }
      case Expr::kStruct:
        Error(*e, fmt::format("undeclared reference to '{}' (in container '')", e->name));
        return ErrorType();
      case Expr::kComprehension: {
        TypePtr rt = Check(e->iter_range, scope);
        TypePtr it;
        // For a list params[0] is the element type and for a map the key type, in line with the
        // evaluator iterating over map keys.
        if (rt->kind == Type::kList) it = rt->params[0];
        else if (rt->kind == Type::kMap) it = rt->params[0];
        else if (IsDynLike(*rt)) it = DynType();
        else {
          Error(*e->iter_range, fmt::format("expression of type '{}' cannot be the range of a comprehension (must be list, map, or dynamic)", rt->String()));
          // An error type for the loop variable keeps its uses in the body from being reported as
          // well.
          it = ErrorType();
        }
        // Checked in the outer scope, as the evaluator does. The condition and the step see both
        // loop variables, the result only the accumulator.
        TypePtr at = Check(e->accu_init, scope);
        Scope accu{scope, e->accu_var, at};
        Scope iter{&accu, e->iter_var, it};
        Check(e->loop_condition, &iter);
        TypePtr st = Check(e->loop_step, &iter);
        // An empty initial list takes the element type of the steps.
        if (at->kind == Type::kList && !SameType(at, st) && st->kind == Type::kList) accu.type = st;
        return Check(e->result, &accu);
      }
      case Expr::kCall: return CheckCall(e, scope);
    }
    return DynType();
  }

  TypePtr CheckCall(const ExprPtr& e, const Scope* scope) {
    // ns.fn(args) with a declared qualified function is a global call.
    if (e->target) {
      std::string q;
      // A variable with the leading name takes precedence. With a function "math.max" declared,
      // math.max(1, 2) becomes a global call, unless math is a variable; then it stays a member
      // call on it.
      if (QualifiedName(*e->target, q) && !LookupVar(q.substr(0, q.find('.')), scope)) {
        if (fns_.count(q + "." + e->name)) {
          e->name = q + "." + e->name;
          e->target = nullptr;
        }
      }
    }
    auto fit = fns_.find(e->name);
    if (fit == fns_.end()) {
      // The arguments are checked even though the function is unknown, so that mistakes inside
      // them are reported in the same run.
      for (auto& a : e->args) Check(a, scope);
      if (e->target) Check(e->target, scope);
      Error(*e, fmt::format("undeclared reference to '{}' (in container '')", e->name));
      return ErrorType();
    }
    std::vector<TypePtr> types;
    if (e->target) types.push_back(Check(e->target, scope));
    for (auto& a : e->args) types.push_back(Check(a, scope));
    // The cause has been reported where the error type arose. Without this the argument would fit
    // every parameter, as error types count as dynamic.
    for (const auto& t : types) if (t->kind == Type::kError) return ErrorType();
    std::vector<const Overload*> found;
    TypePtr result;
    for (const Overload& o : fit->second.overloads) {
      if (o.member != (e->target != nullptr)) continue;
      if (!o.variadic && o.params.size() != types.size()) continue;
      if (o.variadic && types.size() < o.params.size()) continue;
      // Each overload starts with fresh bindings, because a failed attempt may leave some behind.
      Bindings b;
      bool ok = true;
      for (size_t i = 0; i < types.size() && ok; i++) ok = Assignable(o.params[std::min(i, o.params.size() - 1)], types[i], b);
      if (!ok) continue;
      // All fitting overloads are kept, since a dyn argument can fit several and only its value
      // decides. If one returns int and another string, the call's type is dyn.
      found.push_back(&o);
      result = Join(result, Substitute(o.result, b));
    }
    if (found.empty()) {
      std::string ts;
      size_t first = e->target ? 1 : 0;
      for (size_t i = first; i < types.size(); i++) ts += (i > first ? ", " : "") + types[i]->String();
      Error(*e, fmt::format("found no matching overload for '{}' applied to '{}({})'", e->name,
                            e->target ? types[0]->String() + "." : "", ts));
      return ErrorType();
    }
    // These are pointers into the function table, not copies, so the table must live as long as
    // they are used.
    out_.overloads[e->id] = std::move(found);
    return result;
  }

  const std::map<std::string, FunctionDecl, std::less<>>& fns_;
  const std::map<std::string, TypePtr, std::less<>>& vars_;
  CheckedExpr& out_;
};

// ---- planner ----

class Planner {
 public:
  Planner(const CheckedExpr& c, const PlanOptions& o) : c_(c), o_(o) {}

  Result<NodePtr> Plan(const ExprPtr& e) {
    auto n = PlanInner(e);
    if (!n) return n;
    NodePtr node = *n;
    // This must follow PlanInner directly: folding_candidate_ is shared by the whole recursion and
    // describes only the node just built.
    if (o_.optimize) node = Fold(node);
    for (const auto& d : o_.decorators) {
      auto r = d(node);
      if (!r) return r;
      // Decorators run in order, each on the node the previous one returned, and the parent sees
      // the last. Replacing a constant by another kind of node therefore keeps the parent from
      // being folded.
      node = *r;
    }
    return node;
  }

 private:
  NodePtr Fold(const NodePtr& n) {
    // Calls and literals whose inputs are all constants are evaluated now;
    // an error result stays a runtime error.
    if (!folding_candidate_) return n;
    folding_candidate_ = false;
    // An empty activation is enough, because all inputs of a candidate are constants. With
    // optimize set, functions called this way run once at planning, so their result must depend on
    // their arguments alone.
    EmptyActivation none;
    Value v = n->Eval(none);
    // Keeping the node lets an enclosing operator still ignore the error: false && (1 / 0 > 0)
    // must plan and give false.
    if (v.IsError()) return n;
    return std::make_shared<ConstNode>(n->id(), std::move(v));
  }

  // True for an empty list, so [] and calls without arguments can be folded too.
  static bool AllConst(const std::vector<NodePtr>& v) {
    for (const auto& n : v) if (n->kind() != Node::kConst) return false;
    return true;
  }

  Result<std::vector<NodePtr>> PlanAll(const std::vector<ExprPtr>& v) {
    std::vector<NodePtr> out;
    for (const auto& e : v) {
      auto n = Plan(e);
      if (!n) return std::unexpected(n.error());
      out.push_back(*n);
    }
    return out;
  }

  Result<NodePtr> PlanInner(const ExprPtr& e) {
    folding_candidate_ = false;
    switch (e->kind) {
      case Expr::kConst: return std::make_shared<ConstNode>(e->id, e->constant);
      // Activations are asked for the name without its leading dot, the form under which LookupVar
      // finds declared variables.
      case Expr::kIdent: return std::make_shared<IdentNode>(e->id, e->name[0] == '.' ? e->name.substr(1) : e->name);
      case Expr::kSelect: {
        auto t = Plan(e->target);
        if (!t) return t;
        // The flag is set after the operand has been planned, since planning any child resets it.
        // The other cases keep the same order.
        folding_candidate_ = (*t)->kind() == Node::kConst;
        return std::make_shared<SelectNode>(e->id, *t, e->name, e->test_only);
      }
      case Expr::kList: {
        auto a = PlanAll(e->args);
        if (!a) return std::unexpected(a.error());
        bool c = AllConst(*a);
        auto n = std::make_shared<ListNode>(e->id, std::move(*a));
        folding_candidate_ = c;
        return n;
      }
      case Expr::kMap: {
        std::vector<std::pair<NodePtr, NodePtr>> entries;
        bool c = true;
        for (const auto& en : e->entries) {
          auto k = Plan(en.key);
          if (!k) return k;
          auto v = Plan(en.value);
          if (!v) return v;
          c = c && (*k)->kind() == Node::kConst && (*v)->kind() == Node::kConst;
          entries.emplace_back(*k, *v);
        }
        auto n = std::make_shared<MapNode>(e->id, std::move(entries));
        folding_candidate_ = c;
        return n;
      }
      case Expr::kStruct: return Fail(orvak::Error::New(fmt::format("unknown message type {}", e->name)));
      case Expr::kComprehension: {
        auto r = Plan(e->iter_range);
        if (!r) return r;
        auto i = Plan(e->accu_init);
        if (!i) return i;
        auto c = Plan(e->loop_condition);
        if (!c) return c;
        auto s = Plan(e->loop_step);
        if (!s) return s;
        auto res = Plan(e->result);
        if (!res) return res;
        // A comprehension is never folded as a whole, though its parts are folded one by one.
        folding_candidate_ = false;
        return std::make_shared<ComprehensionNode>(e->id, e->iter_var, e->accu_var, *r, *i, *c, *s, *res);
      }
      case Expr::kCall: break;
    }
    std::vector<ExprPtr> all;
    // The receiver becomes argument 0, the position where member overloads declare it. Size tests
    // below count it, so x.or(y) has size 2.
    if (e->target) all.push_back(e->target);
    for (const auto& a : e->args) all.push_back(a);
    auto args = PlanAll(all);
    if (!args) return std::unexpected(args.error());
    auto& a = *args;
    const std::string& f = e->name;
    // Computed before the arguments are moved into a CallNode, after which a would no longer hold
    // them.
    bool c = AllConst(a);
    NodePtr n;
    // These operators get nodes of their own because CallNode evaluates all arguments and stops at
    // the first error.
    if ((f == "_&&_" || f == "_||_") && a.size() == 2) n = std::make_shared<AndNode>(e->id, a[0], a[1], f == "_||_");
    else if (f == "_?_:_" && a.size() == 3) {
      if (o_.optimize && a[0]->kind() == Node::kConst) {
        const Value& cv = static_cast<const ConstNode&>(*a[0]).value;
        // Both branches have been planned by now, so a planning failure in the branch dropped here
        // still fails the whole plan.
        if (cv.kind() == Value::kBool) return cv.AsBool() ? a[1] : a[2];
      }
      n = std::make_shared<CondNode>(e->id, a[0], a[1], a[2]);
    } else if (f == "@not_strictly_false" && a.size() == 1) {
      n = std::make_shared<NotStrictlyFalseNode>(e->id, a[0]);
    } else if ((f == "or" || f == "orValue") && e->target && a.size() == 2 &&
               OnlyOverloads(e->id, f == "or" ? kOptionalOr : kOptionalOrValue)) {
      n = std::make_shared<OptionalOrNode>(e->id, a[0], a[1], f == "orValue");
    } else {
      auto it = c_.overloads.find(e->id);
      // Calls that reach this point need the overloads recorded by the checker; an expression that
      // wasn't checked is refused.
      if (it == c_.overloads.end()) return Fail(orvak::Error::New(fmt::format("unchecked call of {}", f)));
      n = std::make_shared<CallNode>(e->id, f, it->second, std::move(a));
    }
    folding_candidate_ = c;
    return n;
  }

  bool OnlyOverloads(int64_t id, std::string_view overload_id) const {
    auto it = c_.overloads.find(id);
    if (it == c_.overloads.end()) return false;
    for (const Overload* o : it->second) if (o->id != overload_id) return false;
    return true;
  }

  const CheckedExpr& c_;
  const PlanOptions& o_;
  // Tells Plan whether the node PlanInner has just returned has only constant inputs. It is valid
  // until the next PlanInner call.
  bool folding_candidate_ = false;
};

}  // namespace

// ---- environment ----

Env::Env() : functions_(std::make_shared<std::map<std::string, FunctionDecl, std::less<>>>()) {
  macros_ = StandardMacros();
  AddStandardFunctions(*this);
}

// Stops at the first failing option. Options applied before it stay in effect, so the environment
// may be partly configured after an error.
orvak::Error Env::Apply(const std::vector<EnvOption>& options) {
  for (const auto& o : options) {
    if (orvak::Error err = o(*this)) return err;
  }
  return {};
}

void Env::AddMacro(Macro m) {
  for (auto& existing : macros_) {
    if (existing.Key() == m.Key()) {
      // A macro with the same key is replaced in place, so a caller can override a standard one
      // without leaving two under one key.
      existing = std::move(m);
      return;
    }
  }
  macros_.push_back(std::move(m));
}

orvak::Error Env::AddFunction(FunctionDecl decl) {
  // Copy on write: programs planned earlier keep pointing at the old table.
  auto copy = std::make_shared<std::map<std::string, FunctionDecl, std::less<>>>(*functions_);
  // Adding to an existing name extends its overloads instead of replacing the function.
  auto& f = (*copy)[decl.name];
  f.name = decl.name;
  for (auto& o : decl.overloads) {
    for (const auto& e : f.overloads) {
      // Ids must be unique within the function, including among the overloads being added.
      // Returning here discards the copy, so the environment is unchanged on failure.
      if (e.id == o.id) return orvak::Error::New(fmt::format("overload redefinition: {}", o.id));
    }
    f.overloads.push_back(std::move(o));
  }
  functions_ = std::move(copy);
  return {};
}

void Env::AddVariable(std::string name, TypePtr type) { variables_[std::move(name)] = std::move(type); }
void Env::AddObjectType(std::string name) {
  // The type is built first, because the next line moves the name away.
  auto t = ObjectType(name);
  object_types_[std::move(name)] = std::move(t);
}

// Parses, then checks. Problems in the expression come back as one formatted error, and a checked
// expression is returned only when there were no issues.
Result<CheckedExpr> Env::Compile(std::string_view source) const {
  auto parsed = Parse(source, macros_);
  if (!parsed) return Fail(orvak::Error::New(FormatIssues(source, parsed.error())));
  CheckedExpr out;
  out.parsed = std::move(*parsed);
  Checker ch(*functions_, variables_, out);
  out.result_type = ch.Check(out.parsed.expr, nullptr);
  if (!ch.issues.empty()) return Fail(orvak::Error::New(FormatIssues(source, ch.issues)));
  return out;
}

// Expects an expression checked against the current function table, as the call nodes take over
// its overload pointers.
Result<Program> Env::Plan(const CheckedExpr& checked, const PlanOptions& opts) const {
  Planner p(checked, opts);
  auto root = p.Plan(checked.parsed.expr);
  if (!root) return std::unexpected(root.error());
  Program prg;
  prg.root_ = *root;
  // Holding the table keeps those pointers valid after AddFunction swaps in a new one or the
  // environment is destroyed.
  prg.keep_ = functions_;
  return prg;
}

}  // namespace orvak::cel
