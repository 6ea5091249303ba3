// The pki app: the authorities of the `pki` global option, those that
// directives ask for, and `skip_install_trust`.
#include "modules/orvakpki/pki.h"

#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"

namespace orvak::orvakconfig::httporvakfile {

namespace orvakpki = ::orvak::modules::orvakpki;

namespace {

Result<std::string> oneArg(Dispenser& d) {
  if (!d.NextArg()) return Fail(d.ArgErr());
  return d.Val();
}

Error parseKeyPair(Dispenser& d, orvakpki::KeyPair& kp, std::string_view which) {
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    std::string* target = word == "cert"     ? &kp.certificate
                          : word == "key"    ? &kp.private_key
                          : word == "format" ? &kp.format
                                             : nullptr;
    if (!target) return d.Errf("unrecognized pki ca {} option '{}'", which, word);
    Result<std::string> v = oneArg(d);
    if (!v) return v.error();
    *target = *v;
  }
  return {};
}

Error parseCA(Dispenser& d, orvakpki::CA& ca) {
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    if (word == "name" || word == "root_cn" || word == "intermediate_cn") {
      Result<std::string> v = oneArg(d);
      if (!v) return v.error();
      (word == "name" ? ca.name : word == "root_cn" ? ca.root_common_name : ca.intermediate_common_name) = *v;
    } else if (word == "intermediate_lifetime" || word == "maintenance_interval") {
      Result<std::string> v = oneArg(d);
      if (!v) return v.error();
      Result<std::chrono::nanoseconds> dur = ParseDuration(*v);
      if (!dur) return dur.error();
      (word == "intermediate_lifetime" ? ca.intermediate_lifetime : ca.maintenance_interval) = *dur;
    } else if (word == "renewal_window_ratio") {
      Result<std::string> v = oneArg(d);
      if (!v) return v.error();
      Result<double> ratio = ParseFloat64(*v);
      if (!ratio || *ratio <= 0 || *ratio > 1) {
        return d.Errf("renewal_window_ratio must be a number in (0, 1], got {}", *v);
      }
      ca.renewal_window_ratio = *ratio;
    } else if (word == "root" || word == "intermediate") {
      std::optional<orvakpki::KeyPair>& kp = word == "root" ? ca.root : ca.intermediate;
      if (!kp) kp.emplace();
      if (Error err = parseKeyPair(d, *kp, word)) return err;
    } else {
      return d.Errf("unrecognized pki ca option '{}'", word);
    }
  }
  return {};
}

}  // namespace

// pki { ca [<id>] { ... } ... }; a later pki option replaces an earlier one.
Result<std::any> parsePKIApp(Dispenser& d, const std::any&) {
  d.Next();
  auto pki = std::make_shared<orvakpki::PKI>();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "ca") return Fail(d.Errf("unrecognized pki option '{}'", d.Val()));
    std::string id;
    if (d.NextArg()) {
      id = d.Val();
      if (d.NextArg()) return Fail(d.ArgErr());
    }
    if (id.empty()) id = std::string(orvakpki::kDefaultCAID);
    auto ca = std::make_shared<orvakpki::CA>();
    if (Error err = parseCA(d, *ca)) return Fail(err);
    pki->certificate_authorities[id] = std::move(ca);
  }
  return std::any(std::move(pki));
}

Result<json::RawMessage> buildPKIApp(std::vector<sbAddrAssociation>& pairings, Options& options,
                                     std::vector<Warning>* warnings) {
  bool skipInstallTrust = false;
  if (auto it = options.find("skip_install_trust"); it != options.end()) {
    const bool* b = std::any_cast<bool>(&it->second);
    skipInstallTrust = b && *b;  // "off" is stored as false
  }
  bool autoHTTPSOff = false;
  if (auto it = options.find("auto_https"); it != options.end()) {
    if (const auto* words = std::any_cast<std::vector<std::string>>(&it->second)) {
      autoHTTPSOff = std::find(words->begin(), words->end(), "off") != words->end();
    }
  }

  auto pki = std::make_shared<orvakpki::PKI>();
  if (auto it = options.find("pki"); it != options.end()) {
    if (const auto* p = std::any_cast<std::shared_ptr<orvakpki::PKI>>(&it->second); p && *p) pki = *p;
  }
  if (skipInstallTrust) {
    for (auto& [id, ca] : pki->certificate_authorities) ca->install_trust = false;
  }

  for (const sbAddrAssociation& p : pairings) {
    for (const auto& sb : p.serverBlocks) {
      auto it = sb->pile.find(kClassPKICA);
      if (it == sb->pile.end()) continue;
      for (const ConfigValue& v : it->second) {
        const auto* asked = std::any_cast<PKICAValue>(&v.Value);
        if (!asked || pki->certificate_authorities.contains(asked->id)) continue;
        auto ca = asked->ca ? std::make_shared<orvakpki::CA>(*asked->ca) : std::make_shared<orvakpki::CA>();
        if (skipInstallTrust) ca->install_trust = false;
        pki->certificate_authorities[asked->id] = std::move(ca);
      }
    }
  }

  if (pki->certificate_authorities.empty() && skipInstallTrust && !autoHTTPSOff) {
    auto ca = std::make_shared<orvakpki::CA>();
    ca->install_trust = false;
    pki->certificate_authorities[std::string(orvakpki::kDefaultCAID)] = std::move(ca);
  }

  if (pki->certificate_authorities.empty()) return json::RawMessage{};
  return orvakconfig::JSON(*pki, warnings);
}

}  // namespace orvak::orvakconfig::httporvakfile
