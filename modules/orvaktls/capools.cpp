/*
 * Builds sets of trusted CA certificates from configuration: inline base64 DER, PEM files, PKI app
 * authorities, storage keys or HTTP endpoints. Each source's Provision fills a fresh
 * CertificatePool and assigns it to pool_ as its last step, so a failed run leaves pool_ as it
 * was. PEM sources go through AppendCertsFromPEM, inline ones through decodeBase64DERCert, and
 * both end in ParseCertificateDER and AddCert. A finished pool is consumed as an OpenSSL store or
 * as PEM text; TLSConfig takes the text to set up an HTTP client, which is how the HTTP source can
 * itself use another pool for its downloads.
 */
#include "modules/orvaktls/capools.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <mutex>

#include "core/orvak.h"
#include "core/replacer.h"
#include "modules/orvakpki/pki.h"
#include "modules/orvaktls/certloaders.h"
#include "platform/base/base64.h"
#include "platform/fs/os_fs.h"
#include "platform/http/url.h"
#include "tolvane/storage.h"

namespace orvak::modules::orvaktls {

namespace {

// Takes the newest entry of OpenSSL's per-thread error queue and then empties the queue, so that a
// later failure can't report a stale reason. The reason text is a static string and survives the
// clearing. An empty queue or a code without text gives the generic message.
std::string opensslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "malformed certificate";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "malformed certificate";
}

Error pkiAppMissing(bool intermediate, const Error& err) {
  if (intermediate) return Wrapf(err, "pki_intermediate CA pool requires that a PKI app is configured: {}", err);
  return Wrapf(err, "pki_root CA pool requires that a PKI app is configured: {}", err);
}

}  // namespace

// Accepts exactly one certificate. d2i_X509 moves p past the bytes it consumed, so p must land on
// the end of the input: a 900-byte certificate in a 905-byte buffer leaves p at 900 and fails as
// trailing data. The handle is owned before that check, so the failing path frees it too.
Result<X509Ptr> ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Fail(Errorf("x509: {}", opensslReason()));
  X509Ptr cert(x, X509_free);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(Errorf("x509: trailing data"));
  }
  return cert;
}

// Reads certificates laid end to end, each d2i_X509 call leaving p at the start of the next. Empty
// input gives an empty vector, not an error, while one malformed certificate fails the whole call
// and drops those already read.
Result<std::vector<X509Ptr>> ParseCertificatesDER(std::string_view der) {
  std::vector<X509Ptr> out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  while (p < end) {
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (!x) return Fail(Errorf("x509: {}", opensslReason()));
    out.emplace_back(x, X509_free);
  }
  return out;
}

// The first i2d_X509 call just measures, the second writes. The second also advances the pointer
// it is given, hence the separate p. An encoding failure yields an empty string.
std::string CertificateDER(X509* cert) {
  std::string out;
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

Result<X509Ptr> decodeBase64DERCert(std::string_view text) {
  auto der = Base64StdDecode(text);
  if (!der) return Fail(der.error());
  return ParseCertificateDER(*der);
}

// ---- the pool ----

void CertificatePool::AddCert(X509Ptr cert) {
  // A linear scan keeps the pool free of duplicates and in order of first insertion, which is also
  // the order PEM() writes. A repeated certificate is silently ignored.
  for (const X509Ptr& have : certs_) {
    if (X509_cmp(have.get(), cert.get()) == 0) return;
  }
  certs_.push_back(std::move(cert));
}

// Returns true once at least one certificate was parsed, even if the pool already held it. Other
// block types, blocks with PEM headers and CERTIFICATE blocks with bad DER are skipped: a key, a
// good certificate and a malformed one add one certificate and return true.
bool CertificatePool::AppendCertsFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  bool any = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Ends the loop at the end of the text, but also at a block whose PEM framing or base64 is
    // broken, so blocks after that one are not read. A failed read hands over no buffers; a
    // successful one gives three that must be freed below, whether or not the block was used.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && std::string_view(header).empty()) {
      auto cert = ParseCertificateDER(std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
      if (cert) {
        AddCert(std::move(*cert));
        any = true;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks itself leaves a "no start line" error in the queue, which would
  // otherwise surface in unrelated OpenSSL calls on this thread.
  ERR_clear_error();
  return any;
}

X509_STORE* CertificatePool::NewStore() const {
  X509_STORE* store = X509_STORE_new();
  // Every certificate of the pool is an anchor, an intermediate too: a
  // chain that reaches one is trusted without going up to a root.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The store takes its own reference to each certificate, so it stays valid after the pool is
  // gone. The caller owns the returned store and must free it.
  for (const X509Ptr& c : certs_) X509_STORE_add_cert(store, c.get());
  return store;
}

std::string CertificatePool::PEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  for (const X509Ptr& c : certs_) PEM_write_bio_X509(bio.get(), c.get());
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied out before the BIO is freed. An
  // empty pool gives an empty string, which makeTLSClientConfig checks for.
  const long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// ---- inline ----

const json::Record<InlineCAPool>& InlineCAPool::JsonFields() {
  static const json::Record<InlineCAPool> r{
      json::Field("trusted_ca_certs", &InlineCAPool::trusted_ca_certs, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo InlineCAPool::OrvakModule() const {
  return {"tls.ca_pool.source.inline", [] { return std::make_unique<InlineCAPool>(); }};
}

Error InlineCAPool::Provision(Context&) {
  auto pool = std::make_shared<CertificatePool>();
  for (size_t i = 0; i < trusted_ca_certs.size(); ++i) {
    auto cert = decodeBase64DERCert(trusted_ca_certs[i]);
    // The index counts from zero, so a bad second entry is reported as index 1. One bad entry
    // fails the whole pool.
    if (!cert) return Wrapf(cert.error(), "parsing certificate at index {}: {}", i, cert.error());
    pool->AddCert(std::move(*cert));
  }
  pool_ = std::move(pool);
  return {};
}

// ---- files ----

const json::Record<FileCAPool>& FileCAPool::JsonFields() {
  static const json::Record<FileCAPool> r{
      json::Field("pem_files", &FileCAPool::pem_files, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo FileCAPool::OrvakModule() const {
  return {"tls.ca_pool.source.file", [] { return std::make_unique<FileCAPool>(); }};
}

Error FileCAPool::Provision(Context&) {
  auto pool = std::make_shared<CertificatePool>();
  fs::OsFS os;
  for (const std::string& path : pem_files) {
    auto pem = os.ReadFile(path);
    if (!pem) return Wrapf(pem.error(), "reading {}: {}", path, pem.error());
    pool->AppendCertsFromPEM(*pem);
  }
  pool_ = std::move(pool);
  return {};
}

// ---- local authorities ----

const json::Record<PKIRootCAPool>& PKIRootCAPool::JsonFields() {
  static const json::Record<PKIRootCAPool> r{
      json::Field("authority", &PKIRootCAPool::authority, json::kOmitEmpty),
  };
  return r;
}
ModuleInfo PKIRootCAPool::OrvakModule() const {
  return {"tls.ca_pool.source.pki_root", [] { return std::make_unique<PKIRootCAPool>(); }};
}

const json::Record<PKIIntermediateCAPool>& PKIIntermediateCAPool::JsonFields() {
  static const json::Record<PKIIntermediateCAPool> r{
      json::Field("authority", &PKIIntermediateCAPool::authority, json::kOmitEmpty),
  };
  return r;
}
ModuleInfo PKIIntermediateCAPool::OrvakModule() const {
  return {"tls.ca_pool.source.pki_intermediate", [] { return std::make_unique<PKIIntermediateCAPool>(); }};
}

// Serves both PKI pools; intermediate() selects the certificates to collect and the wording of the
// errors. An app registered as "pki" but of another type is reported like a missing one.
Error PKICAPoolBase::Provision(Context& ctx) {
  auto app = ctx.AppIfConfigured("pki");
  if (!app) return pkiAppMissing(intermediate(), app.error());
  auto pki = std::dynamic_pointer_cast<orvakpki::PKI>(*app);
  if (!pki) return pkiAppMissing(intermediate(), Errorf("the pki app is not the PKI app"));
  auto pool = std::make_shared<CertificatePool>();
  for (const std::string& id : authority) {
    auto ca = pki->GetCA(ctx, id);
    if (!ca) return Wrapf(ca.error(), "getting CA {}: {}", id, ca.error());
    if (intermediate()) {
      // The whole intermediate chain is added, and NewStore makes each of its certificates a trust
      // anchor in its own right.
      for (const orvakpki::CertPtr& c : (*ca)->IntermediateCertificateChain()) pool->AddCert(c);
    } else if (orvakpki::CertPtr root = (*ca)->RootCertificate()) {
      pool->AddCert(root);
    }
  }
  pool_ = std::move(pool);
  return {};
}

// ---- storage ----

const json::Record<StoragePool>& StoragePool::JsonFields() {
  static const json::Record<StoragePool> r{
      json::Field("storage", &StoragePool::storage, json::kOmitEmpty, "namespace=orvak.storage inline_key=module"),
      json::Field("pem_keys", &StoragePool::pem_keys, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo StoragePool::OrvakModule() const {
  return {"tls.ca_pool.source.storage", [] { return std::make_unique<StoragePool>(); }};
}

// A configured storage module takes precedence over the context's storage. It is loaded before
// pem_keys is checked, so a broken module is reported ahead of a missing key list.
Error StoragePool::Provision(Context& ctx) {
  std::shared_ptr<tolvane::Storage> st;
  if (!storage.empty()) {
    auto mod = ctx.LoadModule(*this, &StoragePool::storage);
    if (!mod) return Wrapf(mod.error(), "loading storage module: {}", mod.error());
    auto* conv = dynamic_cast<StorageConverter*>(mod->get());
    if (!conv) {
      Error e = Errorf("module {} is not a orvak.StorageConverter", GetModuleID(**mod));
      return Wrapf(e, "loading storage module: {}", e);
    }
    auto converted = conv->TolvaneStorage();
    if (!converted) return Wrapf(converted.error(), "creating storage configuration: {}", converted.error());
    st = std::move(*converted);
  } else {
    st = ctx.Storage();
  }
  if (pem_keys.empty()) return Errorf("no PEM keys specified");
  if (!st) return Errorf("no storage to load certificates from");
  auto pool = std::make_shared<CertificatePool>();
  for (const std::string& key : pem_keys) {
    auto pem = st->Load(ctx, key);
    if (!pem) return Wrapf(pem.error(), "error loading cert '{}' from storage: {}", key, pem.error());
    // Each key must yield at least one parsable certificate; one that yields none fails the pool
    // rather than being passed over.
    if (!pool->AppendCertsFromPEM(*pem)) return Errorf("failed to add certificate '{}' to pool", key);
  }
  pool_ = std::move(pool);
  return {};
}

// ---- client TLS settings ----

const json::Record<TLSConfig>& TLSConfig::JsonFields() {
  using T = TLSConfig;
  static const json::Record<T> r{
      json::Field("ca", &T::ca, json::kOmitEmpty, "namespace=tls.ca_pool.source inline_key=provider"),
      json::Field("insecure_skip_verify", &T::insecure_skip_verify, json::kOmitEmpty),
      json::Field("handshake_timeout", &T::handshake_timeout, json::kOmitEmpty),
      json::Field("server_name", &T::server_name, json::kOmitEmpty),
      json::Field("renegotiation", &T::renegotiation, json::kOmitEmpty),
  };
  return r;
}

// Has three outcomes: an error, an empty optional when nothing here changes the client's TLS
// behavior, or filled settings. The set flag tells the last two apart; for example, renegotiation
// "once" alone is validated but still gives an empty optional.
Result<std::optional<http::ClientTlsSettings>> TLSConfig::makeTLSClientConfig(Context& ctx) {
  std::shared_ptr<Replacer> repl = replacerOf(ctx);
  http::ClientTlsSettings cfg;
  bool set = false;
  if (!ca.empty()) {
    auto mod = ctx.LoadModule(*this, &TLSConfig::ca);
    if (!mod) return Fail(mod.error());
    auto* source = dynamic_cast<CA*>(mod->get());
    if (!source) return Fail(Errorf("module {} is not a orvaktls.CA", GetModuleID(**mod)));
    // An empty pool trusts nothing; it must not fall back to the system's
    // roots, so it stays a PEM text that verifies no server.
    std::shared_ptr<const CertificatePool> pool = source->CertPool();
    // A source that returns no pool at all is treated like one with an empty pool.
    cfg.ca_pem = pool ? pool->PEM() : std::string();
    if (cfg.ca_pem.empty()) cfg.ca_pem = "-";
    set = true;
  }
  // The client stack here never renegotiates; every level is accepted,
  // and a server's request to renegotiate is refused.
  if (renegotiation != "" && renegotiation != "never" && renegotiation != "once" && renegotiation != "freely") {
    return Fail(Errorf("invalid TLS renegotiation level: {}", renegotiation));
  }
  // Placeholders are resolved first, so a server_name that resolves to an empty text doesn't count
  // as a setting.
  cfg.server_name = repl->ReplaceKnown(server_name, "");
  if (!cfg.server_name.empty()) set = true;
  cfg.insecure_skip_verify = insecure_skip_verify;
  if (insecure_skip_verify) set = true;
  if (!set) return std::optional<http::ClientTlsSettings>();
  return std::optional<http::ClientTlsSettings>(std::move(cfg));
}

// ---- HTTP ----

const json::Record<HTTPCertPool>& HTTPCertPool::JsonFields() {
  static const json::Record<HTTPCertPool> r{
      json::Field("endpoints", &HTTPCertPool::endpoints, json::kOmitEmpty),
      json::Field("tls", &HTTPCertPool::tls, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo HTTPCertPool::OrvakModule() const {
  return {"tls.ca_pool.source.http", [] {
            auto m = std::make_unique<HTTPCertPool>();
            // The download limit is set in the factory, so an HTTPCertPool constructed directly
            // doesn't get it from here.
            m->client.max_body_bytes = kMaxCAPoolDownload;
            return m;
          }};
}

Error HTTPCertPool::Provision(Context& ctx) {
  // Works on a copy of the client options, which carries the body limit along and keeps the TLS
  // settings out of the client member.
  http::ClientOptions opts = client;
  if (tls) {
    auto settings = tls->makeTLSClientConfig(ctx);
    if (!settings) return settings.error();
    // An empty optional leaves the TLS options copied from client in place.
    if (*settings) opts.tls = std::move(**settings);
  }
  const http::Client c(opts);
  auto pool = std::make_shared<CertificatePool>();
  for (const std::string& endpoint : endpoints) {
    http::ClientRequest req;
    req.url = endpoint;
    auto res = c.Do(ctx, req);
    if (!res) return res.error();
    // Every endpoint must contribute a parsable certificate; the first that fails ends
    // provisioning, and the certificates already fetched are dropped with the local pool.
    if (!pool->AppendCertsFromPEM(res->body)) return Errorf("failed to add certs from URL: {}", endpoint);
  }
  pool_ = std::move(pool);
  return {};
}

// Checks all endpoints instead of stopping at the first bad one. With the first and third of three
// malformed, the message holds two lines, one per bad URL, and the wrapped cause is the error of
// the first.
Error HTTPCertPool::Validate() {
  std::string all;
  Error first;
  for (const std::string& endpoint : endpoints) {
    auto u = http::ParseURL(endpoint);
    if (u) continue;
    if (!first) first = u.error();
    if (!all.empty()) all += '\n';
    all += u.error().message();
  }
  if (!first) return {};
  return Wrapf(first, "{}", all);
}

// May be called repeatedly or from several threads: call_once registers the modules a single time.
// A new pool type has to be added to this list.
void RegisterCAPools() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule<InlineCAPool>();
    RegisterModule<FileCAPool>();
    RegisterModule<PKIRootCAPool>();
    RegisterModule<PKIIntermediateCAPool>();
    RegisterModule<StoragePool>();
    RegisterModule<HTTPCertPool>();
  });
}

}  // namespace orvak::modules::orvaktls
