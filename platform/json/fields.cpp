#include "platform/json/fields.h"

#include "platform/base/strings.h"

#include <charconv>
#include <cmath>

#include "platform/json/lexer.h"

namespace orvak::json {

namespace {


Error TypeErrorText(std::string_view what, std::string_view type, const DecodeState& st) {
  std::string path = st.Path();
  std::string msg = path.empty() ? fmt::format("json: cannot unmarshal {} into value of type {}", what, type)
                                 : fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type);
  return Error::New(std::move(msg), &kTypeError);
}

// A number that does not fit the target: named with its literal, as in
// "number 1.5" or "number 256".
Error NumberMismatch(const Value& v, std::string_view type, const DecodeState& st) {
  return TypeErrorText(fmt::format("number {}", v.number_text()), type, st);
}

}  // namespace

std::string DecodeState::Path() const {
  std::string out;
  for (std::string_view k : path_) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

const FieldBase* RecordBase::Find(std::string_view json_key) const {
  for (const FieldBase* f : fields_) {
    if (f->name() == json_key) return f;
  }
  for (const FieldBase* f : fields_) {
    if (EqualFoldASCII(f->name(), json_key)) return f;
  }
  return nullptr;
}

void RecordBase::Add(std::unique_ptr<FieldBase> field) {
  fields_.push_back(field.get());
  owned_.push_back(std::move(field));
}

void RecordBase::Finish() {
  std::vector<const FieldBase*> kept;
  kept.reserve(fields_.size());
  for (const FieldBase* f : fields_) {
    int shallowest = f->depth();
    int at_shallowest = 0;
    for (const FieldBase* g : fields_) {
      if (g->name() != f->name()) continue;
      if (g->depth() < shallowest) {
        shallowest = g->depth();
        at_shallowest = 0;
      }
      if (g->depth() == shallowest) ++at_shallowest;
    }
    if (at_shallowest > 1) {
      Fatal(fmt::format("json: field name \"{}\" declared twice in one record", f->name()));
    }
    if (f->depth() == shallowest) kept.push_back(f);
  }
  fields_ = std::move(kept);
}

namespace detail {

Error TypeMismatch(const Value& v, std::string_view type, const DecodeState& st) {
  return TypeErrorText(KindName(v.kind()), type, st);
}

Error DecodeRecord(const Value& v, void* obj, const RecordBase& record, DecodeState& st) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeMismatch(v, "object", st);
  struct Depth {
    DecodeState& st;
    bool ok;
    explicit Depth(DecodeState& s) : st(s), ok(s.EnterRecord()) {}
    ~Depth() { st.LeaveRecord(); }
  } depth(st);
  if (!depth.ok) {
    return Error::New(fmt::format("json: records nested more than {} deep", DecodeState::kMaxRecordDepth),
                      &kTypeError);
  }
  for (const auto& [key, member] : v.object()) {
    const FieldBase* f = record.Find(key);
    if (!f) {
      if (!st.options().disallow_unknown_fields) continue;
      auto detail = std::make_shared<UnknownFieldError>();
      detail->name = key;
      detail->path = st.Path();
      return Error::New(fmt::format("json: unknown field {}", Quote(key, false)), &kUnknownField, std::move(detail));
    }
    st.Push(f->name());
    Error err = f->Decode(member, obj, st);
    st.Pop();
    if (err) return err;
  }
  return {};
}

void EncodeRecord(Writer& w, const void* obj, const RecordBase& record) {
  w.BeginObject();
  for (const FieldBase* f : record.fields()) {
    if (f->omit_empty() && f->IsEmpty(obj)) continue;
    w.Key(f->name());
    f->Encode(w, obj);
  }
  w.EndObject();
}

Error DecodeBool(const Value& v, bool& out, const DecodeState& st) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeMismatch(v, "bool", st);
  out = v.AsBool();
  return {};
}

Error DecodeString(const Value& v, std::string& out, const DecodeState& st) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeMismatch(v, "string", st);
  out = v.AsString();
  return {};
}

Error DecodeSigned(const Value& v, int64_t min, int64_t max, std::string_view type, const DecodeState& st,
                   int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeMismatch(v, type, st);
  const std::string text = v.number_text();
  int64_t x = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (text.empty()) return TypeMismatch(v, type, st);  // a non-finite double built in code
  if (ec != std::errc() || ptr != text.data() + text.size() || x < min || x > max) {
    return NumberMismatch(v, type, st);
  }
  out = x;
  return {};
}

Error DecodeUnsigned(const Value& v, uint64_t max, std::string_view type, const DecodeState& st, uint64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeMismatch(v, type, st);
  const std::string text = v.number_text();
  uint64_t x = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (text.empty()) return TypeMismatch(v, type, st);
  if (ec != std::errc() || ptr != text.data() + text.size() || x > max) {
    return NumberMismatch(v, type, st);
  }
  out = x;
  return {};
}

Error DecodeDouble(const Value& v, const DecodeState& st, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeMismatch(v, "float64", st);
  const std::string text = v.number_text();
  if (text.empty()) {  // a non-finite double built in code
    out = v.AsNumber();
    return {};
  }
  if (!NumberToDouble(text, out)) return NumberMismatch(v, "float64", st);
  return {};
}

Error DecodeFloat(const Value& v, const DecodeState& st, float& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeMismatch(v, "float32", st);
  const std::string text = v.number_text();
  if (text.empty()) {
    out = static_cast<float>(v.AsNumber());
    return {};
  }
  if (!NumberToFloat(text, out)) return NumberMismatch(v, "float32", st);
  return {};
}

std::string_view RawBytes(const Value& v, std::string& scratch) {
  if (!v.raw().empty()) return v.raw();
  WriteOptions options;
  options.escape_html = false;
  scratch = Encode(v, options);
  return scratch;
}

}  // namespace detail

}  // namespace orvak::json
