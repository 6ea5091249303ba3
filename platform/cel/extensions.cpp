// Extension libraries: strings, bindings, lists and math.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/cel/env.h"
#include "platform/cel/stdlib_util.h"

namespace orvak::cel {

namespace {

using Args = std::span<const Value>;

// Gathers one library's overloads by function name and hands them to the environment in one go.
// The overloads of one name must share a FunctionDecl, so both indexOf variants end up as two
// entries under "indexOf". Nothing reaches `env` until Done() runs, so each library that uses Lib
// ends with it.
struct Lib {
  Env& env;
  std::map<std::string, FunctionDecl> fns;
  // Adds a global overload, called as fn(args). The variadic flag is set on the finished overload
  // because GlobalOverload takes no such parameter.
  void G(const std::string& fn, std::string id, std::vector<TypePtr> p, TypePtr r, FunctionImpl impl, bool variadic = false) {
    fns[fn].name = fn;
    auto o = GlobalOverload(std::move(id), std::move(p), std::move(r), std::move(impl));
    o.variadic = variadic;
    fns[fn].overloads.push_back(std::move(o));
  }
  // Adds a member overload, called as x.fn(args). The receiver's type is p[0] and its value
  // arrives as a[0] in the implementation.
  void M(const std::string& fn, std::string id, std::vector<TypePtr> p, TypePtr r, FunctionImpl impl) {
    fns[fn].name = fn;
    fns[fn].overloads.push_back(MemberOverload(std::move(id), std::move(p), std::move(r), std::move(impl)));
  }
  // Call once, last: the declarations are moved out of `fns`. The first error stops the loop, and
  // functions added before it are not taken back here.
  orvak::Error Done() {
    for (auto& [n, f] : fns) {
      if (orvak::Error err = env.AddFunction(std::move(f))) return err;
    }
    return {};
  }
};

// The shared out-of-range error; `i` is the index as the caller gave it, counted in code points.
Value IndexError(int64_t i) { return Value::Error(fmt::format("index out of range: {}", i)); }

// Changes A to Z only. Every byte of a multi-byte UTF-8 sequence lies outside the ASCII range, so
// working byte by byte leaves other letters as they were.
std::string Lower(std::string s) {
  for (char& c : s) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Both strings are decoded first, so `from` and the result count code points, not bytes: "l" in
// "héllo" is at 2, though its byte offset is 3. A missing `sub` gives -1, while a `from` outside
// 0..n is an error.
Value IndexOf(const std::string& s, const std::string& sub, int64_t from, bool last) {
  std::u32string a = DecodeUtf8(s), b = DecodeUtf8(sub);
  int64_t n = static_cast<int64_t>(a.size());
  // `from` may equal the length: an empty `sub` is still found there, and anything longer gives
  // -1.
  if (from < 0 || from > n) return IndexError(from);
  if (!last) {
    size_t p = a.find(b, static_cast<size_t>(from));
    return Value::Int(p == std::u32string::npos ? -1 : static_cast<int64_t>(p));
  }
  // rfind takes the highest start at or before `from`. For "ab" in "abab", from 1 gives 0 and from
  // 2 gives 2.
  size_t p = a.rfind(b, static_cast<size_t>(from));
  return Value::Int(p == std::u32string::npos ? -1 : static_cast<int64_t>(p));
}

// Replaces at most `n` matches from the left; a negative `n` means no limit and zero returns the
// text unchanged.
Value Replace(const std::string& s, const std::string& from, const std::string& to, int64_t n) {
  if (n == 0) return Value::String(s);
  std::string out;
  size_t pos = 0;
  int64_t done = 0;
  if (from.empty()) {
    // Between every code point, as the text libraries do.
    std::u32string cps = DecodeUtf8(s);
    // The loop runs one step past the last code point so that `to` can also go at the end. "ab"
    // with "-" gives "-a-b-", and with n = 2 it gives "-a-b".
    for (size_t i = 0; i <= cps.size(); i++) {
      if (n < 0 || done < n) { out += to; done++; }
      if (i < cps.size()) out += EncodeUtf8(cps.substr(i, 1));
    }
    return Value::String(out);
  }
  // Continues after each match in the source, so inserted text is not searched again and matches
  // don't overlap: "aaa" with "aa" to "b" gives "ba".
  while (n < 0 || done < n) {
    size_t p = s.find(from, pos);
    if (p == std::string::npos) break;
    out += s.substr(pos, p - pos) + to;
    pos = p + from.size();
    done++;
  }
  // The tail after the last match, or the whole text when nothing matched.
  out += s.substr(pos);
  return Value::String(out);
}

// `n` limits the number of parts, with the last part keeping the unsplit rest; a negative `n`
// means no limit and zero gives an empty list. "a,b,c" with n = 2 gives "a" and "b,c".
Value Split(const std::string& s, const std::string& sep, int64_t n) {
  ValueList out;
  if (n == 0) return Value::List({});
  // An empty separator splits into code points. It needs its own branch because find() would match
  // the empty string at `pos` each time and the loop below would not advance. Empty text gives an
  // empty list here, but a list with one empty string below.
  if (sep.empty()) {
    std::u32string cps = DecodeUtf8(s);
    for (size_t i = 0; i < cps.size(); i++) {
      // One part is left to fill, so it takes everything that remains: "abc" with n = 2 gives "a"
      // and "bc".
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
        out.push_back(Value::String(EncodeUtf8(cps.substr(i))));
        return Value::List(std::move(out));
      }
      out.push_back(Value::String(EncodeUtf8(cps.substr(i, 1))));
    }
    return Value::List(std::move(out));
  }
  size_t pos = 0;
  for (;;) {
    if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
    size_t p = s.find(sep, pos);
    if (p == std::string::npos) break;
    out.push_back(Value::String(s.substr(pos, p - pos)));
    pos = p + sep.size();
  }
  // Runs after either break, so text that ends in the separator yields a final empty string: "a,"
  // gives "a" and "".
  out.push_back(Value::String(s.substr(pos)));
  return Value::List(std::move(out));
}

// The code points with the Unicode White_Space property, used by trim. Zero-width space (U+200B)
// lies just past the 0x2000 to 0x200A range and does not count.
bool IsSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Checks each element at run time and gives up on the first that is not a string, dropping the
// text built so far. An empty list gives an empty string.
Value Join(const ValueList& l, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < l.size(); i++) {
    if (l[i].kind() != Value::kString) return Value::Error("join: list elements must be strings");
    if (i) out += sep;
    out += l[i].AsString();
  }
  return Value::String(out);
}

std::string QuoteString(const std::string& s) {
  std::string out = "\"";
  for (char32_t c : DecodeUtf8(s)) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += EncodeUtf8(std::u32string(1, c));
    }
  }
  return out + "\"";
}

// The text form %s gives a value.
std::string FormatString(const Value& v) {
  // Lists and maps recurse into this function, so strings inside them come out without quotes:
  // ["a", 1] prints as [a, 1]. Bytes are copied raw, and kinds without a case fall back to their
  // debug text.
  switch (v.kind()) {
    case Value::kString: return v.AsString();
    case Value::kBytes: return v.AsBytes();
    case Value::kInt: return std::to_string(v.AsInt());
    case Value::kUint: return std::to_string(v.AsUint());
    case Value::kDouble: return FormatDouble(v.AsDouble());
    case Value::kBool: return v.AsBool() ? "true" : "false";
    case Value::kNull: return "null";
    case Value::kTimestamp: return FormatTimestamp(v.AsTimestamp());
    case Value::kDuration: return FormatDuration(v.AsDuration());
    case Value::kType: return v.AsType();
    case Value::kList: {
      std::string s = "[";
      for (size_t i = 0; i < v.AsList().size(); i++) s += (i ? ", " : "") + FormatString(v.AsList()[i]);
      return s + "]";
    }
    case Value::kMap: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, x] : v.AsMap().entries) {
        s += (first ? "" : ", ") + FormatString(k) + ": " + FormatString(x);
        first = false;
      }
      return s + "}";
    }
    default: return v.DebugString();
  }
}

// Walks the format once and takes arguments in order through `next`. Scanning bytes is enough,
// since '%' never occurs inside a multi-byte UTF-8 sequence. Any error drops the partial output
// and becomes the result.
Value Format(const std::string& f, const ValueList& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    // Steps onto the character after '%'; a '%' at the very end has none.
    if (++i >= f.size()) return Value::Error("format: unterminated format directive");
    // "%%" is a literal percent sign and must be handled before an argument is taken.
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    // -1 means no precision was given, which later becomes 6 digits. A lone dot sets 0, so "%.f"
    // prints no decimals. A precision is accepted before any clause, but only 'f' and 'e' use it.
    int precision = -1;
    if (f[i] == '.') {
      precision = 0;
      while (++i < f.size() && f[i] >= '0' && f[i] <= '9') precision = precision * 10 + (f[i] - '0');
      if (i >= f.size()) return Value::Error("format: unterminated format directive");
    }
    // The argument is taken before the clause is looked at, so a missing argument is reported
    // ahead of an unknown clause letter.
    if (next >= args.size()) return Value::Error(fmt::format("index {} out of range", next));
    const Value& a = args[next++];
    switch (f[i]) {
      case 's': out += FormatString(a); break;
      case 'd':
        if (a.kind() == Value::kInt) out += std::to_string(a.AsInt());
        else if (a.kind() == Value::kUint) out += std::to_string(a.AsUint());
        else return Value::Error(fmt::format("error during formatting: decimal clause can only be used on integers, was given {}", a.TypeName()));
        break;
      // Integers are accepted too and widened to double, so "%.2f" with 3 gives "3.00".
      case 'f': case 'e': {
        double d;
        if (a.kind() == Value::kDouble) d = a.AsDouble();
        else if (a.kind() == Value::kInt) d = static_cast<double>(a.AsInt());
        else if (a.kind() == Value::kUint) d = static_cast<double>(a.AsUint());
        else return Value::Error(fmt::format("error during formatting: fixed-point clause can only be used on doubles, was given {}", a.TypeName()));
        // Infinity and NaN have no digits to round, so they use the same text as %s and ignore the
        // precision.
        if (std::isnan(d) || std::isinf(d)) out += FormatDouble(d);
        else out += f[i] == 'f' ? fmt::format("{:.{}f}", d, precision < 0 ? 6 : precision)
                                : fmt::format("{:.{}e}", d, precision < 0 ? 6 : precision);
        break;
      }
      case 'x': case 'X': case 'o': case 'b': {
        std::string s;
        char c = f[i];
        if (a.kind() == Value::kInt || a.kind() == Value::kUint) {
          bool neg = a.kind() == Value::kInt && a.AsInt() < 0;
          // The magnitude is computed in unsigned arithmetic because negating INT64_MIN as a
          // signed value would overflow. The sign is put back as text: -255 with %x becomes 255,
          // then "ff", then "-ff".
          uint64_t u = a.kind() == Value::kUint ? a.AsUint() : neg ? -static_cast<uint64_t>(a.AsInt()) : a.AsInt();
          s = c == 'x' ? fmt::format("{:x}", u) : c == 'X' ? fmt::format("{:X}", u) : c == 'o' ? fmt::format("{:o}", u) : fmt::format("{:b}", u);
          if (neg) s = "-" + s;
        } else if ((c == 'x' || c == 'X') && (a.kind() == Value::kString || a.kind() == Value::kBytes)) {
          const std::string& b = a.kind() == Value::kString ? a.AsString() : a.AsBytes();
          // Two digits per byte, zero-padded, so the length is twice the byte count: "hi" gives
          // "6869". Strings are taken as their UTF-8 bytes.
          for (unsigned char ch : b) s += c == 'x' ? fmt::format("{:02x}", ch) : fmt::format("{:02X}", ch);
        } else if (c == 'b' && a.kind() == Value::kBool) {
          s = a.AsBool() ? "1" : "0";
        } else {
          return Value::Error(fmt::format("error during formatting: only integers can be formatted with %{}, was given {}", c, a.TypeName()));
        }
        out += s;
        break;
      }
      default: return Value::Error(fmt::format("could not parse formatting clause: unrecognized formatting clause \"{}\"", f[i]));
    }
  }
  // Leftover arguments are an error, so the number of clauses other than "%%" must equal the
  // length of the list.
  if (next < args.size()) return Value::Error("too many arguments supplied to string.format");
  return Value::String(out);
}

// Opens nested lists up to `depth` levels and appends to `out` in order. With depth 1, [[1], [2,
// [3]]] becomes [1, 2, [3]]; with depth 0 the elements are copied as they are.
void Flatten(const ValueList& in, int64_t depth, ValueList& out) {
  for (const auto& v : in) {
    if (v.kind() == Value::kList && depth > 0) Flatten(v.AsList(), depth - 1, out);
    else out.push_back(v);
  }
}

bool IsNum(const Value& v) { return v.kind() == Value::kInt || v.kind() == Value::kUint || v.kind() == Value::kDouble; }

// Serves both math.greatest and math.least. `fn` is used only in the error texts.
Value Extremum(Args a, bool greatest, const char* fn) {
  ValueList list;
  std::span<const Value> items = a;
  // A single list argument is opened and its elements compared; otherwise the arguments themselves
  // are the candidates. `items` is a view and `best` points into it, so nothing is copied until
  // the return.
  if (a.size() == 1 && a[0].kind() == Value::kList) items = a[0].AsList();
  if (items.empty()) return Value::Error(fmt::format("{}(list) argument must not be empty", fn));
  const Value* best = nullptr;
  for (const auto& v : items) {
    // The list and variadic overloads are declared with dyn, so the element kinds can be checked
    // only here.
    if (!IsNum(v)) return Value::Error(fmt::format("{}(list) argument must be numeric", fn));
    if (!best) {
      best = &v;
      continue;
    }
    Value c = Compare(v, *best);
    if (c.IsError()) return c;
    // Only a strict win replaces `best`, so among equal values the earliest is returned, with its
    // own numeric kind.
    if ((greatest && c.AsInt() == 1) || (!greatest && c.AsInt() == -1)) best = &v;
  }
  return *best;
}

// Orders `items` by `keys` (one per item, all of one ordered type), stably.
Value SortByKeys(const ValueList& items, const ValueList& keys) {
  if (items.size() != keys.size()) return Value::Error("sortBy: one key per element is needed");
  // The comparator below cannot report an error, so the keys are checked against the first one
  // beforehand. The kind test also rejects keys of different numeric kinds, even where Compare
  // accepts them. A list of one has nothing to check.
  for (size_t i = 1; i < keys.size(); i++) {
    Value c = Compare(keys[0], keys[i]);
    if (c.IsError() || (keys[0].kind() != keys[i].kind())) return Value::Error("list elements must have the same type");
  }
  // Sorts positions instead of items, so that items and keys stay paired. Items c, a, b with keys
  // 2, 1, 1 give the order 1, 2, 0 and so a, b, c; a and b keep their input order because the sort
  // is stable.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    Value c = Compare(keys[x], keys[y]);
    return !c.IsError() && c.AsInt() == -1;
  });
  ValueList out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(items[i]);
  return Value::List(std::move(out));
}

}  // namespace

// Returns an option that does its work only when it is applied to an Env. Positions and lengths in
// these functions count code points, so each one that takes an index decodes the string first.
EnvOption StringsLibrary() {
  return [](Env& env) -> orvak::Error {
    Lib l{env, {}};
    auto S = StringType(), I = IntType(), B = BoolType();
    (void)B;
    l.M("charAt", "string_char_at_int", {S, I}, S, [](Args a) {
      std::u32string s = DecodeUtf8(a[0].AsString());
      int64_t i = a[1].AsInt();
      // An index equal to the length is allowed and gives an empty string; only an index beyond it
      // is an error.
      if (i < 0 || i > static_cast<int64_t>(s.size())) return IndexError(i);
      return Value::String(i == static_cast<int64_t>(s.size()) ? "" : EncodeUtf8(s.substr(i, 1)));
    });
    l.M("indexOf", "string_index_of_string", {S, S}, I, [](Args a) { return IndexOf(a[0].AsString(), a[1].AsString(), 0, false); });
    l.M("indexOf", "string_index_of_string_int", {S, S, I}, I,
        [](Args a) { return IndexOf(a[0].AsString(), a[1].AsString(), a[2].AsInt(), false); });
    // Starts from the length in code points, the highest position IndexOf accepts, so the whole
    // string is searched.
    l.M("lastIndexOf", "string_last_index_of_string", {S, S}, I, [](Args a) {
      return IndexOf(a[0].AsString(), a[1].AsString(), static_cast<int64_t>(DecodeUtf8(a[0].AsString()).size()), true);
    });
    l.M("lastIndexOf", "string_last_index_of_string_int", {S, S, I}, I,
        [](Args a) { return IndexOf(a[0].AsString(), a[1].AsString(), a[2].AsInt(), true); });
    l.M("lowerAscii", "string_lower_ascii", {S}, S, [](Args a) { return Value::String(Lower(a[0].AsString())); });
    l.M("upperAscii", "string_upper_ascii", {S}, S, [](Args a) { return Value::String(Upper(a[0].AsString())); });
    l.M("replace", "string_replace_string_string", {S, S, S}, S,
        [](Args a) { return Replace(a[0].AsString(), a[1].AsString(), a[2].AsString(), -1); });
    l.M("replace", "string_replace_string_string_int", {S, S, S, I}, S,
        [](Args a) { return Replace(a[0].AsString(), a[1].AsString(), a[2].AsString(), a[3].AsInt()); });
    l.M("split", "string_split_string", {S, S}, ListType(S), [](Args a) { return Split(a[0].AsString(), a[1].AsString(), -1); });
    l.M("split", "string_split_string_int", {S, S, I}, ListType(S),
        [](Args a) { return Split(a[0].AsString(), a[1].AsString(), a[2].AsInt()); });
    l.M("substring", "string_substring_int", {S, I}, S, [](Args a) {
      std::u32string s = DecodeUtf8(a[0].AsString());
      int64_t i = a[1].AsInt();
      if (i < 0 || i > static_cast<int64_t>(s.size())) return IndexError(i);
      return Value::String(EncodeUtf8(s.substr(i)));
    });
    l.M("substring", "string_substring_int_int", {S, I, I}, S, [](Args a) {
      std::u32string s = DecodeUtf8(a[0].AsString());
      int64_t i = a[1].AsInt(), j = a[2].AsInt();
      int64_t n = static_cast<int64_t>(s.size());
      // Each bound is checked on its own first, so the error names the bad index; the order of the
      // two is checked last. The end is exclusive: "hello" from 1 to 3 gives "el".
      if (i < 0 || i > n) return IndexError(i);
      if (j < 0 || j > n) return IndexError(j);
      if (i > j) return Value::Error(fmt::format("invalid substring range. start: {}, end: {}", i, j));
      return Value::String(EncodeUtf8(s.substr(i, j - i)));
    });
    l.M("trim", "string_trim", {S}, S, [](Args a) {
      std::u32string s = DecodeUtf8(a[0].AsString());
      // The kept range is [b, e). The second loop stops at `b`, so text of spaces only ends with b
      // == e and gives an empty string.
      size_t b = 0, e = s.size();
      while (b < e && IsSpace(s[b])) b++;
      while (e > b && IsSpace(s[e - 1])) e--;
      return Value::String(EncodeUtf8(s.substr(b, e - b)));
    });
    // Reverses code points rather than bytes, which would break up multi-byte characters.
    l.M("reverse", "string_reverse", {S}, S, [](Args a) {
      std::u32string s = DecodeUtf8(a[0].AsString());
      std::reverse(s.begin(), s.end());
      return Value::String(EncodeUtf8(s));
    });
    l.M("join", "list_join", {ListType(S)}, S, [](Args a) { return Join(a[0].AsList(), ""); });
    l.M("join", "list_join_string", {ListType(S), S}, S, [](Args a) { return Join(a[0].AsList(), a[1].AsString()); });
    l.M("format", "string_format", {S, ListType(DynType())}, S, [](Args a) { return Format(a[0].AsString(), a[1].AsList()); });
    // A global function whose name contains a dot, so it is registered with G and takes the string
    // as its only argument.
    l.G("strings.quote", "strings_quote", {S}, S, [](Args a) { return Value::String(QuoteString(a[0].AsString())); });
    return l.Done();
  };
}

// Adds only a macro and no functions, so it needs no Lib. cel.bind(x, 2 + 3, x * x) makes x the
// accumulator with 2 + 3 as its initial value and x * x as the result, which gives 25 without
// repeating 2 + 3 at each use.
EnvOption BindingsLibrary() {
  return [](Env& env) -> orvak::Error {
    env.AddMacro(ReceiverMacro("bind", 3, [](MacroHelper& h, ExprPtr t, std::vector<ExprPtr>& a) -> std::expected<ExprPtr, MacroError> {
      // The macro is registered for any receiver, so it has to check for the identifier `cel`
      // itself. For another receiver it returns a null expression rather than an error.
      if (!t || t->kind != Expr::kIdent || t->name != "cel") return ExprPtr();
      if (a[0]->kind != Expr::kIdent) return std::unexpected(MacroError{"cel.bind() variable names must be simple identifiers", a[0]});
      // A loop over nothing whose accumulator is the bound value.
      return h.NewComprehension("#unused", h.NewList({}), a[0]->name, a[1], h.NewConst(Value::Bool(false)),
                                h.NewIdent(a[0]->name), a[2]);
    }));
    return {};
  };
}

EnvOption ListsLibrary() {
  return [](Env& env) -> orvak::Error {
    Lib l{env, {}};
    auto I = IntType(), Dyn = DynType();
    // The shared type parameter ties the element type of the result to that of the input list.
    auto LA = ListType(ParamType("A"));
    l.M("slice", "list_slice", {LA, I, I}, LA, [](Args a) {
      const auto& v = a[0].AsList();
      int64_t i = a[1].AsInt(), j = a[2].AsInt();
      // Together the three checks ensure 0 <= i <= j <= size, which the iterator arithmetic below
      // depends on. The end is exclusive: [1, 2, 3, 4].slice(1, 3) gives [2, 3].
      if (i < 0 || j < 0) return Value::Error(fmt::format("cannot slice({}, {}), negative indexes not supported", i, j));
      if (i > j) return Value::Error(fmt::format("cannot slice({}, {}), start index must be less than or equal to end index", i, j));
      if (j > static_cast<int64_t>(v.size())) return Value::Error(fmt::format("cannot slice({}, {}), list is length {}", i, j, v.size()));
      return Value::List(ValueList(v.begin() + i, v.begin() + j));
    });
    // Without a level, one level of nesting is opened.
    l.M("flatten", "list_flatten", {ListType(Dyn)}, ListType(Dyn), [](Args a) {
      ValueList out;
      Flatten(a[0].AsList(), 1, out);
      return Value::List(std::move(out));
    });
    l.M("flatten", "list_flatten_int", {ListType(Dyn), I}, ListType(Dyn), [](Args a) {
      if (a[1].AsInt() < 0) return Value::Error("level must be non-negative");
      ValueList out;
      Flatten(a[0].AsList(), a[1].AsInt(), out);
      return Value::List(std::move(out));
    });
    // Keeps the first occurrence of each value, in input order. Every element is compared with all
    // those kept so far, so the cost grows with the square of the number of distinct values.
    l.M("distinct", "list_distinct", {LA}, LA, [](Args a) {
      ValueList out;
      for (const auto& v : a[0].AsList()) {
        bool seen = false;
        for (const auto& o : out) {
          Value e = Equals(v, o);
          // A comparison that gives an error instead of a bool counts as not equal, so the element
          // is kept.
          if (e.kind() == Value::kBool && e.AsBool()) seen = true;
        }
        if (!seen) out.push_back(v);
      }
      return Value::List(std::move(out));
    });
    l.M("reverse", "list_reverse", {LA}, LA, [](Args a) {
      ValueList out(a[0].AsList().rbegin(), a[0].AsList().rend());
      return Value::List(std::move(out));
    });
    // The list serves as its own keys, so its elements must be comparable and of one kind.
    l.M("sort", "list_sort", {LA}, LA, [](Args a) { return SortByKeys(a[0].AsList(), a[0].AsList()); });
    // The target of the sortBy macro below. The keys are declared as dyn, and SortByKeys checks
    // their kinds at run time.
    l.G("@sortByAssociatedKeys", "list_sort_by_associated_keys", {LA, ListType(Dyn)}, LA,
        [](Args a) { return SortByKeys(a[0].AsList(), a[1].AsList()); });
    // An empty list gives an empty optional rather than an error, as it also does for last.
    l.M("first", "list_first", {LA}, OptionalType(ParamType("A")), [](Args a) {
      const ValueList& v = a[0].AsList();
      return v.empty() ? Value::OptionalNone() : Value::OptionalOf(v.front());
    });
    l.M("last", "list_last", {LA}, OptionalType(ParamType("A")), [](Args a) {
      const ValueList& v = a[0].AsList();
      return v.empty() ? Value::OptionalNone() : Value::OptionalOf(v.back());
    });
    // list.sortBy(e, key): the list bound once, its keys computed by a map
    // over it, and the list sorted by them.
    env.AddMacro(ReceiverMacro("sortBy", 2, [](MacroHelper& h, ExprPtr t, std::vector<ExprPtr>& a) -> std::expected<ExprPtr, MacroError> {
      if (a[0]->kind != Expr::kIdent) return std::unexpected(MacroError{"sortBy(var, ...) variable name must be a simple identifier", a[0]});
      // CEL identifiers cannot start with '@', so these names cannot clash with variables used in
      // the key expression.
      constexpr const char* kInput = "@__sortBy_input__";
      constexpr const char* kKeys = "@__sortBy_keys__";
      // Appends one key per element to a list that starts empty. For [3, 1].sortBy(e, -e) the keys
      // are [-3, -1], so the order stays 3, 1.
      ExprPtr keys = h.NewComprehension(a[0]->name, h.NewIdent(kInput), kKeys, h.NewList({}), h.NewConst(Value::Bool(true)),
                                        h.NewCall("_+_", {h.NewIdent(kKeys), h.NewList({a[1]})}), h.NewIdent(kKeys));
      // The input name is read twice, as the range of the key loop and as the list to sort.
      // Binding it as the accumulator of an empty loop avoids placing `t` in the tree twice.
      return h.NewComprehension("#unused", h.NewList({}), kInput, t, h.NewConst(Value::Bool(false)), h.NewIdent(kInput),
                                h.NewCall("@sortByAssociatedKeys", {h.NewIdent(kInput), keys}));
    }));
    l.G("lists.range", "lists_range", {I}, ListType(I), [](Args a) {
      ValueList out;
      // Bounds the memory one call can take; exactly 1000000 is still accepted. Zero and negative
      // counts skip the loop and give an empty list.
      if (a[0].AsInt() > 1000000) return Value::Error("lists.range: too many elements");
      for (int64_t i = 0; i < a[0].AsInt(); i++) out.push_back(Value::Int(i));
      return Value::List(std::move(out));
    });
    return l.Done();
  };
}

EnvOption MathLibrary() {
  return [](Env& env) -> orvak::Error {
    Lib l{env, {}};
    auto I = IntType(), U = UintType(), D = DoubleType(), B = BoolType(), Dyn = DynType();
    // Both functions get the same five overloads and differ only in the flag passed to Extremum.
    for (const auto& [name, greatest] : {std::pair{"math.greatest", true}, std::pair{"math.least", false}}) {
      std::string fn = name;
      bool g = greatest;
      // Captures by value because the implementation is kept after this loop iteration ends; the
      // c_str() pointer comes from the closure's own copy of the name.
      auto impl = [g, fn](Args a) { return Extremum(a, g, fn.c_str()); };
      l.G(fn, fn + "_int", {I}, I, impl);
      l.G(fn, fn + "_uint", {U}, U, impl);
      l.G(fn, fn + "_double", {D}, D, impl);
      l.G(fn, fn + "_list", {ListType(Dyn)}, Dyn, impl);
      auto& last = l.fns[fn].overloads;
      (void)last;
      // The last parameter repeats at least once, so this overload needs two or more arguments. A
      // single argument goes to one of the overloads above.
      l.G(fn, fn + "_args", {Dyn, Dyn}, Dyn, impl, /*variadic=*/true);
    }
    // Registers a double-to-double function under the ID "<fn>_double". `f` is a plain function
    // pointer copied into the implementation, so the lambdas passed in must not capture anything.
    auto dbl = [&](const char* fn, double (*f)(double)) {
      l.G(fn, std::string(fn) + "_double", {D}, D, [f](Args a) { return Value::Double(f(a[0].AsDouble())); });
    };
    dbl("math.ceil", [](double x) { return std::ceil(x); });
    dbl("math.floor", [](double x) { return std::floor(x); });
    // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    dbl("math.round", [](double x) { return std::round(x); });
    dbl("math.trunc", [](double x) { return std::trunc(x); });
    dbl("math.sqrt", [](double x) { return std::sqrt(x); });
    // Integers are converted to double first, so values beyond 2^53 may be rounded before the root
    // is taken. A negative input gives NaN, not an error.
    l.G("math.sqrt", "math.sqrt_int", {I}, D, [](Args a) { return Value::Double(std::sqrt(static_cast<double>(a[0].AsInt()))); });
    l.G("math.sqrt", "math.sqrt_uint", {U}, D, [](Args a) { return Value::Double(std::sqrt(static_cast<double>(a[0].AsUint()))); });
    l.G("math.isInf", "math.isInf_double", {D}, B, [](Args a) { return Value::Bool(std::isinf(a[0].AsDouble())); });
    l.G("math.isNaN", "math.isNaN_double", {D}, B, [](Args a) { return Value::Bool(std::isnan(a[0].AsDouble())); });
    l.G("math.isFinite", "math.isFinite_double", {D}, B, [](Args a) { return Value::Bool(std::isfinite(a[0].AsDouble())); });
    l.G("math.abs", "math.abs_int", {I}, I, [](Args a) {
      // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
      if (a[0].AsInt() == INT64_MIN) return Value::Error("integer overflow");
      return Value::Int(a[0].AsInt() < 0 ? -a[0].AsInt() : a[0].AsInt());
    });
    l.G("math.abs", "math.abs_uint", {U}, U, [](Args a) { return a[0]; });
    l.G("math.abs", "math.abs_double", {D}, D, [](Args a) { return Value::Double(std::fabs(a[0].AsDouble())); });
    // The difference of the two comparisons is 1, 0 or -1; for -5 it is 0 - 1 = -1.
    l.G("math.sign", "math.sign_int", {I}, I, [](Args a) { return Value::Int((a[0].AsInt() > 0) - (a[0].AsInt() < 0)); });
    l.G("math.sign", "math.sign_uint", {U}, U, [](Args a) { return Value::Uint(a[0].AsUint() > 0); });
    l.G("math.sign", "math.sign_double", {D}, D, [](Args a) {
      double x = a[0].AsDouble();
      // NaN fails both comparisons and would come out as 0, so it is passed through instead.
      return Value::Double(std::isnan(x) ? x : (x > 0) - (x < 0));
    });
    // The bitwise functions take two ints or two uints; no overload is declared for a mixed pair.
    l.G("math.bitAnd", "math.bitAnd_int_int", {I, I}, I, [](Args a) { return Value::Int(a[0].AsInt() & a[1].AsInt()); });
    l.G("math.bitAnd", "math.bitAnd_uint_uint", {U, U}, U, [](Args a) { return Value::Uint(a[0].AsUint() & a[1].AsUint()); });
    l.G("math.bitOr", "math.bitOr_int_int", {I, I}, I, [](Args a) { return Value::Int(a[0].AsInt() | a[1].AsInt()); });
    l.G("math.bitOr", "math.bitOr_uint_uint", {U, U}, U, [](Args a) { return Value::Uint(a[0].AsUint() | a[1].AsUint()); });
    l.G("math.bitXor", "math.bitXor_int_int", {I, I}, I, [](Args a) { return Value::Int(a[0].AsInt() ^ a[1].AsInt()); });
    l.G("math.bitXor", "math.bitXor_uint_uint", {U, U}, U, [](Args a) { return Value::Uint(a[0].AsUint() ^ a[1].AsUint()); });
    // In two's complement this is -x - 1, so 5 gives -6; the uint overload flips all 64 bits
    // without a sign.
    l.G("math.bitNot", "math.bitNot_int", {I}, I, [](Args a) { return Value::Int(~a[0].AsInt()); });
    l.G("math.bitNot", "math.bitNot_uint", {U}, U, [](Args a) { return Value::Uint(~a[0].AsUint()); });
    l.G("math.bitShiftLeft", "math.bitShiftLeft_int_int", {I, I}, I, [](Args a) {
      if (a[1].AsInt() < 0) return Value::Error(fmt::format("math.bitShiftLeft() negative offset: {}", a[1].AsInt()));
      // C++ leaves a shift by 64 or more undefined for a 64-bit value, so the result with all bits
      // shifted out is returned directly.
      if (a[1].AsInt() > 63) return Value::Int(0);
      // Shifts as unsigned so that bits may move into and past the sign bit: 1 shifted by 63 gives
      // INT64_MIN.
      return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(a[0].AsInt()) << a[1].AsInt()));
    });
    l.G("math.bitShiftLeft", "math.bitShiftLeft_uint_int", {U, I}, U, [](Args a) {
      if (a[1].AsInt() < 0) return Value::Error(fmt::format("math.bitShiftLeft() negative offset: {}", a[1].AsInt()));
      if (a[1].AsInt() > 63) return Value::Uint(0);
      return Value::Uint(a[0].AsUint() << a[1].AsInt());
    });
    // The sign bit is not copied in, so a negative value turns positive for any offset from 1 to
    // 63: -8 shifted by 1 gives 9223372036854775804, not -4. An offset of 0 returns the value
    // unchanged.
    l.G("math.bitShiftRight", "math.bitShiftRight_int_int", {I, I}, I, [](Args a) {
      if (a[1].AsInt() < 0) return Value::Error(fmt::format("math.bitShiftRight() negative offset: {}", a[1].AsInt()));
      if (a[1].AsInt() > 63) return Value::Int(0);
      // Logical shift, as the library defines it.
      return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(a[0].AsInt()) >> a[1].AsInt()));
    });
    // The offset is an int here too, so a negative one can reach the function and has to be
    // rejected before the shift.
    l.G("math.bitShiftRight", "math.bitShiftRight_uint_int", {U, I}, U, [](Args a) {
      if (a[1].AsInt() < 0) return Value::Error(fmt::format("math.bitShiftRight() negative offset: {}", a[1].AsInt()));
      if (a[1].AsInt() > 63) return Value::Uint(0);
      return Value::Uint(a[0].AsUint() >> a[1].AsInt());
    });
    return l.Done();
  };
}

}  // namespace orvak::cel
