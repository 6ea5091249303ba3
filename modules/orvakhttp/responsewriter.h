// Writers that see or change a response before it reaches the client: the
// pass-through wrapper, the recorder that streams or buffers a response and
// counts it, and the response matcher with the response-handler record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/routes.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "platform/http/body.h"
#include "platform/http/response_writer.h"

namespace orvak::modules::orvakhttp {

// Returned by Push when no writer in the chain can push.
inline constexpr ErrorKind kNotImplemented{"method not implemented"};

// Forwards everything to the wrapped writer (the platform wrapper reaches
// every optional capability), reporting a missing push as kNotImplemented.
class ResponseWriterWrapper : public http::ResponseWriterWrapper {
 public:
  using http::ResponseWriterWrapper::ResponseWriterWrapper;

  orvak::Error Push(std::string_view target, const http::PushOptions& opts) override;
  // Copies `src` to its end into Write; the count written.
  Task<Result<int64_t>> ReadFrom(http::Body& src);
};

// Per response: true buffers it, false streams it.
using ShouldBufferFunc = std::function<bool(int status, const http::Header& header)>;

// A counter of bytes shared between a request-body reader and a recorder.
using ByteCounter = std::atomic<int64_t>;

class ResponseRecorder : public http::ResponseWriter {
 public:
  // The buffer of a buffered body; null when the caller gave none.
  virtual std::string* Buffer() const = 0;
  // True while the response is not streaming, so also before any status.
  virtual bool Buffered() const = 0;
  // Body bytes written, buffered or streamed, plus the bytes written to a
  // taken-over connection.
  virtual int64_t Size() const = 0;
  // The last status given; 0 before any.
  virtual int Status() const = 0;
  // Sends a buffered response: the status (200 when none was given) and
  // the buffer, which it empties. Does nothing for a streamed response.
  virtual Task<orvak::Error> WriteResponse() = 0;
};

// The recorder. Informational statuses always go to the client at once;
// the first final status decides, through the ShouldBufferFunc, whether
// the rest streams or stays in the buffer. Without a function everything
// streams.
class responseRecorder final : public ResponseRecorder {
 public:
  responseRecorder(http::ResponseWriter& w, std::string* buf, ShouldBufferFunc shouldBuffer)
      : wrapper_(w), buf_(buf), shouldBuffer_(std::move(shouldBuffer)) {}

  http::Header& Header() override { return wrapper_.Header(); }
  void WriteHeader(int status) override;
  Task<orvak::Error> Write(std::string_view data) override;
  // FlushError: nothing while buffering.
  Task<orvak::Error> Flush() override { return FlushError(); }
  Task<orvak::Error> FlushError();
  // Hands out the connection wrapped so that its traffic is counted: writes
  // in Size, reads (and the bytes already buffered from the client) in the
  // counter given to setReadSize.
  Task<Result<http::Hijacked>> Hijack() override;
  orvak::Error Push(std::string_view target, const http::PushOptions& opts) override {
    return wrapper_.Push(target, opts);
  }
  orvak::Error SetReadDeadline(http::Deadline d) override { return wrapper_.SetReadDeadline(d); }
  orvak::Error SetWriteDeadline(http::Deadline d) override { return wrapper_.SetWriteDeadline(d); }
  orvak::Error EnableFullDuplex() override { return wrapper_.EnableFullDuplex(); }
  orvak::Error Abort() override { return wrapper_.Abort(); }
  // Streams the file when streaming; while buffering it reports
  // kNotSupported, so the caller writes the bytes itself.
  Task<orvak::Error> SendFile(int fd, int64_t offset, int64_t count) override;
  Task<Result<int64_t>> ReadFrom(http::Body& src);

  std::string* Buffer() const override { return buf_; }
  bool Buffered() const override { return !stream_; }
  int64_t Size() const override;
  int Status() const override { return statusCode_; }
  Task<orvak::Error> WriteResponse() override;

  // Attaches the counter of request bytes read (the server's request-body
  // counter), which a taken-over connection keeps counting.
  void setReadSize(std::shared_ptr<ByteCounter> readSize) { readSize_ = std::move(readSize); }

  ResponseWriterWrapper& Wrapper() { return wrapper_; }

 private:
  ResponseWriterWrapper wrapper_;
  int statusCode_ = 0;
  std::string* buf_;
  ShouldBufferFunc shouldBuffer_;
  int64_t size_ = 0;
  bool wroteHeader_ = false;
  bool stream_ = false;
  std::shared_ptr<ByteCounter> readSize_;
  // Made at take-over: the connection may outlive the recorder.
  std::shared_ptr<ByteCounter> hijackedWritten_;
};

std::unique_ptr<ResponseRecorder> NewResponseRecorder(http::ResponseWriter& w, std::string* buf,
                                                      ShouldBufferFunc shouldBuffer);

// Header conditions: per canonical field name, null (std::nullopt) for
// "must be absent", an empty list for "must be present", else patterns of
// which one must match one of the field's values ("*" anything, "*x*"
// contains, "*x" suffix, "x*" prefix, else exact).
using HeaderConditions = std::map<std::string, std::optional<std::vector<std::string>>>;

// Whether the header satisfies every condition.
bool MatchHeaderConditions(const http::Header& header, const HeaderConditions& conditions);

// The config-language form of header conditions, adding to `conditions`:
// lines `header <field> <value>` (one more accepted value) and
// `header !<field>` (the field must be absent).
orvak::Error ParseHeaderConditions(orvakconfig::orvakfile::Dispenser& d, HeaderConditions& conditions);

// Selects responses by status and header fields.
struct ResponseMatcher {
  // Codes to match; an entry below 100 is a class (5: 500 to 599). Absent:
  // any status; present and empty: none.
  std::optional<std::vector<int>> status_code;
  std::optional<HeaderConditions> headers;
  static const json::Record<ResponseMatcher>& JsonFields();

  bool Match(int status, const http::Header& header) const;
};

// Reads one named response-matcher definition (the dispenser stands before
// its name) into `matchers`: `status` lines with codes (4xx for a class)
// and `header` lines, on the name's line or in its block.
orvak::Error ParseNamedResponseMatcher(orvakconfig::orvakfile::Dispenser& d,
                                       std::map<std::string, ResponseMatcher>& matchers);

// A rule of handlers that act on responses: which responses, and the
// status to give them or the routes to run for them.
struct ResponseHandler {
  std::optional<ResponseMatcher> match;
  WeakString status_code;
  std::optional<RouteList> routes;
  static const json::Record<ResponseHandler>& JsonFields();

  orvak::Error Provision(Context& ctx);
};

}  // namespace orvak::modules::orvakhttp
