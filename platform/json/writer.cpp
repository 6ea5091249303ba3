/*
 * Produces JSON text from Writer calls, from Value trees and from JSON that is already text. A
 * stack of open containers decides when a comma, a line break or a misuse error is due, and values
 * pass through BeforeValue before their bytes are appended. Encode turns a tree into such calls,
 * while Raw, Compact and Indent send lexer tokens through Relayout, which keeps member order,
 * duplicates and literals. The first error stays in the writer and later calls may go on, so
 * error() has to be checked before the output is used.
 */
#include "platform/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/json/lexer.h"

namespace orvak::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go into a string as they are.
struct SafeBytes {
  bool plain[128] = {};
  bool html[128] = {};
  constexpr SafeBytes() {
    // Control bytes below 0x20 keep their initial false and get escaped; 0x7f is inside the range
    // and goes out as it is.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = html[c] = c != '"' && c != '\\';
    html[static_cast<int>('<')] = html[static_cast<int>('>')] = html[static_cast<int>('&')] = false;
  }
};
constexpr SafeBytes kSafe;

Error Misuse(std::string_view what) {
  return Error::New(fmt::format("json: writer: {}", what), &kUnsupportedValue);
}

// Clearing the lowest bit maps A9 to A8, so one comparison covers both characters. With fewer than
// two bytes after i the answer is false.
bool IsLineSeparator(std::string_view s, size_t i) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & ~1) == 0xa8;
}

// Lays out the shortest digits `sci` (as std::to_chars writes them in
// scientific form) in plain decimal.
std::string FixedFromScientific(std::string_view sci) {
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus sign, so `e+` is skipped as two characters
  // and `e-` as one.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= 0) {
    // 1.5e+03 has digits 15 and exp 3: n is 2, so 3 + 1 - 2 = 2 zeros follow, giving 1500.
    if (n <= exp + 1) {
      out += digits;
      out.append(exp + 1 - n, '0');
    } else {
      // 1.2345e+02 has digits 12345 and exp 2: the point goes after three digits, giving 123.45.
      out.append(digits, 0, exp + 1);
      out += '.';
      out.append(digits, exp + 1);
    }
  } else {
    out += "0.";
    // 1.5e-03 needs 3 - 1 = 2 zeros after the point, giving 0.0015.
    out.append(-exp - 1, '0');
    out += digits;
  }
  return out;
}

// F matters because std::to_chars without a precision gives the fewest digits that read back as
// the same F. Widening a float first would turn 0.1f into 0.10000000149011612.
template <class F>
std::string FormatFloating(F d, F lo, F hi) {
  if (!std::isfinite(d)) return {};
  // Zero lies below lo and would otherwise come out in exponent form.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  const F a = std::fabs(d);
  if (a >= lo && a < hi) return FixedFromScientific(sci);
  std::string out(sci);
  // A one-digit negative exponent is written without its leading zero.
  const size_t n = out.size();
  // std::to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7 and 1e-10 stays.
  // Positive exponents need no such step, as they start at 21 here.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

}  // namespace

std::string FormatDouble(double d) { return FormatFloating<double>(d, 1e-6, 1e21); }
std::string FormatFloat(float f) { return FormatFloating<float>(f, 1e-6f, 1e21f); }

// indenting_ reads the member options_, not the moved-from parameter, which relies on options_
// being declared first.
Writer::Writer(WriteOptions options) : options_(std::move(options)), indenting_(!options_.indent.empty()) {}

void Writer::SetError(Error err) {
  if (error_.ok()) error_ = std::move(err);
}

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_ += options_.prefix;
  const std::string& indent = options_.indent;
  if (indent.size() == 1) {
    out_.append(depth, indent[0]);
  } else if (!indent.empty()) {
    out_.reserve(out_.size() + depth * indent.size());
    for (size_t k = 0; k < depth; ++k) out_ += indent;
  }
}

// Writes whatever separator is due before a value. On false an error is recorded, nothing is
// written and the caller must stop. Inside an object Key has already placed the comma and line
// break, so just the pending key is used up here.
bool Writer::BeforeValue() {
  if (stack_.empty()) {
    if (wrote_top_) {
      SetError(Misuse("more than one top-level value"));
      return false;
    }
    wrote_top_ = true;
    return true;
  }
  Level& l = stack_.back();
  if (l.object) {
    if (!l.after_key) {
      SetError(Misuse("object member without a key"));
      return false;
    }
    l.after_key = false;
    return true;
  }
  if (!l.empty) out_ += ',';
  if (indenting_) Newline(stack_.size());
  l.empty = false;
  return true;
}

void Writer::BeginObject() {
  if (!BeforeValue()) return;
  out_ += '{';
  // Pushed after BeforeValue, which has to update the parent's level and not the new one.
  stack_.push_back({.object = true});
}

void Writer::BeginArray() {
  if (!BeforeValue()) return;
  out_ += '[';
  stack_.push_back({.object = false});
}

// A key still waiting for its value also blocks closing. On misuse no bracket is written and the
// level stays open.
void Writer::Close(bool object) {
  if (stack_.empty() || stack_.back().object != object || stack_.back().after_key) {
    SetError(Misuse(object ? "EndObject without an open object" : "EndArray without an open array"));
    return;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // The level is popped first, so the bracket lines up with the line that opened the container. An
  // empty container stays on one line as {} or [].
  if (!empty && indenting_) Newline(stack_.size());
  out_ += object ? '}' : ']';
}

void Writer::EndObject() { Close(true); }
void Writer::EndArray() { Close(false); }

void Writer::Key(std::string_view name) {
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
    SetError(Misuse("Key outside an object or twice in a row"));
    return;
  }
  Level& l = stack_.back();
  if (!l.empty) out_ += ',';
  if (indenting_) Newline(stack_.size());
  l.empty = false;
  l.after_key = true;
  AppendQuoted(name);
  out_ += indenting_ ? ": " : ":";
}

// Bytes that need no change are copied in runs: start marks the first byte not yet written, and
// flush copies from there up to i. For ab, newline, c, the newline flushes ab and the final flush
// writes c.
void Writer::AppendQuoted(std::string_view s) {
  const bool* safe = options_.escape_html ? kSafe.html : kSafe.plain;
  out_.reserve(out_.size() + s.size() + 2);
  out_ += '"';
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  auto flush = [&] { out_.append(s.data() + start, i - start); };
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (safe[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    detail::Rune r = detail::DecodeRune(s.substr(i));
    if (r.rune < 0) {
      flush();
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
    // Escaped whatever escape_html says; both characters are three bytes long in UTF-8.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush();
      out_ += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += r.size;
  }
  flush();
  out_ += '"';
}

// A string token copied as it stands, except for the HTML escapes.
void Writer::AppendRawString(std::string_view quoted) {
  // The token already has its quotes and escapes, so quoting it again would double the
  // backslashes. Without HTML escaping even U+2028 and U+2029 pass through, unlike in
  // AppendQuoted.
  if (!options_.escape_html) {
    out_ += quoted;
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '<' || c == '>' || c == '&') {
      out_.append(quoted.data() + start, i - start);
      out_ += "\\u00";
      out_ += kHex[static_cast<unsigned char>(c) >> 4];
      out_ += kHex[c & 0xf];
      start = i + 1;
    } else if (IsLineSeparator(quoted, i)) {
      out_.append(quoted.data() + start, i - start);
      out_ += static_cast<unsigned char>(quoted[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own increment this steps over all three bytes.
      i += 2;
      start = i + 1;
    }
  }
  out_.append(quoted.data() + start, quoted.size() - start);
}

void Writer::String(std::string_view s) {
  if (!BeforeValue()) return;
  AppendQuoted(s);
}

void Writer::Bool(bool b) {
  if (!BeforeValue()) return;
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  if (!BeforeValue()) return;
  out_ += "null";
}

void Writer::Int(int64_t i) {
  if (!BeforeValue()) return;
  // Large enough for any 64-bit integer: the longest, -9223372036854775808, has 20 characters, so
  // the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t u) {
  if (!BeforeValue()) return;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

namespace {
Error Unsupported(double d) {
  return Error::New(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"),
                    &kUnsupportedValue);
}
}  // namespace

void Writer::Double(double d) {
  if (!std::isfinite(d)) {
    SetError(Unsupported(d));
    // Null fills the value's place, so a pending key is used up and the calls that follow do not
    // report a misuse of their own.
    Null();
    return;
  }
  NumberLiteral(FormatDouble(d));
}

void Writer::Float(float f) {
  if (!std::isfinite(f)) {
    SetError(Unsupported(f));
    Null();
    return;
  }
  NumberLiteral(FormatFloat(f));
}

void Writer::NumberLiteral(std::string_view text) {
  if (!BeforeValue()) return;
  out_ += text;
}

// Replays the tokens as writer calls, so the text takes on the current depth and its own
// whitespace drops out. On an error the part already written remains: Raw rolls it back, while
// Compact and Indent throw their writer away.
Error Writer::Relayout(std::string_view json) {
  detail::Lexer lexer(json);
  detail::TokenInfo tok;
  while (!lexer.done()) {
    if (auto err = lexer.Next(tok)) return err;
    std::string_view text = json.substr(tok.start, tok.end - tok.start);
    switch (tok.kind) {
      case detail::Token::kBeginObject: BeginObject(); break;
      case detail::Token::kEndObject: EndObject(); break;
      case detail::Token::kBeginArray: BeginArray(); break;
      case detail::Token::kEndArray: EndArray(); break;
      case detail::Token::kKey: {
        // Does the bookkeeping of Key by hand, because the token is already quoted and Key would
        // escape it a second time. Needs an open level on the stack.
        Level& l = stack_.back();
        if (!l.empty) out_ += ',';
        if (indenting_) Newline(stack_.size());
        l.empty = false;
        l.after_key = true;
        AppendRawString(text);
        out_ += indenting_ ? ": " : ":";
        break;
      }
      case detail::Token::kString:
        if (BeforeValue()) AppendRawString(text);
        break;
      case detail::Token::kNumber: NumberLiteral(text); break;
      case detail::Token::kTrue: Bool(true); break;
      case detail::Token::kFalse: Bool(false); break;
      case detail::Token::kNull: Null(); break;
    }
  }
  size_t end = lexer.pos();
  while (end < json.size() && detail::IsSpace(static_cast<unsigned char>(json[end]))) ++end;
  if (end < json.size()) {
    // The offset counts from one: in `{} x` the x has index 3 and is reported as 4.
    return detail::SyntaxErrorAt(static_cast<unsigned char>(json[end]), end + 1, "after top-level value");
  }
  return {};
}

void Writer::Raw(std::string_view json) {
  // Check the position first, so that a failed value can be rolled back to
  // exactly where it started.
  if (stack_.empty() ? wrote_top_ : stack_.back().object && !stack_.back().after_key) {
    BeforeValue();  // records the misuse
    return;
  }
  const size_t size = out_.size();
  const size_t depth = stack_.size();
  // The level itself is saved, not just the depth, because Relayout changes its empty and
  // after_key flags.
  const Level top = depth ? stack_.back() : Level{};
  const bool wrote_top = wrote_top_;
  Error err = Relayout(json);
  if (err.ok()) return;
  out_.resize(size);
  stack_.resize(depth);
  if (depth) stack_.back() = top;
  wrote_top_ = wrote_top;
  SetError(Error::Wrap(err, fmt::format("json: invalid raw JSON: {}", err.message()), err.kind()));
  // With the level restored, null takes the failed value's place: after `[1`, the raw text `[2` is
  // undone and the output becomes `[1,null`.
  Null();
}

void Encode(Writer& w, const Value& root) {
  // An explicit stack instead of recursion: values may nest thousands deep.
  struct Frame {
    const Value* v;
    size_t next = 0;
    std::vector<const Value::Member*> members;  // objects: sorted, duplicates dropped
  };
  std::vector<Frame> stack;
  // Writes a scalar at once. For a container it writes the opening bracket and pushes a frame,
  // leaving the children to the loop below.
  auto visit = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kNull: w.Null(); return;
      case Kind::kBool: w.Bool(v.AsBool()); return;
      case Kind::kNumber:
        // Not the source literal: 1, 1.0 and 1e0 are one number and are
        // written alike.
        switch (v.rep_) {
          // Integers are written from their own fields, since a double holds whole numbers exactly
          // only up to 2^53.
          case Value::NumberRep::kInt: w.Int(v.int_); return;
          case Value::NumberRep::kUint: w.Uint(v.uint_); return;
          case Value::NumberRep::kDouble: w.Double(v.number_); return;
        }
        return;
      case Kind::kString: w.String(v.AsString()); return;
      case Kind::kArray:
        w.BeginArray();
        stack.push_back({&v, 0, {}});
        return;
      case Kind::kObject: {
        w.BeginObject();
        Frame f{&v, 0, {}};
        f.members.reserve(v.object().size());
        for (const Value::Member& m : v.object()) f.members.push_back(&m);
        // Sorts pointers, so the tree stays as it is. The sort must be stable, or the last of
        // several equal names could no longer be told from the others.
        std::stable_sort(f.members.begin(), f.members.end(),
                         [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
        // Of equal names only the last in source order counts.
        auto last = std::unique(f.members.rbegin(), f.members.rend(),
                                [](const Value::Member* a, const Value::Member* b) { return a->first == b->first; });
        // Running std::unique backwards keeps the last of each group and gathers the kept pointers
        // at the back, so the front is erased: a1, a2, b becomes a2, b.
        f.members.erase(f.members.begin(), last.base());
        stack.push_back(std::move(f));
        return;
      }
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->is_array()) {
      if (f.next == f.v->array().size()) {
        w.EndArray();
        stack.pop_back();
      } else {
        // next advances before visit runs, because visit may push a frame and move the stack's
        // storage, which leaves f dangling.
        visit(f.v->array()[f.next++]);
      }
    } else if (f.next == f.members.size()) {
      w.EndObject();
      stack.pop_back();
    } else {
      const Value::Member* m = f.members[f.next++];
      w.Key(m->first);
      visit(m->second);
    }
  }
}

std::string Encode(const Value& v, const WriteOptions& options) {
  Writer w(options);
  Encode(w, v);
  return w.Take();
}

Error Compact(std::string_view src, std::string& out, bool escape_html) {
  WriteOptions options;
  options.escape_html = escape_html;
  Writer w(std::move(options));
  w.out().reserve(src.size());
  if (auto err = w.Relayout(src)) return err;
  // Appending after success is what leaves out untouched on an error.
  out += w.out();
  return {};
}

Error Indent(std::string_view src, std::string& out, std::string_view prefix, std::string_view indent) {
  WriteOptions options;
  options.escape_html = false;
  options.prefix = prefix;
  options.indent = indent;
  Writer w(std::move(options));
  w.indenting_ = true;  // new lines even with an empty indent
  if (auto err = w.Relayout(src)) return err;
  out += w.out();
  return {};
}

// With escape_html off, invalid UTF-8, U+2028 and U+2029 are still escaped.
std::string Quote(std::string_view s, bool escape_html) {
  WriteOptions options;
  options.escape_html = escape_html;
  Writer w(std::move(options));
  w.String(s);
  return w.Take();
}

}  // namespace orvak::json
