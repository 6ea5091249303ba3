/*
 * Streams or holds back a response while counting its bytes, and matches finished status lines and
 * header fields against configured conditions. The first final status passed to the recorder's
 * WriteHeader fixes the mode in stream_; the body methods call it with 200 first, then send
 * through wrapper_ or append to the caller's buffer. WriteResponse must follow a buffered
 * response, or the client gets neither its status nor its body. After a take-over, counting moves
 * to shared atomic counters held by the connection. The parsers build the same conditions from
 * configuration tokens that Match evaluates.
 */
#include "modules/orvakhttp/responsewriter.h"

#include <array>
#include <utility>

#include "platform/http/errors.h"
#include "platform/http/header.h"

namespace orvak::modules::orvakhttp {

namespace {

// A taken-over connection whose traffic still counts for the access log:
// reads in the request-bytes counter, writes in the recorder's size.
class hijackedConn final : public net::ForwardingConn {
 public:
  // `read` may be null, when no request counter was attached, and reads then go uncounted.
  // `written` must not be null, as the write methods use it unchecked; Hijack creates it
  // beforehand.
  hijackedConn(std::unique_ptr<net::Conn> conn, std::shared_ptr<ByteCounter> read,
               std::shared_ptr<ByteCounter> written)
      : ForwardingConn(std::move(conn)), read_(std::move(read)), written_(std::move(written)) {}

  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    Result<size_t> n = co_await inner_->ReadSome(buf);
    // Relaxed order is enough because the counter is a plain total and no other data is published
    // through it.
    if (n && read_) read_->fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    co_return n;
  }
  Task<orvak::Error> Write(std::string_view data) override {
    orvak::Error err = co_await inner_->Write(data);
    // A failed write adds nothing, so the total covers writes that completed.
    if (!err) written_->fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
    co_return err;
  }
  Task<orvak::Error> Writev(std::span<const std::string_view> parts) override {
    orvak::Error err = co_await inner_->Writev(parts);
    if (err) co_return err;
    int64_t total = 0;
    // The sizes are read after the write has finished, so the caller must keep `parts` alive until
    // this task ends. Parts of 3 and 4 bytes add 7.
    for (std::string_view p : parts) total += static_cast<int64_t>(p.size());
    written_->fetch_add(total, std::memory_order_relaxed);
    co_return err;
  }

 private:
  std::shared_ptr<ByteCounter> read_;
  std::shared_ptr<ByteCounter> written_;
};

// The order of the tests matters. A lone "*" is handled first, and the size check keeps the length
// in substr from wrapping below zero. "**" leaves an empty text to look for, which is found in any
// value. A star in the middle, as in "a*b", is an ordinary character, and letter case counts.
bool MatchPattern(std::string_view value, std::string_view pattern) {
  if (pattern == "*") return true;
  if (pattern.size() >= 2 && pattern.starts_with('*') && pattern.ends_with('*')) {
    return value.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  }
  if (pattern.starts_with('*')) return value.ends_with(pattern.substr(1));
  if (pattern.ends_with('*')) return value.starts_with(pattern.substr(0, pattern.size() - 1));
  return value == pattern;
}

}  // namespace

orvak::Error ResponseWriterWrapper::Push(std::string_view target, const http::PushOptions& opts) {
  orvak::Error err = http::ResponseWriterWrapper::Push(target, opts);
  // Just this one kind is translated; success and other errors are returned as they came.
  if (err.Is(http::kNotSupported)) return orvak::Error::Of(kNotImplemented);
  return err;
}

Task<Result<int64_t>> ResponseWriterWrapper::ReadFrom(http::Body& src) {
  std::array<char, 32 * 1024> buf;
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = co_await src.Read(buf);
    if (!n) {
      // The end of the source arrives as the error kEOF, not as a count of zero, so it is turned
      // into success here. Other errors are passed on without the count copied so far.
      if (n.error().Is(http::kEOF)) co_return total;
      co_return Fail(n.error());
    }
    // Each piece is written out before the next read, because the read reuses the same array.
    if (orvak::Error err = co_await Write(std::string_view(buf.data(), *n))) co_return Fail(err);
    total += static_cast<int64_t>(*n);
  }
}

void responseRecorder::WriteHeader(int status) {
  if (wroteHeader_) return;
  statusCode_ = status;
  // The decision sees the header fields as they are now, so they must be set before the status. It
  // is taken again after an informational status: with a function that buffers 200, a 103 sets
  // stream_ to true and the following 200 sets it back to false.
  stream_ = shouldBuffer_ ? !shouldBuffer_(status, wrapper_.Header()) : true;
  const bool informational = status >= 100 && status <= 199;
  // An informational status leaves the recorder open for the final one. A buffered final status is
  // only remembered in statusCode_, for WriteResponse to send.
  if (!informational) wroteHeader_ = true;
  if (stream_ || informational) wrapper_.WriteHeader(status);
}

Task<orvak::Error> responseRecorder::Write(std::string_view data) {
  // Supplies the implied status, and with it the decision, before stream_ is looked at. It does
  // nothing once a final status was given.
  WriteHeader(200);
  if (stream_) {
    orvak::Error err = co_await wrapper_.Write(data);
    if (!err) size_ += static_cast<int64_t>(data.size());
    co_return err;
  }
  // Checked at this late point because a recorder that streams may be built without a buffer.
  if (!buf_) co_return Errorf("response recorder: buffering without a buffer");
  buf_->append(data);
  size_ += static_cast<int64_t>(data.size());
  co_return orvak::Error();
}

Task<Result<int64_t>> responseRecorder::ReadFrom(http::Body& src) {
  WriteHeader(200);
  if (stream_) {
    Result<int64_t> n = co_await wrapper_.ReadFrom(src);
    if (n) size_ += *n;
    co_return n;
  }
  if (!buf_) co_return Fail(Errorf("response recorder: buffering without a buffer"));
  std::array<char, 32 * 1024> chunk;
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = co_await src.Read(chunk);
    if (!n) {
      // Added on failure too, since these bytes are already in the buffer and WriteResponse would
      // send them.
      size_ += total;
      if (n.error().Is(http::kEOF)) co_return total;
      co_return Fail(n.error());
    }
    buf_->append(chunk.data(), *n);
    total += static_cast<int64_t>(*n);
  }
}

Task<orvak::Error> responseRecorder::SendFile(int fd, int64_t offset, int64_t count) {
  WriteHeader(200);
  // The implied 200 has been recorded by now, so a caller that falls back to Write continues the
  // same response in the buffer.
  if (!stream_) co_return orvak::Error::Of(http::kNotSupported);
  orvak::Error err = co_await wrapper_.SendFile(fd, offset, count);
  if (!err) size_ += count;
  co_return err;
}

Task<orvak::Error> responseRecorder::FlushError() {
  // Before the first status stream_ is still false, so an early flush also succeeds without doing
  // anything.
  if (!stream_) co_return orvak::Error();
  co_return co_await wrapper_.Flush();
}

Task<Result<http::Hijacked>> responseRecorder::Hijack() {
  Result<http::Hijacked> h = co_await wrapper_.Hijack();
  if (!h) co_return h;
  if (!hijackedWritten_) hijackedWritten_ = std::make_shared<ByteCounter>(0);
  // Bytes read ahead from the client never pass through ReadSome, so they are counted here: with
  // 10 of them and a later read of 5, the counter stands at 15.
  if (readSize_ && !h->buffered.empty()) {
    readSize_->fetch_add(static_cast<int64_t>(h->buffered.size()), std::memory_order_relaxed);
  }
  // The original connection moves into the counting one, which takes its place in the result and
  // shares the counters.
  h->conn = std::make_unique<hijackedConn>(std::move(h->conn), readSize_, hijackedWritten_);
  co_return h;
}

int64_t responseRecorder::Size() const {
  return size_ + (hijackedWritten_ ? hijackedWritten_->load(std::memory_order_relaxed) : 0);
}

Task<orvak::Error> responseRecorder::WriteResponse() {
  // With no status so far this takes the decision as well; if that says stream, the 200 goes out
  // here and the next line ends the call.
  if (statusCode_ == 0) WriteHeader(200);
  if (stream_) co_return orvak::Error();
  // Goes straight to the wrapper, because the recorder's own WriteHeader would return at once now
  // that wroteHeader_ is set.
  wrapper_.WriteHeader(statusCode_);
  if (!buf_ || buf_->empty()) co_return orvak::Error();
  // The body leaves the caller's buffer before it is sent, so the buffer is empty even if the
  // write fails. The clear is needed because a moved-from string has unspecified content.
  std::string body = std::move(*buf_);
  buf_->clear();
  co_return co_await wrapper_.Write(body);
}

// The recorder keeps `buf` as a plain pointer and does not own it, so the string must outlive the
// recorder.
std::unique_ptr<ResponseRecorder> NewResponseRecorder(http::ResponseWriter& w, std::string* buf,
                                                      ShouldBufferFunc shouldBuffer) {
  return std::make_unique<responseRecorder>(w, buf, std::move(shouldBuffer));
}

// Conditions on different fields must all hold, while within one field a single pair of value and
// pattern is enough. Two Vary values, Accept and Origin, satisfy the pattern "Origin" through the
// second. No conditions at all match any header.
bool MatchHeaderConditions(const http::Header& header, const HeaderConditions& conditions) {
  for (const auto& [field, patterns] : conditions) {
    std::vector<std::string_view> values = header.Values(field);
    if (!patterns) {
      if (!values.empty()) return false;
      continue;
    }
    if (values.empty()) return false;
    if (patterns->empty()) continue;
    bool any = false;
    for (std::string_view v : values) {
      for (const std::string& p : *patterns) {
        if (MatchPattern(v, p)) {
          any = true;
          break;
        }
      }
      if (any) break;
    }
    if (!any) return false;
  }
  return true;
}

const json::Record<ResponseMatcher>& ResponseMatcher::JsonFields() {
  static const json::Record<ResponseMatcher> r{
      json::Field("status_code", &ResponseMatcher::status_code, json::kOmitEmpty),
      json::Field("headers", &ResponseMatcher::headers, json::kOmitEmpty),
  };
  return r;
}

bool ResponseMatcher::Match(int status, const http::Header& header) const {
  if (status_code) {
    bool found = false;
    for (int code : *status_code) {
      // An entry of 4 covers 400 to 499, while 404 matches itself alone.
      if (code < 100 ? status >= code * 100 && status <= code * 100 + 99 : status == code) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (headers && !MatchHeaderConditions(header, *headers)) return false;
  return true;
}

// Each pass of the loop consumes one header line. A surplus argument is caught by the next pass:
// in "header Foo a b" that pass starts on "b", finds nothing after it and reports the missing
// field.
orvak::Error ParseHeaderConditions(orvakconfig::orvakfile::Dispenser& d, HeaderConditions& conditions) {
  while (d.Next()) {
    std::string field;
    if (!d.Args({&field})) return d.Errf("malformed header matcher: expected field");
    if (field.starts_with('!')) {
      if (field.size() == 1) return d.Errf("malformed header matcher: must have field name following ! character");
      // Overwrites patterns gathered earlier under the same key.
      conditions[field.substr(1)] = std::nullopt;
      if (d.NextArg()) return d.Errf("malformed header matcher: null matching headers cannot have a field value");
    } else {
      if (!d.NextArg()) return d.Errf("malformed header matcher: expected both field and value");
      // The canonical name makes "Content-Type" and "content-type" share one list, so their values
      // become alternatives. A key just created holds null, which would mean "must be absent", so
      // the list is put in before the value.
      auto& values = conditions[http::CanonicalHeaderKey(field)];
      if (!values) values.emplace();
      values->push_back(d.Val());
    }
    if (d.NextBlock(0)) return d.Err("malformed header matcher: blocks are not supported");
  }
  return {};
}

orvak::Error ParseNamedResponseMatcher(orvakconfig::orvakfile::Dispenser& d,
                                       std::map<std::string, ResponseMatcher>& matchers) {
  d.Next();
  const std::string name = d.Val();
  if (matchers.contains(name)) return d.Errf("matcher is defined more than once: {}", name);
  ResponseMatcher m;
  // NextArg serves a definition on the name's own line and NextBlock one in braces, so both forms
  // run through the same body.
  for (int64_t nesting = d.Nesting(); d.NextArg() || d.NextBlock(nesting);) {
    if (d.Val() == "header") {
      if (!m.headers) m.headers.emplace();
      orvakconfig::orvakfile::Dispenser line = d.NewFromNextSegment();
      if (orvak::Error err = ParseHeaderConditions(line, *m.headers)) return err;
    } else if (d.Val() == "status") {
      if (!m.status_code) m.status_code.emplace();
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      for (std::string arg : args) {
        // "4xx" is cut to "4", the class entry that Match expects. Only lower-case letters are
        // recognized; "5XX" reaches Atoi whole and is refused.
        if (arg.size() == 3 && arg.ends_with("xx")) arg.resize(1);
        Result<int> code = Atoi(arg);
        if (!code) return d.Errf("bad status value '{}': {}", arg, code.error());
        m.status_code->push_back(*code);
      }
    } else {
      return d.Errf("unrecognized response matcher {}", d.Val());
    }
  }
  // Stored last, so a definition with an error leaves the map as it was.
  matchers[name] = std::move(m);
  return {};
}

const json::Record<ResponseHandler>& ResponseHandler::JsonFields() {
  static const json::Record<ResponseHandler> r{
      json::Field("match", &ResponseHandler::match, json::kOmitEmpty),
      json::Field("status_code", &ResponseHandler::status_code, json::kOmitEmpty),
      json::Field("routes", &ResponseHandler::routes, json::kOmitEmpty),
  };
  return r;
}

orvak::Error ResponseHandler::Provision(Context& ctx) {
  // Only the routes need preparing; a handler without them succeeds at once.
  if (routes) return routes->Provision(ctx);
  return {};
}

}  // namespace orvak::modules::orvakhttp
