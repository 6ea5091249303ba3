// TLS over a Conn with OpenSSL. The server side reads the ClientHello itself
// before OpenSSL does, so that a hook can choose the context and set the
// handshake's options from it (and may wait to do so, as for a certificate
// issued on demand); the handshake then runs over the bytes read, replayed.
// OpenSSL works on memory BIOs: every byte goes through the inner Conn, so
// TLS stacks on whatever the listener wrappers made (a PROXY header reader).
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/client_hello.h"
#include "platform/net/conn.h"
#include "platform/net/task.h"

namespace orvak::tls {

// What a handshake settled, for handlers and matchers.
struct ConnectionState {
  uint16_t version = 0;             // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  std::string version_name;         // "TLSv1.3"
  uint16_t cipher_suite = 0;        // the IANA code point
  std::string cipher_name;          // OpenSSL's name, "TLS_AES_128_GCM_SHA256"
  std::string server_name;          // the SNI name
  std::string negotiated_protocol;  // ALPN; empty without
  bool did_resume = false;
  // DER, the peer's own certificate first; empty when it sent none.
  std::vector<std::string> peer_certificates;
  // False for a request that came as TLS early data, before the handshake
  // finished.
  bool handshake_complete = true;
};

}  // namespace orvak::tls

namespace orvak::net {

// TLS alert descriptions a server sends when it refuses a ClientHello.
inline constexpr uint8_t kAlertHandshakeFailure = 40;
inline constexpr uint8_t kAlertInternalError = 80;
inline constexpr uint8_t kAlertUnrecognizedName = 112;

// A shared OpenSSL context.
using SslCtx = std::shared_ptr<SSL_CTX>;
// Takes over one reference to `ctx`.
SslCtx AdoptSslCtx(SSL_CTX* ctx);

// A server context with one certificate chain and key (PEM) and the ALPN
// protocols it accepts, in its order of preference; TLS 1.2 and 1.3.
Result<SslCtx> NewServerContext(std::string_view cert_chain_pem, std::string_view key_pem,
                                std::vector<std::string> alpn = {});

// Has a server context take the SNI name a handshake sends as OpenSSL
// itself would: recorded in the session, so that a resumed TLS 1.2 session
// still knows it, and acknowledged to the client. The name is read before
// OpenSSL runs, so nothing else tells OpenSSL that it was accepted.
void AcceptServerNames(SSL_CTX* ctx);

// The server handshake as the ClientHello hook sees it.
class TlsHandshake {
 public:
  TlsHandshake(const ClientHello& hello, SslCtx ctx) : hello_(hello), ctx_(std::move(ctx)) {}
  ~TlsHandshake();
  TlsHandshake(const TlsHandshake&) = delete;
  TlsHandshake& operator=(const TlsHandshake&) = delete;

  const ClientHello& hello() const { return hello_; }
  // The context the handshake uses. Choose it before the first ssl(): a
  // later switch goes through SSL_set_SSL_CTX, which keeps the first
  // context's verification and options.
  void UseContext(SslCtx ctx);
  const SslCtx& context() const { return ctx_; }
  // The connection's SSL, made from the context on the first call: set
  // verification and per-connection options on it. Null if OpenSSL fails.
  SSL* ssl();
  // The alert (a TLS AlertDescription) sent when the hook refuses the
  // handshake; internal_error unless the hook says better.
  void SetAlert(uint8_t alert) { alert_ = alert; }
  uint8_t alert() const { return alert_; }

 private:
  friend class TlsConn;
  const ClientHello& hello_;
  SslCtx ctx_;
  SSL* ssl_ = nullptr;
  uint8_t alert_ = kAlertInternalError;
};

struct TlsServerOptions {
  // The context unless the hook chooses another.
  SslCtx ctx;
  // Runs once the ClientHello is read, before the handshake starts; it may
  // wait. An error refuses the connection.
  std::function<Task<Error>(TlsHandshake&)> on_client_hello;
  // Bounds the ClientHello read and the handshake (not the hook's wait); zero
  // leaves the connection's deadlines alone.
  std::chrono::nanoseconds handshake_timeout{0};
  size_t max_client_hello = kMaxClientHelloSize;
};

struct TlsClientOptions {
  // Sent as SNI (unless an IP address) and what the server's certificate
  // must name.
  std::string server_name;
  std::vector<std::string> alpn;
  // Trusted roots, PEM: a file, or the text itself. Neither: the system's.
  std::string ca_file;
  std::string ca_pem;
  // The client certificate chain (leaf first) and its private key, PEM
  // text, for servers that ask for one; both or neither.
  std::string cert_pem;
  std::string key_pem;
  // Accepts any certificate: only when asked for in so many words.
  bool insecure_skip_verify = false;
  std::chrono::nanoseconds handshake_timeout{0};
  // A prepared client context (roots, verification mode, client
  // certificate, groups); when set, `ca_file` and `ca_pem` are unused and
  // `insecure_skip_verify` only turns off the name check.
  SslCtx ctx;
};

// Checks what `options` holds in PEM text (the roots, the client
// certificate and key) as a handshake would load it, so that a bad file is
// reported when it is configured rather than at the first connection.
Error CheckClientMaterial(const TlsClientOptions& options);

// The same as a listener wrapper, in the form of ServerOptions::wrap_conn.
std::function<Task<Result<std::unique_ptr<Conn>>>(std::unique_ptr<Conn>)> TlsWrapper(TlsServerOptions options);

class TlsConn final : public ForwardingConn {
 public:
  // Reads the ClientHello from `inner`, runs the hook and the handshake.
  // Errors read "tls: ..." and keep the kind of an I/O failure (kTimeout,
  // kEOF). The connection is closed on failure.
  static Task<Result<std::unique_ptr<TlsConn>>> Accept(std::unique_ptr<Conn> inner, const TlsServerOptions& options);
  // The client handshake over `inner`.
  static Task<Result<std::unique_ptr<TlsConn>>> Connect(std::unique_ptr<Conn> inner, const TlsClientOptions& options);

  ~TlsConn() override;

  Task<Result<size_t>> ReadSome(std::span<char> buf) override;
  Task<Error> Write(std::string_view data) override;
  Task<Error> Writev(std::span<const std::string_view> parts) override;
  // Sends close_notify, then ends the sending direction underneath.
  Error CloseWrite() override;
  void Close() override;
  std::string_view Protocol() const override { return protocol_; }
  std::shared_ptr<const tls::ConnectionState> TlsState() const override { return state_; }

  // Whether an idle connection can carry another exchange. Takes in what
  // the peer sent meanwhile, without waiting, and lets OpenSSL handle it:
  // records after the handshake (session tickets, key updates) leave it
  // usable; the end of the stream, close_notify, an alert or application
  // data nobody asked for do not. Reads the socket underneath directly, so
  // only for a connection nothing buffers beneath (a dialed one).
  bool Usable();

  // Direct I/O, for an engine that reads and writes the socket underneath
  // itself and so saves the coroutine layers of ReadSome and Write: one
  // reader and one writer, on the connection's worker, after the handshake.
  //
  // The connection under TLS once the handshake's pre-read bytes are all
  // replayed; null while some are not.
  Conn* Underlying();
  enum class PlainRead { kData, kNeedInput, kEOF, kError };
  // Decrypts what came in into `buf` (`n` bytes); kNeedInput when no whole
  // record is buffered, kEOF on close_notify.
  PlainRead ReadPlain(std::span<char> buf, size_t& n, Error& err);
  // Room for ciphertext read from the socket; TakeInput(n) adds n of it.
  std::span<char> InputSpace();
  void TakeInput(size_t n);
  // Adds ciphertext read elsewhere (into a buffer of the caller's).
  void TakeInput(std::string_view bytes);
  // Whether input waits in OpenSSL or beneath it, decrypted or not: then a
  // read must not wait for the socket, which signals nothing for it.
  bool InputBuffered() const;
  // Lets go of the buffers an idle connection does not need (they come
  // back with the next read or write).
  void ReleaseIdleBuffers();
  // Encrypts `parts` (small ones share a record); the ciphertext waits in
  // PendingOutput until OutputSent says it went out.
  Error EncryptPlain(std::span<const std::string_view> parts);
  std::string_view PendingOutput();
  void OutputSent(size_t n) { direct_off_ += n; }
  bool OutputPending() const;

  SSL* ssl() const { return ssl_; }
  // The ClientHello the server side read; null on the client side.
  const ClientHello* client_hello() const { return hello_ ? &*hello_ : nullptr; }

 private:
  struct WriteGate;
  TlsConn(std::unique_ptr<Conn> inner, SSL* ssl);

  Task<Error> Handshake(std::chrono::nanoseconds timeout);
  // Reads from the inner connection into OpenSSL's input.
  Task<Error> FillIn();
  // Sends what OpenSSL wrote, one sender at a time.
  Task<Error> FlushOut();
  // OpenSSL's output so far, without waiting: for close_notify.
  void SendPendingNow();
  void SetState();

  SSL* ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::unique_ptr<WriteGate> gate_;
  std::string read_buf_;
  std::string write_buf_;
  std::string scratch_;
  std::string direct_out_;  // ciphertext of direct writes, sent from direct_off_
  size_t direct_off_ = 0;
  std::optional<ClientHello> hello_;
  std::string protocol_;
  std::shared_ptr<const tls::ConnectionState> state_;
  bool shutdown_sent_ = false;
  bool close_write_after_flush_ = false;
  bool closed_ = false;
};

}  // namespace orvak::net
