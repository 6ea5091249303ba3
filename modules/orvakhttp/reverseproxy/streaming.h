// Bodies on their way through the proxy: request and response bodies read
// into memory up to a bound, and response bodies copied to the client with
// the flushing that streams (events, long polls) need.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/logger.h"
#include "platform/base/error.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/task.h"

namespace orvak::modules::orvakhttp::reverseproxy {

using http::Task;

// What a body buffer holds at most, whatever the configuration asks: a
// negative (unlimited) size buffers this much and streams the rest.
inline constexpr int64_t kMaxBufferBytes = 32 << 20;

// Reads the bytes held in memory, then what is left of the source body.
class bodyReadCloser final : public http::Body {
 public:
  bodyReadCloser(std::shared_ptr<const std::string> buf, std::shared_ptr<http::Body> body)
      : buf(std::move(buf)), body(std::move(body)) {}

  Task<Result<size_t>> Read(std::span<char> out) override;
  orvak::Error Close() override;

  // The bytes held in memory, and the rest of the source (null once the
  // source ended within them: the body is whole in memory).
  std::shared_ptr<const std::string> buf;
  std::shared_ptr<http::Body> body;

 private:
  size_t pos_ = 0;
  bool closed_ = false;
};

struct BufferedBody {
  std::shared_ptr<http::Body> body;
  // Bytes read into memory.
  int64_t read = 0;
  // The whole body is in memory (a bodyReadCloser without a rest).
  bool whole = false;
};

// Reads up to `limit` bytes of `body` into memory (a negative limit means
// kMaxBufferBytes); 0 returns the body as it is.
Task<BufferedBody> bufferedBody(std::shared_ptr<http::Body> body, int64_t limit);

// Whether the request and response are an HTTP/2 stream both ways of
// unknown length that a client reads as it comes.
bool isBidirectionalStream(const http::Request& req, const http::ClientResponse& res);
// The flush interval for this response: -1 (after every write) for event
// streams, unknown lengths and bidirectional streams, else `configured`.
std::chrono::nanoseconds flushInterval(std::chrono::nanoseconds configured, const http::Request& req,
                                       const http::ClientResponse& res);

// Copies `body` to `w`, flushing as `interval` says: negative after every
// write, positive no later than that after a write, zero never. Errors
// read "reading: ..." or "writing: ...". `logger` is written to only when
// `verbose`.
Task<orvak::Error> copyResponse(http::ResponseWriter& w, http::Body& body, std::chrono::nanoseconds interval,
                                const Logger& logger, bool verbose);

}  // namespace orvak::modules::orvakhttp::reverseproxy
