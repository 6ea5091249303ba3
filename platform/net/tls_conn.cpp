#include "platform/net/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/net/addr.h"

namespace orvak::net {

namespace asio = boost::asio;

namespace {

constexpr size_t kReadChunk = 16 << 10;

// Grows `s` to `n` bytes without clearing the new ones: a read fills them,
// and only what it filled counts.
void GrowForRead(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [](char*, size_t size) { return size; });
}
// Ciphertext kept back before a write waits for the peer.
constexpr size_t kFlushAt = 64 << 10;
// Parts of a Writev up to this size go into one record.
constexpr size_t kCoalesce = 16 << 10;

// OpenSSL's reason for the failure at the head of this thread's error queue,
// which is then emptied.
std::string SslReason() {
  std::string reason;
  while (unsigned long e = ERR_get_error()) {
    if (!reason.empty()) continue;
    if (const char* r = ERR_reason_error_string(e)) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
  }
  return reason;
}

Error SslError(std::string_view op, SSL* ssl, int rc) {
  const int e = SSL_get_error(ssl, rc);
  std::string reason = SslReason();
  if (reason.empty()) reason = fmt::format("OpenSSL error {}", e);
  // A refused certificate: say why.
  if (const long v = SSL_get_verify_result(ssl); v != X509_V_OK && SSL_is_init_finished(ssl) == 0) {
    reason = fmt::format("{} ({})", reason, X509_verify_cert_error_string(v));
  }
  return Errorf("tls: {}: {}", op, reason);
}

std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// The ALPN choice of a server context: its own order of preference.
struct ServerAlpn {
  std::string wire;
};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* alpn = static_cast<const ServerAlpn*>(arg);
  const std::string_view ours = alpn->wire;
  for (size_t i = 0; i < ours.size();) {
    const size_t n = static_cast<unsigned char>(ours[i]);
    const std::string_view want = ours.substr(i + 1, n);
    for (unsigned int j = 0; j < inlen;) {
      const unsigned int m = in[j];
      if (j + 1 + m > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + j + 1), m) == want) {
        *out = in + j + 1;
        *outlen = static_cast<unsigned char>(m);
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + m;
    }
    i += 1 + n;
  }
  // No protocol in common: go on without one.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// One sender of ciphertext at a time; the others wait their turn.
struct TlsConn::WriteGate {
  explicit WriteGate(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool busy = false;

  Task<void> Wait() {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::deferred));
  }
  void Wake() { timer.cancel(); }
};

SslCtx AdoptSslCtx(SSL_CTX* ctx) { return SslCtx(ctx, SSL_CTX_free); }

namespace {

// The leaf, the rest of the chain and the key that goes with the leaf;
// `whose` starts the name of each part in errors ("client ").
Error UseChainAndKey(SSL_CTX* ctx, std::string_view cert_chain_pem, std::string_view key_pem,
                     std::string_view whose = {}) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(cert_chain_pem.data(), static_cast<int>(cert_chain_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                    X509_free);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Errorf("tls: {}certificate: {}", whose, SslReason());
  }
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Errorf("tls: {}certificate chain: {}", whose, SslReason());
    }
  }
  ERR_clear_error();  // the end of the PEM text
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                    BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return Errorf("tls: {}private key: {}", whose, SslReason());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return Errorf("tls: {}private key: {}", whose, SslReason());
  return Error();
}

// Adds every certificate of `pem` to `store`; none at all is an error.
Error AddRootsPem(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return Errorf("tls: CA PEM holds no certificate");
  return Error();
}

// A client certificate goes with its key: one without the other is a
// configuration fault, not a reason to connect without either.
Error UseClientCertificate(SSL_CTX* ctx, const TlsClientOptions& options) {
  if (options.cert_pem.empty() && options.key_pem.empty()) return Error();
  if (options.cert_pem.empty()) return Errorf("tls: a client key without its certificate");
  if (options.key_pem.empty()) return Errorf("tls: a client certificate without its key");
  return UseChainAndKey(ctx, options.cert_pem, options.key_pem, "client ");
}

}  // namespace

namespace {

int AcceptServerName(SSL*, int*, void*) { return SSL_TLSEXT_ERR_OK; }

}  // namespace

void AcceptServerNames(SSL_CTX* ctx) { SSL_CTX_set_tlsext_servername_callback(ctx, AcceptServerName); }

Result<SslCtx> NewServerContext(std::string_view cert_chain_pem, std::string_view key_pem,
                                std::vector<std::string> alpn) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return Fail(Errorf("tls: new context: {}", SslReason()));
  auto alpn_state = std::make_shared<ServerAlpn>();
  alpn_state->wire = AlpnWire(alpn);
  // The ALPN state lives as long as the context.
  SslCtx ctx(raw, [alpn_state](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  AcceptServerNames(raw);

  if (Error err = UseChainAndKey(raw, cert_chain_pem, key_pem)) return Fail(err);
  if (!alpn_state->wire.empty()) SSL_CTX_set_alpn_select_cb(raw, SelectAlpn, alpn_state.get());
  return ctx;
}

Error CheckClientMaterial(const TlsClientOptions& options) {
  ERR_clear_error();
  SslCtx ctx = AdoptSslCtx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Errorf("tls: new context: {}", SslReason());
  if (!options.ca_pem.empty()) {
    if (Error err = AddRootsPem(SSL_CTX_get_cert_store(ctx.get()), options.ca_pem)) return err;
  }
  return UseClientCertificate(ctx.get(), options);
}

TlsHandshake::~TlsHandshake() {
  if (ssl_) SSL_free(ssl_);
}

void TlsHandshake::UseContext(SslCtx ctx) {
  if (!ctx) return;
  ctx_ = std::move(ctx);
  if (ssl_) SSL_set_SSL_CTX(ssl_, ctx_.get());
}

SSL* TlsHandshake::ssl() {
  if (!ssl_ && ctx_) ssl_ = SSL_new(ctx_.get());
  return ssl_;
}

std::function<Task<Result<std::unique_ptr<Conn>>>(std::unique_ptr<Conn>)> TlsWrapper(TlsServerOptions options) {
  auto shared = std::make_shared<const TlsServerOptions>(std::move(options));
  return [shared](std::unique_ptr<Conn> conn) -> Task<Result<std::unique_ptr<Conn>>> {
    auto tls = co_await TlsConn::Accept(std::move(conn), *shared);
    if (!tls) co_return Fail(tls.error());
    co_return std::unique_ptr<Conn>(std::move(*tls));
  };
}

namespace {

// Memory BIOs of connections that ended with them empty, for the next
// connections of the thread: making and freeing one costs OpenSSL a lock
// and its data. Only BIOs with small buffers are kept, and only so many,
// so that the spares hold little memory.
constexpr size_t kSpareBios = 32;
constexpr size_t kSpareBioBytes = 16 << 10;

// Set once the thread's spares are gone (at its exit): a connection that
// ends after that frees its BIOs.
thread_local bool spares_gone = false;

struct SpareBios {
  std::vector<BIO*> in, out;
  ~SpareBios() {
    spares_gone = true;
    for (BIO* b : in) BIO_free(b);
    for (BIO* b : out) BIO_free(b);
  }
};
thread_local SpareBios spare_bios;

BIO* TakeBio(bool input) {
  std::vector<BIO*>* spares = spares_gone ? nullptr : input ? &spare_bios.in : &spare_bios.out;
  if (!spares || spares->empty()) return BIO_new(BIO_s_mem());
  BIO* b = spares->back();
  spares->pop_back();
  return b;
}

// Takes the caller's reference, the BIO's last.
void GiveBackBio(BIO* b, bool input) {
  if (!b) return;
  std::vector<BIO*>* spares = spares_gone ? nullptr : input ? &spare_bios.in : &spare_bios.out;
  BUF_MEM* mem = nullptr;
  if (spares && spares->size() < kSpareBios && BIO_ctrl_pending(b) == 0 && BIO_get_mem_ptr(b, &mem) == 1 &&
      mem != nullptr && mem->max <= kSpareBioBytes) {
    spares->push_back(b);
    return;
  }
  BIO_free(b);
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<Conn> inner, SSL* ssl) : ForwardingConn(std::move(inner)), ssl_(ssl) {
  in_ = TakeBio(true);
  out_ = TakeBio(false);
  // An empty input is "read more", not the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);
  // OpenSSL's record buffers go while nothing is in them, whatever context
  // the connection's policy made: an idle connection keeps none.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

TlsConn::~TlsConn() {
  if (!closed_) Close();
  // The BIOs outlive the connection, to serve the next one.
  BIO* in = in_ && BIO_up_ref(in_) == 1 ? in_ : nullptr;
  BIO* out = out_ && BIO_up_ref(out_) == 1 ? out_ : nullptr;
  SSL_free(ssl_);
  GiveBackBio(in, true);
  GiveBackBio(out, false);
}

namespace {

void ArmHandshakeDeadlines(Conn& c, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  const Deadline at = std::chrono::steady_clock::now() + std::chrono::duration_cast<Deadline::duration>(timeout);
  (void)c.SetReadDeadline(at);
  (void)c.SetWriteDeadline(at);
}

// A fatal alert in a plaintext record, the answer to a ClientHello the
// server refuses before OpenSSL saw it; the peer then knows why, rather
// than meeting the end of the stream.
Task<void> SendAlert(Conn& c, uint8_t alert) {
  const char record[] = {21, 3, 3, 0, 2, 2, static_cast<char>(alert)};
  const std::string_view bytes(record, sizeof record);
  (void)co_await c.Write(bytes);
}

void ClearHandshakeDeadlines(Conn& c, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  (void)c.SetReadDeadline(Deadline{});
  (void)c.SetWriteDeadline(Deadline{});
}

}  // namespace

Task<Result<std::unique_ptr<TlsConn>>> TlsConn::Accept(std::unique_ptr<Conn> inner, const TlsServerOptions& options) {
  ArmHandshakeDeadlines(*inner, options.handshake_timeout);
  // The records of the ClientHello, and whatever came with them.
  std::string read;
  HelloResult hello;
  for (;;) {
    hello = ParseClientHello(read, options.max_client_hello);
    if (hello.status != HelloStatus::kNeedMore) break;
    const size_t have = read.size();
    GrowForRead(read, have + kReadChunk);
    auto n = co_await inner->ReadSome(std::span<char>(read.data() + have, kReadChunk));
    read.resize(have + (n ? *n : 0));
    if (!n) {
      inner->Close();
      co_return Fail(Error::Wrap(n.error(), fmt::format("tls: reading ClientHello: {}", n.error())));
    }
  }
  if (hello.status == HelloStatus::kNotTLS) {
    inner->Close();
    co_return Fail(Errorf("tls: first record does not look like a TLS handshake"));
  }
  if (hello.status == HelloStatus::kMalformed) {
    inner->Close();
    co_return Fail(Errorf("tls: malformed ClientHello: {}", hello.error));
  }

  TlsHandshake hs(hello.hello, options.ctx);
  if (options.on_client_hello) {
    Error refused = co_await options.on_client_hello(hs);
    if (refused) {
      co_await SendAlert(*inner, hs.alert());
      inner->Close();
      co_return Fail(refused);
    }
  }
  SSL* ssl = hs.ssl();
  if (!ssl) {
    Error err = Errorf("tls: no context for the handshake{}", hs.context() ? fmt::format(": {}", SslReason()) : "");
    co_await SendAlert(*inner, kAlertInternalError);
    inner->Close();
    co_return Fail(err);
  }
  hs.ssl_ = nullptr;  // the connection owns it now
  SSL_set_accept_state(ssl);
  // OpenSSL reads the ClientHello again, from the bytes already read, put
  // straight into its input.
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(inner), ssl));
  c->TakeInput(std::string_view(read));
  c->hello_ = std::move(hello.hello);
  c->gate_ = std::make_unique<WriteGate>(co_await asio::this_coro::executor);
  if (Error err = co_await c->Handshake(options.handshake_timeout)) {
    c->Close();
    co_return Fail(err);
  }
  co_return c;
}

Task<Result<std::unique_ptr<TlsConn>>> TlsConn::Connect(std::unique_ptr<Conn> inner, const TlsClientOptions& options) {
  auto fail = [&](Error err) {
    inner->Close();
    return Fail(std::move(err));
  };
  if (!options.insecure_skip_verify && options.server_name.empty()) {
    co_return fail(Errorf("tls: a server name to verify the certificate against is needed"));
  }
  ERR_clear_error();
  SslCtx ctx = options.ctx;
  if (!ctx) ctx = AdoptSslCtx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) co_return fail(Errorf("tls: new context: {}", SslReason()));
  if (!options.ctx) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  }
  if (!options.ctx && !options.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!options.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1) {
        co_return fail(Errorf("tls: CA file {}: {}", options.ca_file, SslReason()));
      }
    }
    if (!options.ca_pem.empty()) {
      if (Error err = AddRootsPem(SSL_CTX_get_cert_store(ctx.get()), options.ca_pem)) co_return fail(err);
    }
    if (options.ca_file.empty() && options.ca_pem.empty()) SSL_CTX_set_default_verify_paths(ctx.get());
  }
  if (Error err = UseClientCertificate(ctx.get(), options)) co_return fail(err);
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) co_return fail(Errorf("tls: new connection: {}", SslReason()));
  const bool ip = ParseIP(options.server_name).has_value();
  if (!options.server_name.empty() && !ip) SSL_set_tlsext_host_name(ssl, options.server_name.c_str());
  if (!options.insecure_skip_verify) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.server_name.c_str());
    } else {
      SSL_set1_host(ssl, options.server_name.c_str());
    }
  }
  if (const std::string wire = AlpnWire(options.alpn); !wire.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  SSL_set_connect_state(ssl);
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(inner), ssl));
  c->gate_ = std::make_unique<WriteGate>(co_await asio::this_coro::executor);
  if (Error err = co_await c->Handshake(options.handshake_timeout)) {
    c->Close();
    co_return Fail(err);
  }
  co_return c;
}

Task<Error> TlsConn::Handshake(std::chrono::nanoseconds timeout) {
  ArmHandshakeDeadlines(*inner_, timeout);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // Taken now, before a wait lets another connection on this thread use
    // OpenSSL's error queue; only for a failure, not for each round trip.
    Error failed = rc == 1 || e == SSL_ERROR_WANT_READ ? Error() : SslError("handshake", ssl_, rc);
    // What OpenSSL wrote goes out first: an alert on failure too.
    Error sent = co_await FlushOut();
    if (rc == 1) {
      if (sent) co_return Error::Wrap(sent, fmt::format("tls: handshake: {}", sent));
      break;
    }
    if (e != SSL_ERROR_WANT_READ) co_return failed;
    if (sent) co_return Error::Wrap(sent, fmt::format("tls: handshake: {}", sent));
    if (Error err = co_await FillIn()) co_return Error::Wrap(err, fmt::format("tls: handshake: {}", err));
  }
  ClearHandshakeDeadlines(*inner_, timeout);
  SetState();
  ReleaseIdleBuffers();
  co_return Error();
}

void TlsConn::SetState() {
  auto st = std::make_shared<tls::ConnectionState>();
  st->version = static_cast<uint16_t>(SSL_version(ssl_));
  st->version_name = SSL_get_version(ssl_);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
    st->cipher_suite = SSL_CIPHER_get_protocol_id(c);
    st->cipher_name = SSL_CIPHER_get_name(c);
  }
  // The server keeps the name of this ClientHello, which chose the policy
  // and certificate; OpenSSL gives a resumed TLS 1.2 session's own.
  if (hello_) {
    st->server_name = hello_->server_name;
  } else if (const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) {
    st->server_name = sni;
  }
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  if (alpn) st->negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  protocol_ = st->negotiated_protocol;
  st->did_resume = SSL_session_reused(ssl_) == 1;
  // The server's chain holds the peer's own certificate only on the client.
  X509* own = SSL_get0_peer_certificate(ssl_);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  auto der = [](X509* x) {
    std::string out;
    const int n = i2d_X509(x, nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(x, &p);
    return out;
  };
  if (own) st->peer_certificates.push_back(der(own));
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* x = sk_X509_value(chain, i);
    if (x == own || (own && X509_cmp(x, own) == 0)) continue;
    st->peer_certificates.push_back(der(x));
  }
  state_ = std::move(st);
}

Task<Error> TlsConn::FillIn() {
  if (read_buf_.size() < kReadChunk) GrowForRead(read_buf_, kReadChunk);
  auto n = co_await inner_->ReadSome(std::span<char>(read_buf_.data(), read_buf_.size()));
  if (!n) co_return n.error();
  BIO_write(in_, read_buf_.data(), static_cast<int>(*n));
  co_return Error();
}

Task<Error> TlsConn::FlushOut() {
  while (gate_->busy) co_await gate_->Wait();
  if (closed_) co_return Error::Of(kConnClosed);
  gate_->busy = true;
  Error err;
  while (const size_t pending = BIO_ctrl_pending(out_)) {
    write_buf_.resize(std::min(pending, kFlushAt));
    const int got = BIO_read(out_, write_buf_.data(), static_cast<int>(write_buf_.size()));
    if (got <= 0) break;
    write_buf_.resize(static_cast<size_t>(got));
    err = co_await inner_->Write(write_buf_);
    if (err) break;
  }
  gate_->busy = false;
  gate_->Wake();
  if (close_write_after_flush_ && !err) {
    close_write_after_flush_ = false;
    err = inner_->CloseWrite();
  }
  co_return err;
}

Task<Result<size_t>> TlsConn::ReadSome(std::span<char> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (closed_) co_return Fail(Error::Of(kConnClosed));
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (rc == 1) co_return n;
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_ZERO_RETURN) co_return Fail(Error::Of(kEOF));  // close_notify
    if (e != SSL_ERROR_WANT_READ) co_return Fail(SslError("read", ssl_, rc));
    // Reading may have made answers (a key update): they go out unless a
    // writer is sending already, which then takes them along.
    if (BIO_ctrl_pending(out_) > 0 && !gate_->busy) {
      if (Error err = co_await FlushOut()) co_return Fail(err);
    }
    if (Error err = co_await FillIn()) co_return Fail(err);
  }
}

Task<Error> TlsConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_ || shutdown_sent_) co_return Error::Of(kConnClosed);
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) co_return SslError("write", ssl_, 0);
    data.remove_prefix(n);
    if (BIO_ctrl_pending(out_) >= kFlushAt) {
      if (Error err = co_await FlushOut()) co_return err;
    }
  }
  co_return co_await FlushOut();
}

Task<Error> TlsConn::Writev(std::span<const std::string_view> parts) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  if (total <= kCoalesce) {
    // Small parts (a response head and its body) share a record.
    scratch_.clear();
    for (std::string_view p : parts) scratch_ += p;
    std::string joined = std::move(scratch_);
    Error err = co_await Write(joined);
    scratch_ = std::move(joined);
    co_return err;
  }
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (Error err = co_await Write(p)) co_return err;
  }
  co_return Error();
}

Conn* TlsConn::Underlying() {
  if (auto* replay = dynamic_cast<ReplayConn*>(inner_.get())) {
    return replay->Pending().empty() ? &replay->inner() : nullptr;
  }
  return inner_.get();
}

TlsConn::PlainRead TlsConn::ReadPlain(std::span<char> buf, size_t& n, Error& err) {
  ERR_clear_error();
  n = 0;
  const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (rc == 1) return PlainRead::kData;
  const int e = SSL_get_error(ssl_, rc);
  if (e == SSL_ERROR_ZERO_RETURN) return PlainRead::kEOF;
  if (e == SSL_ERROR_WANT_READ) return PlainRead::kNeedInput;
  err = SslError("read", ssl_, rc);
  return PlainRead::kError;
}

std::span<char> TlsConn::InputSpace() {
  if (read_buf_.size() < kReadChunk) GrowForRead(read_buf_, kReadChunk);
  return {read_buf_.data(), read_buf_.size()};
}

void TlsConn::TakeInput(size_t n) {
  if (n > 0) BIO_write(in_, read_buf_.data(), static_cast<int>(n));
}

void TlsConn::TakeInput(std::string_view bytes) {
  if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

bool TlsConn::InputBuffered() const { return SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(in_) > 0; }

void TlsConn::ReleaseIdleBuffers() {
  std::string().swap(read_buf_);
  std::string().swap(write_buf_);
  std::string().swap(scratch_);
  if (direct_off_ >= direct_out_.size()) {
    std::string().swap(direct_out_);
    direct_off_ = 0;
  }
  // A memory BIO keeps the largest buffer it ever held: empty ones are
  // replaced by new ones, which hold nothing.
  if (BIO_ctrl_pending(in_) == 0 && BIO_ctrl_pending(out_) == 0) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
      BIO_free(in);
      BIO_free(out);
      return;
    }
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
  }
}

Error TlsConn::EncryptPlain(std::span<const std::string_view> parts) {
  if (closed_ || shutdown_sent_) return Error::Of(kConnClosed);
  auto put = [&](std::string_view data) -> Error {
    while (!data.empty()) {
      ERR_clear_error();
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) return SslError("write", ssl_, 0);
      data.remove_prefix(n);
    }
    return {};
  };
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  if (parts.size() > 1 && total <= kCoalesce) {
    scratch_.clear();
    for (std::string_view p : parts) scratch_ += p;
    return put(scratch_);
  }
  for (std::string_view p : parts) {
    if (Error err = put(p)) return err;
  }
  return {};
}

std::string_view TlsConn::PendingOutput() {
  if (direct_off_ >= direct_out_.size()) {
    direct_out_.clear();
    direct_off_ = 0;
    if (const size_t pending = BIO_ctrl_pending(out_)) {
      direct_out_.resize(pending);
      const int got = BIO_read(out_, direct_out_.data(), static_cast<int>(pending));
      direct_out_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
  }
  return std::string_view(direct_out_).substr(direct_off_);
}

bool TlsConn::OutputPending() const { return direct_off_ < direct_out_.size() || BIO_ctrl_pending(out_) > 0; }

bool TlsConn::Usable() {
  if (closed_ || shutdown_sent_) return false;
  bool eof = false;
  if (const int fd = inner_->NativeHandle(); fd >= 0) {
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        BIO_write(in_, buf, static_cast<int>(n));
        continue;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
  }
  ERR_clear_error();
  char b;
  size_t n = 0;
  const int rc = SSL_peek_ex(ssl_, &b, 1, &n);
  const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  ERR_clear_error();
  // Answers OpenSSL made (to a key update) go out with the next write.
  return rc != 1 && e == SSL_ERROR_WANT_READ && !eof;
}

void TlsConn::SendPendingNow() {
  const int fd = inner_->NativeHandle();
  if (fd < 0) return;
  // Direct writes' ciphertext still unsent goes first.
  while (direct_off_ < direct_out_.size()) {
    const ssize_t n = ::send(fd, direct_out_.data() + direct_off_, direct_out_.size() - direct_off_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    direct_off_ += static_cast<size_t>(n);
  }
  char buf[512];
  while (BIO_ctrl_pending(out_) > 0) {
    const int n = BIO_read(out_, buf, sizeof buf);
    if (n <= 0) return;
    // The wrappers underneath pass writes through as they are.
    if (::send(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL) != n) return;
  }
}

Error TlsConn::CloseWrite() {
  if (closed_) return Error::Of(kConnClosed);
  if (!shutdown_sent_) {
    shutdown_sent_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  if (gate_->busy) {
    // The sender in progress takes close_notify along and ends the direction.
    close_write_after_flush_ = true;
    return {};
  }
  SendPendingNow();
  return inner_->CloseWrite();
}

void TlsConn::Close() {
  if (!closed_ && !shutdown_sent_ && SSL_is_init_finished(ssl_) == 1) {
    // OpenSSL drops a session from its cache when the connection ends
    // without a shutdown: close_notify keeps it resumable by session ID.
    // It goes out only when nothing else waits to be sent before it.
    shutdown_sent_ = true;
    const bool idle = !(gate_ && gate_->busy) && !OutputPending();
    ERR_clear_error();
    const int rc = SSL_shutdown(ssl_);
    ERR_clear_error();
    if (rc >= 0 && idle) SendPendingNow();
  }
  closed_ = true;
  inner_->Close();
  if (gate_) gate_->Wake();
}

}  // namespace orvak::net
