#include "platform/base/punycode.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/base/runes.h"

namespace orvak {

Result<std::string> PunycodeEncode(const std::u32string& in) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72;
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  while (handled < in.size()) {
    uint32_t m = kMax;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMax - delta) / (handled + 1)) return Fail(Error::Of(kPunycodeOverflow));
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return Fail(Error::Of(kPunycodeOverflow));
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

namespace {

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Result<std::string> LabelToASCII(std::string_view label) {
  std::u32string in;
  for (size_t i = 0; i < label.size();) {
    Rune r = DecodeRune(label, i);
    if (r.c == kReplacementChar && r.len == 1) {
      return Fail(Error::New(fmt::format("invalid UTF-8 in label {}", label)));
    }
    in.push_back(r.c);
    i += r.len;
  }
  Result<std::string> out = PunycodeEncode(in);
  if (!out) return Fail(Error::Wrap(out.error(), fmt::format("punycode overflow in label {}", label)));
  return "xn--" + *out;
}

}  // namespace

Result<std::string> HostToASCII(std::string_view host) {
  if (IsASCII(host)) return std::string(host);
  std::string out;
  out.reserve(host.size() + 8);
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (IsASCII(label)) {
      out += label;
    } else {
      Result<std::string> enc = LabelToASCII(label);
      if (!enc) return enc;
      out += *enc;
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace orvak
