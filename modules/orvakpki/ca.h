// One local certificate authority: a root with its key and an
// intermediate chain with its key, loaded from or generated into storage,
// and the signing authority leaves are issued through.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/logger.h"
#include "core/replacer.h"
#include "modules/orvakpki/certs.h"
#include "platform/json/fields.h"

namespace orvak::tolvane {
class Storage;
}

namespace orvak::modules::orvakpki {

inline constexpr std::string_view kDefaultCAID = "local";
inline constexpr std::string_view kDefaultCAName = "Orvak Local Authority";
inline constexpr std::string_view kDefaultRootCommonName = "{pki.ca.name} - {time.now.year} ECC Root";
inline constexpr std::string_view kDefaultIntermediateCommonName = "{pki.ca.name} - ECC Intermediate";
inline constexpr std::chrono::hours kDefaultIntermediateLifetime{24 * 7};
inline constexpr std::chrono::minutes kDefaultMaintenanceInterval{10};
inline constexpr double kDefaultRenewalWindowRatio = 0.2;

// Certificate and key files supplied by the operator.
struct KeyPair {
  std::string certificate;
  std::string private_key;  // may be empty
  std::string format;       // empty or "pem_file"
  static const json::Record<KeyPair>& JsonFields();

  struct Loaded {
    std::vector<CertPtr> chain;
    KeyPtr key;  // null without a key file
  };
  Result<Loaded> Load() const;
};

struct AuthorityConfig {
  bool SignWithRoot = false;
};

// Signs leaves with a signer it asks at every signature, so a renewed
// intermediate takes over without a new authority.
class Authority {
 public:
  struct Signer {
    std::vector<CertPtr> chain;  // the signing certificate first
    KeyPtr key;
  };
  using SignerFunc = std::function<Result<Signer>()>;

  Authority(SignerFunc signer, CertPtr root) : signer_(std::move(signer)), root_(std::move(root)) {}

  // The leaf first, then the signer's chain.
  Result<std::vector<CertPtr>> Sign(X509_REQ* csr, std::chrono::nanoseconds lifetime) const;
  const CertPtr& Root() const { return root_; }

 private:
  SignerFunc signer_;
  CertPtr root_;
};

class CA {
 public:
  std::string name;
  std::string root_common_name;
  std::string intermediate_common_name;
  Duration intermediate_lifetime;
  std::optional<bool> install_trust;
  std::optional<KeyPair> root;
  std::optional<KeyPair> intermediate;
  Duration maintenance_interval;
  double renewal_window_ratio = 0;
  json::RawMessage storage;  // namespace orvak.storage, inline key module
  static const json::Record<CA>& JsonFields();

  // The trust stores a root goes into. The CA never picks the host's
  // stores on its own: without `install`, installing fails; without
  // `trusts`, the default verify paths say what is trusted.
  struct TrustInstaller {
    std::function<bool(X509* root)> trusts;
    // `log` is the CA's, for what the stores' tools report.
    std::function<Error(X509* root, const Logger& log)> install;
  };
  TrustInstaller trustInstaller;  // starts as DefaultTrustInstaller()

  CA();
  // A record holding only a root fetched from elsewhere, for installing it.
  static CA ForRoot(CertPtr root, std::string root_path, Logger log);

  Error Provision(Context& ctx, std::string_view id, const Logger& parent);

  std::string ID() const;
  CertPtr RootCertificate() const;
  std::vector<CertPtr> IntermediateCertificateChain() const;
  KeyPtr IntermediateKey() const;
  // Read from its source at every call; the root key is not kept.
  Result<KeyPtr> RootKey() const;
  Result<std::shared_ptr<Authority>> NewAuthority(const AuthorityConfig& cfg) const;

  Error installRoot() const;
  std::shared_ptr<Replacer> newReplacer() const;

  std::string storageKeyCAPrefix() const;
  std::string storageKeyRootCert() const;
  std::string storageKeyRootKey() const;
  std::string storageKeyIntermediateCert() const;
  std::string storageKeyIntermediateKey() const;

  Result<CertAndKey> loadOrGenRoot() const;
  Result<CertAndKey> genRoot() const;
  Result<std::pair<std::vector<CertPtr>, KeyPtr>> loadOrGenIntermediate(X509* root_cert, EVP_PKEY* root_key) const;
  Result<CertAndKey> genIntermediate(X509* root_cert, EVP_PKEY* root_key) const;

  // Whether the current time is within the renewal window of `cert`.
  bool needsRenewal(const X509* cert) const;

  // One renewal pass: warns about an expiring stored root and replaces an
  // expiring stored intermediate, under the write lock throughout.
  Error renewCerts(const Logger& app_log);

  const std::string& rootCertPath() const { return rootCertPath_; }
  const Logger& log() const { return log_; }

 private:
  std::shared_ptr<tolvane::Storage> storage_;
  // Shared by every copy of the record.
  std::shared_ptr<std::shared_mutex> mu_;
  std::string id_;
  CertPtr root_;
  std::vector<CertPtr> interChain_;
  KeyPtr interKey_;
  std::string rootCertPath_;
  Logger log_;
  WeakContext ctx_;
};

// The installer new CA records start with: none until the command line
// sets the host's trust stores at start-up, so tests and embedders never
// change them by accident.
CA::TrustInstaller DefaultTrustInstaller();
void SetDefaultTrustInstaller(CA::TrustInstaller installer);

}  // namespace orvak::modules::orvakpki
