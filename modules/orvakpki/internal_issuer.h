// The issuer `tls.issuance.internal`: signs certificates from one of the
// `pki` app's local authorities.
#pragma once

#include <memory>
#include <string>

#include <openssl/x509.h>

#include "core/context.h"
#include "core/duration.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakpki/ca.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"
#include "tolvane/certmanager.h"

namespace orvak::modules::orvakpki {

inline constexpr std::chrono::hours kDefaultLeafLifetime{12};

class InternalIssuer : public Module,
                       public JSONModule<InternalIssuer>,
                       public Provisioner,
                       public tolvane::Issuer,
                       public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string ca;  // ID of the authority; "local" when empty
  Duration lifetime;
  bool sign_with_root = false;
  static const json::Record<InternalIssuer>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  std::string IssuerKey() const override;
  Result<std::shared_ptr<tolvane::IssuedCertificate>> Issue(const tolvane::Context& ctx,
                                                            const std::shared_ptr<X509_REQ>& csr) override;
  // internal { ca <id>; lifetime <duration>; sign_with_root }
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  const std::shared_ptr<CA>& authority() const { return ca_; }

 private:
  std::shared_ptr<CA> ca_;
  Logger logger_;
};

}  // namespace orvak::modules::orvakpki
