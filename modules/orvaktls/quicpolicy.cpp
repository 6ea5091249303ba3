// Connection policies for QUIC handshakes. The QUIC stack's TLS is GnuTLS,
// so the policy a ClientHello chooses becomes GnuTLS credentials: the
// certificate (from the cache only: a handshake must not wait on the UDP
// socket's one thread) and the policy's trusted client CAs, made once per
// policy and certificate.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "modules/orvaktls/capools.h"
#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/tls.h"
#include "platform/async/runtime.h"

namespace orvak::modules::orvaktls {

namespace {

std::string PEMOf(const tolvane::TLSCertificate& cert, bool key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  if (key) {
    PEM_write_bio_PrivateKey(bio, cert.PrivateKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    for (const std::string& der : cert.Chain) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (!x) continue;
      PEM_write_bio_X509(bio, x);
      X509_free(x);
    }
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

struct Credentials {
  ~Credentials();
  gnutls_certificate_credentials_t cred = nullptr;
};

// The client authentication behind each credentials record that has
// verifiers: GnuTLS's verify function gets only the session.
std::mutex g_verify_mu;
std::map<gnutls_certificate_credentials_t, const ClientAuthentication*>& VerifyingCreds() {
  static auto* m = new std::map<gnutls_certificate_credentials_t, const ClientAuthentication*>();
  return *m;
}

Credentials::~Credentials() {
  if (!cred) return;
  {
    std::lock_guard lock(g_verify_mu);
    VerifyingCreds().erase(cred);
  }
  gnutls_certificate_free_credentials(cred);
}

// Runs the policy's client certificate verifiers on what the client sent,
// as the TCP handshake does; GnuTLS has verified the chain by then when the
// mode asks for it.
int RunVerifiers(gnutls_session_t session) {
  void* cred = nullptr;
  if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &cred) != 0) return GNUTLS_E_CERTIFICATE_ERROR;
  const ClientAuthentication* auth = nullptr;
  {
    std::lock_guard lock(g_verify_mu);
    auto it = VerifyingCreds().find(static_cast<gnutls_certificate_credentials_t>(cred));
    if (it != VerifyingCreds().end()) auth = it->second;
  }
  if (!auth) return 0;
  std::vector<std::string> raw;
  unsigned n = 0;
  if (const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n)) {
    for (unsigned i = 0; i < n; i++) raw.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  }
  return auth->verifyPeerCertificate(raw, {}) ? GNUTLS_E_CERTIFICATE_ERROR : 0;
}

}  // namespace

// GnuTLS credentials by policy and certificate hash; a record lives as
// long as the policies, so sessions may point at it.
struct ConnectionPolicies::QuicCredentials {
  std::mutex mu;
  std::map<std::pair<const Policy*, std::string>, std::shared_ptr<Credentials>> creds;
  // Certificates being loaded in the background, by server name.
  std::map<std::string, bool> loading;
};

std::shared_ptr<const quic::TlsConfig> ConnectionPolicies::QUICConfig() const {
  if (!quic_) quic_ = std::make_shared<QuicCredentials>();
  auto cfg = std::make_shared<quic::TlsConfig>();
  cfg->configure = [this](gnutls_session_int* session, const quic::TlsConfig::Hello& hello) {
    return configureQUIC(session, hello);
  };
  return cfg;
}

Error ConnectionPolicies::configureQUIC(gnutls_session_int* session, const quic::TlsConfig::Hello& raw) const {
  const net::HelloResult parsed = net::ParseClientHello(
      std::string_view(reinterpret_cast<const char*>(raw.message.data()), raw.message.size()));
  if (parsed.status != net::HelloStatus::kComplete) return Errorf("malformed ClientHello: {}", parsed.error);
  const net::ClientHello& hello = parsed.hello;
  const tolvane::HelloConn conn{raw.local_addr, raw.remote_addr};
  auto chosen = choosePolicy(hello, conn);
  if (!chosen) return chosen.error();
  auto cfg = certConfig(**chosen, hello);
  if (!cfg) return cfg.error();

  const tolvane::CacheLookup found = tolvane::getCertificateFromCache(*cfg, hello, conn);
  if (!quic_) return Errorf("QUIC credentials are not set up");
  QuicCredentials& qc = *quic_;
  if (!found.cert) {
    // Loading (or obtaining) may take long; this client retries over TCP
    // meanwhile, and a later handshake finds the certificate cached.
    bool start = false;
    {
      std::lock_guard lock(qc.mu);
      start = qc.loading.emplace(hello.server_name, true).second;
    }
    if (start) {
      auto shared_cfg = std::make_shared<tolvane::Config>(*cfg);
      auto q = quic_;
      async::Go(async::ProcessTasks(), [shared_cfg, hello, conn, q] {
        (void)tolvane::GetCertificateWithContext(*shared_cfg, async::BackgroundContext(), hello, conn);
        std::lock_guard lock(q->mu);
        q->loading.erase(hello.server_name);
      });
    }
    return Errorf("no certificate in the cache for '{}' yet; loading it", hello.server_name);
  }

  std::shared_ptr<Credentials> creds;
  const auto key = std::make_pair(*chosen, found.cert->Hash());
  {
    std::lock_guard lock(qc.mu);
    if (auto it = qc.creds.find(key); it != qc.creds.end()) creds = it->second;
  }
  const ClientAuthentication* auth = clientAuthOf(**chosen);
  const bool client_auth = auth && auth->Active() && auth->level() != ClientAuthLevel::kNone;
  if (!creds) {
    creds = std::make_shared<Credentials>();
    if (int rv = gnutls_certificate_allocate_credentials(&creds->cred); rv != 0) {
      return Errorf("allocating credentials: {}", gnutls_strerror(rv));
    }
    const std::string cert_pem = PEMOf(*found.cert, false), key_pem = PEMOf(*found.cert, true);
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                     static_cast<unsigned>(cert_pem.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                     static_cast<unsigned>(key_pem.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem2(creds->cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0) {
      return Errorf("loading the certificate into GnuTLS: {}", gnutls_strerror(rv));
    }
    if (client_auth && auth->loadedCA) {
      if (auto pool = auth->loadedCA->CertPool(); pool && !pool->empty()) {
        const std::string pem = pool->PEM();
        gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                          static_cast<unsigned>(pem.size())};
        if (int rv = gnutls_certificate_set_x509_trust_mem(creds->cred, &ca, GNUTLS_X509_FMT_PEM); rv < 0) {
          return Errorf("loading the client CA pool into GnuTLS: {}", gnutls_strerror(rv));
        }
      }
    }
    if (client_auth && (!auth->loadedVerifiers.empty() || auth->existingVerifyPeerCert)) {
      {
        std::lock_guard lock(g_verify_mu);
        VerifyingCreds()[creds->cred] = auth;
      }
      gnutls_certificate_set_verify_function(creds->cred, RunVerifiers);
    }
    std::lock_guard lock(qc.mu);
    creds = qc.creds.emplace(key, creds).first->second;
  }
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds->cred); rv != 0) {
    return Errorf("setting credentials: {}", gnutls_strerror(rv));
  }
  if (client_auth) {
    switch (auth->level()) {
      case ClientAuthLevel::kRequest:
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
        break;
      case ClientAuthLevel::kRequireAny:
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        break;
      case ClientAuthLevel::kVerifyIfGiven:
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
        gnutls_session_set_verify_cert(session, nullptr, 0);
        break;
      case ClientAuthLevel::kRequireAndVerify:
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        gnutls_session_set_verify_cert(session, nullptr, 0);
        break;
      case ClientAuthLevel::kNone:
        break;
    }
  }
  return {};
}

}  // namespace orvak::modules::orvaktls
