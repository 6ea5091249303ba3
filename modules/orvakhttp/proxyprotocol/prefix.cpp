#include "modules/orvakhttp/proxyprotocol/prefix.h"

#include <fmt/format.h>

namespace orvak::modules::orvakhttp::proxyprotocol {

bool Prefix::Contains(const internal::sockets::IPAddr& ip) const {
  if (ip.is4 != addr.is4 || !ip.zone.empty()) return false;
  int left = bits;
  for (size_t i = 0; left > 0; i++, left -= 8) {
    const unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
    if ((ip.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto invalid = [text](std::string_view why) {
    return Fail(Errorf("invalid CIDR prefix {}: {}", internal::sockets::Quote(text), why));
  };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return invalid("no '/'");
  const std::string_view addr_text = text.substr(0, slash);
  const std::string_view bits_text = text.substr(slash + 1);

  auto ip = internal::sockets::ParseIP(addr_text);
  if (!ip) return invalid(fmt::format("bad IP address {}", internal::sockets::Quote(addr_text)));
  if (!ip->zone.empty()) return invalid("an IPv6 zone cannot be part of a range");

  const int max_bits = ip->is4 ? 32 : 128;
  // Plain decimal: no sign, no leading zero, no blanks.
  bool ok = !bits_text.empty() && bits_text.size() <= 3 && (bits_text.size() == 1 || bits_text.front() != '0');
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') ok = false;
    bits = bits * 10 + (c - '0');
  }
  if (!ok || bits > max_bits) {
    return invalid(fmt::format("bad bits after slash: {}", internal::sockets::Quote(bits_text)));
  }
  return Prefix{*ip, bits};
}

}  // namespace orvak::modules::orvakhttp::proxyprotocol
