// The HTTP/2 engine: nghttp2's server session over a Conn. A reader coroutine
// feeds the session what arrives; a writer coroutine sends what the session
// produces, in batches; each stream's handler is a coroutine of its own on the
// connection's worker. Request bodies open the flow-control windows only as
// handlers read them. Responses pass through a bounded buffer per stream that
// the session drains as the client's windows allow, so a handler's Write
// waits while the client does not read; the streams of a connection share a
// budget for those buffers, so a client that opens many streams and no
// window holds a bounded amount of memory, and only for so long.
#include "platform/http/http2_conn.h"
#include "platform/http/waiter_internal.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/base/recycling_allocator.h"
#include "platform/http/content_type.h"
#include "platform/http/extended_connect.h"
#include "platform/http/status.h"

namespace orvak::http::internal {

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

constexpr size_t kReadBuffer = 32 << 10;
// Output gathered from the session before one write to the connection.
constexpr size_t kWriteBatch = 128 << 10;
// Body bytes held before the head is submitted: a response that ends within
// them gets a Content-Length and goes out without a wait in between.
constexpr size_t kPrecommitBody = 4096;
// After the last frame: how long and how much the connection keeps reading,
// so that unread input does not turn the close into a reset that destroys
// the GOAWAY in flight.
constexpr auto kLinger = 500ms;
constexpr size_t kMaxLinger = 256 << 10;
// Streams kept for reuse by a connection, with the memory of their header
// lists and buffers: a stream is large enough that making one each time
// costs more than the rest of a small request. Enough for a client that
// keeps a few dozen requests in flight. A connection without streams for
// kKeepSpares gives them back.
constexpr size_t kSpareStreams = 64;
constexpr auto kKeepSpares = 1s;
// A drained response buffer keeps at most this much of its memory: a stream
// waiting on a closed window holds no more than its unsent bytes.
constexpr size_t kKeepOutCapacity = 16 << 10;
// What content type detection looks at.
constexpr size_t kSniffLength = 512;

class Http2Conn;
class Http2Body;

struct Stream {
  Stream(Http2Conn* c, int32_t i) : conn(c), id(i) {}
  size_t Buffered() const { return out.size() - out_pos; }
  size_t Unread() const { return in.size() - in_pos; }
  // Back to the state of a new stream, keeping the memory of its header
  // lists and small buffers.
  void Reuse();

  Http2Conn* conn;
  int32_t id;
  Request req;
  // Gathered while the request header arrives.
  std::string authority;
  std::string path;
  std::string host_header;
  std::string cookies;
  size_t header_bytes = 0;
  // A status answered instead of running the handler (a malformed or too
  // large request header).
  int refuse = 0;

  // The request body: received bytes the handler has not read yet.
  std::shared_ptr<Http2Body> body;
  std::string in;
  size_t in_pos = 0;
  bool in_done = false;  // END_STREAM came
  bool body_closed = false;
  Error body_error;
  bool expect_continue = false;
  bool continue_sent = false;
  std::optional<Waiter> reader;
  Deadline read_deadline{};

  // The response.
  Header resp_header;
  int status = 0;                 // final status, 0 before
  std::vector<HeaderField> head;  // the fields as they were at WriteHeader
  bool committed = false;         // the head went to the session
  bool is_head = false;
  bool has_date = false;
  bool has_content_type = false;
  int64_t declared_length = -1;
  uint64_t body_written = 0;
  std::vector<std::string> trailer_names;
  bool prefixed_trailers = false;
  std::string out;  // body bytes the session has not taken yet
  size_t out_pos = 0;
  // Since when the session has taken nothing of `out` (set while it holds
  // bytes): a stream whose client keeps its window shut ends after a while.
  Deadline out_since{};
  bool budget_queued = false;  // waits for room in the connection's budget
  bool out_done = false;    // the handler has written its last byte
  bool deferred = false;    // the session waits for resume_data
  bool short_body = false;  // less than the declared Content-Length came
  bool aborted = false;
  std::optional<Waiter> writer;
  Deadline write_deadline{};

  bool handler_done = true;  // no handler runs (yet, or any more)
  bool draining = false;     // the handler is done, its output not yet taken
  bool closed = false;       // the session closed the stream
  // Fired when the stream closes (a reset, the connection's end) while the
  // handler runs.
  async::CancelSignal gone;

  // The connection's list of streams.
  Stream* prev = nullptr;
  Stream* next = nullptr;
};

template <class T>
T Emptied(T& v) {
  T out = std::move(v);
  out.clear();
  return out;
}

void Stream::Reuse() {
  Header header = std::move(req.header);
  Header response = std::move(resp_header);
  header.Clear();
  response.Clear();
  std::vector<HeaderField> fields = Emptied(head);
  std::vector<std::string> names = Emptied(trailer_names);
  std::string a = Emptied(authority), p = Emptied(path), h = Emptied(host_header);
  std::string o = out.capacity() <= kKeepOutCapacity ? Emptied(out) : std::string();
  Http2Conn* c = conn;
  this->~Stream();
  ::new (this) Stream(c, 0);
  req.header = std::move(header);
  resp_header = std::move(response);
  head = std::move(fields);
  trailer_names = std::move(names);
  authority = std::move(a);
  path = std::move(p);
  host_header = std::move(h);
  out = std::move(o);
}

class Http2Body final : public Body {
 public:
  explicit Http2Body(Stream* s) : s_(s) {}
  Task<Result<size_t>> Read(std::span<char> buf) override;
  Error Close() override;
  void Detach() { s_ = nullptr; }

 private:
  Stream* s_;
};

class Http2Writer final : public ResponseWriter {
 public:
  explicit Http2Writer(Stream* s) : s_(s) {}
  http::Header& Header() override { return s_->resp_header; }
  void WriteHeader(int status) override;
  Task<Error> Write(std::string_view data) override;
  Task<Error> Flush() override;
  // The file is read into the stream's buffer as the client's windows take
  // it: nothing is read ahead of them.
  Task<Error> SendFile(int fd, int64_t offset, int64_t count) override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  // Both directions of a stream are always open at once.
  Error EnableFullDuplex() override { return {}; }
  Error Abort() override;
  // Promises `target` to the client and serves it as a request of its own.
  Error Push(std::string_view target, const PushOptions& opts) override;

 private:
  Stream* s_;
};

// Counts events in fixed windows of time.
struct WindowCount {
  std::chrono::steady_clock::time_point start{};
  uint32_t n = 0;
  // Counts one; whether that makes more than `limit` in the current window.
  bool Over(uint32_t limit, std::chrono::nanoseconds window) {
    if (limit == 0) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - start >= window) {
      start = now;
      n = 0;
    }
    return ++n > limit;
  }
};

Task<void> DefaultErrorHandler(ResponseWriter& w, Request&, const Error&) {
  w.WriteHeader(kStatusInternalServerError);
  co_return;
}

// The response fields the engine looks at. Told by the length first: most
// names are none of them, and one comparison at most says so.
enum class FieldKind { kOther, kConnectionSpecific, kContentLength, kContentType, kDate, kTrailer };

FieldKind KindOf(std::string_view name) {
  using enum FieldKind;
  switch (name.size()) {
    case 4:
      return EqualFold(name, "Date") ? kDate : kOther;
    case 7:
      if (EqualFold(name, "Trailer")) return kTrailer;
      return EqualFold(name, "Upgrade") ? kConnectionSpecific : kOther;
    case 10:
      return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ? kConnectionSpecific : kOther;
    case 12:
      return EqualFold(name, "Content-Type") ? kContentType : kOther;
    case 14:
      return EqualFold(name, "Content-Length") ? kContentLength : kOther;
    case 16:
      return EqualFold(name, "Proxy-Connection") ? kConnectionSpecific : kOther;
    case 17:
      return EqualFold(name, "Transfer-Encoding") ? kConnectionSpecific : kOther;
    default:
      return kOther;
  }
}

// Fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool ConnectionSpecific(std::string_view name) { return KindOf(name) == FieldKind::kConnectionSpecific; }

std::string SanitizedValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Response body bytes on their way into a stream's buffer: the data of a
// Write, or a range of an open file, read only once there is room for it.
class BodySource {
 public:
  explicit BodySource(std::string_view data) : data_(data), left_(data.size()) {}
  BodySource(int fd, int64_t offset, size_t count) : fd_(fd), offset_(offset), left_(count) {}

  size_t Left() const { return left_; }
  // The start of what is left, for content type detection.
  std::string_view Head(std::string& scratch) const {
    if (fd_ < 0) return data_.substr(0, kSniffLength);
    scratch.resize(std::min(left_, kSniffLength));
    ssize_t n = ::pread(fd_, scratch.data(), scratch.size(), offset_);
    scratch.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return scratch;
  }
  // Appends the next `n` bytes (at most Left()) to `out`.
  Error AppendTo(std::string& out, size_t n) {
    if (fd_ < 0) {
      out.append(data_.substr(0, n));
      data_.remove_prefix(n);
      left_ -= n;
      return {};
    }
    // Not resize_and_overwrite: the one of libstdc++ 12 ignores the length
    // returned when it reallocates.
    Error err;
    size_t done = out.size();
    const size_t size = done + n;
    out.resize(size);
    while (done < size) {
      ssize_t got = ::pread(fd_, out.data() + done, size - done, offset_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        err = got == 0 ? Error::Of(kUnexpectedEOF) : Errorf("sendfile: {}", std::strerror(errno));
        break;
      }
      done += static_cast<size_t>(got);
      offset_ += got;
      left_ -= static_cast<size_t>(got);
    }
    out.resize(done);
    return err;
  }

 private:
  std::string_view data_;
  int fd_ = -1;
  int64_t offset_ = 0;
  size_t left_;
};

class Http2Conn final : public TrackedConn {
 public:
  Http2Conn(std::shared_ptr<ServerState> st, size_t worker, Http2Start start, Executor ex)
      : st_(std::move(st)),
        worker_(worker),
        ex_(ex),
        conn_(std::move(start.conn)),
        info_(std::move(start.info)),
        handed_over_(start.base_ctx.has_value()),
        upgrade_(std::move(start.upgrade)),
        upgrade_settings_(std::move(start.upgrade_settings)),
        write_event_(ex),
        timer_event_(ex),
        children_event_(ex) {
    if (start.base_ctx) base_ctx_ = std::move(*start.base_ctx);
    const auto& o = st_->opts;
    stall_ = o.write_timeout.count() > 0 ? o.write_timeout : st_->idle_timeout;
    stream_buffer_ = std::max<size_t>(o.http2.stream_write_buffer, 1);
    budget_ = std::max<size_t>(o.http2.connection_write_buffer, 1);
  }

  ~Http2Conn() override {
    if (session_) nghttp2_session_del(session_);
    while (streams_) {
      Stream* s = streams_;
      streams_ = s->next;
      delete s;
    }
    DropSpares();
  }

  Task<void> Run(TrackedConn* replaces);
  // The most the connection held in streams and buffers, and a rough
  // measure of what its end gives back.
  size_t HeldPeak() const { return held_peak_ + kReadBuffer + kWriteBatch; }

  // Shutdown: GOAWAY, the open streams finish, then the connection closes.
  void CloseIfIdle() override { GoAway(); }
  void ForceClose() override {
    broken_ = true;
    conn_->Close();
    Kick();
    timer_event_.Notify();
  }

  // The response writer's operations.
  void WriteHeader(Stream& s, int code);
  Task<Error> WriteBody(Stream& s, BodySource src);
  Task<Error> Flush(Stream& s);
  Error Push(Stream& parent, std::string_view target, const PushOptions& opts);
  Error Abort(Stream& s) {
    s.aborted = true;
    Reset(s, NGHTTP2_INTERNAL_ERROR);
    return {};
  }
  void SetReadDeadline(Stream& s, Deadline d) {
    s.read_deadline = d;
    if (s.reader) s.reader->Notify();  // the wait re-arms with the new deadline
  }
  void SetWriteDeadline(Stream& s, Deadline d) {
    s.write_deadline = d;
    if (s.writer) s.writer->Notify();
  }

  // The request body's operations.
  Task<Result<size_t>> ReadBody(Stream& s, std::span<char> buf);
  void CloseBody(Stream& s) {
    s.body_closed = true;
    DropInput(s);
    // A read waiting for data ends too.
    if (s.reader) s.reader->Notify();
  }

 private:
  static const nghttp2_session_callbacks* Callbacks();
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static ssize_t OnDataRead(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user);

  Error Init();
  bool StartUpgrade();
  // Hands bytes to the session; false when the connection cannot go on.
  bool Feed(const char* data, size_t n);
  Task<void> WriteLoop();
  Task<void> TimerLoop();
  Task<void> ServeStream(Stream* s);
  // A finished handler's output waits for the client's windows; the timer
  // loop ends those streams whose client lets it wait too long.
  void StartDraining(Stream& s);
  void StopDraining(Stream& s) {
    if (!s.draining) return;
    s.draining = false;
    --draining_;
  }
  Deadline DrainDeadline(const Stream& s) const;
  // Resets the draining streams past their deadline; the earliest deadline
  // of the others.
  Deadline CheckDraining();
  Task<void> Refuse(Http2Writer& w, int status);

  Stream* NewStream(int32_t id);
  void FreeStream(Stream* s);
  void DropSpares() {
    for (Stream* s : spare_) delete s;
    std::vector<Stream*>().swap(spare_);
  }
  void StartStream(Stream* s, bool end_stream);
  // Runs the handler of a stream whose request header is complete: at once
  // when `now`, else from the worker's loop.
  void Launch(Stream* s, bool now = false);
  // Starts the stream's handler on this call's stack; it goes on from the
  // worker's loop once it suspends.
  void StartNow(Stream* s);
  void Spawn(Task<void> t) {
    ++children_;
    asio::co_spawn(ex_, std::move(t), asio::detached);
  }
  void ChildDone() {
    --children_;
    children_event_.Notify();
  }

  void Snapshot(Stream& s);
  // Submits the head; `first` is the start of the body, for guessing a
  // missing Content-Type.
  void Commit(Stream& s, bool finishing, std::string_view first);
  void FinishResponse(Stream& s);
  void SubmitTrailers(Stream& s, uint32_t* flags);

  // The response buffers' budget. Room is what the stream may add to its
  // buffer now: none while its own buffer is full, or while the connection's
  // budget is spent or promised to a stream that waited before it.
  size_t Room(const Stream& s) const;
  void Appended(Stream& s, size_t n);
  void Taken(Stream& s, size_t n);
  // Drops what a closed stream still had buffered.
  void DropOutput(Stream& s);
  // Wakes the first stream waiting for the budget once there is room.
  void PassTurn();
  void LeaveBudgetQueue(Stream& s);
  // Waits until the session takes some of the stream's buffer, the stream
  // ends, or a deadline changes; false when the client let the stream's
  // deadline pass without taking anything, and the stream was reset.
  Task<bool> AwaitProgress(Stream& s);
  void Resume(Stream& s) {
    if (s.deferred && session_ && !s.closed) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    Kick();
  }
  void Reset(Stream& s, uint32_t code) {
    if (!s.closed && session_ && !broken_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    Kick();
  }
  // Gives the window of bytes the handler will never read back to the client.
  void DropInput(Stream& s);
  void CloseAllStreams();

  void GoAway();
  // Ends the connection of an abusive client.
  void Calm(std::string_view why);
  int32_t LastStreamId() const { return std::max(nghttp2_session_get_last_proc_stream_id(session_), last_stream_id_); }
  void Kick() { write_event_.Notify(); }
  void NoteHeld() { held_peak_ = std::max(held_peak_, buffered_ + stream_count_ * sizeof(Stream)); }

  std::shared_ptr<ServerState> st_;
  size_t worker_;
  Executor ex_;
  std::unique_ptr<net::Conn> conn_;
  ConnInfo info_;
  bool handed_over_;
  RequestContext base_ctx_;
  std::unique_ptr<Request> upgrade_;
  std::string upgrade_settings_;

  nghttp2_session* session_ = nullptr;
  Stream* streams_ = nullptr;  // open, or with a handler running
  size_t stream_count_ = 0;
  // Response bytes buffered across the streams, within `budget_` (each
  // stream within `stream_buffer_`), and the streams that wait for room in
  // that budget, in order; `turn_` was woken to take it next.
  size_t stream_buffer_;
  size_t budget_;
  size_t buffered_ = 0;
  size_t held_peak_ = 0;
  std::deque<Stream*> budget_queue_;
  Stream* turn_ = nullptr;
  // How long a write may make no progress: a stream's buffer, the socket.
  std::chrono::nanoseconds stall_{0};
  std::vector<Stream*> spare_;  // done with, kept for the next streams
  // The head of the response being submitted.
  std::vector<nghttp2_nv> nva_;
  // Streams whose request header came in the current Feed: their handlers
  // start once the session call returns.
  std::vector<Stream*> starting_;
  int32_t last_stream_id_ = 0;
  int handlers_ = 0;
  int children_ = 0;
  // Streams with `draining` set, and whether the timer loop watches them.
  size_t draining_ = 0;
  bool drain_watched_ = false;
  Waiter write_event_;
  Waiter timer_event_;
  Waiter children_event_;

  WindowCount resets_;
  WindowCount control_frames_;

  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  Deadline linger_deadline_{};
  bool going_away_ = false;
  bool calm_ = false;
  bool session_done_ = false;  // the session has nothing more to say
  bool broken_ = false;        // nothing more can be sent
  bool ended_ = false;
};

Task<Result<size_t>> FailWith(Error e) { co_return Fail(std::move(e)); }
Task<Error> FailWithError(Error e) { co_return e; }

Task<Result<size_t>> Http2Body::Read(std::span<char> buf) {
  if (!s_) return FailWith(Error::Of(kBodyClosed));
  return s_->conn->ReadBody(*s_, buf);
}

Error Http2Body::Close() {
  if (s_) s_->conn->CloseBody(*s_);
  return {};
}

void Http2Writer::WriteHeader(int status) { s_->conn->WriteHeader(*s_, status); }
Task<Error> Http2Writer::Write(std::string_view data) { return s_->conn->WriteBody(*s_, BodySource(data)); }
Task<Error> Http2Writer::SendFile(int fd, int64_t offset, int64_t count) {
  if (count < 0 || offset < 0) return FailWithError(Errorf("sendfile: invalid range"));
  return s_->conn->WriteBody(*s_, BodySource(fd, offset, static_cast<size_t>(count)));
}
Task<Error> Http2Writer::Flush() { return s_->conn->Flush(*s_); }
Error Http2Writer::Push(std::string_view target, const PushOptions& opts) { return s_->conn->Push(*s_, target, opts); }

Error Http2Writer::SetReadDeadline(Deadline d) {
  s_->conn->SetReadDeadline(*s_, d);
  return {};
}
Error Http2Writer::SetWriteDeadline(Deadline d) {
  s_->conn->SetWriteDeadline(*s_, d);
  return {};
}
Error Http2Writer::Abort() { return s_->conn->Abort(*s_); }

const nghttp2_session_callbacks* Http2Conn::Callbacks() {
  static const nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    if (nghttp2_session_callbacks_new(&c) != 0) Fatal("http2: out of memory");
    // Output goes through mem_send; a send callback must exist all the same.
    nghttp2_session_callbacks_set_send_callback(
        c, [](nghttp2_session*, const uint8_t*, size_t, int, void*) -> ssize_t { return NGHTTP2_ERR_WOULDBLOCK; });
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, OnStreamClose);
    return c;
  }();
  return cbs;
}

// The session's memory comes from the worker's recycling lists: a session
// makes and drops a few blocks per stream, and glibc's per-thread cache is
// too short for a connection's worth of streams at once. nghttp2 frees
// without a size, so each block starts with its own.
constexpr size_t kMemHeader = alignof(std::max_align_t);

void* SessionAlloc(size_t n, void*) {
  const size_t total = n + kMemHeader;
  void* p;
  if (total <= recycling::kMaxBytes) {
    try {
      p = recycling::Allocate(total);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  } else {
    p = std::malloc(total);
    if (!p) return nullptr;
  }
  *static_cast<size_t*>(p) = total;
  return static_cast<char*>(p) + kMemHeader;
}

size_t SessionBlockSize(void* ptr) { return *reinterpret_cast<size_t*>(static_cast<char*>(ptr) - kMemHeader); }

void SessionFree(void* ptr, void*) {
  if (!ptr) return;
  void* p = static_cast<char*>(ptr) - kMemHeader;
  const size_t total = *static_cast<size_t*>(p);
  if (total <= recycling::kMaxBytes) {
    recycling::Deallocate(p, total);
  } else {
    std::free(p);
  }
}

void* SessionCalloc(size_t count, size_t size, void* user) {
  if (size != 0 && count > (SIZE_MAX - kMemHeader) / size) return nullptr;
  void* p = SessionAlloc(count * size, user);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void* SessionRealloc(void* ptr, size_t n, void* user) {
  if (!ptr) return SessionAlloc(n, user);
  if (n == 0) {
    SessionFree(ptr, user);
    return nullptr;
  }
  const size_t have = SessionBlockSize(ptr) - kMemHeader;
  void* p = SessionAlloc(n, user);
  if (!p) return nullptr;
  std::memcpy(p, ptr, std::min(have, n));
  SessionFree(ptr, user);
  return p;
}

const nghttp2_mem kSessionMem{nullptr, SessionAlloc, SessionFree, SessionCalloc, SessionRealloc};

Error Http2Conn::Init() {
  const HTTP2Options& o = st_->opts.http2;
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) return Errorf("http2: out of memory");
  // Windows open as handlers read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Resets are limited by our own count, with its own GOAWAY.
  if (o.max_resets > 0) nghttp2_option_set_stream_reset_rate_limit(opt, uint64_t{1} << 40, uint64_t{1} << 40);
  int rv = nghttp2_session_server_new3(&session_, Callbacks(), this, opt, const_cast<nghttp2_mem*>(&kSessionMem));
  nghttp2_option_del(opt);
  if (rv != 0) {
    session_ = nullptr;
    return Errorf("http2: creating the session: {}", nghttp2_strerror(rv));
  }
  const uint32_t window = std::min<uint32_t>(o.initial_window_size, NGHTTP2_MAX_WINDOW_SIZE);
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(st_->max_header_bytes, UINT32_MAX))},
      // Streams are served in the order they come: no priority tree to keep
      // up (nor closed streams retained for it).
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
      // Extended CONNECT: WebSockets over a stream.
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv == 0 && o.connection_window_size > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    rv = nghttp2_session_set_local_window_size(
        session_, NGHTTP2_FLAG_NONE, 0,
        static_cast<int32_t>(std::min<uint32_t>(o.connection_window_size, NGHTTP2_MAX_WINDOW_SIZE)));
  }
  if (rv != 0) return Errorf("http2: initial settings: {}", nghttp2_strerror(rv));
  return {};
}

bool Http2Conn::StartUpgrade() {
  Request& req = *upgrade_;
  const bool head = req.method == "HEAD";
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(upgrade_settings_.data()),
                                    upgrade_settings_.size(), head ? 1 : 0, nullptr);
  if (rv != 0) {
    st_->Log(fmt::format("http2: upgrade from {}: {}", info_.remote_addr, nghttp2_strerror(rv)));
    return false;
  }
  Stream* s = NewStream(1);
  nghttp2_session_set_stream_user_data(session_, 1, s);
  s->req = std::move(req);
  upgrade_.reset();
  s->is_head = head;
  s->in_done = true;  // the body came over HTTP/1.1, whole
  const auto& o = st_->opts;
  const auto now = std::chrono::steady_clock::now();
  if (o.read_timeout.count() > 0) s->read_deadline = now + o.read_timeout;
  if (o.write_timeout.count() > 0) s->write_deadline = now + o.write_timeout;
  s->handler_done = false;
  ++handlers_;
  Launch(s);
  return true;
}

Task<void> Http2Conn::Run(TrackedConn* replaces) {
  if (replaces) {
    st_->Replace(worker_, replaces, this);
  } else {
    st_->Track(worker_, this);
    st_->StateChanged(info_, ConnState::kNew);
  }
  if (!handed_over_) {
    base_ctx_ = st_->opts.conn_context ? st_->opts.conn_context(RequestContext(), info_) : RequestContext();
  }
  if (Error err = Init()) {
    st_->Log(fmt::format("http2: connection from {}: {}", info_.remote_addr, err));
    broken_ = true;
  } else if (upgrade_ && !StartUpgrade()) {
    broken_ = true;
  }
  if (!broken_) {
    Spawn(WriteLoop());
    Spawn(TimerLoop());
    if (st_->shutting_down.load() || st_->closed.load()) GoAway();
    auto buf = std::make_unique<char[]>(kReadBuffer);
    size_t lingered = 0;
    while (!broken_) {
      auto n = co_await conn_->ReadSome(std::span<char>(buf.get(), kReadBuffer));
      if (!n) break;
      if (session_done_) {
        // Only waiting for the client to close.
        lingered += *n;
        if (lingered > kMaxLinger) break;
        continue;
      }
      if (!Feed(buf.get(), *n)) break;
    }
  }
  broken_ = true;
  ended_ = true;
  conn_->Close();
  Kick();
  timer_event_.Notify();
  CloseAllStreams();
  while (children_ > 0) co_await children_event_.Wait({});
  // Every coroutine that could touch the session has ended.
  if (session_) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  st_->Untrack(worker_, this);
  st_->StateChanged(info_, ConnState::kClosed);
}

// Flow control: the session gives back by itself the window of what it never
// hands over (padding, frames of closed streams); what it handed over counts
// until consumed: when the handler reads it, drops it, or the stream closes
// with it unread.
bool Http2Conn::Feed(const char* data, size_t n) {
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
  if (rv < 0) {
    // The session cannot go on: a client that is not speaking HTTP/2, or one
    // that floods us with frames to acknowledge.
    if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      st_->Log(fmt::format("http2: connection from {}: {}", info_.remote_addr, nghttp2_strerror(static_cast<int>(rv))));
    }
    broken_ = true;
  }
  // Outside the session call, and after all of this input: a stream the
  // client reset right away costs no handler. The batch is taken first: a
  // handler that runs the worker's loop itself may bring another Feed.
  std::vector<Stream*> batch;
  batch.swap(starting_);
  for (Stream* s : batch) Launch(s, true);
  batch.clear();
  if (starting_.empty()) starting_.swap(batch);  // keeps the capacity
  Kick();
  return rv >= 0;
}

Task<void> Http2Conn::WriteLoop() {
  std::string out;
  while (!broken_) {
    while (out.size() < kWriteBatch) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &p);
      if (n < 0) {
        st_->Log(
            fmt::format("http2: connection from {}: {}", info_.remote_addr, nghttp2_strerror(static_cast<int>(n))));
        broken_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    if (broken_) break;
    // Output the session could not take now (shut windows): only then does
    // the timer loop need to watch it.
    if (draining_ > 0 && !drain_watched_) {
      drain_watched_ = true;
      timer_event_.Notify();
    }
    if (!out.empty()) {
      if (stall_.count() > 0) (void)conn_->SetWriteDeadline(std::chrono::steady_clock::now() + stall_);
      Error err = co_await conn_->Write(out);
      out.clear();
      if (err) {
        broken_ = true;
        conn_->Close();
        break;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // GOAWAY went out and no stream is left: close the sending side and
      // give the client a moment to close its own.
      session_done_ = true;
      if (conn_->CloseWrite()) {
        conn_->Close();
      } else {
        linger_deadline_ = std::chrono::steady_clock::now() + kLinger;
        timer_event_.Notify();
      }
      break;
    }
    co_await write_event_.Wait({});
  }
  ChildDone();
}

Task<void> Http2Conn::TimerLoop() {
  const auto idle = st_->idle_timeout;
  while (!ended_) {
    Deadline d{};
    bool drain = false;
    bool trim = false;
    if (DeadlineSet(linger_deadline_)) {
      d = linger_deadline_;
    } else if (stream_count_ == 0) {
      if (idle.count() > 0 && !going_away_) d = idle_since_ + idle;
      if (!spare_.empty() && (!DeadlineSet(d) || idle_since_ + kKeepSpares < d)) {
        d = idle_since_ + kKeepSpares;
        trim = true;
      }
    } else if (drain_watched_) {
      d = CheckDraining();
      drain = drain_watched_ = DeadlineSet(d);
    }
    const bool woke = co_await timer_event_.Wait(d);
    if (woke || ended_) continue;
    if (drain) continue;  // CheckDraining resets the stream on the next turn
    if (trim) {
      if (stream_count_ == 0) DropSpares();
      continue;
    }
    if (DeadlineSet(linger_deadline_)) {
      linger_deadline_ = {};
      conn_->Close();
    } else if (stream_count_ == 0) {
      GoAway();
    }
  }
  ChildDone();
}

void Http2Conn::GoAway() {
  if (going_away_ || broken_ || !session_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, LastStreamId(), NGHTTP2_NO_ERROR, nullptr, 0);
  Kick();
  timer_event_.Notify();
}

void Http2Conn::Calm(std::string_view why) {
  if (calm_) return;
  calm_ = true;
  going_away_ = true;
  st_->Log(fmt::format("http2: connection from {}: {}; closing it", info_.remote_addr, why));
  nghttp2_session_terminate_session2(session_, LastStreamId(), NGHTTP2_ENHANCE_YOUR_CALM);
  Kick();
}

Stream* Http2Conn::NewStream(int32_t id) {
  if (stream_count_ == 0) st_->StateChanged(info_, ConnState::kActive);
  Stream* s;
  if (!spare_.empty()) {
    s = spare_.back();
    spare_.pop_back();
    s->id = id;
  } else {
    s = new Stream(this, id);
  }
  s->next = streams_;
  if (streams_) streams_->prev = s;
  streams_ = s;
  ++stream_count_;
  NoteHeld();
  last_stream_id_ = std::max(last_stream_id_, id);
  return s;
}

void Http2Conn::FreeStream(Stream* s) {
  StopDraining(*s);
  if (s->body) s->body->Detach();
  if (s->prev) {
    s->prev->next = s->next;
  } else {
    streams_ = s->next;
  }
  if (s->next) s->next->prev = s->prev;
  --stream_count_;
  if (spare_.size() < kSpareStreams) {
    // What refers to the request (its context's values, the body) goes now.
    s->Reuse();
    spare_.push_back(s);
  } else {
    delete s;
  }
  if (stream_count_ == 0 && !ended_) {
    drain_watched_ = false;  // nothing left to drain
    idle_since_ = std::chrono::steady_clock::now();
    st_->StateChanged(info_, ConnState::kIdle);
    timer_event_.Notify();
  }
}

void Http2Conn::CloseAllStreams() {
  for (Stream* s = streams_; s;) {
    Stream* next = s->next;
    s->closed = true;
    if (!s->handler_done) s->gone.Fire();
    s->in.clear();
    s->in_pos = 0;
    DropOutput(*s);
    if (s->reader) s->reader->Notify();
    if (s->writer) s->writer->Notify();
    if (s->handler_done) FreeStream(s);
    s = next;
  }
}

void Http2Conn::DropInput(Stream& s) {
  size_t n = s.Unread();
  s.in.clear();
  s.in_pos = 0;
  // A closed stream gave its bytes back when it closed.
  if (n == 0 || s.closed || !session_ || broken_) return;
  nghttp2_session_consume(session_, s.id, n);
  Kick();
}

// Callbacks of the session. They run inside mem_recv and mem_send; handlers
// never run inside them (they start after mem_recv, resume from the queue).

int Http2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Http2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST || c->calm_) return 0;
  const int32_t id = frame->hd.stream_id;
  // Handlers of streams the client reset run on after the reset: bound them
  // all, or resets would start handlers without limit.
  if (static_cast<uint32_t>(c->handlers_) >= c->st_->opts.http2.max_concurrent_streams) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  nghttp2_session_set_stream_user_data(session, id, c->NewStream(id));
  return 0;
}

int Http2Conn::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name_p, size_t namelen,
                        const uint8_t* value_p, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Http2Conn*>(user);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::string_view name(reinterpret_cast<const char*>(name_p), namelen);
  std::string_view value(reinterpret_cast<const char*>(value_p), valuelen);
  // The header list size as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > c->st_->max_header_bytes) {
    s->refuse = kStatusRequestHeaderFieldsTooLarge;
    return 0;
  }
  if (s->refuse) return 0;
  Request& r = s->req;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    r.trailer.AddCanonical(CanonicalHeaderKey(name), std::string(value));
    return 0;
  }
  if (!name.empty() && name[0] == ':') {
    // The session has checked the pseudo-header fields against each other.
    if (name == ":method") {
      r.method.assign(value);
    } else if (name == ":path") {
      s->path.assign(value);
    } else if (name == ":authority") {
      s->authority.assign(value);
    } else if (name == kProtocolPseudoHeader) {
      r.header.AddCanonical(kProtocolPseudoHeader, std::string(value));
    }
    return 0;
  }
  if (name == "host") {
    if (s->host_header.empty()) s->host_header.assign(value);
  } else if (name == "cookie") {
    // Split into fields for compression; one field again for HTTP/1.1 eyes.
    if (!s->cookies.empty()) s->cookies += "; ";
    s->cookies += value;
  } else {
    r.header.AddCanonical(CanonicalHeaderKey(name), std::string(value));
  }
  return 0;
}

int Http2Conn::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Http2Conn*>(user);
  const HTTP2Options& o = c->st_->opts.http2;
  const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  auto stream = [&] {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  };
  bool control = false;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (Stream* s = stream()) {
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          if (!c->calm_) c->StartStream(s, end_stream);
        } else if (end_stream) {
          s->in_done = true;  // after trailers
          if (s->reader) s->reader->Notify();
        }
      }
      break;
    case NGHTTP2_DATA:
      if (Stream* s = stream(); s && end_stream) {
        s->in_done = true;
        if (s->reader) s->reader->Notify();
      }
      control = frame->hd.length == 0 && !end_stream;
      break;
    case NGHTTP2_RST_STREAM:
      if (c->resets_.Over(o.max_resets, o.limit_window)) c->Calm("too many streams reset");
      break;
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      control = !(frame->hd.flags & NGHTTP2_FLAG_ACK);
      break;
    case NGHTTP2_PRIORITY:
      control = true;
      break;
    default:
      break;
  }
  if (control && c->control_frames_.Over(o.max_control_frames, o.limit_window)) c->Calm("too many control frames");
  return 0;
}

int Http2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s || s->closed || s->handler_done || s->body_closed || s->body_error) {
    // Nobody reads (a refused stream among them, until its reset goes out).
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  s->in.append(reinterpret_cast<const char*>(data), len);
  if (s->reader) s->reader->Notify();
  return 0;
}

int Http2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  // The response is complete while the request body still comes: tell the
  // client to stop sending it.
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (s && !s->in_done) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

int Http2Conn::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user) {
  auto* c = static_cast<Http2Conn*>(user);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s) return 0;
  s->closed = true;
  if (!s->handler_done) s->gone.Fire();
  c->DropOutput(*s);
  if (size_t n = s->Unread()) {
    // Never to be read; the stream's own window went with it.
    nghttp2_session_consume_connection(c->session_, n);
    s->in.clear();
    s->in_pos = 0;
    c->Kick();
  }
  if (s->reader) s->reader->Notify();
  if (s->writer) s->writer->Notify();
  if (s->handler_done) c->FreeStream(s);
  return 0;
}

ssize_t Http2Conn::OnDataRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void* user) {
  auto* c = static_cast<Http2Conn*>(user);
  Stream& s = *static_cast<Stream*>(source->ptr);
  const size_t n = std::min(length, s.Buffered());
  if (n > 0) {
    std::memcpy(buf, s.out.data() + s.out_pos, n);
    c->Taken(s, n);
  }
  if (s.Buffered() > 0) return static_cast<ssize_t>(n);
  if (!s.out_done) {
    if (n > 0) return static_cast<ssize_t>(n);
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (s.short_body) {
    // Less than the declared length: the client must see the body cut.
    if (n > 0) return static_cast<ssize_t>(n);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  c->SubmitTrailers(s, flags);
  return static_cast<ssize_t>(n);
}

void Http2Conn::StartStream(Stream* s, bool end_stream) {
  Request& r = s->req;
  r.client_gone = &s->gone;
  const auto& o = st_->opts;
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.remote_addr = info_.remote_addr;
  r.local_addr = info_.local_addr;
  r.tls = conn_->TlsState();
  r.ctx = base_ctx_;
  if (!s->cookies.empty()) r.header.AddCanonical("Cookie", std::move(s->cookies));
  r.host = s->authority.empty() ? std::move(s->host_header) : std::move(s->authority);
  r.request_uri = IsTunnelConnect(r) ? r.host : std::move(s->path);
  if (!s->refuse && ParseRequestTargetInto(r.method, r.request_uri, r.url)) s->refuse = kStatusBadRequest;
  r.content_length = end_stream ? 0 : -1;
  if (std::string_view cl = r.header.Get("Content-Length"); !cl.empty()) {
    // The session has checked the field against the DATA that comes.
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) r.content_length = v;
  }
  if (std::string_view expect = r.header.Get("Expect"); !expect.empty()) {
    if (!EqualFold(expect, "100-continue")) {
      if (!s->refuse) s->refuse = kStatusExpectationFailed;
    } else {
      s->expect_continue = !end_stream;
      r.header.Del("Expect");
    }
  }
  s->is_head = r.method == "HEAD";
  const auto now = std::chrono::steady_clock::now();
  if (o.read_timeout.count() > 0) s->read_deadline = now + o.read_timeout;
  if (o.write_timeout.count() > 0) s->write_deadline = now + o.write_timeout;
  if (end_stream) {
    s->in_done = true;
  } else {
    s->body = std::make_shared<Http2Body>(s);
    r.body = s->body;
  }
  s->handler_done = false;
  ++handlers_;
  starting_.push_back(s);
}

Error Http2Conn::Push(Stream& parent, std::string_view target, const PushOptions& opts) {
  if (!session_ || broken_ || going_away_ || parent.closed || parent.out_done) {
    return Errorf("http2: push: the stream is done");
  }
  // Only streams the client opened can carry promises.
  if (parent.id % 2 == 0) return Errorf("http2: push: a pushed stream cannot push");
  if (nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_ENABLE_PUSH) == 0) {
    return Errorf("http2: push: disabled by the client");
  }
  if (!target.starts_with('/')) return Errorf("http2: push: target {} is not a path", target);
  const std::string method = opts.method.empty() ? "GET" : opts.method;
  const std::string scheme = conn_->TlsState() ? "https" : "http";
  // What the promise carries is what the pushed request holds.
  Header fields;
  for (const auto& f : opts.header) {
    if (!ValidHeaderFieldName(f.name) || ConnectionSpecific(f.name) || EqualFold(f.name, "Host")) continue;
    fields.AddCanonical(f.name, SanitizedValue(f.value));
  }
  std::vector<std::string> names;
  names.reserve(fields.Len());
  for (const auto& f : fields) {
    std::string lower(f.name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(std::move(lower));
  }
  std::vector<nghttp2_nv> nva{Nv(":method", method), Nv(":scheme", scheme), Nv(":authority", parent.req.host),
                              Nv(":path", target)};
  size_t i = 0;
  for (const auto& f : fields) nva.push_back(Nv(names[i++], f.value));
  Stream* ps = NewStream(0);
  const int32_t id =
      nghttp2_submit_push_promise(session_, NGHTTP2_FLAG_NONE, parent.id, nva.data(), nva.size(), ps);
  if (id < 0) {
    FreeStream(ps);
    return Errorf("http2: push: {}", nghttp2_strerror(id));
  }
  ps->id = id;
  ps->req.method = method;
  ps->req.header = std::move(fields);
  ps->authority = parent.req.host;
  ps->path = std::string(target);
  StartStream(ps, true);
  // Served like a request from the client, outside any session call.
  starting_.pop_back();
  Launch(ps);
  Kick();
  return {};
}

void Http2Conn::Launch(Stream* s, bool now) {
  if (s->closed || broken_) {
    s->handler_done = true;
    --handlers_;
    if (s->closed) FreeStream(s);
    return;
  }
  // Counted now, so that the connection waits for it.
  ++children_;
  // A request with a body starts from the worker's loop, never inside Feed:
  // a handler that runs the loop itself (a body read that cannot await)
  // needs this connection's reads to go on meanwhile. Without a body there
  // is nothing of this connection's to wait for.
  if (now && s->in_done) {
    StartNow(s);
    return;
  }
  asio::post(ex_, [this, s] { StartNow(s); });
}

namespace {

using EntryPoint = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

// The bottom frame of a handler's thread of execution. co_spawn's own adds
// a dispatch on entry, a post on exit and two work guards, which a small
// request would pay in full; the connection's Run, waiting for its
// children, keeps the worker's loop going as their guards did.
EntryPoint StreamEntry(Task<void> t) {
  try {
    co_await std::move(t);
  } catch (...) {
    // ServeStream catches what handlers throw; this is what is left
    // (memory), dropped as a detached co_spawn would drop it.
  }
}

}  // namespace

void Http2Conn::StartNow(Stream* s) {
  asio::detail::awaitable_thread<asio::any_io_executor> t(StreamEntry(ServeStream(s)), asio::any_io_executor(ex_),
                                                          asio::cancellation_slot(), asio::cancellation_state());
  t.launch();
}

Task<void> Http2Conn::Refuse(Http2Writer& w, int status) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  co_await w.Write(body);
}

Task<void> Http2Conn::ServeStream(Stream* s) {
  if (!s->closed && !broken_) {
    const auto& o = st_->opts;
    Http2Writer w(s);
    Error err;
    if (s->refuse) {
      co_await Refuse(w, s->refuse);
    } else {
      try {
        err = co_await o.handler->ServeHTTP(w, s->req);
      } catch (const std::exception& e) {
        st_->Log(fmt::format("http: handler for {} threw: {}", info_.remote_addr, e.what()));
        err = Errorf("handler exception: {}", e.what());
      } catch (...) {
        st_->Log(fmt::format("http: handler for {} threw an unknown exception", info_.remote_addr));
        err = Errorf("handler exception");
      }
    }
    if (s->aborted || err.Is(kAbortHandler)) {
      Reset(*s, NGHTTP2_INTERNAL_ERROR);
    } else if (!s->closed) {
      if (err && s->status == 0 && !s->committed) {
        try {
          if (o.error_handler) {
            co_await o.error_handler(w, s->req, err);
          } else {
            co_await DefaultErrorHandler(w, s->req, err);
          }
        } catch (const std::exception& e) {
          st_->Log(fmt::format("http: error handler: {}", e.what()));
        }
      }
      FinishResponse(*s);
    }
  }
  // Nobody reads the request body any more.
  s->body_closed = true;
  DropInput(*s);
  if (s->body) s->body->Detach();
  s->handler_done = true;
  --handlers_;
  if (s->closed) {
    FreeStream(s);
  } else if (!broken_ && s->Buffered() > 0) {
    StartDraining(*s);
  }
  ChildDone();
}

// What the handler left buffered holds the connection's budget until the
// client takes it: a client that never does loses the stream.
void Http2Conn::StartDraining(Stream& s) {
  if (s.draining) return;
  s.draining = true;
  ++draining_;
}

Deadline Http2Conn::DrainDeadline(const Stream& s) const {
  Deadline d = s.write_deadline;
  if (stall_.count() > 0) {
    const Deadline stuck = s.out_since + stall_;
    if (!DeadlineSet(d) || stuck < d) d = stuck;
  }
  return d;
}

Deadline Http2Conn::CheckDraining() {
  Deadline next{};
  for (Stream* s = streams_; s; s = s->next) {
    if (!s->draining) continue;
    const Deadline d = DrainDeadline(*s);
    if (!DeadlineSet(d)) continue;
    if (DeadlinePassed(d)) {
      StopDraining(*s);
      Reset(*s, NGHTTP2_CANCEL);
    } else if (!DeadlineSet(next) || d < next) {
      next = d;
    }
  }
  return next;
}

// The head as it is at WriteHeader: later changes of the header map do not
// reach the client, except trailers.
void Http2Conn::Snapshot(Stream& s) {
  s.head.clear();
  s.head.reserve(s.resp_header.Len());
  for (const auto& f : s.resp_header) {
    const std::string& name = f.name;
    if (!ValidHeaderFieldName(name)) {
      if (name.size() > 8 && EqualFold(std::string_view(name).substr(0, 8), "Trailer:")) s.prefixed_trailers = true;
      continue;
    }
    const FieldKind kind = KindOf(name);
    if (kind == FieldKind::kConnectionSpecific) continue;
    if (kind == FieldKind::kContentLength) {
      int64_t v = -1;
      auto [p, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      if (ec != std::errc() || p != f.value.data() + f.value.size() || v < 0) continue;
      s.declared_length = v;
    } else if (kind == FieldKind::kTrailer) {
      std::string_view v = f.value;
      while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view part = v.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) s.trailer_names.push_back(CanonicalHeaderKey(part));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    } else if (kind == FieldKind::kDate) {
      s.has_date = true;
    } else if (kind == FieldKind::kContentType) {
      s.has_content_type = true;
      if (f.value.empty()) continue;  // set empty: no type, and none guessed
    }
    s.head.push_back({name, SanitizedValue(f.value)});
  }
}

void Http2Conn::WriteHeader(Stream& s, int code) {
  if (s.status != 0) return;
  if (code < 100 || code > 999) {
    st_->Log(fmt::format("http: invalid status code {}", code));
    code = kStatusInternalServerError;
  }
  if (code >= 100 && code <= 199) {
    // Interim responses go out at once with the current header; there is no
    // switching protocols inside HTTP/2.
    if (code == kStatusSwitchingProtocols || s.closed || broken_) return;
    std::string status = std::to_string(code);
    std::vector<std::string> values;
    std::vector<nghttp2_nv> nva;
    values.reserve(s.resp_header.Len());
    nva.reserve(s.resp_header.Len() + 1);
    nva.push_back(Nv(":status", status));
    for (const auto& f : s.resp_header) {
      if (!ValidHeaderFieldName(f.name) || ConnectionSpecific(f.name)) continue;
      values.push_back(SanitizedValue(f.value));
      nva.push_back(Nv(f.name, values.back()));
    }
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, nva.data(), nva.size(), nullptr);
    if (code == kStatusContinue) s.continue_sent = true;
    Kick();
    return;
  }
  s.status = code;
  Snapshot(s);
}

void Http2Conn::Commit(Stream& s, bool finishing, std::string_view first) {
  s.committed = true;
  if (s.closed || broken_) return;
  const bool body_ok = BodyAllowedForStatus(s.status) && !s.is_head;
  const bool trailers = body_ok && (!s.trailer_names.empty() || s.prefixed_trailers);
  const char status[3] = {static_cast<char>('0' + s.status / 100), static_cast<char>('0' + s.status / 10 % 10),
                          static_cast<char>('0' + s.status % 10)};
  std::string length;
  if (finishing && s.declared_length < 0 && BodyAllowedForStatus(s.status) && !trailers) {
    if (!s.is_head) {
      length = std::to_string(s.Buffered());
    } else if (s.body_written > 0) {
      length = std::to_string(s.body_written);  // what GET would send
    }
  }
  std::vector<nghttp2_nv>& nva = nva_;
  nva.clear();
  nva.push_back(Nv(":status", std::string_view(status, 3)));
  for (const auto& f : s.head) nva.push_back(Nv(f.name, f.value));
  if (!length.empty()) nva.push_back(Nv("content-length", length));
  if (!s.has_content_type && body_ok && !first.empty()) nva.push_back(Nv("content-type", DetectContentType(first)));
  if (!s.has_date) nva.push_back(Nv("date", HttpDateNow()));
  const bool data = body_ok && (!finishing || s.Buffered() > 0 || trailers || s.short_body);
  nghttp2_data_provider prd;
  prd.source.ptr = &s;
  prd.read_callback = OnDataRead;
  int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), data ? &prd : nullptr);
  if (rv != 0) {
    st_->Log(fmt::format("http2: response on stream {}: {}", s.id, nghttp2_strerror(rv)));
    Reset(s, NGHTTP2_INTERNAL_ERROR);
  }
  s.head.clear();
  Kick();
}

void Http2Conn::SubmitTrailers(Stream& s, uint32_t* flags) {
  if (!BodyAllowedForStatus(s.status) || s.is_head || (s.trailer_names.empty() && !s.prefixed_trailers)) return;
  std::vector<std::string> values;
  std::vector<nghttp2_nv> nva;
  values.reserve(s.resp_header.Len());
  for (const auto& f : s.resp_header) {
    std::string_view name = f.name;
    bool send = false;
    if (name.size() > 8 && EqualFold(name.substr(0, 8), "Trailer:")) {
      name.remove_prefix(8);
      send = ValidHeaderFieldName(name) && !ConnectionSpecific(name);
    } else {
      send = std::find(s.trailer_names.begin(), s.trailer_names.end(), name) != s.trailer_names.end();
    }
    if (!send) continue;
    values.push_back(SanitizedValue(f.value));
    nva.push_back(Nv(name, values.back()));
  }
  // Declared trailers that never got a value: the body's last frame ends
  // the stream.
  if (nva.empty()) return;
  *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  nghttp2_submit_trailer(session_, s.id, nva.data(), nva.size());
}

Task<Error> Http2Conn::WriteBody(Stream& s, BodySource src) {
  if (s.aborted) co_return Error::Of(kAbortHandler);
  if (s.closed || broken_) co_return Error::Of(kConnClosed);
  if (s.status == 0) WriteHeader(s, kStatusOK);
  const size_t size = src.Left();
  if (size == 0) co_return Error();
  if (!BodyAllowedForStatus(s.status)) co_return Error::Of(kBodyNotAllowed);
  if (s.declared_length >= 0 && s.body_written + size > static_cast<uint64_t>(s.declared_length)) {
    co_return Error::Of(kContentLength);
  }
  s.body_written += size;
  if (s.is_head) co_return Error();  // counted for the length, never sent
  bool precommit = !s.committed && s.Buffered() + size <= kPrecommitBody && Room(s) >= size;
  if (!s.committed && !precommit) {
    std::string scratch;
    std::string_view first;  // for content type detection
    if (s.Buffered() > 0) {
      first = std::string_view(s.out).substr(s.out_pos);
    } else if (!s.has_content_type) {
      first = src.Head(scratch);
    }
    Commit(s, false, first);
  }
  Error err;
  while (src.Left() > 0) {
    if (s.aborted) {
      err = Error::Of(kAbortHandler);
      break;
    }
    if (s.closed || broken_) {
      err = Error::Of(kConnClosed);
      break;
    }
    const size_t n = std::min(Room(s), src.Left());
    if (n == 0) {
      if (s.Buffered() < stream_buffer_ && turn_ != &s && !s.budget_queued) {
        if (!s.writer) s.writer.emplace(ex_);
        budget_queue_.push_back(&s);
        s.budget_queued = true;
        PassTurn();
      }
      const bool progressed = co_await AwaitProgress(s);
      if (!progressed) {
        err = Error::Of(kTimeout);
        break;
      }
      continue;
    }
    if (s.out_pos > 0 && s.out_pos >= s.out.size() / 2) {
      s.out.erase(0, s.out_pos);
      s.out_pos = 0;
    }
    const size_t before = s.out.size();
    err = src.AppendTo(s.out, n);
    Appended(s, s.out.size() - before);
    if (err) {
      // A file that cannot be read to the end: the client must see the body cut.
      s.aborted = true;
      Reset(s, NGHTTP2_INTERNAL_ERROR);
      break;
    }
    if (!precommit) Resume(s);
  }
  // However the write ended, its place in line for the budget goes with it.
  LeaveBudgetQueue(s);
  co_return err;
}

size_t Http2Conn::Room(const Stream& s) const {
  if (s.Buffered() >= stream_buffer_ || buffered_ >= budget_) return 0;
  if (turn_ != &s && (turn_ || !budget_queue_.empty())) return 0;
  return std::min(stream_buffer_ - s.Buffered(), budget_ - buffered_);
}

void Http2Conn::Appended(Stream& s, size_t n) {
  if (n > 0 && s.Buffered() == n) s.out_since = CoarseNow();
  buffered_ += n;
  NoteHeld();
  if (turn_ == &s) {
    turn_ = nullptr;
    PassTurn();
  }
}

void Http2Conn::Taken(Stream& s, size_t n) {
  s.out_pos += n;
  buffered_ -= n;
  s.out_since = CoarseNow();
  if (s.out_pos == s.out.size()) {
    StopDraining(s);
    if (s.out.capacity() > kKeepOutCapacity) {
      std::string().swap(s.out);
    } else {
      s.out.clear();
    }
    s.out_pos = 0;
  }
  if (s.writer) s.writer->Notify();
  PassTurn();
}

void Http2Conn::DropOutput(Stream& s) {
  buffered_ -= s.Buffered();
  std::string().swap(s.out);
  s.out_pos = 0;
  PassTurn();
}

void Http2Conn::PassTurn() {
  if (turn_ || budget_queue_.empty() || buffered_ >= budget_) return;
  turn_ = budget_queue_.front();
  budget_queue_.pop_front();
  turn_->budget_queued = false;
  turn_->writer->Notify();
}

void Http2Conn::LeaveBudgetQueue(Stream& s) {
  if (s.budget_queued) {
    budget_queue_.erase(std::find(budget_queue_.begin(), budget_queue_.end(), &s));
    s.budget_queued = false;
  }
  if (turn_ == &s) {
    turn_ = nullptr;
    PassTurn();
  }
}

Task<bool> Http2Conn::AwaitProgress(Stream& s) {
  if (!s.writer) s.writer.emplace(ex_);
  Deadline d = s.write_deadline;
  if (stall_.count() > 0 && s.Buffered() > 0) {
    const Deadline stuck = s.out_since + stall_;
    if (!DeadlineSet(d) || stuck < d) d = stuck;
  }
  bool woke = co_await s.writer->Wait(d);
  if (woke) co_return true;
  Reset(s, NGHTTP2_CANCEL);
  co_return false;
}

Task<Error> Http2Conn::Flush(Stream& s) {
  if (s.aborted) co_return Error::Of(kAbortHandler);
  if (s.closed || broken_) co_return Error::Of(kConnClosed);
  if (s.status == 0) WriteHeader(s, kStatusOK);
  // What is buffered goes out as the client's windows allow; waiting for that
  // here would add nothing a later Write does not wait for.
  if (!s.committed) {
    Commit(s, false, std::string_view(s.out).substr(s.out_pos));
  } else {
    Resume(s);
  }
  co_return Error();
}

void Http2Conn::FinishResponse(Stream& s) {
  if (s.closed || broken_) return;
  if (s.status == 0) WriteHeader(s, kStatusOK);
  s.out_done = true;
  if (s.declared_length >= 0 && BodyAllowedForStatus(s.status) && !s.is_head &&
      s.body_written < static_cast<uint64_t>(s.declared_length)) {
    s.short_body = true;
  }
  if (!s.committed) {
    Commit(s, true, std::string_view(s.out).substr(s.out_pos));
  } else {
    Resume(s);
  }
}

Task<Result<size_t>> Http2Conn::ReadBody(Stream& s, std::span<char> buf) {
  if (s.body_closed) co_return Fail(Error::Of(kBodyClosed));
  if (s.body_error) co_return Fail(s.body_error);
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (s.body_closed) co_return Fail(Error::Of(kBodyClosed));
    if (s.Unread() > 0) {
      size_t n = std::min(buf.size(), s.Unread());
      std::memcpy(buf.data(), s.in.data() + s.in_pos, n);
      s.in_pos += n;
      if (s.in_pos == s.in.size()) {
        s.in.clear();
        s.in_pos = 0;
      } else if (s.in_pos >= 64 << 10) {
        s.in.erase(0, s.in_pos);
        s.in_pos = 0;
      }
      // Read: now the client may send that much more.
      if (!s.closed && session_ && !broken_) {
        nghttp2_session_consume(session_, s.id, n);
        Kick();
      }
      co_return n;
    }
    if (s.in_done) co_return Fail(Error::Of(kEOF));
    if (s.closed || broken_) {
      s.body_error = Error::Of(kUnexpectedEOF);
      co_return Fail(s.body_error);
    }
    if (s.expect_continue && !s.continue_sent && !s.committed) WriteHeader(s, kStatusContinue);
    if (!s.reader) s.reader.emplace(ex_);
    const bool woke = co_await s.reader->Wait(s.read_deadline);
    if (!woke) {
      s.body_error = Error::Of(kTimeout);
      co_return Fail(s.body_error);
    }
  }
}

}  // namespace

Task<void> ServeHttp2(std::shared_ptr<ServerState> st, size_t worker, Http2Start start, TrackedConn* replaces) {
  auto ex = st->io->Context(worker).get_executor();
  auto c = std::make_unique<Http2Conn>(std::move(st), worker, std::move(start), ex);
  co_await c->Run(replaces);
  const size_t held = c->HeldPeak();
  c.reset();
  NoteFreedMemory(held);
}

bool WantsH2cUpgrade(const Request& r) {
  return r.proto_major == 1 && r.proto_minor == 1 && HeaderValuesContainToken(r.header, "Upgrade", "h2c") &&
         r.header.Values("HTTP2-Settings").size() == 1 && HeaderValuesContainToken(r.header, "Connection", "upgrade") &&
         HeaderValuesContainToken(r.header, "Connection", "http2-settings");
}

std::optional<std::string> DecodeHttp2Settings(std::string_view v) {
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  std::string out;
  out.reserve(v.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : v) {
    int d;
    if (c >= 'A' && c <= 'Z') {
      d = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      d = c - '0' + 52;
    } else if (c == '-') {
      d = 62;
    } else if (c == '_') {
      d = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone trailing character, or a payload that is not whole settings.
  if (bits >= 6 || out.size() % 6 != 0) return std::nullopt;
  return out;
}

void ToHttp2Request(Request& r) {
  for (std::string_view name : {"Connection", "Upgrade", "Http2-Settings", "Keep-Alive", "Proxy-Connection"}) {
    r.header.Del(name);
  }
  if (r.header.Has("Te") && !EqualFold(r.header.Get("Te"), "trailers")) r.header.Del("Te");
  r.transfer_encoding.clear();
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.close = false;
}

}  // namespace orvak::http::internal
