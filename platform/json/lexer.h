// Internal to platform/json: the token reader shared by the tree parser and
// the re-layout functions (Compact, Indent, Writer::Raw), so that both give
// the same errors at the same offsets, and the UTF-8 and number helpers that
// reader and writer agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::json::detail {

inline constexpr size_t kMaxDepth = 10000;

enum class Token : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // an object member name; span includes the quotes
  kString,  // span includes the quotes
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct TokenInfo {
  Token kind = Token::kNull;
  size_t start = 0;  // first byte of the token
  size_t end = 0;    // one past its last byte
  // Strings only: whether the body holds a backslash escape or a byte >= 0x80,
  // so that plain strings can be taken as they are.
  bool escaped = false;
  bool non_ascii = false;
};

// Reads one JSON value token by token, checking the grammar as it goes. Errors
// carry the offset of the offending byte counted from 1, as the decoder
// reports them.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The next token; `done()` turns true once the top-level value is complete.
  Error Next(TokenInfo& tok);
  bool done() const { return state_ == State::kDone; }
  // Just past the last byte consumed.
  size_t pos() const { return pos_; }
  size_t depth() const { return stack_.size(); }

 private:
  enum class State : uint8_t { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kAfterValue, kDone };

  Error Fail(size_t at, std::string_view context) const;
  Error Push(bool object, size_t at);
  void AfterValue() { state_ = stack_.empty() ? State::kDone : State::kAfterValue; }
  Error ScanString(TokenInfo& tok);
  Error ScanNumber(TokenInfo& tok);
  Error ScanLiteral(std::string_view word, Token kind, TokenInfo& tok);

  std::string_view src_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  std::vector<uint8_t> stack_;  // 1 = object, 0 = array
};

// The syntax error text for byte `c`: "invalid character 'c' <context>".
Error SyntaxErrorAt(unsigned char c, size_t offset, std::string_view context);
Error SyntaxErrorText(std::string message, size_t offset);

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes one UTF-8 sequence at the start of `s` (non-empty) strictly: an
// invalid or truncated sequence, an overlong form or an encoded surrogate
// gives size 1 and rune -1, so the caller replaces one byte at a time.
struct Rune {
  int32_t rune;
  size_t size;
};
Rune DecodeRune(std::string_view s);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, uint32_t r);

// Decodes a string token's body (the bytes between the quotes).
void DecodeStringBody(std::string_view body, bool escaped, bool non_ascii, std::string& out);

// The double of a number literal that the grammar accepted. False when the
// value is beyond the type's range; values too small to represent become zero.
bool NumberToDouble(std::string_view text, double& out);
bool NumberToFloat(std::string_view text, float& out);

}  // namespace orvak::json::detail
