#include "orvakconfig/httploader.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/admin.h"
#include "core/logger.h"
#include "core/replacer.h"
#include "orvakconfig/load.h"
#include "platform/fs/os_fs.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/http/url.h"
#include "platform/net/tls_conn.h"
#include "tolvane/certificate.h"

namespace orvak::orvakconfig {

const json::Record<HTTPLoaderTLS>& HTTPLoaderTLS::JsonFields() {
  using T = HTTPLoaderTLS;
  static const json::Record<T> r{
      json::Field("use_server_identity", &T::use_server_identity, json::kOmitEmpty),
      json::Field("client_certificate_file", &T::client_certificate_file, json::kOmitEmpty),
      json::Field("client_certificate_key_file", &T::client_certificate_key_file, json::kOmitEmpty),
      json::Field("root_ca_pem_files", &T::root_ca_pem_files, json::kOmitEmpty),
  };
  return r;
}

const json::Record<HTTPLoader>& HTTPLoader::JsonFields() {
  using T = HTTPLoader;
  static const json::Record<T> r{
      json::Field("method", &T::method, json::kOmitEmpty),
      json::Field("url", &T::url, json::kOmitEmpty),
      json::Field("header", &T::header, json::kOmitEmpty),
      json::Field("timeout", &T::timeout, json::kOmitEmpty),
      json::Field("adapter", &T::adapter, json::kOmitEmpty),
      json::Field("tls", &T::tls, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo HTTPLoader::OrvakModule() const {
  return {"orvak.config_loaders.http", [] { return std::make_unique<HTTPLoader>(); }};
}

namespace {

std::string SslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown error";
}

// The client context of a `tls` record that sets something: verification
// always on, the given roots in the place of the system's, and the client
// certificate when there is one.
struct ClientTLS {
  std::vector<tolvane::TLSCertificate> certificates;
  std::optional<std::vector<std::string>> roots_pem;  // one text per file

  Result<net::SslCtx> Build() const {
    ERR_clear_error();
    net::SslCtx ctx = net::AdoptSslCtx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return Fail(Errorf("tls: new context: {}", SslErrorText()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (roots_pem) {
      // A fresh context's store is empty: only these roots are trusted.
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      for (const std::string& pem : *roots_pem) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
          X509_STORE_add_cert(store, cert);
          X509_free(cert);
        }
        ERR_clear_error();
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Fail(Errorf("tls: system roots: {}", SslErrorText()));
    }
    // One client certificate per context: the first, as the server's
    // request gives no way to choose among the identity's here.
    if (!certificates.empty()) {
      const tolvane::TLSCertificate& c = certificates.front();
      if (c.Chain.empty() || !c.PrivateKey) return Fail(Errorf("tls: client certificate without chain or key"));
      for (size_t i = 0; i < c.Chain.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.Chain[i].data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.Chain[i].size()));
        if (!x) return Fail(Errorf("tls: client certificate: {}", SslErrorText()));
        const int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), x) : SSL_CTX_add1_chain_cert(ctx.get(), x);
        X509_free(x);
        if (ok != 1) return Fail(Errorf("tls: client certificate: {}", SslErrorText()));
      }
      if (SSL_CTX_use_PrivateKey(ctx.get(), c.PrivateKey.get()) != 1) {
        return Fail(Errorf("tls: client certificate key: {}", SslErrorText()));
      }
    }
    return ctx;
  }
};

http::Task<Result<std::unique_ptr<net::Conn>>> ConnectTLS(net::SslCtx ctx, std::unique_ptr<net::Conn> conn,
                                                         std::string server_name) {
  net::TlsClientOptions o;
  o.server_name = std::move(server_name);
  o.alpn = {"http/1.1"};
  o.ctx = std::move(ctx);
  auto tls = co_await net::TlsConn::Connect(std::move(conn), o);
  if (!tls) co_return Fail(tls.error());
  co_return std::unique_ptr<net::Conn>(std::move(*tls));
}

Result<http::ClientOptions> makeClient(const HTTPLoader& l, Context& ctx, const Logger& logger) {
  http::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(l.timeout.ToChrono());
  if (l.timeout.Nanoseconds() > 0 && opts.timeout.count() == 0) opts.timeout = std::chrono::milliseconds(1);
  if (!l.tls) return opts;
  ClientTLS t;
  bool set = false;
  if (l.tls->use_server_identity) {
    auto creds = IdentityCredentials(ctx, &logger);
    if (!creds) return Fail(Wrapf(creds.error(), "getting server identity credentials: {}", creds.error()));
    t.certificates = std::move(*creds);
    set = true;
  } else if (!l.tls->client_certificate_file.empty() && !l.tls->client_certificate_key_file.empty()) {
    fs::OsFS osfs;
    auto cert = osfs.ReadFile(l.tls->client_certificate_file);
    if (!cert) return Fail(cert.error());
    auto key = osfs.ReadFile(l.tls->client_certificate_key_file);
    if (!key) return Fail(key.error());
    auto pair = tolvane::X509KeyPair(*cert, *key);
    if (!pair) return Fail(pair.error());
    t.certificates.push_back(std::move(*pair));
    set = true;
  }
  if (!l.tls->root_ca_pem_files.empty()) {
    fs::OsFS osfs;
    t.roots_pem.emplace();
    for (const std::string& file : l.tls->root_ca_pem_files) {
      auto pem = osfs.ReadFile(file);
      if (!pem) return Fail(Wrapf(pem.error(), "failed reading ca cert: {}", pem.error()));
      t.roots_pem->push_back(std::move(*pem));
    }
    set = true;
  }
  if (!set) return opts;
  auto ssl_ctx = t.Build();
  if (!ssl_ctx) return Fail(ssl_ctx.error());
  opts.tls_upgrade = [c = std::move(*ssl_ctx)](std::unique_ptr<net::Conn> conn, std::string server_name,
                                               const http::ClientTlsSettings&) {
    return ConnectTLS(c, std::move(conn), std::move(server_name));
  };
  return opts;
}

// Sends `req` until it gets a status below 500 (1xx aside), at most
// kHTTPLoaderAttempts times, pausing between attempts unless `ctx` ends.
Result<http::Response> doHttpCallWithRetries(Context& ctx, const http::Client& client, const http::ClientRequest& req) {
  Error last;
  for (int attempt = 1; attempt <= kHTTPLoaderAttempts; ++attempt) {
    auto resp = client.Do(req);
    if (!resp) {
      last = Wrapf(resp.error(), "problem calling http loader url: {}", resp.error());
    } else if (resp->status_code < 200 || resp->status_code > 499) {
      last = Errorf("bad response status code from http loader url: {}", resp->status_code);
    } else {
      return resp;
    }
    if (attempt == kHTTPLoaderAttempts) break;
    if (ctx.WaitFor(kHTTPLoaderRetryWait)) return Fail(ctx.Err());
  }
  return Fail(last);
}

}  // namespace

Result<std::optional<std::string>> HTTPLoader::LoadConfig(Context& ctx) {
  const Logger logger = ctx.Logger(this);
  std::shared_ptr<Replacer> repl = NewReplacer();
  auto opts = makeClient(*this, ctx, logger);
  if (!opts) return Fail(opts.error());
  const http::Client client(std::move(*opts));

  http::ClientRequest req;
  req.method = repl->ReplaceAll(method, "");
  if (req.method.empty()) req.method = "GET";
  req.url = repl->ReplaceAll(url, "");
  if (!http::ValidHeaderFieldName(req.method)) return Fail(Errorf("invalid method {:?}", req.method));
  if (auto u = http::ParseURL(req.url); !u) return Fail(u.error());
  for (const auto& [name, values] : header) {
    const std::string n = http::CanonicalHeaderKey(repl->ReplaceAll(name, ""));
    for (const std::string& v : values) req.header.Add(n, repl->ReplaceKnown(v, ""));
  }

  auto resp = doHttpCallWithRetries(ctx, client, req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code >= 400) return Fail(Errorf("server responded with HTTP {}", resp->status_code));

  const std::string content_type = adapter.empty() ? std::string(resp->header.Get("Content-Type")) : "text/" + adapter;
  auto adapted = adaptByContentType(content_type, resp->body);
  if (!adapted) return Fail(adapted.error());
  for (const Warning& w : adapted->warnings) logger.Warn(w.String());
  return std::move(adapted->json);
}

}  // namespace orvak::orvakconfig
