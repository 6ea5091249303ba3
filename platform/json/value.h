// Generic JSON values and the reader. A parsed value remembers where it came
// from (offset and exact source bytes), so that raw module configurations
// stay byte-exact and errors can point into the source.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace orvak::json {

inline constexpr ErrorKind kSyntaxError{"json: syntax error"};
inline constexpr ErrorKind kEOF{"EOF"};                      // nothing but whitespace
inline constexpr ErrorKind kUnexpectedEOF{"unexpected EOF"};  // input ends inside a value

// Carried by kSyntaxError errors: bytes read up to and including the
// offending byte.
struct SyntaxError : ErrorDetail {
  explicit SyntaxError(int64_t off) : offset(off) {}
  int64_t offset;
};

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

class Value {
 public:
  using Member = std::pair<std::string, Value>;
  using Members = std::vector<Member>;
  using Elements = std::vector<Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}
  Value(double d);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      SetInt(static_cast<int64_t>(i));
    } else {
      SetUint(static_cast<uint64_t>(i));
    }
  }
  Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Value(const char* s) : kind_(Kind::kString), text_(s) {}

  static Value Array() { return Value(Kind::kArray); }
  static Value Object() { return Value(Kind::kObject); }

  // Copying and destruction walk the tree with a heap stack, not recursion:
  // a value may be nested thousands deep.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors of the wrong kind give false, 0 or an empty text.
  bool AsBool() const { return kind_ == Kind::kBool && bool_; }
  double AsNumber() const { return kind_ == Kind::kNumber ? number_ : 0; }
  // The number's literal: its source text when parsed; the shortest form for
  // a finite double built in code; empty for NaN and infinities.
  std::string_view number_text() const;
  const std::string& AsString() const;

  // Empty for other kinds. The mutable forms require the kind (or null, which
  // becomes an empty container) and end at start-up otherwise.
  const Elements& array() const;
  const Members& object() const;
  Elements& array();
  Members& object();

  // The last member named `key` (exact match), or null.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the last member named `key`, or appends one. A null value
  // becomes an object first.
  void Set(std::string_view key, Value value);
  // Removes every member named `key`; returns how many.
  size_t Erase(std::string_view key);

  // Byte offset of the value's first byte in the source; 0 when built in code.
  size_t offset() const { return offset_; }
  // The value's exact source bytes as parsed, valid while the source lives;
  // empty for values built in code. Edits do not change it: decoding takes
  // RawMessage members and custom types from it, so call Detach() on an
  // edited tree before decoding it.
  std::string_view raw() const { return raw_; }
  // Forgets the source spans of this value and everything inside it, for
  // values kept beyond the source's life.
  void Detach();

 private:
  friend class Parser;
  explicit Value(Kind k) : kind_(k) {}
  void SetInt(int64_t i);
  void SetUint(uint64_t u);
  void CopyScalar(const Value& other);
  bool has_children() const { return !array_.empty() || !object_.empty(); }

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;  // string contents, or a number's literal
  Elements array_;
  Members object_;
  size_t offset_ = 0;
  std::string_view raw_;
};

// Parses the first JSON value of `src` (leading whitespace allowed); what
// follows it is not examined. `*end` receives the offset just past the value.
Result<Value> Parse(std::string_view src, size_t* end = nullptr);
// Parses `src`, which must hold exactly one value and whitespace.
Result<Value> ParseAll(std::string_view src);

}  // namespace orvak::json
