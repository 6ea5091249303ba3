// Automation policies: how the certificates of a set of subjects are
// obtained and kept. Each provisioned policy is one certificate-manager
// configuration on the process-wide cache.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/modules.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "tolvane/certmanager.h"
#include "tolvane/storage.h"

namespace orvak::modules::orvaktls {

class TLS;

// Wrapped by permission modules when they refuse a name, so that a refusal
// can be told from a failure to ask.
inline constexpr ErrorKind ErrCertificateNotAllowed{"certificate not allowed by permission module"};

// The `tls.permission` modules: whether a certificate may be obtained for a
// name during a handshake.
class OnDemandPermission {
 public:
  static constexpr std::string_view kInterfaceName = "an on-demand permission module";
  virtual ~OnDemandPermission() = default;
  virtual Error CertificateAllowed(const tolvane::Context& ctx, std::string_view name) = 0;
};

using tolvane::ConfigSetter;

// JSON `on_demand` of `automation`.
struct OnDemandConfig {
  std::string ask;             // older form of a tls.permission.http module
  json::RawMessage permission;  // tls.permission, named in `module`
  static const json::Record<OnDemandConfig>& JsonFields();

  // The module in use after provisioning: from `permission`, or built
  // from `ask`.
  std::shared_ptr<OnDemandPermission> permissionModule;
};

class AutomationPolicy {
 public:
  std::vector<std::string> subjects;
  std::vector<json::RawMessage> issuers;          // tls.issuance, named in `module`
  // tls.get_certificate, named in `via`; present even when empty counts
  std::optional<std::vector<json::RawMessage>> get_certificate;
  bool must_staple = false;
  double renewal_window_ratio = 0;
  std::string key_type;
  json::RawMessage storage;  // orvak.storage, named in `module`
  bool on_demand = false;
  bool reuse_private_keys = false;
  bool disable_ocsp_stapling = false;
  std::map<std::string, std::string> ocsp_overrides;
  static const json::Record<AutomationPolicy>& JsonFields();

  // Loaded from `issuers`; callers may fill it before provisioning or a
  // rebuild. Empty: the default issuers.
  std::vector<std::shared_ptr<tolvane::Issuer>> Issuers;
  // Loaded from `get_certificate`; callers may fill it too.
  std::vector<std::shared_ptr<tolvane::Manager>> Managers;

  Error Provision(TLS& app);
  // Builds the configuration again from the current Issuers, Managers and
  // storage, after a caller changed them.
  Error RebuildTolvane(TLS& app);
  bool IsProvisioned() const { return magic_ != nullptr; }
  // The subjects after placeholder and international-name conversion.
  const std::vector<std::string>& Subjects() const { return subjects_; }
  bool AllInternalSubjects() const;
  // The policy's certificate-manager configuration; null until provisioned.
  const std::shared_ptr<tolvane::Config>& magic() const { return magic_; }

  bool isWildcardOrDefault() const;
  bool onlyInternalIssuer() const;

  // The storage of its own `storage` setting; null without one.
  std::shared_ptr<tolvane::Storage> ownStorage() const { return storage.empty() ? nullptr : storage_; }

  // The on-demand decision; none means allowed.
  Error onDemandDecision(const TLS& app, const tolvane::Context& ctx, std::string_view name) const;

 private:
  Result<tolvane::Config> makeTolvaneConfig(TLS& app, std::vector<std::shared_ptr<tolvane::Issuer>> issuers,
                                            std::shared_ptr<tolvane::Storage> storage);
  void newConfig(tolvane::Config tmpl);

  std::vector<std::string> subjects_;
  std::shared_ptr<tolvane::Config> magic_;
  std::shared_ptr<tolvane::Storage> storage_;
  bool hadExplicitManagers_ = false;
  bool refuseAllOnDemand_ = false;  // unprotected, certificates only from the managers
};

// JSON `automation` of the tls app.
struct AutomationConfig {
  std::vector<std::shared_ptr<AutomationPolicy>> policies;
  std::shared_ptr<OnDemandConfig> on_demand;
  Duration ocsp_interval;
  Duration renew_interval;
  Duration storage_clean_interval;
  static const json::Record<AutomationConfig>& JsonFields();

  // Made by the app, never from JSON.
  std::shared_ptr<AutomationPolicy> defaultPublicAutomationPolicy;
  std::shared_ptr<AutomationPolicy> defaultInternalAutomationPolicy;
};

// `tls.certificates.automate`: names to manage though no policy lists
// them; placeholders allowed.
class AutomateLoader final : public std::vector<std::string>, public Module, public ModuleJSON {
 public:
  ModuleInfo OrvakModule() const override;
  Error DecodeModuleJSON(std::string_view raw) override;
  Result<std::string> EncodeModuleJSON() const override;
};

// The issuers of a policy that names none: an ACME issuer with no settings
// and, with an address, one for the commercial CA with that address.
std::vector<std::shared_ptr<tolvane::Issuer>> DefaultIssuers(const std::string& email);
Result<std::vector<std::shared_ptr<tolvane::Issuer>>> DefaultIssuersProvisioned(Context& ctx);

}  // namespace orvak::modules::orvaktls

// The certificate manager's interfaces, as module loading names them.
template <>
inline constexpr std::string_view orvak::kInterfaceName<orvak::tolvane::Issuer> = "a certificate issuer";
template <>
inline constexpr std::string_view orvak::kInterfaceName<orvak::tolvane::Manager> = "a certificate manager";

namespace orvak::modules::orvaktls {

// The key types `key_type` accepts.
extern const std::vector<std::string> SupportedKeyTypeNames;

void RegisterAutomation();

}  // namespace orvak::modules::orvaktls
