// A recursive-descent parser of the expression language with macro
// expansion at parse time.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "platform/cel/ast.h"

namespace orvak::cel {

// Turns expression source into a syntax tree, reports errors against the source, and prints trees
// back as text. Parse builds a Parser, which pulls one token at a time from its lexer and descends
// through the grammar from the ternary down to primaries. Calls pass through Expand, where a
// matching macro may replace the call with nodes built through the MacroHelper methods. Lexer and
// grammar share the current token, the issue list, the id counter and the position table; once an
// issue is recorded the loops wind down and the tree is discarded. The printer at the end mirrors
// the grammar's binding strengths, so parentheses appear where rereading needs them.
std::string Macro::Key() const {
  return fmt::format("{}:{}:{}", name, var_args ? std::string("*") : std::to_string(arg_count), receiver);
}
// With both flags false the key holds the exact argument count and "false" for the receiver, so a
// macro made as has with 1 argument is stored under "has:1:false".
Macro GlobalMacro(std::string name, int argc, MacroExpander e) { return Macro{std::move(name), argc, false, false, std::move(e)}; }
// The count of 0 is a filler: Key writes "*" in its place when var_args is set, so one entry
// serves calls of whatever length.
Macro GlobalVarArgMacro(std::string name, MacroExpander e) { return Macro{std::move(name), 0, true, false, std::move(e)}; }
// The receiver flag is part of the key, so x.f(a) and f(a) can have separate macros of the same
// name and count.
Macro ReceiverMacro(std::string name, int argc, MacroExpander e) { return Macro{std::move(name), argc, false, true, std::move(e)}; }

namespace {

// The lexer accepts no '@', so source text cannot name this variable and a macro argument cannot
// read or capture the accumulator by accident.
constexpr const char* kAccu = "@result";

// Gives the loop variable's name from a macro's first argument. A selection such as a.b or a
// literal is refused, and the offending node goes into the error so that Expand can look up its
// position.
std::expected<std::string, MacroError> IterVar(const ExprPtr& e) {
  if (e->kind != Expr::kIdent) return std::unexpected(MacroError{"argument must be a simple name", e});
  return e->name;
}

std::vector<Macro> BuildStandardMacros() {
  std::vector<Macro> m;
  m.push_back(GlobalMacro("has", 1, [](MacroHelper& h, ExprPtr, std::vector<ExprPtr>& a) -> std::expected<ExprPtr, MacroError> {
    // The argument has already been parsed, so a.b arrives as a select node and is rebuilt with
    // the test_only flag. An index or an optional selection such as a.?b arrives as a call and is
    // refused.
    if (a[0]->kind != Expr::kSelect) return std::unexpected(MacroError{"invalid argument to has() macro", a[0]});
    return h.NewSelect(a[0]->target, a[0]->name, true);
  }));
  // Builds one receiver macro for each of the three quantifiers. The kind is captured by value
  // because the expander outlives this call.
  auto quant = [](std::string name, int kind) {
    return ReceiverMacro(name, 2, [kind](MacroHelper& h, ExprPtr t, std::vector<ExprPtr>& a) -> std::expected<ExprPtr, MacroError> {
      auto v = IterVar(a[0]);
      if (!v) return std::unexpected(v.error());
      // Makes a new identifier node at each use, so the places that read the accumulator have ids
      // and positions of their own.
      auto accu = [&] { return h.NewIdent(kAccu); };
      switch (kind) {
        case 0:  // all
          // Starts at true and joins each predicate with &&. The loop condition looks at the
          // accumulator, so the loop can end once the answer is settled as false.
          return h.NewComprehension(*v, t, kAccu, h.NewConst(Value::Bool(true)),
                                    h.NewCall("@not_strictly_false", {accu()}), h.NewCall("_&&_", {accu(), a[1]}), accu());
        case 1:  // exists
          // The mirror image of the case above: it starts at false and joins with ||, and the
          // condition tests the negated accumulator so that a true result can end the loop.
          return h.NewComprehension(*v, t, kAccu, h.NewConst(Value::Bool(false)),
                                    h.NewCall("@not_strictly_false", {h.NewCall("!_", {accu()})}),
                                    h.NewCall("_||_", {accu(), a[1]}), accu());
        default:  // exists_one
          // Counts matches and compares the count with 1 at the end, with a constant true
          // condition so the whole range is visited. For [1, 2, 3] and x > 1 the count goes 0, 0,
          // 1, 2, and 2 == 1 gives false.
          return h.NewComprehension(
              *v, t, kAccu, h.NewConst(Value::Int(0)), h.NewConst(Value::Bool(true)),
              h.NewCall("_?_:_", {a[1], h.NewCall("_+_", {accu(), h.NewConst(Value::Int(1))}), accu()}),
              h.NewCall("_==_", {accu(), h.NewConst(Value::Int(1))}));
      }
    });
  };
  m.push_back(quant("all", 0));
  m.push_back(quant("exists", 1));
  m.push_back(quant("exists_one", 2));
  // Appends a one-element list per item, so the accumulator grows as [] + [f(x)] + [f(y)]. The
  // condition is constant true because there is no early result.
  m.push_back(ReceiverMacro("map", 2, [](MacroHelper& h, ExprPtr t, std::vector<ExprPtr>& a) -> std::expected<ExprPtr, MacroError> {
    auto v = IterVar(a[0]);
    if (!v) return std::unexpected(v.error());
    return h.NewComprehension(*v, t, kAccu, h.NewList({}), h.NewConst(Value::Bool(true)),
                              h.NewCall("_+_", {h.NewIdent(kAccu), h.NewList({a[1]})}), h.NewIdent(kAccu));
  }));
  // The form with a filter: a[1] is the predicate and a[2] the transform. It can share the name
  // with the form above because the argument count is part of the key, "map:2:true" against
  // "map:3:true".
  m.push_back(ReceiverMacro("map", 3, [](MacroHelper& h, ExprPtr t, std::vector<ExprPtr>& a) -> std::expected<ExprPtr, MacroError> {
    auto v = IterVar(a[0]);
    if (!v) return std::unexpected(v.error());
    return h.NewComprehension(*v, t, kAccu, h.NewList({}), h.NewConst(Value::Bool(true)),
                              h.NewCall("_?_:_", {a[1], h.NewCall("_+_", {h.NewIdent(kAccu), h.NewList({a[2]})}),
                                                  h.NewIdent(kAccu)}),
                              h.NewIdent(kAccu));
  }));
  // Has the shape of the three-argument map, but appends the loop variable itself. The node a[0]
  // is reused as the element expression, which works because IterVar has established that it is an
  // identifier.
  m.push_back(ReceiverMacro("filter", 2, [](MacroHelper& h, ExprPtr t, std::vector<ExprPtr>& a) -> std::expected<ExprPtr, MacroError> {
    auto v = IterVar(a[0]);
    if (!v) return std::unexpected(v.error());
    return h.NewComprehension(*v, t, kAccu, h.NewList({}), h.NewConst(Value::Bool(true)),
                              h.NewCall("_?_:_", {a[1], h.NewCall("_+_", {h.NewIdent(kAccu), h.NewList({a[0]})}),
                                                  h.NewIdent(kAccu)}),
                              h.NewIdent(kAccu));
  }));
  return m;
}

// Words that ParseIdent rejects as names. They are not checked after a dot, so x.for is a valid
// selection. The words true, false, null and in are absent because the lexer gives them token
// kinds of their own.
const std::set<std::string, std::less<>>& Reserved() {
  static const std::set<std::string, std::less<>> r{"as",     "break",  "const",     "continue", "else",
                                                    "for",    "function", "if",      "import",   "let",
                                                    "loop",   "package", "namespace", "return",  "var",
                                                    "void",   "while"};
  return r;
}

enum class Tok { kEOF, kIdent, kInt, kUint, kDouble, kString, kBytes, kTrue, kFalse, kNull, kIn, kPunct, kError };

// The lookahead unit of the grammar. The offset is set before the rest of the token is read, so
// errors raised while lexing already point at its start.
struct Token {
  Tok kind = Tok::kEOF;
  std::string text;  // punctuation, identifier, or decoded string
  // Holds numbers and the decoded contents of strings and bytes; text stays empty for those. An
  // int is held here as an unsigned magnitude, with the sign still to be applied.
  Value value;
  int64_t offset = 0;
};

// Lexer, grammar and node factory in one object. Macro expanders get it as a MacroHelper, so the
// nodes they make draw ids from the same counter and land in the same position table as parsed
// ones.
class Parser final : public MacroHelper {
 public:
  Parser(std::string_view src, const std::vector<Macro>& macros, const ParseOptions& opts)
      : src_(src), opts_(opts) {
    // Stores pointers into the caller's vector, which must stay alive and unchanged while parsing
    // runs. When two macros have the same key, the later one wins.
    for (const auto& m : macros) macros_[m.Key()] = &m;
  }

  // Good for one call per Parser, since it moves the issues or the positions out and the counters
  // are not reset. It returns either a tree or a non-empty issue list, not both.
  std::expected<ParsedExpr, std::vector<Issue>> Run() {
    // Compares the length in bytes before lexing starts. Offset -1 marks an issue that belongs to
    // no place in the source.
    if (src_.size() > opts_.max_size) {
      return std::unexpected(std::vector<Issue>{{-1, fmt::format("expression size {} exceeds limit {}", src_.size(), opts_.max_size)}});
    }
    // Loads the first token; the grammar methods expect tok_ to hold the next unread token when
    // they are entered.
    Next();
    ExprPtr e = ParseExpr();
    // Leftover input matters just when all went well so far. After an earlier error the parser
    // stops at an arbitrary token, and a second message about it would be noise.
    if (issues_.empty() && tok_.kind != Tok::kEOF) Error(tok_.offset, fmt::format("mismatched input '{}' expecting <EOF>", TokText()));
    if (!issues_.empty()) return std::unexpected(std::move(issues_));
    ParsedExpr p;
    p.expr = std::move(e);
    p.positions = std::move(positions_);
    // The parser works on a view of the caller's text, so the result takes a copy of its own.
    p.source = std::string(src_);
    return p;
  }

  // MacroHelper
  ExprPtr NewIdent(std::string name) override {
    // This and the other factory methods place nodes at macro_at_, which Expand sets to the
    // macro's name. Generated nodes therefore report the macro call as their position.
    auto e = New(Expr::kIdent, macro_at_);
    e->name = std::move(name);
    return e;
  }
  ExprPtr NewCall(std::string function, std::vector<ExprPtr> args) override {
    auto e = New(Expr::kCall, macro_at_);
    e->name = std::move(function);
    e->args = std::move(args);
    return e;
  }
  ExprPtr NewMemberCall(std::string function, ExprPtr target, std::vector<ExprPtr> args) override {
    // Builds on the plain call; a non-null target is what sets a member call apart from a global
    // one.
    auto e = NewCall(std::move(function), std::move(args));
    e->target = std::move(target);
    return e;
  }
  ExprPtr NewList(std::vector<ExprPtr> elems) override {
    auto e = New(Expr::kList, macro_at_);
    e->args = std::move(elems);
    return e;
  }
  ExprPtr NewConst(Value v) override {
    auto e = New(Expr::kConst, macro_at_);
    e->constant = std::move(v);
    return e;
  }
  ExprPtr NewSelect(ExprPtr operand, std::string field, bool test_only) override {
    auto e = New(Expr::kSelect, macro_at_);
    e->target = std::move(operand);
    e->name = std::move(field);
    e->test_only = test_only;
    return e;
  }
  ExprPtr NewComprehension(std::string iter_var, ExprPtr range, std::string accu_var, ExprPtr init, ExprPtr cond,
                           ExprPtr step, ExprPtr result) override {
    auto e = New(Expr::kComprehension, macro_at_);
    e->iter_var = std::move(iter_var);
    e->iter_range = std::move(range);
    e->accu_var = std::move(accu_var);
    e->accu_init = std::move(init);
    e->loop_condition = std::move(cond);
    e->loop_step = std::move(step);
    e->result = std::move(result);
    return e;
  }

 private:
  ExprPtr New(Expr::Kind k, int64_t offset) {
    auto e = std::make_shared<Expr>();
    e->kind = k;
    // Ids start at 1 and grow in creation order. Map and struct entries draw from the same
    // counter, so an id identifies one node or entry within a parse.
    e->id = ++next_id_;
    positions_[e->id] = offset;
    return e;
  }
  ExprPtr Bad() { return New(Expr::kConst, tok_.offset); }

  void Error(int64_t offset, std::string msg) {
    // Keeps the first 20 messages and drops the rest. The list stays non-empty, which is the
    // signal the parsing loops stop on.
    if (issues_.size() < 20) issues_.push_back(Issue{offset, std::move(msg)});
  }
  // Shows the token as spelled in the source, not as decoded. It relies on tok_end_ belonging to
  // tok_, so code that restores one must restore the other.
  std::string TokText() const { return tok_.kind == Tok::kEOF ? "<EOF>" : std::string(src_.substr(tok_.offset, tok_end_ - tok_.offset)); }

  bool IsPunct(std::string_view p) const { return tok_.kind == Tok::kPunct && tok_.text == p; }
  bool Accept(std::string_view p) {
    if (!IsPunct(p)) return false;
    Next();
    return true;
  }
  // Reports a missing token but does not skip or insert anything; the caller goes on with the same
  // token and the recorded issue ends the loops.
  bool Expect(std::string_view p) {
    if (Accept(p)) return true;
    Error(tok_.offset, fmt::format("mismatched input '{}' expecting '{}'", TokText(), p));
    return false;
  }

  // ---- lexer ----
  void Next() {
    size_t i = pos_;
    for (;;) {
      while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n' || src_[i] == '\r' || src_[i] == '\f')) i++;
      if (i + 1 < src_.size() && src_[i] == '/' && src_[i + 1] == '/') {
        while (i < src_.size() && src_[i] != '\n') i++;
        // Starts over after a comment, because the newline and further blanks or comments may
        // follow before the next token.
        continue;
      }
      break;
    }
    // Clears the old kind, text and value first, so nothing of the previous token leaks into one
    // that sets just some of them.
    tok_ = Token{};
    tok_.offset = static_cast<int64_t>(i);
    if (i >= src_.size()) {
      tok_.kind = Tok::kEOF;
      pos_ = tok_end_ = i;
      return;
    }
    char c = src_[i];
    auto ident_start = [](char ch) { return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    // Must come before the identifier test, or r"x" would be read as the name r followed by a
    // string.
    if ((c == 'r' || c == 'R' || c == 'b' || c == 'B') && i + 1 < src_.size()) {
      // string prefixes: r, b, rb, br (any case)
      size_t j = i;
      bool raw = false, bytes = false;
      for (int k = 0; k < 2 && j < src_.size(); k++) {
        char p = src_[j];
        if ((p == 'r' || p == 'R') && !raw) { raw = true; j++; }
        else if ((p == 'b' || p == 'B') && !bytes) { bytes = true; j++; }
        else break;
      }
      // Without a quote after the prefix letters this was an ordinary name: for bar, the b is
      // taken as a prefix, the a stops the loop, and the identifier branch starts again from i.
      if (j < src_.size() && (src_[j] == '"' || src_[j] == '\'')) {
        LexString(j, raw, bytes);
        return;
      }
    }
    if (ident_start(c)) {
      size_t j = i;
      while (j < src_.size() && (ident_start(src_[j]) || digit(src_[j]))) j++;
      tok_.text = std::string(src_.substr(i, j - i));
      // The text is kept for these keywords too, because ParseMemberSuffix accepts them as field
      // names and reads it.
      tok_.kind = tok_.text == "true" ? Tok::kTrue : tok_.text == "false" ? Tok::kFalse : tok_.text == "null" ? Tok::kNull
                  : tok_.text == "in" ? Tok::kIn : Tok::kIdent;
      pos_ = tok_end_ = j;
      return;
    }
    // A dot starts a number when a digit follows, so .5 is a double while the dot in x.f falls
    // through to punctuation.
    if (digit(c) || (c == '.' && i + 1 < src_.size() && digit(src_[i + 1]))) {
      LexNumber(i);
      return;
    }
    if (c == '"' || c == '\'') {
      LexString(i, false, false);
      return;
    }
    // Two-character operators are tried first; otherwise <= would be split into < and a lone =,
    // which is no token.
    static const char* kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    for (const char* p : kTwo) {
      if (src_.substr(i, 2) == p) {
        tok_.kind = Tok::kPunct;
        tok_.text = p;
        pos_ = tok_end_ = i + 2;
        return;
      }
    }
    if (std::string_view("+-*/%!<>?:.,()[]{}").find(c) != std::string_view::npos) {
      tok_.kind = Tok::kPunct;
      tok_.text = std::string(1, c);
      pos_ = tok_end_ = i + 1;
      return;
    }
    tok_.kind = Tok::kError;
    // Steps over the unknown character so the next call makes progress.
    pos_ = tok_end_ = i + 1;
    Error(tok_.offset, fmt::format("Syntax error: token recognition error at: '{}'", std::string(1, c)));
  }

  // Reads a number starting at i and sets pos_, tok_end_ and the kind. Signs are not part of it;
  // ParseUnary handles a leading minus.
  void LexNumber(size_t i) {
    size_t j = i;
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    auto hex = [&](char ch) { return digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); };
    if (src_.substr(i, 2) == "0x" || src_.substr(i, 2) == "0X") {
      j += 2;
      size_t start = j;
      while (j < src_.size() && hex(src_[j])) j++;
      std::string digits(src_.substr(start, j - start));
      // The suffix letter is no hex digit, so the digit loop stops in front of it: 0x1Fu gives
      // digits "1F" and the unsigned value 31.
      bool u = j < src_.size() && (src_[j] == 'u' || src_[j] == 'U');
      if (u) j++;
      // strtoull sets errno on failure but does not clear it on success, so a stale value would
      // look like an overflow.
      errno = 0;
      unsigned long long v = digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, 16);
      pos_ = tok_end_ = j;
      if (digits.empty() || errno == ERANGE) {
        Error(tok_.offset, "invalid int literal");
        tok_.kind = Tok::kError;
        return;
      }
      SetIntToken(v, u);
      return;
    }
    bool is_double = false;
    while (j < src_.size() && digit(src_[j])) j++;
    // The dot belongs to the number when a digit follows. In 1.f() the token ends after 1 and the
    // dot is left for the member suffix.
    if (j + 1 < src_.size() && src_[j] == '.' && digit(src_[j + 1])) {
      is_double = true;
      j++;
      while (j < src_.size() && digit(src_[j])) j++;
    }
    if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
      // Looks ahead with k and commits to j once a digit is found. For 1e+ nothing is consumed
      // past the 1, and the e becomes the next token.
      size_t k = j + 1;
      if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) k++;
      if (k < src_.size() && digit(src_[k])) {
        is_double = true;
        j = k;
        while (j < src_.size() && digit(src_[j])) j++;
      }
    }
    std::string text(src_.substr(i, j - i));
    if (is_double) {
      tok_.kind = Tok::kDouble;
      // Overflow is deliberately accepted here: 1e309 becomes infinity, and ConstText depends on
      // that to print infinities.
      tok_.value = Value::Double(std::strtod(text.c_str(), nullptr));
      pos_ = tok_end_ = j;
      return;
    }
    bool u = j < src_.size() && (src_[j] == 'u' || src_[j] == 'U');
    if (u) j++;
    pos_ = tok_end_ = j;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // Rejects magnitudes above 64 bits. Whether a signed literal fits is decided later, by
    // ParsePrimary or ParseUnary, which know about the sign.
    if (errno == ERANGE) {
      Error(tok_.offset, "invalid int literal");
      tok_.kind = Tok::kError;
      return;
    }
    SetIntToken(v, u);
  }

  void SetIntToken(unsigned long long v, bool u) {
    if (u) {
      tok_.kind = Tok::kUint;
      tok_.value = Value::Uint(v);
      return;
    }
    // The magnitude is kept; negation applies it, so that the most negative
    // int is a valid literal.
    tok_.kind = Tok::kInt;
    tok_.value = Value::Uint(v);
  }

  // Encodes one code point in one to four bytes; for example U+00E9 gives C3 A9. The range and
  // surrogate checks are left to the caller, and octal escapes cannot exceed 0xFF.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) { out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else { out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
  }

  // Here q is the index of the opening quote, while tok_.offset still points at a prefix if there
  // was one, so messages cover the whole literal.
  void LexString(size_t q, bool raw, bool bytes) {
    char quote = src_[q];
    // The empty literal "" does not count as triple, since a third quote has to follow directly.
    bool triple = src_.substr(q, 3) == std::string(3, quote);
    size_t j = q + (triple ? 3 : 1);
    std::string out;
    auto fail = [&](const char* msg) {
      Error(tok_.offset, msg);
      tok_.kind = Tok::kError;
      // Jumps to the end of the source. Where the string should have ended is unknown, and lexing
      // its remains as code would yield misleading errors.
      pos_ = tok_end_ = src_.size();
    };
    for (;;) {
      if (j >= src_.size()) return fail("Syntax error: unterminated string literal");
      char c = src_[j];
      // The closing quote is checked before the backslash. An escaped quote is consumed by the
      // escape branch and is not seen here; in a raw string a backslash gives no protection, so
      // the quote ends the literal.
      if (triple ? src_.substr(j, 3) == std::string(3, quote) : c == quote) {
        j += triple ? 3 : 1;
        break;
      }
      // Plain literals must close on their own line; triple-quoted ones may run across lines.
      if (!triple && (c == '\n' || c == '\r')) return fail("Syntax error: unterminated string literal");
      if (c != '\\' || raw) {
        out += c;
        j++;
        continue;
      }
      if (j + 1 >= src_.size()) return fail("Syntax error: unterminated string literal");
      char e = src_[j + 1];
      j += 2;
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': case '\'': case '"': case '`': case '?': out += e; break;
        case 'x': case 'X': case 'u': case 'U': {
          // The number of hex digits is fixed by the letter, and at most eight fit a 32-bit value,
          // so cp cannot overflow.
          size_t n = (e == 'x' || e == 'X') ? 2 : e == 'u' ? 4 : 8;
          if (j + n > src_.size()) return fail("Syntax error: invalid escape sequence");
          uint32_t cp = 0;
          for (size_t k = 0; k < n; k++) {
            char h = src_[j + k];
            int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) return fail("Syntax error: invalid escape sequence");
            cp = cp * 16 + d;
          }
          j += n;
          // In bytes, \xff is the single byte FF; in a string it is the code point U+00FF, which
          // is encoded as two bytes.
          if (n == 2 && bytes) out += static_cast<char>(cp);
          else {
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("Syntax error: invalid unicode code point");
            if (bytes && n != 2) return fail("Syntax error: unicode escape in bytes literal");
            AppendUtf8(out, cp);
          }
          break;
        }
        // Octal escapes have exactly three digits with a first digit of 0 to 3, which caps them at
        // \377, or 255. As an example, \101 goes 1, 8, 65 and gives A.
        case '0': case '1': case '2': case '3': {
          if (j + 2 > src_.size()) return fail("Syntax error: invalid escape sequence");
          uint32_t cp = e - '0';
          for (int k = 0; k < 2; k++) {
            char o = src_[j + k];
            if (o < '0' || o > '7') return fail("Syntax error: invalid escape sequence");
            cp = cp * 8 + (o - '0');
          }
          j += 2;
          if (bytes) out += static_cast<char>(cp);
          else AppendUtf8(out, cp);
          break;
        }
        default: return fail("Syntax error: invalid escape sequence");
      }
    }
    pos_ = tok_end_ = j;
    tok_.kind = bytes ? Tok::kBytes : Tok::kString;
    tok_.value = bytes ? Value::BytesOf(std::move(out)) : Value::String(std::move(out));
  }

  // ---- grammar ----
  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* pp) : p(pp) { p->depth_++; }
    ~DepthGuard() { p->depth_--; }
  };
  bool TooDeep() {
    if (depth_ <= opts_.max_depth) return false;
    // The limit is reported once, although several enclosing calls may run into it while the
    // parser unwinds.
    if (!deep_reported_) Error(tok_.offset, fmt::format("expression recursion limit exceeded: {}", opts_.max_depth));
    deep_reported_ = true;
    return true;
  }

  ExprPtr ParseExpr() {
    DepthGuard g(this);
    if (TooDeep()) return Bad();
    ExprPtr cond = ParseOr();
    if (!IsPunct("?")) return cond;
    int64_t at = tok_.offset;
    Next();
    // The middle part is read at the || level, so a ternary there needs parentheses. The last part
    // recurses through ParseExpr, which makes a ? b : c ? d : e group to the right.
    ExprPtr a = ParseOr();
    Expect(":");
    ExprPtr b = ParseExpr();
    auto e = New(Expr::kCall, at);
    e->name = "_?_:_";
    e->args = {cond, a, b};
    return e;
  }

  ExprPtr Binary(std::string op, int64_t at, ExprPtr l, ExprPtr r) {
    auto e = New(Expr::kCall, at);
    e->name = std::move(op);
    e->args = {std::move(l), std::move(r)};
    return e;
  }

  // Entry to the chain of binary levels. Each level reads its operands from the next tighter one
  // and folds to the left, so a || b || c becomes (a || b) || c.
  ExprPtr ParseOr() {
    ExprPtr l = ParseAnd();
    while (IsPunct("||") && issues_.empty()) {
      int64_t at = tok_.offset;
      Next();
      l = Binary("_||_", at, l, ParseAnd());
    }
    return l;
  }
  ExprPtr ParseAnd() {
    ExprPtr l = ParseRelation();
    while (IsPunct("&&") && issues_.empty()) {
      int64_t at = tok_.offset;
      Next();
      l = Binary("_&&_", at, l, ParseRelation());
    }
    return l;
  }
  // All comparisons and "in" share one level and fold to the left: a < b == c becomes (a < b) ==
  // c.
  ExprPtr ParseRelation() {
    ExprPtr l = ParseAddition();
    for (;;) {
      if (!issues_.empty()) return l;
      std::string op;
      // "in" has a token kind of its own and maps to the name "@in", which cannot be written as a
      // function call in source.
      if (tok_.kind == Tok::kIn) op = "@in";
      else if (tok_.kind == Tok::kPunct) {
        static const std::pair<const char*, const char*> kOps[] = {{"==", "_==_"}, {"!=", "_!=_"}, {"<", "_<_"},
                                                                  {"<=", "_<=_"}, {">", "_>_"},   {">=", "_>=_"}};
        for (auto [p, n] : kOps) if (tok_.text == p) op = n;
      }
      if (op.empty()) return l;
      int64_t at = tok_.offset;
      Next();
      l = Binary(op, at, l, ParseAddition());
    }
  }
  ExprPtr ParseAddition() {
    ExprPtr l = ParseMultiplication();
    // The recorded issue ends the loop, so a broken operand does not trigger a row of follow-up
    // messages.
    while ((IsPunct("+") || IsPunct("-")) && issues_.empty()) {
      std::string op = tok_.text == "+" ? "_+_" : "_-_";
      int64_t at = tok_.offset;
      Next();
      l = Binary(op, at, l, ParseMultiplication());
    }
    return l;
  }
  ExprPtr ParseMultiplication() {
    ExprPtr l = ParseUnary();
    while ((IsPunct("*") || IsPunct("/") || IsPunct("%")) && issues_.empty()) {
      std::string op = tok_.text == "*" ? "_*_" : tok_.text == "/" ? "_/_" : "_%_";
      int64_t at = tok_.offset;
      Next();
      l = Binary(op, at, l, ParseUnary());
    }
    return l;
  }
  ExprPtr ParseUnary() {
    // The depth is charged where parsing recurses (here only for an
    // operator, and in ParseExpr), so a parenthesis costs one level: the
    // printed form of a parsed expression, which writes -(0) for a negated
    // literal, then stays within the limit its source kept to.
    if (!IsPunct("!") && !IsPunct("-")) return ParseMember();
    DepthGuard g(this);
    if (TooDeep()) return Bad();
    if (IsPunct("!")) {
      int64_t at = tok_.offset;
      Next();
      auto e = New(Expr::kCall, at);
      e->name = "!_";
      e->args = {ParseUnary()};
      return e;
    }
    if (IsPunct("-")) {
      int64_t at = tok_.offset;
      Next();
      // -<int literal> is the literal itself (the minimum int needs it).
      if (tok_.kind == Tok::kInt || tok_.kind == Tok::kDouble) {
        Token lit = tok_;
        // Saved together with the token, since the lookahead below overwrites pos_, tok_end_ and
        // tok_.
        size_t save_pos = pos_, save_end = tok_end_;
        Next();
        // A suffix binds tighter than the minus, so -1.f() means -(1.f()) and must not be folded
        // into the literal.
        if (!IsPunct(".") && !IsPunct("[")) {
          auto e = New(Expr::kConst, at);
          if (lit.kind == Tok::kDouble) e->constant = Value::Double(-lit.value.AsDouble());
          else {
            uint64_t mag = lit.value.AsUint();
            // The limit is one higher than for positive literals: 9223372036854775808 is valid
            // after a minus, although ParsePrimary rejects it alone.
            if (mag > (uint64_t{1} << 63)) {
              Error(lit.offset, "invalid int literal");
              return e;
            }
            // The minimum is written out because its magnitude does not fit a positive int64_t and
            // could not be negated.
            e->constant = Value::Int(mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag));
          }
          return ParseMemberSuffix(e);
        }
        // Not a bare literal: rewind and parse normally.
        pos_ = save_pos;
        tok_end_ = save_end;
        tok_ = lit;
      }
      auto e = New(Expr::kCall, at);
      e->name = "-_";
      e->args = {ParseUnary()};
      return e;
    }
    return ParseMember();
  }

  ExprPtr ParseMember() { return ParseMemberSuffix(ParsePrimary()); }

  // Applies dots, calls and indexes from left to right, wrapping e each time, so a.b[0].c() ends
  // up with the call as the outermost node.
  ExprPtr ParseMemberSuffix(ExprPtr e) {
    while (issues_.empty()) {
      if (IsPunct(".")) {
        int64_t at = tok_.offset;
        Next();
        // x.?f: the field as an optional value.
        bool optional = Accept("?");
        if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kIn && tok_.kind != Tok::kTrue && tok_.kind != Tok::kFalse &&
            tok_.kind != Tok::kNull) {
          Error(tok_.offset, fmt::format("mismatched input '{}' expecting IDENTIFIER", TokText()));
          return e;
        }
        std::string field = tok_.text;
        int64_t field_at = tok_.offset;
        Next();
        if (optional) {
          // The field name becomes a string constant, so the optional selection is an ordinary
          // two-argument call.
          auto name = New(Expr::kConst, field_at);
          name->constant = Value::String(std::move(field));
          e = Binary("_?._", at, e, name);
        } else if (IsPunct("(")) {
          Next();
          auto args = ParseArgs(")");
          e = Expand(field, field_at, e, std::move(args));
        } else {
          auto s = New(Expr::kSelect, at);
          s->target = e;
          s->name = field;
          e = s;
        }
      } else if (IsPunct("[")) {
        int64_t at = tok_.offset;
        Next();
        // x[?k]: the element as an optional value.
        bool optional = Accept("?");
        ExprPtr idx = ParseExpr();
        Expect("]");
        e = Binary(optional ? "_[?_]" : "_[_]", at, e, idx);
      } else if (IsPunct("{")) {
        std::string q;
        // After something that is no dotted name the brace is left unread, and the enclosing level
        // reports it.
        if (!QualifiedName(*e, q)) return e;
        int64_t at = positions_[e->id];
        return ParseStruct(q, at);
      } else {
        return e;
      }
    }
    return e;
  }

  // Rebuilds "a.b.C" from nested selections, innermost name first. It fails as soon as a link is
  // something other than a plain selection or identifier, such as a call.
  static bool QualifiedName(const Expr& e, std::string& out) {
    if (e.kind == Expr::kIdent) {
      out = e.name;
      return true;
    }
    if (e.kind == Expr::kSelect && !e.test_only && QualifiedName(*e.target, out)) {
      out += "." + e.name;
      return true;
    }
    return false;
  }

  // Expects the opening bracket to have been consumed and consumes the closing one. An empty list
  // is fine; a trailing comma is accepted for "]" alone, so f(a,) is an error.
  std::vector<ExprPtr> ParseArgs(std::string_view close) {
    std::vector<ExprPtr> args;
    if (Accept(close)) return args;
    for (;;) {
      args.push_back(ParseExpr());
      if (!issues_.empty()) return args;
      if (Accept(",")) {
        if (close == "]" && Accept(close)) return args;  // trailing comma in lists
        continue;
      }
      Expect(close);
      return args;
    }
  }

  // Turns a call into a macro expansion or a call node. The arguments are parsed by then, so
  // macros nested in them have been expanded before the outer one runs.
  ExprPtr Expand(const std::string& fn, int64_t at, ExprPtr target, std::vector<ExprPtr> args) {
    const Macro* m = nullptr;
    bool recv = target != nullptr;
    // Builds the lookup key through Macro::Key so both sides agree on its form. The exact count is
    // tried first, and the variable-argument entry is the fallback.
    auto key = [&](bool var) { return Macro{fn, var ? 0 : static_cast<int>(args.size()), var, recv, {}}.Key(); };
    if (auto it = macros_.find(key(false)); it != macros_.end()) m = it->second;
    else if (auto it2 = macros_.find(key(true)); it2 != macros_.end()) m = it2->second;
    if (m) {
      int64_t saved = macro_at_;
      // Gives the nodes made by the expander the position of the macro's name; the earlier value
      // is put back afterwards.
      macro_at_ = at;
      auto r = m->expander(*this, target, args);
      macro_at_ = saved;
      if (!r) {
        // The error's position is that of the node it names. Without a node it stays -1, which
        // FormatIssues prints as "-1:0".
        int64_t off = -1;
        if (r.error().at) {
          auto p = positions_.find(r.error().at->id);
          if (p != positions_.end()) off = p->second;
        }
        Error(off, r.error().message);
        return Bad();
      }
      // A null result means the macro declines, and the call is kept as an ordinary one. The
      // expander receives args by reference, so changes it made to them carry over.
      if (*r) return *r;
    }
    auto e = New(Expr::kCall, at);
    e->name = fn;
    e->target = std::move(target);
    e->args = std::move(args);
    return e;
  }

  // Not charged: everything nested below a primary goes through ParseExpr.
  ExprPtr ParsePrimary() {
    int64_t at = tok_.offset;
    switch (tok_.kind) {
      case Tok::kInt: {
        auto e = New(Expr::kConst, at);
        // The token holds an unsigned magnitude, so the signed range is checked here, where no
        // minus applies to the literal.
        if (tok_.value.AsUint() > static_cast<uint64_t>(INT64_MAX)) Error(at, "invalid int literal");
        e->constant = Value::Int(static_cast<int64_t>(tok_.value.AsUint()));
        Next();
        return e;
      }
      case Tok::kUint: case Tok::kDouble: case Tok::kString: case Tok::kBytes: {
        auto e = New(Expr::kConst, at);
        e->constant = tok_.value;
        Next();
        return e;
      }
      case Tok::kTrue: case Tok::kFalse: {
        auto e = New(Expr::kConst, at);
        e->constant = Value::Bool(tok_.kind == Tok::kTrue);
        Next();
        return e;
      }
      case Tok::kNull: {
        auto e = New(Expr::kConst, at);
        Next();
        return e;
      }
      case Tok::kIdent: return ParseIdent(false);
      case Tok::kPunct:
        // A leading dot is kept as part of the name, so .f(x) is looked up as ".f" and does not
        // match a macro named "f".
        if (tok_.text == ".") {
          Next();
          if (tok_.kind != Tok::kIdent) {
            Error(tok_.offset, fmt::format("mismatched input '{}' expecting IDENTIFIER", TokText()));
            return Bad();
          }
          return ParseIdent(true);
        }
        if (tok_.text == "(") {
          Next();
          ExprPtr e = ParseExpr();
          Expect(")");
          return e;
        }
        if (tok_.text == "[") {
          Next();
          auto e = New(Expr::kList, at);
          e->args = ParseArgs("]");
          return e;
        }
        if (tok_.text == "{") {
          Next();
          auto e = New(Expr::kMap, at);
          // Testing for the closing brace after each comma allows both {} and a trailing comma.
          while (issues_.empty() && !IsPunct("}")) {
            Expr::Entry en;
            // Entries are not nodes but still need an id and a position, taken from the shared
            // counter and table.
            en.id = ++next_id_;
            positions_[en.id] = tok_.offset;
            en.key = ParseExpr();
            Expect(":");
            en.value = ParseExpr();
            e->entries.push_back(std::move(en));
            if (!Accept(",")) break;
          }
          Expect("}");
          return e;
        }
        break;
      default: break;
    }
    // For an error token the lexer has already recorded the issue, so a second message is avoided.
    if (tok_.kind != Tok::kError) Error(at, fmt::format("Syntax error: mismatched input '{}'", TokText()));
    // Moves past the token that fits nowhere, so the caller does not meet it again.
    Next();
    return Bad();
  }

  ExprPtr ParseIdent(bool leading_dot) {
    int64_t at = tok_.offset;
    std::string name = (leading_dot ? "." : "") + tok_.text;
    if (Reserved().count(tok_.text)) {
      // Parsing goes on after this, but the recorded issue already means that Run will return no
      // tree.
      Error(at, fmt::format("reserved identifier: {}", tok_.text));
    }
    Next();
    if (IsPunct("(")) {
      Next();
      auto args = ParseArgs(")");
      return Expand(name, at, nullptr, std::move(args));
    }
    // Message construction: a (qualified) name followed by braces.
    if (IsPunct("{")) return ParseStruct(name, at);
    auto e = New(Expr::kIdent, at);
    e->name = name;
    return e;
  }

  // Called with the opening brace as the current token. Field names must be plain identifiers,
  // unlike map keys, which are full expressions.
  ExprPtr ParseStruct(std::string name, int64_t at) {
    Next();  // '{'
    auto e = New(Expr::kStruct, at);
    e->name = std::move(name);
    while (issues_.empty() && !IsPunct("}")) {
      if (tok_.kind != Tok::kIdent) {
        Error(tok_.offset, fmt::format("mismatched input '{}' expecting IDENTIFIER", TokText()));
        break;
      }
      Expr::Entry en;
      en.id = ++next_id_;
      positions_[en.id] = tok_.offset;
      en.field = tok_.text;
      Next();
      Expect(":");
      en.value = ParseExpr();
      e->entries.push_back(std::move(en));
      if (!Accept(",")) break;
    }
    Expect("}");
    return e;
  }

  std::string_view src_;
  ParseOptions opts_;
  std::map<std::string, const Macro*> macros_;
  // pos_ is where the next token is searched for; tok_end_ is the end of the current token and
  // serves TokText.
  size_t pos_ = 0, tok_end_ = 0;
  Token tok_;
  int64_t next_id_ = 0;
  int64_t macro_at_ = 0;
  int depth_ = 0;
  bool deep_reported_ = false;
  // Maps node and entry ids to source offsets; it is handed over in the result.
  std::map<int64_t, int64_t> positions_;
  std::vector<Issue> issues_;
};

// Writes a double-quoted literal that the lexer decodes to the same bytes. Bytes from 0x80 up are
// copied unchanged, which is why the loop uses unsigned char: as negative values they would pass
// for control characters.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

std::vector<Macro> StandardMacros() {
  // The list is built on the first call and copied for callers, so they can add macros of their
  // own without affecting others.
  static const std::vector<Macro> m = BuildStandardMacros();
  return m;
}

// Uses a new Parser per call, so no state carries over from one source to the next.
std::expected<ParsedExpr, std::vector<Issue>> Parse(std::string_view source, const std::vector<Macro>& macros,
                                                     const ParseOptions& opts) {
  Parser p(source, macros, opts);
  return p.Run();
}

// Prints each issue with its line and a marker under the column. For "a +\n  $" an issue at offset
// 6 has its line start at 4, so it shows as 2:3 with the marker "..^". Columns count bytes.
std::string FormatIssues(std::string_view source, const std::vector<Issue>& issues) {
  std::string out;
  for (const auto& is : issues) {
    if (!out.empty()) out += "\n";
    if (is.offset < 0) {
      out += fmt::format("ERROR: <input>:-1:0: {}", is.message);
      continue;
    }
    // An issue at the end of input has an offset equal to the source size, and the clamp keeps it
    // within the text.
    size_t off = std::min<size_t>(static_cast<size_t>(is.offset), source.size());
    // Searches from the character before the offset, so an issue located on a newline belongs to
    // the line that newline ends.
    size_t line_start = source.rfind('\n', off == 0 ? 0 : off - 1);
    line_start = (line_start == std::string_view::npos || off == 0) ? 0 : line_start + 1;
    if (off > 0 && source[off - 1] == '\n') line_start = off;
    int line = 1;
    for (size_t i = 0; i < line_start; i++) line += source[i] == '\n';
    size_t line_end = source.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = source.size();
    size_t col = off - line_start;
    out += fmt::format("ERROR: <input>:{}:{}: {}\n | {}\n | {}^", line, col + 1, is.message,
                       source.substr(line_start, line_end - line_start), std::string(col, '.'));
  }
  return out;
}

namespace {

// How tightly an expression's outermost operator binds, as the parser reads
// it; an operand binding less tightly than its place needs is parenthesised.
enum Precedence { kTernary = 1, kOr, kAnd, kRelation, kAddition, kMultiplication, kUnary, kMember };

// Ties an operator's internal function name to its source spelling and binding strength, so the
// printer can invert what the parser built.
struct BinaryOp {
  std::string_view fn, text;
  int prec;
};
constexpr BinaryOp kBinaryOps[] = {
    {"_||_", "||", kOr},         {"_&&_", "&&", kAnd},        {"_==_", "==", kRelation},   {"_!=_", "!=", kRelation},
    {"_<_", "<", kRelation},     {"_<=_", "<=", kRelation},   {"_>_", ">", kRelation},     {"_>=_", ">=", kRelation},
    {"@in", "in", kRelation},    {"_+_", "+", kAddition},     {"_-_", "-", kAddition},     {"_*_", "*", kMultiplication},
    {"_/_", "/", kMultiplication}, {"_%_", "%", kMultiplication},
};

// A call with a target is left out even when its name matches, since an operator node carries its
// operands in args.
const BinaryOp* BinaryOf(const Expr& e) {
  if (e.kind != Expr::kCall || e.target || e.args.size() != 2) return nullptr;
  for (const auto& op : kBinaryOps) if (op.fn == e.name) return &op;
  return nullptr;
}

bool IsCall(const Expr& e, std::string_view fn, size_t argc) {
  return e.kind == Expr::kCall && !e.target && e.name == fn && e.args.size() == argc;
}

// A constant as source. No literal denotes NaN, so it prints as the
// conversion giving it; an infinity prints as a literal out of range, which
// reads back as that infinity.
std::string ConstText(const Value& v) {
  switch (v.kind()) {
    case Value::kString: return Quote(v.AsString());
    case Value::kBytes: return "b" + Quote(v.AsBytes());
    case Value::kDouble: {
      double d = v.AsDouble();
      if (std::isnan(d)) return "double(\"NaN\")";
      if (std::isinf(d)) return d > 0 ? "1e309" : "-1e309";
      std::string s = fmt::format("{}", d);
      // Text such as 3 would be read back as an int; adding ".0" keeps it a double.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
    default: return v.DebugString();
  }
}

int PrecedenceOf(const Expr& e) {
  // A negative number counts as a unary expression. As a target it is then printed as (-5).f(),
  // because -5.f() would be read as a negation of 5.f().
  if (e.kind == Expr::kConst) return ConstText(e.constant).starts_with('-') ? kUnary : kMember;
  if (const BinaryOp* op = BinaryOf(e)) return op->prec;
  if (IsCall(e, "_?_:_", 3)) return kTernary;
  if (IsCall(e, "!_", 1) || IsCall(e, "-_", 1)) return kUnary;
  return kMember;
}

std::string Print(const Expr& e);

// Wraps an operand in parentheses when it binds less tightly than its place demands. For (a + b) *
// c the sum has kAddition, below kMultiplication, and gets them.
std::string PrintAt(const Expr& e, int prec) {
  std::string s = Print(e);
  return PrecedenceOf(e) < prec ? "(" + s + ")" : s;
}

std::string PrintList(const std::vector<ExprPtr>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + Print(*v[i]);
  return s;
}

std::string Print(const Expr& e) {
  switch (e.kind) {
    case Expr::kConst: return ConstText(e.constant);
    case Expr::kIdent: return e.name;
    case Expr::kSelect: {
      std::string s = PrintAt(*e.target, kMember) + "." + e.name;
      return e.test_only ? "has(" + s + ")" : s;
    }
    case Expr::kList: return "[" + PrintList(e.args) + "]";
    case Expr::kMap: {
      std::string s = "{";
      for (size_t i = 0; i < e.entries.size(); i++)
        s += (i ? ", " : "") + Print(*e.entries[i].key) + ": " + Print(*e.entries[i].value);
      return s + "}";
    }
    case Expr::kStruct: {
      std::string s = e.name + "{";
      for (size_t i = 0; i < e.entries.size(); i++) s += (i ? ", " : "") + e.entries[i].field + ": " + Print(*e.entries[i].value);
      return s + "}";
    }
    case Expr::kComprehension:
      // A comprehension has no spelling in the source language, so its seven parts are shown in a
      // call-like notation meant for reading.
      return fmt::format("__comprehension__({}, {}, {}, {}, {}, {}, {})", e.iter_var, Print(*e.iter_range), e.accu_var,
                         Print(*e.accu_init), Print(*e.loop_condition), Print(*e.loop_step), Print(*e.result));
    case Expr::kCall: {
      if (const BinaryOp* op = BinaryOf(e)) {
        // Left-associative: a right operand of the same strength keeps its parentheses.
        return fmt::format("{} {} {}", PrintAt(*e.args[0], op->prec), op->text, PrintAt(*e.args[1], op->prec + 1));
      }
      if (IsCall(e, "_?_:_", 3)) {
        // The limits follow ParseExpr: condition and middle part need at least the || level, while
        // a ternary in the last part can stand without parentheses.
        return PrintAt(*e.args[0], kOr) + " ? " + PrintAt(*e.args[1], kOr) + " : " + PrintAt(*e.args[2], kTernary);
      }
      if (IsCall(e, "!_", 1)) return "!" + PrintAt(*e.args[0], kUnary);
      if (IsCall(e, "-_", 1)) {
        // A minus before a number literal would read as a negative literal.
        const Expr& a = *e.args[0];
        bool number = a.kind == Expr::kConst && (a.constant.kind() == Value::kInt || a.constant.kind() == Value::kDouble) &&
                      PrecedenceOf(a) == kMember;
        return "-" + (number ? "(" + Print(a) + ")" : PrintAt(a, kUnary));
      }
      if (IsCall(e, "_[_]", 2)) return PrintAt(*e.args[0], kMember) + "[" + Print(*e.args[1]) + "]";
      if (IsCall(e, "_[?_]", 2)) return PrintAt(*e.args[0], kMember) + "[?" + Print(*e.args[1]) + "]";
      // The short form is used just when the second argument is a string constant, as
      // ParseMemberSuffix builds it; otherwise the node is printed as a general call.
      if (IsCall(e, "_?._", 2) && e.args[1]->kind == Expr::kConst && e.args[1]->constant.kind() == Value::kString) {
        return PrintAt(*e.args[0], kMember) + ".?" + e.args[1]->constant.AsString();
      }
      if (e.target) return PrintAt(*e.target, kMember) + "." + e.name + "(" + PrintList(e.args) + ")";
      return e.name + "(" + PrintList(e.args) + ")";
    }
  }
  return "";
}

}  // namespace

std::string Unparse(const Expr& e) { return Print(e); }

}  // namespace orvak::cel
