// Socket-address text helpers: the permission suffix of Unix socket paths,
// host:port splitting and joining, IP literals, and the unsigned number
// parser whose messages the address errors quote.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace orvak::internal::sockets {

// The mode a Unix socket file gets when its address has no suffix: owner
// write only, enough for the owner to connect.
inline constexpr uint32_t kDefaultUnixSocketMode = 0200;

// Splits "path|0222" into the path and the octal mode (0200 without a
// suffix). The mode must give the owner write permission, or nobody could
// connect.
Result<std::pair<std::string, uint32_t>> SplitUnixSocketPermissionsBits(std::string_view addr);

// The permission bits of `mode` in `ls` form: "-rw-r--r--".
std::string FileModeString(uint32_t mode);

// An unsigned number of at most `bit_size` bits in `base` (2 to 36), or in
// base 0: decimal unless prefixed 0x (hex), 0o or a bare leading 0 (octal),
// or 0b (binary), with underscores allowed between digits. Errors read
// `parsing "text": invalid syntax` or `parsing "text": value out of range`.
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);

// Text in double quotes with Go-style escapes, for error messages.
std::string Quote(std::string_view s);

// host:port split by the usual rules: the port after the last colon, an
// IPv6 host in brackets (removed). Errors read "address <text>: <why>".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The inverse: the host in brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address literal: IPv4 dotted decimal, or IPv6 with an optional zone.
struct IPAddr {
  bool is4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;

  bool IsLoopback() const;
  bool IsUnspecified() const;  // 0.0.0.0 or :: (the zone counts: ::%eth0 is not)
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
};
std::optional<IPAddr> ParseIP(std::string_view s);

}  // namespace orvak::internal::sockets
