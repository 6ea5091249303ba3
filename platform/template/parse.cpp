// Lexer and parser. The lexer turns the whole source into tokens first (text
// runs and the words of each action); the parser is recursive descent over
// them.
#include <fmt/format.h>

#include "platform/base/quote.h"
#include "platform/base/runes.h"
#include "platform/template/tree.h"

namespace orvak::tmpl {

namespace {

enum class Tok {
  kText, kLeft, kRight, kIdent, kField, kVariable, kDot, kString, kNumber, kChar, kBool, kNil,
  kPipe, kLParen, kRParen, kDeclare, kAssign, kComma, kEOF,
  // keywords
  kIf, kElse, kEnd, kRange, kWith, kDefine, kTemplate, kBlock, kBreak, kContinue,
};

struct Token {
  Tok type;
  size_t pos;
  std::string text;
  bool space_before = false;  // white space separates it from the previous token
};

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Tok Keyword(std::string_view w) {
  static const std::pair<std::string_view, Tok> kWords[] = {
      {"if", Tok::kIf},           {"else", Tok::kElse},   {"end", Tok::kEnd},     {"range", Tok::kRange},
      {"with", Tok::kWith},       {"define", Tok::kDefine}, {"template", Tok::kTemplate},
      {"block", Tok::kBlock},     {"break", Tok::kBreak}, {"continue", Tok::kContinue},
      {"true", Tok::kBool},       {"false", Tok::kBool},  {"nil", Tok::kNil},
  };
  for (const auto& [k, t] : kWords) {
    if (k == w) return t;
  }
  return Tok::kIdent;
}

std::string LineCol(std::string_view src, size_t pos) {
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{}:{}", line, pos - line_start + 1);
}

class Lexer {
 public:
  Lexer(std::string_view src, std::string_view left, std::string_view right) : src_(src), left_(left), right_(right) {}

  // On failure `*err_pos` is where the fault is.
  Result<std::vector<Token>> Run(size_t* err_pos) {
    size_t pos = 0;
    bool trim_next = false;
    while (pos <= src_.size()) {
      size_t open = src_.find(left_, pos);
      size_t end = open == std::string_view::npos ? src_.size() : open;
      std::string_view text = src_.substr(pos, end - pos);
      size_t text_pos = pos;
      if (trim_next) {
        while (!text.empty() && IsSpaceChar(text.front())) {
          text.remove_prefix(1);
          ++text_pos;
        }
      }
      size_t inner = open == std::string_view::npos ? 0 : open + left_.size();
      bool trim_left = open != std::string_view::npos && inner + 1 < src_.size() && src_[inner] == '-' &&
                       IsSpaceChar(src_[inner + 1]);
      if (trim_left) {
        while (!text.empty() && IsSpaceChar(text.back())) text.remove_suffix(1);
        inner += 2;
      }
      if (!text.empty()) out_.push_back({Tok::kText, text_pos, std::string(text)});
      if (open == std::string_view::npos) break;
      // A comment fills the whole action.
      size_t after = inner;
      while (after < src_.size() && trim_left && IsSpaceChar(src_[after])) ++after;
      if (src_.substr(after, 2) == "/*") {
        size_t close = src_.find("*/", after + 2);
        if (close == std::string_view::npos) {
          *err_pos = open;
          return Fail(Error::New("unclosed comment"));
        }
        size_t p = close + 2;
        size_t q = p;
        while (q < src_.size() && IsSpaceChar(src_[q])) ++q;
        if (q > p && src_.substr(q, 1) == "-" && src_.substr(q + 1, right_.size()) == right_) {
          trim_next = true;
          pos = q + 1 + right_.size();
        } else if (src_.substr(p, right_.size()) == right_) {
          trim_next = false;
          pos = p + right_.size();
        } else {
          *err_pos = p;
          return Fail(Error::New("comment ends before closing delimiter"));
        }
        continue;
      }
      out_.push_back({Tok::kLeft, open, std::string(left_)});
      auto r = Action(inner, err_pos);
      if (!r && r.error().message() == "unclosed action") *err_pos = open;
      if (!r) return Fail(r.error());
      pos = *r;
      trim_next = last_trim_;
    }
    out_.push_back({Tok::kEOF, src_.size(), ""});
    return std::move(out_);
  }

 private:
  // Lexes one action's words from `pos`; returns the offset after its
  // closing delimiter.
  Result<size_t> Action(size_t pos, size_t* err_pos) {
    bool space = true;
    int parens = 0;
    for (;;) {
      if (pos >= src_.size()) {
        *err_pos = pos;
        return Fail(Error::New("unclosed action"));
      }
      char c = src_[pos];
      if (IsSpaceChar(c)) {
        size_t q = pos;
        while (q < src_.size() && IsSpaceChar(src_[q])) ++q;
        if (src_.substr(q, 1) == "-" && src_.substr(q + 1, right_.size()) == right_) {
          out_.push_back({Tok::kRight, q + 1, std::string(right_)});
          last_trim_ = true;
          return q + 1 + right_.size();
        }
        pos = q;
        space = true;
        continue;
      }
      if (src_.substr(pos, right_.size()) == right_) {
        if (parens > 0) {
          *err_pos = pos;
          return Fail(Error::New("unclosed left paren"));
        }
        out_.push_back({Tok::kRight, pos, std::string(right_)});
        last_trim_ = false;
        return pos + right_.size();
      }
      size_t start = pos;
      Tok type;
      if (c == '"' || c == '`' || c == '\'') {
        size_t q = pos + 1;
        while (q < src_.size() && src_[q] != c) {
          if (c != '`' && src_[q] == '\\') ++q;
          if (c != '`' && q < src_.size() && src_[q] == '\n') break;
          ++q;
        }
        if (q >= src_.size() || src_[q] != c) {
          *err_pos = pos;
          return Fail(Error::New(c == '`' ? "unterminated raw quoted string"
                                 : c == '"' ? "unterminated quoted string"
                                            : "unterminated character constant"));
        }
        pos = q + 1;
        type = c == '\'' ? Tok::kChar : Tok::kString;
      } else if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && pos + 1 < src_.size() && IsDigit(src_[pos + 1]))) {
        size_t q = pos + 1;
        while (q < src_.size()) {
          char d = src_[q];
          if (IsAlnum(d) || d == '.' || ((d == '+' || d == '-') && (src_[q - 1] == 'e' || src_[q - 1] == 'E' ||
                                                                   src_[q - 1] == 'p' || src_[q - 1] == 'P'))) {
            ++q;
          } else {
            break;
          }
        }
        pos = q;
        type = Tok::kNumber;
      } else if (c == '.') {
        size_t q = pos + 1;
        while (q < src_.size() && IsAlnum(src_[q])) ++q;
        pos = q;
        type = q == start + 1 ? Tok::kDot : Tok::kField;
      } else if (c == '$') {
        size_t q = pos + 1;
        while (q < src_.size() && IsAlnum(src_[q])) ++q;
        pos = q;
        type = Tok::kVariable;
      } else if (IsAlnum(c)) {
        size_t q = pos;
        while (q < src_.size() && IsAlnum(src_[q])) ++q;
        pos = q;
        type = Keyword(src_.substr(start, q - start));
      } else if (c == '|') {
        ++pos;
        type = Tok::kPipe;
      } else if (c == '(') {
        ++pos;
        ++parens;
        type = Tok::kLParen;
      } else if (c == ')') {
        if (--parens < 0) {
          *err_pos = pos;
          return Fail(Error::New("unexpected right paren"));
        }
        ++pos;
        type = Tok::kRParen;
      } else if (c == ':' && src_.substr(pos, 2) == ":=") {
        pos += 2;
        type = Tok::kDeclare;
      } else if (c == '=') {
        ++pos;
        type = Tok::kAssign;
      } else if (c == ',') {
        ++pos;
        type = Tok::kComma;
      } else {
        *err_pos = pos;
        Rune r = DecodeRune(src_, pos);
        return Fail(Error::New(fmt::format("unrecognized character in action: {}",
                                           QuoteText(src_.substr(pos, r.len)))));
      }
      out_.push_back({type, start, std::string(src_.substr(start, pos - start)), space});
      space = false;
    }
  }

  std::string_view src_, left_, right_;
  std::vector<Token> out_;
  bool last_trim_ = false;
};

// Reads a quoted string or character constant with the usual escapes.
Result<std::string> Unquote(std::string_view q) {
  char quote = q.front();
  std::string_view body = q.substr(1, q.size() - 2);
  if (quote == '`') {
    std::string out;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return Fail(Error::New("invalid syntax"));
    char e = body[i];
    auto hex = [&](int n) -> Result<uint32_t> {
      if (i + n >= body.size()) return Fail(Error::New("invalid syntax"));
      uint32_t v = 0;
      for (int k = 1; k <= n; ++k) {
        char h = body[i + k];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= h - '0';
        else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
        else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
        else return Fail(Error::New("invalid syntax"));
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"':
      case '\'':
        if (e != quote) return Fail(Error::New("invalid syntax"));
        out += e;
        break;
      case 'x': {
        auto v = hex(2);
        if (!v) return Fail(v.error());
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        if (!v) return Fail(v.error());
        if (*v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return Fail(Error::New("invalid syntax"));
        AppendRune(out, *v);
        break;
      }
      default:
        if (e >= '0' && e <= '7' && i + 2 < body.size()) {
          uint32_t v = 0;
          for (int k = 0; k < 3; ++k) {
            char o = body[i + k];
            if (o < '0' || o > '7') return Fail(Error::New("invalid syntax"));
            v = v * 8 + (o - '0');
          }
          if (v > 255) return Fail(Error::New("invalid syntax"));
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return Fail(Error::New("invalid syntax"));
    }
  }
  return out;
}

// Integers stay integers; everything else with a point or exponent is a
// double.
Result<Value> ParseNumber(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  auto bad = [&] { return Fail(Error::New(fmt::format("bad number syntax: {}", QuoteText(text)))); };
  if (t.empty()) return bad();
  int base = 10;
  std::string_view digits = t;
  if (t.size() > 1 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') base = 16, digits = t.substr(2);
    else if (p == 'o') base = 8, digits = t.substr(2);
    else if (p == 'b') base = 2, digits = t.substr(2);
    else if (t.find_first_of(".eE") == std::string_view::npos) base = 8, digits = t.substr(1);
  }
  if (base != 10 || t.find_first_of(".eE") == std::string_view::npos) {
    if (digits.empty()) return bad();
    uint64_t v = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
      else return bad();
      if (d >= base) return bad();
      if (v > (UINT64_MAX - d) / base) return bad();
      v = v * base + d;
    }
    if (neg) {
      if (v > static_cast<uint64_t>(INT64_MAX) + 1) return bad();
      return Value(static_cast<int64_t>(0 - v));
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return bad();
    return Value(static_cast<int64_t>(v));
  }
  // Decimal floating point: digits, an optional fraction and exponent.
  size_t i = 0;
  bool any = false;
  while (i < t.size() && IsDigit(t[i])) ++i, any = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, any = true;
  }
  if (!any) return bad();
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i == exp_start) return bad();
  }
  if (i != t.size()) return bad();
  double d = std::strtod(std::string(t).c_str(), nullptr);
  return Value(neg ? -d : d);
}

class Parser {
 public:
  Parser(Set& set, std::string name, std::shared_ptr<const std::string> src, std::vector<Token> toks)
      : set_(set), name_(std::move(name)), src_(std::move(src)), toks_(std::move(toks)) {}

  Error Run() {
    auto body = std::make_shared<Tree>();
    body->name = name_;
    body->src = src_;
    vars_ = {"$"};
    for (;;) {
      Tok stop;
      if (Error e = List(body->root, &stop, /*top=*/true)) return e;
      if (stop == Tok::kEOF) break;
      return Err(prev_pos_, fmt::format("unexpected {{{{{}}}}}", stop == Tok::kEnd ? "end" : "else"));
    }
    for (auto& d : defs_) Add(std::move(d));
    Add(std::move(body));
    return Error();
  }

 private:
  // One level of nesting while it lives.
  class Nesting {
   public:
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool TooDeep() const { return depth_ > kMaxParseDepth; }

   private:
    int& depth_;
  };

  Error TooDeep(size_t pos) const {
    return Err(pos, fmt::format("nesting deeper than {} levels", kMaxParseDepth));
  }

  const Token& Peek(size_t ahead = 0) const { return toks_[std::min(i_ + ahead, toks_.size() - 1)]; }
  const Token& Next() {
    const Token& t = toks_[std::min(i_, toks_.size() - 1)];
    if (i_ < toks_.size() - 1) ++i_;
    return t;
  }

  Error Err(size_t pos, std::string msg) const {
    return Error::New(fmt::format("template: {}:{}: {}", name_, LineCol(*src_, pos), msg));
  }

  static bool IsEmpty(const std::vector<Node>& list) {
    for (const auto& n : list) {
      if (n.type != NodeType::kText) return false;
      for (char c : n.text) {
        if (!IsSpaceChar(c)) return false;
      }
    }
    return true;
  }

  void Add(std::shared_ptr<Tree> tree) {
    auto it = set_.trees.find(tree->name);
    if (it != set_.trees.end() && IsEmpty(tree->root)) return;
    set_.trees[tree->name] = std::move(tree);
  }

  Error Expect(Tok type, std::string_view context) {
    const Token& t = Next();
    if (t.type != type) return Unexpected(t, context);
    return Error();
  }

  Error Unexpected(const Token& t, std::string_view context) const {
    std::string what = t.type == Tok::kEOF ? "EOF" : QuoteText(t.text);
    if (t.type == Tok::kRight) what = "\"" + t.text + "\"";
    return Err(t.pos, fmt::format("unexpected {} in {}", what, context));
  }

  // Parses nodes until {{end}}, {{else}} or the end of input; `*stop` tells
  // which, with that keyword consumed.
  Error List(std::vector<Node>& out, Tok* stop, bool top) {
    for (;;) {
      const Token& t = Next();
      if (t.type == Tok::kEOF) {
        *stop = Tok::kEOF;
        if (!top) return Err(t.pos, "unexpected EOF");
        return Error();
      }
      if (t.type == Tok::kText) {
        out.push_back(Node{NodeType::kText, t.pos, t.text, nullptr, {}, {}});
        continue;
      }
      // A left delimiter.
      prev_pos_ = t.pos;
      const Token& k = Peek();
      if (k.type == Tok::kEnd || k.type == Tok::kElse) {
        Next();
        *stop = k.type;
        return Error();
      }
      if (k.type == Tok::kDefine) {
        if (!top || depth_ > 0) return Err(k.pos, "unexpected <define> in command");
        Next();
        if (Error e = Define()) return e;
        continue;
      }
      auto node = Action();
      if (!node) return node.error();
      out.push_back(std::move(*node));
    }
  }

  Result<std::string> TemplateName(std::string_view context) {
    const Token& t = Next();
    if (t.type != Tok::kString) return Fail(Unexpected(t, context));
    auto s = Unquote(t.text);
    if (!s) return Fail(Err(t.pos, s.error().message()));
    return *s;
  }

  // {{define "name"}} ... {{end}}
  Error Define() {
    auto name = TemplateName("define clause");
    if (!name) return name.error();
    if (Error e = Expect(Tok::kRight, "define clause")) return e;
    return Body(*name, "define");
  }

  Error Body(const std::string& name, std::string_view context) {
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    tree->src = src_;
    auto saved_vars = std::move(vars_);
    vars_ = {"$"};
    Nesting level(nest_);
    if (level.TooDeep()) return TooDeep(prev_pos_);
    int saved_range = range_depth_;
    range_depth_ = 0;
    ++depth_;
    Tok stop;
    Error e = List(tree->root, &stop, false);
    --depth_;
    range_depth_ = saved_range;
    vars_ = std::move(saved_vars);
    if (e) return e;
    if (stop != Tok::kEnd) return Err(prev_pos_, fmt::format("unexpected {{{{else}}}} in {}", context));
    if (Error e2 = Expect(Tok::kRight, context)) return e2;
    defs_.push_back(std::move(tree));
    return Error();
  }

  Result<Node> Action() {
    const Token& k = Peek();
    switch (k.type) {
      case Tok::kIf: Next(); return Control(NodeType::kIf, "if");
      case Tok::kRange: Next(); return Control(NodeType::kRange, "range");
      case Tok::kWith: Next(); return Control(NodeType::kWith, "with");
      case Tok::kBreak:
      case Tok::kContinue: {
        Next();
        const char* word = k.type == Tok::kBreak ? "break" : "continue";
        if (range_depth_ == 0) return Fail(Err(k.pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", word)));
        if (Error e = Expect(Tok::kRight, word)) return Fail(e);
        return Node{k.type == Tok::kBreak ? NodeType::kBreak : NodeType::kContinue, k.pos, "", nullptr, {}, {}};
      }
      case Tok::kTemplate:
      case Tok::kBlock: {
        Next();
        bool block = k.type == Tok::kBlock;
        const char* context = block ? "block clause" : "template clause";
        size_t pos = k.pos;
        auto name = TemplateName(context);
        if (!name) return Fail(name.error());
        std::shared_ptr<Pipe> pipe;
        if (Peek().type != Tok::kRight) {
          auto p = Pipeline(context, Tok::kRight);
          if (!p) return Fail(p.error());
          pipe = *p;
        } else {
          Next();
        }
        if (block) {
          if (Error e = Body(*name, "block clause")) return Fail(e);
        }
        return Node{NodeType::kTemplate, pos, *name, pipe, {}, {}};
      }
      default: {
        auto p = Pipeline("command", Tok::kRight);
        if (!p) return Fail(p.error());
        return Node{NodeType::kAction, k.pos, "", *p, {}, {}};
      }
    }
  }

  Result<Node> Control(NodeType type, std::string_view context) {
    size_t pos = toks_[i_ - 1].pos;
    Nesting level(nest_);
    if (level.TooDeep()) return Fail(TooDeep(pos));
    size_t mark = vars_.size();
    auto pipe = Pipeline(context, Tok::kRight);
    if (!pipe) return Fail(pipe.error());
    Node node{type, pos, "", *pipe, {}, {}};
    if (type == NodeType::kRange) ++range_depth_;
    Tok stop;
    Error e = List(node.list, &stop, false);
    if (type == NodeType::kRange) --range_depth_;
    if (e) return Fail(e);
    if (stop == Tok::kElse) {
      const Token& n = Peek();
      if ((type == NodeType::kIf && n.type == Tok::kIf) || (type == NodeType::kWith && n.type == Tok::kWith)) {
        // {{else if x}} chains share the final {{end}}.
        Next();
        auto nested = Control(type, context);
        if (!nested) return nested;
        node.else_list.push_back(std::move(*nested));
        vars_.resize(mark);
        return node;
      }
      if (Error e2 = Expect(Tok::kRight, "else")) return Fail(e2);
      Error e3 = List(node.else_list, &stop, false);
      if (e3) return Fail(e3);
      if (stop != Tok::kEnd) return Fail(Err(prev_pos_, "expected end; found {{else}}"));
    }
    if (Error e4 = Expect(Tok::kRight, "end")) return Fail(e4);
    vars_.resize(mark);
    return node;
  }

  bool Declared(std::string_view v) const {
    for (const auto& n : vars_) {
      if (n == v) return true;
    }
    return false;
  }

  // A pipeline up to and including `close` (the right delimiter or ")").
  Result<std::shared_ptr<Pipe>> Pipeline(std::string_view context, Tok close) {
    auto pipe = std::make_shared<Pipe>();
    pipe->pos = Peek().pos;
    // Declarations: $x :=, $x =, $i, $v :=
    if (Peek().type == Tok::kVariable) {
      size_t save = i_;
      std::vector<const Token*> names{&Next()};
      if (Peek().type == Tok::kComma && context == "range" && Peek(1).type == Tok::kVariable) {
        Next();
        names.push_back(&Next());
      }
      Tok op = Peek().type;
      if (op == Tok::kDeclare || op == Tok::kAssign) {
        Next();
        pipe->is_assign = op == Tok::kAssign;
        for (const Token* n : names) {
          if (pipe->is_assign && !Declared(n->text))
            return Fail(Err(n->pos, fmt::format("undefined variable \"{}\"", n->text)));
          pipe->decl.push_back(n->text);
        }
      } else if (Peek().type == Tok::kComma) {
        return Fail(Err(Peek().pos, fmt::format("too many declarations in {}", context)));
      } else {
        i_ = save;
      }
    }
    bool after_pipe = false;
    for (;;) {
      const Token& t = Peek();
      if (t.type == close) {
        if (after_pipe) return Fail(Err(t.pos, "missing value for command"));
        Next();
        break;
      }
      if (t.type == Tok::kPipe) {
        if (pipe->cmds.empty() || after_pipe) return Fail(Err(t.pos, "missing value for command"));
        Next();
        after_pipe = true;
        continue;
      }
      after_pipe = false;
      auto cmd = CommandOf(close);
      if (!cmd) return Fail(cmd.error());
      pipe->cmds.push_back(std::move(*cmd));
    }
    if (pipe->cmds.empty()) return Fail(Err(pipe->pos, fmt::format("missing value for {}", context)));
    for (size_t c = 1; c < pipe->cmds.size(); ++c) {
      ArgType first = pipe->cmds[c].args[0].type;
      if (first == ArgType::kLiteral || first == ArgType::kNil || first == ArgType::kDot)
        return Fail(Err(pipe->cmds[c].pos, fmt::format("non executable command in pipeline stage {}", c + 1)));
    }
    // Declared after the pipeline, so `$x := $x` reads the outer one.
    if (!pipe->is_assign) {
      for (const auto& d : pipe->decl) vars_.push_back(d);
    }
    return pipe;
  }

  Result<Command> CommandOf(Tok close) {
    Command cmd;
    cmd.pos = Peek().pos;
    for (;;) {
      const Token& t = Peek();
      if (t.type == close || t.type == Tok::kPipe) break;
      if (t.type == Tok::kEOF || t.type == Tok::kRight) return Fail(Unexpected(t, "operand"));
      if (!cmd.args.empty() && !t.space_before && t.type != Tok::kLParen)
        return Fail(Err(t.pos, fmt::format("missing space before {}", QuoteText(t.text))));
      auto arg = Operand();
      if (!arg) return Fail(arg.error());
      cmd.args.push_back(std::move(*arg));
    }
    if (cmd.args.empty()) return Fail(Err(Peek().pos, "empty command"));
    return cmd;
  }

  Result<Arg> Operand() {
    auto term = Term();
    if (!term) return term;
    // Fields written right after the term chain onto it.
    std::vector<std::string> fields;
    size_t end = term->pos + term->text.size();
    while (Peek().type == Tok::kField && !Peek().space_before) {
      fields.push_back(Next().text.substr(1));
      end = toks_[i_ - 1].pos + toks_[i_ - 1].text.size();
    }
    if (fields.empty()) return term;
    std::string text = src_->substr(term->pos, end - term->pos);
    switch (term->type) {
      case ArgType::kField:
      case ArgType::kVariable:
        term->fields.insert(term->fields.end(), fields.begin(), fields.end());
        term->text = text;
        return term;
      case ArgType::kNil:
      case ArgType::kLiteral:
      case ArgType::kDot:
        return Fail(Err(term->pos, fmt::format("unexpected . after term {}", QuoteText(term->text))));
      default: {
        Arg chain;
        chain.type = ArgType::kChain;
        chain.pos = term->pos;
        chain.text = text;
        chain.fields = std::move(fields);
        chain.base = std::make_shared<Arg>(std::move(*term));
        return chain;
      }
    }
  }

  Result<Arg> Term() {
    const Token& t = Next();
    Arg a;
    a.pos = t.pos;
    a.text = t.text;
    switch (t.type) {
      case Tok::kIdent:
        if (!IsBuiltin(t.text) && !set_.funcs.contains(t.text))
          return Fail(Err(t.pos, fmt::format("function \"{}\" not defined", t.text)));
        a.type = ArgType::kIdent;
        a.name = t.text;
        return a;
      case Tok::kDot: a.type = ArgType::kDot; return a;
      case Tok::kNil: a.type = ArgType::kNil; return a;
      case Tok::kVariable:
        if (!Declared(t.text)) return Fail(Err(t.pos, fmt::format("undefined variable \"{}\"", t.text)));
        a.type = ArgType::kVariable;
        a.name = t.text;
        return a;
      case Tok::kField:
        a.type = ArgType::kField;
        a.fields.push_back(t.text.substr(1));
        return a;
      case Tok::kBool:
        a.type = ArgType::kLiteral;
        a.literal = Value(t.text == "true");
        return a;
      case Tok::kNumber: {
        auto v = ParseNumber(t.text);
        if (!v) return Fail(Err(t.pos, v.error().message()));
        a.type = ArgType::kLiteral;
        a.literal = *v;
        return a;
      }
      case Tok::kString: {
        auto s = Unquote(t.text);
        if (!s) return Fail(Err(t.pos, fmt::format("{}: {}", s.error().message(), t.text)));
        a.type = ArgType::kLiteral;
        a.literal = Value(std::move(*s));
        return a;
      }
      case Tok::kChar: {
        auto s = Unquote(t.text);
        if (!s || s->empty()) return Fail(Err(t.pos, fmt::format("malformed character constant: {}", t.text)));
        Rune r = DecodeRune(*s, 0);
        if (r.len != s->size()) return Fail(Err(t.pos, fmt::format("malformed character constant: {}", t.text)));
        a.type = ArgType::kLiteral;
        a.literal = Value(static_cast<int64_t>(r.c));
        return a;
      }
      case Tok::kLParen: {
        Nesting level(nest_);
        if (level.TooDeep()) return Fail(TooDeep(t.pos));
        auto p = Pipeline("parenthesized pipeline", Tok::kRParen);
        if (!p) return Fail(p.error());
        a.type = ArgType::kPipe;
        a.pipe = *p;
        a.text = src_->substr(t.pos, toks_[i_ - 1].pos + 1 - t.pos);
        return a;
      }
      default:
        return Fail(Unexpected(t, "operand"));
    }
  }

  Set& set_;
  std::string name_;
  std::shared_ptr<const std::string> src_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  size_t prev_pos_ = 0;
  int depth_ = 0;
  int nest_ = 0;  // levels of nesting open, of every kind
  int range_depth_ = 0;
  std::vector<std::string> vars_;
  std::vector<std::shared_ptr<Tree>> defs_;
};

}  // namespace

std::string Location(const Tree& tree, size_t pos) { return tree.name + ":" + LineCol(*tree.src, pos); }

Error ParseInto(Set& set, const std::string& name, std::string_view text) {
  auto src = std::make_shared<const std::string>(text);
  size_t err_pos = 0;
  auto toks = Lexer(*src, set.left, set.right).Run(&err_pos);
  if (!toks) {
    return Error::New(fmt::format("template: {}:{}: {}", name, LineCol(*src, err_pos), toks.error().message()));
  }
  // The parser adds its trees only once the whole text parsed.
  return Parser(set, name, src, std::move(*toks)).Run();
}

}  // namespace orvak::tmpl
