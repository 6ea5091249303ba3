// A request head in the plain form nearly every client sends, parsed without
// the general HTTP/1 parser. Only heads that parser accepts, and reads the
// same way, pass; everything else is left to it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvak::http::internal {

struct SimpleHeadField {
  std::string_view name;   // as received
  std::string_view value;  // without the whitespace around it
};

struct SimpleHead {
  static constexpr size_t kMaxFields = 32;

  size_t size = 0;  // bytes up to and including the empty line
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 or 11
  // Host lines are counted, not listed; `host` is the first one's value.
  int host_count = 0;
  std::string_view host;
  size_t field_count = 0;
  std::array<SimpleHeadField, kMaxFields> fields;
};

// Parses the head at the start of `in` into `out` (views into `in`). False
// when `in` holds no complete head within its first `limit` bytes, or one
// outside the simple form: a token method, a target of visible ASCII,
// "HTTP/1.1" or "HTTP/1.0", CRLF line ends, token field names right before
// the colon, values of visible ASCII, spaces and tabs, and none of the fields
// that frame a body or steer the connection (Content-Length,
// Transfer-Encoding, Connection, Proxy-Connection, Upgrade, Expect).
bool ParseSimpleHead(std::string_view in, size_t limit, SimpleHead& out);

// CanonicalHeaderKey for a name known to be a token (as ParseSimpleHead's
// names are), in one pass.
std::string CanonicalTokenName(std::string_view token);

}  // namespace orvak::http::internal
