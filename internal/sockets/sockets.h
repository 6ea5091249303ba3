// Socket-address text helpers: the permission suffix of Unix socket paths and
// the unsigned number parser whose messages the address errors quote (host:port
// and IP literals are platform/net/addr.h's).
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

}  // namespace orvak::internal::sockets
