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

static_assert(sizeof(Value) <= 48, "a parsed configuration is held as a tree of these: keep them small");

Value::Value(Kind k) : kind_(k) {
  if (k == Kind::kArray) new (&array_) Elements();
  if (k == Kind::kObject) new (&object_) Members();
  if (k == Kind::kString) new (&text_) std::string();
}

void Value::Reset() noexcept {
  switch (kind_) {
    case Kind::kString: text_.~basic_string(); break;
    case Kind::kArray: array_.~Elements(); break;
    case Kind::kObject: object_.~Members(); break;
    default: break;
  }
  kind_ = Kind::kNull;
  rep_ = NumberRep::kDouble;
  bool_ = false;
  number_ = 0;
  raw_data_ = nullptr;
  raw_size_ = 0;
}

void Value::CopyNumber(const Value& other) noexcept {
  switch (other.rep_) {
    case NumberRep::kInt: int_ = other.int_; break;
    case NumberRep::kUint: uint_ = other.uint_; break;
    case NumberRep::kDouble: number_ = other.number_; break;
  }
}

void Value::MoveFrom(Value& other) noexcept {
  kind_ = other.kind_;
  rep_ = other.rep_;
  bool_ = other.bool_;
  raw_data_ = other.raw_data_;
  raw_size_ = other.raw_size_;
  switch (kind_) {
    case Kind::kString: new (&text_) std::string(std::move(other.text_)); break;
    case Kind::kArray: new (&array_) Elements(std::move(other.array_)); break;
    case Kind::kObject: new (&object_) Members(std::move(other.object_)); break;
    default: CopyNumber(other); break;
  }
  other.Reset();
}

void Value::CopyShallow(const Value& other) {
  kind_ = other.kind_;
  rep_ = other.rep_;
  bool_ = other.bool_;
  raw_data_ = other.raw_data_;
  raw_size_ = other.raw_size_;
  switch (kind_) {
    case Kind::kString: new (&text_) std::string(other.text_); break;
    case Kind::kArray: new (&array_) Elements(); break;
    case Kind::kObject: new (&object_) Members(); break;
    default: CopyNumber(other); break;
  }
}

bool Value::has_children() const {
  return (kind_ == Kind::kArray && !array_.empty()) || (kind_ == Kind::kObject && !object_.empty());
}

double Value::AsNumber() const {
  if (kind_ != Kind::kNumber) return 0;
  switch (rep_) {
    case NumberRep::kInt: return static_cast<double>(int_);
    case NumberRep::kUint: return static_cast<double>(uint_);
    case NumberRep::kDouble: break;
  }
  return number_;
}

std::string Value::number_text() const {
  if (kind_ != Kind::kNumber) return {};
  if (raw_data_) return std::string(raw());
  char buf[24];
  switch (rep_) {
    case NumberRep::kInt: return std::string(buf, std::to_chars(buf, buf + sizeof buf, int_).ptr);
    case NumberRep::kUint: return std::string(buf, std::to_chars(buf, buf + sizeof buf, uint_).ptr);
    case NumberRep::kDouble: break;
  }
  return FormatDouble(number_);
}

const std::string& Value::AsString() const { return kind_ == Kind::kString ? text_ : kEmptyString; }

const Value::Elements& Value::array() const { return kind_ == Kind::kArray ? array_ : kEmptyElements; }
const Value::Members& Value::object() const { return kind_ == Kind::kObject ? object_ : kEmptyMembers; }

Value::Elements& Value::array() {
  if (kind_ == Kind::kNull) *this = Value(Kind::kArray);
  if (kind_ != Kind::kArray) Fatal(fmt::format("json: array() on a {} value", KindName(kind_)));
  return array_;
}

Value::Members& Value::object() {
  if (kind_ == Kind::kNull) *this = Value(Kind::kObject);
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

Value::Value(Value&& other) noexcept { MoveFrom(other); }

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old contents may hold `other` (v = std::move(v.array()[0])):
    // take it out first, then let the old contents go.
    Value taken;
    taken.MoveFrom(other);
    Value old;
    old.MoveFrom(*this);
    MoveFrom(taken);
  }
  return *this;
}

Value::Value(const Value& other) {
  CopyShallow(other);
  // Each pair is a source node and its copy, whose children are still to
  // be made. A copy's child vectors are filled once and never grow again,
  // so pointers into them stay valid.
  std::vector<std::pair<const Value*, Value*>> work;
  if (other.has_children()) work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->kind_ == Kind::kArray) {
      dst->array_.reserve(src->array_.size());
      for (const Value& c : src->array_) {
        Value& copy = dst->array_.emplace_back();
        copy.CopyShallow(c);
        if (c.has_children()) work.emplace_back(&c, &copy);
      }
    } else {
      dst->object_.reserve(src->object_.size());
      for (const Member& m : src->object_) {
        Value& copy = dst->object_.emplace_back(m.first, Value()).second;
        copy.CopyShallow(m.second);
        if (m.second.has_children()) work.emplace_back(&m.second, &copy);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  if (has_children()) {
    // Children with children of their own are moved out to a worklist and
    // emptied there, so no destructor below this one recurses.
    std::vector<Value> pending;
    auto take = [&pending](Value& v) {
      if (v.kind_ == Kind::kArray) {
        for (Value& c : v.array_) {
          if (c.has_children()) pending.push_back(std::move(c));
        }
      } else if (v.kind_ == Kind::kObject) {
        for (Member& m : v.object_) {
          if (m.second.has_children()) pending.push_back(std::move(m.second));
        }
      }
    };
    take(*this);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      take(v);
    }
  }
  Reset();
}

void Value::Detach() {
  std::vector<Value*> work{this};
  while (!work.empty()) {
    Value* v = work.back();
    work.pop_back();
    v->raw_data_ = nullptr;
    v->raw_size_ = 0;
    if (v->kind_ == Kind::kArray) {
      for (Value& c : v->array_) work.push_back(&c);
    } else if (v->kind_ == Kind::kObject) {
      for (Member& m : v->object_) work.push_back(&m.second);
    }
  }
}

// Builds the tree from the lexer's tokens with an explicit stack, so deep
// nesting costs heap, not call stack. The children of open containers wait
// in two shared lists and move into a container of exactly their number when
// it closes: no growth slack stays behind in the tree.
// Two passes over the text: the first checks it and counts the children of
// every container, the second builds the tree with each container sized
// exactly from the start. No child is ever copied or held twice, so a tree
// costs its own size at the peak of its parse.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  Result<Value> Run(size_t* end) {
    if (src_.size() > UINT32_MAX) {
      return Fail(Error::New(fmt::format("json: input of {} bytes is larger than 4 GiB", src_.size())));
    }
    if (Error err = Count()) return Fail(std::move(err));
    detail::Lexer lexer(src_);
    detail::TokenInfo tok;
    size_t next_count = 0;
    for (;;) {
      if (auto err = lexer.Next(tok)) return Fail(std::move(err));
      Value v;
      size_t start = tok.start;
      switch (tok.kind) {
        case detail::Token::kBeginObject:
        case detail::Token::kBeginArray: {
          const bool object = tok.kind == detail::Token::kBeginObject;
          Frame f{object, tok.start, Value(object ? Kind::kObject : Kind::kArray), {}};
          const size_t n = counts_[next_count++];
          if (object) {
            f.container.object_.reserve(n);
          } else {
            f.container.array_.reserve(n);
          }
          stack_.push_back(std::move(f));
          continue;
        }
        case detail::Token::kKey:
          DecodeString(tok, stack_.back().key);
          continue;
        case detail::Token::kEndObject:
        case detail::Token::kEndArray:
          v = std::move(stack_.back().container);
          start = stack_.back().start;
          stack_.pop_back();
          break;
        case detail::Token::kString:
          v = Value(Kind::kString);
          DecodeString(tok, v.text_);
          break;
        case detail::Token::kNumber: {
          v.kind_ = Kind::kNumber;
          std::string_view text = src_.substr(tok.start, tok.end - tok.start);
          if (!detail::NumberToDouble(text, v.number_)) v.number_ = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
          break;
        }
        case detail::Token::kTrue:
        case detail::Token::kFalse:
          v.kind_ = Kind::kBool;
          v.bool_ = tok.kind == detail::Token::kTrue;
          break;
        case detail::Token::kNull:
          break;
      }
      v.raw_data_ = src_.data() + start;
      v.raw_size_ = static_cast<uint32_t>(tok.end - start);
      if (stack_.empty()) {
        if (end) *end = lexer.pos();
        return v;
      }
      Frame& parent = stack_.back();
      if (parent.object) {
        parent.container.object_.emplace_back(std::move(parent.key), std::move(v));
      } else {
        parent.container.array_.push_back(std::move(v));
      }
    }
  }

 private:
  struct Frame {
    bool object;
    size_t start;     // offset of the opening bracket
    Value container;  // sized for all its children, filled as they come
    std::string key;  // the member name waiting for its value
  };

  // The first pass: the children of each container, in the order the
  // containers open. It meets any syntax error first, as the second would.
  Error Count() {
    detail::Lexer lexer(src_);
    detail::TokenInfo tok;
    std::vector<size_t> open;  // indexes into counts_
    for (;;) {
      if (Error err = lexer.Next(tok)) return err;
      switch (tok.kind) {
        case detail::Token::kKey:
          continue;
        case detail::Token::kEndObject:
        case detail::Token::kEndArray:
          open.pop_back();
          break;
        case detail::Token::kBeginObject:
        case detail::Token::kBeginArray:
          if (!open.empty()) ++counts_[open.back()];
          open.push_back(counts_.size());
          counts_.push_back(0);
          continue;
        default:
          if (!open.empty()) ++counts_[open.back()];
          break;
      }
      if (open.empty()) return {};
    }
  }

  void DecodeString(const detail::TokenInfo& tok, std::string& out) {
    detail::DecodeStringBody(src_.substr(tok.start + 1, tok.end - tok.start - 2), tok.escaped,
                             tok.non_ascii, out);
  }

  std::string_view src_;
  std::vector<Frame> stack_;
  std::vector<uint32_t> counts_;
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
