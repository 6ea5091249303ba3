// For tests and fuzzing: the handshake bytes of TLS records framed anew in
// records of another size, as clients and middleboxes may split them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvak::net::testing {

// The handshake message of the whole records in the first `used` bytes of
// `records`, in records of `chunk` bytes.
inline std::string Reframe(std::string_view records, size_t chunk, size_t used = std::string_view::npos) {
  used = std::min(used, records.size());
  std::string message;
  for (size_t pos = 0; pos + 5 <= used;) {
    const size_t len = static_cast<uint8_t>(records[pos + 3]) << 8 | static_cast<uint8_t>(records[pos + 4]);
    message.append(records.substr(pos + 5, len));
    pos += 5 + len;
  }
  std::string out;
  for (size_t i = 0; i < message.size(); i += chunk) {
    const size_t n = std::min(chunk, message.size() - i);
    out += "\x16\x03\x01";
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(message, i, n);
  }
  return out;
}

}  // namespace orvak::net::testing
