// UTF-8 code points: decoding, encoding and Unicode white space, for the
// readers that treat their input as text rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvak {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point and the number of bytes it took. A byte sequence
// that is not valid UTF-8 (overlong, surrogate, out of range, truncated)
// decodes as U+FFFD of length 1, so every invalid byte becomes one U+FFFD.
struct Rune {
  char32_t c;
  size_t len;
};

// Decodes the code point at `pos`; `pos` must be inside `s`.
Rune DecodeRune(std::string_view s, size_t pos);

// Appends the UTF-8 encoding of `c`.
void AppendRune(std::string& out, char32_t c);

// The Unicode White_Space property: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0 and the other space separators.
constexpr bool IsWhiteSpace(char32_t c) {
  if (c <= 0xFF) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
  }
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Removes leading and trailing white space, Unicode's included.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace orvak
