// The HTTP/3 client: per QUIC connection an ngtcp2 client connection with
// its GnuTLS session and its nghttp3 session, over a connected UDP socket,
// on the worker of the requests that made it. Request bodies are pumped
// into a bounded buffer per stream that nghttp3 holds until the server
// acknowledges it; response bodies give flow-control credit back only as
// the caller reads them.
#include "platform/http/client_h3.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/http/asio_internal.h"
#include "platform/http/client_fields_internal.h"
#include "platform/http/h3_internal.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/http/waiter_internal.h"
#include "platform/net/addr.h"
#include "platform/net/dialer.h"
#include "platform/quic/packet_io.h"

namespace orvak::http {

namespace {

namespace asio = boost::asio;
using internal::Executor;
using internal::Waiter;
using quic::NowNanos;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kReadBuffer = 64 << 10;
// The receive windows: per stream and per connection.
constexpr uint64_t kStreamWindow = 256 << 10;
constexpr uint64_t kConnWindow = 1 << 20;
// Request body bytes buffered ahead of the server's acknowledgements.
constexpr size_t kBodyAhead = 64 << 10;
constexpr size_t kBodyChunk = 16 << 10;
constexpr auto kDefaultHandshakeTimeout = 10s;
constexpr auto kDefaultIdleTimeout = 30s;

Deadline Earliest(Deadline a, Deadline b) {
  if (a == Deadline{}) return b;
  if (b == Deadline{}) return a;
  return std::min(a, b);
}

nghttp3_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}

gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

// " (subject ..., issuer ...)" of the server's certificate, for messages.
std::string PeerNames(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return " (no certificate)";
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) != 0) return "";
  std::string out;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0) {
    char subject[512], issuer[512];
    size_t sl = sizeof(subject), il = sizeof(issuer);
    if (gnutls_x509_crt_get_dn(crt, subject, &sl) == 0 && gnutls_x509_crt_get_issuer_dn(crt, issuer, &il) == 0) {
      out = fmt::format(" (subject {:?}, issuer {:?})", std::string_view(subject, sl), std::string_view(issuer, il));
    }
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

Error TimeoutError(std::string text) { return Error::Wrap(Error::Of(kTimeout), std::move(text)); }

// What every connection of one transport shares, read-only once built.
struct Shared {
  H3ClientOptions opts;
  gnutls_certificate_credentials_t cred = nullptr;
  ~Shared() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  std::chrono::milliseconds HandshakeTimeout() const {
    return opts.handshake_timeout.count() > 0 ? opts.handshake_timeout : kDefaultHandshakeTimeout;
  }
  std::chrono::milliseconds IdleTimeout() const {
    return opts.idle_timeout.count() > 0 ? opts.idle_timeout : kDefaultIdleTimeout;
  }
};

class Conn;

// Its send queue carries the request body.
struct Stream : internal::H3SendQueue {
  explicit Stream(Executor ex) : reader(ex), pump(ex) {}

  int64_t id = -1;
  // The response, as it comes.
  int status = 0;
  Header header;
  size_t header_bytes = 0;
  size_t interim = 0;
  bool head_done = false;
  std::shared_ptr<Header> trailer = std::make_shared<Header>();
  std::function<void(int, const Header&)> on_informational;
  std::string in;
  size_t in_pos = 0;
  bool in_done = false;
  bool body_closed = false;
  bool closed = false;
  Error err;  // why the stream ended early
  Waiter reader;

  std::shared_ptr<Body> body_source;
  bool out_eof = true;
  Waiter pump;
};

struct WorkerPool;

class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Executor ex, std::shared_ptr<const Shared> shared, std::weak_ptr<WorkerPool> pool, std::string key)
      : ex_(ex), shared_(std::move(shared)), pool_(std::move(pool)), key_(std::move(key)), sock_(ex), timer_(ex) {}
  ~Conn();

  // Resolves, makes the socket and starts the handshake; Ready waits for it.
  Task<void> Start(std::string host, std::string port, std::string server_name);
  Task<Error> Ready(Deadline deadline);
  bool Usable() const { return !failed_ && !going_away_ && !retired_; }
  // Whether its handshake completed: it carried requests already.
  bool Established() const { return ready_ && !failed_; }
  size_t ActiveStreams() const { return streams_.size(); }
  Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req, const URL& url, Deadline deadline);
  // Ends the connection now (quietly for the server when `err` is none).
  void Close(Error err);
  // Closes once no stream is left.
  void Retire() {
    retired_ = true;
    if (streams_.empty()) Close({});
  }

  // Reading and giving up a response body.
  Task<Result<size_t>> ReadBody(const std::shared_ptr<Stream>& st, std::span<char> buf);
  void CloseBody(const std::shared_ptr<Stream>& st);
  void Reset(Stream& st, uint64_t code);

  // The client certificate of a handshake whose server asks for one.
  static int RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t* algos,
                                 int nalgos, gnutls_pcert_st** pcert, unsigned* npcert, gnutls_privkey_t* key);

 private:
  static const ngtcp2_callbacks* Callbacks();
  static const nghttp3_callbacks* H3Callbacks();
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn_; }
  static nghttp3_ssize ReadRequestBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                                       void*, void* sud);

  Error Setup(const quic::Addr& remote, const std::string& server_name);
  Error SetupTls(const std::string& server_name);
  Error SetupHttp3();
  Error VerifyIP();
  void ReadLoop();
  void OnPacket(std::span<const uint8_t> data);
  void Kick();
  void Flush();
  void ArmTimer();
  void OnTimer();
  // Closes with CONNECTION_CLOSE carrying `ccerr`, failing what is open.
  void CloseWith(const ngtcp2_connection_close_error& ccerr, Error err);
  void Fail(Error err);
  Error HandshakeError(int rv);
  void StreamClosed(int64_t id);
  Task<void> PumpBody(std::shared_ptr<Stream> st);
  std::shared_ptr<Stream> Find(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void WakeAll() {
    for (Waiter* w : waiters_) w->Notify();
  }

  Executor ex_;
  std::shared_ptr<const Shared> shared_;
  std::weak_ptr<WorkerPool> pool_;
  std::string key_;
  std::string peer_;  // "host:port", for messages
  int fd_ = -1;
  asio::posix::stream_descriptor sock_;
  internal::Timer timer_;
  quic::Addr local_, remote_;
  bool gso_ = true;
  std::vector<uint8_t> rbuf_;
  std::string verify_name_;  // outlives the session, which refers to it
  std::string verify_ip_;  // the server name's bytes when it is an IP address
  ngtcp2_crypto_conn_ref ref_{GetConn, this};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  // The client certificate a handshake chose, held while the session lives.
  std::vector<gnutls_pcert_st> pcerts_;
  gnutls_privkey_t privkey_ = nullptr;
  std::unordered_map<int64_t, std::shared_ptr<Stream>> streams_;
  // Requests waiting for the handshake or for a stream to open.
  std::vector<Waiter*> waiters_;
  bool ready_ = false;
  bool going_away_ = false;
  bool retired_ = false;
  bool writing_ = false;
  bool kick_posted_ = false;
  Error failed_;
  Error tls_error_;
  Deadline handshake_deadline_{};
};

// The connections of one worker, used on that worker only.
struct WorkerPool : std::enable_shared_from_this<WorkerPool> {
  explicit WorkerPool(Executor e) : ex(e) {}
  Executor ex;
  std::unordered_map<std::string, std::shared_ptr<Conn>> conns;

  void Forget(const std::string& key, const Conn* c) {
    if (auto it = conns.find(key); it != conns.end() && it->second.get() == c) conns.erase(it);
  }
};

Conn::~Conn() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  for (auto& p : pcerts_) gnutls_pcert_deinit(&p);
  if (privkey_) gnutls_privkey_deinit(privkey_);
  boost::system::error_code ignored;
  sock_.close(ignored);
}

// The address to reach `host`: a literal, or the system resolver's first
// answer, looked up off the worker.
Task<Result<quic::Addr>> Resolve(std::string host, std::string port) {
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size()) co_return Fail(Errorf("invalid port {:?}", port));
  quic::Addr a;
  in6_addr v6{};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_addr = v4;
    in->sin_port = htons(p);
    a.len = sizeof(*in);
    co_return a;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = v6;
    in6->sin6_port = htons(p);
    a.len = sizeof(*in6);
    co_return a;
  }
  // Named, not a temporary of the co_await: g++ 12 would free the strings
  // it owns twice.
  auto lookup = [host, port]() -> Result<quic::Addr> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
      return Fail(Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
    }
    quic::Addr out;
    std::memcpy(&out.ss, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof(out.ss)));
    out.len = res->ai_addrlen;
    ::freeaddrinfo(res);
    return out;
  };
  auto found = co_await async::Blocking().Run(std::move(lookup));
  co_return found;
}

Task<void> Conn::Start(std::string host, std::string port, std::string server_name) {
  auto self = shared_from_this();
  peer_ = net::JoinHostPort(host, port);
  handshake_deadline_ = Clock::now() + shared_->HandshakeTimeout();
  ArmTimer();
  auto remote = co_await Resolve(host, port);
  if (failed_) co_return;
  if (!remote) {
    Fail(Error::Wrap(remote.error(), fmt::format("dial udp {}: {}", peer_, remote.error()), &net::kDialError));
    co_return;
  }
  if (Error err = Setup(*remote, server_name.empty() ? host : server_name)) {
    Fail(Error::Wrap(err, fmt::format("dial udp {}: {}", peer_, err), &net::kDialError));
    co_return;
  }
  ReadLoop();
  Flush();
}

Error Conn::Setup(const quic::Addr& remote, const std::string& server_name) {
  fd_ = ::socket(remote.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) return Errorf("socket: {}", std::strerror(errno));
  boost::system::error_code ec;
  sock_.assign(fd_, ec);
  if (ec) {
    ::close(fd_);
    return Errorf("socket: {}", ec.message());
  }
  // Connected: only the server's datagrams come in, and its refusals
  // (ICMP port unreachable) show as errors.
  if (::connect(fd_, remote.sa(), remote.len) != 0) return Errorf("connect: {}", std::strerror(errno));
  remote_ = remote;
  local_.len = sizeof(local_.ss);
  if (::getsockname(fd_, local_.sa(), &local_.len) != 0) return Errorf("getsockname: {}", std::strerror(errno));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNanos();
  settings.max_tx_udp_payload_size = quic::kMaxPacket;
  settings.max_window = 16 << 20;
  settings.max_stream_window = 6 << 20;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(shared_->IdleTimeout()).count());
  params.active_connection_id_limit = 7;
  uint8_t dcid_bytes[18], scid_bytes[quic::kCidLength];
  RAND_bytes(dcid_bytes, sizeof(dcid_bytes));
  RAND_bytes(scid_bytes, sizeof(scid_bytes));
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, dcid_bytes, sizeof(dcid_bytes));
  ngtcp2_cid_init(&scid, scid_bytes, sizeof(scid_bytes));
  ngtcp2_path path{{local_.sa(), local_.len}, {remote_.sa(), remote_.len}, nullptr};
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, Callbacks(), &settings, &params,
                                      nullptr, this);
      rv != 0) {
    return Errorf("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv));
  }
  if (Error err = SetupTls(server_name)) return err;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

Error Conn::SetupTls(const std::string& server_name) {
  if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return Errorf("gnutls_init: {}", gnutls_strerror(rv));
  }
  const H3TlsSettings& t = shared_->opts.tls;
  if (Error err = quic::SetTlsPriorities(session_, t.groups)) return err;
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Errorf("configuring the QUIC TLS session");
  gnutls_session_set_ptr(session_, &ref_);
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, shared_->cred); rv != 0) {
    return Errorf("gnutls_credentials_set: {}", gnutls_strerror(rv));
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  unsigned char ip[16];
  if (::inet_pton(AF_INET, server_name.c_str(), ip) == 1) {
    verify_ip_.assign(reinterpret_cast<char*>(ip), 4);
  } else if (::inet_pton(AF_INET6, server_name.c_str(), ip) == 1) {
    verify_ip_.assign(reinterpret_cast<char*>(ip), 16);
  } else if (!server_name.empty()) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  // The chain, and a DNS name, are verified inside the handshake; an IP
  // address against the certificate's addresses once it completed, as the
  // name check takes DNS names only. GnuTLS keeps the name's pointer.
  verify_name_ = server_name;
  if (!t.insecure_skip_verify) {
    gnutls_session_set_verify_cert(session_, verify_ip_.empty() ? verify_name_.c_str() : nullptr, 0);
  }
  return {};
}

int Conn::RetrieveCertificate(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t* algos,
                              int nalgos, gnutls_pcert_st** pcert, unsigned* npcert, gnutls_privkey_t* key) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<Conn*>(ref->user_data);
  *npcert = 0;
  *pcert = nullptr;
  *key = nullptr;
  auto candidates = self->shared_->opts.tls.certificates();
  if (!candidates) {
    self->tls_error_ = candidates.error();
    return -1;
  }
  std::string last_error;
  for (const H3ClientCertificate& c : *candidates) {
    gnutls_privkey_t k = nullptr;
    gnutls_privkey_init(&k);
    const gnutls_datum_t kd = Datum(c.key_pem);
    if (int rv = gnutls_privkey_import_x509_raw(k, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0) {
      last_error = fmt::format("client certificate key: {}", gnutls_strerror(rv));
      gnutls_privkey_deinit(k);
      continue;
    }
    const int algo = gnutls_privkey_get_pk_algorithm(k, nullptr);
    bool accepted = nalgos <= 0;
    for (int i = 0; i < nalgos && !accepted; i++) accepted = algos[i] == algo;
    if (!accepted) {
      last_error = "the server's certificate request does not accept the client certificate's key";
      gnutls_privkey_deinit(k);
      continue;
    }
    std::vector<gnutls_pcert_st> certs(16);
    unsigned n = static_cast<unsigned>(certs.size());
    const gnutls_datum_t cd = Datum(c.chain_pem);
    if (int rv = gnutls_pcert_list_import_x509_raw(certs.data(), &n, &cd, GNUTLS_X509_FMT_PEM, 0); rv < 0 || n == 0) {
      last_error = fmt::format("client certificate: {}", gnutls_strerror(rv < 0 ? rv : GNUTLS_E_NO_CERTIFICATE_FOUND));
      gnutls_privkey_deinit(k);
      continue;
    }
    certs.resize(n);
    for (auto& p : self->pcerts_) gnutls_pcert_deinit(&p);
    if (self->privkey_) gnutls_privkey_deinit(self->privkey_);
    self->pcerts_ = std::move(certs);
    self->privkey_ = k;
    *pcert = self->pcerts_.data();
    *npcert = static_cast<unsigned>(self->pcerts_.size());
    *key = k;
    return 0;
  }
  self->tls_error_ = Error::New(last_error.empty() ? "no client certificate" : last_error);
  return -1;
}

Error Conn::VerifyIP() {
  if (verify_ip_.empty() || shared_->opts.tls.insecure_skip_verify) return {};
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  gnutls_x509_crt_t crt = nullptr;
  bool ok = false;
  if (certs && n > 0 && gnutls_x509_crt_init(&crt) == 0) {
    ok = gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
         gnutls_x509_crt_check_ip(crt, reinterpret_cast<const unsigned char*>(verify_ip_.data()),
                                  static_cast<unsigned>(verify_ip_.size()), 0) != 0;
    gnutls_x509_crt_deinit(crt);
  }
  if (ok) return {};
  return Errorf("tls: failed to verify certificate: it is not valid for the IP address {}{}", verify_name_,
                PeerNames(session_));
}

Error Conn::SetupHttp3() {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  settings.max_field_section_size = shared_->opts.max_response_header_bytes;
  if (int rv = nghttp3_conn_client_new(&h3_, H3Callbacks(), &settings, nullptr, this); rv != 0) {
    return Errorf("nghttp3_conn_client_new: {}", nghttp3_strerror(rv));
  }
  return internal::BindH3ControlStreams(conn_, h3_);
}

void Conn::ReadLoop() {
  if (failed_) return;
  sock_.async_wait(asio::posix::stream_descriptor::wait_read, [w = weak_from_this()](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (!self || ec || self->failed_) return;
    std::vector<uint8_t>& buf = self->rbuf_;
    buf.resize(kReadBuffer);
    for (int i = 0; i < 64 && !self->failed_; i++) {
      const ssize_t n = ::recv(self->fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // ICMP told that nothing listens there.
        self->Fail(Error::New(fmt::format("dial udp {}: {}", self->peer_, ToLowerASCII(std::strerror(errno))), &net::kDialError));
        return;
      }
      self->OnPacket({buf.data(), static_cast<size_t>(n)});
    }
    if (self->failed_) return;
    self->Flush();
    self->ReadLoop();
  });
}

Error Conn::HandshakeError(int rv) {
  if (tls_error_) return Wrapf(tls_error_, "TLS handshake with {}: {}", peer_, tls_error_);
  if (session_ && !shared_->opts.tls.insecure_skip_verify) {
    if (const unsigned status = gnutls_session_get_verify_cert_status(session_); status != 0) {
      gnutls_datum_t out{};
      std::string text = "certificate verification failed";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text.assign(reinterpret_cast<char*>(out.data), out.size);
        gnutls_free(out.data);
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return Errorf("TLS handshake with {}: tls: failed to verify certificate: {}{}", peer_, text, PeerNames(session_));
    }
  }
  if (const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
    return Errorf("TLS handshake with {}: {}", peer_,
                  gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
  }
  return Errorf("QUIC handshake with {}: {}", peer_, ngtcp2_strerror(rv));
}

void Conn::OnPacket(std::span<const uint8_t> data) {
  ngtcp2_path path{{local_.sa(), local_.len}, {remote_.sa(), remote_.len}, nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), NowNanos());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    std::string why = fmt::format("code {:#x}", cc.error_code);
    // A TLS alert travels as a crypto error: 0x100 plus the alert.
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && (cc.error_code & ~uint64_t{0xff}) == 0x100) {
      const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(cc.error_code & 0xff));
      why = fmt::format("TLS alert {}", alert ? alert : std::to_string(cc.error_code & 0xff));
    }
    if (cc.reasonlen > 0) why += fmt::format(": {}", std::string_view(reinterpret_cast<const char*>(cc.reason), cc.reasonlen));
    if (!ready_) {
      Fail(Errorf("QUIC handshake with {}: the server closed the connection ({})", peer_, why));
    } else {
      Fail(Errorf("http3: the server closed the connection ({})", why));
    }
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  CloseWith(ccerr, ready_ ? Errorf("http3: {}", ngtcp2_strerror(rv)) : HandshakeError(rv));
}

void Conn::Kick() {
  if (kick_posted_ || failed_) return;
  kick_posted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->kick_posted_ = false;
    self->Flush();
  });
}

void Conn::Flush() {
  if (writing_ || failed_ || !conn_ || fd_ < 0) return;
  writing_ = true;
  ngtcp2_connection_close_error ccerr;
  bool send_error = false;
  const bool ok = quic::WritePackets(
      conn_, h3_,
      [this, &send_error](std::span<const uint8_t> data, size_t seg) {
        // Other send errors lose datagrams, which loss recovery resends.
        if (quic::SendDatagrams(fd_, nullptr, {}, data, seg, gso_) && errno == ECONNREFUSED) send_error = true;
      },
      &ccerr);
  writing_ = false;
  if (send_error) {
    // ICMP told that nothing listens there.
    Fail(Error::New(fmt::format("dial udp {}: {}", peer_, ToLowerASCII(std::strerror(ECONNREFUSED))), &net::kDialError));
    return;
  }
  if (!ok) {
    CloseWith(ccerr, Errorf("http3: writing to {} failed", peer_));
    return;
  }
  ArmTimer();
}

void Conn::ArmTimer() {
  if (failed_) return;
  Deadline at = handshake_deadline_;
  if (conn_) {
    const uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
    const uint64_t now = NowNanos();
    // No timer is UINT64_MAX: an hour stands for it.
    const uint64_t wait = std::min<uint64_t>(expiry > now ? expiry - now : 0, uint64_t{3600} * 1000000000);
    const Deadline quic_at = Clock::now() + std::chrono::nanoseconds(wait);
    at = ready_ ? quic_at : std::min(quic_at, handshake_deadline_);
  }
  timer_.expires_at(at);
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->OnTimer();
  });
}

void Conn::OnTimer() {
  if (failed_) return;
  if (!ready_ && Clock::now() >= handshake_deadline_) {
    Fail(TimeoutError(fmt::format("QUIC handshake with {}: timeout after {}ms", peer_,
                                  shared_->HandshakeTimeout().count())));
    return;
  }
  if (!conn_) {
    ArmTimer();
    return;
  }
  if (const int rv = ngtcp2_conn_handle_expiry(conn_, NowNanos()); rv != 0) {
    // An idle close says nothing to the server.
    Fail(Errorf("http3: connection to {} idle for {}ms", peer_, shared_->IdleTimeout().count()));
    return;
  }
  Flush();
}

void Conn::CloseWith(const ngtcp2_connection_close_error& ccerr, Error err) {
  if (failed_) return;
  if (conn_ && fd_ >= 0 && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::vector<uint8_t> buf(quic::kMaxPacket);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, NowNanos());
    if (n > 0) (void)quic::SendDatagrams(fd_, nullptr, {}, {buf.data(), static_cast<size_t>(n)}, 0, gso_);
  }
  Fail(std::move(err));
}

void Conn::Close(Error err) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  CloseWith(ccerr, err ? err : Error::New("http3: client connection closed"));
}

void Conn::Fail(Error err) {
  if (failed_) return;
  failed_ = err;
  boost::system::error_code ignored;
  timer_.cancel();
  sock_.cancel(ignored);
  for (auto& [id, st] : streams_) {
    if (!st->closed) {
      st->closed = true;
      if (!st->in_done) st->err = err;
    }
    st->reader.Notify();
    st->pump.Notify();
  }
  streams_.clear();
  WakeAll();
  if (auto pool = pool_.lock()) pool->Forget(key_, this);
}

Task<Error> Conn::Ready(Deadline deadline) {
  auto self = shared_from_this();
  while (!ready_ && !failed_) {
    Waiter w(ex_);
    waiters_.push_back(&w);
    const bool woke = co_await w.Wait(deadline);
    std::erase(waiters_, &w);
    if (!woke && !ready_ && !failed_) co_return TimeoutError("timeout awaiting the QUIC handshake");
  }
  co_return failed_;
}

void Conn::StreamClosed(int64_t id) {
  streams_.erase(id);
  if (retired_ && streams_.empty()) {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->streams_.empty()) self->Close({});
    });
  }
}

void Conn::Reset(Stream& st, uint64_t code) {
  if (st.closed || failed_ || !conn_) return;
  ngtcp2_conn_shutdown_stream(conn_, st.id, code);
  Kick();
}

nghttp3_ssize Conn::ReadRequestBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                                    void* sud) {
  auto* st = static_cast<Stream*>(sud);
  const size_t n = st->Fill(vec, veccnt);
  if (st->pending.empty()) {
    if (st->out_eof) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP3_ERR_WOULDBLOCK;
    }
  }
  st->pump.Notify();
  return static_cast<nghttp3_ssize>(n);
}

Task<void> Conn::PumpBody(std::shared_ptr<Stream> st) {
  auto self = shared_from_this();
  std::string chunk(kBodyChunk, '\0');
  while (!st->closed && !st->out_eof && !failed_) {
    if (st->Buffered() >= kBodyAhead) {
      co_await st->pump.Wait(Deadline{});
      continue;
    }
    auto n = co_await st->body_source->Read(std::span<char>(chunk));
    if (st->closed || failed_) co_return;
    if (!n) {
      if (!n.error().Is(kEOF)) {
        st->err = Wrapf(n.error(), "reading request body: {}", n.error());
        Reset(*st, NGHTTP3_H3_REQUEST_CANCELLED);
        st->reader.Notify();
        co_return;
      }
      st->out_eof = true;
    } else {
      st->pending.emplace_back(chunk.data(), *n);
      st->pending_bytes += *n;
    }
    nghttp3_conn_resume_stream(h3_, st->id);
    Kick();
  }
}

Task<Result<ClientResponse>> Conn::RoundTrip(const ClientRequest& req, const URL& url, Deadline deadline) {
  auto self = shared_from_this();
  // A stream to send it on, once the server allows another.
  int64_t id = -1;
  for (;;) {
    if (failed_) co_return ::orvak::Fail(failed_);
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return ::orvak::Fail(Errorf("http3: opening a stream: {}", ngtcp2_strerror(rv)));
    Waiter w(ex_);
    waiters_.push_back(&w);
    const bool woke = co_await w.Wait(deadline);
    std::erase(waiters_, &w);
    if (!woke) co_return ::orvak::Fail(TimeoutError("timeout awaiting a free HTTP/3 stream"));
  }

  const auto fields = internal::MultiplexedRequestFields(req, url);
  const int64_t length = req.body_source ? req.content_length : static_cast<int64_t>(req.body.size());
  std::vector<nghttp3_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(Nv(n, v));

  auto st = std::make_shared<Stream>(ex_);
  st->id = id;
  st->on_informational = req.on_informational;
  const bool has_body = req.body_source ? length != 0 : !req.body.empty();
  if (has_body) {
    if (req.body_source) {
      st->body_source = req.body_source;
      st->out_eof = false;
    } else {
      st->pending.push_back(req.body);
      st->pending_bytes = req.body.size();
    }
  }
  static const nghttp3_data_reader dr{ReadRequestBody};
  if (int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), has_body ? &dr : nullptr, st.get());
      rv != 0) {
    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_REQUEST_CANCELLED);
    co_return ::orvak::Fail(Errorf("http3: submitting the request: {}", nghttp3_strerror(rv)));
  }
  streams_[id] = st;
  if (st->body_source) asio::co_spawn(ex_, PumpBody(st), asio::detached);
  Kick();

  // Given up (a timeout, the caller's cancellation) before the head came:
  // the stream is reset so that the server stops.
  struct Abandon {
    Conn* c;
    Stream* s;
    ~Abandon() {
      if (s) c->Reset(*s, NGHTTP3_H3_REQUEST_CANCELLED);
    }
  } abandon{this, st.get()};

  Deadline head_deadline = deadline;
  if (shared_->opts.response_header_timeout.count() > 0) {
    head_deadline = Earliest(deadline, Clock::now() + shared_->opts.response_header_timeout);
  }
  while (!st->head_done && !st->closed && !st->err) {
    const bool woke = co_await st->reader.Wait(head_deadline);
    if (!woke) {
      co_return ::orvak::Fail(TimeoutError("timeout awaiting response headers"));
    }
  }
  if (!st->head_done) {
    co_return ::orvak::Fail(st->err ? st->err : Error::New("http3: stream closed before the response"));
  }
  abandon.s = nullptr;
  ClientResponse resp;
  resp.status_code = st->status;
  resp.status = fmt::format("{} {}", st->status, StatusText(st->status));
  resp.proto = "HTTP/3.0";
  resp.header = st->header;
  if (std::string_view cl = resp.header.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size()) resp.content_length = v;
  }
  resp.trailer = st->trailer;
  struct body final : Body {
    std::shared_ptr<Conn> c;
    std::shared_ptr<Stream> st;
    ~body() override { c->CloseBody(st); }
    Task<Result<size_t>> Read(std::span<char> buf) override { return c->ReadBody(st, buf); }
    Error Close() override {
      c->CloseBody(st);
      return {};
    }
  };
  auto b = std::make_shared<body>();
  b->c = self;
  b->st = st;
  resp.body = std::move(b);
  co_return resp;
}

Task<Result<size_t>> Conn::ReadBody(const std::shared_ptr<Stream>& st, std::span<char> buf) {
  auto self = shared_from_this();
  if (st->body_closed) co_return ::orvak::Fail(Error::Of(kBodyClosed));
  while (st->in_pos == st->in.size()) {
    if (st->in_done) co_return ::orvak::Fail(Error::Of(kEOF));
    if (st->err) co_return ::orvak::Fail(st->err);
    if (st->closed) co_return ::orvak::Fail(Error::New("http3: stream closed before the response ended"));
    co_await st->reader.Wait(Deadline{});
  }
  const size_t n = std::min(buf.size(), st->in.size() - st->in_pos);
  std::memcpy(buf.data(), st->in.data() + st->in_pos, n);
  st->in_pos += n;
  if (st->in_pos == st->in.size()) {
    st->in.clear();
    st->in_pos = 0;
  }
  // The credit goes back as the caller reads: a slow reader slows the server.
  if (!failed_ && conn_) {
    if (!st->closed) ngtcp2_conn_extend_max_stream_offset(conn_, st->id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    Kick();
  }
  co_return n;
}

void Conn::CloseBody(const std::shared_ptr<Stream>& st) {
  if (st->body_closed) return;
  st->body_closed = true;
  const size_t unread = st->in.size() - st->in_pos;
  st->in.clear();
  st->in_pos = 0;
  if (failed_ || !conn_) return;
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
  if (!st->in_done) Reset(*st, NGHTTP3_H3_REQUEST_CANCELLED);
  Kick();
}

const ngtcp2_callbacks* Conn::Callbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c{};
    quic::SetClientCallbacks(c);
    c.handshake_completed = [](ngtcp2_conn*, void* ud) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (Error err = self->VerifyIP()) {
        self->tls_error_ = err;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      gnutls_datum_t proto{};
      if (gnutls_alpn_get_selected_protocol(self->session_, &proto) != 0 || proto.size != 2 ||
          std::memcmp(proto.data, "h3", 2) != 0) {
        self->tls_error_ = Error::New("the server did not choose the protocol h3");
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      if (Error err = self->SetupHttp3()) {
        self->tls_error_ = err;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      self->ready_ = true;
      self->WakeAll();
      return 0;
    };
    c.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (!self->h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
      const nghttp3_ssize n =
          nghttp3_conn_read_stream(self->h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      // What nghttp3 took for itself; body bytes are credited as read.
      ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
      ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
      return 0;
    };
    c.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    c.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      if (self->h3_) {
        const int rv = nghttp3_conn_close_stream(self->h3_, id, code);
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // A stream nghttp3 never knew (reset before its head went out).
      if (auto st = self->Find(id)) {
        st->closed = true;
        st->reader.Notify();
        st->pump.Notify();
        self->StreamClosed(id);
      }
      return 0;
    };
    c.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (auto st = self->Find(id); st && !st->in_done && !st->err) {
        st->err = Errorf("http3: the server reset the stream (code {:#x})", code);
      }
      if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    c.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    c.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) -> int {
      static_cast<Conn*>(ud)->WakeAll();
      return 0;
    };
    c.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (self->h3_ && nghttp3_conn_unblock_stream(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    return c;
  }();
  return &cb;
}

const nghttp3_callbacks* Conn::H3Callbacks() {
  static const nghttp3_callbacks cb = [] {
    nghttp3_callbacks c{};
    c.acked_stream_data = [](nghttp3_conn*, int64_t id, uint64_t len, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      auto st = self->Find(id);
      if (!st) return 0;
      st->Ack(len);
      st->pump.Notify();
      return 0;
    };
    c.stream_close = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      auto st = self->Find(id);
      if (!st) return 0;
      st->closed = true;
      if (!st->in_done && !st->err) {
        st->err = code == NGHTTP3_H3_NO_ERROR ? Error::New("http3: stream closed before the response ended")
                                              : Errorf("http3: stream closed (code {:#x})", code);
      }
      st->reader.Notify();
      st->pump.Notify();
      self->StreamClosed(id);
      return 0;
    };
    c.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      auto st = self->Find(id);
      if (!st || st->body_closed) {
        // Nobody reads it: the credit goes straight back.
        ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
        ngtcp2_conn_extend_max_offset(self->conn_, len);
        return 0;
      }
      st->in.append(reinterpret_cast<const char*>(data), len);
      st->reader.Notify();
      return 0;
    };
    c.deferred_consume = [](nghttp3_conn*, int64_t id, size_t consumed, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, consumed);
      ngtcp2_conn_extend_max_offset(self->conn_, consumed);
      return 0;
    };
    c.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                       void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      auto st = self->Find(id);
      if (!st) return 0;
      const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
      std::string_view nm(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
      st->header_bytes += n.len + v.len + 32;
      if (st->header_bytes > self->shared_->opts.max_response_header_bytes) {
        st->err = Errorf("http3: response header larger than {} bytes", self->shared_->opts.max_response_header_bytes);
        self->Reset(*st, NGHTTP3_H3_EXCESSIVE_LOAD);
        st->reader.Notify();
        return 0;
      }
      if (nm == ":status") {
        int code = 0;
        std::from_chars(val.data(), val.data() + val.size(), code);
        st->status = code;
      } else if (!nm.starts_with(":")) {
        st->header.Add(std::string(nm), std::string(val));
      }
      return 0;
    };
    c.end_headers = [](nghttp3_conn*, int64_t id, int fin, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      auto st = self->Find(id);
      if (!st || st->err) return 0;
      if (st->status >= 100 && st->status < 200) {
        // The interim heads count toward the limit of the head, and only
        // so many of them are taken.
        if (++st->interim > kMaxInterimResponses) {
          st->err = Errorf("http3: more than {} interim (1xx) responses", kMaxInterimResponses);
          self->Reset(*st, NGHTTP3_H3_EXCESSIVE_LOAD);
          st->reader.Notify();
          return 0;
        }
        if (st->status != 100 && st->on_informational) st->on_informational(st->status, st->header);
        st->status = 0;
        st->header = Header();
        return 0;
      }
      if (st->status < 200 || st->status > 999) {
        st->err = Errorf("http3: invalid response status {}", st->status);
        self->Reset(*st, NGHTTP3_H3_MESSAGE_ERROR);
        st->reader.Notify();
        return 0;
      }
      st->head_done = true;
      if (fin) st->in_done = true;
      st->reader.Notify();
      return 0;
    };
    c.recv_trailer = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                        void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      auto st = self->Find(id);
      if (!st) return 0;
      const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
      std::string_view nm(reinterpret_cast<const char*>(n.base), n.len);
      if (!nm.starts_with(":")) {
        st->trailer->Add(std::string(nm), std::string(reinterpret_cast<const char*>(v.base), v.len));
      }
      return 0;
    };
    c.end_stream = [](nghttp3_conn*, int64_t id, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (auto st = self->Find(id)) {
        st->in_done = true;
        st->reader.Notify();
      }
      return 0;
    };
    c.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      ngtcp2_conn_shutdown_stream_read(self->conn_, id, code);
      return 0;
    };
    c.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      ngtcp2_conn_shutdown_stream_write(self->conn_, id, code);
      return 0;
    };
    c.shutdown = [](nghttp3_conn*, int64_t, void* ud) -> int {
      // GOAWAY: the requests under way finish; new ones take a new connection.
      auto* self = static_cast<Conn*>(ud);
      self->going_away_ = true;
      if (auto pool = self->pool_.lock()) pool->Forget(self->key_, self);
      self->retired_ = true;
      if (self->streams_.empty()) {
        asio::post(self->ex_, [s = self->shared_from_this()] {
          if (s->streams_.empty()) s->Close({});
        });
      }
      return 0;
    };
    return c;
  }();
  return &cb;
}

}  // namespace

struct H3Transport::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<const Shared> shared;
  mutable std::mutex mu;
  std::unordered_map<const void*, std::shared_ptr<WorkerPool>> pools;

  std::shared_ptr<WorkerPool> PoolFor(const Executor& ex) {
    std::lock_guard lk(mu);
    auto& p = pools[&ex.context()];
    if (!p) p = std::make_shared<WorkerPool>(ex);
    return p;
  }

  Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req);
};

Task<Result<ClientResponse>> H3Transport::Impl::RoundTrip(const ClientRequest& req) {
  auto url = ParseURL(req.url);
  if (!url) co_return Fail(url.error());
  if (url->scheme != "https") co_return Fail(Errorf("unsupported protocol scheme \"{}\" for HTTP/3", url->scheme));
  if (url->host.empty()) co_return Fail(Error::New("no host in request URL"));
  if (req.method.empty() || !ValidHeaderFieldName(req.method)) co_return Fail(Errorf("invalid method {:?}", req.method));
  if (req.method == "CONNECT" || req.header.Has("Upgrade")) {
    co_return Fail(Error::New("protocol upgrades and CONNECT are not possible over HTTP/3"));
  }
  auto any = co_await asio::this_coro::executor;
  const Executor* ex = any.target<Executor>();
  if (!ex) co_return Fail(Error::New("the client needs an io_context executor"));
  auto pool = PoolFor(*ex);
  std::string host(url->Hostname());
  std::string port(url->Port());
  if (port.empty()) port = "443";
  // The request's own server name, then the transport's, then the host.
  std::string server_name = req.tls_server_name.empty() ? shared->opts.tls.server_name : req.tls_server_name;
  if (server_name.empty()) server_name = host;
  const std::string key = fmt::format("{}|{}", net::JoinHostPort(host, port), server_name);
  // A pooled connection may have ended as the request went out (the
  // server's idle timeout, its GOAWAY, a restart); a request that is
  // harmless to repeat gets one more try on a new connection then.
  const bool replayable = !req.body_source && (req.method == "GET" || req.method == "HEAD" ||
                                               req.method == "OPTIONS" || req.method == "TRACE");
  for (int attempt = 0;; attempt++) {
    std::shared_ptr<Conn> conn;
    if (auto it = pool->conns.find(key); it != pool->conns.end()) {
      if (it->second->Usable()) {
        conn = it->second;
      } else {
        pool->conns.erase(it);
      }
    }
    const bool reused = conn && conn->Established();
    const Deadline handshake_deadline = Clock::now() + shared->HandshakeTimeout();
    if (!conn) {
      // Made once; the requests that come while it shakes hands wait for it.
      conn = std::make_shared<Conn>(*ex, shared, pool, key);
      pool->conns[key] = conn;
      asio::co_spawn(*ex, conn->Start(host, port, server_name), asio::detached);
    }
    if (Error err = co_await conn->Ready(handshake_deadline)) {
      if (err.Is(kTimeout) && conn->ActiveStreams() == 0) conn->Close(err);
      co_return Fail(err);
    }
    auto r = co_await conn->RoundTrip(req, *url, Deadline{});
    if (r || !reused || attempt > 0 || !replayable || conn->Usable()) co_return r;
  }
}

Result<std::unique_ptr<H3Transport>> H3Transport::New(H3ClientOptions opts) {
  auto shared = std::make_shared<Shared>();
  shared->opts = std::move(opts);
  const H3TlsSettings& t = shared->opts.tls;
  if (int rv = gnutls_certificate_allocate_credentials(&shared->cred); rv != 0) {
    return Fail(Errorf("tls: credentials: {}", gnutls_strerror(rv)));
  }
  if (t.system_roots) {
    if (int rv = gnutls_certificate_set_x509_system_trust(shared->cred); rv < 0) {
      return Fail(Errorf("tls: system roots: {}", gnutls_strerror(rv)));
    }
  }
  for (const std::string& der : t.roots_der) {
    const gnutls_datum_t d = Datum(der);
    if (int rv = gnutls_certificate_set_x509_trust_mem(shared->cred, &d, GNUTLS_X509_FMT_DER); rv < 0) {
      return Fail(Errorf("tls: trusted root: {}", gnutls_strerror(rv)));
    }
  }
  if (t.certificates) {
    gnutls_certificate_set_retrieve_function2(shared->cred, Conn::RetrieveCertificate);
  } else if (t.certificate) {
    const gnutls_datum_t c = Datum(t.certificate->chain_pem), k = Datum(t.certificate->key_pem);
    if (int rv = gnutls_certificate_set_x509_key_mem2(shared->cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0) {
      return Fail(Errorf("tls: client certificate: {}", gnutls_strerror(rv)));
    }
  }
  auto impl = std::make_shared<Impl>();
  impl->shared = std::move(shared);
  return std::unique_ptr<H3Transport>(new H3Transport(std::move(impl)));
}

H3Transport::~H3Transport() {
  // Each worker lets go of its own connections: idle ones close at once,
  // busy ones once their last request ends.
  std::lock_guard lk(impl_->mu);
  for (auto& [ctx, pool] : impl_->pools) {
    asio::post(pool->ex, [pool = pool] {
      auto conns = std::move(pool->conns);
      pool->conns.clear();
      for (auto& [key, c] : conns) c->Retire();
    });
  }
}

Task<Result<ClientResponse>> H3Transport::RoundTrip(const ClientRequest& req) {
  auto impl = impl_;
  std::optional<Result<ClientResponse>> r;
  try {
    r.emplace(co_await impl->RoundTrip(req));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    r.emplace(Fail(Error::New("request canceled")));
  }
  if (!*r) co_return Fail(Wrapf(r->error(), "{} {}: {}", req.method, req.url, r->error()));
  co_return std::move(*r);
}

void H3Transport::CloseIdleConnections() {
  std::lock_guard lk(impl_->mu);
  for (auto& [ctx, pool] : impl_->pools) {
    asio::post(pool->ex, [pool = pool] {
      std::vector<std::shared_ptr<Conn>> idle;
      for (auto& [key, c] : pool->conns) {
        if (c->ActiveStreams() == 0) idle.push_back(c);
      }
      for (auto& c : idle) c->Close({});
    });
  }
}

size_t H3Transport::Connections() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (auto& [ctx, pool] : impl_->pools) {
    if (pool->ex.running_in_this_thread()) n += pool->conns.size();
  }
  return n;
}

}  // namespace orvak::http
