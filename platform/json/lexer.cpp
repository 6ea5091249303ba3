/*
 * Splits JSON text into tokens while checking the grammar, then offers the conversions that turn
 * accepted string and number spans into values. Lexer::Next picks its action from state_ and the
 * next byte, passes strings, numbers and literals to the Scan methods, and leaves in state_ what
 * may follow. Open containers sit on stack_ instead of the call stack, and its top decides which
 * closing bracket and which separator rule apply. Scanning records spans and flags without
 * decoding, so DecodeStringBody depends on a body and flags that ScanString has passed.
 */
#include "platform/json/lexer.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/json/value.h"

namespace orvak::json::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The offending byte as the error texts show it: quoted, printable bytes as
// they are, others escaped. A byte >= 0x80 is shown as the code point of the
// same number, so messages stay valid UTF-8 whatever the input.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s = "'";
  switch (c) {
    case '\\': s += R"(\\)"; break;
    case '\a': s += R"(\a)"; break;
    case '\b': s += R"(\b)"; break;
    case '\f': s += R"(\f)"; break;
    case '\n': s += R"(\n)"; break;
    case '\r': s += R"(\r)"; break;
    case '\t': s += R"(\t)"; break;
    case '\v': s += R"(\v)"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xf];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xa0 || c == 0xad) {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xf];
      } else {
        // Byte 0xe9 is written as U+00E9, the two bytes c3 a9.
        AppendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The -1 for a non-hex byte doubles as the validity test in ScanString and Hex4.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string body.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    // JSON forbids raw control characters in strings; ScanString turns this stop into an error.
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
    // Bytes from 0x80 up are legal here and stop the scan just so that ScanString can set
    // non_ascii.
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
  }
};
constexpr StringStops kStops;

}  // namespace

Error SyntaxErrorText(std::string message, size_t offset) {
  return Error::New(std::move(message), &kSyntaxError,
                    std::make_shared<SyntaxError>(static_cast<int64_t>(offset)));
}

Error SyntaxErrorAt(unsigned char c, size_t offset, std::string_view context) {
  return SyntaxErrorText(fmt::format("invalid character {} {}", QuoteChar(c), context), offset);
}

// Reads src_[at], so `at` must be below the input size; the scanners test for the end first and
// return kUnexpectedEOF there. The reported offset counts from 1: a bad first byte gives 1.
Error Lexer::Fail(size_t at, std::string_view context) const {
  return SyntaxErrorAt(static_cast<unsigned char>(src_[at]), at + 1, context);
}

Error Lexer::Push(bool object, size_t at) {
  // Tested before the push, so kMaxDepth containers may be open at once and the next opening
  // bracket fails, with the stack unchanged.
  if (stack_.size() >= kMaxDepth) return SyntaxErrorText("exceeded max depth", at + 1);
  stack_.push_back(object ? 1 : 0);
  return {};
}

// Commas and colons yield no token: they change the state and the loop goes round again, so one
// call may consume a separator, whitespace and a token.
Error Lexer::Next(TokenInfo& tok) {
  const size_t n = src_.size();
  for (;;) {
    // Once the top-level value is complete the rest of the input is not looked at; ParseAll checks
    // it separately.
    if (state_ == State::kDone) return Error::Of(kEOF);
    while (pos_ < n && IsSpace(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    if (pos_ == n) {
      // State kValue with an empty stack occurs just before the first value, so blank input gives
      // kEOF, while "[1," has an open array and gives kUnexpectedEOF.
      bool nothing_yet = state_ == State::kValue && stack_.empty();
      return Error::Of(nothing_yet ? kEOF : kUnexpectedEOF);
    }
    const char c = src_[pos_];
    tok.start = pos_;
    // Callers reuse one TokenInfo and ScanString can set these flags but not clear them, so they
    // must be reset for each token.
    tok.escaped = tok.non_ascii = false;
    switch (state_) {
      // Set right after '[' and nowhere else. A comma leads to kValue instead, which is why "[]"
      // is accepted and "[1,]" fails at the bracket.
      case State::kValueOrClose:
        if (c == ']') {
          stack_.pop_back();
          tok.kind = Token::kEndArray;
          tok.end = ++pos_;
          // The closed array is itself a value of its parent. The pop has to come first, since
          // AfterValue reads the stack to choose between kAfterValue and kDone.
          AfterValue();
          return {};
        }
        [[fallthrough]];
      case State::kValue:
        switch (c) {
          case '{':
            if (auto err = Push(true, pos_)) return err;
            tok.kind = Token::kBeginObject;
            tok.end = ++pos_;
            state_ = State::kKeyOrClose;
            return {};
          case '[':
            if (auto err = Push(false, pos_)) return err;
            tok.kind = Token::kBeginArray;
            tok.end = ++pos_;
            state_ = State::kValueOrClose;
            return {};
          case '"':
            if (auto err = ScanString(tok)) return err;
            tok.kind = Token::kString;
            AfterValue();
            return {};
          case 't':
            return ScanLiteral("true", Token::kTrue, tok);
          case 'f':
            return ScanLiteral("false", Token::kFalse, tok);
          case 'n':
            return ScanLiteral("null", Token::kNull, tok);
          default:
            if (c == '-' || IsDigit(c)) return ScanNumber(tok);
            return Fail(pos_, "looking for beginning of value");
        }
      // The same scheme for objects: '}' may follow '{' directly, but after a comma the state is
      // kKey and a closing brace is an error.
      case State::kKeyOrClose:
        if (c == '}') {
          stack_.pop_back();
          tok.kind = Token::kEndObject;
          tok.end = ++pos_;
          AfterValue();
          return {};
        }
        [[fallthrough]];
      case State::kKey:
        if (c != '"') return Fail(pos_, "looking for beginning of object key string");
        if (auto err = ScanString(tok)) return err;
        tok.kind = Token::kKey;
        state_ = State::kColon;
        return {};
      case State::kColon:
        if (c != ':') return Fail(pos_, "after object key");
        ++pos_;
        state_ = State::kValue;
        continue;
      case State::kAfterValue: {
        // back() is valid because AfterValue chooses this state only while a container is open.
        const bool object = stack_.back() == 1;
        if (c == ',') {
          ++pos_;
          state_ = object ? State::kKey : State::kValue;
          continue;
        }
        // The closer must match the innermost container, so "[1}" fails with "after array
        // element".
        if (c == (object ? '}' : ']')) {
          stack_.pop_back();
          tok.kind = object ? Token::kEndObject : Token::kEndArray;
          tok.end = ++pos_;
          AfterValue();
          return {};
        }
        return Fail(pos_, object ? "after object key:value pair" : "after array element");
      }
      case State::kDone:
        break;
    }
  }
}

// Starts with pos_ on the opening quote and moves it past the closing one on success; an error
// leaves it where it was. Malformed UTF-8 is not an error here: DecodeStringBody replaces it
// later.
Error Lexer::ScanString(TokenInfo& tok) {
  const size_t n = src_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(src_.data());
  size_t i = pos_ + 1;
  for (;;) {
    while (i < n && !kStops.stop[s[i]]) ++i;
    if (i == n) return Error::Of(kUnexpectedEOF);
    const unsigned char c = s[i];
    if (c == '"') break;
    if (c >= 0x80) {
      tok.non_ascii = true;
      ++i;
      continue;
    }
    // Quotes and high bytes are handled above, so what stopped the scan is a control byte or a
    // backslash.
    if (c < 0x20) return Fail(i, "in string literal");
    // A backslash escape.
    tok.escaped = true;
    if (++i == n) return Error::Of(kUnexpectedEOF);
    switch (s[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++i;
        break;
      case 'u':
        ++i;
        // Checks four hex digits and leaves i just past them. Surrogate pairing is not examined
        // until DecodeStringBody.
        for (int k = 0; k < 4; ++k, ++i) {
          if (i == n) return Error::Of(kUnexpectedEOF);
          if (HexValue(s[i]) < 0) return Fail(i, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return Fail(i, "in string escape code");
    }
  }
  pos_ = i + 1;
  tok.end = pos_;
  return {};
}

// Next calls this on '-' or a digit, so the first read is within bounds. The token ends at the
// first byte that cannot extend it, and the following call judges that byte.
Error Lexer::ScanNumber(TokenInfo& tok) {
  const size_t n = src_.size();
  size_t i = pos_;
  auto at = [&](size_t k) { return static_cast<unsigned char>(src_[k]); };
  if (at(i) == '-') {
    if (++i == n) return Error::Of(kUnexpectedEOF);
    if (!IsDigit(at(i))) return Fail(i, "in numeric literal");
  }
  // A leading zero ends the integer part. In "[012]" the token is "0", and the next call rejects
  // the '1' at offset 3 with "after array element".
  if (at(i) == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(at(i))) ++i;
  }
  if (i < n && at(i) == '.') {
    if (++i == n) return Error::Of(kUnexpectedEOF);
    if (!IsDigit(at(i))) return Fail(i, "after decimal point in numeric literal");
    while (i < n && IsDigit(at(i))) ++i;
  }
  if (i < n && (at(i) == 'e' || at(i) == 'E')) {
    if (++i == n) return Error::Of(kUnexpectedEOF);
    if (at(i) == '+' || at(i) == '-') {
      if (++i == n) return Error::Of(kUnexpectedEOF);
    }
    if (!IsDigit(at(i))) return Fail(i, "in exponent of numeric literal");
    while (i < n && IsDigit(at(i))) ++i;
  }
  tok.kind = Token::kNumber;
  tok.end = pos_ = i;
  AfterValue();
  return {};
}

Error Lexer::ScanLiteral(std::string_view word, Token kind, TokenInfo& tok) {
  const size_t n = src_.size();
  // Next has already matched the first letter, so comparison starts at 1. "tru" ends in
  // kUnexpectedEOF, while "trx" fails at offset 3, expecting 'u'.
  for (size_t k = 1; k < word.size(); ++k) {
    const size_t i = pos_ + k;
    if (i == n) return Error::Of(kUnexpectedEOF);
    if (src_[i] != word[k]) {
      return Fail(i, fmt::format("in literal {} (expecting '{}')", word, word[k]));
    }
  }
  tok.kind = kind;
  tok.end = pos_ += word.size();
  AfterValue();
  return {};
}

Rune DecodeRune(std::string_view str) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const size_t n = str.size();
  const unsigned char c = s[0];
  if (c < 0x80) return {c, 1};
  // Size 1 lets the caller resume at the very next byte, so a valid character after a broken
  // sequence is not swallowed.
  constexpr Rune kBad{-1, 1};
  // The length test comes first, so a truncated sequence fails without a read past the end. The
  // narrower bounds passed below apply to the second byte alone.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return k < n && s[k] >= lo && s[k] <= hi;
  };
  if (c < 0xc2) return kBad;  // stray continuation byte or overlong two-byte form
  if (c < 0xe0) {
    if (!cont(1)) return kBad;
    return {((c & 0x1f) << 6) | (s[1] & 0x3f), 2};
  }
  if (c < 0xf0) {
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    // For example e2 82 ac gives 0x2000 | 0x80 | 0x2c = U+20AC.
    return {((c & 0x0f) << 12) | ((s[1] & 0x3f) << 6) | (s[2] & 0x3f), 3};
  }
  if (c < 0xf5) {
    // After f0, a second byte below 0x90 would encode a value under U+10000, an overlong form.
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {((c & 0x07) << 18) | ((s[1] & 0x3f) << 12) | ((s[2] & 0x3f) << 6) | (s[3] & 0x3f), 4};
  }
  return kBad;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.rune < 0) return false;
    i += r.size;
  }
  return true;
}

// Expects a Unicode code point that is not a surrogate and does not test for it; DecodeStringBody
// swaps lone surrogates for U+FFFD before calling.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

namespace {

constexpr uint32_t kReplacement = 0xfffd;

// Four hex digits at the start of `s` (already checked by the lexer), or -1
// when `s` is too short.
int32_t Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = HexValue(static_cast<unsigned char>(s[k]));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

void DecodeStringBody(std::string_view body, bool escaped, bool non_ascii, std::string& out) {
  // A body with no escapes and no malformed UTF-8 already is its decoded form and is copied whole.
  // Passing false for a flag that should be true would let undecoded bytes through.
  if (!escaped && (!non_ascii || ValidUTF8(body))) {
    out.assign(body);
    return;
  }
  out.clear();
  // An estimate, not a bound: escapes shrink, but a malformed byte grows from one byte to the
  // three of U+FFFD, and the string then reallocates.
  out.reserve(body.size());
  size_t i = 0;
  const size_t n = body.size();
  while (i < n) {
    // Copy the run up to the next byte that needs attention in one go.
    size_t j = i;
    while (j < n && body[j] != '\\' && static_cast<unsigned char>(body[j]) < 0x80) ++j;
    out.append(body.data() + i, j - i);
    i = j;
    if (i == n) break;
    if (body[i] != '\\') {
      Rune r = DecodeRune(body.substr(i));
      if (r.rune < 0) {
        AppendRune(out, kReplacement);
      } else {
        out.append(body.data() + i, r.size);
      }
      i += r.size;
      continue;
    }
    // The lexer guarantees a byte after each backslash, so this index stays inside the body.
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t r = Hex4(body.substr(i));
        i += 4;
        if (r >= 0xd800 && r < 0xe000) {
          // A high surrogate followed by an escaped low one is one code point;
          // anything else is a lone surrogate, replaced, and what follows is
          // read on its own.
          if (r < 0xdc00 && i + 1 < n && body[i] == '\\' && body[i + 1] == 'u') {
            // i is on the second backslash, so its digits start two bytes on.
            int32_t lo = Hex4(body.substr(i + 2));
            if (lo >= 0xdc00 && lo < 0xe000) {
              AppendRune(out, 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00));
              i += 6;
              break;
            }
          }
          r = kReplacement;
        }
        AppendRune(out, static_cast<uint32_t>(r));
        break;
      }
      default:
        break;  // the lexer admits no other escape
    }
  }
}

namespace {

// The decimal order of magnitude of a literal whose conversion went out of
// range: positive for huge values, zero or less for tiny ones.
int64_t Magnitude(std::string_view text) {
  // Counts integer digits from the first nonzero one, or subtracts the zeros that follow the
  // point, then adds the exponent: "1e400" gives 1 + 400 = 401, "0.001e-400" gives -2 - 400 =
  // -402.
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t mag = 0;
  bool seen_nonzero = false;
  while (i < text.size() && IsDigit(text[i])) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++mag;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) {
      if (seen_nonzero) break;
      if (text[i] != '0') {
        seen_nonzero = true;
        break;
      }
      --mag;
      ++i;
    }
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    int64_t exp = 0;
    while (i < text.size() && IsDigit(text[i])) {
      // Stops accumulating at a billion, so exp stays below 10^10 and cannot overflow however many
      // digits follow; the rest are still stepped over.
      if (exp < 1000000000) exp = exp * 10 + (text[i] - '0');
      ++i;
    }
    mag += neg ? -exp : exp;
  }
  return mag;
}

template <class F>
bool ToFloating(std::string_view text, F& out) {
  F v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc()) {
    out = v;
    return true;
  }
  // from_chars reports overflow and underflow with the same code, so the magnitude tells them
  // apart. Zero is a sufficient dividing line, as both limits of float and double lie dozens of
  // powers of ten away.
  if (ec == std::errc::result_out_of_range && Magnitude(text) <= 0) {
    // Keeps the sign, so "-1e-400" becomes negative zero.
    out = !text.empty() && text[0] == '-' ? -F(0) : F(0);
    return true;
  }
  // `out` is left untouched; Parser::Run then stores an infinity with the literal's sign.
  return false;
}

}  // namespace

bool NumberToDouble(std::string_view text, double& out) { return ToFloating(text, out); }
// Converts directly to float, which avoids rounding twice by way of double and applies float's own
// range: "1e39" fails here but is a valid double.
bool NumberToFloat(std::string_view text, float& out) { return ToFloating(text, out); }

}  // namespace orvak::json::detail
