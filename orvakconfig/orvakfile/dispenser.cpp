/*
 * Walks a token list with a cursor that starts at -1, before the first token, and a nesting level
 * that counts open blocks. Argument reading is built on steps that stay on the current line, block
 * reading on braces that end their line, and a segment is collected by combining the two. The
 * methods here keep the cursor between -1 and the last index. Errors take their file and line from
 * the token under the cursor, so callers should report a problem before moving on.
 */
#include "orvakconfig/orvakfile/dispenser.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "orvakconfig/orvakfile/runes.h"

namespace orvak::orvakconfig::orvakfile {

namespace {

// An optionally signed base-10 integer that fits 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars accepts a leading '-' but no '+', so the plus is removed by hand. The check after
  // it refuses "+-5", which would otherwise read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12ab" stops at 'a' and is refused, as is a value beyond 64
  // bits.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Moves `i` past a run of digits and tells whether there was at least one.
bool IsDigits(std::string_view s, size_t& i, bool hex) {
  const size_t start = i;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) ||
                          (hex && std::isxdigit(static_cast<unsigned char>(s[i]))))) {
    ++i;
  }
  return i > start;
}

// Folds `a` alone, so `b` must already be in lower case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// A decimal or hexadecimal floating-point number, or inf, infinity and nan
// in any letter case; out of range is not a number.
std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (EqualFold(body, "nan")) return std::nan("");

  // Check the syntax first: strtod accepts more (leading space, hex without
  // an exponent) than a number written in a config should.
  size_t i = 0;
  const bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) i = 2;
  bool mantissa = IsDigits(body, i, hex);
  if (i < body.size() && body[i] == '.') {
    ++i;
    // IsDigits stands first so that it runs even when digits came before the point. With the
    // operands swapped, "1.5" would leave `i` on the 5 and be refused. Digits on one side are
    // enough: "5." and ".5" pass, "." does not.
    mantissa = IsDigits(body, i, hex) || mantissa;
  }
  if (!mantissa) return std::nullopt;
  // In hexadecimal, 'e' is a digit, so 'p' marks the exponent; the exponent itself is decimal in
  // both forms.
  if (i < body.size() && (hex ? (body[i] == 'p' || body[i] == 'P') : (body[i] == 'e' || body[i] == 'E'))) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!IsDigits(body, i, false)) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its exponent
  }
  if (i != body.size()) return std::nullopt;

  const std::string text(s);
  // strtod sets errno on a range error but does not clear it on success, so a stale value has to
  // be removed first.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Overflow such as "1e999" is refused. Underflow can set ERANGE too, but its result is finite
  // and is kept.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// Supplies the quotes between entries, while the callers' formats add the outer ones: a and b give
// a','b, printed as ['a','b'].
std::string JoinChain(const std::vector<std::string>& chain) {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += "','";
    out += chain[i];
  }
  return out;
}

}  // namespace

const orvakfile::Token& Dispenser::current() const {
  // Static because callers receive references into it, for example through Val() and File().
  static const orvakfile::Token kZero;
  return onToken() ? tokens_[cursor_] : kZero;
}

// The new dispenser starts before its first token at nesting 0 and without this one's context
// values.
Dispenser Dispenser::NewFromNextSegment() { return Dispenser(std::vector<orvakfile::Token>(NextSegment())); }

bool Dispenser::Next() {
  // The size is made signed before subtracting; for an empty list an unsigned 0 - 1 would wrap to
  // a huge number.
  if (cursor_ < static_cast<int64_t>(tokens_.size()) - 1) {
    ++cursor_;
    return true;
  }
  return false;
}

bool Dispenser::Prev() {
  if (cursor_ < 0) return false;
  // From the first token this goes to -1 and returns false, yet the cursor has moved; a following
  // Next returns to that token.
  --cursor_;
  return onToken();
}

bool Dispenser::NextArg() {
  if (!nextOnSameLine()) return false;
  if (Val() == "{") {
    --cursor_;  // a brace opens a block; it is never an argument
    return false;
  }
  return true;
}

bool Dispenser::NextLine() {
  if (cursor_ < 0) {
    if (tokens_.empty()) return false;
    ++cursor_;
    return true;
  }
  // The bounds check is needed because isNextOnNewLine also answers true on the last token, where
  // a step would leave the list.
  if (cursor_ < static_cast<int64_t>(tokens_.size()) - 1 && isNextOnNewLine()) {
    ++cursor_;
    return true;
  }
  return false;
}

// A directive parser reads a block by calling this in a loop; each true
// result leaves the cursor on the next token of the block. A block opens with
// a "{" that ends its line and closes with a "}" that ends its line; nested
// blocks are entered and left as the loop goes on, their braces seen as
// tokens. A normal end leaves the cursor on the block's closing "}".
bool Dispenser::NextBlock(int64_t initial_nesting) {
  // At or below the initial level the loop has not entered its block yet, so a "{" must follow on
  // this line. Any other token is handed back by stepping the cursor back, and so stays readable
  // as an argument.
  if (nesting_ <= initial_nesting) {
    if (!nextOnSameLine()) return false;
    if (Val() != "{") {
      --cursor_;
      return false;
    }
    Next();
    if (Val() == "}") return false;  // an empty block
    ++nesting_;
    return true;
  }
  if (cursor_ >= static_cast<int64_t>(tokens_.size()) - 1) return false;  // left open: the level stays
  Next();
  bool closed = false;
  if (Val() == "}") {
    // A brace followed by another token on its line does not change the level; the cursor moves on
    // to that token instead.
    if (!isNextOnNewLine()) {
      nextOnSameLine();
    } else {
      --nesting_;
      closed = true;
    }
  }
  if (!closed && Val() == "{") {
    if (!isNextOnNewLine()) {
      nextOnSameLine();
    } else {
      ++nesting_;
    }
  }
  // For the tokens a { b { c } }, with line breaks after each brace and after c, the calls from
  // `a` at level 0 stop on b (1), the inner { (2), c (2) and the inner } (1), then return false on
  // the outer } (0).
  return nesting_ > initial_nesting;
}

void Dispenser::Reset() {
  cursor_ = -1;
  nesting_ = 0;
}

std::string Dispenser::ValRaw() const {
  const orvakfile::Token& t = current();
  if (t.wasQuoted == '"' || t.wasQuoted == '`') {
    const char q = static_cast<char>(t.wasQuoted);
    return std::string(1, q) + t.Text + q;
  }
  return t.Text;
}

ScalarValue Dispenser::ScalarVal() const {
  if (!onToken()) return std::monostate{};
  const orvakfile::Token& t = current();
  // Quoting keeps a value as text: a quoted 5 is the string "5", a bare 5 the integer.
  if (t.wasQuoted != 0) return t.Text;
  // The order decides overlaps: a bare 1 is an integer, not true, and digits too large for 64 bits
  // go on to become a double.
  if (auto i = ParseInt(t.Text)) return *i;
  if (auto f = ParseFloat(t.Text)) return *f;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view s : kTrue) {
    if (t.Text == s) return true;
  }
  for (std::string_view s : kFalse) {
    if (t.Text == s) return false;
  }
  return t.Text;
}

bool Dispenser::Args(std::initializer_list<std::string*> targets) {
  for (std::string* target : targets) {
    // On a missing argument the targets already filled keep their values and the cursor stays on
    // the last argument read.
    if (!NextArg()) return false;
    *target = Val();
  }
  return true;
}

bool Dispenser::AllArgs(std::initializer_list<std::string*> targets) {
  if (!Args(targets)) return false;
  if (NextArg()) {
    // Undoes the probing step, so the extra argument is the next one to be read.
    Prev();
    return false;
  }
  return true;
}

int Dispenser::CountRemainingArgs() {
  int count = 0;
  while (NextArg()) ++count;
  // Takes back as many steps as were made, leaving the cursor where it was.
  for (int i = 0; i < count; ++i) Prev();
  return count;
}

std::vector<std::string> Dispenser::RemainingArgs() {
  std::vector<std::string> args;
  while (NextArg()) args.push_back(Val());
  return args;
}

std::vector<std::string> Dispenser::RemainingArgsRaw() {
  std::vector<std::string> args;
  while (NextArg()) args.push_back(ValRaw());
  return args;
}

// Keeps whole tokens, so the arguments retain their file, line and quoting, which the string forms
// lose.
std::vector<orvakfile::Token> Dispenser::RemainingArgsAsTokens() {
  std::vector<orvakfile::Token> args;
  while (NextArg()) args.push_back(current());
  return args;
}

Segment Dispenser::NextSegment() {
  Segment seg;
  seg.push_back(current());
  while (NextArg()) seg.push_back(current());
  // Measured from the current level, so a directive inside an outer block ends with its own block,
  // not the outer one.
  const int64_t nesting = nesting_;
  bool entered = false;
  while (NextBlock(nesting)) {
    if (!entered) {
      // The first successful NextBlock has already passed the "{", so the cursor goes back once to
      // copy it. Prev and Next leave the nesting level alone.
      Prev();
      seg.push_back(current());  // the block's "{"
      Next();
      entered = true;
    }
    seg.push_back(current());
  }
  if (entered) seg.push_back(current());  // the closing "}"
  return seg;
}

const std::vector<orvakfile::Token>& Dispenser::Delete() {
  if (onToken()) {
    tokens_.erase(tokens_.begin() + cursor_);
    // Stepping back makes the next Next() reach the token after the deleted one: deleting b from a
    // b c leaves the cursor on a, then c follows. Deleting the first token leaves the cursor at
    // -1.
    --cursor_;
  }
  return tokens_;
}

const std::vector<orvakfile::Token>& Dispenser::DeleteN(int n) {
  if (n > 0 && cursor_ >= n - 1 && onToken()) {
    // With the cursor at 4 and n = 3, this removes indexes 2 to 4 and the cursor ends at 1.
    tokens_.erase(tokens_.begin() + (cursor_ - n + 1), tokens_.begin() + cursor_ + 1);
    cursor_ -= n;
  }
  return tokens_;
}

void Dispenser::SetContext(const std::string& key, std::any value) { context_[key] = std::move(value); }

std::any Dispenser::GetContext(const std::string& key) const {
  auto it = context_.find(key);
  return it == context_.end() ? std::any() : it->second;
}

std::string Dispenser::GetContextString(const std::string& key) const {
  auto it = context_.find(key);
  if (it == context_.end()) return {};
  // Matches std::string exactly; a stored const char* gives "".
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

Error Dispenser::ArgErr() const {
  if (Val() == "{") return Err("unexpected token '{', expecting argument");
  return Errf("wrong argument count or unexpected line ending after '{}'", Val());
}

Error Dispenser::SyntaxErr(std::string_view expected) const {
  const orvakfile::Token& t = current();
  // Prints the import chain even when it is empty, unlike WrapErr, which leaves it out for tokens
  // that were not imported.
  return Errorf("syntax error: unexpected token '{}', expecting '{}', at {}:{} import chain: ['{}']", t.Text,
                expected, t.File, t.Line, JoinChain(t.Imports()));
}

Error Dispenser::EOFErr() const { return Err("unexpected EOF"); }

Error Dispenser::Err(std::string message) const { return WrapErr(Error::New(std::move(message))); }

Error Dispenser::WrapErr(Error err) const {
  const orvakfile::Token& t = current();
  // An empty error still gives a located message, with "<nil>" as its text.
  std::string message = err ? err.message() : std::string("<nil>");
  if (t.Imports().empty()) {
    message = fmt::format("{}, at {}:{}", message, t.File, t.Line);
  } else {
    message = fmt::format("{}, at {}:{} import chain ['{}']", message, t.File, t.Line, JoinChain(t.Imports()));
  }
  return Error::Wrap(std::move(err), std::move(message));
}

bool Dispenser::nextOnSameLine() {
  if (cursor_ < 0) {
    if (tokens_.empty()) return false;
    // Before the list, the first token counts as being on the same line, so argument reading can
    // start on a new dispenser.
    ++cursor_;
    return true;
  }
  if (cursor_ >= static_cast<int64_t>(tokens_.size()) - 1) return false;
  // The qualified name picks the free function on two tokens; the member of the same name would
  // hide it.
  if (!orvakfile::isNextOnNewLine(tokens_[cursor_], tokens_[cursor_ + 1])) {
    ++cursor_;
    return true;
  }
  return false;
}

bool Dispenser::isNewLine() const {
  if (cursor_ <= 0) return true;
  if (cursor_ >= static_cast<int64_t>(tokens_.size())) return false;
  return orvakfile::isNextOnNewLine(tokens_[cursor_ - 1], tokens_[cursor_]);
}

bool Dispenser::isNextOnNewLine() const {
  if (cursor_ < 0) return false;
  // The last token counts as ending its line, which lets a "}" at the very end of the input close
  // its block.
  if (cursor_ >= static_cast<int64_t>(tokens_.size()) - 1) return true;
  return orvakfile::isNextOnNewLine(tokens_[cursor_], tokens_[cursor_ + 1]);
}

}  // namespace orvak::orvakconfig::orvakfile
