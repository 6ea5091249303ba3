#include "modules/orvakhttp/reverseproxy/fastcgi/record.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

header header::make(uint8_t recType, uint16_t reqID, size_t contentLength) {
  header h;
  h.Version = kVersion1;
  h.Type = recType;
  h.ID = reqID;
  h.ContentLength = static_cast<uint16_t>(contentLength);
  h.PaddingLength = paddingFor(contentLength);
  return h;
}

void header::encode(char* out) const {
  out[0] = static_cast<char>(Version);
  out[1] = static_cast<char>(Type);
  out[2] = static_cast<char>(ID >> 8);
  out[3] = static_cast<char>(ID & 0xFF);
  out[4] = static_cast<char>(ContentLength >> 8);
  out[5] = static_cast<char>(ContentLength & 0xFF);
  out[6] = static_cast<char>(PaddingLength);
  out[7] = static_cast<char>(Reserved);
}

header header::decode(const char* in) {
  auto b = [in](int i) { return static_cast<uint8_t>(in[i]); };
  header h;
  h.Version = b(0);
  h.Type = b(1);
  h.ID = static_cast<uint16_t>(b(2) << 8 | b(3));
  h.ContentLength = static_cast<uint16_t>(b(4) << 8 | b(5));
  h.PaddingLength = b(6);
  h.Reserved = b(7);
  return h;
}

std::string_view paddingBlock() {
  static const std::string kZeros(255, '\0');
  return kZeros;
}

void appendPairLength(std::string& out, uint32_t n) {
  if (n <= 127) {
    out.push_back(static_cast<char>(n));
    return;
  }
  n |= 0x80000000u;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16 & 0xFF));
  out.push_back(static_cast<char>(n >> 8 & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
