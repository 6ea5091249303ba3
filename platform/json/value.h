// Generic JSON values and the reader. A parsed value remembers its exact
// source bytes, so that raw module configurations stay byte-exact. A value
// is kept small (48 bytes, containers sized exactly), since the admin API
// holds whole configurations as trees.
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

class Writer;

inline constexpr ErrorKind kSyntaxError{"json: syntax error"};
inline constexpr ErrorKind kEOF{"EOF"};                      // nothing but whitespace
inline constexpr ErrorKind kUnexpectedEOF{"unexpected EOF"};  // input ends inside a value

// Carried by kSyntaxError errors: bytes read up to and including the
// offending byte.
struct SyntaxError : ErrorDetail {
  explicit SyntaxError(int64_t off) : offset(off) {}
  int64_t offset;
};

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

class Value {
 public:
  using Member = std::pair<std::string, Value>;
  using Members = std::vector<Member>;
  using Elements = std::vector<Value>;

  Value() {}
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}
  Value(double d) : kind_(Kind::kNumber), number_(d) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : kind_(Kind::kNumber) {
    if constexpr (std::is_signed_v<I>) {
      rep_ = NumberRep::kInt;
      int_ = static_cast<int64_t>(i);
    } else {
      rep_ = NumberRep::kUint;
      uint_ = static_cast<uint64_t>(i);
    }
  }
  Value(std::string s) : kind_(Kind::kString) { new (&text_) std::string(std::move(s)); }
  Value(std::string_view s) : kind_(Kind::kString) { new (&text_) std::string(s); }
  Value(const char* s) : Value(std::string_view(s)) {}

  static Value Array() { return Value(Kind::kArray); }
  static Value Object() { return Value(Kind::kObject); }

  // Copying and destruction walk the tree with a heap stack, not recursion:
  // a value may be nested thousands deep.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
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
  double AsNumber() const;
  // The number's literal: its source text while the value has one; else the
  // integer it was built from, or the shortest form of its double (empty for
  // NaN and infinities).
  std::string number_text() const;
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

  // The value's exact source bytes as parsed, valid while the source lives;
  // empty for values built in code. Its offset in the source is
  // `raw().data() - source.data()`. Edits do not change it: decoding takes
  // RawMessage members and custom types from it, so call Detach() on an
  // edited tree before decoding it.
  std::string_view raw() const { return {raw_data_, raw_size_}; }
  // Forgets the source spans of this value and everything inside it, for
  // values kept beyond the source's life.
  void Detach();

 private:
  friend class Parser;
  friend void Encode(Writer& w, const Value& v);

  // How a number was given: parsed numbers and doubles keep a double,
  // integers built in code keep their exact value.
  enum class NumberRep : uint8_t { kDouble, kInt, kUint };

  explicit Value(Kind k);
  bool has_children() const;
  // Ends the active member and leaves the value null.
  void Reset() noexcept;
  void MoveFrom(Value& other) noexcept;
  // The union member that other's `rep_` names (null and bools keep a zero
  // double).
  void CopyNumber(const Value& other) noexcept;
  // Kind, scalar and span of `other`; a container comes out empty.
  void CopyShallow(const Value& other);

  Kind kind_ = Kind::kNull;
  NumberRep rep_ = NumberRep::kDouble;
  bool bool_ = false;
  uint32_t raw_size_ = 0;
  const char* raw_data_ = nullptr;
  union {
    double number_ = 0;
    int64_t int_;
    uint64_t uint_;
    std::string text_;
    Elements array_;
    Members object_;
  };
};

// Parses the first JSON value of `src` (leading whitespace allowed); what
// follows it is not examined. `*end` receives the offset just past the value.
Result<Value> Parse(std::string_view src, size_t* end = nullptr);
// Parses `src`, which must hold exactly one value and whitespace.
Result<Value> ParseAll(std::string_view src);

}  // namespace orvak::json
