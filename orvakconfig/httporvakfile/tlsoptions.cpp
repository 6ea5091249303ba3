// The TLS global options: DNS providers, ACME account settings, global
// issuers, on-demand permission, OCSP stapling, chain preference and
// Encrypted ClientHello.
#include "orvakconfig/httporvakfile/tlsoptions.h"

#include "bexor/acme/resources.h"
#include "modules/orvaktls/acmeissuer.h"
#include "modules/orvaktls/automation.h"
#include "orvakconfig/httporvakfile/optionparse.h"
#include "ranlow/providers.h"
#include "tolvane/certmanager.h"

namespace orvak::orvakconfig::httporvakfile {

namespace orvaktls = ::orvak::modules::orvaktls;

const json::Record<ECHConfiguration>& ECHConfiguration::JsonFields() {
  static const json::Record<ECHConfiguration> r{
      json::Field("public_name", &ECHConfiguration::public_name, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ECHPublication>& ECHPublication::JsonFields() {
  static const json::Record<ECHPublication> r{
      json::Field("configs", &ECHPublication::configs, json::kOmitEmpty),
      json::Field("publishers", &ECHPublication::publishers, json::kOmitEmpty, "namespace=tls.ech.publishers"),
  };
  return r;
}

const json::Record<ECH>& ECH::JsonFields() {
  static const json::Record<ECH> r{
      json::Field("configs", &ECH::configs, json::kOmitEmpty),
      json::Field("publication", &ECH::publication, json::kOmitEmpty),
  };
  return r;
}

namespace {

bool isDNSProvider(const Module& m) {
  return dynamic_cast<const ranlow::RecordGetter*>(&m) || dynamic_cast<const ranlow::RecordSetter*>(&m) ||
         dynamic_cast<const ranlow::RecordAppender*>(&m) || dynamic_cast<const ranlow::RecordDeleter*>(&m);
}

// The provider named after the current token, parsing the rest itself.
Result<std::shared_ptr<Module>> dnsProvider(Dispenser& d) {
  const std::string id = "dns.providers." + d.Val();
  Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(d, id);
  if (!mod) return Fail(mod.error());
  if (!isDNSProvider(**mod)) return Fail(d.Errf("module {} ({}) is not a ranlow provider", id, ModuleTypeName(**mod)));
  return mod;
}

}  // namespace

// dns <provider> ...; acme_dns [<provider> ...]
Result<std::any> parseOptDNS(Dispenser& d, const std::any&) {
  d.Next();
  const bool acme = d.Val() == "acme_dns";
  if (!d.NextArg()) {
    // acme_dns alone: the provider of the dns option serves.
    if (acme) return std::any(std::shared_ptr<Module>());
    return Fail(d.ArgErr());
  }
  Result<std::shared_ptr<Module>> mod = dnsProvider(d);
  if (!mod) return Fail(mod.error());
  return std::any(std::move(*mod));
}

// acme_eab { key_id <id>; mac_key <key> }
Result<std::any> parseOptACMEEAB(Dispenser& d, const std::any&) {
  d.Next();
  if (d.NextArg()) return Fail(d.ArgErr());
  auto eab = std::make_shared<bexor::acme::EAB>();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    if (word == "key_id") {
      if (!d.NextArg()) return Fail(d.ArgErr());
      eab->KeyID = d.Val();
    } else if (word == "mac_key") {
      if (!d.NextArg()) return Fail(d.ArgErr());
      eab->MACKey = d.Val();
    } else {
      return Fail(d.Errf("unrecognized parameter '{}'", word));
    }
  }
  return std::any(std::move(eab));
}

// cert_issuer <module> ...; each occurrence adds one issuer.
Result<std::any> parseOptCertIssuer(Dispenser& d, const std::any& existing) {
  d.Next();
  if (!d.NextArg()) return Fail(d.ArgErr());
  const std::string id = "tls.issuance." + d.Val();
  Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(d, id);
  if (!mod) return Fail(mod.error());
  if (!dynamic_cast<tolvane::Issuer*>(mod->get())) {
    return Fail(d.Errf("module {} ({}) is not a tolvane.Issuer", id, ModuleTypeName(**mod)));
  }
  std::vector<std::shared_ptr<Module>> list;
  if (const auto* prev = std::any_cast<std::vector<std::shared_ptr<Module>>>(&existing)) list = *prev;
  list.push_back(std::move(*mod));
  return std::any(std::move(list));
}

// on_demand_tls { ask <endpoint> | permission <module> ... }
Result<std::any> parseOptOnDemand(Dispenser& d, const std::any&) {
  d.Next();
  if (d.NextArg()) return Fail(d.ArgErr());
  auto od = std::make_shared<orvaktls::OnDemandConfig>();
  bool any = false;
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    any = true;
    const std::string word = d.Val();
    if (word == "ask" || word == "permission") {
      if (!d.NextArg()) return Fail(d.ArgErr());
      if (!od->permission.empty()) return Fail(d.Err("on-demand TLS permission module (or 'ask') already specified"));
      if (word == "ask") {
        Result<std::string> body = json::Marshal(std::map<std::string, std::string>{{"endpoint", d.Val()}});
        if (!body) return Fail(body.error());
        od->permission = detail::ModuleObjectFromEncoding(*body, "module", "http", nullptr);
        continue;
      }
      const std::string name = d.Val();
      const std::string id = "tls.permission." + name;
      Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(d, id);
      if (!mod) return Fail(mod.error());
      if (!dynamic_cast<orvaktls::OnDemandPermission*>(mod->get())) {
        return Fail(d.Errf("module {} ({}) is not an on-demand TLS permission module", id, ModuleTypeName(**mod)));
      }
      Result<std::string> enc = MarshalModule(**mod);
      if (!enc) return Fail(enc.error());
      od->permission = detail::ModuleObjectFromEncoding(*enc, "module", name, nullptr);
    } else if (word == "interval" || word == "burst") {
      return Fail(d.Errf("the on_demand_tls '{}' option is no longer supported, remove it from your config", word));
    } else {
      return Fail(d.Errf("unrecognized parameter '{}'", word));
    }
  }
  if (!any) return Fail(d.Err("expected at least one config parameter for on_demand_tls"));
  return std::any(std::move(od));
}

// ocsp_stapling off
Result<std::any> parseOCSPStaplingOptions(Dispenser& d, const std::any&) {
  d.Next();
  if (!d.NextArg()) return Fail(d.ArgErr());
  const std::string val = d.Val();
  if (d.NextArg()) return Fail(d.ArgErr());
  if (val != "off") return Fail(d.Errf("invalid argument '{}'", val));
  tolvane::OCSPConfig cfg;
  cfg.DisableStapling = true;
  return std::any(std::move(cfg));
}

Result<std::any> parseOptPreferredChains(Dispenser& d, const std::any&) {
  d.Next();
  Result<orvaktls::ChainPreference> pref = orvaktls::ParseOrvakfilePreferredChainsOptions(d);
  if (!pref) return Fail(pref.error());
  return std::any(std::make_shared<orvaktls::ChainPreference>(std::move(*pref)));
}

// ech <public_name>... { dns <provider> ... }
Result<std::any> parseOptECH(Dispenser& d, const std::any&) {
  d.Next();
  auto ech = std::make_shared<ECH>();
  const std::vector<std::string> names = d.RemainingArgs();
  if (names.empty()) return Fail(d.ArgErr());
  for (const std::string& n : names) ech->configs.push_back(ECHConfiguration{.public_name = n});
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "dns") return Fail(d.Errf("ech: unrecognized subdirective '{}'", d.Val()));
    if (!d.NextArg()) return Fail(d.ArgErr());
    const std::string id = "dns.providers." + d.Val();
    Result<std::shared_ptr<Module>> provider = UnmarshalModuleValue(d, id);
    if (!provider) return Fail(provider.error());
    const json::RawMessage providerJSON = ModuleObject(**provider, "name", nullptr);
    Result<std::string> publisher = json::Marshal(std::map<std::string, json::RawMessage>{{"provider", providerJSON}});
    if (!publisher) return Fail(publisher.error());
    ech->publication.push_back(
        ECHPublication{.configs = names, .publishers = {{"dns", json::RawMessage{std::move(*publisher)}}}});
  }
  return std::any(std::move(ech));
}

}  // namespace orvak::orvakconfig::httporvakfile
