#include "bexor/der.h"

namespace orvak::bexor {

std::optional<DERElement> ReadDERElement(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1F) == 0x1F) return std::nullopt;  // high tag numbers
  const auto first = static_cast<unsigned char>(in[1]);
  size_t len = first;
  size_t header = 2;
  if (first & 0x80) {
    const size_t n = first & 0x7F;
    // 0x80 is BER's indefinite length; more than four bytes is no DER we read.
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(in[2 + i]);
    // DER lengths are minimal: no leading zero byte, no long form under 128.
    if (in[2] == 0 || len < 0x80) return std::nullopt;
    header += n;
  }
  if (len > in.size() - header) return std::nullopt;
  DERElement e{tag, in.substr(header, len), in.substr(0, header + len)};
  in.remove_prefix(header + len);
  return e;
}

}  // namespace orvak::bexor
