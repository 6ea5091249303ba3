#include "platform/net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "platform/base/quote.h"

namespace orvak::net {

namespace {

// Where the host of "host:port" lies; false when the text is not of that form
// (`why` then says what is wrong).
bool SplitHost(std::string_view hostport, std::string_view& host, size_t& colon, std::string_view& why) {
  colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return false;
  }
  size_t open_from = 0, close_from = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      why = "missing ']' in address";
      return false;
    }
    if (end + 1 == hostport.size()) {
      why = "missing port in address";
      return false;
    }
    if (end + 1 != colon) {
      // Something sits between "]" and the last colon.
      why = hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address";
      return false;
    }
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      why = "too many colons in address";
      return false;
    }
  }
  if (hostport.find('[', open_from) != std::string_view::npos) {
    why = "unexpected '[' in address";
    return false;
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    why = "unexpected ']' in address";
    return false;
  }
  return true;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  std::string_view host, why;
  size_t colon = 0;
  if (!SplitHost(hostport, host, colon, why)) return Fail(Errorf("address {}: {}", hostport, why));
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::optional<HostPortView> SplitHostPortView(std::string_view hostport) {
  std::string_view host, why;
  size_t colon = 0;
  if (!SplitHost(hostport, host, colon, why)) return std::nullopt;
  return HostPortView{host, hostport.substr(colon + 1)};
}

std::optional<std::string_view> SplitHostView(std::string_view hostport) {
  auto hp = SplitHostPortView(hostport);
  if (!hp) return std::nullopt;
  return hp->host;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IPAddr::Is4In6() const {
  if (is4) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

bool IPAddr::IsLoopback() const {
  if (is4) return bytes[0] == 127;
  if (Is4In6()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IPAddr::IsUnspecified() const {
  const size_t n = is4 ? 4 : 16;
  if (!is4 && !zone.empty()) return false;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b == 0; });
}

std::optional<IPAddr> ParseAddr(std::string_view s) {
  // inet_pton wants a terminated string; no literal is this long. Its IPv4
  // form is strict dotted decimal: four parts, no leading zeros.
  char buf[64];
  if (s.empty() || s.size() >= sizeof buf || s.find('%') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  IPAddr ip;
  ip.is4 = s.find(':') == std::string_view::npos;
  if (inet_pton(ip.is4 ? AF_INET : AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<IPAddr> ParseIP(std::string_view s) {
  const size_t pct = s.find('%');
  // Only IPv6 addresses carry a zone, and a "%" must name one.
  if (pct == std::string_view::npos) return ParseAddr(s);
  if (s.substr(0, pct).find(':') == std::string_view::npos || pct + 1 == s.size()) return std::nullopt;
  std::optional<IPAddr> ip = ParseAddr(s.substr(0, pct));
  if (ip) ip->zone = std::string(s.substr(pct + 1));
  return ip;
}

std::string AddrString(const IPAddr& ip) {
  const auto& b = ip.bytes;
  if (ip.is4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::string out;
  if (ip.Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // The first longest run of two or more zero groups becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out.push_back(':');
      fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
    }
  }
  if (!ip.zone.empty()) {
    out.push_back('%');
    out += ip.zone;
  }
  return out;
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (ip.is4 != addr.is4 || !ip.zone.empty()) return false;
  int left = bits;
  for (size_t i = 0; left > 0; ++i, left -= 8) {
    const unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
    if ((ip.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", AddrString(addr), bits); }

bool IPPrefix::operator==(const IPPrefix& o) const {
  return addr.is4 == o.addr.is4 && addr.bytes == o.addr.bytes && addr.zone == o.addr.zone && bits == o.bits;
}

Result<IPPrefix> ParsePrefix(std::string_view s) {
  auto invalid = [s](std::string_view why) { return Fail(Errorf("invalid CIDR prefix {}: {}", QuoteText(s), why)); };
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return invalid("no '/'");
  const std::string_view addr_text = s.substr(0, slash);
  const std::string_view bits_text = s.substr(slash + 1);
  if (addr_text.find('%') != std::string_view::npos) return invalid("an IPv6 zone cannot be part of a prefix");
  std::optional<IPAddr> ip = ParseAddr(addr_text);
  if (!ip) return invalid(fmt::format("bad IP address {}", QuoteText(addr_text)));
  const int max_bits = ip->is4 ? 32 : 128;
  // Plain decimal: no sign, no leading zero, no blanks.
  bool ok = !bits_text.empty() && bits_text.size() <= 3 && (bits_text.size() == 1 || bits_text.front() != '0');
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') ok = false;
    bits = bits * 10 + (c - '0');
  }
  if (!ok || bits > max_bits) return invalid(fmt::format("bad bits after slash: {}", QuoteText(bits_text)));
  return IPPrefix{*ip, bits};
}

IPPrefix PrefixFrom(const IPAddr& ip) {
  IPPrefix p{ip, ip.is4 ? 32 : 128};
  p.addr.zone.clear();
  return p;
}

std::string SockaddrString(const sockaddr* sa, socklen_t len) {
  char ip[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      return JoinHostPort(ip, std::to_string(ntohs(in->sin_port)));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        // Dual-stack sockets report IPv4 peers in mapped form; show them plainly.
        ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
        return JoinHostPort(ip, std::to_string(ntohs(in6->sin6_port)));
      }
      ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      return JoinHostPort(ip, std::to_string(ntohs(in6->sin6_port)));
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      size_t n = strnlen(un->sun_path, std::min(max, sizeof un->sun_path));
      if (n == 0) return "@";
      return std::string(un->sun_path, n);
    }
    default:
      return "";
  }
}

bool SockaddrIsUnspecified(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (sa->sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

uint16_t SockaddrPort(const sockaddr* sa) {
  switch (sa->sa_family) {
    case AF_INET:
      return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    case AF_INET6:
      return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    default:
      return 0;
  }
}

}  // namespace orvak::net
