// The `tls` site directive: how the block's certificates are obtained or
// loaded and how its handshakes are set up. It builds no JSON: its values
// go into the block's pile, where the servers take the connection policy
// and buildTLSApp the rest.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modules/orvakpki/internal_issuer.h"
#include "modules/orvaktls/acmeissuer.h"
#include "modules/orvaktls/certloaders.h"
#include "modules/orvaktls/connpolicy.h"
#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/tls.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

namespace orvaktls = ::orvak::modules::orvaktls;
namespace orvakpki = ::orvak::modules::orvakpki;

using TagTable = std::map<std::string, std::string>;

ConfigValue value(std::string_view cls, std::any v) {
  return ConfigValue{.Class = std::string(cls), .Value = std::move(v), .directive = {}};
}

// The one argument of a subdirective; none or more is the argument error.
Result<std::string> exactlyOne(const Helper& h) {
  std::string v;
  if (!h.AllArgs({&v})) return Fail(h.ArgErr());
  return v;
}

Result<Duration> durationOf(const Helper& h, std::string_view what) {
  Result<std::string> text = exactlyOne(h);
  if (!text) return Fail(text.error());
  Result<std::chrono::nanoseconds> d = ParseDuration(*text);
  if (!d) return Fail(h.Errf("invalid {} duration {}: {}", what, *text, d.error()));
  return Duration(*d);
}

bool holdsProvider(const Options* options, const char* name) {
  if (!options) return false;
  auto it = options->find(name);
  if (it == options->end()) return false;
  const auto* m = std::any_cast<std::shared_ptr<Module>>(&it->second);
  return m && *m;
}

// tls [internal|force_automate|<email>|<cert_file> <key_file>] { ... }
Result<std::vector<ConfigValue>> parseTLS(Helper h) {
  h.Next();  // the directive name

  auto cp = std::make_shared<orvaktls::ConnectionPolicy>();
  orvaktls::CustomCertSelectionPolicy certSelector;
  std::shared_ptr<orvaktls::ACMEIssuer> acmeIssuer;
  std::shared_ptr<Module> internalIssuer;
  std::vector<std::shared_ptr<Module>> issuers;
  std::vector<std::shared_ptr<Module>> certManagers;
  std::vector<std::string> folders;
  std::shared_ptr<orvaktls::FileLoader> fileLoader;
  std::string keyType;
  bool onDemand = false;
  bool reusePrivateKeys = false;
  bool forceAutomate = false;
  double renewalWindowRatio = 0;
  std::vector<std::string> dnsOptionsSet;

  auto implicitACME = [&]() -> orvaktls::ACMEIssuer& {
    if (!acmeIssuer) acmeIssuer = std::make_shared<orvaktls::ACMEIssuer>();
    return *acmeIssuer;
  };
  auto dnsChallenge = [&]() -> orvaktls::DNSChallengeConfig& {
    orvaktls::ACMEIssuer& iss = implicitACME();
    if (!iss.challenges) iss.challenges = std::make_shared<orvaktls::ChallengesConfig>();
    if (!iss.challenges->dns) iss.challenges->dns = std::make_shared<orvaktls::DNSChallengeConfig>();
    return *iss.challenges->dns;
  };
  // A DNS challenge option with one argument.
  auto dnsOption = [&](const std::string& name) -> Result<std::string> {
    Result<std::string> arg = exactlyOne(h);
    if (!arg) return arg;
    dnsChallenge();
    dnsOptionsSet.push_back(name);
    return arg;
  };

  const std::vector<std::string> args = h.RemainingArgs();
  if (args.size() == 1) {
    const std::string& arg = args[0];
    if (arg == "internal") {
      internalIssuer = std::make_shared<orvakpki::InternalIssuer>();
    } else if (arg == "force_automate") {
      forceAutomate = true;
    } else if (arg.find('@') != std::string::npos) {
      implicitACME().email = arg;
    } else {
      return Fail(h.Err("single argument must either be 'internal', 'force_automate', or an email address"));
    }
  } else if (args.size() == 2) {
    std::any& slot = (*h.State)["tlsCertTags"];
    if (!std::any_cast<TagTable>(&slot)) slot = TagTable{};
    TagTable& tags = std::any_cast<TagTable&>(slot);
    std::string tag;
    if (auto it = tags.find(args[0]); it != tags.end()) {
      tag = it->second;
    } else {
      tag = fmt::format("cert{}", tags.size());
      fileLoader = std::make_shared<orvaktls::FileLoader>();
      fileLoader->items.push_back(orvaktls::CertKeyFilePair{.certificate = args[0], .key = args[1], .format = {},
                                                              .tags = {tag}});
      tags[args[0]] = tag;
    }
    certSelector.any_tag.push_back(tag);
  } else if (args.size() > 2) {
    return Fail(h.ArgErr());
  }

  bool hasBlock = false;
  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    hasBlock = true;
    const std::string sub = h.Val();
    if (sub == "protocols") {
      // Words after the maximum are not looked at.
      std::vector<std::string> protos = h.RemainingArgs();
      if (protos.empty()) return Fail(h.Err("protocols requires one or two arguments"));
      for (size_t i = 0; i < protos.size() && i < 2; ++i) {
        if (!orvaktls::SupportedProtocolNames.contains(protos[i])) {
          return Fail(h.Errf("wrong protocol name or protocol not supported: '{}'", protos[i]));
        }
        (i == 0 ? cp->protocol_min : cp->protocol_max) = protos[i];
      }
    } else if (sub == "ciphers") {
      for (const std::string& name : h.RemainingArgs()) {
        if (!orvaktls::CipherSuiteNameSupported(name)) {
          return Fail(h.Errf("wrong cipher suite name or cipher suite not supported: '{}'", name));
        }
        if (!cp->cipher_suites) cp->cipher_suites.emplace();
        cp->cipher_suites->push_back(name);
      }
    } else if (sub == "curves") {
      for (const std::string& name : h.RemainingArgs()) {
        if (!orvaktls::SupportedCurveNames.contains(name)) {
          return Fail(h.Errf("Wrong curve name or curve not supported: '{}'", name));
        }
        if (!cp->curves) cp->curves.emplace();
        cp->curves->push_back(name);
      }
    } else if (sub == "alpn") {
      std::vector<std::string> alpn = h.RemainingArgs();
      if (alpn.empty()) return Fail(h.ArgErr());
      cp->alpn = std::move(alpn);
    } else if (sub == "load") {
      std::vector<std::string> more = h.RemainingArgs();
      folders.insert(folders.end(), more.begin(), more.end());
    } else if (sub == "ca") {
      Result<std::string> ca = exactlyOne(h);
      if (!ca) return Fail(ca.error());
      implicitACME().ca = *ca;
    } else if (sub == "ca_root") {
      Result<std::string> root = exactlyOne(h);
      if (!root) return Fail(root.error());
      implicitACME().trusted_roots_pem_files.push_back(*root);
    } else if (sub == "key_type") {
      Result<std::string> kt = exactlyOne(h);
      if (!kt) return Fail(kt.error());
      keyType = *kt;
    } else if (sub == "eab") {
      auto eab = std::make_shared<bexor::acme::EAB>();
      if (!h.AllArgs({&eab->KeyID, &eab->MACKey})) return Fail(h.ArgErr());
      implicitACME().external_account = std::move(eab);
    } else if (sub == "issuer" || sub == "get_certificate") {
      const bool issuer = sub == "issuer";
      if (!h.NextArg()) return Fail(h.ArgErr());
      const std::string id = (issuer ? "tls.issuance." : "tls.get_certificate.") + h.Val();
      Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(h.D(), id);
      if (!mod) return Fail(mod.error());
      if (issuer) {
        if (!dynamic_cast<tolvane::Issuer*>(mod->get())) {
          return Fail(h.Errf("module {} ({}) is not a tolvane.Issuer", id, ModuleTypeName(**mod)));
        }
        issuers.push_back(std::move(*mod));
      } else {
        if (!dynamic_cast<tolvane::Manager*>(mod->get())) {
          return Fail(h.Errf("module {} ({}) is not a tolvane.CertificateManager", id, ModuleTypeName(**mod)));
        }
        certManagers.push_back(std::move(*mod));
      }
    } else if (sub == "dns") {
      orvaktls::DNSChallengeConfig& dns = dnsChallenge();
      if (h.NextArg()) {
        const std::string id = "dns.providers." + h.Val();
        Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(h.D(), id);
        if (!mod) return Fail(mod.error());
        dns.provider = ModuleObject(**mod, "name", h.warnings);
      } else if (!holdsProvider(h.options, "dns")) {
        return Fail(h.ArgErr());
      }
    } else if (sub == "dns_ttl" || sub == "propagation_delay") {
      Result<Duration> d = durationOf(h, sub);
      if (!d) return Fail(d.error());
      (sub == "dns_ttl" ? dnsChallenge().ttl : dnsChallenge().propagation_delay) = *d;
      dnsOptionsSet.push_back(sub);
    } else if (sub == "propagation_timeout") {
      Result<std::string> text = dnsOption(sub);
      if (!text) return Fail(text.error());
      if (*text == "-1") {
        dnsChallenge().propagation_timeout = Duration(-1);  // no propagation check
      } else {
        Result<std::chrono::nanoseconds> d = ParseDuration(*text);
        if (!d) return Fail(h.Errf("invalid propagation_timeout duration {}: {}", *text, d.error()));
        dnsChallenge().propagation_timeout = *d;
      }
    } else if (sub == "dns_challenge_override_domain") {
      Result<std::string> domain = dnsOption(sub);
      if (!domain) return Fail(domain.error());
      dnsChallenge().override_domain = *domain;
    } else if (sub == "resolvers") {
      std::vector<std::string> resolvers = h.RemainingArgs();
      if (resolvers.empty()) return Fail(h.ArgErr());
      dnsChallenge().resolvers = std::move(resolvers);
      dnsOptionsSet.push_back(sub);
    } else if (sub == "on_demand" || sub == "reuse_private_keys") {
      if (h.NextArg()) return Fail(h.ArgErr());
      (sub == "on_demand" ? onDemand : reusePrivateKeys) = true;
    } else if (sub == "client_auth") {
      auto ca = std::make_shared<orvaktls::ClientAuthentication>();
      Dispenser seg = h.NewFromNextSegment();
      if (Error err = ca->UnmarshalOrvakfile(seg)) return Fail(err);
      cp->client_authentication = std::move(ca);
    } else if (sub == "insecure_secrets_log") {
      if (!h.NextArg()) return Fail(h.ArgErr());
      cp->insecure_secrets_log = h.Val();
    } else if (sub == "renewal_window_ratio") {
      Result<std::string> text = exactlyOne(h);
      if (!text) return Fail(text.error());
      Result<double> ratio = ParseFloat64(*text);
      if (!ratio) return Fail(h.Errf("parsing renewal_window_ratio: {}", ratio.error()));
      if (*ratio <= 0 || *ratio >= 1) return Fail(h.Err("renewal_window_ratio must be between 0 and 1 (exclusive)"));
      renewalWindowRatio = *ratio;
    } else {
      return Fail(h.Errf("unknown subdirective: {}", sub));
    }
  }

  if (acmeIssuer && acmeIssuer->challenges && acmeIssuer->challenges->dns &&
      acmeIssuer->challenges->dns->provider.empty() && !holdsProvider(h.options, "dns") &&
      !holdsProvider(h.options, "acme_dns") && !dnsOptionsSet.empty()) {
    return Fail(h.Errf("setting DNS challenge options [{}] requires a DNS provider (set with the 'dns' subdirective "
                       "or 'acme_dns' global option)",
                       fmt::join(dnsOptionsSet, ", ")));
  }

  if (args.empty() && !hasBlock) return Fail(h.ArgErr());

  std::vector<ConfigValue> out;
  if (fileLoader) out.push_back(value(kClassTLSCertLoader, std::shared_ptr<Module>(fileLoader)));
  if (!folders.empty()) {
    auto folderLoader = std::make_shared<orvaktls::FolderLoader>();
    folderLoader->items = std::move(folders);
    out.push_back(value(kClassTLSCertLoader, std::shared_ptr<Module>(folderLoader)));
  }

  if (!issuers.empty() && (acmeIssuer || internalIssuer)) {
    return Fail(h.Err(
        "cannot mix issuer subdirective (explicit issuers) with other issuer-specific subdirectives (implicit "
        "issuers)"));
  }
  if (acmeIssuer && internalIssuer) return Fail(h.Err("cannot create both ACME and internal certificate issuers"));
  if (!issuers.empty()) {
    for (auto& iss : issuers) out.push_back(value(kClassTLSCertIssuer, std::move(iss)));
  } else if (acmeIssuer) {
    // Without a CA of its own the block uses every default authority, each
    // with the block's settings.
    std::vector<std::shared_ptr<tolvane::Issuer>> list;
    if (acmeIssuer->ca.empty()) {
      list = orvaktls::DefaultIssuers(acmeIssuer->email);
    } else {
      list.push_back(acmeIssuer);
    }
    for (const auto& iss : list) {
      auto* def = dynamic_cast<orvaktls::ACMEIssuer*>(iss.get());
      if (!def) {
        out.push_back(value(kClassTLSCertIssuer, std::dynamic_pointer_cast<Module>(iss)));
        continue;
      }
      Result<std::shared_ptr<orvaktls::ACMEIssuer>> copy = CopyACMEIssuer(*acmeIssuer);
      if (!copy) return Fail(h.WrapErr(copy.error()));
      (*copy)->ca = def->ca;
      out.push_back(value(kClassTLSCertIssuer, std::shared_ptr<Module>(*copy)));
    }
  } else if (internalIssuer) {
    out.push_back(value(kClassTLSCertIssuer, std::move(internalIssuer)));
  }

  if (!keyType.empty()) out.push_back(value(kClassTLSKeyType, keyType));
  if (onDemand) out.push_back(value(kClassTLSOnDemand, true));
  for (auto& mgr : certManagers) out.push_back(value(kClassTLSCertManager, std::move(mgr)));
  if (reusePrivateKeys) out.push_back(value(kClassTLSReusePrivateKeys, true));
  if (renewalWindowRatio > 0) out.push_back(value(kClassTLSRenewalWindowRatio, renewalWindowRatio));
  if (forceAutomate) out.push_back(value(kClassTLSForceAutomate, true));

  if (!certSelector.any_tag.empty()) {
    cp->certificate_selection = std::make_shared<orvaktls::CustomCertSelectionPolicy>(std::move(certSelector));
  }
  out.push_back(value(kClassTLSConnPolicy, std::move(cp)));
  return out;
}

}  // namespace

Result<std::shared_ptr<modules::orvaktls::ACMEIssuer>> CopyACMEIssuer(const modules::orvaktls::ACMEIssuer& iss) {
  Result<std::string> enc = iss.EncodeModuleJSON();
  if (!enc) return Fail(enc.error());
  auto copy = std::make_shared<modules::orvaktls::ACMEIssuer>();
  if (Error err = copy->DecodeModuleJSON(*enc)) return Fail(err);
  return copy;
}

void RegisterTLSDirective() { RegisterDirective("tls", parseTLS); }

}  // namespace orvak::orvakconfig::httporvakfile
