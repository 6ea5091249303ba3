// Client authentication at work: the verifier interface, the leaf verifier
// that pins individual client certificates, and the helpers that read
// configured certificates.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvaktls/capools.h"
#include "modules/orvaktls/connpolicy.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvaktls {

// The interface of `tls.client_auth.verifier` modules: an error rejects
// the handshake.
class ClientCertificateVerifier {
 public:
  static constexpr std::string_view kInterfaceName = "a client certificate verifier";
  virtual ~ClientCertificateVerifier() = default;
  virtual Error VerifyClientCertificate(const std::vector<std::string>& raw,
                                        const std::vector<std::vector<X509Ptr>>& chains) const = 0;
};

// Accepts only a client whose own certificate equals a trusted one, byte
// for byte.
class LeafCertClientAuth final : public Module,
                                 public JSONModule<LeafCertClientAuth>,
                                 public Provisioner,
                                 public ClientCertificateVerifier,
                                 public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<json::RawMessage> leaf_certs_loaders;  // tls.leaf_cert_loader, key loader
  static const json::Record<LeafCertClientAuth>& JsonFields();

  LeafCertClientAuth() = default;
  explicit LeafCertClientAuth(std::vector<X509Ptr> trusted) : trustedLeafCerts(std::move(trusted)) {}

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error VerifyClientCertificate(const std::vector<std::string>& raw,
                                const std::vector<std::vector<X509Ptr>>& chains) const override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  std::vector<X509Ptr> trustedLeafCerts;
};

// The certificates of a PEM file as standard base64 DER texts; every block
// must be a certificate.
Result<std::vector<std::string>> convertPEMFilesToDER(const std::string& path);

void RegisterClientAuth();

}  // namespace orvak::modules::orvaktls
