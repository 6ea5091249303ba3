// The tls app from the site blocks' tls values, their bind values and the
// TLS global options: certificate loaders, automation policies (joined
// where they differ only in their subjects), on-demand settings, the
// app-wide DNS provider and the maintenance switches.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modules/orvakhttp/autohttps.h"
#include "modules/orvakpki/internal_issuer.h"
#include "modules/orvaktls/acmeissuer.h"
#include "modules/orvaktls/automation.h"
#include "modules/orvaktls/certloaders.h"
#include "modules/orvaktls/tls.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"
#include "orvakconfig/httporvakfile/tlsoptions.h"
#include "platform/base/strings.h"
#include "tolvane/certificate.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

namespace orvaktls = ::orvak::modules::orvaktls;
namespace orvakpki = ::orvak::modules::orvakpki;
using orvaktls::AutomationPolicy;
using IssuerList = std::vector<std::shared_ptr<tolvane::Issuer>>;

constexpr std::string_view kInternalIssuerRaw = R"({"module":"internal"})";

const std::any* option(const Options& options, std::string_view name) {
  auto it = options.find(std::string(name));
  return it == options.end() ? nullptr : &it->second;
}

template <class T>
const T* optionAs(const Options& options, std::string_view name) {
  const std::any* v = option(options, name);
  return v ? std::any_cast<T>(v) : nullptr;
}

bool present(const Options& options, std::string_view name) { return option(options, name) != nullptr; }

// Flags store false for a written "off".
bool flagSet(const Options& options, std::string_view name) {
  const bool* b = optionAs<bool>(options, name);
  return b && *b;
}

std::string textOf(const Options& options, std::string_view name) {
  const std::string* s = optionAs<std::string>(options, name);
  return s ? *s : std::string();
}

std::shared_ptr<Module> moduleOption(const Options& options, std::string_view name) {
  const auto* m = optionAs<std::shared_ptr<Module>>(options, name);
  return m ? *m : nullptr;
}

std::optional<int> intOf(const Options& options, std::string_view name) {
  const std::any* v = option(options, name);
  if (!v) return std::nullopt;
  if (const int* i = std::any_cast<int>(v)) return *i;
  if (const int64_t* i = std::any_cast<int64_t>(v)) return static_cast<int>(*i);
  return std::nullopt;
}

std::vector<std::string> wordsOf(const Options& options, std::string_view name) {
  const auto* v = optionAs<std::vector<std::string>>(options, name);
  return v ? *v : std::vector<std::string>{};
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

const std::vector<ConfigValue>* pileOf(const serverBlock& sb, std::string_view cls) {
  auto it = sb.pile.find(cls);
  return it == sb.pile.end() ? nullptr : &it->second;
}

orvaktls::ACMEIssuer* acmeOf(const std::shared_ptr<tolvane::Issuer>& iss) {
  auto* capable = dynamic_cast<orvaktls::acmeCapable*>(iss.get());
  return capable ? capable->GetACMEIssuer() : nullptr;
}

const Module* moduleOf(const std::shared_ptr<tolvane::Issuer>& iss) { return dynamic_cast<const Module*>(iss.get()); }

json::RawMessage issuerJSON(const std::shared_ptr<tolvane::Issuer>& iss, std::vector<Warning>* warnings) {
  const Module* m = moduleOf(iss);
  return m ? ModuleObject(*m, "module", warnings) : json::RawMessage{};
}

bool issuersEqual(const IssuerList& a, const IssuerList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const Module* ma = moduleOf(a[i]);
    const Module* mb = moduleOf(b[i]);
    if (!ma || !mb || ma->OrvakModule().ID.str() != mb->OrvakModule().ID.str()) return false;
    if (issuerJSON(a[i], nullptr).bytes != issuerJSON(b[i], nullptr).bytes) return false;
  }
  return true;
}

// An issuer list in full, for the conflict message.
std::string issuersText(const IssuerList& list) {
  std::vector<std::string> parts;
  for (const auto& iss : list) {
    const Module* m = moduleOf(iss);
    parts.push_back(m ? fmt::format("&{}{}", ModuleTypeName(*m), issuerJSON(iss, nullptr).bytes) : "<nil>");
  }
  return fmt::format("[]tolvane.Issuer{{{}}}", fmt::join(parts, ", "));
}

std::string policyJSON(const AutomationPolicy& ap) {
  Result<std::string> enc = json::Marshal(ap);
  return enc ? *enc : std::string();
}

// Every setting, the live issuers included.
bool policiesEqual(const AutomationPolicy& a, const AutomationPolicy& b) {
  return policyJSON(a) == policyJSON(b) && issuersEqual(a.Issuers, b.Issuers);
}

// Equal in everything but the subjects to a new policy.
bool policyEmpty(const AutomationPolicy& ap) {
  AutomationPolicy bare = ap;
  bare.subjects.clear();
  return bare.Issuers.empty() && policyJSON(bare) == "{}";
}

bool isTailscaleDomain(std::string_view subject) { return modules::orvakhttp::isTailscaleDomain(subject); }

bool subjectQualifiesForPublicCert(const AutomationPolicy& ap, std::string_view subject) {
  size_t wildcards = 0;
  for (size_t pos = subject.find("*."); pos != std::string_view::npos; pos = subject.find("*.", pos + 2)) ++wildcards;
  return !tolvane::SubjectIsIP(subject) && !tolvane::SubjectIsInternal(subject) && (wildcards <= 1 || ap.on_demand);
}

bool allPublicNoTailscale(const AutomationPolicy& ap) {
  return std::all_of(ap.subjects.begin(), ap.subjects.end(), [&](const std::string& s) {
    return subjectQualifiesForPublicCert(ap, s) && !isTailscaleDomain(s);
  });
}

Result<std::shared_ptr<AutomationPolicy>> newBaseAutomationPolicy(const Options& options,
                                                                  std::vector<Warning>* warnings, bool always) {
  const bool hasLocal = present(options, "cert_issuer") || flagSet(options, "local_certs") ||
                        present(options, "key_type") || present(options, "ocsp_stapling") ||
                        present(options, "renewal_window_ratio");
  const bool hasACMEDefaults = present(options, "acme_ca") || present(options, "acme_ca_root") ||
                               present(options, "acme_eab") || present(options, "preferred_chains") ||
                               present(options, "acme_dns");
  if (!hasLocal && !hasACMEDefaults) {
    if (always) return std::make_shared<AutomationPolicy>();
    return std::shared_ptr<AutomationPolicy>();
  }

  auto ap = std::make_shared<AutomationPolicy>();
  ap->key_type = textOf(options, "key_type");
  if (const auto* list = optionAs<std::vector<std::shared_ptr<Module>>>(options, "cert_issuer")) {
    if (flagSet(options, "local_certs")) {
      return Fail(Error::New(
          "global options are ambiguous: local_certs is confusing when combined with cert_issuer, because "
          "local_certs is also a specific kind of issuer"));
    }
    for (const auto& m : *list) ap->Issuers.push_back(std::dynamic_pointer_cast<tolvane::Issuer>(m));
  } else if (flagSet(options, "local_certs")) {
    ap->Issuers.push_back(std::make_shared<orvakpki::InternalIssuer>());
  }
  if (hasACMEDefaults) {
    for (size_t i = 0; i < ap->Issuers.size(); ++i) {
      if (Error err = fillInGlobalACMEDefaults(ap->Issuers[i], options)) {
        return Fail(Wrapf(err, "filling in global issuer defaults for issuer {}: {}", i, err));
      }
    }
  }
  if (const auto* ocsp = optionAs<tolvane::OCSPConfig>(options, "ocsp_stapling")) {
    ap->disable_ocsp_stapling = ocsp->DisableStapling;
    ap->ocsp_overrides = ocsp->ResponderOverrides;
  }
  if (const double* r = optionAs<double>(options, "renewal_window_ratio")) ap->renewal_window_ratio = *r;
  (void)warnings;
  return ap;
}

// Appends the items of a list-valued loader to the group's loader of the
// same module.
template <class L>
bool joinList(Module& into, const Module& from) {
  auto* a = dynamic_cast<L*>(&into);
  const auto* b = dynamic_cast<const L*>(&from);
  if (!a || !b) return false;
  a->items.insert(a->items.end(), b->items.begin(), b->items.end());
  return true;
}

template <class L>
std::shared_ptr<Module> copyList(const Module& m) {
  const auto* l = dynamic_cast<const L*>(&m);
  if (!l) return nullptr;
  auto out = std::make_shared<L>();
  out->items = l->items;
  return out;
}

}  // namespace

Error fillInGlobalACMEDefaults(const std::shared_ptr<tolvane::Issuer>& issuer, const Options& options) {
  orvaktls::ACMEIssuer* acme = acmeOf(issuer);
  if (!acme) return {};
  auto challenges = [acme]() -> orvaktls::ChallengesConfig& {
    if (!acme->challenges) acme->challenges = std::make_shared<orvaktls::ChallengesConfig>();
    return *acme->challenges;
  };

  if (acme->email.empty()) acme->email = textOf(options, "email");
  if (acme->ca.empty()) acme->ca = textOf(options, "acme_ca");
  if (const std::string root = textOf(options, "acme_ca_root");
      !root.empty() && !contains(acme->trusted_roots_pem_files, root)) {
    acme->trusted_roots_pem_files.push_back(root);
  }

  const bool hasDNSProvider = acme->challenges && acme->challenges->dns && !acme->challenges->dns->provider.empty();
  if (present(options, "acme_dns") && !hasDNSProvider) {
    const std::shared_ptr<Module> acmeDNS = moduleOption(options, "acme_dns");
    if (!acmeDNS && !moduleOption(options, "dns")) {
      return Error::New(
          "acme_dns specified without DNS provider config, but no provider specified with 'dns' global option");
    }
    if (!challenges().dns) acme->challenges->dns = std::make_shared<orvaktls::DNSChallengeConfig>();
    if (acmeDNS && acme->challenges->dns->provider.empty()) {
      acme->challenges->dns->provider = ModuleObject(*acmeDNS, "name", nullptr);
    }
  }

  if (const auto* eab = optionAs<std::shared_ptr<bexor::acme::EAB>>(options, "acme_eab");
      eab && *eab && !acme->external_account) {
    acme->external_account = std::make_shared<bexor::acme::EAB>(**eab);
  }
  if (const auto* pc = optionAs<std::shared_ptr<orvaktls::ChainPreference>>(options, "preferred_chains");
      pc && *pc && !acme->preferred_chains) {
    acme->preferred_chains = std::make_shared<orvaktls::ChainPreference>(**pc);
  }

  const bool dnsChallenge = acme->challenges && acme->challenges->dns;
  if (std::optional<int> port = intOf(options, "http_port")) {
    const bool altSet = acme->challenges && acme->challenges->http && acme->challenges->http->alternate_port != 0;
    if (!dnsChallenge && !altSet) {
      if (!challenges().http) acme->challenges->http = std::make_shared<orvaktls::HTTPChallengeConfig>();
      acme->challenges->http->alternate_port = *port;
    }
  }
  if (std::optional<int> port = intOf(options, "https_port")) {
    const bool altSet =
        acme->challenges && acme->challenges->tls_alpn && acme->challenges->tls_alpn->alternate_port != 0;
    if (!dnsChallenge && !altSet) {
      if (!challenges().tls_alpn) acme->challenges->tls_alpn = std::make_shared<orvaktls::TLSALPNChallengeConfig>();
      acme->challenges->tls_alpn->alternate_port = *port;
    }
  }

  if (!acme->challenges || (!acme->challenges->dns && acme->challenges->bind_host.empty())) {
    if (const auto* binds = optionAs<std::vector<ConfigValue>>(options, "default_bind"); binds && !binds->empty()) {
      const auto* first = std::any_cast<addressesWithProtocols>(&binds->front().Value);
      if (first && !first->addresses.empty()) challenges().bind_host = first->addresses.front();
    }
  }

  if (const auto* lifetime = optionAs<Duration>(options, "cert_lifetime");
      lifetime && acme->certificate_lifetime.Nanoseconds() == 0) {
    acme->certificate_lifetime = *lifetime;
  }

  if (const auto* resolvers = optionAs<std::vector<std::string>>(options, "tls_resolvers")) {
    if (acme->challenges && acme->challenges->dns &&
        (present(options, "acme_dns") || !acme->challenges->dns->provider.empty()) &&
        acme->challenges->dns->resolvers.empty()) {
      acme->challenges->dns->resolvers = *resolvers;
    }
  }
  return {};
}

bool automationPolicyIsSubset(const AutomationPolicy& a, const AutomationPolicy& b) {
  if (b.subjects.empty()) return true;
  if (a.subjects.empty()) return false;
  return std::all_of(a.subjects.begin(), a.subjects.end(), [&](const std::string& s) {
    return std::any_of(b.subjects.begin(), b.subjects.end(), [&](const std::string& w) {
      return tolvane::MatchWildcard(s, w);
    });
  });
}

namespace {

// The first policy after i that covers policy i, or -1.
ptrdiff_t automationPolicyShadows(size_t i, const AutomationPolicies& aps) {
  for (size_t j = i + 1; j < aps.size(); ++j) {
    if (automationPolicyIsSubset(*aps[i], *aps[j])) return static_cast<ptrdiff_t>(j);
  }
  return -1;
}

bool sameButSubjects(const AutomationPolicy& a, const AutomationPolicy& b) {
  auto raw = [](const std::vector<json::RawMessage>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.bytes);
    return out;
  };
  auto managers = [&](const std::optional<std::vector<json::RawMessage>>& v) {
    return v ? std::optional(raw(*v)) : std::nullopt;
  };
  return raw(a.issuers) == raw(b.issuers) && managers(a.get_certificate) == managers(b.get_certificate) &&
         a.storage.bytes == b.storage.bytes && a.must_staple == b.must_staple && a.key_type == b.key_type &&
         a.on_demand == b.on_demand && a.reuse_private_keys == b.reuse_private_keys &&
         a.renewal_window_ratio == b.renewal_window_ratio;
}

}  // namespace

AutomationPolicies consolidateAutomationPolicies(AutomationPolicies aps) {
  // Most specific first. The order is not a strict weak one (policies
  // without subjects are subsets of each other), so a plain stable
  // insertion sort.
  auto before = [](const AutomationPolicy& a, const AutomationPolicy& b) {
    if (automationPolicyIsSubset(a, b)) return true;
    if (automationPolicyIsSubset(b, a)) return false;
    return a.subjects.size() > b.subjects.size();
  };
  for (size_t i = 1; i < aps.size(); ++i) {
    for (size_t j = i; j > 0 && before(*aps[j], *aps[j - 1]); --j) std::swap(aps[j], aps[j - 1]);
  }

  // Issuer-less internal names get the internal issuer from automatic
  // HTTPS anyway.
  const size_t total = aps.size();
  size_t empty = 0;
  for (size_t i = 0; i < aps.size();) {
    const AutomationPolicy& ap = *aps[i];
    if (!policyEmpty(ap)) {
      ++i;
      continue;
    }
    ++empty;
    const bool internalName = std::any_of(ap.subjects.begin(), ap.subjects.end(), [&](const std::string& s) {
      return !subjectQualifiesForPublicCert(ap, s) || isTailscaleDomain(s);
    });
    if (internalName) {
      aps.erase(aps.begin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (empty == total) return {};

  for (size_t i = 0; i < aps.size(); ++i) {
    bool again = false;
    for (size_t j = i + 1; j < aps.size(); ++j) {
      if (policiesEqual(*aps[i], *aps[j])) {
        aps.erase(aps.begin() + static_cast<ptrdiff_t>(j));
        again = true;
        break;
      }
      if (!sameButSubjects(*aps[i], *aps[j])) continue;
      if (!aps[i]->subjects.empty() && aps[j]->subjects.empty()) {
        // The catch-all serves i too, unless a policy between them would
        // take i's names first.
        if (automationPolicyShadows(i, aps) >= static_cast<ptrdiff_t>(j)) {
          aps.erase(aps.begin() + static_cast<ptrdiff_t>(i));
          again = true;
          break;
        }
        continue;
      }
      for (const std::string& s : aps[j]->subjects) {
        if (!contains(aps[i]->subjects, s)) aps[i]->subjects.push_back(s);
      }
      aps.erase(aps.begin() + static_cast<ptrdiff_t>(j));
      --j;
    }
    if (again) --i;  // wraps to the same index after ++i
  }
  return aps;
}

Result<json::RawMessage> buildTLSApp(std::vector<sbAddrAssociation>& pairings, Options& options,
                                     std::vector<Warning>* warnings) {
  orvaktls::TLS tlsApp;
  std::shared_ptr<orvaktls::AutomationConfig> automation;
  auto policies = [&]() -> AutomationPolicies& {
    if (!automation) automation = std::make_shared<orvaktls::AutomationConfig>();
    return automation->policies;
  };

  const std::string httpPort = std::to_string(intOf(options, "http_port").value_or(80));
  const std::vector<std::string> autoHTTPS = wordsOf(options, "auto_https");
  const bool autoOff = contains(autoHTTPS, "off");

  // Hosts of blocks that also have a hostless key: automatic HTTPS cannot
  // find them through the servers' routes.
  std::set<std::string> hostsSharedWithHostlessKey;
  if (!autoOff) {
    for (const sbAddrAssociation& p : pairings) {
      for (const auto& sb : p.serverBlocks) {
        for (const Address& key : sb->parsedKeys) {
          if (!key.Host.empty()) continue;
          for (const Address& other : sb->parsedKeys) {
            if (other.Original != key.Original && !other.Host.empty() && other.Scheme != "http" &&
                other.Port != httpPort) {
              hostsSharedWithHostlessKey.insert(other.Host);
            }
          }
          break;
        }
      }
    }
  }

  std::set<std::string> forcedAutomatedNames;
  std::vector<std::shared_ptr<Module>> certLoaders;

  Result<std::shared_ptr<AutomationPolicy>> catchAll = newBaseAutomationPolicy(options, warnings, false);
  if (!catchAll) return Fail(catchAll.error());
  std::shared_ptr<AutomationPolicy> catchAllAP = *catchAll;
  if (catchAllAP) policies().push_back(catchAllAP);

  for (const sbAddrAssociation& p : pairings) {
    std::vector<std::string> addresses;
    for (const addressWithProtocols& a : p.addressesWithProtocols) addresses.push_back(a.address);
    if (!listenersUseAnyPortOtherThan(addresses, httpPort)) continue;

    for (const auto& sb : p.serverBlocks) {
      if (std::all_of(sb->parsedKeys.begin(), sb->parsedKeys.end(),
                      [](const Address& a) { return a.Scheme == "http"; })) {
        continue;
      }
      Result<std::shared_ptr<AutomationPolicy>> base = newBaseAutomationPolicy(options, warnings, true);
      if (!base) return Fail(base.error());
      std::shared_ptr<AutomationPolicy> ap = *base;

      const std::vector<std::string> sblockHosts = sb->hostsFromKeys(false);
      if (sblockHosts.empty() && catchAllAP) ap = catchAllAP;

      if (sb->hasClass(kClassTLSOnDemand)) ap->on_demand = true;
      if (sb->hasClass(kClassTLSForceAutomate)) forcedAutomatedNames.insert(sblockHosts.begin(), sblockHosts.end());
      if (sb->hasClass(kClassTLSReusePrivateKeys)) ap->reuse_private_keys = true;
      if (const auto* kt = pileOf(*sb, kClassTLSKeyType); kt && !kt->empty()) {
        if (const auto* s = std::any_cast<std::string>(&kt->front().Value)) ap->key_type = *s;
      }
      if (const auto* r = pileOf(*sb, kClassTLSRenewalWindowRatio); r && !r->empty()) {
        if (const double* d = std::any_cast<double>(&r->front().Value)) ap->renewal_window_ratio = *d;
      } else if (const double* d = optionAs<double>(options, "renewal_window_ratio")) {
        ap->renewal_window_ratio = *d;
      }

      if (const auto* vals = pileOf(*sb, kClassTLSCertIssuer); vals && !vals->empty()) {
        IssuerList issuers;
        for (const ConfigValue& v : *vals) {
          if (const auto* m = std::any_cast<std::shared_ptr<Module>>(&v.Value)) {
            issuers.push_back(std::dynamic_pointer_cast<tolvane::Issuer>(*m));
          }
        }
        if (ap == catchAllAP && !issuersEqual(ap->Issuers, issuers)) {
          return Fail(Errorf(
              "automation policy from site block is also default/catch-all policy because of key without hostname, "
              "and the two are in conflict: {} != {}",
              issuersText(ap->Issuers), issuersText(issuers)));
        }
        ap->Issuers = std::move(issuers);
      }

      if (const auto* vals = pileOf(*sb, kClassTLSCertManager)) {
        for (const ConfigValue& v : *vals) {
          const auto* m = std::any_cast<std::shared_ptr<Module>>(&v.Value);
          if (!m || !*m) continue;
          if (!ap->get_certificate) ap->get_certificate.emplace();
          ap->get_certificate->push_back(ModuleObject(**m, "via", warnings));
        }
      }

      if (const auto* binds = pileOf(*sb, kClassBind)) {
        for (const ConfigValue& v : *binds) {
          const auto* bind = std::any_cast<addressesWithProtocols>(&v.Value);
          if (!bind) continue;
          for (const auto& iss : ap->Issuers) {
            orvaktls::ACMEIssuer* acme = acmeOf(iss);
            if (!acme) continue;
            if (!acme->challenges) acme->challenges = std::make_shared<orvaktls::ChallengesConfig>();
            if (acme->challenges->bind_host.empty()) {
              acme->challenges->bind_host = bind->addresses.empty() ? std::string() : bind->addresses.front();
            }
          }
        }
      }

      if (sblockHosts.empty() && !catchAllAP) catchAllAP = ap;

      std::vector<std::string> subjects;
      for (const Address& key : sb->parsedKeys) {
        if (key.Host.empty() || key.Scheme == "http" || key.Port == httpPort) continue;
        if (!contains(subjects, key.Host)) subjects.push_back(key.Host);
      }
      std::sort(subjects.begin(), subjects.end());
      ap->subjects = subjects;

      // Issuer-less policies keep the public names; the internal ones get
      // a copy with the internal issuer.
      std::shared_ptr<AutomationPolicy> internalAP;
      if (ap->Issuers.empty() && ap->issuers.empty()) {
        std::vector<std::string> pub;
        std::vector<std::string> internal;
        for (const std::string& s : ap->subjects) {
          if (isTailscaleDomain(s)) continue;
          if (!tolvane::SubjectQualifiesForCert(s)) {
            return Fail(Errorf("subject does not qualify for certificate: '{}'", s));
          }
          (subjectQualifiesForPublicCert(*ap, s) ? pub : internal).push_back(s);
        }
        if (!pub.empty() && !internal.empty()) {
          ap->subjects = pub;
          internalAP = std::make_shared<AutomationPolicy>(*ap);
          internalAP->subjects = internal;
          internalAP->issuers = {json::RawMessage{std::string(kInternalIssuerRaw)}};
        }
      }

      policies().push_back(ap);
      if (internalAP) policies().push_back(internalAP);

      if (const auto* loaders = pileOf(*sb, kClassTLSCertLoader)) {
        for (const ConfigValue& v : *loaders) {
          if (const auto* m = std::any_cast<std::shared_ptr<Module>>(&v.Value); m && *m) certLoaders.push_back(*m);
        }
      }
    }
  }

  // Loaders of one module become one loader with every entry, in order.
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> groups;
  for (const auto& loader : certLoaders) {
    const std::string name = loader->OrvakModule().ID.Name();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
    if (it == groups.end()) {
      std::shared_ptr<Module> copy = copyList<orvaktls::FileLoader>(*loader);
      if (!copy) copy = copyList<orvaktls::FolderLoader>(*loader);
      groups.emplace_back(name, copy ? copy : loader);
      continue;
    }
    if (!joinList<orvaktls::FileLoader>(*it->second, *loader)) joinList<orvaktls::FolderLoader>(*it->second, *loader);
  }
  for (const auto& [name, loader] : groups) {
    Result<std::string> enc = MarshalModule(*loader);
    if (!enc) {
      detail::AppendEncodeWarning(enc.error(), warnings);
      continue;
    }
    tlsApp.certificates[name] = json::RawMessage{std::move(*enc)};
  }

  if (const auto* od = optionAs<std::shared_ptr<orvaktls::OnDemandConfig>>(options, "on_demand_tls"); od && *od) {
    policies();
    automation->on_demand = *od;
  }
  if (std::shared_ptr<Module> dns = moduleOption(options, "dns")) tlsApp.dns = ModuleObject(*dns, "name", nullptr);
  if (const auto* r = optionAs<std::vector<std::string>>(options, "tls_resolvers")) tlsApp.resolvers = *r;

  if (const auto* ech = optionAs<std::shared_ptr<ECH>>(options, "ech"); ech && *ech) {
    tlsApp.encrypted_client_hello = orvakconfig::JSON(**ech, warnings);
    Result<std::shared_ptr<AutomationPolicy>> echAP = newBaseAutomationPolicy(options, warnings, true);
    if (!echAP) return Fail(echAP.error());
    for (const ECHConfiguration& c : (*ech)->configs) {
      if (!c.public_name.empty()) (*echAP)->subjects.push_back(c.public_name);
    }
    policies().push_back(*echAP);
  }

  if (textOf(options, "storage_check") == "off") tlsApp.disable_storage_check = true;
  if (const std::any* sci = option(options, "storage_clean_interval")) {
    if (const bool* b = std::any_cast<bool>(sci); b && !*b) {
      tlsApp.disable_storage_clean = true;
    } else if (const Duration* d = std::any_cast<Duration>(sci)) {
      policies();
      automation->storage_clean_interval = *d;
    }
  }
  if (const Duration* d = optionAs<Duration>(options, "renew_interval")) {
    policies();
    automation->renew_interval = *d;
  }
  if (const Duration* d = optionAs<Duration>(options, "ocsp_interval")) {
    policies();
    automation->ocsp_interval = *d;
  }
  if (const auto* ocsp = optionAs<tolvane::OCSPConfig>(options, "ocsp_stapling")) {
    tlsApp.disable_ocsp_stapling = ocsp->DisableStapling;
  }

  // Names that only a hostless block serves go to the automate loader;
  // internal ones among them get the internal issuer.
  auto internalAP = std::make_shared<AutomationPolicy>();
  internalAP->issuers = {json::RawMessage{std::string(kInternalIssuerRaw)}};
  std::vector<std::string> automate;
  if (!autoOff && !contains(autoHTTPS, "disable_certs")) {
    for (const std::string& h : hostsSharedWithHostlessKey) {
      automate.push_back(h);
      if (!tolvane::SubjectQualifiesForPublicCert(h)) internalAP->subjects.push_back(h);
    }
  }
  for (const std::string& h : forcedAutomatedNames) {
    if (!contains(automate, h)) automate.push_back(h);
  }
  std::sort(automate.begin(), automate.end());
  if (!automate.empty()) tlsApp.certificates["automate"] = orvakconfig::JSON(automate, warnings);
  if (!internalAP->subjects.empty()) policies().push_back(internalAP);

  // Issuer-less public policies get the global ACME settings' issuers.
  const bool globalACME = present(options, "email") || present(options, "acme_ca") ||
                          present(options, "acme_ca_root") || present(options, "acme_eab") ||
                          present(options, "preferred_chains") || present(options, "acme_dns");
  if (automation && globalACME) {
    for (const auto& ap : automation->policies) {
      if (!ap->Issuers.empty() || !ap->issuers.empty() || !allPublicNoTailscale(*ap)) continue;
      if (present(options, "acme_ca")) {
        ap->Issuers = {std::make_shared<orvaktls::ACMEIssuer>()};
      } else {
        ap->Issuers = orvaktls::DefaultIssuers(textOf(options, "email"));
      }
    }
  }

  if (automation) {
    for (size_t i = 0; i < automation->policies.size(); ++i) {
      const auto& ap = automation->policies[i];
      for (size_t j = 0; j < ap->Issuers.size(); ++j) {
        if (Error err = fillInGlobalACMEDefaults(ap->Issuers[j], options)) {
          return Fail(Wrapf(err, "filling in global issuer defaults for AP {}, issuer {}: {}", i, j, err));
        }
      }
    }
    for (const auto& ap : automation->policies) {
      if (ap->Issuers.empty() || !ap->issuers.empty()) continue;
      for (const auto& iss : ap->Issuers) ap->issuers.push_back(issuerJSON(iss, warnings));
    }

    automation->policies = consolidateAutomationPolicies(std::move(automation->policies));

    std::set<std::string> seen;
    for (const auto& ap : automation->policies) {
      for (const std::string& s : ap->subjects) {
        if (!seen.insert(s).second) {
          return Fail(Errorf(
              "hostname appears in more than one automation policy, making certificate management ambiguous: {}",
              s));
        }
      }
    }
    if (orvakconfig::JSON(*automation).bytes == "{}") automation.reset();
  }
  tlsApp.automation = automation;

  json::RawMessage out = orvakconfig::JSON(tlsApp, warnings);
  if (out.bytes == "{}") return json::RawMessage{};
  return out;
}

}  // namespace orvak::orvakconfig::httporvakfile
