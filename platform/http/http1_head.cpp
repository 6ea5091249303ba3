#include "platform/http/http1_head.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace orvak::http::internal {

namespace {

enum : uint8_t { kToken = 1, kTarget = 2, kValue = 4 };

struct ByteClasses {
  uint8_t c[256];
  constexpr ByteClasses() : c() {
    for (int i = 0x21; i < 0x7f; ++i) c[i] |= kTarget;
    for (int i = 0x20; i < 0x7f; ++i) c[i] |= kValue;
    c[static_cast<unsigned char>('\t')] |= kValue;
    for (int i = '0'; i <= '9'; ++i) c[i] |= kToken;
    for (int i = 'a'; i <= 'z'; ++i) c[i] |= kToken;
    for (int i = 'A'; i <= 'Z'; ++i) c[i] |= kToken;
    for (char t : {'!', '#', '$', '%', '&', '\'', '*', '+', '-', '.', '^', '_', '`', '|', '~'}) {
      c[static_cast<unsigned char>(t)] |= kToken;
    }
  }
};
constexpr ByteClasses kBytes;

inline bool Is(char ch, uint8_t cls) { return (kBytes.c[static_cast<unsigned char>(ch)] & cls) != 0; }

// The first byte at or after `p` that is not of class `cls`, or `end`.
inline const char* Span(const char* p, const char* end, uint8_t cls) {
  while (p < end && Is(*p, cls)) ++p;
  return p;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Flags (bit 7 of each byte) the bytes of `x` outside [lo, 0x7e], for
// lo <= 0x80. Flags above the lowest may be spurious (borrows), but the
// lowest one marks exactly the first such byte.
inline uint64_t NotVisible(uint64_t x, unsigned lo) {
  const uint64_t below = (x - kOnes * lo) & ~x & kHighs;
  const uint64_t d = x ^ (kOnes * 0x7f);
  const uint64_t del = (d - kOnes) & ~d & kHighs;
  return below | del | (x & kHighs);
}

// Span for targets and values, which are long enough to be worth eight
// bytes a step.
inline const char* SpanVisible(const char* p, const char* end, unsigned lo, uint8_t cls) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const uint64_t bad = NotVisible(x, lo);
      if (bad == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(bad) / 8;
      if (!Is(*p, cls)) return p;
      ++p;  // a tab in a value
    }
  }
  return Span(p, end, cls);
}

enum class Kind { kPlain, kHost, kConnection, kRefused };

// Whether the token `name` is `lower` (lower case, same length) in any
// letter case. Setting bit 0x20 folds exactly on tokens: the only other
// byte it maps onto a letter or '-' is CR, never in a token.
inline bool TokenIs(std::string_view name, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) | 0x20) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// The fields the general parser gives a meaning of its own (framing,
// connection handling) or that the engine handles apart: heads with them
// take the general path.
Kind Classify(std::string_view name) {
  switch (name.size()) {
    case 4:
      return TokenIs(name, "host") ? Kind::kHost : Kind::kPlain;
    case 6:
      return TokenIs(name, "expect") ? Kind::kRefused : Kind::kPlain;
    case 7:
      return TokenIs(name, "upgrade") ? Kind::kRefused : Kind::kPlain;
    case 10:
      return TokenIs(name, "connection") ? Kind::kConnection : Kind::kPlain;
    case 14:
      return TokenIs(name, "content-length") ? Kind::kRefused : Kind::kPlain;
    case 16:
      return TokenIs(name, "proxy-connection") ? Kind::kRefused : Kind::kPlain;
    case 17:
      return TokenIs(name, "transfer-encoding") ? Kind::kRefused : Kind::kPlain;
    default:
      return Kind::kPlain;
  }
}

}  // namespace

bool ParseSimpleHead(std::string_view in, size_t limit, SimpleHead& out) {
  const char* const begin = in.data();
  const char* const end = begin + std::min(in.size(), limit);
  const char* p = begin;

  // Request line.
  const char* s = p;
  p = Span(p, end, kToken);
  if (p == s || p == end || *p != ' ') return false;
  out.method = {s, static_cast<size_t>(p - s)};
  s = ++p;
  p = SpanVisible(p, end, 0x21, kTarget);
  constexpr std::string_view kVersionPrefix = " HTTP/1.";
  if (p == s || end - p < 11 || std::memcmp(p, kVersionPrefix.data(), kVersionPrefix.size()) != 0) return false;
  out.target = {s, static_cast<size_t>(p - s)};
  if ((p[8] != '0' && p[8] != '1') || p[9] != '\r' || p[10] != '\n') return false;
  out.version = p[8] == '1' ? 11 : 10;
  p += 11;

  // Field lines, up to the empty line.
  out.host_count = 0;
  out.host = {};
  out.close = false;
  out.field_count = 0;
  for (;;) {
    if (end - p < 2) return false;
    if (*p == '\r') {
      if (p[1] != '\n') return false;
      out.size = static_cast<size_t>(p + 2 - begin);
      return true;
    }
    s = p;
    p = Span(p, end, kToken);
    if (p == s || p == end || *p != ':') return false;
    std::string_view name(s, static_cast<size_t>(p - s));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    s = p;
    p = SpanVisible(p, end, 0x20, kValue);
    if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
    const char* e = p;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
    std::string_view value(s, static_cast<size_t>(e - s));
    p += 2;
    switch (Classify(name)) {
      case Kind::kRefused:
        return false;
      case Kind::kHost:
        if (out.host_count++ == 0) out.host = value;
        break;
      case Kind::kConnection:
        // Any other value, or a second field, is the general parser's.
        if (out.close || value.size() != 5 || !TokenIs(value, "close")) return false;
        out.close = true;
        [[fallthrough]];
      case Kind::kPlain:
        if (out.field_count == SimpleHead::kMaxFields) return false;
        out.fields[out.field_count++] = {name, value};
        break;
    }
  }
}

size_t LineEndMender::Scan(std::string_view in) {
  from_ = pos_;
  missing_ = 0;
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* p = begin + std::min(pos_, in.size());
  while (!done_ && p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!lf) {
      line_bytes_ += static_cast<size_t>(end - p);
      cr_ = end[-1] == '\r';
      p = end;
      break;
    }
    const bool cr = lf > p ? lf[-1] == '\r' : cr_;
    line_bytes_ += static_cast<size_t>(lf - p);
    if (!cr) ++missing_;
    // Empty but for its CR: the end of the head.
    if (line_bytes_ == (cr ? 1u : 0u)) done_ = true;
    line_bytes_ = 0;
    cr_ = false;
    p = lf + 1;
  }
  to_ = static_cast<size_t>(p - begin);
  pos_ = to_;
  return missing_;
}

void LineEndMender::Mend(char* buf, size_t size) {
  if (missing_ == 0) return;
  std::memmove(buf + to_ + missing_, buf + to_, size - to_);
  // Back to front, so that every byte moves once; a byte is read before
  // anything is written over it. A CR is missing before the first byte
  // looked at only when one is still missing there.
  size_t shift = missing_;
  for (size_t i = to_; i > from_ && shift > 0;) {
    --i;
    const char c = buf[i];
    buf[i + shift] = c;
    if (c == '\n' && (i == from_ || buf[i - 1] != '\r')) buf[i + --shift] = '\r';
  }
  pos_ = to_ + missing_;
  missing_ = 0;
}

bool WellFormedRequestLine(std::string_view in) {
  std::string_view line = in.substr(0, in.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  for (char c : line.substr(0, sp1)) {
    if (!Is(c, kToken)) return false;
  }
  for (char c : line.substr(sp1 + 1, sp2 - sp1 - 1)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  const std::string_view v = line.substr(sp2 + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

std::string CanonicalTokenName(std::string_view token) {
  std::string out;
  const size_t size = token.size();
  // Returns `size`: libstdc++ 12 may pass a larger length after growing.
  out.resize_and_overwrite(size, [&](char* d, size_t) {
    bool upper = true;
    for (size_t i = 0; i < size; ++i) {
      char c = token[i];
      if (upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + ('a' - 'A'));
      }
      d[i] = c;
      upper = c == '-';
    }
    return size;
  });
  return out;
}

}  // namespace orvak::http::internal
