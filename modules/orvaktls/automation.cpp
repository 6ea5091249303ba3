#include "modules/orvaktls/automation.h"

#include "modules/orvaktls/tls.h"

namespace orvak::modules::orvaktls {

const std::vector<std::string> SupportedKeyTypeNames = {"rsa2048", "rsa4096", "p256", "p384", "ed25519"};

const json::Record<OnDemandConfig>& OnDemandConfig::JsonFields() {
  static const json::Record<OnDemandConfig> r{
      json::Field("ask", &OnDemandConfig::ask, json::kOmitEmpty),
      json::Field("permission", &OnDemandConfig::permission, json::kOmitEmpty,
                  "namespace=tls.permission inline_key=module"),
  };
  return r;
}

const json::Record<AutomationPolicy>& AutomationPolicy::JsonFields() {
  using P = AutomationPolicy;
  static const json::Record<P> r{
      json::Field("subjects", &P::subjects, json::kOmitEmpty),
      json::Field("issuers", &P::issuers, json::kOmitEmpty, "namespace=tls.issuance inline_key=module"),
      json::Field("get_certificate", &P::get_certificate, json::kOmitEmpty,
                  "namespace=tls.get_certificate inline_key=via"),
      json::Field("must_staple", &P::must_staple, json::kOmitEmpty),
      json::Field("renewal_window_ratio", &P::renewal_window_ratio, json::kOmitEmpty),
      json::Field("key_type", &P::key_type, json::kOmitEmpty),
      json::Field("storage", &P::storage, json::kOmitEmpty, "namespace=orvak.storage inline_key=module"),
      json::Field("on_demand", &P::on_demand, json::kOmitEmpty),
      json::Field("reuse_private_keys", &P::reuse_private_keys, json::kOmitEmpty),
      json::Field("disable_ocsp_stapling", &P::disable_ocsp_stapling, json::kOmitEmpty),
      json::Field("ocsp_overrides", &P::ocsp_overrides, json::kOmitEmpty),
  };
  return r;
}

const json::Record<AutomationConfig>& AutomationConfig::JsonFields() {
  using A = AutomationConfig;
  static const json::Record<A> r{
      json::Field("policies", &A::policies, json::kOmitEmpty),
      json::Field("on_demand", &A::on_demand, json::kOmitEmpty),
      json::Field("ocsp_interval", &A::ocsp_interval, json::kOmitEmpty),
      json::Field("renew_interval", &A::renew_interval, json::kOmitEmpty),
      json::Field("storage_clean_interval", &A::storage_clean_interval, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo AutomateLoader::OrvakModule() const {
  return {"tls.certificates.automate", [] { return std::make_unique<AutomateLoader>(); }};
}

Error AutomateLoader::DecodeModuleJSON(std::string_view raw) {
  std::vector<std::string> names;
  if (Error err = StrictUnmarshalJSON(raw, names)) return err;
  assign(names.begin(), names.end());
  return {};
}

Result<std::string> AutomateLoader::EncodeModuleJSON() const {
  return json::Marshal(static_cast<const std::vector<std::string>&>(*this));
}

Error AutomationPolicy::Provision(TLS&) { return Errorf("not yet"); }
Error AutomationPolicy::RebuildTolvane(TLS&) { return Errorf("not yet"); }
bool AutomationPolicy::AllInternalSubjects() const { return false; }
bool AutomationPolicy::isWildcardOrDefault() const { return false; }
bool AutomationPolicy::onlyInternalIssuer() const { return false; }
Error AutomationPolicy::onDemandDecision(const TLS&, const tolvane::Context&, std::string_view) const { return {}; }

std::vector<std::shared_ptr<tolvane::Issuer>> DefaultIssuers(const std::string&) { return {}; }
Result<std::vector<std::shared_ptr<tolvane::Issuer>>> DefaultIssuersProvisioned(Context&) {
  return std::vector<std::shared_ptr<tolvane::Issuer>>{};
}

void RegisterAutomation() { RegisterModule<AutomateLoader>(); }

}  // namespace orvak::modules::orvaktls
