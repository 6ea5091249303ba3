#include "modules/orvaktls/acmeissuer.h"

namespace orvak::modules::orvaktls {

const json::Record<HTTPChallengeConfig>& HTTPChallengeConfig::JsonFields() {
  using C = HTTPChallengeConfig;
  static const json::Record<C> r{
      json::Field("disabled", &C::disabled, json::kOmitEmpty),
      json::Field("alternate_port", &C::alternate_port, json::kOmitEmpty),
  };
  return r;
}

const json::Record<TLSALPNChallengeConfig>& TLSALPNChallengeConfig::JsonFields() {
  using C = TLSALPNChallengeConfig;
  static const json::Record<C> r{
      json::Field("disabled", &C::disabled, json::kOmitEmpty),
      json::Field("alternate_port", &C::alternate_port, json::kOmitEmpty),
  };
  return r;
}

const json::Record<DNSChallengeConfig>& DNSChallengeConfig::JsonFields() {
  using C = DNSChallengeConfig;
  static const json::Record<C> r{
      json::Field("provider", &C::provider, json::kOmitEmpty, "namespace=dns.providers inline_key=name"),
      json::Field("ttl", &C::ttl, json::kOmitEmpty),
      json::Field("propagation_delay", &C::propagation_delay, json::kOmitEmpty),
      json::Field("propagation_timeout", &C::propagation_timeout, json::kOmitEmpty),
      json::Field("resolvers", &C::resolvers, json::kOmitEmpty),
      json::Field("override_domain", &C::override_domain, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ChallengesConfig>& ChallengesConfig::JsonFields() {
  using C = ChallengesConfig;
  static const json::Record<C> r{
      json::Field("http", &C::http, json::kOmitEmpty),
      json::Field("tls-alpn", &C::tls_alpn, json::kOmitEmpty),
      json::Field("dns", &C::dns, json::kOmitEmpty),
      json::Field("bind_host", &C::bind_host, json::kOmitEmpty),
      json::Field("distributed", &C::distributed, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ChainPreference>& ChainPreference::JsonFields() {
  using C = ChainPreference;
  static const json::Record<C> r{
      json::Field("smallest", &C::smallest, json::kOmitEmpty),
      json::Field("root_common_name", &C::root_common_name, json::kOmitEmpty),
      json::Field("any_common_name", &C::any_common_name, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ACMEIssuer>& ACMEIssuer::JsonFields() {
  using I = ACMEIssuer;
  static const json::Record<I> r{
      json::Field("ca", &I::ca, json::kOmitEmpty),
      json::Field("test_ca", &I::test_ca, json::kOmitEmpty),
      json::Field("email", &I::email, json::kOmitEmpty),
      json::Field("profile", &I::profile, json::kOmitEmpty),
      json::Field("account_key", &I::account_key, json::kOmitEmpty),
      json::Field("external_account", &I::external_account, json::kOmitEmpty),
      json::Field("acme_timeout", &I::acme_timeout, json::kOmitEmpty),
      json::Field("challenges", &I::challenges, json::kOmitEmpty),
      json::Field("trusted_roots_pem_files", &I::trusted_roots_pem_files, json::kOmitEmpty),
      json::Field("preferred_chains", &I::preferred_chains, json::kOmitEmpty),
      json::Field("certificate_lifetime", &I::certificate_lifetime, json::kOmitEmpty),
      json::Field("network_proxy", &I::network_proxy, json::kOmitEmpty,
                  "namespace=orvak.network_proxy inline_key=from"),
  };
  return r;
}

ACMEIssuer::ACMEIssuer() = default;
ACMEIssuer::~ACMEIssuer() = default;

ModuleInfo ACMEIssuer::OrvakModule() const {
  return {"tls.issuance.acme", [] { return std::make_unique<ACMEIssuer>(); }};
}

Error ACMEIssuer::Provision(Context&) { return {}; }
void ACMEIssuer::SetConfig(std::shared_ptr<tolvane::Config> cfg) { magic_ = cfg; }
Error ACMEIssuer::PreCheck(const tolvane::Context&, const std::vector<std::string>&, bool) { return {}; }
Result<std::shared_ptr<tolvane::IssuedCertificate>> ACMEIssuer::Issue(const tolvane::Context&,
                                                                     const std::shared_ptr<X509_REQ>&) {
  return Fail(Errorf("ACME issuer is not configured"));
}
std::string ACMEIssuer::IssuerKey() const { return ca; }
Error ACMEIssuer::Revoke(const tolvane::Context&, const tolvane::CertificateResource&, int) {
  return Errorf("ACME issuer is not configured");
}
Result<bexor::acme::RenewalInfo> ACMEIssuer::GetRenewalInfo(const tolvane::Context&, const tolvane::Certificate&) {
  return Fail(Errorf("ACME issuer is not configured"));
}
Error ACMEIssuer::makeIssuerTemplate(Context&) { return {}; }

void RegisterACMEIssuer() { RegisterModule<ACMEIssuer>(); }

}  // namespace orvak::modules::orvaktls
