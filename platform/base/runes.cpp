/*
 * Converts between UTF-8 bytes and code points, and trims white space with the help of the
 * decoder. The decoder reports a length of at least 1, so a loop that steps by it ends. A
 * malformed byte decodes to the replacement character, which is not white space, so trimming stops
 * there.
 */
#include "platform/base/runes.h"

namespace orvak {

Rune DecodeRune(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // The last continuation byte sits at pos + need: a three-byte lead at 0 in a two-byte string
  // fails, as 0 + 2 >= 2.
  if (pos + need >= s.size()) return {kReplacementChar, 1};  // truncated
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // E0 80 80 yields 0, below the minimum 0x800, so it is overlong. Lead F4 can reach 0x13FFFF,
  // hence the upper limit.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kReplacementChar, 1};
  return {c, need + 1};
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const Rune r = DecodeRune(s, start);
    if (!IsWhiteSpace(r.c)) break;
    start += r.len;
  }
  size_t end = start;  // just past the last character that is not white space
  // Scans forwards because a trailing A0 byte could end U+00A0 or some other character; decoding
  // from a known boundary settles which.
  for (size_t i = start; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.len;
    if (!IsWhiteSpace(r.c)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace orvak
