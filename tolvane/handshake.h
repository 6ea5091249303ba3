// Choosing the certificate a handshake is served: from the cache by the
// client's server name, its wildcard forms, the local address, and the
// configuration's default and fallback names.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "platform/base/error.h"
#include "platform/net/client_hello.h"
#include "platform/net/task.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"

namespace orvak::net {
class TlsHandshake;
}

namespace orvak::tolvane {

// The addresses of the connection a ClientHello came on; empty when the
// handshake has no connection.
struct HelloConn {
  std::string LocalAddr;
  std::string RemoteAddr;
};


// Nothing in the cache or storage serves the handshake's name.
inline constexpr ErrorKind kNoCertificateAvailable{"no certificate available"};

// The certificate for a handshake, after the `tls_get_certificate` event.
Result<std::shared_ptr<const Certificate>> GetCertificateWithContext(const Config& cfg, const Context& ctx,
                                                                     const net::ClientHello& hello,
                                                                     const HelloConn& conn = {});

// Whether choosing the handshake's certificate may load, obtain or renew
// (and so wait): anything but a cache hit that needs no maintenance. A
// handshake that cannot suspend (QUIC's) asks this first.
bool handshakeMayWait(const Config& cfg, const net::ClientHello& hello, const HelloConn& conn);

// The same for a handshake coroutine (TCP and QUIC): cached certificates
// and in-memory challenges are answered without leaving the worker, and a
// handshake that waits for a load, an issuance or a renewal holds no thread
// meanwhile. The arguments must outlive the awaiting.
net::Task<Result<std::shared_ptr<const Certificate>>> GetCertificateAsync(const Config& cfg, const Context& ctx,
                                                                          const net::ClientHello& hello,
                                                                          const HelloConn& conn);

// Serves the handshake the certificate GetCertificateAsync chooses:
// the hook of a TLS server configuration.
net::Task<Error> serveHandshake(const Config* cfg, net::TlsHandshake& hs, HelloConn conn);
// Puts the record's chain, key and OCSP staple on the connection.
Error UseCertificate(SSL* ssl, const TLSCertificate& cert);
// The same through a context made once for the record from `base`, the
// context the connection was made from (see CertContexts): `configure`
// sets a new context up as `base` is for what OpenSSL reads from a
// connection's context during its handshake (callbacks, security level);
// options, ciphers, groups, verification and sessions stay the
// connection's and `base`'s.
Error UseCertificateContext(SSL* ssl, const Certificate& cert, const std::shared_ptr<SSL_CTX>& base,
                            const std::function<Error(SSL_CTX*)>& configure);
// The context the connection was made from, whether or not a certificate's
// context took over since: what callbacks find their state on.
SSL_CTX* BaseContext(const SSL* ssl);
// Lets connections of the context send the staple UseCertificate gave them
// to clients that ask for one.
void EnableOCSPStapling(SSL_CTX* ctx);

// Whether the processor has AES instructions: AES-GCM suites are then
// preferred over ChaCha20-Poly1305.
bool hasAESInstructions();

// The TLS-ALPN-01 certificate for a validation handshake, and whether its
// challenge came from storage.
struct ChallengeCert {
  std::shared_ptr<const Certificate> cert;
  bool distributed = false;
};
Result<ChallengeCert> getTLSALPNChallengeCert(const Config& cfg, const Context& ctx, const net::ClientHello& hello);

// The built-in choice among several candidates: the first the client can
// use that is currently valid, else the last usable, else the first.
Result<std::shared_ptr<const Certificate>> DefaultCertificateSelector(
    const net::ClientHello& hello, const std::vector<std::shared_ptr<const Certificate>>& choices);

// Whether the client can verify a signature by the certificate's key, by
// the signature schemes it offered (all of them when it offered none).
bool clientSupportsCertificate(const net::ClientHello& hello, const Certificate& cert);

struct CacheLookup {
  std::shared_ptr<const Certificate> cert;
  bool matched = false;
  bool defaulted = false;
};
CacheLookup getCertificateFromCache(const Config& cfg, const net::ClientHello& hello, const HelloConn& conn);
std::shared_ptr<const Certificate> selectCert(const Config& cfg, const net::ClientHello& hello,
                                              std::string_view name);

std::string normalizedName(std::string_view name);
// The host part of the local address, without an IPv6 zone.
std::string localIPFromConn(const HelloConn& conn);

}  // namespace orvak::tolvane
