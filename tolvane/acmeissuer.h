// The certificate manager's issuer for ACME certificate authorities: its
// settings, the package template new issuers start from, the accounts it
// signs with, and the ACME clients it builds for each issuance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "bexor/acme/resources.h"
#include "bexor/client.h"
#include "platform/async/context.h"
#include "platform/async/task.h"
#include "platform/base/error.h"
#include "tolvane/certmanager.h"
#include "tolvane/logger.h"
#include "tolvane/waitclock.h"

namespace orvak::bexor::acme {
class Client;
}
namespace orvak::http {
class Client;
class Handler;
class ResponseWriter;
struct Request;
}  // namespace orvak::http

namespace orvak::tolvane {

class ACMEIssuer;

// The directory URLs of the default public CA.
inline constexpr std::string_view LetsEncryptProductionCA = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view LetsEncryptStagingCA = "https://acme-staging-v02.api.letsencrypt.org/directory";

// Which of the chains a CA offers to take.
struct ChainPreference {
  // Absent: no size preference; true: shortest PEM first; false: longest.
  std::optional<bool> Smallest;
  // Issuer common name of a chain's last certificate.
  std::vector<std::string> RootCommonName;
  // Issuer common name of any certificate of a chain; tried first.
  std::vector<std::string> AnyCommonName;
};

// What a client's solver table is built from. Filled by the issuer for the
// directory the client talks to.
struct ChallengeSolverSettings {
  // When set, the only solver, under "dns-01"; the other two are then off.
  std::shared_ptr<bexor::Solver> DNS01Solver;
  bool HTTP01 = false;        // offer http-01, listening on HTTPAddress
  std::string HTTPAddress;    // host ":" port, the host bracketed when it has ":"
  bool TLSALPN01 = false;     // offer tls-alpn-01, listening on TLSALPNAddress
  std::string TLSALPNAddress;
  // Wrap the HTTP-01 and TLS-ALPN-01 solvers for sharing through storage,
  // under StoragePrefix ("acme/" and the directory's issuer key).
  bool Distributed = false;
  std::string StoragePrefix;
};

// Makes the solver table of one client: challenge type to solver, every
// entry wrapped so other servers of the process can answer it. The challenge
// solvers install the real one; without one only DNS01Solver is offered.
using ChallengeSolversFunc = std::function<Result<std::map<std::string, std::shared_ptr<bexor::Solver>>>(
    const ACMEIssuer& iss, const ChallengeSolverSettings& settings)>;
void SetChallengeSolversFunc(ChallengeSolversFunc f);
ChallengeSolversFunc GetChallengeSolversFunc();

// Runs before a new account is registered; may change the account and the
// issuer's settings.
using NewAccountFunc =
    std::function<Result<bexor::acme::Account>(const Context& ctx, ACMEIssuer& iss, bexor::acme::Account acct)>;

// An issuer that obtains certificates from an ACME CA. Make it with
// NewACMEIssuer; its settings are read-only afterwards.
class ACMEIssuer final : public Issuer, public PreChecker, public Revoker, public RenewalInfoGetter {
 public:
  std::string CA;      // directory URL used for issuance
  std::string TestCA;  // directory URL used on retries
  std::string Email;
  std::string AccountKeyPEM;  // when set, the CA's existing account of this key
  bool Agreed = false;        // the operator accepted the CA's terms
  std::shared_ptr<bexor::acme::EAB> ExternalAccount;
  std::string Profile;
  std::chrono::nanoseconds NotBefore{0};  // non-zero: validity starts now plus this
  std::chrono::nanoseconds NotAfter{0};   // non-zero: validity ends now plus this
  bool DisableHTTPChallenge = false;
  bool DisableTLSALPNChallenge = false;
  bool DisableDistributedSolvers = false;
  std::string ListenHost;  // challenge listeners' interface; empty: all
  int AltHTTPPort = 0;
  int AltTLSALPNPort = 0;
  std::shared_ptr<bexor::Solver> DNS01Solver;
  // Roots trusted for the CA's TLS certificate, PEM; empty: the system's.
  std::string TrustedRoots;
  // Poll timeout of the ACME client; also bounds storage lock leases.
  std::chrono::nanoseconds CertObtainTimeout{0};
  std::string Resolver;  // host:port of a DNS server for the issuer's connections
  tolvane::NewAccountFunc NewAccountFunc;
  ChainPreference PreferredChains;
  std::shared_ptr<const tolvane::Logger> Logger;
  // The proxy URL for a request to the given URL; empty for none.
  std::function<Result<std::string>(std::string_view url)> HTTPProxy;

  ACMEIssuer() = default;
  // Copies the settings and the settled state; the copy has a mutex of its own.
  ACMEIssuer(const ACMEIssuer& o);
  ACMEIssuer& operator=(const ACMEIssuer& o);

  // Issuer, PreChecker, Revoker, RenewalInfoGetter.
  Result<std::shared_ptr<IssuedCertificate>> Issue(const Context& ctx, const std::shared_ptr<X509_REQ>& csr) override;
  std::string IssuerKey() const override;
  Error PreCheck(const Context& ctx, const std::vector<std::string>& names, bool interactive) override;
  Error Revoke(const Context& ctx, const CertificateResource& cert, int reason) override;
  Result<bexor::acme::RenewalInfo> GetRenewalInfo(const Context& ctx, const Certificate& cert) override;

  // The HTTP-01 answer on the issuer's own listener and in the HTTP server:
  // a handler offering each request to HandleHTTPChallenge before `next`.
  std::shared_ptr<http::Handler> HTTPChallengeHandler(std::shared_ptr<http::Handler> next) const;
  // True when the request was a validation request and was answered.
  async::Task<bool> HandleHTTPChallenge(http::ResponseWriter& w, http::Request& r) const;

  // Exported account lookup: the CA's existing account of this key.
  Result<bexor::acme::Account> GetAccount(const Context& ctx, std::string_view privateKeyPEM) const;

  // ---- below: the issuer's own machinery, public for its package and tests

  // The configuration the issuer belongs to; null once it is gone.
  std::shared_ptr<const Config> configRef() const { return config.lock(); }

  // Accounts.
  Result<bexor::acme::Account> getAccountToUse(const Context& ctx, std::string_view directoryURL) const;
  Result<bexor::acme::Account> loadOrCreateAccount(const Context& ctx, std::string_view caURL,
                                                   std::string_view email) const;
  Result<bexor::acme::Account> loadAccount(const Context& ctx, std::string_view caURL, std::string_view email) const;
  Result<bexor::acme::Account> loadAccountByKey(const Context& ctx, std::string_view privateKeyPEM) const;
  Result<bexor::acme::Account> lookUpAccount(const Context& ctx, std::string_view privateKeyPEM) const;
  Result<bexor::acme::Account> newAccount(std::string_view email) const;
  Error saveAccount(const Context& ctx, std::string_view caURL, const bexor::acme::Account& account) const;
  Error deleteAccountLocally(const Context& ctx, std::string_view caURL, const bexor::acme::Account& account) const;
  Error setEmail(const Context& ctx, bool allowPrompts);
  std::string getEmail() const;
  bool isAgreed() const;
  // The primary contact of the newest stored account of that CA.
  std::pair<std::string, bool> mostRecentAccountEmail(const Context& ctx, std::string_view caURL) const;

  // Clients.
  struct acmeClient;
  Result<std::shared_ptr<bexor::acme::Client>> newBasicACMEClient() const;
  // The protocol client and the driver around it, with solvers.
  struct builtClient {
    std::shared_ptr<bexor::acme::Client> acme;
    bexor::Client driver;
  };
  Result<builtClient> newACMEClient(bool useTestCA) const;
  Result<acmeClient> newACMEClientWithAccount(const Context& ctx, bool useTestCA);
  ChallengeSolverSettings challengeSolverSettings(std::string_view directoryURL) const;

  // Issuance.
  struct issueResult {
    std::shared_ptr<IssuedCertificate> cert;
    bool usedTestCA = false;
  };
  Result<issueResult> doIssue(const Context& ctx, const std::shared_ptr<X509_REQ>& csr, int attempts);
  const bexor::acme::Certificate& selectPreferredChain(std::vector<bexor::acme::Certificate>& chains) const;

  // Set by NewACMEIssuer; the issuer does not keep its configuration alive.
  std::weak_ptr<const Config> config;
  std::shared_ptr<const http::Client> httpClient;

 private:
  friend std::shared_ptr<ACMEIssuer> NewACMEIssuer(std::weak_ptr<const Config> cfg, ACMEIssuer tmpl);

  std::shared_ptr<const tolvane::Logger> logger() const;
  std::shared_ptr<Storage> storage() const;

  std::string email;    // settled by setEmail; guarded by mu
  bool agreed = false;  // guarded by mu
  mutable std::mutex mu;
};

// One client of one issuance or revocation: the driver with its solvers,
// the protocol client under it, and the account it signs with.
struct ACMEIssuer::acmeClient {
  ACMEIssuer* iss = nullptr;
  std::shared_ptr<bexor::acme::Client> acme;
  bexor::Client acmeClient;
  bexor::acme::Account account;
  // The clock a new order limiter waits on; null is the system's.
  WaitClock* throttleClock = nullptr;

  bool usingTestCA() const;
  std::string directory() const;
  Error throttle(const Context& ctx, const std::vector<std::string>& names) const;
  Error revoke(const Context& ctx, X509* cert, int reason) const;
};

// A new issuer from `tmpl`, its unset settings taken from DefaultACMEIssuer.
// A configuration that is already gone stops the program.
std::shared_ptr<ACMEIssuer> NewACMEIssuer(std::weak_ptr<const Config> cfg, ACMEIssuer tmpl);

// The package template: the public CA's production and staging directories,
// the package logger and the environment's proxy; the command line sets
// Agreed. Read and written whole, under a lock.
ACMEIssuer DefaultACMEIssuer();
void SetDefaultACMEIssuer(const ACMEIssuer& issuer);

// Storage keys of accounts.
std::string issuerKey(std::string_view caURL);
std::string storageKeyACMECAPrefix(std::string_view issuerKey);
std::string storageKeyCAPrefix(std::string_view caURL);
std::string storageKeyUsersPrefix(std::string_view caURL);
std::string storageKeyUserPrefix(std::string_view caURL, std::string_view email);
std::string storageSafeUserKey(std::string_view caURL, std::string_view email, std::string_view defaultFilename,
                               std::string_view extension);
std::string storageKeyUserReg(std::string_view caURL, std::string_view email);
std::string storageKeyUserPrivateKey(std::string_view caURL, std::string_view email);
std::string emailUsername(std::string_view email);
std::string getPrimaryContact(const bexor::acme::Account& account);

// The standard input the e-mail prompt reads; tests put their own here.
// Returns the previous one.
std::function<Result<std::string>()> SetEmailPromptReader(std::function<Result<std::string>()> reader);
Result<std::string> promptUserForEmail();

}  // namespace orvak::tolvane
