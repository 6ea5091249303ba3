#include "modules/orvaktls/automation.h"

#include <algorithm>
#include <any>

#include "core/replacer.h"
#include "modules/orvaktls/acmeissuer.h"
#include "modules/orvaktls/tls.h"
#include "platform/base/punycode.h"
#include "platform/base/strings.h"
#include "tolvane/certificate.h"
#include "tolvane/handshake.h"
#include "tolvane/keys.h"
#include "tolvane/ondemand.h"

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

namespace {

// The module behind an issuer, for its ID; null for issuers made in code
// that are not modules.
const Module* issuerModule(const std::shared_ptr<tolvane::Issuer>& iss) {
  return dynamic_cast<const Module*>(iss.get());
}

bool isInternalIssuer(const std::shared_ptr<tolvane::Issuer>& iss) {
  const Module* mod = issuerModule(iss);
  return mod != nullptr && mod->OrvakModule().ID.str() == "tls.issuance.internal";
}

// The client address a handshake put in the context, host only.
std::string remoteIPFromContext(const tolvane::Context& ctx) {
  const std::any* v = ctx.Value(tolvane::HelloInfoContextKey);
  if (v == nullptr) return {};
  const auto* info = std::any_cast<tolvane::ClientHelloInfo>(v);
  if (info == nullptr) return {};
  return std::string(tolvane::hostOnly(info->Conn.RemoteAddr));
}

}  // namespace

Error AutomationPolicy::Provision(TLS& app) {
  const std::shared_ptr<Replacer> repl = NewReplacer();
  std::vector<std::string> converted;
  converted.reserve(subjects.size());
  for (const std::string& sub : subjects) {
    std::string replaced = repl->ReplaceAll(sub, "");
    Result<std::string> ascii = HostToASCII(replaced);
    if (!ascii) {
      return Wrapf(ascii.error(), "could not convert automation policy subject '{}' to punycode: {}", replaced,
                   ascii.error());
    }
    converted.push_back(std::move(*ascii));
  }
  subjects_ = std::move(converted);

  Context ctx = app.context();
  if (!storage.empty()) {
    auto mod = ctx.LoadModule(*this, &AutomationPolicy::storage);
    if (!mod) return Wrapf(mod.error(), "loading TLS storage module: {}", mod.error());
    auto* conv = dynamic_cast<StorageConverter*>(mod->get());
    if (conv == nullptr) {
      Error e = Errorf("module {} is not a storage module", GetModuleID(*mod));
      return Wrapf(e, "loading TLS storage module: {}", e);
    }
    auto st = conv->TolvaneStorage();
    if (!st) return Wrapf(st.error(), "creating TLS storage configuration: {}", st.error());
    storage_ = std::move(*st);
  }

  if (get_certificate) {
    hadExplicitManagers_ = true;
    // Loaded by hand: the loader's list shape has no "absent" to tell
    // from an empty list.
    std::vector<json::RawMessage> raws = std::move(*get_certificate);
    get_certificate = std::vector<json::RawMessage>{};
    for (const json::RawMessage& raw : raws) {
      auto named = getModuleNameInline("via", raw.bytes);
      if (!named) return Wrapf(named.error(), "loading external certificate manager modules: {}", named.error());
      auto mgr = ctx.LoadModuleByIDAs<tolvane::Manager>("tls.get_certificate." + named->first, named->second);
      if (!mgr) return Wrapf(mgr.error(), "loading external certificate manager modules: {}", mgr.error());
      Managers.push_back(std::move(*mgr));
    }
  }

  if (!issuers.empty()) {
    auto loaded = ctx.LoadModuleAs<tolvane::Issuer>(*this, &AutomationPolicy::issuers);
    if (!loaded) return Wrapf(loaded.error(), "loading TLS automation management module: {}", loaded.error());
    for (auto& iss : *loaded) Issuers.push_back(std::move(iss));
  }

  std::vector<std::shared_ptr<tolvane::Issuer>> use = Issuers;
  if (use.empty()) {
    auto defaults = DefaultIssuersProvisioned(ctx);
    if (!defaults) return defaults.error();
    use = std::move(*defaults);
  }

  std::shared_ptr<tolvane::Storage> st = storage_ ? storage_ : ctx.Storage();
  auto tmpl = makeTolvaneConfig(app, std::move(use), std::move(st));
  if (!tmpl) return tmpl.error();
  newConfig(std::move(*tmpl));
  return {};
}

Error AutomationPolicy::RebuildTolvane(TLS& app) {
  auto tmpl = makeTolvaneConfig(app, Issuers, storage_);
  if (!tmpl) return tmpl.error();
  newConfig(std::move(*tmpl));
  return {};
}

void AutomationPolicy::newConfig(tolvane::Config tmpl) {
  magic_ = NewConfigOnGlobalCache(std::move(tmpl));
  if (magic_->Issuers) {
    for (const auto& iss : *magic_->Issuers) {
      if (auto* setter = dynamic_cast<ConfigSetter*>(iss.get())) setter->SetConfig(magic_);
    }
  }
}

Result<tolvane::Config> AutomationPolicy::makeTolvaneConfig(TLS& app,
                                                             std::vector<std::shared_ptr<tolvane::Issuer>> issuers_in,
                                                             std::shared_ptr<tolvane::Storage> st) {
  std::string keyType;
  if (!key_type.empty()) {
    auto replaced = NewReplacer()->ReplaceOrErr(key_type, true, true);
    if (!replaced) return Fail(Wrapf(replaced.error(), "invalid key type {}: {}", key_type, replaced.error()));
    if (std::find(SupportedKeyTypeNames.begin(), SupportedKeyTypeNames.end(), *replaced) ==
        SupportedKeyTypeNames.end()) {
      return Fail(Errorf("unrecognized key type: {}", *replaced));
    }
    keyType = std::move(*replaced);
  }

  Context ctx = app.context();
  if (!st) st = ctx.Storage();

  std::shared_ptr<tolvane::OnDemandConfig> ond;
  refuseAllOnDemand_ = false;
  if (on_demand || !Managers.empty()) {
    // An `ask` endpoint counts as protection: it becomes a permission
    // module once the configured policies are provisioned.
    const std::shared_ptr<OnDemandConfig> cfg = app.automation ? app.automation->on_demand : nullptr;
    const bool protectedByApp = cfg && (cfg->permissionModule || !cfg->permission.empty() || !cfg->ask.empty());
    const bool unprotected = isWildcardOrDefault() && !onlyInternalIssuer() && !protectedByApp;
    if (unprotected && !hadExplicitManagers_) {
      return Fail(Errorf(
          "on-demand TLS cannot be enabled without a permission module to prevent abuse; please refer to "
          "documentation for details"));
    }
    if (unprotected) {
      app.logger().Warn(
          "on-demand TLS can only get certificates from the configured external manager(s) because no ask "
          "endpoint / permission module is specified");
      refuseAllOnDemand_ = true;
    }
    ond = std::make_shared<tolvane::OnDemandConfig>();
    ond->DecisionFunc = app.onDemandDecisionFor(this);
    ond->Managers = Managers;
  }

  tolvane::Config tmpl;
  tmpl.RenewalWindowRatio = renewal_window_ratio;
  tmpl.MustStaple = must_staple;
  tmpl.KeySource = std::make_shared<tolvane::StandardKeyGenerator>(keyType);
  tmpl.OnEvent = app.eventHook();
  tmpl.EventWanted = app.eventWanted();
  tmpl.OnDemand = std::move(ond);
  tmpl.ReusePrivateKeys = reuse_private_keys;
  tmpl.OCSP.DisableStapling = disable_ocsp_stapling;
  tmpl.OCSP.ResponderOverrides = ocsp_overrides;
  tmpl.Storage = std::move(st);
  // Empty leaves the choice to the certificate manager's default issuer.
  if (!issuers_in.empty()) tmpl.Issuers = std::move(issuers_in);
  tmpl.Logger = TolvaneLogger(app.logger());
  return tmpl;
}

bool AutomationPolicy::AllInternalSubjects() const {
  return std::all_of(subjects_.begin(), subjects_.end(),
                     [](const std::string& s) { return tolvane::SubjectIsInternal(s); });
}

bool AutomationPolicy::isWildcardOrDefault() const {
  if (subjects_.empty()) return true;
  return std::any_of(subjects_.begin(), subjects_.end(), [](const std::string& s) { return s.starts_with('*'); });
}

bool AutomationPolicy::onlyInternalIssuer() const { return Issuers.size() == 1 && isInternalIssuer(Issuers[0]); }

Error AutomationPolicy::onDemandDecision(const TLS& app, const tolvane::Context& ctx, std::string_view name) const {
  if (refuseAllOnDemand_) {
    return Errorf("no permission module configured; certificates not allowed except from external Managers");
  }
  if (!app.automation || !app.automation->on_demand) return {};
  const std::string remoteIP = remoteIPFromContext(ctx);
  app.logger().Debug("asking for permission for on-demand certificate",
                     {String("remote_ip", remoteIP), String("domain", std::string(name))});
  const std::shared_ptr<OnDemandPermission>& perm = app.automation->on_demand->permissionModule;
  if (!perm) {
    // An on_demand block without a module: nothing to ask, so only the
    // names this policy lists (or its own internal CA) are allowed.
    if (onlyInternalIssuer()) return {};
    for (const std::string& sub : subjects_) {
      if (tolvane::MatchWildcard(name, sub)) return {};
    }
    return Errorf("no permission module configured; certificate for {} not allowed", name);
  }
  Error err = perm->CertificateAllowed(ctx, name);
  if (!err) return {};
  if (err.Is(ErrCertificateNotAllowed)) {
    app.logger().Debug("on-demand certificate issuance denied", {String("domain", std::string(name)), ErrorField(err)});
  } else {
    app.logger().Error("failed to get permission for on-demand certificate",
                       {String("domain", std::string(name)), ErrorField(err)});
  }
  return err;
}

std::vector<std::shared_ptr<tolvane::Issuer>> DefaultIssuers(const std::string& email) {
  std::vector<std::shared_ptr<tolvane::Issuer>> out{std::make_shared<ACMEIssuer>()};
  if (!TrimSpace(email).empty()) {
    auto alvora = std::make_shared<ACMEIssuer>();
    alvora->ca = std::string(kAlvoraACMEDirectory);
    alvora->email = email;
    out.push_back(std::move(alvora));
  }
  return out;
}

Result<std::vector<std::shared_ptr<tolvane::Issuer>>> DefaultIssuersProvisioned(Context& ctx) {
  std::vector<std::shared_ptr<tolvane::Issuer>> out = DefaultIssuers("");
  for (size_t i = 0; i < out.size(); ++i) {
    auto* prov = dynamic_cast<Provisioner*>(out[i].get());
    if (prov == nullptr) continue;
    if (Error err = prov->Provision(ctx)) {
      const Module* mod = issuerModule(out[i]);
      return Fail(Wrapf(err, "provisioning default issuer {}: {}: {}", i,
                        mod ? mod->OrvakModule().ID.str() : std::string("issuer"), err));
    }
  }
  return out;
}

void RegisterAutomation() { RegisterModule<AutomateLoader>(); }

}  // namespace orvak::modules::orvaktls
