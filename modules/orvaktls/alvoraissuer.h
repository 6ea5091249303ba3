// The issuer `tls.issuance.alvora`: the configuration side of the
// certificate manager's issuer for the commercial CA's REST API.
// Provisioning builds that issuer; issuing and revoking are forwarded to it.
#pragma once

#include <memory>
#include <string>

#include <openssl/x509.h>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvaktls/acmeissuer.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane {
class AlvoraIssuer;
}

namespace orvak::modules::orvaktls {

class AlvoraIssuer final : public Module,
                           public JSONModule<AlvoraIssuer>,
                           public Provisioner,
                           public tolvane::Issuer,
                           public tolvane::Revoker,
                           public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string api_key;  // placeholders replaced at provisioning; never logged
  int validity_days = 0;
  std::string listen_host;
  int alternate_http_port = 0;
  // Only its provider, ttl, propagation settings, resolvers and
  // override_domain are used.
  std::shared_ptr<DNSChallengeConfig> cname_validation;
  static const json::Record<AlvoraIssuer>& JsonFields();

  AlvoraIssuer();
  ~AlvoraIssuer() override;

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::shared_ptr<tolvane::IssuedCertificate>> Issue(const tolvane::Context& ctx,
                                                            const std::shared_ptr<X509_REQ>& csr) override;
  std::string IssuerKey() const override;
  Error Revoke(const tolvane::Context& ctx, const tolvane::CertificateResource& cert, int reason) override;
  // alvora <api_key> { dns | dns_ttl | resolvers | propagation_delay | ... }
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // The certificate manager's issuer; null before provisioning.
  const std::shared_ptr<tolvane::AlvoraIssuer>& issuer() const { return issuer_; }

 private:
  Logger logger_;
  std::shared_ptr<Module> dnsProviderModule_;
  std::shared_ptr<tolvane::AlvoraIssuer> issuer_;
};

void RegisterAlvoraIssuer();

}  // namespace orvak::modules::orvaktls
