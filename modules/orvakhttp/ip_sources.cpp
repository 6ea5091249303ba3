#include "modules/orvakhttp/ip_sources.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace orvak::modules::orvakhttp {

using internal::sockets::Quote;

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

std::optional<IPAddr> ParseAddr(std::string_view s) {
  // inet_pton wants a terminated string; no literal is this long.
  char buf[64];
  if (s.empty() || s.size() >= sizeof buf || s.find('%') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  IPAddr ip;
  ip.is4 = s.find(':') == std::string_view::npos;
  if (inet_pton(ip.is4 ? AF_INET : AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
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

Result<IPPrefix> ParsePrefix(std::string_view s) {
  auto invalid = [s](std::string_view why) { return Fail(Errorf("invalid prefix {}: {}", Quote(s), why)); };
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return invalid("no '/'");
  const std::string_view addr_text = s.substr(0, slash);
  const std::string_view bits_text = s.substr(slash + 1);
  if (addr_text.find('%') != std::string_view::npos) return invalid("IPv6 zones cannot be present in a prefix");
  std::optional<IPAddr> ip = ParseAddr(addr_text);
  if (!ip) return invalid(fmt::format("bad address {}", Quote(addr_text)));
  const int max_bits = ip->is4 ? 32 : 128;
  bool ok = !bits_text.empty() && bits_text.size() <= 3 && (bits_text.size() == 1 || bits_text.front() != '0');
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') ok = false;
    bits = bits * 10 + (c - '0');
  }
  if (!ok || bits > max_bits) return invalid(fmt::format("bad bits after slash: {}", Quote(bits_text)));
  return IPPrefix{*ip, bits};
}

IPPrefix PrefixFrom(const IPAddr& ip) {
  IPPrefix p{ip, ip.is4 ? 32 : 128};
  p.addr.zone.clear();
  return p;
}

std::optional<std::string_view> SplitHostView(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t open_from = 0, close_from = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', open_from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', close_from) != std::string_view::npos) return std::nullopt;
  return host;
}

const std::vector<std::string>& PrivateRangesCIDR() {
  static const std::vector<std::string> ranges{
      "192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "127.0.0.1/8", "fd00::/8", "::1",
  };
  return ranges;
}

Result<IPPrefix> CIDRExpressionToPrefix(std::string_view expr) {
  if (expr.find('/') != std::string_view::npos) {
    Result<IPPrefix> p = ParsePrefix(expr);
    if (!p) return Fail(Wrapf(p.error(), "parsing CIDR expression: '{}': {}", expr, p.error()));
    return p;
  }
  std::string_view addr = expr;
  if (const size_t pct = addr.find('%'); pct != std::string_view::npos && addr.find(':') != std::string_view::npos) {
    // A zone is accepted here and dropped: ranges have none.
    if (pct + 1 == addr.size()) return Fail(Errorf("invalid IP address: '{}': empty zone", expr));
    addr = addr.substr(0, pct);
  }
  std::optional<IPAddr> ip = ParseAddr(addr);
  if (!ip) return Fail(Errorf("invalid IP address: '{}': unable to parse IP", expr));
  return PrefixFrom(*ip);
}

// ---- StaticIPRange ----

const json::Record<StaticIPRange>& StaticIPRange::JsonFields() {
  static const json::Record<StaticIPRange> r{
      json::Field("ranges", &StaticIPRange::ranges, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo StaticIPRange::OrvakModule() const {
  return {"http.ip_sources.static", [] { return std::make_unique<StaticIPRange>(); }};
}

orvak::Error StaticIPRange::Provision(Context&) {
  auto parsed = std::make_shared<std::vector<IPPrefix>>();
  parsed->reserve(ranges.size());
  for (const std::string& entry : ranges) {
    Result<IPPrefix> p = CIDRExpressionToPrefix(entry);
    if (!p) return p.error();
    parsed->push_back(std::move(*p));
  }
  ranges_ = std::move(parsed);
  return {};
}

IPRanges StaticIPRange::GetIPRanges(const http::Request&) const { return ranges_; }

orvak::Error StaticIPRange::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the source's name
  while (d.NextArg()) {
    if (d.Val() == "private_ranges") {
      ranges.insert(ranges.end(), PrivateRangesCIDR().begin(), PrivateRangesCIDR().end());
      continue;
    }
    ranges.push_back(d.Val());
  }
  return {};
}

void StaticIPRange::MarshalJSON(json::Writer& w) const { json::detail::EncodeRecord(w, this, JsonFields()); }

}  // namespace orvak::modules::orvakhttp
