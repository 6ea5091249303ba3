// The HTTP/1.1 engine: one coroutine per connection reads requests (plain
// heads with a parser of its own, everything else with Beast's parser,
// straight into our Request), runs the handler, and frames the response
// itself. Responses are written into one output buffer per connection that
// is flushed before the connection waits to read, so pipelined requests get
// their responses in one write.
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "platform/http/content_type.h"
#include "platform/http/http1_head.h"
#include "platform/http/http1_wire.h"
#include "platform/http/http2_conn.h"
#include "platform/http/server_internal.h"
#include "platform/http/status.h"
#include "platform/base/time_text.h"
#include "platform/net/tls_conn.h"

namespace orvak::http::internal {

namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

constexpr size_t kInitialReadBuffer = 4096;
constexpr size_t kMinRead = 2048;
// Body bytes held before the head is committed: a response that ends within
// them gets a Content-Length instead of chunked framing.
constexpr size_t kPrecommitBody = 4096;
// Output kept back before a write is forced: bounds each connection's buffer.
constexpr size_t kFlushThreshold = 16384;
// Body writes at least this large go out without a copy into the buffer.
constexpr size_t kDirectWrite = 8192;
// How much of an unread request body is read and dropped to keep a
// connection alive.
constexpr uint64_t kMaxDrain = 256 * 1024;
// How long a closing connection keeps reading, so that unread input does not
// turn the close into a reset that destroys the response in flight.
constexpr auto kLinger = 500ms;
// The largest body of a request that upgrades to h2c: it is read whole
// before the switch. Larger ones are served over HTTP/1.1.
constexpr int64_t kMaxUpgradeBody = 64 * 1024;
// How long a handler that listens for its client's going runs before the
// socket is watched for it.
constexpr auto kGoneWatchDelay = 20ms;
// How long an idle connection may still bring a request once the server
// shuts down.
constexpr auto kShutdownIdleGrace = 250ms;
// Up to this many connections on a worker, one waiting for a request keeps
// its coroutine (about 1.5 KB); beyond, idle ones are parked without one,
// which costs a new coroutine per request (about 1 us).
constexpr size_t kFramedIdleConns = 256;

std::string_view Sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Replaces `s` with `v` (not a view into `s`); into the memory `s` has when
// it fits, without the general path's overlap handling.
void Assign(std::string& s, std::string_view v) {
  s.resize_and_overwrite(v.size(), [&](char* p, size_t) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return v.size();
  });
}

// The canonical names of the fields the parser recognises, made once: such a
// field's name needs no case fixing per request. The parser matches a token
// name to a known one (letters, digits, hyphens) ignoring only letter case, so
// every spelling of a known field has this canonical form.
const std::string& KnownFieldName(bhttp::field f) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v(static_cast<size_t>(bhttp::field::xref) + 1);
    for (size_t i = 1; i < v.size(); ++i) {
      v[i] = CanonicalHeaderKey(Sv(bhttp::to_string(static_cast<bhttp::field>(i))));
    }
    return v;
  }();
  return names[static_cast<size_t>(f)];
}

std::string FieldName(bhttp::field f, boost::beast::string_view name) {
  if (f == bhttp::field::unknown) return CanonicalHeaderKey(Sv(name));
  return KnownFieldName(f);
}

// The Date field line, formatted once per second per thread.
std::string_view DateLine() {
  thread_local time_t last = -1;
  thread_local std::string line;
  time_t now = std::time(nullptr);
  if (now != last) {
    line = "Date: " + FormatHTTPDate(std::chrono::system_clock::from_time_t(now)) + "\r\n";
    last = now;
  }
  return line;
}

// Bytes a Host header may hold: no controls, spaces or delimiters that could
// smuggle a path or query into the authority.
struct HostTable {
  bool ok[256];
  constexpr HostTable() : ok() {
    for (int c = 0x21; c < 0x7f; ++c) ok[c] = true;
    for (unsigned char c : std::string_view("/?#\"<>\\^`{|}")) ok[c] = false;
    for (int c = 0x80; c < 0x100; ++c) ok[c] = true;
  }
};
constexpr HostTable kHostBytes;

bool ValidHostHeader(std::string_view h) {
  for (unsigned char c : h) {
    if (!kHostBytes.ok[c]) return false;
  }
  return true;
}

// Read blocks of one worker. A connection holds one only while it reads or
// serves a request: idle ones hold none, and the worker's few blocks stay in
// use, whole pages, instead of scattered frees that give no page back.
class ReadBlocks {
 public:
  static char* Take() {
    auto& spares = Spares().blocks;
    if (spares.empty()) return static_cast<char*>(::operator new(kInitialReadBuffer, kAlign));
    char* b = spares.back();
    spares.pop_back();
    return b;
  }
  static void Give(char* b) {
    auto& spares = Spares().blocks;
    if (spares.size() >= kMaxSpares) return Free(b);
    spares.push_back(b);
  }

 private:
  static constexpr std::align_val_t kAlign{kInitialReadBuffer};
  static constexpr size_t kMaxSpares = 64;
  static void Free(char* b) { ::operator delete(b, kAlign); }
  struct List {
    std::vector<char*> blocks;
    ~List() {
      for (char* b : blocks) Free(b);
    }
  };
  static List& Spares() {
    thread_local List spares;
    return spares;
  }
};

// The input buffer: one contiguous block, so the parser never allocates. Its
// first block is one of the worker's; a larger one (a long head, a body) is
// its own until the connection goes idle.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Drop(); }

  const char* data() const { return buf_ + begin_; }
  char* data() { return buf_ + begin_; }
  size_t size() const { return end_ - begin_; }
  std::span<char> Free() { return {buf_ + end_, cap_ - end_}; }
  void Commit(size_t n) { end_ += n; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Makes room for at least `want` more bytes, or as much as `max_cap`
  // allows; false when there is no room at all.
  bool Reserve(size_t want, size_t max_cap) {
    if (cap_ - end_ >= want) return true;
    if (begin_ > 0) {
      std::memmove(buf_, data(), size());
      end_ -= begin_;
      begin_ = 0;
      if (cap_ - end_ >= want) return true;
    }
    size_t need = std::min(end_ + want, std::max(max_cap, cap_));
    if (need <= cap_) return cap_ > end_;
    size_t ncap = std::min(std::max({cap_ * 2, need, kInitialReadBuffer}), std::max(max_cap, need));
    const bool pooled = ncap == kInitialReadBuffer;
    char* nbuf = pooled ? ReadBlocks::Take() : new char[ncap];
    if (end_) std::memcpy(nbuf, buf_, end_);
    const size_t n = end_;
    Drop();
    buf_ = nbuf;
    cap_ = ncap;
    end_ = n;
    pooled_ = pooled;
    return true;
  }
  // Makes room for `extra` more bytes, whatever the cap.
  void Grow(size_t extra) { Reserve(extra, size() + extra); }
  // Lets go of the memory while nothing is read into it: an empty buffer
  // holds none, a partial head only its own bytes.
  void Park() {
    if (size() == 0) return Drop();
    if (cap_ == size()) return;
    char* nbuf = new char[size()];
    std::memcpy(nbuf, data(), size());
    const size_t n = size();
    Drop();
    buf_ = nbuf;
    cap_ = end_ = n;
  }
  // Everything buffered; the buffer's memory goes with it.
  std::string TakeAll() {
    std::string out(data(), size());
    Drop();
    return out;
  }

 private:
  void Drop() {
    if (pooled_) {
      ReadBlocks::Give(buf_);
    } else {
      delete[] buf_;
    }
    buf_ = nullptr;
    pooled_ = false;
    begin_ = end_ = cap_ = 0;
  }

  char* buf_ = nullptr;
  bool pooled_ = false;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Beast's request parser feeding our Request: fields go straight into its
// Header in canonical form, body bytes into the reader's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request* req = nullptr;
  int version = 11;
  int host_count = 0;
  bool te_seen = false;
  bool header_done = false;
  char* sink = nullptr;
  size_t sink_cap = 0;
  size_t sink_len = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       boost::beast::error_code&) override {
    Assign(req->method, Sv(m));
    Assign(req->request_uri, Sv(t));
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (header_done) {
      req->trailer.AddCanonical(FieldName(f, name), std::string(Sv(value)));
      return;
    }
    if (f == bhttp::field::host) {
      if (host_count++ == 0) Assign(req->host, Sv(value));
      return;
    }
    if (f == bhttp::field::transfer_encoding) {
      te_seen = true;
      std::string_view v = Sv(value);
      while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view part = v.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (!part.empty()) req->transfer_encoding.emplace_back(part);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
      return;
    }
    req->header.AddCanonical(FieldName(f, name), std::string(Sv(value)));
  }
  void on_header_impl(boost::beast::error_code&) override { header_done = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Sink(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Sink(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  // A full sink stops the parser: an eager one would otherwise offer the
  // rest of the buffer again and again, taking none of it.
  size_t Sink(boost::beast::string_view body, boost::beast::error_code& ec) {
    size_t n = std::min(body.size(), sink_cap - sink_len);
    if (n) std::memcpy(sink + sink_len, body.data(), n);
    sink_len += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

// How the connection's bytes travel: straight on a socket, or through a Conn
// that listener wrappers made.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<IoResult> ReadSome(std::span<char> buf) = 0;
  // Completes once ReadSome would find input without waiting; an invalid
  // task when the transport cannot wait without a buffer.
  virtual Task<ErrorCode> WaitReadable() { return {}; }
  virtual Task<IoResult> Write(std::span<const asio::const_buffer> bufs) = 0;
  // Writes what fits without waiting; 0 when nothing could be written.
  // `last`: the connection closes once these bytes are out.
  virtual size_t TryWrite(std::span<const asio::const_buffer>, bool /*last*/) { return 0; }
  // Fails pending operations.
  virtual void Cancel() = 0;
  virtual void ShutdownSend() = 0;
  // Ends TLS with close_notify before Close, when nothing lingers.
  virtual void EndTls() { ShutdownSend(); }
  virtual void Close() = 0;
  // Gives the connection away (Hijack).
  virtual std::unique_ptr<net::Conn> Release(const ConnInfo& info) = 0;
  virtual Socket* socket() { return nullptr; }
  // The socket underneath, plain or TLS, when there is one to watch.
  virtual Socket* RawSocket() { return nullptr; }
  virtual std::shared_ptr<const tls::ConnectionState> TlsState() const { return nullptr; }
  // Bytes TryWrite took that are still to go out (with Write of nothing).
  virtual bool Pending() const { return false; }
  // Whether Cancel fails the operations of both directions, leaving the one
  // not meant to retry.
  virtual bool CancelsBothWays() const { return false; }
};

class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(Socket s) : s_(std::move(s)) {}
  Task<IoResult> ReadSome(std::span<char> buf) override {
    return s_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
  }
  Task<IoResult> Write(std::span<const asio::const_buffer> bufs) override {
    return asio::async_write(s_, bufs, kUseTuple);
  }
  size_t TryWrite(std::span<const asio::const_buffer> bufs, bool last) override {
    // On a ring the write goes with the turn's one submission instead,
    // unless the connection closes after it: the close then follows the
    // bytes at once, as on the reactor, instead of waiting for the
    // completion, and the client, which would otherwise see the response
    // and close first, keeps no TIME_WAIT (a client that opens connection
    // after connection then searches its ports for a free one).
    if (s_.OnRing() && !last) return 0;
    ErrorCode ec;
    // One buffer goes out with send, which costs the kernel less than
    // sendmsg, as the raw system call: libc's send is a cancellation point,
    // which costs a threaded process two calls around each, and nothing here
    // is ever cancelled.
    if (bufs.size() == 1) {
      const long n = ::syscall(SYS_sendto, s_.native_handle(), bufs[0].data(), bufs[0].size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0);
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    return s_.write_some(bufs, ec);
  }
  void Cancel() override {
    ErrorCode ec;
    s_.cancel(ec);
  }
  void ShutdownSend() override {
    ErrorCode ec;
    s_.shutdown(asio::socket_base::shutdown_send, ec);
  }
  void Close() override {
    ErrorCode ec;
    s_.close(ec);
  }
  std::unique_ptr<net::Conn> Release(const ConnInfo& info) override {
    return std::make_unique<SocketConn>(std::move(s_), info.network, info.remote_addr, info.local_addr);
  }
  Socket* socket() override { return &s_; }
  Socket* RawSocket() override { return &s_; }
  bool CancelsBothWays() const override { return true; }

 private:
  Socket s_;
};

// TLS straight on the socket: the records are read and written here, on
// the socket underneath, without the coroutine layers of the TLS
// connection and the socket connection.
class TlsTransport final : public Transport {
 public:
  TlsTransport(std::unique_ptr<net::Conn> c, net::TlsConn* tls, Socket* s) : c_(std::move(c)), tls_(tls), s_(s) {}
  Task<IoResult> ReadSome(std::span<char> buf) override {
    for (;;) {
      size_t n = 0;
      Error err;
      switch (tls_->ReadPlain(buf, n, err)) {
        case net::TlsConn::PlainRead::kData: co_return IoResult{ErrorCode(), n};
        case net::TlsConn::PlainRead::kEOF: co_return IoResult{asio::error::eof, 0};
        case net::TlsConn::PlainRead::kError: co_return IoResult{asio::error::connection_reset, 0};
        case net::TlsConn::PlainRead::kNeedInput: break;
      }
      // What reading answered (a key update) and what TryWrite left go out
      // before the wait, unless a writer is at it.
      if (!flushing_ && tls_->OutputPending()) {
        if (ErrorCode ec = co_await Flush()) co_return IoResult{ec, 0};
      }
      const std::span<char> space = tls_->InputSpace();
      auto [ec, got] = co_await s_->async_read_some(asio::buffer(space.data(), space.size()), kDeferredTuple);
      if (ec) co_return IoResult{ec, 0};
      if (got < space.size()) MarkReadDrained(*s_);
      tls_->TakeInput(got);
    }
  }
  // An idle connection waits here with no buffer of its own: the socket is
  // read once readable, into the worker's buffer, and OpenSSL takes the
  // ciphertext from there. What OpenSSL or its input already holds counts
  // as readable: the socket would signal nothing for it.
  Task<ErrorCode> WaitReadable() override {
    thread_local std::array<char, 16384> worker_buf;
    for (;;) {
      if (tls_->InputBuffered()) co_return ErrorCode();
      if (!flushing_ && tls_->OutputPending()) {
        if (ErrorCode ec = co_await Flush()) co_return ec;
        continue;
      }
      if (!flushing_) tls_->ReleaseIdleBuffers();
      if (!ReadMayBeReady(*s_)) {
        auto [ec] = co_await s_->async_wait(asio::socket_base::wait_read, kDeferredTuple);
        if (ec) co_return ec;
      }
      const long n = ::syscall(SYS_recvfrom, s_->native_handle(), worker_buf.data(), worker_buf.size(), MSG_DONTWAIT,
                               nullptr, nullptr);
      if (n > 0) {
        tls_->TakeInput(std::string_view(worker_buf.data(), static_cast<size_t>(n)));
        if (static_cast<size_t>(n) < worker_buf.size()) MarkReadDrained(*s_);
        co_return ErrorCode();
      }
      if (n == 0) co_return ErrorCode(asio::error::eof);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        MarkReadDrained(*s_);
      } else if (errno != EINTR) {
        co_return ErrorCode(errno, asio::error::get_system_category());
      }
    }
  }
  // The plaintext counts as written once encrypted: a failure or cancel
  // while sending leaves the rest Pending.
  Task<IoResult> Write(std::span<const asio::const_buffer> bufs) override {
    size_t total = 0;
    if (!bufs.empty()) {
      if (!Encrypt(bufs, total)) co_return IoResult{asio::error::broken_pipe, 0};
    }
    ErrorCode ec = co_await Flush();
    co_return IoResult{ec, total};
  }
  size_t TryWrite(std::span<const asio::const_buffer> bufs, bool) override {
    if (flushing_ || tls_->OutputPending()) return 0;
    size_t total = 0;
    if (!Encrypt(bufs, total)) return 0;
    SendNow();
    return total;
  }
  bool Pending() const override { return tls_->OutputPending(); }
  bool CancelsBothWays() const override { return true; }
  void Cancel() override {
    ErrorCode ec;
    s_->cancel(ec);
  }
  void ShutdownSend() override { (void)c_->CloseWrite(); }
  // Close sends close_notify itself once everything else went out; the
  // close that follows at once ends the stream as a half-close would, so
  // the socket is spared the shutdown.
  void EndTls() override {}
  void Close() override { c_->Close(); }
  std::unique_ptr<net::Conn> Release(const ConnInfo&) override { return std::move(c_); }
  std::shared_ptr<const tls::ConnectionState> TlsState() const override { return c_->TlsState(); }
  Socket* RawSocket() override { return s_; }

 private:
  bool Encrypt(std::span<const asio::const_buffer> bufs, size_t& total) {
    std::array<std::string_view, 8> parts;
    while (!bufs.empty()) {
      const size_t n = std::min(bufs.size(), parts.size());
      for (size_t i = 0; i < n; ++i) {
        parts[i] = {static_cast<const char*>(bufs[i].data()), bufs[i].size()};
        total += bufs[i].size();
      }
      if (tls_->EncryptPlain(std::span(parts.data(), n))) return false;
      bufs = bufs.subspan(n);
    }
    return true;
  }
  // Sends what the socket takes without waiting.
  void SendNow() {
    for (std::string_view out = tls_->PendingOutput(); !out.empty(); out = tls_->PendingOutput()) {
      const long n = ::syscall(SYS_sendto, s_->native_handle(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               nullptr, 0);
      if (n <= 0) return;
      tls_->OutputSent(static_cast<size_t>(n));
    }
  }
  Task<ErrorCode> Flush() {
    flushing_ = true;
    ErrorCode ec;
    SendNow();
    for (std::string_view out = tls_->PendingOutput(); !out.empty() && !ec; out = tls_->PendingOutput()) {
      auto [wec, n] = co_await asio::async_write(*s_, asio::buffer(out.data(), out.size()), kDeferredTuple);
      tls_->OutputSent(n);
      ec = wec;
    }
    flushing_ = false;
    co_return ec;
  }

  std::unique_ptr<net::Conn> c_;
  net::TlsConn* tls_;
  Socket* s_;
  bool flushing_ = false;
};

ErrorCode ToErrorCode(const Error& e, bool reading) {
  if (e.Is(kEOF)) return asio::error::eof;
  if (e.Is(kTimeout)) return asio::error::timed_out;
  if (e.Is(kConnClosed)) return asio::error::operation_aborted;
  return reading ? asio::error::connection_reset : asio::error::broken_pipe;
}

class ConnTransport final : public Transport {
 public:
  explicit ConnTransport(std::unique_ptr<net::Conn> c) : c_(std::move(c)) {}
  Task<IoResult> ReadSome(std::span<char> buf) override {
    auto n = co_await c_->ReadSome(buf);
    if (!n) co_return IoResult{ToErrorCode(n.error(), true), 0};
    co_return IoResult{ErrorCode(), *n};
  }
  Task<IoResult> Write(std::span<const asio::const_buffer> bufs) override {
    // The engine writes a few parts at a time: they go out together.
    std::array<std::string_view, 8> parts;
    size_t total = 0;
    while (!bufs.empty()) {
      const size_t n = std::min(bufs.size(), parts.size());
      for (size_t i = 0; i < n; ++i) parts[i] = {static_cast<const char*>(bufs[i].data()), bufs[i].size()};
      Error err = co_await c_->Writev(std::span(parts.data(), n));
      if (err) co_return IoResult{ToErrorCode(err, false), total};
      for (size_t i = 0; i < n; ++i) total += parts[i].size();
      bufs = bufs.subspan(n);
    }
    co_return IoResult{ErrorCode(), total};
  }
  void Cancel() override { c_->Close(); }
  void ShutdownSend() override { (void)c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  std::unique_ptr<net::Conn> Release(const ConnInfo&) override { return std::move(c_); }
  std::shared_ptr<const tls::ConnectionState> TlsState() const override { return c_->TlsState(); }

 private:
  std::unique_ptr<net::Conn> c_;
};

class Http1Conn;

class Http1Body final : public Body {
 public:
  explicit Http1Body(Http1Conn* c) : c_(c) {}
  Task<Result<size_t>> Read(std::span<char> buf) override;
  Error Close() override;
  void Detach() { c_ = nullptr; }

 private:
  Http1Conn* c_;
};

class Http1Writer final : public ResponseWriter {
 public:
  explicit Http1Writer(Http1Conn* c) : c_(c) {}
  http::Header& Header() override;
  void WriteHeader(int status) override;
  Task<Error> Write(std::string_view data) override;
  bool WriteBuffered(std::string_view data) override;
  Task<Error> Flush() override;
  Task<Result<Hijacked>> Hijack() override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Error EnableFullDuplex() override { return {}; }
  Error Abort() override;
  Task<Error> SendFile(int fd, int64_t offset, int64_t count) override;

 private:
  Http1Conn* c_;
};

Task<Result<size_t>> FailWith(Error e) { co_return Fail(std::move(e)); }

class Http1Conn final : public TrackedConn {
 public:
  Http1Conn(std::shared_ptr<ServerState> st, size_t worker, std::unique_ptr<Transport> t, ConnInfo info,
            Executor ex)
      : st_(std::move(st)),
        worker_(worker),
        t_(std::move(t)),
        info_(std::move(info)),
        deadlines_(ex, [this] { OnDeadline(); }) {
    gone_.OnListen([](void* c) { static_cast<Http1Conn*>(c)->WatchGone(); }, this);
  }

  ~Http1Conn() override {
    deadlines_.Stop();
    // Counted since its accept, given up before it was tracked.
    if (!tracked_) st_->Dropped();
    if (gone_watch_) gone_watch_->conn = nullptr;
  }

  // Serves the connection until it ends; the coroutine owns it.
  static Task<void> Run(std::unique_ptr<Http1Conn> self);
  // Waits for a request on a plain socket with no coroutine frame: an idle
  // connection keeps only itself and the socket's wait, whose handler runs
  // Run again.
  static void Park(std::unique_ptr<Http1Conn> self);

  void CloseIfIdle() override {
    // A keep-alive client may already have sent its next request: closing
    // now would reset it in flight. Give it a moment to arrive; it is then
    // answered with "Connection: close", and a silent connection times out.
    if (idle_) deadlines_.SetRead(std::chrono::steady_clock::now() + kShutdownIdleGrace);
  }
  void ForceClose() override {
    closing_ = true;
    broken_ = true;
    t_->Close();
  }

  // The response writer's operations.
  Header& ResponseHeader() { return resp_header_; }
  void WriteHeader(int code);
  Task<Error> WriteBody(std::string_view data);
  // WriteBody's path that cannot wait (the body kept until the head is
  // committed); false, with nothing done, for every other case.
  bool WriteBodyBuffered(std::string_view data);
  Task<Error> FlushResponse();
  Task<Result<Hijacked>> Hijack();
  Task<Error> SendFile(int fd, int64_t offset, int64_t count);
  Error Abort() {
    aborted_ = true;
    return {};
  }
  IoDeadlines& deadlines() { return deadlines_; }

  // The request body's operations.
  Task<Result<size_t>> ReadBody(std::span<char> buf);
  void CloseBody() { body_closed_ = true; }

 private:
  // Watches the socket for the client's going while a handler that listens
  // to `gone_` runs and the request was read to its end. Shared with the
  // wait in flight, which may outlive the connection.
  struct GoneWatch {
    explicit GoneWatch(Http1Conn* c) : conn(c) {}
    Http1Conn* conn;  // null once the connection ended
    bool waiting = false;  // on the socket
    // The requests (by request_seq_) the delay was armed for, and the
    // socket watched for.
    uint64_t delayed = 0;
    uint64_t started = 0;
    std::optional<Timer> timer;  // the delay, then TLS rechecks
  };
  void WatchGone();
  void OnGoneReadable();
  // Peeks at the socket: true when that settled the watch (the client went,
  // or input came), false when there is nothing yet.
  bool LookForGone();
  // Whether the socket saw the peer's end of stream or a reset.
  bool PeerHungUp() const;
  void RecheckGone();

  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  struct Refusal {
    int status = 0;
    std::string_view text;
  };
  // What the head said about framing and the connection, from either parser.
  struct HeadFacts {
    int version = 11;
    int host_count = 0;
    bool te_seen = false;
    bool chunked = false;
    std::optional<uint64_t> content_length;
    bool keep_alive = true;
    bool done = true;  // no body follows
  };
  // A step of the general parser through the head in the input.
  struct HeadStep {
    enum Kind { kDone, kNeedMore, kRefused } kind = kNeedMore;
    Refusal refusal;  // kRefused: the answer before the close
  };
  // What serving the request left to do.
  enum class Served { kRespond, kErrorHandler, kClose };
  // What follows a finished response.
  enum class Next { kRequest, kDrain, kClose };

  // Serves the requests the input holds, the first one read whole; true
  // when the connection is to wait for the next one, false when it ends.
  Task<bool> ServeRequests();
  // The connection's end: what is left goes out, then the close.
  Task<void> Finish();
  // Sets up the wait for the next request (the read deadline, the state it
  // reports); true when the deadline is ahead.
  bool BeginIdleWait();
  // That wait on a transport other than a plain socket, and the first read.
  Task<Error> WaitInTransport(bool deadline_ahead);
  // The response's buffers go back to the worker while the connection is
  // idle, and come from it again for the next request.
  void ParkResponse();
  void UnparkResponse();
  static HeadFacts FactsOf(RequestParser& p);
  // Reading the head: the general parser, for heads the simple one does not
  // take. Begin sets it up; Feed gives it the input there is, without
  // waiting (the waits stay in Run, which saves a coroutine frame each).
  void BeginGeneralHead(Request& req);
  HeadStep FeedGeneralHead();
  // Serving one request: the deadlines and response state before the
  // handler, the outcome after it, and the Error for one that threw.
  void BeginServing(const Request& req, Deadline t0, bool header_waited);
  Served AfterHandler(const Error& err);
  Error HandlerThrew(std::exception_ptr e);
  // Finishing it: completes the framing and sends what goes out without a
  // wait; true when output is left for FlushOut. Then what comes next.
  bool FinishAndSend();
  Next AfterResponse();
  // Takes a complete simple head from the input straight into `req`; false,
  // with nothing consumed or set, when the general parser must read it.
  bool TakeSimpleHead(Request& req, HeadFacts& facts);
  Refusal CompleteRequest(Request& req, const HeadFacts& facts);
  Task<void> ReplyError(int status, std::string_view text);
  // `deadline_ahead`: the read deadline is known not to have passed.
  // `park`: reading a head, whose wait on a plain socket holds no read
  // block, only the bytes of the head so far.
  Task<Error> ReadMore(size_t max_cap, bool deadline_ahead = false, bool park = false);
  // Reads what a plain socket holds now into the input, without waiting:
  // true when bytes came or the read failed (`err`), false when none were
  // there (the socket is then marked drained).
  bool ReadNow(Socket& s, size_t max_cap, Error& err);
  // Whether the connection starts with the HTTP/2 client preface; false on
  // a read failure too (then broken_ is set).
  Task<bool> SawHttp2Preface();
  // Switches to HTTP/2 for an "Upgrade: h2c" request; false when the request
  // is to be served over HTTP/1.1 after all.
  Task<bool> UpgradeToHttp2(Request& req);
  Task<void> HandOverToHttp2(std::unique_ptr<Request> upgrade, std::string settings);
  Task<Error> FlushOut();
  Task<Error> WriteParts(std::span<const std::string_view> parts);
  // Completes the framing; true when the output should go out now.
  bool FinishResponse();
  Task<bool> DrainBody();
  Task<void> Linger();
  void SnapshotHead();
  // Puts the head in the output; `first` is the start of the body, for
  // guessing a missing Content-Type.
  void Commit(bool finishing, std::string_view first);
  void TrySend();
  void ResetResponse();
  // Sets the connection's Request back to the state of a fresh one.
  void ResetRequest(Request& r);
  // A reset Request for this connection: a spare of the worker's, or a new
  // one; given back once reset, spares stay with the worker (to a bound).
  static std::unique_ptr<Request> TakeSpareRequest(Http1Conn& c);
  static void GiveBackSpareRequest(std::unique_ptr<Request> r);
  // A deadline passed under a pending operation: fail it (and, on a socket,
  // the other direction's, which Retryable then restarts).
  void OnDeadline() { t_->Cancel(); }
  bool Retryable(const ErrorCode& ec, bool reading) const {
    // A cancel aimed at the other direction: the operation may go on.
    return ec == asio::error::operation_aborted && !closing_ && !broken_ && t_->CancelsBothWays() &&
           !(reading ? deadlines_.ReadPassed() : deadlines_.WritePassed());
  }
  Error FailIo(const ErrorCode& ec, bool reading) {
    broken_ = true;
    if (ec == asio::error::operation_aborted && (reading ? deadlines_.ReadPassed() : deadlines_.WritePassed())) {
      return Error::Of(kTimeout);
    }
    return IoError(ec);
  }

  std::shared_ptr<ServerState> st_;
  size_t worker_;
  std::unique_ptr<Transport> t_;
  ConnInfo info_;
  // The context conn_context made, when it is set.
  std::unique_ptr<const RequestContext> base_ctx_;
  const std::shared_ptr<Body> no_body_ = NoBody();
  IoDeadlines deadlines_;
  ReadBuffer in_;
  std::string out_;
  // The general parser, for heads the simple one does not take.
  std::unique_ptr<RequestParser> parser_;
  // The general parser's progress through the current head.
  size_t head_bytes_ = 0;
  LineEndMender line_ends_;

  bool tracked_ = false;
  bool resumed_ = false;  // Run starts again after Park; parked_ec_ is the wait's end
  ErrorCode parked_ec_;
  bool response_buffers_ = false;  // the response's buffers are this connection's
  bool first_ = true;        // no request served yet
  bool detect_ = false;      // the first bytes may be HTTP/2's preface
  bool empty_line_skipped_ = false;
  bool idle_told_ = false;   // kIdle reported for this wait
  bool idle_ = false;
  bool closing_ = false;    // shutdown or Close asked for the end
  bool broken_ = false;     // the transport failed or was closed
  bool hijacked_ = false;
  bool handed_over_ = false;  // now served by the HTTP/2 engine
  bool writing_ = false;
  bool linger_ = false;     // unread input may remain at close

  // The current request.
  Request* req_ = nullptr;
  async::CancelSignal gone_;
  std::shared_ptr<GoneWatch> gone_watch_;
  uint64_t request_seq_ = 0;     // counts the requests served
  bool serving_ = false;         // the handler runs
  bool gone_unwatched_ = false;  // input came after the request: no watch
  std::shared_ptr<Http1Body> body_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = true;
  bool body_closed_ = false;
  Error body_error_;

  // The current response.
  Header resp_header_;
  int status_ = 0;  // final status, 0 before
  bool head_committed_ = false;
  std::string head_;
  std::string pending_;
  Framing framing_ = Framing::kNone;
  int64_t declared_length_ = -1;
  bool handler_chunked_ = false;
  bool handler_close_ = false;
  bool has_date_ = false;
  bool has_content_type_ = false;
  std::vector<std::string> trailer_names_;
  bool prefixed_trailers_ = false;
  uint64_t body_written_ = 0;
  bool close_after_ = false;
  bool aborted_ = false;
  bool is_head_ = false;
  bool http10_ = false;
};

Task<Result<size_t>> Http1Body::Read(std::span<char> buf) {
  if (!c_) return FailWith(Error::Of(kBodyClosed));
  return c_->ReadBody(buf);
}

Error Http1Body::Close() {
  if (c_) c_->CloseBody();
  return {};
}

http::Header& Http1Writer::Header() { return c_->ResponseHeader(); }
void Http1Writer::WriteHeader(int status) { c_->WriteHeader(status); }
Task<Error> Http1Writer::Write(std::string_view data) { return c_->WriteBody(data); }
bool Http1Writer::WriteBuffered(std::string_view data) { return c_->WriteBodyBuffered(data); }
Task<Error> Http1Writer::Flush() { return c_->FlushResponse(); }
Task<Result<Hijacked>> Http1Writer::Hijack() { return c_->Hijack(); }
Error Http1Writer::SetReadDeadline(Deadline d) {
  c_->deadlines().SetRead(d);
  return {};
}
Error Http1Writer::SetWriteDeadline(Deadline d) {
  c_->deadlines().SetWrite(d);
  return {};
}
Error Http1Writer::Abort() { return c_->Abort(); }
Task<Error> Http1Writer::SendFile(int fd, int64_t offset, int64_t count) { return c_->SendFile(fd, offset, count); }

Task<void> DefaultErrorHandler(ResponseWriter& w, Request&, const Error&) {
  w.WriteHeader(kStatusInternalServerError);
  co_return;
}

Task<void> Http1Conn::Run(std::unique_ptr<Http1Conn> self) {
  Http1Conn& c = *self;
  if (!c.resumed_) {
    // Close cuts tracked connections only: one it overtook on its way here ends.
    if (c.st_->closed.load()) co_return;
    c.st_->Track(c.worker_, &c);
    c.tracked_ = true;
    c.st_->StateChanged(c.info_, ConnState::kNew);
    if (c.st_->opts.conn_context) {
      c.base_ctx_ = std::make_unique<const RequestContext>(c.st_->opts.conn_context(RequestContext(), c.info_));
    }
    // Cleartext connections show by their first bytes whether they speak
    // HTTP/2 (TLS ones chose by ALPN).
    c.detect_ = !c.t_->TlsState();
  }
  // Serving requests takes the larger frame of ServeRequests, only while
  // they are in flight; on a worker with many connections, a plain socket
  // waiting for a request is parked with no coroutine at all (see Park).
  try {
    for (;;) {
      // Wait for the first byte of the request.
      if (c.in_.size() == 0) {
        Error err;
        if (c.resumed_) {
          // Back from Park: the wait ended as `ec` says.
          c.resumed_ = false;
          c.deadlines_.EndRead();
          Socket& s = *c.t_->socket();
          if (const ErrorCode ec = c.parked_ec_; ec && !c.Retryable(ec, true)) {
            err = c.FailIo(ec, true);
          } else if (ec || !c.ReadNow(s, kInitialReadBuffer, err)) {
            // Nothing there after all (on the reactor, the edge of bytes an
            // earlier read took; a cancel meant for no read): back to the wait.
            Park(std::move(self));
            co_return;
          }
        } else if (const bool deadline_ahead = c.BeginIdleWait();
                   c.t_->socket() && !c.broken_ && !c.closing_) {
          Socket& s = *c.t_->socket();
          // A new connection starts inside its accept loop's turn: that goes
          // on first, as it would behind a read that completes later.
          if (c.first_) co_await asio::post(s.get_executor(), kDeferredTuple);
          // A plain socket is read only once it has data, into one of the
          // worker's blocks: an idle connection holds no buffer.
          if (!ReadMayBeReady(s) || !c.ReadNow(s, kInitialReadBuffer, err)) {
            if (c.st_->conns[c.worker_].size() > kFramedIdleConns) {
              Park(std::move(self));
              co_return;
            }
            // Few connections: the wait stays in this frame, which costs
            // no new coroutine per request.
            c.in_.Park();
            c.deadlines_.BeginRead();
            auto [ec] = co_await s.async_wait(asio::socket_base::wait_read, kDeferredTuple);
            c.deadlines_.EndRead();
            if (ec && !c.Retryable(ec, true)) {
              err = c.FailIo(ec, true);
            } else if (ec || !c.ReadNow(s, kInitialReadBuffer, err)) {
              err = co_await c.ReadMore(kInitialReadBuffer, false, /*park=*/true);
            }
          }
        } else {
          err = co_await c.WaitInTransport(deadline_ahead);
        }
        c.idle_ = false;
        if (err) break;
      }
      const bool more = co_await c.ServeRequests();
      if (!more) break;
    }
  } catch (const std::exception& e) {
    c.st_->Log(fmt::format("http: connection from {}: {}", c.info_.remote_addr, e.what()));
  }
  co_await c.Finish();
}

void Http1Conn::Park(std::unique_ptr<Http1Conn> self) {
  Http1Conn& c = *self;
  Socket& s = *c.t_->socket();
  c.in_.Park();
  c.deadlines_.BeginRead();
  // The wait's handler owns the connection; once the socket is readable (or
  // the wait is cancelled: a deadline, a close) a new coroutine takes over
  // where this one stopped. The operation has memory of its own size: from
  // Asio's per-thread cache it would take whatever larger block is there.
  const Executor ex = s.get_executor();
  s.async_wait(asio::socket_base::wait_read,
               asio::bind_allocator(std::allocator<char>(), [self = std::move(self), ex](const ErrorCode& ec) mutable {
                 self->parked_ec_ = ec;
                 self->resumed_ = true;
                 asio::co_spawn(ex, Run(std::move(self)), asio::detached);
               }));
}

bool Http1Conn::BeginIdleWait() {
  if (!first_ && !idle_told_) st_->StateChanged(info_, ConnState::kIdle);
  idle_told_ = true;
  ParkResponse();
  auto wait = first_ ? st_->read_header_timeout : st_->idle_timeout;
  // Shutting down: a request already on its way is still answered.
  if (st_->shutting_down.load(std::memory_order_relaxed) && (wait.count() == 0 || wait > kShutdownIdleGrace)) {
    wait = kShutdownIdleGrace;
  }
  deadlines_.SetRead(wait.count() > 0 ? CoarseNow() + wait : Deadline{});
  deadlines_.SetWrite({});
  idle_ = true;
  return wait.count() > 0;
}

Task<Error> Http1Conn::WaitInTransport(bool deadline_ahead) {
  if (broken_ || closing_ || !in_.Reserve(kMinRead, kInitialReadBuffer)) {
    co_return co_await ReadMore(kInitialReadBuffer, deadline_ahead);
  }
  deadlines_.BeginRead();
  // A transport that can wait without a buffer does so first.
  ErrorCode wec;
  if (Task<ErrorCode> readable = t_->WaitReadable(); readable.valid()) {
    in_.Park();
    wec = co_await std::move(readable);
    if (!wec && !in_.Reserve(kMinRead, kInitialReadBuffer)) wec = asio::error::no_buffer_space;
  }
  auto [ec, n] = wec ? IoResult{wec, 0} : co_await t_->ReadSome(in_.Free());
  deadlines_.EndRead();
  if (!ec) {
    in_.Commit(n);
    co_return Error();
  }
  if (Retryable(ec, true)) co_return co_await ReadMore(kInitialReadBuffer);
  co_return FailIo(ec, true);
}

Task<bool> Http1Conn::ServeRequests() {
  const auto& o = st_->opts;
  UnparkResponse();
  // A Request from the worker's spares while a request is served, reset
  // after each and given back while the connection waits for the next: its
  // strings and vectors keep their memory, and an idle connection holds none.
  std::unique_ptr<Request> held;
  // One loop turn per request, all in this one coroutine: a coroutine per
  // request would cost a frame allocation each. Pipelined requests are served
  // here one after another; the wait for one not yet sent is Run's.
  for (;;) {
    if (in_.size() == 0) {
      if (held) GiveBackSpareRequest(std::move(held));
      // What is left goes out before the wait.
      if (!out_.empty() || t_->Pending()) {
        if (Error err = co_await FlushOut()) co_return false;
      }
      co_return true;
    }
    if (detect_) {
      detect_ = false;
      // Only a start like the preface's needs a look past the first byte.
      bool h2 = false;
      if (in_.data()[0] == kHttp2Preface[0]) h2 = co_await SawHttp2Preface();
      if (broken_ || closing_) co_return false;
      if (h2 && o.protocols.h2c) {
        co_await HandOverToHttp2(nullptr, "");
        co_return false;
      }
      if (h2 || !o.protocols.h1) {
        if (o.protocol_refused) o.protocol_refused(info_, h2 ? ConnProtocol::kHTTP2 : ConnProtocol::kHTTP1);
        co_return false;
      }
    }
    // One empty line ahead of a request line is ignored (some clients send
    // a CRLF after a body); the wait for the request then goes on as the
    // wait it was.
    if (!empty_line_skipped_ && (in_.data()[0] == '\n' || in_.data()[0] == '\r')) {
      if (in_.size() == 1 && in_.data()[0] == '\r') {
        if (Error err = co_await ReadMore(kInitialReadBuffer, false, /*park=*/true)) co_return false;
      }
      const size_t n = in_.data()[0] == '\n' ? 1 : in_.data()[1] == '\n' ? 2 : 0;
      if (n > 0) {
        in_.Consume(n);
        empty_line_skipped_ = true;
        continue;
      }
    }
    st_->StateChanged(info_, ConnState::kActive);
    if (!held) held = TakeSpareRequest(*this);
    Request& req = *held;

    // Read the head.
    const auto t0 = CoarseNow();
    deadlines_.SetRead(st_->read_header_timeout.count() > 0 ? t0 + st_->read_header_timeout : Deadline{});
    req_ = &req;
    HeadFacts facts;
    bool header_waited = false;  // the head took a read: t0 is not now any more
    if (!TakeSimpleHead(req, facts)) {
      BeginGeneralHead(req);
      for (;;) {
        const HeadStep step = FeedGeneralHead();
        if (step.kind == HeadStep::kDone) break;
        if (step.kind == HeadStep::kRefused) {
          co_await ReplyError(step.refusal.status, step.refusal.text);
          co_return false;
        }
        if (!out_.empty() || t_->Pending()) {
          if (Error err = co_await FlushOut()) co_return false;
        }
        header_waited = true;
        if (Error err = co_await ReadMore(st_->max_header_bytes + kMinRead, false, /*park=*/true)) co_return false;
      }
      facts = FactsOf(*parser_);
    }
    if (Refusal refusal = CompleteRequest(req, facts); refusal.status != 0) {
      co_await ReplyError(refusal.status, refusal.text);
      co_return false;
    }
    // An upgrade needs a Host: without one the request stays HTTP/1.1, for
    // the handler to refuse.
    if (o.protocols.h2c && !t_->TlsState() && !req.host.empty() && WantsH2cUpgrade(req)) {
      const bool upgraded = co_await UpgradeToHttp2(req);
      if (upgraded) co_return false;
      if (broken_) co_return false;
    }

    // Serve it.
    BeginServing(req, t0, header_waited);
    req.client_gone = &gone_;
    Http1Writer w(this);
    Error err;
    try {
      err = co_await o.handler->ServeHTTP(w, req);
    } catch (...) {
      err = HandlerThrew(std::current_exception());
    }
    switch (AfterHandler(err)) {
      case Served::kRespond:
        break;
      case Served::kClose:
        co_return false;
      case Served::kErrorHandler:
        try {
          if (o.error_handler) {
            co_await o.error_handler(w, req, err);
          } else {
            co_await DefaultErrorHandler(w, req, err);
          }
        } catch (const std::exception& e) {
          st_->Log(fmt::format("http: error handler: {}", e.what()));
        }
        if (hijacked_) co_return false;
        break;
    }

    // Finish it.
    if (FinishAndSend()) {
      if (Error ferr = co_await FlushOut()) co_return false;
    }
    switch (AfterResponse()) {
      case Next::kRequest:
        break;
      case Next::kClose:
        // Served: the Request goes back to the worker for the next
        // connection, as it would between two requests of this one.
        ResetRequest(req);
        GiveBackSpareRequest(std::move(held));
        co_return false;
      case Next::kDrain:
        const bool drained = co_await DrainBody();
        if (!drained) {
          linger_ = true;
          co_return false;
        }
        if (!body_done_) linger_ = true;
        break;
    }
    // Before the wait for the next request: the handler's state goes now.
    ResetRequest(req);
    first_ = false;
    empty_line_skipped_ = false;
    idle_told_ = false;
  }
}

Task<void> Http1Conn::Finish() {
  req_ = nullptr;
  if (!hijacked_ && !handed_over_) {
    if (!broken_) {
      co_await FlushOut();
      if (linger_ && !broken_) {
        co_await Linger();
      } else if (!broken_ && t_->TlsState()) {
        // TLS ends with close_notify: without it the client cannot tell a
        // complete response from a cut one.
        t_->EndTls();
      }
    }
    t_->Close();
    st_->Untrack(worker_, this);
    st_->StateChanged(info_, ConnState::kClosed);
    // Nothing is in flight any more: the response's buffers go back to the
    // worker for the next connection.
    ParkResponse();
  }
  deadlines_.Stop();
}

void Http1Conn::BeginGeneralHead(Request& req) {
  parser_ = std::make_unique<RequestParser>();
  RequestParser& p = *parser_;
  p.req = &req;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(st_->max_header_bytes, UINT32_MAX)));
  p.body_limit(boost::none);
  head_bytes_ = 0;
  line_ends_ = LineEndMender();
}

Http1Conn::HeadStep Http1Conn::FeedGeneralHead() {
  RequestParser& p = *parser_;
  if (in_.size() > 0) {
    if (size_t missing = line_ends_.Scan({in_.data(), in_.size()})) {
      in_.Grow(missing);
      line_ends_.Mend(in_.data(), in_.size());
      in_.Commit(missing);
    }
    const std::string_view line(in_.data(), in_.size());  // stays readable after Consume
    boost::beast::error_code ec;
    size_t n = p.put(asio::const_buffer(in_.data(), in_.size()), ec);
    in_.Consume(n);
    line_ends_.Consumed(n);
    head_bytes_ += n;
    if (p.is_header_done()) return {HeadStep::kDone, {}};
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::header_limit) return {HeadStep::kRefused, {kStatusRequestHeaderFieldsTooLarge, ""}};
      if (ec == bhttp::error::bad_version && head_bytes_ == 0 && WellFormedRequestLine(line)) {
        return {HeadStep::kRefused, {kStatusHTTPVersionNotSupported, "unsupported protocol version"}};
      }
      return {HeadStep::kRefused, {kStatusBadRequest, ""}};
    }
  }
  if (head_bytes_ + in_.size() >= st_->max_header_bytes) {
    return {HeadStep::kRefused, {kStatusRequestHeaderFieldsTooLarge, ""}};
  }
  return {HeadStep::kNeedMore, {}};
}

void Http1Conn::BeginServing(const Request& req, Deadline t0, bool header_waited) {
  const auto& o = st_->opts;
  deadlines_.SetRead(o.read_timeout.count() > 0 ? t0 + o.read_timeout : Deadline{});
  if (o.write_timeout.count() > 0) {
    deadlines_.SetWrite((header_waited ? CoarseNow() : t0) + o.write_timeout);
  } else {
    deadlines_.SetWrite({});
  }
  ResetResponse();
  is_head_ = req.method == "HEAD";
  serving_ = true;
  ++request_seq_;
  gone_.Reset();  // a drain's end of stream may have fired it
}

Error Http1Conn::HandlerThrew(std::exception_ptr e) {
  close_after_ = true;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    st_->Log(fmt::format("http: handler for {} threw: {}", info_.remote_addr, ex.what()));
    return Errorf("handler exception: {}", ex.what());
  } catch (...) {
    st_->Log(fmt::format("http: handler for {} threw an unknown exception", info_.remote_addr));
    return Errorf("handler exception");
  }
}

Http1Conn::Served Http1Conn::AfterHandler(const Error& err) {
  if (body_) body_->Detach();
  req_ = nullptr;
  // A wait still in flight finds nobody serving and ends there.
  serving_ = false;
  gone_unwatched_ = false;
  gone_.Reset();
  if (hijacked_) return Served::kClose;
  if (aborted_ || err.Is(kAbortHandler)) {
    broken_ = true;  // drop the connection as it stands: the client sees the response cut
    t_->Close();
    return Served::kClose;
  }
  if (err && status_ == 0 && !head_committed_) return Served::kErrorHandler;
  return Served::kRespond;
}

bool Http1Conn::FinishAndSend() {
  if (!FinishResponse() || out_.empty()) return false;
  TrySend();  // usually all of it: no coroutine, no wait
  return !out_.empty();
}

Http1Conn::Next Http1Conn::AfterResponse() {
  if (broken_) return Next::kClose;
  if (!body_done_ && !close_after_) return Next::kDrain;
  // Unread input may follow: the close waits for it a little.
  if (!body_done_) linger_ = true;
  return close_after_ ? Next::kClose : Next::kRequest;
}

Http1Conn::HeadFacts Http1Conn::FactsOf(RequestParser& p) {
  HeadFacts f;
  f.version = p.version;
  f.host_count = p.host_count;
  f.te_seen = p.te_seen;
  f.chunked = p.chunked();
  if (auto cl = p.content_length()) f.content_length = *cl;
  f.keep_alive = p.keep_alive();
  f.done = p.is_done();
  return f;
}

bool Http1Conn::TakeSimpleHead(Request& req, HeadFacts& facts) {
  // Views into the input, used up before anything can wait: one per worker.
  thread_local SimpleHead simple_head;
  SimpleHead& h = simple_head;
  // The general parser's limit, so that both refuse the same heads.
  const size_t limit = std::min<size_t>(st_->max_header_bytes, UINT32_MAX);
  if (!ParseSimpleHead({in_.data(), in_.size()}, limit, h)) return false;
  Assign(req.method, h.method);
  Assign(req.request_uri, h.target);
  if (h.host_count > 0) Assign(req.host, h.host);
  // Every spelling of a field the general parser knows has the canonical
  // form of the parser's own spelling, so both paths name fields alike.
  for (size_t i = 0; i < h.field_count; ++i) {
    req.header.AddCanonical(CanonicalTokenName(h.fields[i].name), std::string(h.fields[i].value));
  }
  in_.Consume(h.size);
  // The body paths read through the general parser; there is no body here.
  parser_.reset();
  facts = HeadFacts{};
  facts.version = h.version;
  facts.host_count = h.host_count;
  // Without a Connection field HTTP/1.1 keeps the connection, HTTP/1.0 does
  // not; the one Connection field the simple form takes says close.
  facts.keep_alive = h.version == 11 && !h.close;
  facts.done = true;
  return true;
}

// Checks the parsed header and fills in what follows from it; a status and
// text when the request must be refused.
Http1Conn::Refusal Http1Conn::CompleteRequest(Request& req, const HeadFacts& p) {
  if (p.version == 10) {
    req.proto = "HTTP/1.0";
    req.proto_minor = 0;
  }
  http10_ = p.version == 10;
  if (Error err = ParseRequestTargetInto(req.method, req.request_uri, req.url)) {
    return {kStatusBadRequest, "malformed request target"};
  }
  if (p.host_count > 1) return {kStatusBadRequest, "too many Host headers"};
  // A missing Host is the handler's to refuse: its error handling answers.
  if (!ValidHostHeader(req.host)) return {kStatusBadRequest, "malformed Host header"};
  // An absolute-form target names the host itself.
  if (!req.url.host.empty()) req.host = req.url.host;
  if (p.te_seen && !(req.transfer_encoding.size() == 1 && EqualFold(req.transfer_encoding[0], "chunked"))) {
    return {kStatusNotImplemented, "unsupported transfer encoding"};
  }
  if (p.chunked) {
    req.content_length = -1;
  } else if (p.content_length) {
    req.content_length = static_cast<int64_t>(*p.content_length);
  }
  req.close = !p.keep_alive || st_->opts.disable_keep_alives;
  expect_continue_ = false;
  continue_sent_ = false;
  if (std::string_view expect = req.header.Get("Expect"); !expect.empty()) {
    if (!EqualFold(expect, "100-continue")) return {kStatusExpectationFailed, ""};
    expect_continue_ = !http10_ && req.content_length != 0;
    req.header.Del("Expect");
  }
  Assign(req.remote_addr, info_.remote_addr);
  Assign(req.local_addr, info_.local_addr);
  req.tls = t_->TlsState();
  body_done_ = p.done;
  body_closed_ = false;
  body_error_ = Error();
  body_.reset();
  if (!body_done_) {
    body_ = std::make_shared<Http1Body>(this);
    req.body = body_;
  }
  return {};
}

void Http1Conn::ResetRequest(Request& r) {
  // Field by field, so that strings and vectors keep their memory: a field
  // added to Request needs its line here.
  r.method.clear();  // always set by the parser
  URL& u = r.url;
  u.scheme.clear();
  u.opaque.clear();
  u.user.reset();
  u.host.clear();
  u.path.clear();
  u.raw_path.clear();
  u.force_query = false;
  u.raw_query.clear();
  u.fragment.clear();
  u.raw_fragment.clear();
  assert(u == URL());  // a field added to URL is reset here too
  if (r.proto != "HTTP/1.1"sv) r.proto.assign("HTTP/1.1"sv);
  r.proto_major = 1;
  r.proto_minor = 1;
  r.header.Clear();
  r.trailer.Clear();
  r.host.clear();
  r.content_length = 0;
  r.transfer_encoding.clear();
  r.close = false;
  r.remote_addr.clear();
  r.local_addr.clear();
  r.request_uri.clear();
  r.tls.reset();
  if (r.body != no_body_) r.body = no_body_;
  if (base_ctx_) {
    r.ctx = *base_ctx_;
  } else {
    r.ctx = RequestContext();
  }
  r.client_gone = nullptr;
}

namespace {
constexpr size_t kMaxSpareRequests = 256;
std::vector<std::unique_ptr<Request>>& SpareRequests() {
  thread_local std::vector<std::unique_ptr<Request>> spares;
  return spares;
}
}  // namespace

std::unique_ptr<Request> Http1Conn::TakeSpareRequest(Http1Conn& c) {
  auto& spares = SpareRequests();
  if (spares.empty()) {
    auto r = std::make_unique<Request>();
    c.ResetRequest(*r);
    return r;
  }
  std::unique_ptr<Request> r = std::move(spares.back());
  spares.pop_back();
  // Reset by another connection: only what is the connection's own differs.
  if (c.base_ctx_) r->ctx = *c.base_ctx_;
  if (r->body != c.no_body_) r->body = c.no_body_;
  return r;
}

void Http1Conn::GiveBackSpareRequest(std::unique_ptr<Request> r) {
  auto& spares = SpareRequests();
  if (spares.size() >= kMaxSpareRequests) return;
  // A spare holds nothing of its connection's (its server's state above all).
  r->ctx = RequestContext();
  spares.push_back(std::move(r));
}

namespace {
// The buffers of a response, kept by the worker while their connection is
// idle: the next request of any connection there takes them, without an
// allocation, and an idle connection holds none.
struct ResponseBuffers {
  Header header;
  std::string head;
  std::string pending;
  std::string out;
};
constexpr size_t kMaxSpareResponses = 256;
std::vector<ResponseBuffers>& SpareResponses() {
  thread_local std::vector<ResponseBuffers> spares;
  return spares;
}
}  // namespace

void Http1Conn::ParkResponse() {
  if (!response_buffers_) return;
  response_buffers_ = false;
  ResponseBuffers b;
  resp_header_.Clear();
  head_.clear();
  pending_.clear();
  out_.clear();
  std::swap(b.header, resp_header_);
  std::swap(b.head, head_);
  std::swap(b.pending, pending_);
  std::swap(b.out, out_);
  if (!trailer_names_.empty()) std::vector<std::string>().swap(trailer_names_);
  auto& spares = SpareResponses();
  if (spares.size() < kMaxSpareResponses) spares.push_back(std::move(b));
}

void Http1Conn::UnparkResponse() {
  if (response_buffers_) return;
  response_buffers_ = true;
  auto& spares = SpareResponses();
  if (spares.empty() || !out_.empty()) return;
  ResponseBuffers& b = spares.back();
  std::swap(b.header, resp_header_);
  std::swap(b.head, head_);
  std::swap(b.pending, pending_);
  std::swap(b.out, out_);
  spares.pop_back();
}

void Http1Conn::ResetResponse() {
  resp_header_.Clear();
  status_ = 0;
  head_committed_ = false;
  head_.clear();
  pending_.clear();
  framing_ = Framing::kNone;
  declared_length_ = -1;
  handler_chunked_ = false;
  handler_close_ = false;
  has_date_ = false;
  has_content_type_ = false;
  trailer_names_.clear();
  prefixed_trailers_ = false;
  body_written_ = 0;
  close_after_ = req_ ? req_->close : false;
  aborted_ = false;
  is_head_ = false;
}

Task<void> Http1Conn::ReplyError(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  if (!text.empty()) body = fmt::format("{}: {}", body, text);
  AppendStatusLine(out_, status);
  out_ += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: "sv;
  AppendUint(out_, body.size());
  out_ += "\r\n\r\n"sv;
  out_ += body;
  deadlines_.SetWrite(st_->opts.write_timeout.count() > 0 ? std::chrono::steady_clock::now() + st_->opts.write_timeout
                                                          : std::chrono::steady_clock::now() + 10s);
  co_await FlushOut();
  linger_ = true;
}

Task<bool> Http1Conn::SawHttp2Preface() {
  // Reads on while what came is a beginning of the preface.
  for (;;) {
    std::string_view got(in_.data(), std::min(in_.size(), kHttp2Preface.size()));
    if (got != kHttp2Preface.substr(0, got.size())) co_return false;
    if (got.size() == kHttp2Preface.size()) co_return true;
    Error err = co_await ReadMore(kInitialReadBuffer, false, /*park=*/true);
    if (err) co_return false;
  }
}

Task<bool> Http1Conn::UpgradeToHttp2(Request& req) {
  std::optional<std::string> settings = DecodeHttp2Settings(req.header.Get("HTTP2-Settings"));
  if (!settings) co_return false;
  // The body must be read whole before the switch: only small ones.
  if (req.content_length < 0 || req.content_length > kMaxUpgradeBody || expect_continue_) co_return false;
  auto upgrade = std::make_unique<Request>(std::move(req));
  if (upgrade->content_length > 0) {
    auto body = co_await ReadAll(*upgrade->body, kMaxUpgradeBody);
    if (!body) {
      broken_ = true;
      co_return true;
    }
    upgrade->body = StringBody(std::move(*body));
  }
  if (body_) body_->Detach();
  body_.reset();
  out_ += "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"sv;
  Error flushed = co_await FlushOut();
  if (flushed) co_return true;
  ToHttp2Request(*upgrade);
  co_await HandOverToHttp2(std::move(upgrade), std::move(*settings));
  co_return true;
}

Task<void> Http1Conn::HandOverToHttp2(std::unique_ptr<Request> upgrade, std::string settings) {
  handed_over_ = true;
  deadlines_.Stop();
  Http2Start start;
  std::string read_ahead = in_.TakeAll();
  start.conn = t_->Release(info_);
  if (!read_ahead.empty()) start.conn = std::make_unique<net::ReplayConn>(std::move(start.conn), std::move(read_ahead));
  start.info = info_;
  start.base_ctx = base_ctx_ ? *base_ctx_ : RequestContext();
  start.upgrade = std::move(upgrade);
  start.upgrade_settings = std::move(settings);
  co_await ServeHttp2(st_, worker_, std::move(start), this);
}

Task<Error> Http1Conn::ReadMore(size_t max_cap, bool deadline_ahead, bool park) {
  if (broken_) co_return Error::Of(kConnClosed);
  Socket* s = t_->socket();
  park = park && s;
  if (!park && !in_.Reserve(kMinRead, max_cap)) co_return Errorf("read buffer full");
  for (;; deadline_ahead = false) {
    if (closing_) co_return Error::Of(kConnClosed);
    if (!deadline_ahead && deadlines_.ReadPassed()) {
      broken_ = true;
      co_return Error::Of(kTimeout);
    }
    if (park) {
      if (Error err; ReadMayBeReady(*s) && ReadNow(*s, max_cap, err)) co_return err;
      in_.Park();
      deadlines_.BeginRead();
      auto [ec] = co_await s->async_wait(asio::socket_base::wait_read, kDeferredTuple);
      deadlines_.EndRead();
      if (ec && !Retryable(ec, true)) co_return FailIo(ec, true);
      continue;
    }
    deadlines_.BeginRead();
    auto span = in_.Free();
    // coawait-ok: both results are an error code and a count, trivially destructible
    auto [ec, n] = s ? co_await s->async_read_some(asio::buffer(span.data(), span.size()), kDeferredTuple)
                     : co_await t_->ReadSome(span);
    deadlines_.EndRead();
    if (!ec) {
      in_.Commit(n);
      if (s && n < span.size()) MarkReadDrained(*s);
      co_return Error();
    }
    if (Retryable(ec, true)) continue;
    co_return FailIo(ec, true);
  }
}

bool Http1Conn::ReadNow(Socket& s, size_t max_cap, Error& err) {
  if (!in_.Reserve(kMinRead, max_cap)) {
    err = Errorf("read buffer full");
    return true;
  }
  const std::span<char> span = in_.Free();
  for (;;) {
    // The raw system call: libc's recv is a cancellation point (see TryWrite).
    const long n = ::syscall(SYS_recvfrom, s.native_handle(), span.data(), span.size(), MSG_DONTWAIT, nullptr,
                             nullptr);
    if (n > 0) {
      in_.Commit(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < span.size()) MarkReadDrained(s);
      return true;
    }
    if (n == 0) {
      err = FailIo(asio::error::eof, true);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      MarkReadDrained(s);
      return false;
    }
    err = FailIo(ErrorCode(errno, asio::error::get_system_category()), true);
    return true;
  }
}

Task<Error> Http1Conn::WriteParts(std::span<const std::string_view> parts) {
  std::array<asio::const_buffer, 4> bufs;
  size_t count = 0;
  size_t total = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    bufs[count++] = asio::const_buffer(part.data(), part.size());
    total += part.size();
  }
  size_t done = 0;
  if (count == 0 && !t_->Pending()) co_return Error();
  if (broken_) co_return Error::Of(kConnClosed);
  if (count > 0) done = t_->TryWrite(std::span(bufs.data(), count), close_after_);
  while (done < total || t_->Pending()) {
    std::array<asio::const_buffer, 4> rest;
    const size_t rc = net::internal::UnwrittenBuffers(std::span(bufs.data(), count), done, rest);
    if (deadlines_.WritePassed()) {
      broken_ = true;
      co_return Error::Of(kTimeout);
    }
    writing_ = true;
    deadlines_.BeginWrite();
    auto [ec, n] = co_await t_->Write(std::span(rest.data(), rc));
    deadlines_.EndWrite();
    writing_ = false;
    done += n;
    if (!ec) continue;
    if (Retryable(ec, false)) continue;
    co_return FailIo(ec, false);
  }
  co_return Error();
}

Task<Error> Http1Conn::FlushOut() {
  if (out_.empty() && !t_->Pending()) co_return Error();
  if (broken_) {
    out_.clear();
    co_return Error::Of(kConnClosed);
  }
  std::string_view part = out_;
  const size_t parts = out_.empty() ? 0 : 1;
  Error err = co_await WriteParts(std::span(&part, parts));
  out_.clear();
  co_return err;
}

void Http1Conn::TrySend() {
  if (writing_ || broken_ || out_.empty()) return;
  asio::const_buffer b(out_.data(), out_.size());
  size_t n = t_->TryWrite(std::span(&b, 1), close_after_);
  if (n == out_.size()) {
    out_.clear();
  } else {
    out_.erase(0, n);
  }
}

void Http1Conn::WriteHeader(int code) {
  if (hijacked_ || status_ != 0) return;
  if (code < 100 || code > 999) {
    st_->Log(fmt::format("http: invalid status code {}", code));
    code = kStatusInternalServerError;
  }
  if (code >= 100 && code <= 199 && code != kStatusSwitchingProtocols) {
    // HTTP/1.0 clients do not expect interim responses.
    if (http10_ || head_committed_) return;
    AppendStatusLine(out_, code);
    for (const auto& f : resp_header_) {
      if (ValidHeaderFieldName(f.name)) AppendField(out_, f.name, f.value);
    }
    out_ += "\r\n"sv;
    if (code == kStatusContinue) continue_sent_ = true;
    TrySend();
    return;
  }
  status_ = code;
  SnapshotHead();
}

// The status line and the handler's fields as they are at WriteHeader: later
// changes of the header map do not reach the client, except trailers.
void Http1Conn::SnapshotHead() {
  head_.clear();
  AppendStatusLine(head_, status_);
  for (const auto& f : resp_header_) {
    const std::string& name = f.name;
    if (!ValidHeaderFieldName(name)) {
      if (name.size() > 8 && EqualFold(std::string_view(name).substr(0, 8), "Trailer:")) prefixed_trailers_ = true;
      continue;
    }
    // The fields the framing depends on; the length check keeps the common
    // fields to one comparison.
    switch (name.size()) {
      case 14:
        if (IsField(name, "Content-Length"sv)) {
          int64_t v = -1;
          auto [ptr, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
          if (ec != std::errc() || ptr != f.value.data() + f.value.size() || v < 0) {
            continue;  // a malformed length would corrupt the framing
          }
          declared_length_ = v;
        }
        break;
      case 17:
        if (IsField(name, "Transfer-Encoding"sv)) {
          if (!EqualFold(f.value, "chunked")) continue;
          handler_chunked_ = true;
        }
        break;
      case 10:
        if (IsField(name, "Connection"sv) && HeaderValuesContainToken(resp_header_, "Connection", "close")) {
          handler_close_ = true;
        }
        break;
      case 7:
        if (IsField(name, "Trailer"sv)) {
          std::string_view v = f.value;
          while (!v.empty()) {
            size_t comma = v.find(',');
            std::string_view part = v.substr(0, comma);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
            if (!part.empty()) trailer_names_.push_back(CanonicalHeaderKey(part));
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
          }
        }
        break;
      case 4:
        if (IsField(name, "Date"sv)) has_date_ = true;
        break;
      case 12:
        if (IsField(name, "Content-Type"sv)) {
          has_content_type_ = true;
          if (f.value.empty()) continue;  // set empty: no type, and none guessed
        }
        break;
      default:
        break;
    }
    AppendField(head_, name, f.value);
  }
  if (declared_length_ >= 0 && handler_chunked_) declared_length_ = -1;
}

void Http1Conn::Commit(bool finishing, std::string_view first) {
  head_committed_ = true;
  // Nothing queued before it: take the head's buffer instead of copying.
  if (out_.empty()) {
    out_.swap(head_);
  } else {
    out_ += head_;
  }
  const bool trailers = !trailer_names_.empty() || prefixed_trailers_;
  if (!BodyAllowedForStatus(status_)) {
    framing_ = Framing::kNone;
  } else if (is_head_) {
    framing_ = Framing::kNone;
    if (finishing && declared_length_ < 0 && body_written_ > 0 && !trailers && !handler_chunked_) {
      out_ += "Content-Length: "sv;
      AppendUint(out_, body_written_);
      out_ += "\r\n"sv;
    }
  } else if (declared_length_ >= 0) {
    framing_ = Framing::kLength;
  } else if (finishing && !trailers && !handler_chunked_) {
    framing_ = Framing::kLength;
    out_ += "Content-Length: "sv;
    AppendUint(out_, pending_.size());
    out_ += "\r\n"sv;
  } else if (!http10_) {
    framing_ = Framing::kChunked;
    if (!handler_chunked_) out_ += "Transfer-Encoding: chunked\r\n"sv;
  } else {
    framing_ = Framing::kUntilClose;
    close_after_ = true;
  }

  if (st_->opts.disable_keep_alives || st_->shutting_down.load(std::memory_order_relaxed)) close_after_ = true;
  if (handler_close_) close_after_ = true;
  if (finishing && !body_done_) {
    // The client waits for "100 Continue" before sending the body; without it
    // the connection's next bytes are unknowable.
    if (expect_continue_ && !continue_sent_) close_after_ = true;
    if (req_ && req_->content_length > 0 && parser_) {
      auto left = parser_->content_length_remaining();
      if (left && *left > kMaxDrain) close_after_ = true;
    }
  }

  if (close_after_) {
    if (!handler_close_) out_ += "Connection: close\r\n"sv;
  } else if (http10_) {
    out_ += "Connection: keep-alive\r\n"sv;
  }
  if (!has_content_type_ && !handler_chunked_ && !is_head_ && framing_ != Framing::kNone && !first.empty()) {
    out_ += "Content-Type: "sv;
    out_ += DetectContentType(first);
    out_ += "\r\n"sv;
  }
  if (!has_date_) out_ += DateLine();
  out_ += "\r\n"sv;
  if (!pending_.empty()) {
    if (framing_ == Framing::kChunked) {
      AppendHex(out_, pending_.size());
      out_ += "\r\n"sv;
      out_ += pending_;
      out_ += "\r\n"sv;
    } else if (framing_ != Framing::kNone) {
      out_ += pending_;
    }
    pending_.clear();
  }
}

Task<Error> Http1Conn::WriteBody(std::string_view data) {
  if (hijacked_) co_return Error::Of(kHijacked);
  if (aborted_) co_return Error::Of(kAbortHandler);
  if (broken_) co_return Error::Of(kConnClosed);
  if (status_ == 0) WriteHeader(kStatusOK);
  if (data.empty()) co_return Error();
  if (!BodyAllowedForStatus(status_)) co_return Error::Of(kBodyNotAllowed);
  if (declared_length_ >= 0 && body_written_ + data.size() > static_cast<uint64_t>(declared_length_)) {
    co_return Error::Of(kContentLength);
  }
  body_written_ += data.size();
  if (is_head_) co_return Error();  // counted for the length, never sent
  if (!head_committed_) {
    if (pending_.size() + data.size() <= kPrecommitBody) {
      pending_.append(data);
      co_return Error();
    }
    Commit(false, pending_.empty() ? data : std::string_view(pending_));
  }
  if (framing_ == Framing::kNone) co_return Error();
  const bool chunked = framing_ == Framing::kChunked;
  if (chunked) {
    AppendHex(out_, data.size());
    out_ += "\r\n"sv;
  }
  if (data.size() >= kDirectWrite) {
    std::string_view parts[3] = {out_, data, chunked ? std::string_view("\r\n") : std::string_view()};
    Error err = co_await WriteParts(parts);
    out_.clear();
    co_return err;
  }
  out_.append(data);
  if (chunked) out_ += "\r\n"sv;
  if (out_.size() >= kFlushThreshold) co_return co_await FlushOut();
  co_return Error();
}

bool Http1Conn::WriteBodyBuffered(std::string_view data) {
  // The same steps as WriteBody up to its keeping of the body; whatever else
  // (errors included) is left to it.
  if (hijacked_ || aborted_ || broken_ || is_head_) return false;
  if (status_ == 0) WriteHeader(kStatusOK);
  if (head_committed_ || data.empty() || !BodyAllowedForStatus(status_)) return false;
  if (declared_length_ >= 0 && body_written_ + data.size() > static_cast<uint64_t>(declared_length_)) return false;
  if (pending_.size() + data.size() > kPrecommitBody) return false;
  body_written_ += data.size();
  pending_.append(data);
  return true;
}

Task<Error> Http1Conn::FlushResponse() {
  if (hijacked_) co_return Error::Of(kHijacked);
  if (broken_) co_return Error::Of(kConnClosed);
  if (status_ == 0) WriteHeader(kStatusOK);
  if (!head_committed_) Commit(false, pending_);
  co_return co_await FlushOut();
}

bool Http1Conn::FinishResponse() {
  if (status_ == 0) WriteHeader(kStatusOK);
  if (!head_committed_) Commit(true, pending_);
  if (framing_ == Framing::kChunked) {
    out_ += "0\r\n"sv;
    for (const auto& f : resp_header_) {
      std::string_view name = f.name;
      bool send = false;
      if (name.size() > 8 && EqualFold(name.substr(0, 8), "Trailer:")) {
        name.remove_prefix(8);
        send = ValidHeaderFieldName(name);
      } else {
        send = std::find(trailer_names_.begin(), trailer_names_.end(), name) != trailer_names_.end();
      }
      if (send) AppendField(out_, CanonicalHeaderKey(name), f.value);
    }
    out_ += "\r\n"sv;
  }
  if (framing_ == Framing::kLength && declared_length_ >= 0 &&
      body_written_ < static_cast<uint64_t>(declared_length_)) {
    // The client still waits for the rest of the declared body.
    close_after_ = true;
  }
  if (framing_ == Framing::kUntilClose) close_after_ = true;
  // Pipelined requests already buffered get their responses in one write.
  return close_after_ || in_.size() == 0 || out_.size() >= kFlushThreshold;
}

Task<Result<Hijacked>> Http1Conn::Hijack() {
  if (hijacked_) co_return Fail(Error::Of(kHijacked));
  if (broken_) co_return Fail(Error::Of(kConnClosed));
  if (status_ != 0 && !head_committed_) {
    // A head set with WriteHeader (101 Switching Protocols) goes out as it is.
    head_committed_ = true;
    framing_ = Framing::kNone;
    out_ += head_;
    out_ += "\r\n"sv;
  }
  if (Error err = co_await FlushOut()) co_return Fail(err);
  hijacked_ = true;
  deadlines_.Stop();
  Hijacked h;
  h.buffered = in_.TakeAll();
  h.conn = t_->Release(info_);
  if (body_) body_->Detach();
  st_->Untrack(worker_, this);
  st_->StateChanged(info_, ConnState::kHijacked);
  co_return h;
}

Task<Error> Http1Conn::SendFile(int fd, int64_t offset, int64_t count) {
  Socket* s = t_->socket();
  if (!s) co_return Error::Of(kNotSupported);
  if (hijacked_) co_return Error::Of(kHijacked);
  if (aborted_) co_return Error::Of(kAbortHandler);
  if (broken_) co_return Error::Of(kConnClosed);
  if (count < 0 || offset < 0) co_return Errorf("sendfile: invalid range");
  if (status_ == 0) WriteHeader(kStatusOK);
  if (count == 0) co_return Error();
  if (!BodyAllowedForStatus(status_)) co_return Error::Of(kBodyNotAllowed);
  if (declared_length_ >= 0 && body_written_ + count > static_cast<uint64_t>(declared_length_)) {
    co_return Error::Of(kContentLength);
  }
  body_written_ += count;
  if (is_head_) co_return Error();
  if (!head_committed_) Commit(false, pending_);
  if (framing_ == Framing::kNone) co_return Error();
  const bool chunked = framing_ == Framing::kChunked;
  if (chunked) {
    AppendHex(out_, static_cast<uint64_t>(count));
    out_ += "\r\n"sv;
  }
  // The head goes out corked so it leaves in one segment with the file's start.
  if (!out_.empty() && !writing_) {
    ssize_t sent = ::send(s->native_handle(), out_.data(), out_.size(), MSG_MORE | MSG_NOSIGNAL);
    if (sent > 0) out_.erase(0, static_cast<size_t>(sent));
  }
  if (Error err = co_await FlushOut()) co_return err;
  off_t off = offset;
  while (count > 0) {
    ssize_t n = ::sendfile(s->native_handle(), fd, &off, static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    if (n > 0) {
      count -= n;
      continue;
    }
    if (n == 0) {
      broken_ = true;
      co_return Error::Of(kUnexpectedEOF);  // the file is shorter than promised
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      broken_ = true;
      co_return Errorf("sendfile: {}", std::strerror(errno));
    }
    if (deadlines_.WritePassed()) {
      broken_ = true;
      co_return Error::Of(kTimeout);
    }
    writing_ = true;
    deadlines_.BeginWrite();
    auto [ec] = co_await s->async_wait(asio::socket_base::wait_write, kDeferredTuple);
    deadlines_.EndWrite();
    writing_ = false;
    if (ec && !Retryable(ec, false)) co_return FailIo(ec, false);
  }
  if (chunked) out_ += "\r\n"sv;
  co_return Error();
}

Task<Result<size_t>> Http1Conn::ReadBody(std::span<char> buf) {
  if (hijacked_) co_return Fail(Error::Of(kHijacked));
  if (body_closed_) co_return Fail(Error::Of(kBodyClosed));
  if (body_error_) co_return Fail(body_error_);
  if (body_done_) co_return Fail(Error::Of(kEOF));
  if (buf.empty()) co_return size_t{0};
  if (expect_continue_ && !continue_sent_ && !head_committed_ && !writing_) {
    out_ += "HTTP/1.1 100 Continue\r\n\r\n"sv;
    continue_sent_ = true;
    if (Error err = co_await FlushOut()) co_return Fail(err);
  }
  RequestParser& p = *parser_;
  p.eager(true);
  for (;;) {
    if (in_.size() > 0) {
      p.sink = buf.data();
      p.sink_cap = buf.size();
      p.sink_len = 0;
      boost::beast::error_code ec;
      size_t n = p.put(asio::const_buffer(in_.data(), in_.size()), ec);
      in_.Consume(n);
      size_t got = p.sink_len;
      p.sink = nullptr;
      p.sink_cap = p.sink_len = 0;
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
        body_error_ = Errorf("malformed request body: {}", ec.message());
        close_after_ = true;
        co_return Fail(body_error_);
      }
      if (p.is_done()) {
        body_done_ = true;
        WatchGone();
      }
      if (got > 0) co_return got;
      if (body_done_) co_return Fail(Error::Of(kEOF));
    }
    Error err = co_await ReadMore(kInitialReadBuffer * 4);
    if (err) {
      body_error_ = err.Is(kEOF) ? Error::Of(kUnexpectedEOF) : err;
      close_after_ = true;
      if (err.Is(kEOF)) gone_.Fire();
      co_return Fail(body_error_);
    }
  }
}

void Http1Conn::WatchGone() {
  if (!serving_ || hijacked_ || !body_done_ || gone_unwatched_ || gone_.Fired() || !gone_.HasListeners()) return;
  // The next request is here already: the client is still there.
  if (in_.size() > 0) return;
  Socket* s = t_->RawSocket();
  if (!s) return;
  if (!gone_watch_) gone_watch_ = std::make_shared<GoneWatch>(this);
  GoneWatch& w = *gone_watch_;
  if (w.waiting) return;
  if (w.started != request_seq_) {
    // Most answers come before the delay is over, and cost no wait on the
    // socket.
    if (w.delayed == request_seq_) return;
    w.delayed = request_seq_;
    if (!w.timer) w.timer.emplace(s->get_executor());
    w.timer->expires_after(kGoneWatchDelay);
    w.timer->async_wait([w = gone_watch_](const ErrorCode& ec) {
      Http1Conn* c = w->conn;
      if (ec || !c || c->request_seq_ != w->delayed) return;
      w->started = w->delayed;
      c->WatchGone();
    });
    return;
  }
  // The reactor re-arms the socket for the wait: an end that came before it
  // wakes it too.
  w.waiting = true;
  s->async_wait(asio::socket_base::wait_read, [w = gone_watch_](const ErrorCode&) {
    w->waiting = false;
    if (w->conn) w->conn->OnGoneReadable();
  });
}

void Http1Conn::OnGoneReadable() {
  if (!serving_ || hijacked_ || gone_unwatched_ || gone_.Fired() || !gone_.HasListeners()) return;
  if (closing_ || broken_) {
    gone_.Fire();
    return;
  }
  if (LookForGone()) return;
  // A deadline's cancel aimed at the handler's own operations, or a wake-up
  // left from an earlier request: wait on.
  WatchGone();
}

bool Http1Conn::LookForGone() {
  char c;
  const ssize_t n = ::recv(t_->RawSocket()->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    gone_.Fire();
    return true;
  }
  // Input, never consumed here. In the clear it is a pipelined request; TLS
  // records may be the client's close_notify, so the end of the stream
  // behind them is looked for a while.
  gone_unwatched_ = true;
  if (!t_->TlsState()) return true;
  if (PeerHungUp()) {
    gone_.Fire();
    return true;
  }
  RecheckGone();
  return true;
}

bool Http1Conn::PeerHungUp() const {
  pollfd p{const_cast<Transport&>(*t_).RawSocket()->native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Http1Conn::RecheckGone() {
  GoneWatch& w = *gone_watch_;
  if (!w.timer) w.timer.emplace(t_->RawSocket()->get_executor());
  w.timer->expires_after(50ms);
  w.timer->async_wait([w = gone_watch_](const ErrorCode& ec) {
    Http1Conn* c = w->conn;
    if (ec || !c || !c->serving_ || c->gone_.Fired() || !c->gone_.HasListeners()) return;
    if (c->broken_ || c->closing_ || c->PeerHungUp()) {
      c->gone_.Fire();
      return;
    }
    c->RecheckGone();
  });
}

// Reads and drops what the handler left of the body, so the connection can
// serve the next request.
Task<bool> Http1Conn::DrainBody() {
  if (body_error_) co_return false;
  if (expect_continue_ && !continue_sent_) co_return false;
  body_closed_ = false;
  char buf[16384];
  uint64_t drained = 0;
  while (!body_done_) {
    auto n = co_await ReadBody(std::span<char>(buf, sizeof buf));
    if (!n) co_return n.error().Is(kEOF);
    drained += *n;
    if (drained > kMaxDrain) co_return false;
  }
  co_return true;
}

Task<void> Http1Conn::Linger() {
  t_->ShutdownSend();
  deadlines_.SetRead(std::chrono::steady_clock::now() + kLinger);
  size_t total = 0;
  while (total < kMaxDrain) {
    in_.Consume(in_.size());
    Error err = co_await ReadMore(kInitialReadBuffer);
    if (err) break;
    total += in_.size();
  }
}

}  // namespace

std::string_view HttpDateNow() {
  std::string_view line = DateLine();  // "Date: ...\r\n"
  return line.substr(6, line.size() - 8);
}

namespace {

// A connection counted since its accept: until a connection object takes it
// over (and uncounts it as it ends), giving it up uncounts it.
struct Counted {
  ServerState* st;
  ~Counted() {
    if (st) st->Dropped();
  }
};

Task<void> Nothing() { co_return; }

// What serves a connection as the listener wrappers left it. Not a
// coroutine: the connection's own coroutine is the only frame it keeps. The
// count of the connection's accept goes with the task (counted.st is
// cleared), unless the connection is refused here.
Task<void> ServeTransport(std::shared_ptr<ServerState> st, size_t worker, std::unique_ptr<Transport> transport,
                          ConnInfo info, Executor ex, Counted& counted) {
  if (info.conn && info.conn->Protocol() == "h2") {
    // TLS settled on HTTP/2 by ALPN.
    if (!st->opts.protocols.h2) return Nothing();
    Http2Start start;
    start.conn = transport->Release(info);
    start.info = std::move(info);
    counted.st = nullptr;
    return ServeHttp2(std::move(st), worker, std::move(start));
  }
  // Cleartext HTTP/2 only: the connection still shows that it speaks it
  // before it is handed over.
  if (!st->opts.protocols.h1 && (!st->opts.protocols.h2c || transport->TlsState())) return Nothing();
  auto conn = std::make_unique<Http1Conn>(std::move(st), worker, std::move(transport), std::move(info), ex);
  counted.st = nullptr;
  return Http1Conn::Run(std::move(conn));
}

// ServeSocket for a server whose listener wrappers make the connection.
Task<void> ServeWrapped(std::shared_ptr<ServerState> st, size_t worker, Socket socket, ConnInfo info) {
  Counted counted{st.get()};
  // Close cuts tracked connections only: one it overtook on its way here ends.
  if (st->closed.load()) co_return;
  auto ex = socket.get_executor();
  std::unique_ptr<Transport> transport;
  auto conn = std::make_unique<SocketConn>(std::move(socket), info.network, info.remote_addr, info.local_addr);
  // Made only when the wrapper throws: an Error costs an allocation.
  std::optional<Result<std::unique_ptr<net::Conn>>> made;
  try {
    made.emplace(co_await st->opts.wrap_conn(std::move(conn)));
  } catch (const std::exception& e) {
    made.emplace(Fail(Errorf("{}", e.what())));
  }
  Result<std::unique_ptr<net::Conn>>& wrapped = *made;
  if (!wrapped || !*wrapped) {
    if (!wrapped) st->Log(fmt::format("http: connection from {}: {}", info.remote_addr, wrapped.error()));
    co_return;
  }
  info.remote_addr = (*wrapped)->RemoteAddr();
  info.local_addr = (*wrapped)->LocalAddr();
  info.conn = wrapped->get();
  // TLS right on the socket (nothing wrapped after it) takes the direct path.
  if (auto* tls = dynamic_cast<net::TlsConn*>(wrapped->get())) {
    if (auto* under = dynamic_cast<SocketConn*>(tls->Underlying())) {
      transport = std::make_unique<TlsTransport>(std::move(*wrapped), tls, &under->socket());
    }
  }
  if (!transport) transport = std::make_unique<ConnTransport>(std::move(*wrapped));
  if (st->closed.load()) co_return;
  // The connection goes on in a coroutine of its own: this frame, with the
  // wrapping's state, ends here instead of staying under an idle connection.
  asio::co_spawn(ex, ServeTransport(st, worker, std::move(transport), std::move(info), ex, counted), asio::detached);
}

}  // namespace

// Not a coroutine for a plain socket: the connection's own coroutine is all
// that waits on it, so an idle connection keeps no frames above that one.
Task<void> ServeSocket(std::shared_ptr<ServerState> st, size_t worker, Socket socket, ConnInfo info) {
  if (st->opts.wrap_conn) return ServeWrapped(std::move(st), worker, std::move(socket), std::move(info));
  if (!st->opts.protocols.h1 && !st->opts.protocols.h2c) {
    st->Dropped();
    return Nothing();
  }
  auto ex = socket.get_executor();
  auto transport = std::make_unique<SocketTransport>(std::move(socket));
  return Http1Conn::Run(std::make_unique<Http1Conn>(std::move(st), worker, std::move(transport), std::move(info), ex));
}

Task<void> ServeConn(std::shared_ptr<ServerState> st, size_t worker, std::unique_ptr<net::Conn> conn) {
  Counted counted{st.get()};
  if (st->closed.load()) co_return;
  ConnInfo info;
  info.network = std::string(conn->Network());
  info.remote_addr = conn->RemoteAddr();
  info.local_addr = conn->LocalAddr();
  info.conn = conn.get();
  auto transport = std::make_unique<ConnTransport>(std::move(conn));
  co_await ServeTransport(st, worker, std::move(transport), std::move(info), st->io->Context(worker).get_executor(),
                          counted);
}

}  // namespace orvak::http::internal
