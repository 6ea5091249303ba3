// HTTP/1 wire forms shared by the server engine and the client: status
// lines, header fields with their values made safe, chunk framing, and an
// incremental response parser. Internal to this layer; free of Asio and
// Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/header.h"

namespace orvak::http::internal {

void AppendUint(std::string& out, uint64_t v);
void AppendHex(std::string& out, uint64_t v);
// "HTTP/1.1 200 OK\r\n" and the like, built once.
void AppendStatusLine(std::string& out, int code);
// A field line with CR, LF and NUL in the value turned into spaces, so that a
// value cannot inject header lines.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// Whether `name` is the field `canonical`. Names in a header map are mostly
// canonical already: the exact comparison settles them.
inline bool IsField(std::string_view name, std::string_view canonical) {
  return name == canonical || EqualFold(name, canonical);
}

// What a response head says.
struct ResponseHead {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Header header;
  int64_t content_length = -1;  // as declared, -1 when not
  bool chunked = false;
};

// Reads one response, head and body, from bytes as they arrive. A new parser
// reads each response, interim ones (1xx) included.
class ResponseParser {
 public:
  // `head_request`: the request was HEAD, so no body follows. A limit of
  // zero means none for the body.
  ResponseParser(bool head_request, size_t max_header_bytes, uint64_t max_body_bytes);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // Takes what it can of `in` (nothing until the head is complete) and
  // appends the body bytes it decodes to `body`; returns the bytes taken.
  // Errors are malformed input and exceeded limits (kBodyTooLarge).
  Result<size_t> Put(std::string_view in, std::string& body);
  // The peer closed the connection: ends a body that runs until then; an
  // error (kUnexpectedEOF) when the message is incomplete.
  Error PutEOF();

  bool HeadDone() const;
  bool Done() const;
  // Whether the connection may carry another request after this response.
  bool KeepAlive() const;
  ResponseHead& head() { return head_; }
  // Trailer fields of a chunked body, complete once Done.
  Header& trailer() { return trailer_; }

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  ResponseHead head_;
  Header trailer_;
};

}  // namespace orvak::http::internal
