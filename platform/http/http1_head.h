// A request head in the plain form nearly every client sends, parsed without
// the general HTTP/1 parser. Only heads that parser accepts, and reads the
// same way, pass; everything else is left to it.
#pragma once

#include <algorithm>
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
  // One Connection field saying "close" (listed among the fields too).
  bool close = false;
  size_t field_count = 0;
  std::array<SimpleHeadField, kMaxFields> fields;
};

// Parses the head at the start of `in` into `out` (views into `in`). False
// when `in` holds no complete head within its first `limit` bytes, or one
// outside the simple form: a token method, a target of visible ASCII,
// "HTTP/1.1" or "HTTP/1.0", CRLF line ends, token field names right before
// the colon, values of visible ASCII, spaces and tabs, and none of the fields
// that frame a body or steer the connection (Content-Length,
// Transfer-Encoding, Proxy-Connection, Upgrade, Expect) but one Connection
// field of just "close", which a client that opens a connection per request
// sends each time.
bool ParseSimpleHead(std::string_view in, size_t limit, SimpleHead& out);

// The general parser reads CRLF line ends only, while LF alone ends a line
// too: the LFs of a head get their CR as the head arrives, before the
// parser sees them. The body after the head is left as it is.
class LineEndMender {
 public:
  // Looks at the bytes of `in` (the head from its start, less what the
  // parser took) that earlier calls did not, up to the head's empty line;
  // returns how many CRs they lack.
  size_t Scan(std::string_view in);
  // Puts those CRs in: `buf` holds the `size` bytes the last Scan looked at,
  // with room for that many more; what follows the head moves up.
  void Mend(char* buf, size_t size);
  // The parser took the first `n` bytes.
  void Consumed(size_t n) { pos_ -= std::min(pos_, n); }

 private:
  size_t pos_ = 0;         // bytes looked at
  size_t line_bytes_ = 0;  // of the current line, so far
  bool cr_ = false;        // the last byte looked at is a CR
  bool done_ = false;      // the empty line was seen
  // What the last Scan found, for Mend.
  size_t from_ = 0, to_ = 0, missing_ = 0;
};

// Whether `in` starts with a line of the request line's form (a token
// method, a target and "HTTP/" digit "." digit, apart by single spaces),
// whatever the version: one the general parser refuses for its version is
// of a version not served, anything else is malformed.
bool WellFormedRequestLine(std::string_view in);

// CanonicalHeaderKey for a name known to be a token (as ParseSimpleHead's
// names are), in one pass.
std::string CanonicalTokenName(std::string_view token);

}  // namespace orvak::http::internal
