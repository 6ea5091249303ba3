/*
 * Builds the type descriptors and runtime values of the expression language and gives them their
 * text forms, equality and ordering. Failed comparisons travel as error values: Equals and Compare
 * hand back an operand's error before looking at anything else, and containers pass on errors from
 * their elements. Equals and ValueMap::Find call each other, since keys are matched by the
 * language's equality and maps are compared by looking up keys. Numbers of all three kinds go
 * through CompareNumbers, so equality and ordering agree across int, uint and double.
 */
#include "platform/cel/value.h"

#include <cmath>

#include <fmt/format.h>

namespace orvak::cel {

namespace {
TypePtr Make(Type::Kind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  return t;
}
}  // namespace

// The types without parameters are function-local statics: built on first use, with initialization
// that is thread-safe in C++, and then shared by every caller.
TypePtr DynType() { static const TypePtr t = Make(Type::kDyn); return t; }
TypePtr AnyType() { static const TypePtr t = Make(Type::kAny); return t; }
TypePtr NullType() { static const TypePtr t = Make(Type::kNull); return t; }
TypePtr BoolType() { static const TypePtr t = Make(Type::kBool); return t; }
TypePtr IntType() { static const TypePtr t = Make(Type::kInt); return t; }
TypePtr UintType() { static const TypePtr t = Make(Type::kUint); return t; }
TypePtr DoubleType() { static const TypePtr t = Make(Type::kDouble); return t; }
TypePtr StringType() { static const TypePtr t = Make(Type::kString); return t; }
TypePtr BytesType() { static const TypePtr t = Make(Type::kBytes); return t; }
TypePtr TimestampType() { static const TypePtr t = Make(Type::kTimestamp); return t; }
TypePtr DurationType() { static const TypePtr t = Make(Type::kDuration); return t; }
TypePtr ErrorType() { static const TypePtr t = Make(Type::kError); return t; }
// Unlike the parameterless types, this makes a new object on each call, so two list(int) types
// have different pointers. Compare structure, not TypePtr addresses.
TypePtr ListType(TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Type::kList;
  t->params = {std::move(elem)};
  return t;
}
// The order key, then value is relied on by String(), which reads params[0] and params[1].
TypePtr MapType(TypePtr key, TypePtr value) {
  auto t = std::make_shared<Type>();
  t->kind = Type::kMap;
  t->params = {std::move(key), std::move(value)};
  return t;
}
// A null `of` leaves params empty instead of storing a null entry; String() tells the two apart
// and prints "type" or, for an int parameter, "type(int)".
TypePtr TypeType(TypePtr of) {
  auto t = std::make_shared<Type>();
  t->kind = Type::kType;
  if (of) t->params = {std::move(of)};
  return t;
}
// Accepts matches this name exactly against Object::TypeName(), so both must be spelled the same.
TypePtr ObjectType(std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Type::kObject;
  t->name = std::move(name);
  return t;
}
TypePtr OptionalType(TypePtr value) {
  auto t = std::make_shared<Type>();
  t->kind = Type::kOptional;
  t->params = {std::move(value)};
  return t;
}
TypePtr ParamType(std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Type::kParam;
  t->name = std::move(name);
  return t;
}

// Recurses through params: a map from string to a list of int gives "map(string, list(int))".
// List, map and optional types must carry their params, as the factory functions above ensure,
// because they are indexed without a check.
std::string Type::String() const {
  switch (kind) {
    case kDyn: return "dyn";
    case kAny: return "google.protobuf.Any";
    case kNull: return "null_type";
    case kBool: return "bool";
    case kInt: return "int";
    case kUint: return "uint";
    case kDouble: return "double";
    case kString: return "string";
    case kBytes: return "bytes";
    case kList: return "list(" + params[0]->String() + ")";
    case kMap: return "map(" + params[0]->String() + ", " + params[1]->String() + ")";
    case kType: return params.empty() ? "type" : "type(" + params[0]->String() + ")";
    case kTimestamp: return "google.protobuf.Timestamp";
    case kDuration: return "google.protobuf.Duration";
    case kObject: return name;
    case kOptional: return "optional_type(" + params[0]->String() + ")";
    case kParam: return name;
    case kError: return "*error*";
  }
  return "?";
}

// There is no numeric widening here: an int value is not accepted for a double, although Equals
// treats 1 and 1.0 as equal. Null fits only null_type and the three kinds that take anything,
// which also let error values through.
bool Accepts(const Type& t, const Value& v) {
  switch (t.kind) {
    case Type::kDyn: case Type::kAny: case Type::kParam: return true;
    case Type::kNull: return v.kind() == Value::kNull;
    case Type::kBool: return v.kind() == Value::kBool;
    case Type::kInt: return v.kind() == Value::kInt;
    case Type::kUint: return v.kind() == Value::kUint;
    case Type::kDouble: return v.kind() == Value::kDouble;
    case Type::kString: return v.kind() == Value::kString;
    case Type::kBytes: return v.kind() == Value::kBytes;
    case Type::kList: return v.kind() == Value::kList;
    case Type::kMap: return v.kind() == Value::kMap;
    case Type::kType: return v.kind() == Value::kType;
    case Type::kTimestamp: return v.kind() == Value::kTimestamp;
    case Type::kDuration: return v.kind() == Value::kDuration;
    // Objects are the one case where the kind is not enough; the type names must match too.
    case Type::kObject: return v.kind() == Value::kObject && v.AsObject()->TypeName() == t.name;
    case Type::kOptional: return v.kind() == Value::kOptional;
    case Type::kError: return false;
  }
  return false;
}

Value Object::ConvertToType(std::string_view) const { return Value::Error("not implemented"); }
// The default is an error, not false, so an object type that does not override this makes a
// comparison fail visibly through Equals.
Value Object::Equal(const Value& other) const {
  return Value::Error(fmt::format("{} is not comparable type", other.DebugString()));
}

// The list is moved into shared const storage, so copying the Value later copies a pointer and not
// the elements.
Value Value::List(ValueList l) { return Value(Rep(std::make_shared<const ValueList>(std::move(l)))); }
Value Value::Map(ValueMap m) { return Value(Rep(std::make_shared<const ValueMap>(std::move(m)))); }
Value Value::OptionalOf(Value v) { return Value(Rep(cel::Optional{std::make_shared<const Value>(std::move(v))})); }

// Names only the outermost kind, so a list of ints is "list" here while Type::String() would give
// "list(int)".
std::string Value::TypeName() const {
  switch (kind()) {
    case kNull: return "null_type";
    case kBool: return "bool";
    case kInt: return "int";
    case kUint: return "uint";
    case kDouble: return "double";
    case kString: return "string";
    case kBytes: return "bytes";
    case kList: return "list";
    case kMap: return "map";
    case kType: return "type";
    case kTimestamp: return "google.protobuf.Timestamp";
    case kDuration: return "google.protobuf.Duration";
    case kObject: return std::string(AsObject()->TypeName());
    case kOptional: return "optional_type";
    case kError: return "*error*";
  }
  return "?";
}

// Aggregates recurse, so a list of Int 1 and Uint 2 prints as "[1, 2u]"; the suffix keeps the two
// integer kinds apart. String and bytes contents are inserted unescaped, so the result is for
// reading and not for parsing back.
std::string Value::DebugString() const {
  switch (kind()) {
    case kNull: return "null";
    case kBool: return AsBool() ? "true" : "false";
    case kInt: return std::to_string(AsInt());
    case kUint: return std::to_string(AsUint()) + "u";
    case kDouble: return fmt::format("{}", AsDouble());
    case kString: return "\"" + AsString() + "\"";
    case kBytes: return "b\"" + AsBytes() + "\"";
    case kList: {
      std::string s = "[";
      for (size_t i = 0; i < AsList().size(); i++) s += (i ? ", " : "") + AsList()[i].DebugString();
      return s + "]";
    }
    case kMap: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, v] : AsMap().entries) {
        s += (first ? "" : ", ") + k.DebugString() + ": " + v.DebugString();
        first = false;
      }
      return s + "}";
    }
    case kType: return AsType();
    case kTimestamp: return fmt::format("timestamp({})", AsTimestamp());
    case kDuration: return fmt::format("duration({}ns)", AsDuration());
    case kObject: return std::string(AsObject()->TypeName());
    case kOptional: return AsOptional() ? "optional.of(" + AsOptional()->DebugString() + ")" : "optional.none()";
    case kError: return AsError().message();
  }
  return "?";
}

// A linear scan using Equals, so Uint 1 or Double 1.0 finds an entry stored under Int 1. A
// comparison that gives an error counts as no match. The pointer refers into entries and lasts
// only as long as they stay alive and unchanged.
const Value* ValueMap::Find(const Value& key) const {
  for (const auto& [k, v] : entries) {
    Value eq = Equals(k, key);
    if (eq.kind() == Value::kBool && eq.AsBool()) return &v;
  }
  return nullptr;
}

Value NoSuchOverload(std::string_view function) {
  return Value::Error(fmt::format("no such overload: {}", function));
}

namespace {
bool IsNumber(const Value& v) {
  return v.kind() == Value::kInt || v.kind() == Value::kUint || v.kind() == Value::kDouble;
}

// -1, 0, 1, or 2 for unordered (NaN).
int CompareNumbers(const Value& a, const Value& b) {
  auto k1 = a.kind(), k2 = b.kind();
  // The second comparison is a bool that becomes 0 or 1, which completes the three-way result.
  if (k1 == Value::kInt && k2 == Value::kInt) return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt();
  if (k1 == Value::kUint && k2 == Value::kUint) return a.AsUint() < b.AsUint() ? -1 : a.AsUint() > b.AsUint();
  if (k1 == Value::kInt && k2 == Value::kUint) {
    // Negative ints must be settled before the cast: -1 would become 18446744073709551615 and
    // compare above almost every uint.
    if (a.AsInt() < 0) return -1;
    uint64_t x = static_cast<uint64_t>(a.AsInt());
    return x < b.AsUint() ? -1 : x > b.AsUint();
  }
  // Negating is sound because an int and a uint are always ordered, so the unordered result 2
  // cannot come back here.
  if (k1 == Value::kUint && k2 == Value::kInt) return -CompareNumbers(b, a);
  auto as_double = [](const Value& v) {
    switch (v.kind()) {
      case Value::kInt: return static_cast<double>(v.AsInt());
      case Value::kUint: return static_cast<double>(v.AsUint());
      default: return v.AsDouble();
    }
  };
  // Exactness matters for large integers against doubles; compare via
  // long double, which holds every int64 and uint64 exactly on x86.
  long double x = k1 == Value::kDouble ? a.AsDouble() : k1 == Value::kInt ? (long double)a.AsInt() : (long double)a.AsUint();
  long double y = k2 == Value::kDouble ? b.AsDouble() : k2 == Value::kInt ? (long double)b.AsInt() : (long double)b.AsUint();
  (void)as_double;
  // Without this test NaN would fail both < and > below and come out as 0, that is, equal.
  if (std::isnan(x) || std::isnan(y)) return 2;
  return x < y ? -1 : x > y;
}
}  // namespace

Value Equals(const Value& a, const Value& b) {
  // Errors win over every other rule; when both operands are errors, the left one is returned.
  if (a.IsError()) return a;
  if (b.IsError()) return b;
  // An object on either side decides the result, which may be an error. When only the right
  // operand is an object, the operands swap places.
  if (a.kind() == Value::kObject) return a.AsObject()->Equal(b);
  if (b.kind() == Value::kObject) return b.AsObject()->Equal(a);
  // Must come before the kind check, or Int 1 and Double 1.0 would be unequal. NaN yields 2 from
  // CompareNumbers and so equals nothing, itself included.
  if (IsNumber(a) && IsNumber(b)) return Value::Bool(CompareNumbers(a, b) == 0);
  if (a.kind() != b.kind()) return Value::Bool(false);
  switch (a.kind()) {
    case Value::kNull: return Value::Bool(true);
    case Value::kBool: return Value::Bool(a.AsBool() == b.AsBool());
    case Value::kString: return Value::Bool(a.AsString() == b.AsString());
    case Value::kBytes: return Value::Bool(a.AsBytes() == b.AsBytes());
    case Value::kType: return Value::Bool(a.AsType() == b.AsType());
    case Value::kTimestamp: return Value::Bool(a.AsTimestamp() == b.AsTimestamp());
    case Value::kDuration: return Value::Bool(a.AsDuration() == b.AsDuration());
    case Value::kOptional:
      // Two empty optionals are equal; an empty one never equals a filled one.
      if (!a.AsOptional() || !b.AsOptional()) return Value::Bool(!a.AsOptional() && !b.AsOptional());
      return Equals(*a.AsOptional(), *b.AsOptional());
    case Value::kList: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      if (x.size() != y.size()) return Value::Bool(false);
      // An element error is held back, because a later definite mismatch settles the answer. If
      // pair 0 gives an error and pair 1 is 1 against 2, the lists are unequal; if pair 1 matches,
      // the first error is returned.
      Value err;
      bool has_err = false;
      for (size_t i = 0; i < x.size(); i++) {
        Value e = Equals(x[i], y[i]);
        if (e.IsError()) {
          if (!has_err) err = e;
          has_err = true;
        } else if (!e.AsBool()) {
          return Value::Bool(false);
        }
      }
      return has_err ? err : Value::Bool(true);
    }
    case Value::kMap: {
      const auto& x = a.AsMap();
      const auto& y = b.AsMap();
      // With equal sizes and unique keys, finding each key of x in y is enough to show both key
      // sets match. Insertion order plays no part.
      if (x.entries.size() != y.entries.size()) return Value::Bool(false);
      for (const auto& [k, v] : x.entries) {
        const Value* w = y.Find(k);
        if (!w) return Value::Bool(false);
        Value e = Equals(v, *w);
        // Stops at the first value pair that is unequal or fails, in the insertion order of x.
        if (e.IsError() || !e.AsBool()) return e;
      }
      return Value::Bool(true);
    }
    // Numbers, objects and errors were all handled before the switch.
    default: return Value::Bool(false);
  }
}

// Gives the order as an Int. Callers must allow for 2 as well as -1, 0 and 1, and for an error
// when kinds differ (unless both are numbers) or have no order, such as lists and null.
Value Compare(const Value& a, const Value& b) {
  if (a.IsError()) return a;
  if (b.IsError()) return b;
  if (IsNumber(a) && IsNumber(b)) {
    int c = CompareNumbers(a, b);
    if (c == 2) return Value::Int(2);  // NaN: every ordering is false
    return Value::Int(c);
  }
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      // The bools promote to int, so false sorts before true: false - true is -1.
      case Value::kBool: return Value::Int(a.AsBool() - b.AsBool());
      case Value::kString: {
        int c = a.AsString().compare(b.AsString());
        // string::compare promises only a sign, so its result is reduced to -1, 0 or 1. It orders
        // by unsigned bytes, which for valid UTF-8 is also code point order.
        return Value::Int(c < 0 ? -1 : c > 0);
      }
      case Value::kBytes: {
        int c = a.AsBytes().compare(b.AsBytes());
        return Value::Int(c < 0 ? -1 : c > 0);
      }
      case Value::kTimestamp: return Value::Int(a.AsTimestamp() < b.AsTimestamp() ? -1 : a.AsTimestamp() > b.AsTimestamp());
      case Value::kDuration: return Value::Int(a.AsDuration() < b.AsDuration() ? -1 : a.AsDuration() > b.AsDuration());
      default: break;
    }
  }
  return Value::Error(fmt::format("no such overload: {} < {}", a.TypeName(), b.TypeName()));
}

}  // namespace orvak::cel
