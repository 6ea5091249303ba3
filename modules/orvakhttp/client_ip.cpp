#include "modules/orvakhttp/client_ip.h"

#include <iterator>
#include <optional>
#include <vector>

#include "modules/orvakhttp/app.h"
#include "platform/http/header.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp {

namespace {

// Whether a stored (canonical) field name is the configured one. Canonical
// forms of valid names differ from the names only in letter case; a name
// that is no token is its own canonical form.
bool SameField(std::string_view stored, std::string_view configured) {
  return http::ValidHeaderFieldName(configured) ? http::EqualFold(stored, configured) : stored == configured;
}

// One entry of a forwarding header: proxies may keep the port, and may
// leave blanks around the entry and a zone after the address.
std::optional<IPAddr> ParseEntry(std::string_view part) {
  std::string_view host = TrimSpace(net::SplitHostView(part).value_or(part));
  return net::ParseAddr(host.substr(0, host.find('%')));
}

// The peer or forwarded address as an address without zone.
std::optional<IPAddr> ParseHost(std::string_view host) { return net::ParseAddr(host.substr(0, host.find('%'))); }

bool InRanges(const IPAddr& ip, std::span<const IPPrefix> ranges) {
  for (const IPPrefix& p : ranges) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// Whether `s` is an IPv4 address in its canonical text (dotted decimal, no
// leading zeros): then it is its own client address text, with no parsing
// and formatting on every request.
bool CanonicalIPv4(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  auto digit = [&] { return p != end && static_cast<unsigned char>(*p - '0') <= 9; };
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (!digit()) return false;
    unsigned value = static_cast<unsigned>(*p++ - '0');
    // At most three digits, and no leading zero.
    for (int more = 0; value != 0 && more < 2 && digit(); ++more) {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
    }
    if (value > 255 || digit()) return false;
  }
  return p == end;
}

// The host of a peer address "a.b.c.d:port" whose host is a canonical IPv4
// address: what SplitHostView gives, without its scans.
std::optional<std::string_view> CanonicalIPv4Host(std::string_view addr) {
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return std::nullopt;
  for (size_t i = colon + 1; i < addr.size(); ++i) {
    if (addr[i] < '0' || addr[i] > '9') return std::nullopt;
  }
  const std::string_view host = addr.substr(0, colon);
  if (!CanonicalIPv4(host)) return std::nullopt;
  return host;
}

const std::vector<std::string>& DefaultHeaders() {
  static const std::vector<std::string> headers{"X-Forwarded-For"};
  return headers;
}

}  // namespace

std::string trustedRealClientIP(const http::Request& r, std::span<const std::string> headers,
                                std::string_view fallback) {
  // Joining all values with "," and splitting again visits the same
  // entries as walking each value's entries in turn.
  for (const std::string& name : headers) {
    for (const http::HeaderField& f : r.header) {
      if (!SameField(f.name, name)) continue;
      std::string_view v = f.value;
      for (;;) {
        const size_t comma = v.find(',');
        if (std::optional<IPAddr> ip = ParseEntry(v.substr(0, comma))) return net::AddrString(*ip);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
  }
  return std::string(fallback);
}

std::string strictUntrustedClientIp(const http::Request& r, std::span<const std::string> headers,
                                    std::span<const IPPrefix> ranges, std::string_view fallback) {
  for (const std::string& name : headers) {
    for (auto it = std::make_reverse_iterator(r.header.end()); it != std::make_reverse_iterator(r.header.begin());
         ++it) {
      if (!SameField(it->name, name)) continue;
      std::string_view v = it->value;
      for (;;) {
        const size_t comma = v.rfind(',');
        const std::string_view part = comma == std::string_view::npos ? v : v.substr(comma + 1);
        std::optional<IPAddr> ip = ParseEntry(part);
        if (ip && !InRanges(*ip, ranges)) return net::AddrString(*ip);
        if (comma == std::string_view::npos) break;
        v = v.substr(0, comma);
      }
    }
  }
  return std::string(fallback);
}

std::pair<bool, std::string> determineTrustedProxy(const http::Request& r, const Server* s) {
  if (!s) return {false, {}};
  const std::vector<std::string>& headers = s->client_ip_headers ? *s->client_ip_headers : DefaultHeaders();
  const IPRangeSource* source = s->trustedProxies.get();
  if (!source) {
    // A connection's requests share their peer, and a worker serves many
    // connections in turn: the host of recent peers is kept per thread,
    // by the peer's last bytes (its port, mostly).
    struct Seen {
      std::string peer;
      size_t host_len = 0;
    };
    thread_local Seen seen[64];
    const std::string& peer = r.remote_addr;
    Seen& slot = seen[peer.empty() ? 0 : (static_cast<unsigned char>(peer.back()) * 7u +
                                          static_cast<unsigned char>(peer[peer.size() / 2])) % 64];
    if (slot.host_len != 0 && slot.peer == peer) return {false, peer.substr(0, slot.host_len)};
    if (std::optional<std::string_view> host = CanonicalIPv4Host(peer)) {
      slot.peer = peer;
      slot.host_len = host->size();
      return {false, std::string(*host)};
    }
  }

  if (s->trusted_proxies_unix && r.remote_addr == "@") {
    if (s->trusted_proxies_strict > 0) {
      IPRanges ranges = source ? source->GetIPRanges(r) : nullptr;
      return {true, strictUntrustedClientIp(r, headers, ranges ? std::span<const IPPrefix>(*ranges)
                                                              : std::span<const IPPrefix>(), "@")};
    }
    return {true, trustedRealClientIP(r, headers, "@")};
  }

  const std::optional<std::string_view> host = net::SplitHostView(r.remote_addr);
  if (!host) return {false, {}};
  if (!source && CanonicalIPv4(*host)) return {false, std::string(*host)};
  const std::optional<IPAddr> peer = ParseHost(*host);
  if (!peer) return {false, {}};
  std::string peer_text = net::AddrString(*peer);

  if (!source) return {false, std::move(peer_text)};
  if (!InRanges(*peer, *source->GetIPRanges(r))) return {false, std::move(peer_text)};

  if (s->trusted_proxies_strict > 0) {
    IPRanges ranges = source->GetIPRanges(r);
    return {true, strictUntrustedClientIp(r, headers, *ranges, peer_text)};
  }
  return {true, trustedRealClientIP(r, headers, peer_text)};
}

}  // namespace orvak::modules::orvakhttp
