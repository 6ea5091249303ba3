// Connection policies for QUIC handshakes. The QUIC stack's TLS is GnuTLS,
// so the policy a ClientHello chooses becomes GnuTLS credentials: the
// certificate (from the cache only: a handshake must not wait on the UDP
// socket's one thread) and the policy's trusted client CAs, made once per
// policy and certificate.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <map>
#include <mutex>

#include "modules/orvaktls/capools.h"
#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/tls.h"
#include "modules/orvaktls/sessiontickets.h"
#include "platform/async/runtime.h"
#include "platform/json/fields.h"
#include "tolvane/ocsp.h"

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
  // A client may send none; one it sends must chain to the trusted CAs.
  if (auth->level() == ClientAuthLevel::kVerifyIfGiven && !raw.empty()) {
    unsigned status = 0;
    if (gnutls_certificate_verify_peers3(session, nullptr, &status) < 0 || status != 0) {
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
  }
  return auth->verifyPeerCertificate(raw, {}) ? GNUTLS_E_CERTIFICATE_ERROR : 0;
}

// GnuTLS's session ticket key size.
constexpr size_t kTicketKeySize = 64;

// With verify_if_given, a certificate the client sends must chain to the
// trusted CAs; GnuTLS's own check would refuse a client that sends none,
// and its verify function does not run for an optional certificate.
int VerifyGivenHook(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                    const gnutls_datum_t*) {
  if (!incoming || when != GNUTLS_HOOK_POST || htype != GNUTLS_HANDSHAKE_CERTIFICATE_PKT) return 0;
  unsigned n = 0;
  if (!gnutls_certificate_get_peers(session, &n) || n == 0) return 0;
  unsigned status = 0;
  if (gnutls_certificate_verify_peers3(session, nullptr, &status) < 0 || status != 0) {
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  return 0;
}

}  // namespace

// GnuTLS credentials by policy and certificate hash; a record lives as
// long as the policies, so sessions may point at it.
struct ConnectionPolicies::QuicCredentials {
  std::mutex mu;
  // Session ticket keys by policy.
  std::map<const Policy*, std::array<unsigned char, kTicketKeySize>> ticket_keys;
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

namespace {

// The secret behind every QUIC ticket key of the process; the keys of a
// policy stay the same across reloads that keep its settings.
const std::array<uint8_t, 32>& TicketSecret() {
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    RAND_bytes(s.data(), static_cast<int>(s.size()));
    return s;
  }();
  return secret;
}

// Whether the cached certificate's handshake-time maintenance finishes at
// once: nothing to fetch or renew before it is served.
bool MaintainedInPlace(const tolvane::Certificate& cert) {
  if (cert.Expired() || tolvane::certShouldBeForceRenewed(cert)) return false;
  return !cert.ocsp || tolvane::freshOCSP(*cert.ocsp, std::chrono::system_clock::now());
}

}  // namespace

// Tickets: none where the policy has client authentication (as over TCP: a
// resumed session skips the certificate's checks), and elsewhere a key of
// the policy's own, derived from its settings, so a ticket resumes only into
// a policy whose full handshake issued it.
Error ConnectionPolicies::enableQUICTickets(gnutls_session_int* session, const Policy& chosen) const {
  if (clientAuthOf(chosen)) return {};
  if (const auto& tickets = app_ ? app_->sessionTickets() : nullptr; tickets && tickets->disabled) return {};
  QuicCredentials& qc = *quic_;
  std::array<unsigned char, kTicketKeySize> key{};
  bool known = false;
  {
    std::lock_guard lock(qc.mu);
    if (auto it = qc.ticket_keys.find(&chosen); it != qc.ticket_keys.end()) {
      key = it->second;
      known = true;
    }
  }
  if (!known) {
    auto settings = json::Marshal(configOf(chosen));
    if (!settings) return Errorf("session ticket key: {}", settings.error());
    const auto& secret = TicketSecret();
    unsigned len = 0;
    if (!HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(settings->data()), settings->size(), key.data(), &len) ||
        len != key.size()) {
      return Errorf("session ticket key: HMAC failed");
    }
    std::lock_guard lock(qc.mu);
    qc.ticket_keys.emplace(&chosen, key);
  }
  gnutls_datum_t datum{key.data(), static_cast<unsigned>(key.size())};
  if (int rv = gnutls_session_ticket_enable_server(session, &datum); rv != 0) {
    return Errorf("enabling session tickets: {}", gnutls_strerror(rv));
  }
  return {};
}

Error ConnectionPolicies::configureQUIC(gnutls_session_int* session, const quic::TlsConfig::Hello& raw) const {
  const net::HelloResult parsed = net::ParseClientHello(
      std::string_view(reinterpret_cast<const char*>(raw.message.data()), raw.message.size()));
  if (parsed.status != net::HelloStatus::kComplete) {
    return Errorf("malformed ClientHello: {}", parsed.error);
  }
  const net::ClientHello& hello = parsed.hello;
  const tolvane::HelloConn conn{raw.local_addr, raw.remote_addr};
  auto chosen = choosePolicy(hello, conn);
  if (!chosen) {
    // A policy that drops the handshake refuses it; otherwise none is for
    // this server name.
    const bool dropped = chosen.error().message() == "dropping connection";
    return Error::Wrap(chosen.error(), chosen.error().message(),
                       dropped ? &quic::kAlertHandshakeFailure : &quic::kAlertUnrecognizedName);
  }
  auto cfg = certConfig(**chosen, hello);
  if (!cfg) return Error::Wrap(cfg.error(), cfg.error().message(), &quic::kAlertUnrecognizedName);
  if (!quic_) return Errorf("QUIC credentials are not set up");
  QuicCredentials& qc = *quic_;

  // The same entry point as a TCP handshake (its event, its maintenance),
  // in place when that cannot wait; otherwise behind this handshake, which
  // fails so the client retries over TCP and a later one finds it done.
  const tolvane::CacheLookup found = tolvane::getCertificateFromCache(**cfg, hello, conn);
  const bool in_place =
      !tolvane::handshakeMayWait(**cfg, hello, conn) || (found.matched && found.cert && MaintainedInPlace(*found.cert));
  std::shared_ptr<const tolvane::Certificate> cert;
  if (in_place) {
    auto got = tolvane::GetCertificateWithContext(**cfg, async::BackgroundContext(), hello, conn);
    if (!got) return Error::Wrap(got.error(), got.error().message(), &quic::kAlertHandshakeFailure);
    cert = *got;
  } else {
    bool start = false;
    {
      std::lock_guard lock(qc.mu);
      start = qc.loading.emplace(hello.server_name, true).second;
    }
    if (start) {
      std::shared_ptr<const tolvane::Config> shared_cfg = *cfg;
      auto q = quic_;
      async::Go(async::ProcessTasks(), [shared_cfg, hello, conn, q] {
        (void)tolvane::GetCertificateWithContext(*shared_cfg, async::BackgroundContext(), hello, conn);
        std::lock_guard lock(q->mu);
        q->loading.erase(hello.server_name);
      });
    }
    return Error::New(fmt::format("no certificate in the cache for '{}' yet; loading it", hello.server_name),
                      &quic::kAlertHandshakeFailure);
  }
  if (!cert) return Error::New(fmt::format("no certificate for '{}'", hello.server_name), &quic::kAlertUnrecognizedName);

  std::shared_ptr<Credentials> creds;
  const auto key = std::make_pair(*chosen, cert->Hash());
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
    const std::string cert_pem = PEMOf(*cert, false), key_pem = PEMOf(*cert, true);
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
    if (client_auth && (!auth->loadedVerifiers.empty() || auth->existingVerifyPeerCert ||
                        auth->level() == ClientAuthLevel::kVerifyIfGiven)) {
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
  if (Error err = enableQUICTickets(session, **chosen)) return err;
  if (client_auth) {
    switch (auth->level()) {
      case ClientAuthLevel::kRequest:
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
        break;
      case ClientAuthLevel::kRequireAny:
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        break;
      case ClientAuthLevel::kVerifyIfGiven:
        // The ClientHello's hook is done with: this one takes its place.
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST, VerifyGivenHook);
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
