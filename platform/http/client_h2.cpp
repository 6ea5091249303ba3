#include "platform/http/client_h2.h"
#include "platform/http/client_fields_internal.h"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/http/status.h"
#include "platform/http/waiter_internal.h"

namespace orvak::http::internal {

namespace {

constexpr size_t kReadChunk = 16384;
// Request body bytes buffered ahead of the peer's window.
constexpr size_t kBodyAhead = 64 << 10;
// The receive window each stream starts with; refilled as the body is read.
constexpr int32_t kStreamWindow = 1 << 20;

size_t BufferSize(size_t asked) { return asked == 0 ? kReadChunk : std::min(asked, kMaxIoBufferBytes); }

Error H2Error(std::string_view what, uint32_t code) {
  return Errorf("http2: {}: {}", what, nghttp2_http2_strerror(code));
}

class Session;

struct H2Stream {
  int32_t id = 0;
  // The response as it comes.
  int status = 0;
  Header header;
  std::shared_ptr<Header> trailer = std::make_shared<Header>();
  // Of the heads so far, interim ones included: the limit is on them all.
  size_t header_bytes = 0;
  size_t interim = 0;
  // Why this side reset the stream, ahead of what the reset itself says.
  Error refused;
  bool head_done = false;
  std::function<void(int, const Header&)> on_informational;
  std::string in;
  size_t in_pos = 0;
  bool closed = false;
  Error err;  // why the stream ended early
  // The request body.
  std::shared_ptr<Body> body_source;
  std::string out;
  size_t out_pos = 0;
  bool out_eof = true;
  std::unique_ptr<Waiter> waiter;  // the reader's (head, then body)
  std::unique_ptr<Waiter> pump;    // the request body pump's
};

class Session final : public H2ClientSession, public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<net::Conn> conn, Executor ex, H2ClientOptions opts)
      : conn_(std::move(conn)), ex_(ex), opts_(opts), write_waiter_(ex) {}
  ~Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  Error Init();
  bool Usable() const override {
    return !closed_ && !goaway_ && session_ &&
           nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) > streams_.size();
  }
  size_t ActiveStreams() const override { return streams_.size(); }
  Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req, const URL& url, Deadline deadline) override;
  void Close() override { Fail(Error::New("http2: client connection closed")); }

  // Reading the body of a stream.
  Task<Result<size_t>> ReadBody(const std::shared_ptr<H2Stream>& st, std::span<char> buf,
                                async::CancelSignal* cancel);
  void CloseBody(const std::shared_ptr<H2Stream>& st);

 private:
  static nghttp2_session_callbacks* Callbacks();
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static ssize_t ReadRequestBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source*, void* self);

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void Fail(Error err);
  // Sends what the session has queued, from one writer coroutine.
  void Kick();
  Task<void> WriteLoop();
  Task<void> ReadLoop();
  Task<void> PumpBody(std::shared_ptr<H2Stream> st);

  std::unique_ptr<net::Conn> conn_;
  Executor ex_;
  H2ClientOptions opts_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  bool closed_ = false;
  bool goaway_ = false;
  bool writing_ = false;
  bool write_again_ = false;
  Waiter write_waiter_;
  Error failed_;
};

nghttp2_session_callbacks* Session::Callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, OnStreamClose);
    return c;
  }();
  return cbs;
}

Error Session::Init() {
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window opens as the caller reads the body: back-pressure.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&session_, Callbacks(), this, opt);
  nghttp2_option_del(opt);
  if (rv != 0) return Errorf("http2: new session: {}", nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opts_.max_response_header_bytes)},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv != 0) return Errorf("http2: settings: {}", nghttp2_strerror(rv));
  asio::co_spawn(ex_, ReadLoop(), asio::detached);
  Kick();
  return {};
}

void Session::Fail(Error err) {
  if (closed_) return;
  closed_ = true;
  failed_ = err;
  for (auto& [id, st] : streams_) {
    if (!st->closed) {
      st->closed = true;
      st->err = err;
    }
    st->waiter->Notify();
    st->pump->Notify();
  }
  streams_.clear();
  conn_->Close();
  write_waiter_.Notify();
}

void Session::Kick() {
  if (closed_) return;
  if (writing_) {
    write_again_ = true;
    return;
  }
  writing_ = true;
  asio::co_spawn(ex_, WriteLoop(), asio::detached);
}

Task<void> Session::WriteLoop() {
  auto self = shared_from_this();
  for (;;) {
    write_again_ = false;
    std::string batch;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        writing_ = false;
        Fail(Errorf("http2: send: {}", nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (batch.size() >= 64 << 10) break;
    }
    if (batch.empty() && !write_again_) break;
    if (!batch.empty()) {
      if (Error err = co_await conn_->Write(batch)) {
        writing_ = false;
        Fail(Wrapf(err, "http2: write: {}", err));
        co_return;
      }
    }
    if (closed_) break;
  }
  writing_ = false;
  if (!closed_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    Fail(Error::New("http2: connection finished"));
  }
}

Task<void> Session::ReadLoop() {
  auto self = shared_from_this();
  std::string buf(BufferSize(opts_.read_buffer_size), '\0');
  while (!closed_) {
    // An idle session closes after the idle timeout.
    const bool idle = streams_.empty() && opts_.idle_timeout.count() > 0;
    conn_->SetReadDeadline(idle ? std::chrono::steady_clock::now() + opts_.idle_timeout : Deadline{});
    auto n = co_await conn_->ReadSome(std::span<char>(buf));
    if (closed_) break;
    // The idle deadline may have been set before a request came.
    if (!n && n.error().Is(kTimeout) && !streams_.empty()) continue;
    if (!n) {
      Fail(n.error().Is(kEOF) ? Error::New("http2: server closed the connection") : n.error());
      break;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
    if (rv < 0) {
      Fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    Kick();
  }
}

int Session::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p) {
  auto* self = static_cast<Session*>(p);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = self->Find(f->hd.stream_id);
  if (!st) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > self->opts_.max_response_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (st->head_done) {
    if (!n.starts_with(":")) st->trailer->Add(std::string(n), std::string(v));
    return 0;
  }
  if (n == ":status") {
    int code = 0;
    std::from_chars(v.data(), v.data() + v.size(), code);
    st->status = code;
  } else if (!n.starts_with(":")) {
    st->header.Add(std::string(n), std::string(v));
  }
  return 0;
}

int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
  auto* self = static_cast<Session*>(p);
  if (f->hd.type == NGHTTP2_GOAWAY) {
    self->goaway_ = true;
    return 0;
  }
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = self->Find(f->hd.stream_id);
  if (!st || st->head_done || st->refused) return 0;
  if (st->status >= 100 && st->status < 200) {
    if (++st->interim > kMaxInterimResponses) {
      st->refused = Errorf("http2: more than {} interim (1xx) responses", kMaxInterimResponses);
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    if (st->status != 100 && st->on_informational) st->on_informational(st->status, st->header);
    st->status = 0;
    st->header = Header();
    return 0;
  }
  st->head_done = true;
  st->waiter->Notify();
  return 0;
}

int Session::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
  auto* self = static_cast<Session*>(p);
  H2Stream* st = self->Find(id);
  if (!st) return 0;
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->waiter->Notify();
  return 0;
}

int Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* p) {
  auto* self = static_cast<Session*>(p);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> st = it->second;
  self->streams_.erase(it);
  st->closed = true;
  if (code != NGHTTP2_NO_ERROR) st->err = H2Error("stream reset", code);
  st->waiter->Notify();
  st->pump->Notify();
  return 0;
}

ssize_t Session::ReadRequestBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source*, void* p) {
  auto* self = static_cast<Session*>(p);
  H2Stream* st = self->Find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const size_t have = st->out.size() - st->out_pos;
  const size_t n = std::min(have, length);
  std::memcpy(buf, st->out.data() + st->out_pos, n);
  st->out_pos += n;
  if (st->out_pos == st->out.size()) {
    st->out.clear();
    st->out_pos = 0;
  }
  st->pump->Notify();
  if (n == 0 && !st->out_eof) return NGHTTP2_ERR_DEFERRED;
  if (st->out_eof && st->out.size() == st->out_pos) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

Task<void> Session::PumpBody(std::shared_ptr<H2Stream> st) {
  auto self = shared_from_this();
  std::string chunk(BufferSize(opts_.write_buffer_size), '\0');
  while (!st->closed && !st->out_eof) {
    if (st->out.size() - st->out_pos >= kBodyAhead) {
      co_await st->pump->Wait(Deadline{});
      continue;
    }
    auto n = co_await st->body_source->Read(std::span<char>(chunk));
    if (st->closed || closed_) co_return;
    if (!n) {
      if (n.error().Is(kEOF)) {
        st->out_eof = true;
      } else {
        st->err = Wrapf(n.error(), "reading request body: {}", n.error());
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        Kick();
        co_return;
      }
    } else {
      st->out.append(chunk.data(), *n);
    }
    nghttp2_session_resume_data(session_, st->id);
    Kick();
  }
}

Task<Result<ClientResponse>> Session::RoundTrip(const ClientRequest& req, const URL& url, Deadline deadline) {
  auto self = shared_from_this();
  if (closed_) co_return ::orvak::Fail(failed_ ? failed_ : Error::New("http2: client connection closed"));
  auto fields = internal::MultiplexedRequestFields(req, url);
  const int64_t length = req.body_source ? req.content_length : static_cast<int64_t>(req.body.size());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  auto st = std::make_shared<H2Stream>();
  st->waiter = std::make_unique<Waiter>(ex_);
  st->pump = std::make_unique<Waiter>(ex_);
  st->on_informational = req.on_informational;
  const bool has_body = req.body_source ? length != 0 : !req.body.empty();
  nghttp2_data_provider provider{};
  provider.read_callback = ReadRequestBody;
  if (has_body) {
    if (req.body_source) {
      st->body_source = req.body_source;
      st->out_eof = false;
    } else {
      st->out = req.body;
    }
  }
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id < 0) co_return ::orvak::Fail(Errorf("http2: submit request: {}", nghttp2_strerror(id)));
  st->id = id;
  if (streams_.empty()) conn_->SetReadDeadline(Deadline{});
  streams_[id] = st;
  if (st->body_source) asio::co_spawn(ex_, PumpBody(st), asio::detached);
  Kick();

  Deadline head_deadline = deadline;
  if (opts_.response_header_timeout.count() > 0) {
    const Deadline d = std::chrono::steady_clock::now() + opts_.response_header_timeout;
    if (!DeadlineSet(head_deadline) || d < head_deadline) head_deadline = d;
  }
  while (!st->head_done && !st->closed) {
    const bool woke = co_await st->waiter->Wait(head_deadline);
    // A terminal cancellation of the caller: the stream goes, the session stays.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      if (!st->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      Kick();
      co_return ::orvak::Fail(Error::New("request canceled"));
    }
    if (!woke) {
      if (!st->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      Kick();
      co_return ::orvak::Fail(Error::Wrap(Error::Of(kTimeout), "timeout awaiting response headers"));
    }
  }
  if (!st->head_done) {
    if (st->refused) co_return ::orvak::Fail(st->refused);
    co_return ::orvak::Fail(st->err ? st->err : Error::New("http2: stream closed before the response"));
  }
  ClientResponse resp;
  resp.status_code = st->status;
  resp.status = fmt::format("{} {}", st->status, StatusText(st->status));
  resp.proto = "HTTP/2.0";
  resp.header = st->header;
  if (std::string_view cl = resp.header.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size()) resp.content_length = v;
  }
  resp.trailer = st->trailer;
  struct body final : Body {
    std::shared_ptr<Session> s;
    std::shared_ptr<H2Stream> st;
    async::CancelSignal* cancel = nullptr;
    Task<Result<size_t>> Read(std::span<char> buf) override { return s->ReadBody(st, buf, cancel); }
    Error Close() override {
      s->CloseBody(st);
      return {};
    }
  };
  auto b = std::make_shared<body>();
  b->s = self;
  b->st = st;
  b->cancel = req.cancel;
  resp.body = std::move(b);
  co_return resp;
}

Task<Result<size_t>> Session::ReadBody(const std::shared_ptr<H2Stream>& st, std::span<char> buf,
                                       async::CancelSignal* cancel) {
  auto self = shared_from_this();
  // Cancelled, the stream is reset and the read fails.
  struct waker final : async::CancelSignal::Listener {
    H2Stream* st = nullptr;
    bool fired = false;
    void Cancelled() override {
      fired = true;
      st->waiter->Notify();
    }
  } on_cancel;
  on_cancel.st = st.get();
  while (st->in_pos == st->in.size()) {
    if (on_cancel.fired || (cancel && cancel->Fired())) {
      CloseBody(st);
      co_return ::orvak::Fail(Error::New("reading response body: request canceled"));
    }
    if (st->closed) {
      if (st->err) co_return ::orvak::Fail(st->err);
      co_return ::orvak::Fail(Error::Of(kEOF));
    }
    if (cancel) cancel->Listen(on_cancel);
    co_await st->waiter->Wait(Deadline{});
    on_cancel.Unlisten();
  }
  const size_t n = std::min(buf.size(), st->in.size() - st->in_pos);
  std::memcpy(buf.data(), st->in.data() + st->in_pos, n);
  st->in_pos += n;
  if (st->in_pos == st->in.size()) {
    st->in.clear();
    st->in_pos = 0;
  }
  if (!closed_ && !st->closed) {
    nghttp2_session_consume(session_, st->id, n);
    Kick();
  } else if (!closed_) {
    nghttp2_session_consume_connection(session_, n);
    Kick();
  }
  co_return n;
}

void Session::CloseBody(const std::shared_ptr<H2Stream>& st) {
  if (st->closed || closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  Kick();
}

}  // namespace

Result<std::shared_ptr<H2ClientSession>> StartH2ClientSession(Executor ex, std::unique_ptr<net::Conn> conn,
                                                                const H2ClientOptions& opts) {
  auto s = std::make_shared<Session>(std::move(conn), ex, opts);
  if (Error err = s->Init()) return Fail(err);
  return std::shared_ptr<H2ClientSession>(std::move(s));
}

}  // namespace orvak::http::internal
