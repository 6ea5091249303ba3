#include "platform/base/base64.h"

#include <cstdint>
#include <utility>

namespace orvak {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (const size_t rest = in.size() - i) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) {
      out += alphabet[v >> 6 & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded text; on failure, the offset of the offending byte.
// Left-over bits must be zero, so every text has one decoding.
std::optional<std::string> DecodeUnpadded(std::string_view in, bool url, size_t& bad) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const int v = Value(in[i], url);
    if (v < 0) {
      bad = i;
      return std::nullopt;
    }
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  if (in.size() % 4 == 1 || (bits > 0 && (acc & ((1u << bits) - 1)) != 0)) {
    bad = in.empty() ? 0 : in.size() - 1;
    return std::nullopt;
  }
  return out;
}

Error IllegalAt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::string_view in) { return Encode(in, kStd, true); }
std::string Base64URLEncode(std::string_view in) { return Encode(in, kURL, false); }
std::string Base64RawStdEncode(std::string_view in) { return Encode(in, kStd, false); }

std::optional<std::string> Base64URLDecode(std::string_view in) {
  size_t bad = 0;
  return DecodeUnpadded(in, true, bad);
}

Result<std::string> Base64StdDecode(std::string_view in) {
  if (in.size() % 4 != 0) return Fail(IllegalAt(in.size() - in.size() % 4));
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  size_t bad = 0;
  auto out = DecodeUnpadded(in.substr(0, in.size() - pad), false, bad);
  if (!out) return Fail(IllegalAt(bad));
  return std::move(*out);
}

Result<std::string> Base64RawStdDecode(std::string_view in) {
  size_t bad = 0;
  auto out = DecodeUnpadded(in, false, bad);
  if (!out) return Fail(IllegalAt(bad));
  return std::move(*out);
}

}  // namespace orvak
