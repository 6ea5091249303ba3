// The issuer `tls.issuance.acme`: the configuration side of the certificate
// manager's ACME issuer. Provisioning turns the JSON into an issuer
// template; SetConfig makes the certificate manager's issuer from it, and
// every issuing operation is forwarded there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "bexor/acme/resources.h"
#include "bexor/client.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvaktls/automation.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane {
class ACMEIssuer;
class DNSManager;
}  // namespace orvak::tolvane

namespace orvak::modules::orvaktls {

// The base of the commercial CA's ACME service (its API host is the
// commercial-CA client's default).
inline constexpr std::string_view kAlvoraACMEBase = "https://acme.alvora.com/";
// Its ACME directory, used by the default issuers.
inline constexpr std::string_view kAlvoraACMEDirectory = "https://acme.alvora.com/v2/DV90";

// The proxy the process environment names for a CA's URL
// (HTTP_PROXY, HTTPS_PROXY, NO_PROXY), read when this is called: what CA
// traffic uses without a `network_proxy`.
std::function<Result<std::string>(std::string_view url)> EnvironmentProxy();

struct HTTPChallengeConfig {
  bool disabled = false;
  int alternate_port = 0;
  static const json::Record<HTTPChallengeConfig>& JsonFields();
};

struct TLSALPNChallengeConfig {
  bool disabled = false;
  int alternate_port = 0;
  static const json::Record<TLSALPNChallengeConfig>& JsonFields();
};

struct DNSChallengeConfig {
  json::RawMessage provider;  // dns.providers, named in `name`
  Duration ttl;
  Duration propagation_delay;
  Duration propagation_timeout;  // -1ns: do not check
  std::vector<std::string> resolvers;
  std::string override_domain;
  static const json::Record<DNSChallengeConfig>& JsonFields();

  // Made at provisioning; provisioning the same value again reuses it.
  std::shared_ptr<bexor::Solver> solver;
};

struct ChallengesConfig {
  std::shared_ptr<HTTPChallengeConfig> http;
  std::shared_ptr<TLSALPNChallengeConfig> tls_alpn;  // JSON "tls-alpn"
  std::shared_ptr<DNSChallengeConfig> dns;
  std::string bind_host;
  std::optional<bool> distributed;  // false turns distributed solving off
  static const json::Record<ChallengesConfig>& JsonFields();
};

struct ChainPreference {
  std::optional<bool> smallest;
  std::vector<std::string> root_common_name;
  std::vector<std::string> any_common_name;
  static const json::Record<ChainPreference>& JsonFields();
};

// Where the commercial CA's API and ACME service are; a process-wide
// setting, replaced only by tests.
struct AlvoraEndpoints {
  std::string api;        // scheme and host of the API
  std::string acme_base;  // prefix of every directory URL of its ACME service
};
AlvoraEndpoints GetAlvoraEndpoints();
void SetAlvoraEndpoints(AlvoraEndpoints e);

class ACMEIssuer;

// Issuer modules that have an ACME issuer behind them.
class acmeCapable {
 public:
  virtual ~acmeCapable() = default;
  virtual ACMEIssuer* GetACMEIssuer() = 0;
};

class ACMEIssuer final : public Module,
                         public JSONModule<ACMEIssuer>,
                         public Provisioner,
                         public tolvane::Issuer,
                         public tolvane::PreChecker,
                         public tolvane::Revoker,
                         public tolvane::RenewalInfoGetter,
                         public ConfigSetter,
                         public tolvane::WrapsACMEIssuer,
                         public acmeCapable,
                         public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string ca;
  std::string test_ca;
  std::string email;
  std::string profile;
  std::string account_key;
  std::shared_ptr<bexor::acme::EAB> external_account;
  Duration acme_timeout;
  std::shared_ptr<ChallengesConfig> challenges;
  std::vector<std::string> trusted_roots_pem_files;
  std::shared_ptr<ChainPreference> preferred_chains;
  Duration certificate_lifetime;
  json::RawMessage network_proxy;  // orvak.network_proxy, named in `from`
  static const json::Record<ACMEIssuer>& JsonFields();

  ACMEIssuer();
  ~ACMEIssuer() override;

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  void SetConfig(std::shared_ptr<tolvane::Config> cfg) override;

  Error PreCheck(const tolvane::Context& ctx, const std::vector<std::string>& names, bool interactive) override;
  Result<std::shared_ptr<tolvane::IssuedCertificate>> Issue(const tolvane::Context& ctx,
                                                            const std::shared_ptr<X509_REQ>& csr) override;
  std::string IssuerKey() const override;
  Error Revoke(const tolvane::Context& ctx, const tolvane::CertificateResource& cert, int reason) override;
  Result<bexor::acme::RenewalInfo> GetRenewalInfo(const tolvane::Context& ctx,
                                                  const tolvane::Certificate& cert) override;
  ACMEIssuer* GetACMEIssuer() override { return this; }
  // acme [<directory>] { dir | test_dir | email | ... }
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // The certificate manager's issuer made by the last SetConfig; null
  // before.
  const std::shared_ptr<tolvane::ACMEIssuer>& issuer() const { return issuer_; }
  const tolvane::ACMEIssuer* WrappedACMEIssuer() const override { return issuer_.get(); }
  // The settings SetConfig copies; null before provisioning.
  const std::shared_ptr<tolvane::ACMEIssuer>& issuerTemplate() const { return template_; }

 private:
  Error makeIssuerTemplate(Context& ctx);
  struct EABResult {
    bexor::acme::EAB eab;
    bexor::acme::Account account;
  };
  Result<EABResult> generateAlvoraEABCredentials(const tolvane::Context& ctx, bexor::acme::Account acct) const;

  // The certificates of trusted_roots_pem_files, PEM; empty when none.
  std::string rootPool_;
  Logger logger_;
  std::shared_ptr<tolvane::ACMEIssuer> template_;
  std::weak_ptr<tolvane::Config> magic_;
  std::shared_ptr<tolvane::ACMEIssuer> issuer_;
  std::shared_ptr<Module> proxyModule_;
  std::shared_ptr<Module> dnsProviderModule_;
};

// `preferred_chains smallest`, or a block of root_common_name and
// any_common_name lines; the dispenser stands on `preferred_chains`.
Result<ChainPreference> ParseOrvakfilePreferredChainsOptions(orvakconfig::orvakfile::Dispenser& d);

// Argument forms shared by the issuers' config-language parsers.
Error OrvakfileDurationArg(orvakconfig::orvakfile::Dispenser& d, std::string_view what, Duration& out);
// "invalid port %s: %v" when not a decimal integer.
Error OrvakfilePortArg(orvakconfig::orvakfile::Dispenser& d, int& out);
// A duration, or "-1" for no propagation check.
Error OrvakfilePropagationTimeoutArg(orvakconfig::orvakfile::Dispenser& d, Duration& out);
// The DNS provider `name` in its own config-language form, the dispenser
// on the name; the module object with `name` set.
Result<json::RawMessage> UnmarshalOrvakfileDNSProvider(orvakconfig::orvakfile::Dispenser& d, const std::string& name);
// The DNS manager settings a DNS challenge configuration holds.
void ApplyDNSChallengeConfig(const DNSChallengeConfig& dns, tolvane::DNSManager& m);

void RegisterACMEIssuer();

}  // namespace orvak::modules::orvaktls
