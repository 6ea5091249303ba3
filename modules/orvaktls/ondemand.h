// Outside parties in handshake certificate decisions: the permission module
// that asks an operator's HTTP endpoint whether a name may get a certificate
// on demand, and the certificate getter that fetches one from an endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "core/replacer.h"
#include "modules/orvaktls/automation.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "tolvane/certmanager.h"

namespace orvak::modules::orvaktls {

// `tls.permission.http`: a 2xx answer to GET endpoint?domain=<name> allows.
class PermissionByHTTP final : public Module, public JSONModule<PermissionByHTTP>, public Provisioner,
                               public OnDemandPermission, public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string endpoint;
  static const json::Record<PermissionByHTTP>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error CertificateAllowed(const tolvane::Context& ctx, std::string_view name) override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  std::optional<orvak::Logger> logger_;
  std::shared_ptr<Replacer> replacer_;
};

// `tls.get_certificate.http`: asks `url` for the handshake's certificate;
// 200 with a PEM bundle (chain and key) gives it, 204 gives none.
class HTTPCertGetter final : public Module, public JSONModule<HTTPCertGetter>, public Provisioner,
                             public tolvane::Manager, public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string url;
  static const json::Record<HTTPCertGetter>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::shared_ptr<const tolvane::TLSCertificate>> GetCertificate(const tolvane::Context& ctx,
                                                                        const net::ClientHello& hello) override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  // A copy: the context given to Provision does not outlive loading.
  std::optional<Context> ctx_;
};

// The VPN service's private domain: a dot and two labels.
inline constexpr std::string_view kVPNDomainSuffix = ".ts.net";

// `tls.get_certificate.tailscale`: certificates for the VPN service's
// private domain, from the service's local daemon.
class Tailscale final : public Module, public JSONModule<Tailscale>, public Provisioner, public tolvane::Manager,
                        public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<Tailscale>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::shared_ptr<const tolvane::TLSCertificate>> GetCertificate(const tolvane::Context& ctx,
                                                                        const net::ClientHello& hello) override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  std::optional<orvak::Logger> logger_;
};

// The VPN daemon's local endpoint: the network ("unix" or "tcp") and the
// address dialed; tests put a stub there.
struct VPNDaemonEndpoint {
  std::string network = "unix";
  std::string address = "/var/run/tailscale/tailscaled.sock";
};
void SetVPNDaemonEndpointForTest(VPNDaemonEndpoint endpoint);

void RegisterOnDemand();

}  // namespace orvak::modules::orvaktls
