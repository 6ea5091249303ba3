// Network address text: host:port splitting and joining, IP address literals
// and their canonical text, CIDR prefixes, and the text of a kernel socket
// address. The one home of these rules for every layer.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak::net {

// Splits "host:port" (IPv6 in brackets, removed) into its parts: the port
// after the last colon. Errors read "address <text>: <why>".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// The same as views into `hostport`; nullopt where SplitHostPort fails.
// Never allocates.
struct HostPortView {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPortView> SplitHostPortView(std::string_view hostport);
// Just the host of that.
std::optional<std::string_view> SplitHostView(std::string_view hostport);
// Joins a host and a port, bracketing hosts that hold a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address: IPv4, or IPv6 with an optional zone.
struct IPAddr {
  bool is4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;

  bool IsLoopback() const;
  bool IsUnspecified() const;  // 0.0.0.0 or :: (the zone counts: ::%eth0 is not)
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
};

// An address literal: IPv4 in dotted decimal (four parts, no leading zeros)
// or IPv6 (an embedded IPv4 tail allowed) with an optional "%zone".
std::optional<IPAddr> ParseIP(std::string_view s);
// The same without a zone (one is refused). Never allocates.
std::optional<IPAddr> ParseAddr(std::string_view s);
// The canonical text: dotted decimal, or IPv6 in its shortest form (the
// longest run of zero groups as "::", lower-case hex) with IPv4-mapped
// addresses as ::ffff:a.b.c.d; a zone follows after "%".
std::string AddrString(const IPAddr& ip);

// An address with a prefix length; the bits past the length are ignored.
struct IPPrefix {
  IPAddr addr;  // never with a zone
  int bits = 0;

  // Only addresses of the prefix's family belong to it (an IPv4-mapped IPv6
  // address is IPv6), and never one with a zone.
  bool Contains(const IPAddr& ip) const;
  // "<address>/<bits>", the address in canonical text.
  std::string String() const;
  bool operator==(const IPPrefix& o) const;
};
// "<address>/<bits>": no zone, the bits plain decimal within the family's
// width. The error quotes the text and says what is wrong.
Result<IPPrefix> ParsePrefix(std::string_view s);
// The prefix of full length (32 or 128 bits) holding just `ip`, zone dropped.
IPPrefix PrefixFrom(const IPAddr& ip);

// "1.2.3.4:80", "[::1]:80" (IPv4-mapped peers of dual-stack sockets shown
// as IPv4), a Unix socket path, or "@" for an unnamed one.
std::string SockaddrString(const sockaddr* sa, socklen_t len);
// 0 for addresses without a port.
uint16_t SockaddrPort(const sockaddr* sa);
// Whether an IPv4 or IPv6 socket address is the wildcard (0.0.0.0, ::).
bool SockaddrIsUnspecified(const sockaddr* sa);

}  // namespace orvak::net
