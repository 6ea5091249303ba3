// Values and types of the expression language. Values are small handles:
// scalars inline, strings by value, aggregates and objects shared and
// immutable, so planned constants can be read by many evaluations at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace orvak::cel {

// ---- types (for the checker and the type() function) ----

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Type {
  enum Kind {
    kDyn,
    kAny,  // google.protobuf.Any: checks as dyn, named as itself
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kBytes,
    kList,
    kMap,
    kType,
    kTimestamp,
    kDuration,
    kObject,
    kOptional,  // params: the value's type
    kParam,     // a type parameter of an overload
    kError,
  };
  Kind kind = kDyn;
  std::string name;              // object type or parameter name
  std::vector<TypePtr> params;   // list: elem; map: key, value; type: of; optional: value

  std::string String() const;
};

TypePtr DynType();
TypePtr AnyType();
TypePtr NullType();
TypePtr BoolType();
TypePtr IntType();
TypePtr UintType();
TypePtr DoubleType();
TypePtr StringType();
TypePtr BytesType();
TypePtr TimestampType();
TypePtr DurationType();
TypePtr ErrorType();
TypePtr ListType(TypePtr elem);
TypePtr MapType(TypePtr key, TypePtr value);
TypePtr TypeType(TypePtr of = nullptr);
TypePtr ObjectType(std::string name);
TypePtr OptionalType(TypePtr value);
TypePtr ParamType(std::string name);

// ---- values ----

class Value;
using ValueList = std::vector<Value>;
struct ValueMap;

// A value of an object type of the embedder. Implementations must be safe
// for concurrent reads.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string_view TypeName() const = 0;
  // Conversion to the type named `type` (e.g. "string"); an error value
  // when unsupported.
  virtual Value ConvertToType(std::string_view type) const;
  // Equality with `other`; an error value when not comparable.
  virtual Value Equal(const Value& other) const;
};

// A failed evaluation, carried as a value so that && and || can absorb it.
struct EvalError {
  orvak::Error err;
};

// The type of a value at run time, as `type(x)` yields it.
struct TypeValue {
  std::string name;
};

struct Timestamp {
  int64_t nanos = 0;  // since the Unix epoch, UTC
};
struct Duration {
  int64_t nanos = 0;
};
struct Bytes {
  std::string data;
};
// A value that may be absent; none without one.
struct Optional {
  std::shared_ptr<const Value> value;
};

class Value {
 public:
  // In the order of the representation's alternatives.
  enum Kind {
    kNull, kBool, kInt, kUint, kDouble, kString, kBytes, kList, kMap, kType, kTimestamp, kDuration, kObject, kOptional, kError
  };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(Rep(b)); }
  static Value Int(int64_t i) { return Value(Rep(i)); }
  static Value Uint(uint64_t u) { return Value(Rep(u)); }
  static Value Double(double d) { return Value(Rep(d)); }
  static Value String(std::string s) { return Value(Rep(std::move(s))); }
  static Value BytesOf(std::string s) { return Value(Rep(cel::Bytes{std::move(s)})); }
  static Value List(ValueList l);
  static Value Map(ValueMap m);
  static Value TypeOf(std::string name) { return Value(Rep(TypeValue{std::move(name)})); }
  static Value TimestampOf(int64_t nanos) { return Value(Rep(Timestamp{nanos})); }
  static Value DurationOf(int64_t nanos) { return Value(Rep(Duration{nanos})); }
  static Value ObjectOf(std::shared_ptr<const Object> o) { return Value(Rep(std::move(o))); }
  static Value OptionalOf(Value v);
  static Value OptionalNone() { return Value(Rep(cel::Optional{})); }
  static Value Error(orvak::Error e) { return Value(Rep(EvalError{std::move(e)})); }
  static Value Error(std::string msg) { return Error(orvak::Error::New(std::move(msg))); }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool IsError() const { return kind() == kError; }
  bool IsNull() const { return kind() == kNull; }

  bool AsBool() const { return std::get<bool>(rep_); }
  int64_t AsInt() const { return std::get<int64_t>(rep_); }
  uint64_t AsUint() const { return std::get<uint64_t>(rep_); }
  double AsDouble() const { return std::get<double>(rep_); }
  const std::string& AsString() const { return std::get<std::string>(rep_); }
  const std::string& AsBytes() const { return std::get<cel::Bytes>(rep_).data; }
  const ValueList& AsList() const { return *std::get<std::shared_ptr<const ValueList>>(rep_); }
  const ValueMap& AsMap() const { return *std::get<std::shared_ptr<const ValueMap>>(rep_); }
  const std::string& AsType() const { return std::get<TypeValue>(rep_).name; }
  int64_t AsTimestamp() const { return std::get<Timestamp>(rep_).nanos; }
  int64_t AsDuration() const { return std::get<Duration>(rep_).nanos; }
  const std::shared_ptr<const Object>& AsObject() const { return std::get<std::shared_ptr<const Object>>(rep_); }
  // The optional's value; null when it is none.
  const Value* AsOptional() const { return std::get<cel::Optional>(rep_).value.get(); }
  const orvak::Error& AsError() const { return std::get<EvalError>(rep_).err; }

  // The name of this value's type ("int", "list", "map", an object's name).
  std::string TypeName() const;
  // A readable form for messages and debugging.
  std::string DebugString() const;

 private:
  using Rep = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, cel::Bytes,
                           std::shared_ptr<const ValueList>, std::shared_ptr<const ValueMap>, TypeValue, Timestamp,
                           Duration, std::shared_ptr<const Object>, cel::Optional, EvalError>;
  explicit Value(Rep r) : rep_(std::move(r)) {}
  Rep rep_;
};

// Map entries in insertion order; keys are bool, int, uint or string, and
// numerically equal int and uint keys are the same key.
struct ValueMap {
  std::vector<std::pair<Value, Value>> entries;
  const Value* Find(const Value& key) const;
};

// The language's equality: an error value when the operands' types cannot
// be compared, else a bool. Numbers compare across int, uint and double.
Value Equals(const Value& a, const Value& b);
// Three-way comparison for ordered types; an error when not ordered.
Value Compare(const Value& a, const Value& b);  // Int(-1|0|1) or error

// Whether `v` may stand where `t` is declared, judged by its outermost kind
// (elements are not looked at); dyn and type parameters take anything.
bool Accepts(const Type& t, const Value& v);

// "no such overload" error value, the language's runtime dispatch failure.
Value NoSuchOverload(std::string_view function);

}  // namespace orvak::cel
