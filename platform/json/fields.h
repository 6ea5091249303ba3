// Typed decoding and encoding through per-type field tables. A record type
// describes its JSON fields once, in a static table; the same table drives
// strict decoding, encoding and module loading.
//
//   struct AdminConfig {
//     bool disabled = false;
//     std::string listen;
//     static const json::Record<AdminConfig>& JsonFields() {
//       static const json::Record<AdminConfig> r{
//           json::Field("disabled", &AdminConfig::disabled, json::kOmitEmpty),
//           json::Field("listen", &AdminConfig::listen, json::kOmitEmpty),
//       };
//       return r;
//     }
//   };
//
// Member types: bool, integers (range-checked, no fraction or exponent),
// std::chrono::nanoseconds (an integer count), float, double, std::string, RawMessage, Value, std::optional,
// std::unique_ptr, std::shared_ptr, std::vector, std::map with string keys,
// records, and types with their own
//   Error UnmarshalJSON(std::string_view raw);  void MarshalJSON(Writer&) const;
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace orvak::json {

// `json: unknown field "foo"`.
inline constexpr ErrorKind kUnknownField{"json: unknown field"};
// A JSON value of the wrong type or out of the target's range.
inline constexpr ErrorKind kTypeError{"json: type error"};

struct UnknownFieldError : ErrorDetail {
  std::string name;  // the member as written
  std::string path;  // dotted keys of the object holding it; empty at the top
};

// The exact JSON bytes of a value: decoded as the value's source bytes,
// encoded compacted; empty encodes as null.
struct RawMessage {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const RawMessage&) const = default;
};

// Module name to raw module configuration.
using ModuleMap = std::map<std::string, RawMessage>;

struct DecodeOptions {
  bool disallow_unknown_fields = true;
};

enum FieldFlags : uint32_t {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,  // not encoded when false, 0, empty, null or absent
};

// One decode in progress: its options and the keys leading to the value at
// hand, for error texts.
class DecodeState {
 public:
  explicit DecodeState(const DecodeOptions& options) : options_(options) {}
  const DecodeOptions& options() const { return options_; }
  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }
  std::string Path() const;

  // Records nested in records: a recursive record type recurses once per
  // level, so its depth is bounded well below the parser's.
  static constexpr int kMaxRecordDepth = 1000;
  bool EnterRecord() { return ++record_depth_ <= kMaxRecordDepth; }
  void LeaveRecord() { --record_depth_; }

 private:
  const DecodeOptions& options_;
  std::vector<std::string_view> path_;  // views of field names and source keys
  int record_depth_ = 0;
};

class FieldBase;
class RecordBase;
template <class T>
class Record;

namespace detail {

template <class M>
concept Unmarshaler = requires(M& m, std::string_view raw) {
  { m.UnmarshalJSON(raw) } -> std::same_as<Error>;
};
template <class M>
concept Marshaler = requires(const M& m, Writer& w) { m.MarshalJSON(w); };
// Exactly the type's own table: a table inherited from a base would describe
// the base, not the type.
template <class M>
concept HasJsonFields = requires {
  { M::JsonFields() } -> std::same_as<const Record<M>&>;
};

template <class M>
Error DecodeValue(const Value& v, M& out, DecodeState& st);
template <class M>
void EncodeValue(Writer& w, const M& v);
template <class M>
bool IsEmptyValue(const M& v);

}  // namespace detail

// One entry of a record's table, type-erased; `obj` is always the record the
// table belongs to.
class FieldBase {
 public:
  FieldBase(std::string_view name, uint32_t flags, std::string_view tag, int depth = 0)
      : name_(name), tag_(tag), flags_(flags), depth_(depth) {}
  FieldBase(const FieldBase&) = delete;
  FieldBase& operator=(const FieldBase&) = delete;
  virtual ~FieldBase() = default;

  const std::string& name() const { return name_; }
  bool omit_empty() const { return (flags_ & kOmitEmpty) != 0; }
  uint32_t flags() const { return flags_; }
  // The module tag text ("namespace=http.handlers inline_key=handler"); empty
  // for plain fields.
  const std::string& tag() const { return tag_; }
  // How many embeddings down the field was declared; 0 for the record's own.
  int depth() const { return depth_; }
  // For a field that came from an embedded record: that record's entry.
  virtual const FieldBase* embedded_from() const { return nullptr; }

  // The member's type and address, for loaders that work on fields by tag.
  virtual const std::type_info& type() const = 0;
  virtual void* Address(void* obj) const = 0;
  const void* Address(const void* obj) const { return Address(const_cast<void*>(obj)); }

  virtual Error Decode(const Value& v, void* obj, DecodeState& st) const = 0;
  virtual void Encode(Writer& w, const void* obj) const = 0;
  virtual bool IsEmpty(const void* obj) const = 0;

 private:
  std::string name_;
  std::string tag_;
  uint32_t flags_;
  int depth_;
};

template <class T, class M>
class FieldImpl final : public FieldBase {
 public:
  FieldImpl(std::string_view name, M T::*member, uint32_t flags, std::string_view tag)
      : FieldBase(name, flags, tag), member_(member) {}

  M T::*member() const { return member_; }
  const std::type_info& type() const override { return typeid(M); }
  void* Address(void* obj) const override { return &(static_cast<T*>(obj)->*member_); }
  using FieldBase::Address;
  Error Decode(const Value& v, void* obj, DecodeState& st) const override {
    return detail::DecodeValue(v, static_cast<T*>(obj)->*member_, st);
  }
  void Encode(Writer& w, const void* obj) const override {
    detail::EncodeValue(w, static_cast<const T*>(obj)->*member_);
  }
  bool IsEmpty(const void* obj) const override {
    return detail::IsEmptyValue(static_cast<const T*>(obj)->*member_);
  }

 private:
  M T::*member_;
};

// A field of another record that appears at this record's level: `Inner`
// maps this record's address to the embedded record's.
template <class Inner>
class EmbeddedField final : public FieldBase {
 public:
  EmbeddedField(const FieldBase* inner, Inner adjust)
      : FieldBase(inner->name(), inner->flags(), inner->tag(), inner->depth() + 1), inner_(inner), adjust_(adjust) {}

  const FieldBase* embedded_from() const override { return inner_; }
  const std::type_info& type() const override { return inner_->type(); }
  void* Address(void* obj) const override { return inner_->Address(adjust_(obj)); }
  using FieldBase::Address;
  Error Decode(const Value& v, void* obj, DecodeState& st) const override {
    return inner_->Decode(v, adjust_(obj), st);
  }
  void Encode(Writer& w, const void* obj) const override { inner_->Encode(w, adjust_(const_cast<void*>(obj))); }
  bool IsEmpty(const void* obj) const override { return inner_->IsEmpty(adjust_(const_cast<void*>(obj))); }

 private:
  const FieldBase* inner_;
  Inner adjust_;
};

// The untyped part of a record's table.
class RecordBase {
 public:
  RecordBase() = default;
  RecordBase(const RecordBase&) = delete;
  RecordBase& operator=(const RecordBase&) = delete;

  // In declaration order, embedded fields where they were embedded.
  const std::vector<const FieldBase*>& fields() const { return fields_; }
  // The field for a JSON member name: exact match first, then ASCII
  // case-insensitive; null if none.
  const FieldBase* Find(std::string_view json_key) const;

 protected:
  void Add(std::unique_ptr<FieldBase> field);
  // Settles name clashes once all fields are in: a shallower declaration
  // hides deeper ones; two at the same depth are a programming error.
  void Finish();

 private:
  std::vector<std::unique_ptr<FieldBase>> owned_;
  std::vector<const FieldBase*> fields_;
};

template <class C, class M>
struct FieldDecl {
  std::string_view name;
  M C::*member;
  uint32_t flags;
  std::string_view tag;
};

// A field: JSON name, member, flags and module tag.
template <class C, class M>
FieldDecl<C, M> Field(std::string_view name, M C::*member, uint32_t flags = kNoFlags, std::string_view tag = {}) {
  return {name, member, flags, tag};
}
template <class C, class M>
FieldDecl<C, M> Field(std::string_view name, M C::*member, std::string_view tag) {
  return {name, member, kNoFlags, tag};
}

template <class C, class I>
struct EmbedMemberDecl {
  I C::*member;
};
template <class B>
struct EmbedBaseDecl {};

// The fields of a member record, at this record's level: Embed(&T::common).
template <class C, class I>
EmbedMemberDecl<C, I> Embed(I C::*member) {
  return {member};
}
// The fields of a base class record, at this record's level: Embed<Base>().
template <class B>
EmbedBaseDecl<B> Embed() {
  return {};
}

template <class T>
class Record final : public RecordBase {
 public:
  template <class... Decls>
  explicit Record(const Decls&... decls) {
    (AddDecl(decls), ...);
    Finish();
  }

  // The entry declared for a member pointer, or null.
  template <class M>
  const FieldBase* FindMember(M T::*member) const {
    for (const FieldBase* f : fields()) {
      auto* impl = dynamic_cast<const FieldImpl<T, M>*>(f);
      if (impl && impl->member() == member) return f;
    }
    return nullptr;
  }
  // Members of a base class, and fields reached through an embedded record
  // of type C.
  template <class M, class C>
    requires(!std::is_same_v<C, T>)
  const FieldBase* FindMember(M C::*member) const {
    if constexpr (std::is_base_of_v<C, T>) {
      if (const FieldBase* f = FindMember(static_cast<M T::*>(member))) return f;
    }
    if constexpr (detail::HasJsonFields<C>) {
      const FieldBase* inner = C::JsonFields().FindMember(member);
      if (!inner) return nullptr;
      for (const FieldBase* f : fields()) {
        for (const FieldBase* e = f->embedded_from(); e; e = e->embedded_from()) {
          if (e == inner) return f;
        }
      }
    }
    return nullptr;
  }

 private:
  template <class C, class M>
  void AddDecl(const FieldDecl<C, M>& decl) {
    static_assert(std::is_base_of_v<C, T>, "json::Field of a member of another type");
    Add(std::make_unique<FieldImpl<T, M>>(decl.name, static_cast<M T::*>(decl.member), decl.flags, decl.tag));
  }
  template <class C, class I>
  void AddDecl(const EmbedMemberDecl<C, I>& decl) {
    static_assert(std::is_base_of_v<C, T>, "json::Embed of a member of another type");
    static_assert(detail::HasJsonFields<I>, "json::Embed of a type without JsonFields()");
    struct Adjust {
      I C::*member;
      void* operator()(void* obj) const { return &(static_cast<T*>(obj)->*member); }
    };
    for (const FieldBase* f : I::JsonFields().fields()) {
      Add(std::make_unique<EmbeddedField<Adjust>>(f, Adjust{decl.member}));
    }
  }
  template <class B>
  void AddDecl(const EmbedBaseDecl<B>&) {
    static_assert(std::is_base_of_v<B, T> && detail::HasJsonFields<B>, "json::Embed<B>() needs a base B with JsonFields()");
    struct Adjust {
      void* operator()(void* obj) const { return static_cast<B*>(static_cast<T*>(obj)); }
    };
    for (const FieldBase* f : B::JsonFields().fields()) Add(std::make_unique<EmbeddedField<Adjust>>(f, Adjust{}));
  }
};

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class M>
struct IsUniquePtr : std::false_type {};
template <class X>
struct IsUniquePtr<std::unique_ptr<X>> : std::true_type {};
template <class M>
struct IsSharedPtr : std::false_type {};
template <class X>
struct IsSharedPtr<std::shared_ptr<X>> : std::true_type {};
template <class M>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <class M>
struct IsStringMap : std::false_type {};
template <class X, class C, class A>
struct IsStringMap<std::map<std::string, X, C, A>> : std::true_type {};

template <class>
inline constexpr bool kUnsupported = false;

template <class I>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<I, int>) {
    return "int";
  } else if constexpr (std::is_same_v<I, unsigned>) {
    return "uint";
  } else if constexpr (std::is_signed_v<I>) {
    return sizeof(I) == 1 ? "int8" : sizeof(I) == 2 ? "int16" : sizeof(I) == 4 ? "int32" : "int64";
  } else {
    return sizeof(I) == 1 ? "uint8" : sizeof(I) == 2 ? "uint16" : sizeof(I) == 4 ? "uint32" : "uint64";
  }
}

// The non-template halves, in fields.cpp.
Error DecodeRecord(const Value& v, void* obj, const RecordBase& record, DecodeState& st);
void EncodeRecord(Writer& w, const void* obj, const RecordBase& record);
Error TypeMismatch(const Value& v, std::string_view type, const DecodeState& st);
Error DecodeBool(const Value& v, bool& out, const DecodeState& st);
Error DecodeString(const Value& v, std::string& out, const DecodeState& st);
Error DecodeSigned(const Value& v, int64_t min, int64_t max, std::string_view type, const DecodeState& st,
                   int64_t& out);
Error DecodeUnsigned(const Value& v, uint64_t max, std::string_view type, const DecodeState& st, uint64_t& out);
Error DecodeDouble(const Value& v, const DecodeState& st, double& out);
Error DecodeFloat(const Value& v, const DecodeState& st, float& out);
// The value's source bytes, or its encoding when it was built in code.
std::string_view RawBytes(const Value& v, std::string& scratch);

template <class M>
Error DecodeValue(const Value& v, M& out, DecodeState& st) {
  if constexpr (Unmarshaler<M>) {
    std::string scratch;
    return out.UnmarshalJSON(RawBytes(v, scratch));  // null too, as "null"
  } else if constexpr (std::is_same_v<M, RawMessage>) {
    std::string scratch;
    out.bytes = RawBytes(v, scratch);
    return {};
  } else if constexpr (std::is_same_v<M, Value>) {
    out = v;
    out.Detach();  // the source need not outlive the target
    return {};
  } else if constexpr (IsOptional<M>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeValue(v, *out, st);
  } else if constexpr (IsUniquePtr<M>::value || IsSharedPtr<M>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    using X = typename M::element_type;
    if (!out) {
      if constexpr (IsUniquePtr<M>::value) {
        out = std::make_unique<X>();
      } else {
        out = std::make_shared<X>();
      }
    }
    return DecodeValue(v, *out, st);
  } else if constexpr (IsVector<M>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return TypeMismatch(v, "array", st);
    out.clear();
    out.reserve(v.array().size());
    for (const Value& e : v.array()) {
      typename M::value_type x{};
      if (auto err = DecodeValue(e, x, st)) return err;
      out.push_back(std::move(x));
    }
    return {};
  } else if constexpr (IsStringMap<M>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return TypeMismatch(v, "object", st);
    for (const auto& [key, e] : v.object()) {
      typename M::mapped_type x{};
      st.Push(key);
      Error err = DecodeValue(e, x, st);
      st.Pop();
      if (err) return err;
      out.insert_or_assign(key, std::move(x));
    }
    return {};
  } else if constexpr (HasJsonFields<M>) {
    return DecodeRecord(v, &out, M::JsonFields(), st);
  } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
    int64_t x = 0;
    auto err = DecodeSigned(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64", st, x);
    if (!err && !v.is_null()) out = std::chrono::nanoseconds(x);
    return err;
  } else if constexpr (std::is_same_v<M, bool>) {
    return DecodeBool(v, out, st);
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (std::is_signed_v<M>) {
      int64_t x = 0;
      auto err = DecodeSigned(v, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), IntTypeName<M>(), st, x);
      if (!err && !v.is_null()) out = static_cast<M>(x);
      return err;
    } else {
      uint64_t x = 0;
      auto err = DecodeUnsigned(v, std::numeric_limits<M>::max(), IntTypeName<M>(), st, x);
      if (!err && !v.is_null()) out = static_cast<M>(x);
      return err;
    }
  } else if constexpr (std::is_same_v<M, double>) {
    return DecodeDouble(v, st, out);
  } else if constexpr (std::is_same_v<M, float>) {
    return DecodeFloat(v, st, out);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return DecodeString(v, out, st);
  } else {
    static_assert(kUnsupported<M>, "json: member type not supported for decoding");
    return {};
  }
}

template <class M>
void EncodeValue(Writer& w, const M& v) {
  if constexpr (Marshaler<M>) {
    v.MarshalJSON(w);
  } else if constexpr (std::is_same_v<M, RawMessage>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.bytes);
    }
  } else if constexpr (std::is_same_v<M, Value>) {
    Encode(w, v);
  } else if constexpr (IsOptional<M>::value || IsUniquePtr<M>::value || IsSharedPtr<M>::value) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<M>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, static_cast<const typename M::value_type&>(e));
    w.EndArray();
  } else if constexpr (IsStringMap<M>::value) {
    w.BeginObject();
    for (const auto& [key, e] : v) {
      w.Key(key);
      EncodeValue(w, e);
    }
    w.EndObject();
  } else if constexpr (HasJsonFields<M>) {
    EncodeRecord(w, &v, M::JsonFields());
  } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<M, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (std::is_signed_v<M>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<M, double>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<M, float>) {
    w.Float(v);
  } else if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    w.String(v);
  } else {
    static_assert(kUnsupported<M>, "json: member type not supported for encoding");
  }
}

template <class M>
bool IsEmptyValue(const M& v) {
  if constexpr (HasJsonFields<M>) {
    return false;
  } else if constexpr (IsOptional<M>::value || IsUniquePtr<M>::value || IsSharedPtr<M>::value) {
    return !v;
  } else if constexpr (std::is_same_v<M, Value>) {
    return v.is_null();
  } else if constexpr (requires { { v.empty() } -> std::convertible_to<bool>; }) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else if constexpr (std::is_default_constructible_v<M> && std::equality_comparable<M>) {
    return v == M{};  // e.g. a duration wrapper: zero counts as empty
  } else {
    return false;
  }
}

}  // namespace detail

// Decodes a parsed value into `out`. Members that match no field fail with
// kUnknownField unless allowed; wrong types fail with kTypeError naming the
// dotted path of keys. JSON null leaves plain members as they are and resets
// optionals, pointers, vectors and maps.
template <class T>
Error Decode(const Value& v, T& out, const DecodeOptions& options = {}) {
  DecodeState st(options);
  return detail::DecodeValue(v, out, st);
}

// Parses the first JSON value of `src` and decodes it; text after it is not
// examined. Syntax and end-of-input errors come back as Parse gives them.
template <class T>
Error Unmarshal(std::string_view src, T& out, const DecodeOptions& options = {}) {
  Result<Value> v = Parse(src);
  if (!v) return v.error();
  return Decode(*v, out, options);
}

// Records in declaration order (omit-empty fields skipped when empty), maps
// in ascending key order.
template <class T>
void Encode(Writer& w, const T& v) {
  detail::EncodeValue(w, v);
}

template <class T>
Result<std::string> Marshal(const T& v, const WriteOptions& options = {}) {
  Writer w(options);
  detail::EncodeValue(w, v);
  if (!w.ok()) return Fail(w.error());
  return w.Take();
}

}  // namespace orvak::json
