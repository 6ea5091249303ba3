#include "ranlow/svcparams.h"

#include <cstdint>

#include <fmt/format.h>

#include "internal/sockets/sockets.h"
#include "platform/base/quote.h"
#include "platform/base/runes.h"
#include "platform/base/strings.h"

namespace orvak::ranlow {

namespace {

// Longer texts are refused before scanning: no real parameter list comes
// near it, and the scan looks ahead repeatedly.
constexpr size_t kMaxSvcParamsLength = 4096;

constexpr bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes escapes: `\X` is X, `\DDD` the code point DDD (at most 255) in
// UTF-8. Parentheses and semicolons are refused even escaped: the zone-file
// syntax gives them meaning, and no parameter value needs them.
Result<std::string> DecodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool escaped = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '(' || c == ')' || c == ';') {
      return Fail(Errorf("illegal character in value {} at position {}: {}", QuoteText(value), i, c));
    }
    if (!escaped && c == '\\') {
      escaped = true;
      continue;
    }
    if (escaped && c >= '0' && c <= '9') {
      if (value.size() - i < 3) {
        return Fail(Errorf("value ends with incomplete escape sequence: {}", value.substr(i)));
      }
      const std::string_view digits = value.substr(i, 3);
      auto n = internal::sockets::ParseUint(digits, 10, 64);
      if (!n) return Fail(n.error());
      if (*n > 255) return Fail(Errorf("invalid decimal octet in escape sequence: {} ({})", digits, *n));
      AppendRune(out, static_cast<char32_t>(*n));
      i += 2;
      escaped = false;
      continue;
    }
    out.push_back(c);
    escaped = false;
  }
  return out;
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// The closing quote of a quoted value starting at `start`: a double quote
// is escaped when the last character before it that is neither a separator
// nor a double quote is a backslash.
size_t FindClosingQuote(std::string_view s, size_t start) {
  char last = 0;
  for (size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      if (last != '\\') return i;
    } else if (!IsSeparator(c)) {
      last = c;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<SvcParams> ParseSvcParams(std::string_view text) {
  const std::string_view trimmed = TrimUnicodeSpace(text);
  if (trimmed.size() > kMaxSvcParamsLength) return Fail(Errorf("input too long: {}", trimmed.size()));
  SvcParams params;
  if (trimmed.empty()) return params;

  // The blank at the end closes the last key or unquoted value.
  std::string s(trimmed);
  s.push_back(' ');
  size_t pos = 0;
  size_t search = 0;
  while (pos < s.size()) {
    size_t stop = search;
    while (stop < s.size() && s[stop] != '=' && !IsSeparator(s[stop])) ++stop;
    if (stop >= s.size()) break;
    if (s[stop] != '=') {
      params.insert_or_assign(s.substr(pos, stop - pos), std::vector<std::string>{});
      pos = search = stop + 1;
      continue;
    }

    std::string key = ToLowerASCII(TrimUnicodeSpace(std::string_view(s).substr(pos, stop - pos)));
    size_t start = stop + 1;
    std::string_view value;
    if (start < s.size() && s[start] == '"') {
      ++start;
      const size_t close = FindClosingQuote(s, start);
      if (close == std::string_view::npos) {
        // Unterminated: what follows the quote is read again as keys.
        pos = start;
        search = start + 1;
        continue;
      }
      value = std::string_view(s).substr(start, close - start);
      pos = search = close + 2;
    } else {
      size_t end = start;
      while (!IsSeparator(s[end])) ++end;  // the appended blank stops it
      value = std::string_view(s).substr(start, end - start);
      if (const size_t dq = value.find('"'); dq != std::string_view::npos) {
        return Fail(Errorf("illegal DQUOTE at position {}", start + dq));
      }
      pos = search = end + 1;
    }
    if (value.empty()) continue;
    auto decoded = DecodeValue(value);
    if (!decoded) return Fail(decoded.error());
    params.insert_or_assign(std::move(key), SplitCommas(*decoded));
  }
  return params;
}

std::string SvcParams::String() const {
  std::string out;
  for (const auto& [key, values] : *this) {
    if (!out.empty()) out.push_back(' ');
    out += key;
    bool has_value = false;
    bool quote = false;
    for (const std::string& v : values) {
      has_value = has_value || !v.empty();
      quote = quote || v.find_first_of(" \"") != std::string::npos;
    }
    if (!has_value) continue;
    out.push_back('=');
    if (quote) out.push_back('"');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      for (const char c : values[i]) {
        if (c == '"' || c == ',') out.push_back('\\');
        out.push_back(c);
      }
    }
    if (quote) out.push_back('"');
  }
  return out;
}

}  // namespace orvak::ranlow
