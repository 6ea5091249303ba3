/*
 * Picks a certificate for an incoming TLS handshake and installs it on the connection.
 * GetCertificateWithContext and its coroutine twin GetCertificateAsync run the same steps: an
 * event handler may refuse, a TLS-ALPN-01 validation gets its challenge certificate, and other
 * clients go on to the handshake lookup. getCertificateFromCache turns the client's name or local
 * address into a cached certificate. Installation goes either through UseCertificate, onto the
 * single connection, or through UseCertificateContext, which switches the connection to a context
 * cached per certificate and base context. Both leave the OCSP staple in OpenSSL ex-data, where
 * sendStaple finds it. TLSConfig wires the first way into a server through serveHandshake.
 */
#include "tolvane/handshake.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include "bexor/acme/openssl.h"
#include "bexor/tlsalpn01.h"
#include "platform/async/runtime.h"
#include "platform/base/strings.h"
#include "platform/net/addr.h"
#include "platform/net/tls_conn.h"
#include "tolvane/cache.h"
#include "tolvane/ondemand.h"
#include "tolvane/solvers.h"

namespace orvak::tolvane {

namespace {

json::Value numbers(const std::vector<uint16_t>& v) {
  json::Value out = json::Value::Array();
  for (uint16_t n : v) out.array().emplace_back(n);
  return out;
}

// The event's copy of the ClientHello.
json::Value serializableClientHello(const net::ClientHello& hello, const HelloConn& conn) {
  json::Value v = json::Value::Object();
  v.Set("CipherSuites", numbers(hello.cipher_suites));
  v.Set("ServerName", hello.server_name);
  v.Set("SupportedCurves", numbers(hello.supported_groups));
  // The key is kept with an empty list, so a reader of the event finds it present.
  v.Set("SupportedPoints", json::Value::Array());
  v.Set("SignatureSchemes", numbers(hello.signature_schemes));
  json::Value protos = json::Value::Array();
  for (const std::string& p : hello.alpn) protos.array().emplace_back(p);
  v.Set("SupportedProtos", std::move(protos));
  v.Set("SupportedVersions", numbers(hello.supported_versions));
  // One known address is enough to write both keys; the other may then be an empty string. With
  // neither known, both keys are left out.
  if (!conn.RemoteAddr.empty() || !conn.LocalAddr.empty()) {
    v.Set("RemoteAddr", conn.RemoteAddr);
    v.Set("LocalAddr", conn.LocalAddr);
  }
  return v;
}

// The error field appears only on failure and the certificate fields only when `cert` is not null,
// so one helper serves both outcomes of a selection.
std::vector<LogField> resultFields(const Error& err, std::string_view name, const Certificate* cert) {
  std::vector<LogField> f;
  if (err) f.push_back({"error", err.message()});
  f.push_back({"identifier", std::string(name)});
  if (cert) {
    f.push_back({"subjects", namesText(cert->Names)});
    f.push_back({"managed", cert->managed ? "true" : "false"});
    f.push_back({"issuer_key", cert->issuerKey});
    f.push_back({"hash", cert->hash});
  }
  return f;
}

// Signature schemes by key: RSA (PKCS#1 v1.5 and PSS with an RSA key),
// ECDSA by curve, Ed25519.
bool schemeFitsKey(uint16_t scheme, int key_type, int curve) {
  switch (key_type) {
    case EVP_PKEY_RSA:
      return scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601 || scheme == 0x0201 ||
             (scheme >= 0x0804 && scheme <= 0x0806);
    case EVP_PKEY_EC:
      return (curve == NID_X9_62_prime256v1 && scheme == 0x0403) || (curve == NID_secp384r1 && scheme == 0x0503) ||
             (curve == NID_secp521r1 && scheme == 0x0603);
    case EVP_PKEY_ED25519:
      return scheme == 0x0807;
    default:
      return false;
  }
}

}  // namespace

std::string normalizedName(std::string_view name) { return ToLowerASCII(TrimSpace(name)); }

// Strips the port and then any IPv6 zone, so an address like fe80::1%eth0 is looked up as fe80::1.
// An address that does not split into host and port is taken whole, and without a `%` the find
// gives npos, which keeps the full string.
std::string localIPFromConn(const HelloConn& conn) {
  if (conn.LocalAddr.empty()) return "";
  auto host = net::SplitHostView(conn.LocalAddr);
  std::string_view h = host ? *host : std::string_view(conn.LocalAddr);
  return std::string(h.substr(0, h.find('%')));
}

// Checks only the key against the client's signature schemes, not the names, the chain or the
// validity dates. One fitting scheme is enough. A client that sent no schemes, or a certificate
// without a key, counts as supported because there is nothing to compare.
bool clientSupportsCertificate(const net::ClientHello& hello, const Certificate& cert) {
  if (hello.signature_schemes.empty() || !cert.PrivateKey) return true;
  const int key_type = EVP_PKEY_get_base_id(cert.PrivateKey.get());
  int curve = 0;
  if (key_type == EVP_PKEY_EC) {
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(cert.PrivateKey.get(), "group", group, sizeof group, &len) == 1) {
      // The provider reports the curve by name; a name that is not an OpenSSL short name gets a
      // second try as a long name or a dotted OID.
      curve = OBJ_sn2nid(group);
      if (curve == NID_undef) curve = OBJ_txt2nid(group);
    }
  }
  for (uint16_t s : hello.signature_schemes) {
    if (schemeFitsKey(s, key_type, curve)) return true;
  }
  return false;
}

// Order matters: the first choice that is both supported and within its dates wins. Failing that,
// the last supported one is returned even though it is out of date, and failing that, the first
// choice. With A unsupported and B and C both expired, the result is C. A single choice is
// returned unchecked, so only an empty list is an error.
Result<std::shared_ptr<const Certificate>> DefaultCertificateSelector(
    const net::ClientHello& hello, const std::vector<std::shared_ptr<const Certificate>>& choices) {
  if (choices.empty()) return Fail(Errorf("no certificates available"));
  if (choices.size() == 1) return choices.front();
  const Time now = std::chrono::system_clock::now();
  std::shared_ptr<const Certificate> best;
  for (const auto& c : choices) {
    if (!clientSupportsCertificate(hello, *c)) continue;
    // Overwritten on each supported choice, which is why the fallback is the last of them.
    best = c;
    if (now > notBefore(c->Leaf.get()) && now < expiresAt(c->Leaf.get())) return c;
  }
  return best ? best : choices.front();
}

// Null means that nothing was selected, and getCertificateFromCache then tries its next name. A
// selector's error also ends as null and is seen only in the debug log.
std::shared_ptr<const Certificate> selectCert(const Config& cfg, const net::ClientHello& hello,
                                              std::string_view name) {
  std::shared_ptr<const Logger> log = cfg.Logger ? cfg.Logger : NopLogger();
  std::vector<std::shared_ptr<const Certificate>> choices = cfg.certCache->getAllMatchingCerts(name);
  if (choices.empty()) {
    if (!cfg.CertSelection) {
      log->Debug("no matching certificates and no custom selection logic", {{"identifier", std::string(name)}});
      return nullptr;
    }
    log->Debug("no matching certificate; will choose from all certificates", {{"identifier", std::string(name)}});
    // A custom selector is offered the whole cache when no name matched, so it may return a
    // certificate that does not cover `name`, or be handed an empty list. The default selector
    // never gets here with an empty list.
    choices = cfg.certCache->getAllCerts();
  }
  // Every handshake comes here: the fields are made only to be written.
  const bool debug = log->Enabled(LogLevel::kDebug);
  if (debug) {
    log->Debug("choosing certificate",
               {{"identifier", std::string(name)}, {"num_choices", std::to_string(choices.size())}});
  }
  Result<std::shared_ptr<const Certificate>> chosen =
      cfg.CertSelection ? cfg.CertSelection->SelectCertificate(hello, choices)
                        : DefaultCertificateSelector(hello, choices);
  if (debug) {
    const Error err = chosen ? Error() : chosen.error();
    log->Debug(cfg.CertSelection ? "custom certificate selection results" : "default certificate selection results",
               resultFields(err, name, chosen && *chosen ? chosen->get() : nullptr));
  }
  if (!chosen) return nullptr;
  return *chosen;
}

// Tries names from the most to the least specific and stops at the first hit. With a server name:
// the name itself, its wildcard forms, then FallbackServerName. Without one: the local IP,
// DefaultServerName, then FallbackServerName. Hits on the default or fallback name are marked
// `defaulted` rather than `matched`, and handshakeMayWait relies on that difference. No hit gives
// an empty result.
CacheLookup getCertificateFromCache(const Config& cfg, const net::ClientHello& hello, const HelloConn& conn) {
  const std::string sni = normalizedName(hello.server_name);
  auto found = [](std::shared_ptr<const Certificate> c, bool defaulted) {
    return CacheLookup{std::move(c), !defaulted, defaulted};
  };
  if (!sni.empty()) {
    if (auto c = selectCert(cfg, hello, sni)) return found(c, false);
    for (const std::string& w : wildcardForms(sni, false)) {
      if (auto c = selectCert(cfg, hello, w)) return found(c, false);
    }
  } else {
    if (!conn.LocalAddr.empty()) {
      // A client that connects by IP address sends no server name, so the address it reached
      // stands in for one and counts as a real match.
      if (auto c = selectCert(cfg, hello, localIPFromConn(conn))) return found(c, false);
    }
    if (!cfg.DefaultServerName.empty()) {
      if (auto c = selectCert(cfg, hello, normalizedName(cfg.DefaultServerName))) return found(c, true);
    }
  }
  if (!cfg.FallbackServerName.empty()) {
    if (auto c = selectCert(cfg, hello, normalizedName(cfg.FallbackServerName))) return found(c, true);
  }
  return {};
}

namespace {

// The `tls_get_certificate` event, which may refuse the handshake.
Error emitGetCertificate(const Config& cfg, const Context& ctx, const net::ClientHello& hello, const HelloConn& conn) {
  // Checked before the ClientHello is copied to JSON, so handshakes pay for that copy only when a
  // handler wants this event.
  if (!cfg.OnEvent || (cfg.EventWanted && !cfg.EventWanted("tls_get_certificate"))) return Error();
  EventData data{{"client_hello", serializableClientHello(hello, conn)}};
  Error err = cfg.emit(ctx, "tls_get_certificate", data);
  if (!err) return Error();
  if (cfg.Logger) {
    cfg.Logger->Error("TLS handshake aborted by event handler",
                      {{"server_name", hello.server_name}, {"remote", conn.RemoteAddr}, {"error", err.message()}});
  }
  return Wrapf(err, "handshake aborted by event handler: {}", err);
}

// A validation handshake gets the challenge certificate, whatever the
// cache holds for the name.
bool isValidationHandshake(const net::ClientHello& hello) {
  // The protocol must be the only one offered, as a validator does. A client offering both h2 and
  // acme-tls/1 is treated as an ordinary one.
  return !hello.server_name.empty() && hello.alpn.size() == 1 && hello.alpn.front() == "acme-tls/1";
}

// Uses the certificate already attached to the challenge when there is one and otherwise builds it
// from the challenge. A null certificate without an error is turned into a failure, so a
// successful result carries a usable pointer. `distributed` is passed along only for the log line.
Result<ChallengeCert> challengeCertFromInfo(Result<std::pair<Challenge, bool>> info) {
  if (!info) return Fail(info.error());
  auto& [chal, distributed] = *info;
  if (chal.data) return ChallengeCert{chal.data, distributed};
  Result<std::shared_ptr<const Certificate>> made = challengeCertificate(chal);
  if (!made) return Fail(Errorf("making TLS-ALPN challenge certificate: {}", made.error()));
  if (!*made) return Fail(Errorf("got nil TLS-ALPN challenge certificate but no error"));
  return ChallengeCert{std::move(*made), distributed};
}

Result<std::shared_ptr<const Certificate>> servedChallenge(const Config& cfg, const net::ClientHello& hello,
                                                           const HelloConn& conn, Result<ChallengeCert> chal) {
  if (!chal) {
    if (cfg.Logger) {
      cfg.Logger->Error("tls-alpn challenge", {{"remote_addr", conn.RemoteAddr},
                                               {"server_name", hello.server_name},
                                               {"error", chal.error().message()}});
    }
    return Fail(chal.error());
  }
  if (cfg.Logger) {
    cfg.Logger->Info("served key authentication certificate", {{"server_name", hello.server_name},
                                                                {"challenge", "tls-alpn-01"},
                                                                {"remote", conn.RemoteAddr},
                                                                {"distributed", chal->distributed ? "true" : "false"}});
  }
  return chal->cert;
}

}  // namespace

// False only for a real match that is unmanaged or whose config has no OnDemand. A default or
// fallback hit is not `matched`, so it gives true, the same as no hit at all. Reading `hit.cert`
// is fine there, since `matched` is set only together with a non-null certificate.
bool handshakeMayWait(const Config& cfg, const net::ClientHello& hello, const HelloConn& conn) {
  CacheLookup hit = getCertificateFromCache(cfg, hello, conn);
  if (hit.matched) return hit.cert->managed && cfg.OnDemand;
  return true;
}

Result<std::shared_ptr<const Certificate>> GetCertificateWithContext(const Config& cfg, const Context& ctx,
                                                                     const net::ClientHello& hello,
                                                                     const HelloConn& conn) {
  // The event comes first, so a handler can refuse validation handshakes too.
  if (Error err = emitGetCertificate(cfg, ctx, hello, conn)) return Fail(err);
  if (isValidationHandshake(hello)) return servedChallenge(cfg, hello, conn, getTLSALPNChallengeCert(cfg, ctx, hello));
  // `lookup` lives on this stack frame and carries the ClientHello to code that sees only the
  // context.
  async::WithValue lookup(ctx, std::string(HelloInfoContextKey), ClientHelloInfo{hello, conn});
  return getCertDuringHandshake(cfg, lookup, hello, conn, true);
}

// The arguments are references held across suspension points, so the caller must keep the config,
// context, hello and conn alive until the task finishes.
net::Task<Result<std::shared_ptr<const Certificate>>> GetCertificateAsync(const Config& cfg, const Context& ctx,
                                                                          const net::ClientHello& hello,
                                                                          const HelloConn& conn) {
  if (Error err = emitGetCertificate(cfg, ctx, hello, conn)) co_return Fail(err);
  if (isValidationHandshake(hello)) {
    // A placeholder that both branches below overwrite.
    Result<ChallengeCert> chal = Fail(Error());
    // A challenge known to this process is answered without leaving the coroutine's thread; it is
    // logged as not distributed.
    if (std::optional<Challenge> found = GetACMEChallenge(hello.server_name)) {
      chal = challengeCertFromInfo(std::pair{std::move(*found), false});
    } else {
      // Another instance's challenge is read from storage: on the blocking
      // pool, which waiting handshakes never fill.
      auto look = [&] { return getTLSALPNChallengeCert(cfg, ctx, hello); };
      chal = co_await async::Blocking().Run(look);
    }
    co_return servedChallenge(cfg, hello, conn, std::move(chal));
  }
  async::WithValue lookup(ctx, std::string(HelloInfoContextKey), ClientHelloInfo{hello, conn});
  Result<std::shared_ptr<const Certificate>> out = co_await getCertDuringHandshakeAsync(cfg, lookup, hello, conn, true);
  co_return out;
}

Result<ChallengeCert> getTLSALPNChallengeCert(const Config& cfg, const Context& ctx, const net::ClientHello& hello) {
  return challengeCertFromInfo(cfg.getACMEChallengeInfo(ctx, hello.server_name, true));
}

namespace {

// OpenSSL calls this when the SSL or SSL_CTX holding the slot is freed. The slot may never have
// been set; deleting null does nothing.
void freeStaple(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int stapleIndex() {
  // The static registers the slot once per process, on first use and under the language's
  // thread-safe initialisation. A second registration would give another index, and staples stored
  // under the first would not be found.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStaple);
  return idx;
}

// The staple of a context made for one certificate.
int ctxStapleIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStaple);
  return idx;
}

// The context a certificate's context was made from.
int baseIndex() {
  // No free function: the slot borrows the base context and does not own it.
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Sends the staple UseCertificate put on the connection, or the one of the
// certificate's context, when the client asked for one.
int sendStaple(SSL* ssl, void*) {
  const auto* staple = static_cast<const std::string*>(SSL_get_ex_data(ssl, stapleIndex()));
  // The connection's own staple wins. UseCertificateContext clears that slot so that the lookup
  // falls through to the context's staple.
  if (staple == nullptr) staple = static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxStapleIndex()));
  // NOACK lets the handshake go on without a staple instead of failing it.
  if (staple == nullptr || staple->empty()) return SSL_TLSEXT_ERR_NOACK;
  // OpenSSL takes ownership of the buffer and frees it with its own allocator, so it cannot point
  // into the stored string.
  auto* buf = static_cast<unsigned char*>(OPENSSL_malloc(staple->size()));
  if (buf == nullptr) return SSL_TLSEXT_ERR_NOACK;
  std::memcpy(buf, staple->data(), staple->size());
  SSL_set_tlsext_status_ocsp_resp(ssl, buf, static_cast<long>(staple->size()));
  return SSL_TLSEXT_ERR_OK;
}

// The chain after the leaf, parsed; null when a certificate does not parse.
STACK_OF(X509)* parsedChain(const TLSCertificate& cert) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Starts at 1 because the leaf, at index 0, is handed to OpenSSL separately.
  for (size_t i = 1; i < cert.Chain.size(); ++i) {
    const auto* der = reinterpret_cast<const unsigned char*>(cert.Chain[i].data());
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert.Chain[i].size()));
    if (x) sk_X509_push(chain, x);
  }
  return chain;
}

// Builds a server context holding one certificate. `configure` runs first, so the stapling
// callback, certificate and key set afterwards replace any it installed. On each failure path the
// owning `ctx` frees the half-built context.
Result<net::SslCtx> makeCertContext(const Certificate& cert, SSL_CTX* base,
                                    const std::function<Error(SSL_CTX*)>& configure) {
  net::SslCtx ctx = net::AdoptSslCtx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(bexor::acme::OpenSSLError("creating TLS context"));
  SSL_CTX* raw = ctx.get();
  if (Error err = configure(raw)) return Fail(err);
  EnableOCSPStapling(raw);
  STACK_OF(X509)* chain = parsedChain(cert);
  const int ok = SSL_CTX_use_cert_and_key(raw, cert.Leaf.get(), cert.PrivateKey.get(), chain, 1);
  // OpenSSL took its own references to the chain, so ours are dropped whether or not the call
  // succeeded.
  sk_X509_pop_free(chain, X509_free);
  if (ok != 1) return Fail(bexor::acme::OpenSSLError("using certificate"));
  if (!cert.OCSPStaple.empty()) {
    auto staple = std::make_unique<std::string>(cert.OCSPStaple);
    if (SSL_CTX_set_ex_data(raw, ctxStapleIndex(), staple.get()) != 1) {
      return Fail(bexor::acme::OpenSSLError("attaching the OCSP staple"));
    }
    // Ownership passes to the context only after the slot is set; before that, the early return
    // still frees the string.
    staple.release();
  }
  if (SSL_CTX_set_ex_data(raw, baseIndex(), base) != 1) return Fail(bexor::acme::OpenSSLError("linking TLS contexts"));
  return ctx;
}

}  // namespace

void EnableOCSPStapling(SSL_CTX* ctx) { SSL_CTX_set_tlsext_status_cb(ctx, sendStaple); }

// Installs leaf, key and chain on this connection alone, replacing what it had; the final 1 asks
// for that override. The chain is parsed again on each call, work that UseCertificateContext does
// once per cached context.
Error UseCertificate(SSL* ssl, const TLSCertificate& cert) {
  if (!cert.Leaf || !cert.PrivateKey) return Errorf("certificate has no leaf or key");
  STACK_OF(X509)* chain = parsedChain(cert);
  const int ok = SSL_use_cert_and_key(ssl, cert.Leaf.get(), cert.PrivateKey.get(), chain, 1);
  sk_X509_pop_free(chain, X509_free);
  if (ok != 1) return bexor::acme::OpenSSLError("using certificate");
  // Setting a slot does not free its old value, and the free function runs only when the
  // connection ends, so an earlier staple is deleted here.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, stapleIndex()));
  SSL_set_ex_data(ssl, stapleIndex(), cert.OCSPStaple.empty() ? nullptr : new std::string(cert.OCSPStaple));
  return {};
}

// Switches the connection to a context that already holds the certificate, building it through
// makeCertContext on the first use with this `base`. `configure` runs only on that build, so its
// settings must suit later connections sharing the context.
Error UseCertificateContext(SSL* ssl, const Certificate& cert, const net::SslCtx& base,
                            const std::function<Error(SSL_CTX*)>& configure) {
  if (!cert.Leaf || !cert.PrivateKey) return Errorf("certificate has no leaf or key");
  Result<net::SslCtx> made = cert.contexts.Get(base, [&] { return makeCertContext(cert, base.get(), configure); });
  if (!made) return made.error();
  // OpenSSL returns the context now in use, so anything else means the switch failed. The
  // connection takes its own reference, and `made` may go out of scope.
  if (SSL_set_SSL_CTX(ssl, made->get()) != made->get()) return bexor::acme::OpenSSLError("using certificate");
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, stapleIndex()));
  // A staple left by an earlier UseCertificate belongs to another certificate and would hide the
  // context's own in sendStaple.
  SSL_set_ex_data(ssl, stapleIndex(), nullptr);
  return {};
}

// After UseCertificateContext the connection reports the certificate's context; the link set by
// makeCertContext leads back to the original. A context without that link is its own base.
SSL_CTX* BaseContext(const SSL* ssl) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  if (auto* base = static_cast<SSL_CTX*>(SSL_CTX_get_ex_data(ctx, baseIndex()))) return base;
  return ctx;
}

// Returns the context made for `base`, calling `make` if there is none. Failures are not stored,
// so the next call tries again.
Result<net::SslCtx> CertContexts::Get(const net::SslCtx& base, const Make& make) const {
  // Owner identity: a new base at the address of one that is gone is
  // another base.
  auto same = [&](const Made& m) { return !m.base.owner_before(base) && !base.owner_before(m.base); };
  {
    std::lock_guard lock(mu_);
    for (const Made& m : made_) {
      if (same(m)) return m.ctx;
    }
  }
  // Runs without the lock, so a slow build does not hold up handshakes whose context is ready. Two
  // threads may therefore build at once; the second look under the lock keeps the first one stored
  // and drops the other.
  Result<net::SslCtx> made = make();
  if (!made) return made;
  std::lock_guard lock(mu_);
  // Entries of vanished bases are cleared only here, when a new one is about to be added, so
  // size() may count some that have expired.
  std::erase_if(made_, [](const Made& m) { return m.base.expired(); });
  for (const Made& m : made_) {
    if (same(m)) return m.ctx;  // another handshake made it meanwhile
  }
  made_.push_back({base, *made});
  return made;
}

size_t CertContexts::size() const {
  std::lock_guard lock(mu_);
  return made_.size();
}

// `conn` is taken by value so that it lives in the coroutine frame while the lookup, which refers
// to it, is suspended. `cfg` is a plain pointer and must outlive the task.
net::Task<Error> serveHandshake(const Config* cfg, net::TlsHandshake& hs, HelloConn conn) {
  SSL* ssl = hs.ssl();
  if (!ssl) co_return bexor::acme::OpenSSLError("creating TLS connection");
  const net::ClientHello& hello = hs.hello();
  Result<std::shared_ptr<const Certificate>> cert = co_await GetCertificateAsync(*cfg, BackgroundContext(), hello, conn);
  if (!cert) co_return cert.error();
  co_return UseCertificate(ssl, **cert);
}

bool hasAESInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

namespace {

constexpr std::string_view kACMETLS1 = "acme-tls/1";

// Walks the client's ALPN list, in which each name follows a length byte. For h2 then acme-tls/1,
// 14 bytes in all: at 0 the length is 2, so the next entry is at 3; its length 10 ends at 3+1+10 =
// 14, which still fits, and it matches. A length running past the end stops the walk. Without a
// match the handshake continues with no protocol chosen.
int selectACMETLS1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == kACMETLS1) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// The returned options keep a pointer to this Config, which must outlive them and the handshakes
// they start.
Result<net::TlsServerOptions> Config::TLSConfig() const {
  net::SslCtx ctx = net::AdoptSslCtx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(bexor::acme::OpenSSLError("creating TLS context"));
  SSL_CTX* raw = ctx.get();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // Server preference is what makes the order of `suites` count: AES-GCM leads where the CPU has
  // AES instructions, ChaCha20 where it does not. The list governs TLS 1.2 only; TLS 1.3 suites
  // are configured separately in OpenSSL.
  SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  const char* suites = hasAESInstructions()
                           ? "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                             "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"
                           : "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                             "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
  if (SSL_CTX_set_cipher_list(raw, suites) != 1 || SSL_CTX_set1_groups_list(raw, "X25519:P-256") != 1) {
    return Fail(bexor::acme::OpenSSLError("configuring TLS context"));
  }
  SSL_CTX_set_alpn_select_cb(raw, selectACMETLS1, nullptr);
  EnableOCSPStapling(raw);
  net::TlsServerOptions opts;
  opts.ctx = std::move(ctx);
  // The HelloConn is empty, so this path skips the local IP lookup and its events and logs carry
  // no addresses.
  opts.on_client_hello = [this](net::TlsHandshake& hs) { return serveHandshake(this, hs, HelloConn{}); };
  return opts;
}

}  // namespace orvak::tolvane
