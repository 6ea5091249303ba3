// The HTTP/3 engine: one ngtcp2 connection with its GnuTLS session and its
// nghttp3 session per QUIC connection, all on the thread of the endpoint
// that routes its datagrams. Each request's handler is a coroutine on that
// thread. Request bodies give flow-control credit back only as handlers
// read them; responses pass through a bounded buffer per stream, which
// nghttp3 holds on to until the peer acknowledges it.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <nghttp3/nghttp3.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/http/content_type.h"
#include "platform/http/extended_connect.h"
#include "platform/http/http3_server.h"
#include "platform/http/h3_internal.h"
#include "platform/http/server_internal.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/net/tls_conn.h"
#include "platform/quic/packet_io.h"

namespace orvak::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::kMaxPacket;
using quic::NowNanos;

namespace {

// Response bytes a stream buffers before a Write waits, and what the
// streams of one connection buffer together (until the client acknowledges
// them): a client that opens many streams and no window holds this much.
constexpr size_t kStreamBuffer = 64 << 10;
// Sixteen streams with full buffers reach this: 16 times 64 KiB is 1 MiB. From then on Room gives
// 0 to every stream of the connection, until bytes are acknowledged or dropped.
constexpr size_t kConnBuffer = 1 << 20;
constexpr uint64_t kStreamWindow = 256 << 10;
// Four request bodies left unread at their full initial stream window use this up, as 4 times 256
// KiB is 1 MiB. ServeStream therefore has to hand back what a handler left unread.
constexpr uint64_t kConnWindow = 1 << 20;
// Given both to the QUIC transport parameters and to nghttp3, which have to agree on how many
// request streams the client may open. The limit slides: one more is granted as a stream closes.
constexpr uint64_t kMaxStreams = 100;
constexpr size_t kSniffLength = 512;
// How long a QUIC handshake may take before the connection is given up.
constexpr auto kDefaultHandshakeTimeout = 10s;
// Body bytes held before the head goes out: a response that ends within
// them gets its Content-Length.
constexpr size_t kPrecommitBody = 4096;

// The TLS 1.3 suites GnuTLS negotiates for QUIC, by their IANA numbers.
struct SuiteName {
  uint16_t id;
  const char* name;
};
// In TLS 1.3 each of these ciphers is paired with one hash, so the cipher alone identifies the
// suite. A cipher not listed gives id 0 and an empty name, not an error.
SuiteName SuiteOf(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM: return {0x1301, "TLS_AES_128_GCM_SHA256"};
    case GNUTLS_CIPHER_AES_256_GCM: return {0x1302, "TLS_AES_256_GCM_SHA384"};
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return {0x1303, "TLS_CHACHA20_POLY1305_SHA256"};
    case GNUTLS_CIPHER_AES_128_CCM: return {0x1304, "TLS_AES_128_CCM_SHA256"};
    default: return {0, ""};
  }
}

// What TLS early data may be replayed against: tickets seen within the
// anti-replay window, shared by every session of the process.
struct AntiReplay {
  AntiReplay() {
    gnutls_anti_replay_init(&ar);
    // GnuTLS hands this pointer back to the callback below, so the object must stay at one address
    // for as long as sessions use it.
    gnutls_anti_replay_set_ptr(ar, this);
    gnutls_anti_replay_set_add_function(ar, [](void* p, time_t exp, const gnutls_datum_t* key,
                                               const gnutls_datum_t*) -> int {
      auto* self = static_cast<AntiReplay*>(p);
      // Sessions on different endpoint threads share the map, hence the lock around both the
      // cleanup and the insertion.
      std::lock_guard lock(self->mu);
      const time_t now = ::time(nullptr);
      // Expired entries go first, which bounds the map and lets a key whose entry has run out
      // count as fresh. An entry that expires at 100 still blocks a repeat at 100 and is gone at
      // 101.
      std::erase_if(self->seen, [now](const auto& e) { return e.second < now; });
      auto [it, fresh] = self->seen.emplace(std::string(reinterpret_cast<char*>(key->data), key->size), exp);
      // The insertion itself is the test: emplace leaves an existing entry alone and reports it,
      // and the error tells GnuTLS that this early data was seen before.
      return fresh ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
    });
  }
  gnutls_anti_replay_t ar = nullptr;
  std::mutex mu;
  std::map<std::string, time_t> seen;
};

AntiReplay& SharedAntiReplay() {
  // Allocated once and not deleted, so a session still alive during static destruction does not
  // lose it. The language makes the first initialization thread-safe.
  static auto* ar = new AntiReplay();
  return *ar;
}

// HTTP/3 forbids fields that describe one hop's connection, so heads, informational responses and
// trailers all pass their names through this check and leave the matches out. The comparison
// ignores case.
bool Connectionspecific(std::string_view name) {
  for (std::string_view n : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
    if (EqualFold(name, n)) return true;
  }
  return false;
}

// What a connection holds beyond its response buffers (QUIC and TLS state),
// roughly: given back to the allocator's count when it ends.
constexpr size_t kConnFootprint = 32 << 10;

// The result only points at the name and the value. Without a no-copy flag nghttp3 copies both
// when the fields are submitted, so the strings have to live until that call returns and no
// longer. The const_cast serves the C signature.
nghttp3_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP3_NV_FLAG_NONE};
}

}  // namespace

// Shared by the server object, its connections and the listeners' accept callbacks, whichever
// lives longest. `mu` guards the counters, the flag, the ports, `alt_svc` and the closers, since
// connections may run on different endpoint threads; `opts` is filled in the server's constructor
// and read without the lock.
struct Http3State {
  Http3Options opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  size_t conns = 0;
  // Atomic because endpoint threads change it and BufferedResponseBytes reads it, both without
  // taking `mu`.
  std::atomic<size_t> buffered{0};  // response bytes across the connections
  bool shutting_down = false;
  std::vector<uint16_t> ports;
  // AltSvcValue(ports), made as a port is added: every response over TCP
  // carries it.
  std::string alt_svc;
  // Per connection: tells it, on its own thread, to finish (or, forced, to
  // close at once).
  std::map<uint64_t, std::function<void(bool force)>> closers;
  // Starts at 1 because an `id_` of 0 means that a connection has not registered a closer, which
  // the destructor checks.
  uint64_t next_id = 1;

  void Log(std::string_view line) const {
    if (opts.error_log) opts.error_log(line);
  }
};

namespace {

class Http3Conn;

// Wakes one waiting coroutine; a wake-up before the wait is kept.
class Waiter {
 public:
  explicit Waiter(asio::io_context& ioc) : timer_(ioc) {}
  void Notify() {
    // The flag is what counts as the wake-up; cancelling the timer only gets a suspended Wait to
    // resume. With nobody waiting the cancel does nothing and the flag makes the next Wait return
    // at once.
    notified_ = true;
    timer_.cancel();
  }
  // False when `deadline` (none when zero) passed without a wake-up.
  Task<bool> Wait(Deadline deadline = {}) {
    // Several Notify calls before a Wait collapse into one wake-up, and that one may be about
    // something already handled. Callers therefore check their condition again in a loop.
    if (!notified_) {
      timer_.expires_at(deadline == Deadline{} ? asio::steady_timer::time_point::max() : deadline);
      boost::system::error_code ec;
      // A cancelled timer completes with an error. Redirecting it into `ec` keeps it from being
      // thrown, and `ec` is ignored because `notified_` tells a wake-up from a timeout, even when
      // both happen close together.
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    const bool woke = notified_;
    notified_ = false;
    co_return woke;
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// Its send queue carries the response body.
struct H3Stream : internal::H3SendQueue {
  H3Stream(Http3Conn* c, int64_t i, asio::io_context& ioc) : conn(c), id(i), reader(ioc), writer(ioc) {}

  // A raw pointer: ServeStream's `self` argument keeps the connection alive while the handler uses
  // the stream.
  Http3Conn* conn;
  int64_t id;
  // Since when the client has taken nothing of the buffered response (set
  // while bytes are buffered).
  std::chrono::steady_clock::time_point out_since{};
  bool wants_room = false;  // a Write waits for the connection's budget
  Request req;
  std::string authority, path, scheme;
  size_t header_bytes = 0;
  // The status to answer with instead of running the handler, or 0. Set for oversized headers, for
  // unsafe methods in early data and for a request target that does not parse.
  int refuse = 0;
  bool early = false;  // arrived as TLS early data

  // The request body: received bytes the handler has not read.
  std::string in;
  // Bytes of `in` before this index have been read. The buffer is emptied only once the index
  // reaches its end, so `in_pos` never passes `in.size()`.
  size_t in_pos = 0;
  // The client ended its side of the stream, either with the headers or after the body. Read
  // reports end of file only after `in` is used up.
  bool in_done = false;
  // Nobody will read the body any more; bytes that still arrive get their window back at once
  // instead of being stored.
  bool body_closed = false;
  Error body_error;
  Waiter reader;

  // The response.
  Header resp_header;
  int status = 0;
  // The head was submitted to nghttp3 and can no longer change. Later changes to `resp_header`
  // matter only for trailers.
  bool committed = false;
  bool is_head = false;
  // No more body will be appended. It has to be set before Commit for the response to get a
  // computed Content-Length, and it lets ReadData signal the end.
  bool out_done = false;
  bool aborted = false;
  // Declared by the Trailer field at the head, or a "Trailer:" prefix.
  std::vector<std::string> trailer_names;
  bool prefixed_trailers = false;
  Waiter writer;

  // Decides who removes the stream from `streams_`. When the stream closes first, ServeStream
  // erases it at its end; when ServeStream ends first, the stream_close callback does.
  bool handler_running = false;
  bool closed = false;
  // Fired when the stream closes (a reset, the connection's end) while the
  // handler runs.
  async::CancelSignal gone;
};

class Http3Body final : public Body {
 public:
  explicit Http3Body(std::shared_ptr<H3Stream> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<char> buf) override;
  Error Close() override;

 private:
  std::shared_ptr<H3Stream> s_;
};

class Http3Writer final : public ResponseWriter {
 public:
  explicit Http3Writer(std::shared_ptr<H3Stream> s) : s_(std::move(s)) {}
  // The same object before and after the head is sent: SubmitTrailers reads the trailer values
  // from it when the body ends.
  http::Header& Header() override { return s_->resp_header; }
  void WriteHeader(int status) override;
  Task<Error> Write(std::string_view data) override;
  Task<Error> Flush() override;
  Error EnableFullDuplex() override { return {}; }
  Error Abort() override;

 private:
  std::shared_ptr<H3Stream> s_;
};

class Http3Conn final : public quic::Conn, public std::enable_shared_from_this<Http3Conn> {
 public:
  Http3Conn(std::shared_ptr<Http3State> st, std::shared_ptr<quic::Endpoint> ep)
      : st_(std::move(st)), ep_(std::move(ep)), timer_(ep_->Context()) {
    // Counted from construction, so a connection whose Init fails is counted too and its
    // destructor takes it off again.
    std::lock_guard lock(st_->mu);
    st_->conns++;
  }
  ~Http3Conn() override {
    // The peak is reported, not the current amount, because the response buffers have usually been
    // let go of before this point.
    internal::NoteFreedMemory(held_peak_ + kConnFootprint);
    if (h3_) nghttp3_conn_del(h3_);
    // ngtcp2 holds `session_` as its TLS handle, so the connection is freed before the session.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    // Takes `mu`, which is not recursive, so the last reference to a connection must not be
    // released by code that holds it. The closers hold weak pointers, and erasing one here cannot
    // destroy another connection.
    std::lock_guard lock(st_->mu);
    if (id_) st_->closers.erase(id_);
    st_->conns--;
    // Http3Server::Shutdown waits on this for `conns` to reach zero.
    st_->cv.notify_all();
  }

  Error Init(const quic::Initial& in);
  void OnDatagram(const quic::Addr& local, const quic::Addr& remote, std::span<const uint8_t> data) override;
  // Ends the connection at once, without sending CONNECTION_CLOSE.
  void Terminate() override { Drop(); }

  // Writer and body operations.
  void WriteHeader(H3Stream& s, int code);
  Task<Error> WriteBody(std::shared_ptr<H3Stream> s, std::string_view data);
  void FinishResponse(H3Stream& s);
  // Submits the response head, with the body reader unless it has none.
  void Commit(H3Stream& s);
  void ResetStream(H3Stream& s, uint64_t code);
  // Gives the client the window of `n` request body bytes back: the
  // connection's always (a closed stream's unread bytes held it too), the
  // stream's while it is open.
  void Consumed(H3Stream& s, size_t n) {
    // Without this credit the client stops sending once its window is used up, so each byte taken
    // out of `in` must pass through here exactly once. For a read of 1000 bytes on an open stream,
    // both limits move up by 1000.
    if (!conn_) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    Kick();
  }
  // Drops what nobody will read of the request body, with its window.
  void ReleaseBody(H3Stream& s);
  // The response is complete while the request body still comes: the
  // client is told to stop sending it.
  void StopReading(H3Stream& s);
  void FlushHead(H3Stream& s) {
    if (!s.committed && !s.closed && h3_ && !dropped_) {
      Commit(s);
      Kick();
    }
  }
  void Kick();

 private:
  static const ngtcp2_callbacks* Callbacks();
  static const nghttp3_callbacks* H3Callbacks();
  // How ngtcp2's TLS helpers get from the GnuTLS session to the connection: the session's pointer
  // is `ref_`, and `ref_` leads here.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Http3Conn*>(ref->user_data)->conn_; }
  static int ClientHelloHook(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                             const gnutls_datum_t* msg);

  Error SetupTls();
  int RefuseHandshake(const Error& err);
  Error SetupHttp3();
  void WritePackets();
  void ArmTimer();
  void OnTimer();
  // Ends the connection with CONNECTION_CLOSE carrying `ccerr`.
  void CloseWith(const ngtcp2_connection_close_error& ccerr);
  void Drop();
  void Shutdown(bool force);
  std::shared_ptr<const tls::ConnectionState> TlsState();

  // The response buffers' budget.
  size_t Room(const H3Stream& s) const;
  void Append(H3Stream& s, std::string_view data);
  // The client acknowledged `len` more bytes of the stream.
  void Acked(H3Stream& s, uint64_t len);
  // Lets go of what a closed stream still buffered.
  void DropOutput(H3Stream& s);
  void WakeRoomWaiters();
  // Waits for room or the stream's end; an error when the client took
  // nothing for the write timeout, and the stream was reset.
  Task<Error> AwaitProgress(std::shared_ptr<H3Stream> s, bool for_room);
  std::chrono::nanoseconds Stall() const;

  std::shared_ptr<H3Stream> Stream(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void StartRequest(std::shared_ptr<H3Stream> s);
  Task<void> ServeStream(std::shared_ptr<Http3Conn> self, std::shared_ptr<H3Stream> s);

  std::shared_ptr<Http3State> st_;
  std::shared_ptr<quic::Endpoint> ep_;
  asio::steady_timer timer_;
  uint64_t id_ = 0;
  ngtcp2_crypto_conn_ref ref_{GetConn, this};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  quic::Addr local_, remote_;
  std::vector<std::vector<uint8_t>> cids_;  // routed to this connection
  std::unordered_map<int64_t, std::shared_ptr<H3Stream>> streams_;
  std::shared_ptr<const tls::ConnectionState> tls_state_;
  std::shared_ptr<const quic::TlsConfig> tls_;
  Error tls_error_;
  bool dropped_ = false;
  // Set when either side has closed. Nothing but repeats of the close packet is sent from then on,
  // and the timer's next expiry drops the connection.
  bool closing_ = false;
  bool going_away_ = false;
  // Guards against re-entry: writing packets runs callbacks into this object.
  bool writing_ = false;
  // A WritePackets call is already queued, so further Kick calls join it.
  bool kick_posted_ = false;
  std::vector<uint8_t> close_packet_;
  size_t buffered_ = 0;  // response bytes across the streams
  // The highest value `buffered_` has reached. Append raises it and nothing lowers it.
  size_t held_peak_ = 0;
  size_t room_waiters_ = 0;
};

// A failure may leave the connection half built; the destructor frees whatever exists. The
// endpoint gets its references only in the last steps, so a connection that fails earlier is not
// left in its routing.
Error Http3Conn::Init(const quic::Initial& in) {
  local_ = in.local;
  remote_ = in.remote;
  tls_ = ep_->Tls();
  if (!tls_ || !tls_->configure) return Errorf("no TLS configuration");

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNanos();
  settings.max_tx_udp_payload_size = kMaxPacket;
  // The initial windows are only a start: with these two set, ngtcp2 tunes the window sizes
  // itself, up to 16 MiB for the connection and 6 MiB for a stream.
  settings.max_window = 16 << 20;
  settings.max_stream_window = 6 << 20;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // A handshake the client abandons lets go of what it holds by then.
  const auto handshake = st_->opts.handshake_timeout.count() > 0 ? st_->opts.handshake_timeout
                                                                 : std::chrono::nanoseconds(kDefaultHandshakeTimeout);
  settings.handshake_timeout = static_cast<ngtcp2_duration>(handshake.count());
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kMaxStreams;
  // An HTTP/3 client opens three unidirectional streams: its control stream and the QPACK encoder
  // and decoder streams.
  params.initial_max_streams_uni = 3;
  const auto idle = st_->opts.idle_timeout.count() > 0 ? st_->opts.idle_timeout : std::chrono::nanoseconds(30s);
  params.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count());
  params.active_connection_id_limit = 7;
  // After a Retry the client checks that the server names both the ID of its very first packet and
  // the ID the Retry chose, so both go into the transport parameters. Without a Retry the first
  // packet's own ID is the original one.
  if (!in.odcid.empty()) {
    ngtcp2_cid_init(&params.original_dcid, in.odcid.data(), in.odcid.size());
    ngtcp2_cid_init(&params.retry_scid, in.retry_scid.data(), in.retry_scid.size());
    params.retry_scid_present = 1;
  } else {
    ngtcp2_cid_init(&params.original_dcid, in.dcid.data(), in.dcid.size());
  }
  uint8_t scid_bytes[quic::kCidLength];
  RAND_bytes(scid_bytes, sizeof(scid_bytes));
  ngtcp2_cid scid, dcid;
  ngtcp2_cid_init(&scid, scid_bytes, sizeof(scid_bytes));
  // Source and destination swap roles: the ID the client calls its source is the one this side
  // puts in the packets it sends.
  ngtcp2_cid_init(&dcid, in.scid.data(), in.scid.size());
  const auto secret = ep_->Secret();
  // The token is derived from the endpoint's secret and the connection ID, so it can be computed
  // again from the ID without keeping it per connection.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                   &scid) != 0) {
    return Errorf("stateless reset token");
  }
  params.stateless_reset_token_present = 1;

  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len}, {const_cast<sockaddr*>(remote_.sa()), remote_.len},
                   nullptr};
  if (int rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, in.version, Callbacks(), &settings, &params,
                                      nullptr, this);
      rv != 0) {
    return Errorf("ngtcp2_conn_server_new: {}", ngtcp2_strerror(rv));
  }
  if (Error err = SetupTls()) return err;
  // From here on ngtcp2 drives the handshake through `session_`, which therefore has to be fully
  // set up first.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);

  auto self = shared_from_this();
  {
    std::lock_guard lock(st_->mu);
    id_ = st_->next_id++;
    // Called from the thread that shuts the server down, so it only posts to the endpoint's own
    // thread. Both pointers are weak: a registered closer keeps neither the connection nor the
    // endpoint alive, and one that outlives them does nothing.
    st_->closers[id_] = [w = weak_from_this(), we = std::weak_ptr<quic::Endpoint>(ep_)](bool force) {
      auto ep = we.lock();
      if (!ep) return;
      asio::post(ep->Context(), [w, force] {
        if (auto c = w.lock()) c->Shutdown(force);
      });
    };
  }
  cids_.emplace_back(scid_bytes, scid_bytes + sizeof(scid_bytes));
  // The endpoint routes datagrams by connection ID and holds a reference for each ID. Entries go
  // into `cids_` as well, because Drop uses that list to take the connection out of the routing.
  ep_->Associate(cids_.back(), self);
  // The client's first packets still carry the ID it chose.
  cids_.push_back(in.dcid);
  ep_->Associate(cids_.back(), self);
  return {};
}

Error Http3Conn::SetupTls() {
  // QUIC marks the end of early data by its own packet types, so the TLS EndOfEarlyData message
  // has to be left out.
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA;
  if (ep_->Allow0RTT()) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (int rv = gnutls_init(&session_, flags); rv != 0) return Errorf("gnutls_init: {}", gnutls_strerror(rv));
  if (Error err = quic::SetTlsPriorities(session_)) return err;
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return Errorf("configuring the QUIC TLS session");
  // ngtcp2's GnuTLS helpers expect this pointer to be an ngtcp2_crypto_conn_ref. Storing anything
  // else here would break them as well as ClientHelloHook.
  gnutls_session_set_ptr(session_, &ref_);
  // Session tickets, when the policy has them, come with its own key from
  // `configure`.
  AntiReplay& ar = SharedAntiReplay();
  if (ep_->Allow0RTT()) {
    gnutls_anti_replay_enable(session_, ar.ar);
    // QUIC limits early data by its own flow control; in TLS this maximum is the one value it
    // allows a server to announce.
    gnutls_record_set_max_early_data_size(session_, 0xffffffffu);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // Mandatory makes the handshake fail when the client does not offer "h3", so TlsState can report
  // that protocol without asking.
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // Run before GnuTLS processes the ClientHello, so `configure` can still choose the session's
  // settings from what the client sent.
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, ClientHelloHook);
  return {};
}

int Http3Conn::ClientHelloHook(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                               const gnutls_datum_t* msg) {
  if (!incoming) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<Http3Conn*>(ref->user_data);
  // A second ClientHello (after HelloRetryRequest) keeps the first choice.
  if (self->tls_state_ || self->tls_error_) return self->tls_error_ ? self->RefuseHandshake(self->tls_error_) : 0;
  // The message with its handshake header, as a TLS record: the form the
  // ClientHello parser reads.
  std::vector<uint8_t> rec(9 + msg->size);
  const size_t hs_len = msg->size + 4;
  rec[0] = 0x16;
  rec[1] = 0x03;
  rec[2] = 0x01;
  rec[3] = static_cast<uint8_t>(hs_len >> 8);
  rec[4] = static_cast<uint8_t>(hs_len);
  rec[5] = 0x01;
  rec[6] = static_cast<uint8_t>(msg->size >> 16);
  rec[7] = static_cast<uint8_t>(msg->size >> 8);
  rec[8] = static_cast<uint8_t>(msg->size);
  std::memcpy(rec.data() + 9, msg->data, msg->size);
  quic::TlsConfig::Hello hello{rec, self->local_.String(), self->remote_.String()};
  if (Error err = self->tls_->configure(session, hello)) {
    // Kept so that a repeated call of the hook refuses with the same error instead of asking the
    // policy again.
    self->tls_error_ = err;
    self->st_->Log(fmt::format("http3: TLS handshake with {}: {}", self->remote_.String(), err));
    return self->RefuseHandshake(err);
  }
  return 0;
}

// The client learns why from the alert: the QUIC stack closes with the one
// set here, and GnuTLS would pick the same for the error returned.
int Http3Conn::RefuseHandshake(const Error& err) {
  // The code goes back to GnuTLS and the alert to ngtcp2, so the two are always chosen as a pair.
  // An error that matches neither known alert ends as an internal error.
  int code = GNUTLS_E_INTERNAL_ERROR;
  uint8_t alert = GNUTLS_A_INTERNAL_ERROR;
  if (err.Is(quic::kAlertUnrecognizedName)) {
    code = GNUTLS_E_UNRECOGNIZED_NAME;
    alert = GNUTLS_A_UNRECOGNIZED_NAME;
  } else if (err.Is(quic::kAlertHandshakeFailure)) {
    code = GNUTLS_E_INSUFFICIENT_CREDENTIALS;
    alert = GNUTLS_A_HANDSHAKE_FAILURE;
  }
  if (conn_) ngtcp2_conn_set_tls_alert(conn_, alert);
  return code;
}

Error Http3Conn::SetupHttp3() {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  // Extended CONNECT: WebSockets over a stream.
  settings.enable_connect_protocol = 1;
  // Announced to the client as a limit. The recv_header callback counts the fields it gets against
  // the same number and answers a request that goes over it.
  settings.max_field_section_size =
      st_->opts.max_header_bytes > 0 ? static_cast<uint64_t>(st_->opts.max_header_bytes) : (1 << 20);
  if (int rv = nghttp3_conn_server_new(&h3_, H3Callbacks(), &settings, nullptr, this); rv != 0) {
    return Errorf("nghttp3_conn_server_new: {}", nghttp3_strerror(rv));
  }
  nghttp3_conn_set_max_client_streams_bidi(h3_, kMaxStreams);
  // The control and QPACK streams can be opened only once application keys exist, which is why
  // this runs from the recv_tx_key callback and not from Init.
  return internal::BindH3ControlStreams(conn_, h3_);
}

void Http3Conn::OnDatagram(const quic::Addr& local, const quic::Addr& remote, std::span<const uint8_t> data) {
  if (dropped_) return;
  if (closing_) {
    // In the closing period every packet gets the close again.
    if (!close_packet_.empty()) ep_->Send(local_, remote_, close_packet_, 0);
    return;
  }
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // Most of the work happens inside this call: the callbacks feed nghttp3, start requests, wake
  // readers and free acknowledged response bytes.
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), NowNanos());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      // The peer closed: wait out the draining period quietly.
      closing_ = true;
      ArmTimer();
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
      Drop();
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A TLS failure is reported with the alert RefuseHandshake or GnuTLS left behind; other
    // failures are mapped from ngtcp2's error code.
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                   0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    CloseWith(ccerr);
    return;
  }
  remote_ = remote;
  // Sends the acknowledgements and whatever the callbacks made ready, and rearms the timer, since
  // reading a packet can move the next expiry.
  WritePackets();
}

// Callers may be inside an ngtcp2 or nghttp3 callback, where packets must not be written, so the
// writing is posted to the loop. A burst of calls results in one pass, and the captured reference
// keeps the connection alive until it runs.
void Http3Conn::Kick() {
  if (kick_posted_ || dropped_) return;
  kick_posted_ = true;
  asio::post(ep_->Context(), [self = shared_from_this()] {
    // Cleared before writing, so a Kick made during WritePackets queues another pass instead of
    // being lost.
    self->kick_posted_ = false;
    if (!self->dropped_ && !self->closing_) self->WritePackets();
  });
}

void Http3Conn::WritePackets() {
  if (writing_ || dropped_ || closing_ || !conn_) return;
  writing_ = true;
  ngtcp2_connection_close_error ccerr;
  const bool ok = quic::WritePackets(
      conn_, h3_, [this](std::span<const uint8_t> data, size_t seg) { ep_->Send(local_, remote_, data, seg); }, &ccerr);
  writing_ = false;
  // A failed write ends the connection. CloseWith arms the timer itself for the closing period.
  if (!ok) {
    CloseWith(ccerr);
    return;
  }
  ArmTimer();
}

void Http3Conn::ArmTimer() {
  if (dropped_ || !conn_) return;
  uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // While closing, the connection stays routed for three probe timeouts, the period QUIC
  // prescribes, to answer or absorb late packets; then OnTimer drops it.
  if (closing_) expiry = NowNanos() + 3 * ngtcp2_conn_get_pto(conn_);
  const uint64_t now = NowNanos();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  // Setting a new expiry cancels the wait before it, whose handler then sees an error and returns,
  // so one timer is pending at most. An expiry already past gives a wait of zero.
  timer_.expires_after(wait);
  // A weak pointer, so a pending timer does not keep an otherwise finished connection alive.
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->OnTimer();
  });
}

void Http3Conn::OnTimer() {
  if (dropped_) return;
  if (closing_) {
    Drop();
    return;
  }
  // Also covers loss detection and the handshake timeout; a zero result means there may be packets
  // to send again, which WritePackets does.
  const int rv = ngtcp2_conn_handle_expiry(conn_, NowNanos());
  if (rv != 0) {
    // An idle close says nothing to the peer.
    Drop();
    return;
  }
  WritePackets();
}

void Http3Conn::CloseWith(const ngtcp2_connection_close_error& ccerr) {
  if (closing_ || dropped_) return;
  // Set before the close is written, so only the first reason for closing is sent.
  closing_ = true;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    close_packet_.resize(kMaxPacket);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                              close_packet_.size(), &ccerr, NowNanos());
    if (n > 0) {
      // Trimmed to the real length and kept: OnDatagram sends these bytes again for late packets.
      // When nothing could be written, the empty buffer makes it stay silent.
      close_packet_.resize(static_cast<size_t>(n));
      ep_->Send(local_, remote_, close_packet_, 0);
    } else {
      close_packet_.clear();
    }
  }
  ArmTimer();
}

void Http3Conn::Drop() {
  if (dropped_) return;
  // Set before the buffers go. ngtcp2 and nghttp3 may still point into them, and this flag stops
  // WritePackets from reading them.
  dropped_ = true;
  timer_.cancel();
  // For a connection whose handshake completed this is the second such call; the first came from
  // the handshake_completed callback.
  ep_->HandshakeEnded(this);
  for (auto& [id, s] : streams_) {
    s->closed = true;
    DropOutput(*s);
    s->body_error = Errorf("http3: connection closed");
    // Running handlers are told, not stopped: their reads and writes wake up and fail, and
    // ServeStream then finishes as usual and erases the stream.
    if (s->handler_running) s->gone.Fire();
    s->reader.Notify();
    s->writer.Notify();
  }
  auto self = shared_from_this();  // the endpoint may hold the last reference
  for (const auto& cid : cids_) ep_->Dissociate(cid);
  cids_.clear();
}

void Http3Conn::Shutdown(bool force) {
  if (force) {
    if (!dropped_ && !closing_ && conn_) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
      CloseWith(ccerr);
    }
    // Does not wait out the closing period, so the connection leaves the routing right after its
    // close packet.
    Drop();
    return;
  }
  // One notice: a later one would name the streams opened since, and
  // GOAWAY may only lower the limit.
  if (!going_away_ && h3_) nghttp3_conn_submit_shutdown_notice(h3_);
  going_away_ = true;
  // With nothing in flight, the connection ends now.
  bool busy = false;
  for (auto& [id, s] : streams_) busy = busy || !s->closed;
  if (!busy && !dropped_ && !closing_) {
    if (h3_) nghttp3_conn_shutdown(h3_);
    // The final GOAWAY has to go out before CloseWith, since WritePackets sends nothing once
    // `closing_` is set.
    WritePackets();
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    CloseWith(ccerr);
    return;
  }
  Kick();
}

std::shared_ptr<const tls::ConnectionState> Http3Conn::TlsState() {
  const bool complete = conn_ && ngtcp2_conn_get_handshake_completed(conn_);
  // The cached state is reused until the handshake has completed since it was made. A request in
  // early data gets one with `handshake_complete` false; requests after completion share a newer
  // one.
  if (tls_state_ && (tls_state_->handshake_complete || !complete)) return tls_state_;
  auto st = std::make_shared<tls::ConnectionState>();
  // QUIC runs on TLS 1.3, so the version is not asked for.
  st->version = 0x0304;
  st->version_name = "TLSv1.3";
  const SuiteName suite = SuiteOf(gnutls_cipher_get(session_));
  st->cipher_suite = suite.id;
  st->cipher_name = suite.name;
  char name[256];
  size_t len = sizeof(name);
  unsigned type = 0;
  if (gnutls_server_name_get(session_, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
    st->server_name.assign(name, len);
  }
  st->negotiated_protocol = "h3";
  st->did_resume = gnutls_session_is_resumed(session_) != 0;
  st->handshake_complete = complete;
  unsigned n = 0;
  if (const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n)) {
    for (unsigned i = 0; i < n; i++) st->peer_certificates.emplace_back(reinterpret_cast<char*>(certs[i].data), certs[i].size);
  }
  tls_state_ = st;
  return st;
}

// ---- requests ----

void Http3Conn::StartRequest(std::shared_ptr<H3Stream> s) {
  Request& r = s->req;
  r.proto = "HTTP/3.0";
  r.proto_major = 3;
  r.proto_minor = 0;
  r.remote_addr = remote_.String();
  r.local_addr = local_.String();
  r.tls = TlsState();
  // The state was taken just above, so this tells whether the handshake was still open when the
  // headers arrived.
  s->early = !r.tls->handshake_complete;
  // Early data can be replayed by whoever saw it: only methods that are safe
  // to repeat run before the handshake ends; the others get 425 and the
  // client sends them again once it is done.
  if (s->early && !s->refuse && r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS" &&
      r.method != "TRACE") {
    s->refuse = kStatusTooEarly;
  }
  r.host = std::move(s->authority);
  // A tunnel request is identified by its authority, others by their path. `r.host` must be filled
  // first, as the line above moves the authority into it.
  r.request_uri = IsTunnelConnect(r) ? r.host : std::move(s->path);
  // A refusal already set is kept: a request with oversized headers may lack its path, and should
  // still get the status for its headers.
  if (!s->refuse && ParseRequestTargetInto(r.method, r.request_uri, r.url)) s->refuse = kStatusBadRequest;
  // -1 stands for an unknown length. A Content-Length that is wholly digits replaces it: "120"
  // gives 120, while "12x" stops before the end and leaves the value as it was.
  r.content_length = s->in_done ? 0 : -1;
  if (std::string_view cl = r.header.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) r.content_length = v;
  }
  s->is_head = r.method == "HEAD";
  // The body holds a reference to the stream and the stream holds the request, a cycle that
  // ServeStream breaks at its end. A request that ended with its headers gets no body object.
  if (!s->in_done) r.body = std::make_shared<Http3Body>(s);
  r.client_gone = &s->gone;
  s->handler_running = true;
  // Started from the loop, not inside the QUIC stack's callback that got the
  // header: a handler that waits in place runs the loop, which may feed
  // this connection again.
  asio::post(ep_->Context(), [self = shared_from_this(), s] {
    asio::co_spawn(self->ep_->Context(), self->ServeStream(self, s), asio::detached);
  });
}

// `self` is not used in the body; as an argument it lives in the coroutine's frame and keeps the
// connection alive across each suspension.
Task<void> Http3Conn::ServeStream(std::shared_ptr<Http3Conn> self, std::shared_ptr<H3Stream> s) {
  Http3Writer w(s);
  const auto& o = st_->opts;
  Error err;
  if (s->refuse) {
    w.WriteHeader(s->refuse);
  } else {
    try {
      err = co_await o.handler->ServeHTTP(w, s->req);
    } catch (const std::exception& e) {
      st_->Log(fmt::format("http3: handler for {} threw: {}", remote_.String(), e.what()));
      // Kept in `err` and handled below, because a coroutine cannot co_await inside a catch block
      // and the error handler may need to.
      err = Errorf("handler exception: {}", e.what());
    }
  }
  // The client must not take a cut-off response for a complete one, so the stream is reset and
  // FinishResponse is skipped.
  if (s->aborted || err.Is(kAbortHandler)) {
    ResetStream(*s, NGHTTP3_H3_INTERNAL_ERROR);
  } else if (!s->closed) {
    // The error handler runs only when no status was chosen. Once a handler has set one, its
    // response is ended as it stands.
    if (err && s->status == 0) {
      try {
        if (o.error_handler) {
          co_await o.error_handler(w, s->req, err);
        } else {
          w.WriteHeader(kStatusInternalServerError);
        }
      } catch (const std::exception& e) {
        st_->Log(fmt::format("http3: error handler: {}", e.what()));
      }
    }
    FinishResponse(*s);
    StopReading(*s);
    // What the client has not taken yet holds the budget only as long as
    // the client takes some of it now and then.
    while (!s->closed && !dropped_ && s->Buffered() > 0) {
      // Each wake-up may cover only a part, so the loop checks again. On a stall AwaitProgress has
      // already reset the stream.
      Error stalled = co_await AwaitProgress(s, false);
      if (stalled) break;
    }
  }
  s->handler_running = false;
  // Unread, it would keep the connection's window: a few such requests
  // would leave no room for any request body on the connection.
  ReleaseBody(*s);
  // The body refers to its stream, which holds the request: let go of it,
  // or neither is ever freed.
  s->req.body.reset();
  // While the handler ran, the stream_close callback left the entry in place. If the stream is
  // still open here, that callback removes it later.
  if (s->closed) streams_.erase(s->id);
  if (going_away_) Shutdown(false);
}

void Http3Conn::WriteHeader(H3Stream& s, int code) {
  // The first final status wins and later calls are ignored. Nothing is sent here: Commit builds
  // the head later, when the fields are final.
  if (s.status != 0 || s.closed || !h3_) return;
  if (code >= 100 && code < 200 && code != 101) {
    // Informational: sent at once, may repeat.
    std::string status = std::to_string(code);
    std::vector<nghttp3_nv> nva{Nv(":status", status)};
    std::vector<std::pair<std::string, std::string>> keep;
    for (const auto& f : s.resp_header) {
      if (!ValidHeaderFieldName(f.name) || Connectionspecific(f.name)) continue;
      std::string lower = f.name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      keep.emplace_back(std::move(lower), f.value);
    }
    // A second loop, because `keep` may move its strings while it grows and the views in `nva`
    // would then point at old memory. Commit and SubmitTrailers build their lists the same way.
    for (const auto& [n, v] : keep) nva.push_back(Nv(n, v));
    nghttp3_conn_submit_info(h3_, s.id, nva.data(), nva.size());
    Kick();
    return;
  }
  s.status = code;
}

// Hands nghttp3 the buffered body: the chunks move to `inflight`, where they
// stay until acknowledged.
// The trailers a finished response declared, sent after its body.
void SubmitTrailers(nghttp3_conn* conn, H3Stream& s, uint32_t* pflags) {
  // Must run while nghttp3 asks for the last of the body. Fields count when their name was
  // declared in Trailer or carries the prefix: "Trailer:X-Sum" goes out as "x-sum", the lower case
  // that HTTP/3 requires.
  if (s.trailer_names.empty() && !s.prefixed_trailers) return;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : s.resp_header) {
    std::string_view name = f.name;
    bool send = false;
    if (name.size() > 8 && EqualFold(name.substr(0, 8), "Trailer:")) {
      name.remove_prefix(8);
      send = ValidHeaderFieldName(name) && !Connectionspecific(name);
    } else {
      send = std::find(s.trailer_names.begin(), s.trailer_names.end(), CanonicalHeaderKey(name)) != s.trailer_names.end();
    }
    if (!send) continue;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = f.value;
    for (char& c : value) {
      // Line breaks and NUL are not allowed in a field value, so they become spaces.
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    fields.emplace_back(std::move(lower), std::move(value));
  }
  // Declared trailers that never got a value: the body ends the stream.
  if (fields.empty()) return;
  std::vector<nghttp3_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(Nv(n, v));
  // Only when the trailers were accepted is the body's end kept from ending the stream; otherwise
  // nghttp3 would wait for trailers that never come.
  if (nghttp3_conn_submit_trailers(conn, s.id, nva.data(), nva.size()) == 0) *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
}

// Returns the number of pieces, not bytes. With nothing to give and the response unfinished it
// returns WOULDBLOCK, and nghttp3 does not ask again until nghttp3_conn_resume_stream; WriteBody
// and FinishResponse therefore resume the stream after adding to it. The last pieces and the end
// flag can go out in one call.
nghttp3_ssize ReadData(nghttp3_conn* conn, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                       void* sud) {
  auto* st = static_cast<H3Stream*>(sud);
  const size_t n = st->Fill(vec, veccnt);
  if (st->pending.empty()) {
    if (st->out_done) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      SubmitTrailers(conn, *st, pflags);
    } else if (n == 0) {
      return NGHTTP3_ERR_WOULDBLOCK;
    }
  }
  st->writer.Notify();
  return static_cast<nghttp3_ssize>(n);
}

void Http3Conn::Commit(H3Stream& s) {
  s.committed = true;
  std::string status = std::to_string(s.status);
  std::vector<std::pair<std::string, std::string>> fields;
  bool has_date = false, has_type = false, has_length = false;
  for (const auto& f : s.resp_header) {
    // Noted before the check on the next line, whose `continue` skips names it rejects.
    if (f.name.size() > 8 && EqualFold(std::string_view(f.name).substr(0, 8), "Trailer:")) s.prefixed_trailers = true;
    if (!ValidHeaderFieldName(f.name) || Connectionspecific(f.name)) continue;
    if (EqualFold(f.name, "Trailer")) {
      std::string_view v = f.value;
      while (!v.empty()) {
        const size_t comma = v.find(',');
        std::string_view part = v.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        // Stored in canonical form, the form SubmitTrailers looks names up in. "x-sum, , X-Time"
        // gives two names, as empty parts are skipped.
        if (!part.empty()) s.trailer_names.push_back(CanonicalHeaderKey(part));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (EqualFold(f.name, "Date")) has_date = true;
    if (EqualFold(f.name, "Content-Type")) has_type = true;
    if (EqualFold(f.name, "Content-Length")) has_length = true;
    std::string lower = f.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields.emplace_back(std::move(lower), f.value);
  }
  const bool bodiless = s.is_head || s.status == 204 || s.status == 304;
  // A response that ended within its first write gets its length.
  std::string length;
  // `out_done` is set here only when FinishResponse commits, so the buffer holds the whole body. A
  // handler that wrote just "hello" gets a length of 5, and one that wrote nothing gets 0.
  if (!has_length && s.out_done && !bodiless) length = std::to_string(s.pending_bytes);
  std::string sniffed;
  if (!has_type && !bodiless && s.pending_bytes > 0) {
    // Looks at the first chunk alone, so a short first Write decides the type even when more body
    // is buffered behind it.
    sniffed = std::string(DetectContentType(std::string_view(s.pending.front()).substr(0, kSniffLength)));
  }
  std::vector<nghttp3_nv> nva{Nv(":status", status)};
  for (const auto& [n, v] : fields) nva.push_back(Nv(n, v));
  if (!has_date) nva.push_back(Nv("date", internal::HttpDateNow()));
  if (!sniffed.empty()) nva.push_back(Nv("content-type", sniffed));
  if (!length.empty()) nva.push_back(Nv("content-length", length));
  if (bodiless) DropOutput(s);
  static const nghttp3_data_reader dr{ReadData};
  // Without a reader the head also ends the stream. A HEAD response flushed early is not finished
  // yet, so it keeps the reader, which later reports the end with no data.
  nghttp3_conn_submit_response(h3_, s.id, nva.data(), nva.size(), bodiless && s.out_done ? nullptr : &dr);
}

void Http3Conn::FinishResponse(H3Stream& s) {
  if (s.closed || !h3_) return;
  if (s.status == 0) s.status = kStatusOK;
  s.out_done = true;
  if (!s.committed) {
    Commit(s);
  } else {
    // ReadData may have returned WOULDBLOCK earlier; without this nghttp3 would not ask again and
    // the stream would stay open.
    nghttp3_conn_resume_stream(h3_, s.id);
  }
  Kick();
}

Task<Error> Http3Conn::WriteBody(std::shared_ptr<H3Stream> s, std::string_view data) {
  if (s->status == 0) WriteHeader(*s, kStatusOK);
  if (s->closed || dropped_ || !h3_) co_return Errorf("http3: stream closed");
  if (data.empty()) co_return Error();
  // These responses carry no body, so the data is dropped and the handler sees success.
  if (s->is_head || s->status == 204 || s->status == 304) co_return Error();
  // A write of 4000 bytes is held back here. Another of 200 would make 4200, over 4096, so it goes
  // on to the loop below, which sends the head. Held bytes do not ask Room first.
  if (!s->committed && s->pending_bytes + data.size() <= kPrecommitBody) {
    Append(*s, data);
    co_return Error();
  }
  // Taken as the stream's buffer and the connection's budget have room, so
  // one large write holds no more than small ones.
  while (!data.empty()) {
    // With empty buffers a write of 100 KiB first puts in 64 KiB, then waits, and adds the other
    // 36 KiB as acknowledgements make room. Append copies, but `data` itself must stay valid until
    // the write returns.
    const size_t room = Room(*s);
    if (room == 0) {
      Error err = co_await AwaitProgress(s, true);
      if (err) co_return err;
      continue;
    }
    const size_t n = std::min(room, data.size());
    Append(*s, data.substr(0, n));
    data.remove_prefix(n);
    if (!s->committed) {
      // The head goes out with the first bytes past those, its length unknown.
      Commit(*s);
    } else {
      nghttp3_conn_resume_stream(h3_, s->id);
    }
    Kick();
  }
  co_return Error();
}

std::chrono::nanoseconds Http3Conn::Stall() const {
  const auto& o = st_->opts;
  // The write timeout decides when set, otherwise the idle timeout, otherwise 30 seconds.
  if (o.write_timeout.count() > 0) return o.write_timeout;
  return o.idle_timeout.count() > 0 ? o.idle_timeout : std::chrono::nanoseconds(30s);
}

Task<Error> Http3Conn::AwaitProgress(std::shared_ptr<H3Stream> s, bool for_room) {
  if (s->closed || dropped_) co_return Errorf("http3: stream closed");
  // A stream that holds nothing waits for the others' bytes to go; one that
  // holds bytes the client takes nothing of loses the stream.
  const bool holding = s->Buffered() > 0;
  // Counted from the last acknowledgement, not from this call. If that came at second 100 and the
  // limit is 30 seconds, the wait ends at 130, even when it began at 125.
  const Deadline deadline = holding ? s->out_since + Stall() : Deadline{};
  if (for_room) {
    s->wants_room = true;
    // Lets WakeRoomWaiters skip its walk over the streams when nobody waits. The count is lowered
    // below on success and timeout alike.
    room_waiters_++;
  }
  const bool woke = co_await s->writer.Wait(deadline);
  if (for_room) {
    s->wants_room = false;
    room_waiters_--;
  }
  if (s->closed || dropped_) co_return Errorf("http3: stream closed");
  // The time is checked again because an acknowledgement moves `out_since`, and the old deadline
  // then no longer means a stall.
  if (!woke && holding && s->Buffered() > 0 && std::chrono::steady_clock::now() >= s->out_since + Stall()) {
    ResetStream(*s, NGHTTP3_H3_REQUEST_CANCELLED);
    co_return Errorf("http3: the client took no response data for {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(Stall()).count());
  }
  co_return Error();
}

size_t Http3Conn::Room(const H3Stream& s) const {
  // The comparisons also protect the subtractions below: bytes held before the head do not ask for
  // room, so `buffered_` can pass the limit, and an unsigned difference would wrap to a huge
  // number. With 60 KiB in the stream and 1000 KiB in the connection the result is 4 KiB.
  if (s.Buffered() >= kStreamBuffer || buffered_ >= kConnBuffer) return 0;
  return std::min(kStreamBuffer - s.Buffered(), kConnBuffer - buffered_);
}

void Http3Conn::Append(H3Stream& s, std::string_view data) {
  // The stall clock starts with the first byte buffered; adding to a queue that is not empty must
  // not restart it, or a writer could hide a client that takes nothing.
  if (s.Buffered() == 0) s.out_since = std::chrono::steady_clock::now();
  s.pending.emplace_back(data);
  s.pending_bytes += data.size();
  buffered_ += data.size();
  st_->buffered += data.size();
  held_peak_ = std::max(held_peak_, buffered_);
}

void Http3Conn::Acked(H3Stream& s, uint64_t len) {
  const size_t before = s.Buffered();
  s.Ack(len);
  // The totals drop by what the queue really released, not by `len`, so the counts of the stream,
  // the connection and the server stay in step.
  buffered_ -= before - s.Buffered();
  st_->buffered -= before - s.Buffered();
  s.out_since = std::chrono::steady_clock::now();
  s.writer.Notify();
  if (before != s.Buffered()) WakeRoomWaiters();
}

void Http3Conn::DropOutput(H3Stream& s) {
  // Subtracted before the stream's counts are zeroed. A second call then subtracts nothing, which
  // matters because a closed stream can pass through here again in Drop.
  buffered_ -= s.Buffered();
  st_->buffered -= s.Buffered();
  std::deque<std::string>().swap(s.pending);
  std::deque<std::string>().swap(s.inflight);
  s.pending_bytes = s.inflight_bytes = 0;
  s.acked_front = 0;
  WakeRoomWaiters();
}

void Http3Conn::WakeRoomWaiters() {
  if (room_waiters_ == 0 || buffered_ >= kConnBuffer) return;
  for (auto& [id, st] : streams_) {
    // All waiting streams are woken, though the room may not suffice for all; those that find none
    // wait again.
    if (st->wants_room) st->writer.Notify();
  }
}

void Http3Conn::ResetStream(H3Stream& s, uint64_t code) {
  if (s.closed || !conn_ || dropped_) return;
  ngtcp2_conn_shutdown_stream(conn_, s.id, code);
  Kick();
}

// ---- callbacks ----

const ngtcp2_callbacks* Http3Conn::Callbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c{};
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    quic::SetCryptoCallbacks(c);
    c.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      std::vector<uint8_t> b(cidlen);
      RAND_bytes(b.data(), static_cast<int>(cidlen));
      ngtcp2_cid_init(cid, b.data(), cidlen);
      const auto secret = self->ep_->Secret();
      if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // Associated before ngtcp2 announces the ID, so a packet using it finds this connection.
      self->ep_->Associate(b, self->shared_from_this());
      self->cids_.push_back(std::move(b));
      return 0;
    };
    c.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      std::vector<uint8_t> b(cid->data, cid->data + cid->datalen);
      self->ep_->Dissociate(b);
      std::erase(self->cids_, b);
      return 0;
    };
    c.recv_tx_key = [](ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      // nghttp3 is set up when the application keys for sending arrive, which on a server is
      // before the handshake completes, early enough for requests in early data.
      if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION || self->h3_) return 0;
      if (Error err = self->SetupHttp3()) {
        self->st_->Log(fmt::format("http3: {}", err));
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    c.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      if (!self->h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
      const nghttp3_ssize n =
          nghttp3_conn_read_stream(self->h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      if (n < 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // `n` covers framing and header bytes but not body data, so only those are credited here.
      // Body bytes get their credit from Consumed or in recv_data, and bytes held back by QPACK in
      // deferred_consume. Crediting `len` would count the body twice.
      ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
      ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
      return 0;
    };
    c.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      // Leads to the acked_stream_data callback, which frees the response bytes.
      if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    c.stream_open = nullptr;
    c.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      // Without an application error code the stream ended normally, and the value passed in has
      // no meaning.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      if (self->h3_) {
        const int rv = nghttp3_conn_close_stream(self->h3_, id, code);
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // Replaces the closed request stream in the client's allowance; without it a connection
      // would end after its first 100 requests.
      if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
      return 0;
    };
    c.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    c.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    c.extend_max_remote_streams_bidi = [](ngtcp2_conn*, uint64_t max, void* ud) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      if (self->h3_) nghttp3_conn_set_max_client_streams_bidi(self->h3_, max);
      return 0;
    };
    c.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      // The client widened the stream's window, so nghttp3 may offer a stream again that had been
      // blocked on flow control.
      if (self->h3_ && nghttp3_conn_unblock_stream(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    c.handshake_completed = [](ngtcp2_conn*, void* ud) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      self->ep_->HandshakeEnded(self);
      self->tls_state_.reset();  // early requests saw the state before completion
      return 0;
    };
    return c;
  }();
  return &cb;
}

const nghttp3_callbacks* Http3Conn::H3Callbacks() {
  static const nghttp3_callbacks cb = [] {
    nghttp3_callbacks c{};
    c.acked_stream_data = [](nghttp3_conn*, int64_t id, uint64_t len, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      auto s = self->Stream(id);
      if (!s) return 0;
      self->Acked(*s, len);
      return 0;
    };
    c.stream_close = [](nghttp3_conn*, int64_t id, uint64_t, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      auto s = self->Stream(id);
      if (!s) return 0;
      s->closed = true;
      self->DropOutput(*s);
      // A body that arrived in full is not an error, even if the handler has yet to read it.
      if (!s->in_done && !s->body_error) s->body_error = Errorf("http3: stream closed");
      if (s->handler_running) s->gone.Fire();
      s->reader.Notify();
      s->writer.Notify();
      if (!s->handler_running) self->streams_.erase(id);
      if (self->going_away_) {
        // Posted, because Shutdown may write packets and close the connection, which must not
        // happen inside a callback.
        asio::post(self->ep_->Context(), [w = self->weak_from_this()] {
          if (auto c = w.lock()) c->Shutdown(false);
        });
      }
      return 0;
    };
    c.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      auto s = self->Stream(id);
      if (!s || s->body_closed) {
        // Nobody reads it: the credit goes straight back.
        ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
        ngtcp2_conn_extend_max_offset(self->conn_, len);
        return 0;
      }
      // Space is reused only once the reader has caught up. Unread bytes stay bounded by the
      // flow-control window, since reading is what extends it.
      if (s->in_pos > 0 && s->in_pos == s->in.size()) {
        s->in.clear();
        s->in_pos = 0;
      }
      s->in.append(reinterpret_cast<const char*>(data), len);
      s->reader.Notify();
      return 0;
    };
    c.deferred_consume = [](nghttp3_conn*, int64_t id, size_t consumed, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, consumed);
      ngtcp2_conn_extend_max_offset(self->conn_, consumed);
      return 0;
    };
    c.begin_headers = [](nghttp3_conn* h3, int64_t id, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      if (self->going_away_) return 0;
      auto s = std::make_shared<H3Stream>(self, id, self->ep_->Context());
      self->streams_[id] = s;
      // The raw pointer comes back as ReadData's last argument. `streams_` has to own the stream
      // until nghttp3 closes it, which is why ServeStream erases only closed ones.
      nghttp3_conn_set_stream_user_data(h3, id, s.get());
      return 0;
    };
    c.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                       void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      auto s = self->Stream(id);
      if (!s) return 0;
      const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
      std::string_view nm(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
      // The 32 bytes per field are how HTTP/3 defines the size of a field section: a name of 4
      // bytes with a value of 6 counts as 42.
      s->header_bytes += n.len + v.len + 32;
      const size_t limit =
          self->st_->opts.max_header_bytes > 0 ? static_cast<size_t>(self->st_->opts.max_header_bytes) : (1 << 20);
      if (s->header_bytes > limit) {
        // Reading goes on, but fields from here on are not stored, and StartRequest turns the mark
        // into the response.
        s->refuse = kStatusRequestHeaderFieldsTooLarge;
        return 0;
      }
      if (nm == ":method") {
        s->req.method = std::string(val);
      } else if (nm == ":path") {
        s->path = std::string(val);
      } else if (nm == ":authority") {
        s->authority = std::string(val);
      } else if (nm == ":scheme") {
        s->scheme = std::string(val);
      } else if (nm == kProtocolPseudoHeader) {
        // Only with CONNECT, as the session checked.
        s->req.header.AddCanonical(kProtocolPseudoHeader, std::string(val));
      } else if (!nm.empty() && nm[0] == ':') {
        // Pseudo-header fields of no use here.
      } else if (nm == "host") {
        // Pseudo-header fields come before the regular ones, so an authority is already known here
        // and takes precedence over Host.
        if (s->authority.empty()) s->authority = std::string(val);
      } else {
        s->req.header.Add(nm, val);
      }
      return 0;
    };
    c.end_headers = [](nghttp3_conn*, int64_t id, int fin, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      auto s = self->Stream(id);
      if (!s) return 0;
      // Must be set before StartRequest, which decides from it whether the request has a body and
      // what its length is.
      if (fin) s->in_done = true;
      self->StartRequest(s);
      return 0;
    };
    c.recv_trailer = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      auto s = self->Stream(id);
      if (!s) return 0;
      const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
      s->req.trailer.Add(std::string_view(reinterpret_cast<const char*>(n.base), n.len),
                         std::string_view(reinterpret_cast<const char*>(v.base), v.len));
      return 0;
    };
    c.end_stream = [](nghttp3_conn*, int64_t id, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      if (auto s = self->Stream(id)) {
        s->in_done = true;
        s->reader.Notify();
      }
      return 0;
    };
    c.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      ngtcp2_conn_shutdown_stream_read(self->conn_, id, code);
      return 0;
    };
    c.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* self = static_cast<Http3Conn*>(ud);
      ngtcp2_conn_shutdown_stream_write(self->conn_, id, code);
      return 0;
    };
    return c;
  }();
  return &cb;
}

// ---- writer and body ----

void Http3Writer::WriteHeader(int status) { s_->conn->WriteHeader(*s_, status); }

Task<Error> Http3Writer::Write(std::string_view data) { co_return co_await s_->conn->WriteBody(s_, data); }

Task<Error> Http3Writer::Flush() {
  if (s_->status == 0) s_->conn->WriteHeader(*s_, kStatusOK);
  // Committing before the response is finished means no Content-Length is computed. Body held back
  // so far goes out with the head.
  s_->conn->FlushHead(*s_);
  co_return Error();
}

Error Http3Writer::Abort() {
  // ServeStream checks this flag when the handler returns, so the response is not finished as if
  // it were whole.
  s_->aborted = true;
  s_->conn->ResetStream(*s_, NGHTTP3_H3_INTERNAL_ERROR);
  return {};
}

Task<Result<size_t>> Http3Body::Read(std::span<char> buf) {
  H3Stream& s = *s_;
  if (s.body_closed) co_return Fail(Errorf("http: invalid Read on closed Body"));
  for (;;) {
    // Buffered bytes come first, so a handler still gets what arrived before the stream failed. A
    // complete body then ends with end of file, even if the connection has closed since.
    if (s.in_pos < s.in.size()) {
      const size_t n = std::min(buf.size(), s.in.size() - s.in_pos);
      std::memcpy(buf.data(), s.in.data() + s.in_pos, n);
      s.in_pos += n;
      s.conn->Consumed(s, n);
      co_return n;
    }
    if (s.in_done) co_return Fail(Error::Of(kEOF));
    if (s.body_error) co_return Fail(s.body_error);
    co_await s.reader.Wait();
  }
}

Error Http3Body::Close() {
  s_->conn->ReleaseBody(*s_);
  return {};
}

void Http3Conn::ReleaseBody(H3Stream& s) {
  if (s.body_closed) return;
  // Makes the release happen once: the handler's Close and ServeStream's end may both come here,
  // and the same bytes must not be credited twice.
  s.body_closed = true;
  const size_t unread = s.in.size() - s.in_pos;
  std::string().swap(s.in);
  s.in_pos = 0;
  if (unread > 0) Consumed(s, unread);
}

void Http3Conn::StopReading(H3Stream& s) {
  if (s.in_done || s.closed || !conn_ || !h3_ || dropped_) return;
  // nghttp3 is told first to expect no more of the stream; ngtcp2 then sends STOP_SENDING. The
  // no-error code tells the client that the response itself is good.
  nghttp3_conn_shutdown_stream_read(h3_, s.id);
  ngtcp2_conn_shutdown_stream_read(conn_, s.id, NGHTTP3_H3_NO_ERROR);
  Kick();
}

// Serves one listener: the acceptor makes a connection for each Initial.
class ListenerAcceptor {
 public:
  static std::shared_ptr<quic::Conn> Accept(const std::shared_ptr<Http3State>& st, quic::Endpoint& ep,
                                            const quic::Initial& in) {
    {
      std::lock_guard lock(st->mu);
      // Returning null refuses the connection. The flag is never cleared, so a server that was
      // shut down accepts nothing more.
      if (st->shutting_down) return nullptr;
    }
    auto conn = std::make_shared<Http3Conn>(st, ep.shared_from_this());
    if (Error err = conn->Init(in)) {
      st->Log(fmt::format("http3: accepting {}: {}", in.remote.String(), err));
      return nullptr;
    }
    return conn;
  }
};

}  // namespace

Http3Server::Http3Server(Http3Options opts) : st_(std::make_shared<Http3State>()) { st_->opts = std::move(opts); }

Http3Server::~Http3Server() = default;

Error Http3Server::Serve(std::shared_ptr<quic::Listener> l) {
  const quic::Addr addr = l->LocalAddr();
  // Stays 0 for an address that is neither IPv4 nor IPv6; such a listener is served but not
  // advertised.
  uint16_t port = 0;
  if (addr.ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr.ss)->sin_port);
  if (addr.ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr.ss)->sin6_port);
  {
    std::lock_guard lock(st_->mu);
    if (st_->shutting_down) return Error::Of(kServerClosed);
    if (port != 0 && std::find(st_->ports.begin(), st_->ports.end(), port) == st_->ports.end()) {
      st_->ports.push_back(port);
      st_->alt_svc = AltSvcValue(st_->ports);
    }
  }
  auto st = st_;
  // The callback holds its own reference to the state, so the listener may go on using it after
  // the server object is gone.
  return l->Accept([st](quic::Endpoint& ep, const quic::Initial& in) { return ListenerAcceptor::Accept(st, ep, in); });
}

// Blocks the calling thread until the connections are gone, so it must not run on an endpoint's
// thread, where the closers and destructors have to run. Without a deadline it waits as long as
// that takes.
Error Http3Server::Shutdown(Deadline deadline) {
  auto tell = [&](bool force) {
    std::vector<std::function<void(bool)>> closers;
    {
      std::lock_guard lock(st_->mu);
      st_->shutting_down = true;
      for (const auto& [id, c] : st_->closers) closers.push_back(c);
    }
    // Called on copies and outside the lock, because a connection destroyed meanwhile takes `mu`
    // in its destructor.
    for (auto& c : closers) c(force);
  };
  tell(false);
  std::unique_lock lock(st_->mu);
  auto idle = [&] { return st_->conns == 0; };
  if (deadline == Deadline{}) {
    st_->cv.wait(lock, idle);
    return {};
  }
  if (st_->cv.wait_until(lock, deadline, idle)) return {};
  lock.unlock();
  tell(true);
  lock.lock();
  // A short grace for the forced closes to run. The result is a timeout even if they all finish
  // within it, because the deadline had passed.
  st_->cv.wait_for(lock, 1s, idle);
  return Error::Of(kShutdownTimeout);
}

Error Http3Server::SetQUICHeaders(Header& h) const {
  std::lock_guard lock(st_->mu);
  if (st_->alt_svc.empty()) return Errorf("no QUIC listener");
  h.Set("Alt-Svc", st_->alt_svc);
  return {};
}

size_t Http3Server::BufferedResponseBytes() const { return st_->buffered; }

size_t Http3Server::ActiveConnections() const {
  std::lock_guard lock(st_->mu);
  return st_->conns;
}

// Repeated ports are written once, in order of first appearance. For 443, 8443 and 443 the result
// is h3=":443"; ma=2592000,h3=":8443"; ma=2592000, where the age is 30 days in seconds. An empty
// list gives an empty string, which SetQUICHeaders takes as no listener.
std::string AltSvcValue(const std::vector<uint16_t>& ports) {
  std::string out;
  std::vector<uint16_t> seen;
  for (uint16_t p : ports) {
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    if (!out.empty()) out += ",";
    out += fmt::format("h3=\":{}\"; ma=2592000", p);
  }
  return out;
}

}  // namespace orvak::http
