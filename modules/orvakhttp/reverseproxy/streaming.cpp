#include "modules/orvakhttp/reverseproxy/streaming.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context.h"
#include "modules/orvakhttp/reverseproxy/threadbuffers.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

namespace asio = boost::asio;

constexpr size_t kCopyBufferBytes = 32 << 10;
constexpr size_t kReadChunk = 16 << 10;

using copyBuffers = threadBuffers<kCopyBufferBytes>;
using bodyBuffers = threadBuffers<1 << 20>;

// An empty body buffer that goes back to the pool, emptied, with its last
// reference.
std::shared_ptr<std::string> takeBodyBuffer() {
  std::unique_ptr<std::string> b = bodyBuffers::Get();
  b->clear();
  return std::shared_ptr<std::string>(b.release(), [](std::string* s) {
    s->clear();
    bodyBuffers::Put(std::unique_ptr<std::string>(s));
  });
}

// A writer that flushes the client no later than `latency` after a write,
// or after every write for a negative latency. Everything runs on the
// request's worker: the delayed flush is a coroutine beside the copy, and
// the flags keep a write and a flush from ever running at once.
class maxLatencyWriter {
 public:
  maxLatencyWriter(http::ResponseWriter& dst, std::chrono::nanoseconds latency, asio::any_io_executor ex,
                   const Logger* logger)
      : st_(std::make_shared<state>(ex)) {
    st_->dst = &dst;
    st_->latency = latency;
    st_->logger = logger;
  }
  ~maxLatencyWriter() {
    // Also when the copy's coroutine is torn down without stop().
    st_->stopped = true;
    st_->timer.cancel();
  }

  // Arms the first flush: the head goes out after `latency` even when no
  // body byte comes, at once for a negative one.
  Task<void> start() {
    if (st_->latency < std::chrono::nanoseconds::zero()) {
      (void)co_await st_->dst->Flush();
      co_return;
    }
    st_->flushPending = true;
    st_->timer.expires_after(st_->latency);
    asio::co_spawn(st_->timer.get_executor(), delayedFlush(st_), asio::detached);
  }

  Task<orvak::Error> Write(std::string_view data) {
    co_await waitFlush();
    st_->writing = true;
    orvak::Error err = co_await st_->dst->Write(data);
    st_->writing = false;
    debug("wrote bytes", {Int("n", err ? 0 : static_cast<int64_t>(data.size()))}, err);
    if (st_->latency < std::chrono::nanoseconds::zero()) {
      debug("flushing immediately", {});
      (void)co_await st_->dst->Flush();
      co_return err;
    }
    if (st_->flushAfterWrite) {
      // The timer fired while this write ran.
      st_->flushAfterWrite = false;
      st_->flushPending = false;
      debug("delayed flush", {});
      (void)co_await st_->dst->Flush();
      co_return err;
    }
    if (st_->flushPending) {
      debug("delayed flush already pending", {});
      co_return err;
    }
    st_->timer.expires_after(st_->latency);
    st_->flushPending = true;
    debug("timer set for delayed flush", {DurationField("duration", st_->latency)});
    co_return err;
  }

  // Ends the delayed flushes, after one that is under way.
  Task<void> stop() {
    st_->flushPending = false;
    st_->stopped = true;
    st_->timer.cancel();
    co_await waitFlush();
  }

 private:
  struct state {
    explicit state(asio::any_io_executor ex) : timer(ex), idle(ex) {}
    asio::steady_timer timer;
    // Cancelled when a flush ends, to wake a write waiting for it.
    asio::steady_timer idle;
    http::ResponseWriter* dst = nullptr;
    std::chrono::nanoseconds latency{0};
    const Logger* logger = nullptr;
    bool flushPending = false;
    bool flushing = false;
    bool writing = false;
    bool flushAfterWrite = false;
    bool stopped = false;
  };

  void debug(std::string_view msg, std::vector<LogField> fields, const orvak::Error& err = {}) const {
    if (!st_->logger) return;
    if (err) fields.push_back(ErrorField(err));
    st_->logger->Debug(msg, std::move(fields));
  }

  Task<void> waitFlush() {
    while (st_->flushing) {
      boost::system::error_code ec;
      st_->idle.expires_at(asio::steady_timer::time_point::max());
      co_await st_->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Holds the state, never the writer object: once stopped it touches
  // nothing but the state.
  static Task<void> delayedFlush(std::shared_ptr<state> st) {
    for (;;) {
      boost::system::error_code ec;
      co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (st->stopped) co_return;
      if (ec) continue;  // re-armed
      if (!st->flushPending) {
        if (st->logger) st->logger->Debug("delayed flush is not pending");
      } else if (st->writing) {
        st->flushAfterWrite = true;
      } else {
        if (st->logger) st->logger->Debug("delayed flush");
        st->flushing = true;
        (void)co_await st->dst->Flush();
        st->flushing = false;
        st->flushPending = false;
        st->idle.cancel();
        if (st->stopped) co_return;
      }
      // Parked until the next write arms it.
      if (st->timer.expiry() <= asio::steady_timer::clock_type::now()) {
        st->timer.expires_at(asio::steady_timer::time_point::max());
      }
    }
  }

  std::shared_ptr<state> st_;
};

// Copies `body` into `write` through `buf` until the body ends.
template <class WriteFn>
Task<orvak::Error> copyBuffer(WriteFn& write, http::Body& body, std::string& buf, const Logger* logger) {
  int64_t total = 0;
  for (;;) {
    if (logger) logger->Debug("waiting to read from upstream");
    auto n = co_await body.Read(std::span<char>(buf.data(), buf.size()));
    const size_t got = n ? *n : 0;
    if (logger) {
      std::vector<LogField> f{Int("read", static_cast<int64_t>(got))};
      if (!n) f.push_back(ErrorField(n.error()));
      logger->Debug("read from upstream", std::move(f));
    }
    const bool eof = !n && n.error().Is(http::kEOF);
    if (!n && !eof && !n.error().Is(kCanceled) && logger) {
      logger->With({Int("read", static_cast<int64_t>(got))}).Error("reading from backend", {ErrorField(n.error())});
    }
    if (got > 0) {
      if (logger) logger->Debug("writing to downstream");
      orvak::Error err = co_await write(std::string_view(buf.data(), got));
      if (!err) total += static_cast<int64_t>(got);
      if (logger) {
        std::vector<LogField> f{Int("written", err ? 0 : static_cast<int64_t>(got)), Int("written_total", total)};
        if (err) f.push_back(ErrorField(err));
        logger->Debug("wrote to downstream", std::move(f));
      }
      if (err) co_return Wrapf(err, "writing: {}", err);
    }
    if (eof) co_return orvak::Error();
    if (!n) co_return Wrapf(n.error(), "reading: {}", n.error());
  }
}

}  // namespace

Task<Result<size_t>> bodyReadCloser::Read(std::span<char> out) {
  if (closed_) co_return Fail(orvak::Error::Of(http::kBodyClosed));
  if (buf && pos_ < buf->size()) {
    const size_t n = std::min(out.size(), buf->size() - pos_);
    std::memcpy(out.data(), buf->data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  if (!body) co_return Fail(orvak::Error::Of(http::kEOF));
  co_return co_await body->Read(out);
}

orvak::Error bodyReadCloser::Close() {
  closed_ = true;
  buf.reset();
  if (body) return body->Close();
  return {};
}

Task<BufferedBody> bufferedBody(std::shared_ptr<http::Body> body, int64_t limit) {
  if (limit == 0 || !body) co_return BufferedBody{std::move(body), 0, false};
  const size_t cap = static_cast<size_t>(limit < 0 ? kMaxBufferBytes : std::min(limit, kMaxBufferBytes));
  std::shared_ptr<std::string> data = takeBodyBuffer();
  bool ended = false;
  while (data->size() < cap) {
    const size_t want = std::min(kReadChunk, cap - data->size());
    const size_t at = data->size();
    data->resize(at + want);
    auto n = co_await body->Read(std::span<char>(data->data() + at, want));
    data->resize(at + (n ? *n : 0));
    if (!n) {
      // Other failures leave the rest to the reader, which meets them.
      ended = n.error().Is(http::kEOF);
      break;
    }
  }
  const auto read = static_cast<int64_t>(data->size());
  if (!ended) co_return BufferedBody{std::make_shared<bodyReadCloser>(std::move(data), std::move(body)), read, false};
  (void)body->Close();
  co_return BufferedBody{std::make_shared<bodyReadCloser>(std::move(data), nullptr), read, true};
}

bool isBidirectionalStream(const http::Request& req, const http::ClientResponse& res) {
  // Most responses fail the cheap tests; a malformed version costs an error.
  if (req.proto_major != 2 || res.content_length != -1) return false;
  auto v = http::ParseHTTPVersion(res.proto);
  const std::string_view ae = req.header.Get("Accept-Encoding");
  return v && v->major == 2 && (ae.empty() || ae == "identity");
}

std::chrono::nanoseconds flushInterval(std::chrono::nanoseconds configured, const http::Request& req,
                                       const http::ClientResponse& res) {
  constexpr std::chrono::nanoseconds kImmediately{-1};
  std::string_view ct = res.header.Get("Content-Type");
  ct = TrimBlanks(ct.substr(0, ct.find(';')));
  if (EqualFoldASCII(ct, "text/event-stream")) return kImmediately;
  if (res.content_length == -1) return kImmediately;
  if (isBidirectionalStream(req, res)) return kImmediately;
  return configured;
}

Task<orvak::Error> copyResponse(http::ResponseWriter& w, http::Body& body, std::chrono::nanoseconds interval,
                                const Logger& logger, bool verbose) {
  const Logger* log = verbose ? &logger : nullptr;
  std::unique_ptr<std::string> buf = copyBuffers::Get();
  buf->resize(kCopyBufferBytes);
  orvak::Error err;
  if (interval != std::chrono::nanoseconds::zero()) {
    std::optional<Logger> mlwLog;
    if (verbose) mlwLog.emplace(logger.Named("max_latency_writer"));
    const Logger* mlwLogger = mlwLog ? &*mlwLog : nullptr;
    auto executor = co_await asio::this_coro::executor;
    maxLatencyWriter mlw(w, interval, executor, mlwLogger);
    co_await mlw.start();
    auto write = [&mlw](std::string_view d) { return mlw.Write(d); };
    err = co_await copyBuffer(write, body, *buf, log);
    co_await mlw.stop();
  } else {
    auto write = [&w](std::string_view d) { return w.Write(d); };
    err = co_await copyBuffer(write, body, *buf, log);
  }
  copyBuffers::Put(std::move(buf));
  co_return err;
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
