#include "tolvane/acmeissuer.h"

#include <cstdlib>

#include "platform/base/error.h"

namespace orvak::tolvane {

namespace {

Error notImplemented(std::string_view what) { return Error::New(std::string(what) + ": not implemented"); }

struct IssuerDefaults {
  std::mutex mu;
  bool initialised = false;
  ACMEIssuer issuer;
  ChallengeSolversFunc solvers;
};

IssuerDefaults& Defaults() {
  static IssuerDefaults* d = new IssuerDefaults();
  return *d;
}

}  // namespace

ACMEIssuer::ACMEIssuer(const ACMEIssuer& o) { *this = o; }

ACMEIssuer& ACMEIssuer::operator=(const ACMEIssuer& o) {
  if (this == &o) return *this;
  CA = o.CA;
  TestCA = o.TestCA;
  Email = o.Email;
  AccountKeyPEM = o.AccountKeyPEM;
  Agreed = o.Agreed;
  ExternalAccount = o.ExternalAccount;
  Profile = o.Profile;
  NotBefore = o.NotBefore;
  NotAfter = o.NotAfter;
  DisableHTTPChallenge = o.DisableHTTPChallenge;
  DisableTLSALPNChallenge = o.DisableTLSALPNChallenge;
  DisableDistributedSolvers = o.DisableDistributedSolvers;
  ListenHost = o.ListenHost;
  AltHTTPPort = o.AltHTTPPort;
  AltTLSALPNPort = o.AltTLSALPNPort;
  DNS01Solver = o.DNS01Solver;
  TrustedRoots = o.TrustedRoots;
  CertObtainTimeout = o.CertObtainTimeout;
  Resolver = o.Resolver;
  NewAccountFunc = o.NewAccountFunc;
  PreferredChains = o.PreferredChains;
  Logger = o.Logger;
  HTTPProxy = o.HTTPProxy;
  config = o.config;
  httpClient = o.httpClient;
  std::string e;
  bool a;
  {
    std::lock_guard lock(o.mu);
    e = o.email;
    a = o.agreed;
  }
  std::lock_guard lock(mu);
  email = std::move(e);
  agreed = a;
  return *this;
}

void SetChallengeSolversFunc(ChallengeSolversFunc f) {
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  d.solvers = std::move(f);
}

ChallengeSolversFunc GetChallengeSolversFunc() {
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  return d.solvers;
}

ACMEIssuer DefaultACMEIssuer() {
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  if (!d.initialised) {
    d.initialised = true;
    d.issuer.CA = std::string(LetsEncryptProductionCA);
    d.issuer.TestCA = std::string(LetsEncryptStagingCA);
    d.issuer.Logger = DefaultLogger();
  }
  return d.issuer;
}

void SetDefaultACMEIssuer(const ACMEIssuer& issuer) {
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  d.initialised = true;
  d.issuer = issuer;
}

std::shared_ptr<ACMEIssuer> NewACMEIssuer(std::weak_ptr<const Config> cfg, ACMEIssuer tmpl) {
  if (cfg.expired()) Fatal("cannot make valid ACMEIssuer without an associated Tolvane config");
  auto iss = std::make_shared<ACMEIssuer>(std::move(tmpl));
  iss->config = std::move(cfg);
  return iss;
}

Result<std::shared_ptr<IssuedCertificate>> ACMEIssuer::Issue(const Context&, const std::shared_ptr<X509_REQ>&) {
  return std::unexpected(notImplemented("Issue"));
}
std::string ACMEIssuer::IssuerKey() const { return issuerKey(CA); }
Error ACMEIssuer::PreCheck(const Context&, const std::vector<std::string>&, bool) { return notImplemented("PreCheck"); }
Error ACMEIssuer::Revoke(const Context&, const CertificateResource&, int) { return notImplemented("Revoke"); }
Result<bexor::acme::RenewalInfo> ACMEIssuer::GetRenewalInfo(const Context&, const Certificate&) {
  return std::unexpected(notImplemented("GetRenewalInfo"));
}

std::string issuerKey(std::string_view caURL) { return std::string(caURL); }

}  // namespace orvak::tolvane
