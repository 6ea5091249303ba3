#include "platform/json/value.h"

#include <charconv>
#include <cmath>

#include "platform/json/lexer.h"
#include "platform/json/writer.h"

namespace orvak::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

namespace {
const std::string kEmptyString;
const Value::Elements kEmptyElements;
const Value::Members kEmptyMembers;
}  // namespace

Value::Value(double d) : kind_(Kind::kNumber), number_(d) {
  if (std::isfinite(d)) text_ = FormatDouble(d);
}

void Value::SetInt(int64_t i) {
  kind_ = Kind::kNumber;
  number_ = static_cast<double>(i);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  text_.assign(buf, r.ptr);
}

void Value::SetUint(uint64_t u) {
  kind_ = Kind::kNumber;
  number_ = static_cast<double>(u);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  text_.assign(buf, r.ptr);
}

std::string_view Value::number_text() const {
  return kind_ == Kind::kNumber ? std::string_view(text_) : std::string_view();
}

const std::string& Value::AsString() const { return kind_ == Kind::kString ? text_ : kEmptyString; }

const Value::Elements& Value::array() const { return kind_ == Kind::kArray ? array_ : kEmptyElements; }
const Value::Members& Value::object() const { return kind_ == Kind::kObject ? object_ : kEmptyMembers; }

Value::Elements& Value::array() {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  if (kind_ != Kind::kArray) Fatal(fmt::format("json: array() on a {} value", KindName(kind_)));
  return array_;
}

Value::Members& Value::object() {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  if (kind_ != Kind::kObject) Fatal(fmt::format("json: object() on a {} value", KindName(kind_)));
  return object_;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  if (kind_ != Kind::kObject) return nullptr;
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

void Value::Set(std::string_view key, Value value) {
  Members& members = object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(value);
      return;
    }
  }
  members.emplace_back(std::string(key), std::move(value));
}

size_t Value::Erase(std::string_view key) {
  if (kind_ != Kind::kObject) return 0;
  size_t before = object_.size();
  std::erase_if(object_, [&](const Member& m) { return m.first == key; });
  return before - object_.size();
}

void Value::CopyScalar(const Value& other) {
  kind_ = other.kind_;
  bool_ = other.bool_;
  number_ = other.number_;
  text_ = other.text_;
  offset_ = other.offset_;
  raw_ = other.raw_;
}

Value::Value(const Value& other) {
  CopyScalar(other);
  // Each pair is a source node and its copy, whose children are still to
  // be made. A copy's child vectors are filled once and never grow again,
  // so pointers into them stay valid.
  std::vector<std::pair<const Value*, Value*>> work;
  if (other.has_children()) work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->array_.reserve(src->array_.size());
    for (const Value& c : src->array_) {
      Value& copy = dst->array_.emplace_back();
      copy.CopyScalar(c);
      if (c.has_children()) work.emplace_back(&c, &copy);
    }
    dst->object_.reserve(src->object_.size());
    for (const Member& m : src->object_) {
      Value& copy = dst->object_.emplace_back(m.first, Value()).second;
      copy.CopyScalar(m.second);
      if (m.second.has_children()) work.emplace_back(&m.second, &copy);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  if (!has_children()) return;
  // Children with children of their own are moved out to a worklist and
  // emptied there, so no destructor below this one recurses.
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    for (Value& c : v.array_) {
      if (c.has_children()) pending.push_back(std::move(c));
    }
    for (Member& m : v.object_) {
      if (m.second.has_children()) pending.push_back(std::move(m.second));
    }
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

void Value::Detach() {
  std::vector<Value*> work{this};
  while (!work.empty()) {
    Value* v = work.back();
    work.pop_back();
    v->raw_ = {};
    for (Value& c : v->array_) work.push_back(&c);
    for (Member& m : v->object_) work.push_back(&m.second);
  }
}

// Builds the tree from the lexer's tokens with an explicit stack, so deep
// nesting costs heap, not call stack.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src), lexer_(src) {}

  Result<Value> Run(size_t* end) {
    detail::TokenInfo tok;
    for (;;) {
      if (auto err = lexer_.Next(tok)) return Fail(std::move(err));
      Value v;
      switch (tok.kind) {
        case detail::Token::kBeginObject:
        case detail::Token::kBeginArray: {
          Frame& f = stack_.emplace_back();
          f.value.kind_ = tok.kind == detail::Token::kBeginObject ? Kind::kObject : Kind::kArray;
          f.value.offset_ = tok.start;
          continue;
        }
        case detail::Token::kKey:
          DecodeString(tok, stack_.back().key);
          continue;
        case detail::Token::kEndObject:
        case detail::Token::kEndArray:
          v = std::move(stack_.back().value);
          stack_.pop_back();
          break;
        case detail::Token::kString:
          v.kind_ = Kind::kString;
          DecodeString(tok, v.text_);
          break;
        case detail::Token::kNumber:
          v.kind_ = Kind::kNumber;
          v.text_.assign(src_.substr(tok.start, tok.end - tok.start));
          if (!detail::NumberToDouble(v.text_, v.number_)) {
            v.number_ = v.text_[0] == '-' ? -HUGE_VAL : HUGE_VAL;
          }
          break;
        case detail::Token::kTrue:
        case detail::Token::kFalse:
          v.kind_ = Kind::kBool;
          v.bool_ = tok.kind == detail::Token::kTrue;
          break;
        case detail::Token::kNull:
          break;
      }
      if (tok.kind != detail::Token::kEndObject && tok.kind != detail::Token::kEndArray) {
        v.offset_ = tok.start;
      }
      v.raw_ = src_.substr(v.offset_, tok.end - v.offset_);
      if (stack_.empty()) {
        if (end) *end = lexer_.pos();
        return v;
      }
      Frame& parent = stack_.back();
      if (parent.value.kind_ == Kind::kArray) {
        parent.value.array_.push_back(std::move(v));
      } else {
        parent.value.object_.emplace_back(std::move(parent.key), std::move(v));
      }
    }
  }

 private:
  struct Frame {
    Value value;
    std::string key;  // the member name waiting for its value
  };

  void DecodeString(const detail::TokenInfo& tok, std::string& out) {
    detail::DecodeStringBody(src_.substr(tok.start + 1, tok.end - tok.start - 2), tok.escaped,
                             tok.non_ascii, out);
  }

  std::string_view src_;
  detail::Lexer lexer_;
  std::vector<Frame> stack_;
};

Result<Value> Parse(std::string_view src, size_t* end) { return Parser(src).Run(end); }

Result<Value> ParseAll(std::string_view src) {
  size_t end = 0;
  auto v = Parse(src, &end);
  if (!v) return v;
  while (end < src.size() && detail::IsSpace(static_cast<unsigned char>(src[end]))) ++end;
  if (end < src.size()) {
    return Fail(detail::SyntaxErrorAt(static_cast<unsigned char>(src[end]), end + 1, "after top-level value"));
  }
  return v;
}

}  // namespace orvak::json
