// A certificate-management policy (Config) bound to one certificate cache,
// the package defaults new configurations take their unset members from,
// and the interfaces the manager's issuers, selectors and key sources
// implement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "platform/async/context.h"
#include "platform/base/error.h"
#include "platform/json/value.h"
#include "platform/net/client_hello.h"
#include "tolvane/logger.h"
#include "tolvane/storage.h"
#include "tolvane/waitclock.h"

namespace orvak::bexor::acme {
struct RenewalInfo;
}
namespace orvak::net {
struct TlsServerOptions;
}

namespace orvak::tolvane {

class ACMEIssuer;
class Cache;
struct Certificate;
struct Challenge;
struct CertificateResource;
struct Config;
struct TLSCertificate;

// The data of an event, by key.
using EventData = std::map<std::string, json::Value>;

// What an issuer hands back: the PEM chain, leaf first, and whatever the
// issuer wants stored beside it (written as the resource's issuer data).
struct IssuedCertificate {
  std::string Certificate;
  json::Value Metadata;
};

// Empty: issuers are tried in the configured order.
using IssuerPolicy = std::string;
inline constexpr std::string_view kIssuerPolicyFirstRandom = "first_random";

// Obtains certificates for signing requests.
class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual Result<std::shared_ptr<IssuedCertificate>> Issue(const Context& ctx, const std::shared_ptr<X509_REQ>& csr) = 0;
  // Stable and unique to the issuer's settings: the issuer's directory in
  // storage keys.
  virtual std::string IssuerKey() const = 0;
};

// Optional: an error skips the issuer before Issue is tried.
class PreChecker {
 public:
  virtual ~PreChecker() = default;
  virtual Error PreCheck(const Context& ctx, const std::vector<std::string>& names, bool interactive) = 0;
};

// Optional: issuers that can revoke what they issued.
class Revoker {
 public:
  virtual ~Revoker() = default;
  virtual Error Revoke(const Context& ctx, const CertificateResource& cert, int reason) = 0;
};

// Optional: issuers whose CA offers renewal information.
class RenewalInfoGetter {
 public:
  virtual ~RenewalInfoGetter() = default;
  virtual Result<bexor::acme::RenewalInfo> GetRenewalInfo(const Context& ctx, const Certificate& cert) = 0;
};

// An external source of certificates asked during handshakes. No
// certificate and no error: this manager has nothing for the handshake.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<std::shared_ptr<const TLSCertificate>> GetCertificate(const Context& ctx,
                                                                       const net::ClientHello& hello) = 0;
};

// Issuers that need the certificate-manager configuration they serve,
// given each time one is made for them.
class ConfigSetter {
 public:
  virtual ~ConfigSetter() = default;
  virtual void SetConfig(std::shared_ptr<Config> cfg) = 0;
};

// An issuer that issues through an ACME issuer of this package (the
// configuration's modules wrap one): renewal tells that issuer which
// certificate it replaces, as it tells a bare one.
class WrapsACMEIssuer {
 public:
  virtual ~WrapsACMEIssuer() = default;
  virtual const ACMEIssuer* WrappedACMEIssuer() const = 0;
};

// Chooses among several certificates that match a handshake.
class CertificateSelector {
 public:
  virtual ~CertificateSelector() = default;
  virtual Result<std::shared_ptr<const Certificate>> SelectCertificate(
      const net::ClientHello& hello, const std::vector<std::shared_ptr<const Certificate>>& choices) = 0;
};

// Makes new private keys; called from many tasks at once.
class KeyGenerator {
 public:
  virtual ~KeyGenerator() = default;
  virtual Result<std::shared_ptr<EVP_PKEY>> GenerateKey() = 0;
};

// Obtaining certificates during handshakes.
struct OnDemandConfig {
  // No error allows obtaining a certificate for the name.
  std::function<Error(const Context& ctx, std::string_view name)> DecisionFunc;
  // External certificate sources, asked in order.
  std::vector<std::shared_ptr<Manager>> Managers;

  OnDemandConfig() = default;
  OnDemandConfig(const OnDemandConfig& o);
  OnDemandConfig& operator=(const OnDemandConfig& o);

  // The lower-cased names managing put here, consulted when there is no
  // DecisionFunc. Handshakes read it while managing replaces it, so it is
  // swapped whole.
  std::shared_ptr<const std::set<std::string>> hostAllowlist() const { return hostAllowlist_.load(); }
  void setHostAllowlist(std::shared_ptr<const std::set<std::string>> names) { hostAllowlist_.store(std::move(names)); }

 private:
  std::atomic<std::shared_ptr<const std::set<std::string>>> hostAllowlist_;
};

// OCSP stapling settings.
struct OCSPConfig {
  bool DisableStapling = false;
  // Responder URL to its replacement; an empty replacement disables that
  // responder.
  std::map<std::string, std::string> ResponderOverrides;
  // Chooses the proxy URL for a request to the given URL; empty for none.
  std::function<Result<std::string>(std::string_view url)> HTTPProxy;
};

// The configuration that manages a certificate.
using ConfigGetter = std::function<Result<std::shared_ptr<Config>>(const Certificate& cert)>;

// Context keys. The handshake puts the client hello (a net::ClientHello)
// under this one, for decision functions to read.
inline constexpr std::string_view HelloInfoContextKey = "tolvane:ClientHelloInfo";
// The certificate being replaced, passed from renewal to the ACME issuer:
// a std::shared_ptr<X509>, null when the stored chain did not parse.
inline constexpr std::string_view kAriReplacesContextKey = "ari_replaces";

// One certificate-management policy. Build it with New: members left unset
// take the package defaults. After New it is read by many tasks at once and
// changes no more, except the on-demand allowlist.
struct Config {
  // Fraction of the lifetime, counted back from expiry, in which renewal
  // is due. 0 takes the default; other values (negative too) stay.
  double RenewalWindowRatio = 0;
  // The event hook; an error from it vetoes the two abortable events.
  std::function<Error(const Context& ctx, std::string_view event, const EventData& data)> OnEvent;
  // Whether OnEvent would do anything with `event` (unset: it would). The
  // event of every handshake is built only when it would.
  std::function<bool(std::string_view event)> EventWanted;
  // Used when the client sends no server name and nothing else matches.
  std::string DefaultServerName;
  // The last resort when nothing matched.
  std::string FallbackServerName;
  std::shared_ptr<OnDemandConfig> OnDemand;
  // Ask for the OCSP must-staple extension in every signing request.
  bool MustStaple = false;
  // Tried in order. Absent takes the default; present and empty stays empty.
  std::optional<std::vector<std::shared_ptr<Issuer>>> Issuers;
  tolvane::IssuerPolicy IssuerPolicy;
  bool ReusePrivateKeys = false;
  std::shared_ptr<KeyGenerator> KeySource;
  std::shared_ptr<CertificateSelector> CertSelection;
  OCSPConfig OCSP;
  std::shared_ptr<tolvane::Storage> Storage;
  // Skip the read/write probe of the storage before obtaining and renewing.
  bool DisableStorageCheck = false;
  // Maps a subject name before it is obtained, renewed or loaded.
  std::function<std::string(const Context& ctx, std::string_view name)> SubjectTransformer;
  // Ignore the CA's renewal information.
  bool DisableARI = false;
  std::shared_ptr<const tolvane::Logger> Logger;

  // The cache this configuration belongs to; set by New and never changed.
  std::shared_ptr<Cache> certCache;
  // This configuration, set by New: background jobs hold it alive through
  // it. Empty for a configuration not made by New.
  std::weak_ptr<const Config> self;
  // What retries wait on; null: the system's clock.
  WaitClock* retryClock = nullptr;

  // Steps of managing that the OCSP and renewal-information maintenance
  // supply. Unset, a forced renewal fails with kErrNotImplemented and the
  // renewal information stays as it is.
  std::function<Result<std::shared_ptr<const Certificate>>(const Context& ctx, const tolvane::Logger& logger,
                                                          const Certificate& cert)>
      forceRenew;
  struct ARIUpdate;
  std::function<ARIUpdate(const Context& ctx, const Certificate& cert, const tolvane::Logger& logger)> updateARI;

  // Managing: from now on this configuration keeps a valid certificate for
  // each name. Names are trimmed and lower-cased. Sync does every step in
  // the caller's thread, one attempt each; Async queues obtaining and
  // renewal as jobs with retries and returns, the jobs keeping `ctx`
  // (null: a background context) until they end.
  Error ManageSync(const Context& ctx, const std::vector<std::string>& domainNames) const;
  Error ManageAsync(std::shared_ptr<const Context> ctx, const std::vector<std::string>& domainNames) const;
  Error manageAll(std::shared_ptr<const Context> ctx, const std::vector<std::string>& domainNames, bool async) const;
  Error manageOne(const std::shared_ptr<const Context>& ctx, const std::string& domainName, bool async) const;
  // The step after a stored certificate was cached: forced renewal when
  // its staple says revoked, renewal information, renewal when due.
  Error renewManaged(const Context& ctx, std::shared_ptr<const Certificate> cert, const std::string& domainName,
                     bool async) const;

  // Obtaining a first certificate into storage, under the name's storage
  // lock. Sync makes one attempt; Async retries for up to 30 days and
  // blocks its caller meanwhile.
  Error ObtainCertSync(const Context& ctx, std::string_view name) const;
  Error ObtainCertAsync(const Context& ctx, std::string_view name) const;
  Error obtainCert(const Context& ctx, std::string_view name, bool interactive) const;
  struct ReusedKey {
    std::shared_ptr<EVP_PKEY> key;  // null: none stored
    std::string pem;
    std::vector<std::shared_ptr<Issuer>> issuers;  // the order to try
  };
  // The first key stored for the name under a configured issuer, with
  // that issuer moved to the front.
  Result<ReusedKey> reusePrivateKey(const Context& ctx, std::string_view name) const;

  // Replacing the stored certificate of a name, when it is due or `force`.
  Error RenewCertSync(const Context& ctx, std::string_view name, bool force) const;
  Error RenewCertAsync(const Context& ctx, std::string_view name, bool force) const;
  Error renewCert(const Context& ctx, std::string_view name, bool force, bool interactive) const;

  // The event hook rule: the hook's error, or none without a hook.
  Error emit(const Context& ctx, std::string_view event, const EventData& data) const;

  // Whether a certificate with this leaf and renewal information is due
  // for renewal.
  bool certNeedsRenewal(X509* leaf, const bexor::acme::RenewalInfo& ari, bool emitLogs) const;

  // A TLS server configuration that serves this configuration's
  // certificates and answers TLS-ALPN-01 challenges: "acme-tls/1" is its
  // only application protocol. The configuration must outlive it.
  Result<net::TlsServerOptions> TLSConfig() const;

  // The challenge to answer for the identifier: one this process presents,
  // else (when allowed) one another instance stored; true for the latter.
  Result<std::pair<Challenge, bool>> getACMEChallengeInfo(const Context& ctx, std::string_view identifier,
                                                          bool allowDistributed) const;

  // TLS client credentials (certificate chain and key) for the names,
  // managing them synchronously first.
  Result<std::vector<TLSCertificate>> ClientCredentials(const Context& ctx, const std::vector<std::string>& identifiers);

  // Unmanaged certificates: each returns the hash of the cached record.
  Result<std::string> CacheUnmanagedTLSCertificate(const Context& ctx, const TLSCertificate& tlsCert,
                                                   const std::vector<std::string>& tags) const;
  Result<std::string> CacheUnmanagedCertificatePEMBytes(const Context& ctx, std::string_view certBytes,
                                                        std::string_view keyBytes,
                                                        const std::vector<std::string>& tags) const;
  Result<std::string> CacheUnmanagedCertificatePEMFile(const Context& ctx, const std::string& certFile,
                                                       const std::string& keyFile,
                                                       const std::vector<std::string>& tags) const;
  // Removes every certificate cached under the record's names (its own, or
  // `sans` when given) and caches this one, in one step.
  Result<std::string> CacheUnmanagedCertificatePEMBytesAsReplacement(const Context& ctx, std::string_view certBytes,
                                                                     std::string_view keyBytes,
                                                                     const std::vector<std::string>& tags,
                                                                     const std::vector<std::string>& sans) const;

  // Managed certificates, from storage.
  Result<std::shared_ptr<const Certificate>> CacheManagedCertificate(const Context& ctx, std::string_view domain) const;
  Result<Certificate> loadManagedCertificate(const Context& ctx, std::string_view certNamesKey) const;
  Result<std::shared_ptr<const Certificate>> reloadManagedCertificate(const Context& ctx,
                                                                      const Certificate& oldCert) const;

  // Whether the copy in storage of a cached managed certificate is due
  // for renewal too; when it is not, another process already renewed it.
  Result<bool> managedCertInStorageNeedsRenewal(const Context& ctx, const Certificate& cert) const;

  struct StoredRenewalState {
    std::chrono::nanoseconds remaining{0};  // until expiry
    std::shared_ptr<X509> leaf;             // null when the chain does not parse
    bool due = false;
  };
  // The renewal decision for a stored resource; a chain that does not parse
  // is due.
  StoredRenewalState managedCertNeedsRenewal(const CertificateResource& res, bool emitLogs) const;

  Result<Certificate> makeCertificateWithOCSP(const Context& ctx, std::string_view certPEM,
                                              std::string_view keyPEM) const;
  Result<Certificate> makeCertificateFromDiskWithOCSP(const Context& ctx, const std::string& certFile,
                                                      const std::string& keyFile) const;
};

// What refreshing a certificate's renewal information gives back: the
// record (updated even when `err` is set) and whether it changed.
struct Config::ARIUpdate {
  std::shared_ptr<const Certificate> updated;
  bool changed = false;
  Error err;
};

// A step that comes with a later part of the manager.
inline constexpr ErrorKind kErrNotImplemented{"not implemented"};

// The package template New fills unset members from: ratio 1/3, the "p256"
// key generator, the default storage (see DefaultStorage), the package
// logger, everything else unset. Read and written whole, under a lock.
Config DefaultConfig();
void SetDefaultConfig(Config cfg);

// Makes the default issuer of a configuration that names none and whose
// template names none either (the ACME issuer registers it). It gets a
// non-owning reference to its configuration. Without a factory such a
// configuration has no issuers.
using DefaultIssuerFactory = std::function<std::shared_ptr<Issuer>(std::weak_ptr<const Config> cfg)>;
void SetDefaultIssuerFactory(DefaultIssuerFactory factory);
DefaultIssuerFactory defaultIssuerFactory();

// The package default logger: console lines on standard error, info and
// above.
std::shared_ptr<const Logger> DefaultLogger();

// Ports of the challenge listeners unless an issuer sets its own.
int StandardHTTPPort();
int StandardHTTPSPort();
void SetStandardHTTPPort(int port);
void SetStandardHTTPSPort(int port);

// A new configuration for `cache` with the defaults filled in. A missing
// cache, or one without a GetConfigForCert option, is a programming error
// that ends the process.
std::shared_ptr<Config> New(const std::shared_ptr<Cache>& cache, Config cfg);
std::shared_ptr<Config> newWithCache(const std::shared_ptr<Cache>& cache, Config cfg);

}  // namespace orvak::tolvane
