// Shell-style patterns and globbing over any FS.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"

namespace orvak::fs {

namespace {

// A code point and the bytes it took. A byte that does not start valid
// UTF-8 decodes to a value above every code point, so it matches only
// itself.
struct Char {
  char32_t c;
  size_t len;
};

Char Decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const char32_t bad = 0x110000 + b0;
  size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {bad, 1};
  }
  if (i + len > s.size()) return {bad, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {bad, 1};
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {bad, 1};
  return {c, len};
}

struct Token {
  enum Kind : uint8_t { kLiteral, kAnyChar, kStar, kClass } kind;
  bool negate = false;
  char32_t c = 0;              // kLiteral
  uint32_t first = 0, end = 0;  // kClass: its ranges in Pattern::ranges
};

struct Pattern {
  std::vector<Token> tokens;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

Error BadPattern() { return Error::Of(kBadPattern); }

// One character of a class: escaped, or anything but an unescaped '-' or
// ']'.
Result<char32_t> ClassChar(std::string_view p, size_t& i) {
  if (i >= p.size()) return Fail(BadPattern());
  if (p[i] == '-' || p[i] == ']') return Fail(BadPattern());
  if (p[i] == '\\') {
    if (++i >= p.size()) return Fail(BadPattern());
  }
  const Char ch = Decode(p, i);
  i += ch.len;
  return ch.c;
}

// Parses the whole pattern, so that a malformed one is an error whatever
// name it is matched against.
Result<Pattern> Parse(std::string_view p) {
  Pattern out;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      if (out.tokens.empty() || out.tokens.back().kind != Token::kStar) out.tokens.push_back({Token::kStar});
      ++i;
    } else if (c == '?') {
      out.tokens.push_back({Token::kAnyChar});
      ++i;
    } else if (c == '\\') {
      if (++i >= p.size()) return Fail(BadPattern());
      const Char ch = Decode(p, i);
      out.tokens.push_back({Token::kLiteral, false, ch.c});
      i += ch.len;
    } else if (c == '[') {
      Token t{Token::kClass};
      ++i;
      if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
        t.negate = true;
        ++i;
      }
      t.first = static_cast<uint32_t>(out.ranges.size());
      for (;;) {
        if (i >= p.size()) return Fail(BadPattern());
        if (p[i] == ']' && out.ranges.size() > t.first) {
          ++i;
          break;
        }
        auto lo = ClassChar(p, i);
        if (!lo) return Fail(lo.error());
        char32_t hi = *lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          auto h = ClassChar(p, i);
          if (!h) return Fail(h.error());
          hi = *h;
        }
        out.ranges.emplace_back(*lo, hi);
      }
      t.end = static_cast<uint32_t>(out.ranges.size());
      out.tokens.push_back(t);
    } else {
      const Char ch = Decode(p, i);
      out.tokens.push_back({Token::kLiteral, false, ch.c});
      i += ch.len;
    }
  }
  return out;
}

bool MatchOne(const Pattern& p, const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kLiteral: return t.c == c;
    case Token::kAnyChar: return true;
    case Token::kClass: {
      bool in = false;
      for (uint32_t k = t.first; k < t.end && !in; ++k) in = p.ranges[k].first <= c && c <= p.ranges[k].second;
      return in != t.negate;
    }
    case Token::kStar: return false;
  }
  return false;
}

bool IsSlash(const Token& t) { return t.kind == Token::kLiteral && t.c == '/'; }

// Matches tokens [tb, te), which hold no literal '/', against one element of
// the name, which holds no '/'. Within an element a star matches any run,
// so returning to the latest star on a mismatch is enough.
bool MatchElement(const Pattern& p, size_t tb, size_t te, std::string_view s) {
  size_t ti = tb, si = 0;
  size_t star_t = te, star_s = 0;
  while (si < s.size()) {
    if (ti < te && p.tokens[ti].kind == Token::kStar) {
      star_t = ti++;
      star_s = si;
      continue;
    }
    const Char ch = Decode(s, si);
    if (ti < te && MatchOne(p, p.tokens[ti], ch.c)) {
      ++ti;
      si += ch.len;
      continue;
    }
    if (star_t == te) return false;
    star_s += Decode(s, star_s).len;
    si = star_s;
    ti = star_t + 1;
  }
  while (ti < te && p.tokens[ti].kind == Token::kStar) ++ti;
  return ti == te;
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::string Join(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Appends the entries of `dir` that match `element`.
Error GlobDir(const FS& fsys, std::string_view dir, std::string_view element, std::vector<std::string>& out) {
  auto parsed = Parse(element);
  if (!parsed) return parsed.error();
  auto info = Stat(fsys, dir);
  if (!info || !info->IsDir()) return Error();  // nothing to match in
  auto entries = ReadDir(fsys, dir);
  if (!entries) return Error();  // unreadable directories match nothing
  for (const FileInfo& e : *entries) {
    if (e.name.find('/') == std::string::npos && MatchElement(*parsed, 0, parsed->tokens.size(), e.name)) {
      out.push_back(Join(dir, e.name));
    }
  }
  return Error();
}

Result<std::vector<std::string>> GlobWith(const FS& fsys, std::string_view pattern, int depth) {
  if (auto valid = Parse(pattern); !valid) return Fail(valid.error());
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    if (Stat(fsys, pattern)) out.emplace_back(pattern);
    return out;
  }
  const size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash + 1);
  const std::string_view element = pattern.substr(dir.size());
  if (dir.empty()) {
    dir = ".";
  } else if (dir.size() > 1) {
    dir.remove_suffix(1);  // "a/" -> "a", but "/" stays the root
  }
  if (!HasMeta(dir)) {
    if (Error e = GlobDir(fsys, dir, element, out)) return Fail(e);
    return out;
  }
  // Each level strips an element; the depth bound guards against a pattern
  // that cannot shrink.
  if (dir == pattern || depth > 10000) return Fail(BadPattern());
  auto dirs = GlobWith(fsys, dir, depth + 1);
  if (!dirs) return dirs;
  for (const std::string& d : *dirs) {
    if (Error e = GlobDir(fsys, d, element, out)) return Fail(e);
  }
  return out;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  auto parsed = Parse(pattern);
  if (!parsed) return Fail(parsed.error());
  const Pattern& p = *parsed;
  // '/' is matched only by a literal '/': match element by element.
  size_t tb = 0, nb = 0;
  for (;;) {
    size_t te = tb;
    while (te < p.tokens.size() && !IsSlash(p.tokens[te])) ++te;
    size_t ne = name.find('/', nb);
    if (ne == std::string_view::npos) ne = name.size();
    if (!MatchElement(p, tb, te, name.substr(nb, ne - nb))) return false;
    const bool pattern_done = te == p.tokens.size();
    const bool name_done = ne == name.size();
    if (pattern_done || name_done) return pattern_done && name_done;
    tb = te + 1;
    nb = ne + 1;
  }
}

Result<std::vector<std::string>> Glob(const FS& fsys, std::string_view pattern) {
  if (auto* g = dynamic_cast<const GlobFS*>(&fsys)) return g->Glob(pattern);
  return GlobWith(fsys, pattern, 0);
}

Result<std::vector<std::string>> GlobWalk(const FS& fsys, std::string_view pattern) {
  return GlobWith(fsys, pattern, 0);
}

}  // namespace orvak::fs
