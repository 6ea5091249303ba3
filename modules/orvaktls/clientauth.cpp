#include "modules/orvaktls/clientauth.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "core/logging.h"
#include "modules/orvaktls/leafloaders.h"
#include "platform/base/base64.h"
#include "platform/fs/os_fs.h"

namespace orvak::modules::orvaktls {

namespace {

// The index under which a server context keeps its client authentication.
int clientAuthIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

bool verifies(ClientAuthLevel l) {
  return l == ClientAuthLevel::kVerifyIfGiven || l == ClientAuthLevel::kRequireAndVerify;
}

std::shared_ptr<X509> upRef(X509* x) {
  X509_up_ref(x);
  return std::shared_ptr<X509>(x, X509_free);
}

// Replaces OpenSSL's chain check: the chain is verified only when the
// level says so, then the verifiers see the client's certificates.
int verifyClientChain(X509_STORE_CTX* x, void* arg) {
  const auto* auth = static_cast<const ClientAuthentication*>(arg);
  std::vector<std::string> raw;
  // On a server the untrusted chain is what the client sent, its own first.
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) raw.push_back(CertificateDER(sk_X509_value(sent, i)));
  }
  if (raw.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(x)) raw.push_back(CertificateDER(leaf));
  }
  std::vector<std::vector<X509Ptr>> chains;
  if (verifies(auth->level())) {
    // Any trusted certificate anchors a chain, an intermediate too.
    X509_STORE_CTX_set_flags(x, X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(x) <= 0) return 0;
    std::vector<X509Ptr> chain;
    if (STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(x)) {
      for (int i = 0; i < sk_X509_num(verified); ++i) chain.push_back(upRef(sk_X509_value(verified, i)));
    }
    chains.push_back(std::move(chain));
  }
  if (Error err = auth->verifyPeerCertificate(raw, chains)) {
    Log().Named("tls.handshake").Debug("client certificate rejected", {ErrorField(err)});
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

const ClientAuthentication* ClientAuthenticationOf(SSL_CTX* ctx) {
  return static_cast<const ClientAuthentication*>(SSL_CTX_get_ex_data(ctx, clientAuthIndex()));
}

Result<std::vector<std::string>> convertPEMFilesToDER(const std::string& path) {
  auto der = convertPEMFilesToDERBytes(path);
  if (!der) return Fail(der.error());
  auto certs = ParseCertificatesDER(*der);
  if (!certs) return Fail(certs.error());
  std::vector<std::string> out;
  for (const X509Ptr& c : *certs) out.push_back(Base64Encode(CertificateDER(c.get())));
  return out;
}

// ---- ClientAuthentication ----

bool ClientAuthentication::Active() const {
  return !trusted_ca_certs.empty() || !trusted_ca_certs_pem_files.empty() || !trusted_leaf_certs.empty() ||
         !verifiers.empty() || !mode.empty() || !ca.empty() || loadedCA != nullptr;
}

Error ClientAuthentication::provision(Context& ctx) {
  if (!ca.empty() && (!trusted_ca_certs.empty() || !trusted_ca_certs_pem_files.empty())) {
    return Errorf("conflicting config for client authentication trust CA");
  }
  for (const std::string& path : trusted_ca_certs_pem_files) {
    auto certs = convertPEMFilesToDER(path);
    if (!certs) return certs.error();
    trusted_ca_certs.insert(trusted_ca_certs.end(), certs->begin(), certs->end());
  }
  if (!trusted_ca_certs.empty()) {
    auto pool = std::make_shared<InlineCAPool>();
    pool->trusted_ca_certs = trusted_ca_certs;
    if (Error err = pool->Provision(ctx)) return err;
    loadedCA = pool;
  }
  if (!ca.empty()) {
    auto mod = ctx.LoadModule(*this, &ClientAuthentication::ca);
    if (!mod) return mod.error();
    auto source = std::dynamic_pointer_cast<CA>(*mod);
    if (!source) return Errorf("'ca' module '{}' is not a certificate pool provider", GetModuleID(**mod));
    loadedCA = source;
    loadedCAModule = *mod;
  }
  return {};
}

Error ClientAuthentication::ConfigureTLSConfig(SSL_CTX* ctx) {
  if (!Active()) {
    level_ = ClientAuthLevel::kNone;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  const bool trusted = !trusted_ca_certs.empty() || !trusted_ca_certs_pem_files.empty() ||
                       !trusted_leaf_certs.empty() || !ca.empty() || loadedCA != nullptr;
  if (mode.empty()) {
    level_ = trusted ? ClientAuthLevel::kRequireAndVerify : ClientAuthLevel::kRequireAny;
  } else if (mode == "request") {
    level_ = ClientAuthLevel::kRequest;
  } else if (mode == "require") {
    level_ = ClientAuthLevel::kRequireAny;
  } else if (mode == "verify_if_given") {
    level_ = ClientAuthLevel::kVerifyIfGiven;
  } else if (mode == "require_and_verify") {
    level_ = ClientAuthLevel::kRequireAndVerify;
  } else {
    return Errorf("client auth mode not recognized: {}", mode);
  }

  std::shared_ptr<const CertificatePool> pool = loadedCA ? loadedCA->CertPool() : nullptr;
  if (pool) {
    SSL_CTX_set_cert_store(ctx, pool->NewStore());
    // The authorities' names go into the certificate request, so that a
    // client with several certificates picks one they issued.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const X509Ptr& c : pool->Certificates()) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    }
    SSL_CTX_set_client_CA_list(ctx, names);
  } else if (verifies(level_)) {
    // No configured authorities: verifying chains leads to the system's.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    SSL_CTX_set_cert_store(ctx, store);
  }

  if (!trusted_leaf_certs.empty()) {
    Log().Named("tls.connection_policy").Warn("trusted_leaf_certs is deprecated; use leaf verifier module instead");
    std::vector<X509Ptr> leaves;
    for (const std::string& text : trusted_leaf_certs) {
      auto cert = decodeBase64DERCert(text);
      if (!cert) return Wrapf(cert.error(), "parsing certificate: {}", cert.error());
      leaves.push_back(std::move(*cert));
    }
    loadedVerifiers.push_back(std::make_shared<LeafCertClientAuth>(std::move(leaves)));
  }

  int flags = SSL_VERIFY_PEER;
  if (level_ == ClientAuthLevel::kRequireAny || level_ == ClientAuthLevel::kRequireAndVerify) {
    flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(ctx, flags, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyClientChain, this);
  SSL_CTX_set_ex_data(ctx, clientAuthIndex(), this);
  return {};
}

Error ClientAuthentication::verifyPeerCertificate(const std::vector<std::string>& raw,
                                                  const std::vector<std::vector<X509Ptr>>& chains) const {
  if (existingVerifyPeerCert) {
    if (Error err = existingVerifyPeerCert(raw, chains)) return err;
  }
  for (const auto& v : loadedVerifiers) {
    if (Error err = v->VerifyClientCertificate(raw, chains)) return err;
  }
  return {};
}

// ---- the leaf verifier ----

const json::Record<LeafCertClientAuth>& LeafCertClientAuth::JsonFields() {
  static const json::Record<LeafCertClientAuth> r{
      json::Field("leaf_certs_loaders", &LeafCertClientAuth::leaf_certs_loaders, json::kOmitEmpty,
                  "namespace=tls.leaf_cert_loader inline_key=loader"),
  };
  return r;
}

ModuleInfo LeafCertClientAuth::OrvakModule() const {
  return {"tls.client_auth.verifier.leaf", [] { return std::make_unique<LeafCertClientAuth>(); }};
}

Error LeafCertClientAuth::Provision(Context& ctx) {
  if (leaf_certs_loaders.empty()) return {};
  auto mods = ctx.LoadModule(*this, &LeafCertClientAuth::leaf_certs_loaders);
  if (!mods) return Wrapf(mods.error(), "could not parse leaf certificates loaders: {}", mods.error().message());
  std::vector<X509Ptr> trusted;
  for (const auto& mod : *mods) {
    auto* loader = dynamic_cast<LeafCertificateLoader*>(mod.get());
    if (!loader) {
      Error e = Errorf("module {} is not a leaf certificate loader", GetModuleID(*mod));
      return Wrapf(e, "could not parse leaf certificates loaders: {}", e.message());
    }
    auto certs = loader->LoadLeafCertificates();
    if (!certs) return Wrapf(certs.error(), "could not load leaf certificates: {}", certs.error().message());
    trusted.insert(trusted.end(), certs->begin(), certs->end());
  }
  trustedLeafCerts = std::move(trusted);
  return {};
}

Error LeafCertClientAuth::VerifyClientCertificate(const std::vector<std::string>& raw,
                                                  const std::vector<std::vector<X509Ptr>>&) const {
  if (raw.empty()) return Errorf("no client certificate provided");
  auto leaf = ParseCertificateDER(raw.front());
  if (!leaf) return Wrapf(leaf.error(), "can't parse the given certificate: {}", leaf.error().message());
  for (const X509Ptr& trusted : trustedLeafCerts) {
    if (CertificateDER(trusted.get()) == raw.front()) return {};
  }
  return Errorf("client leaf certificate failed validation");
}

void RegisterClientAuth() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCAPools();
    RegisterLeafLoaders();
    RegisterModule<LeafCertClientAuth>();
  });
}

}  // namespace orvak::modules::orvaktls
