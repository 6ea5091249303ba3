// Consolidation of one server's TLS connection policies.
#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modules/orvaktls/connpolicy.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

namespace orvaktls = ::orvak::modules::orvaktls;
using orvaktls::ConnectionPolicy;

using StringList = orvaktls::Presence<std::vector<std::string>>;

std::string listText(const StringList& l) {
  return l.has_value() ? fmt::format("[{}]", fmt::join(*l, " ")) : "[]";
}

bool nonEmpty(const StringList& l) { return !l.empty(); }

// The names of a policy whose only matcher is `sni`, when it reads as a list.
std::optional<std::vector<std::string>> onlySNINames(const ConnectionPolicy& cp) {
  if (!cp.match.has_value() || cp.match->size() != 1) return std::nullopt;
  auto it = cp.match->find("sni");
  if (it == cp.match->end()) return std::nullopt;
  std::vector<std::string> names;
  if (json::Unmarshal(it->second.bytes, names)) return std::nullopt;
  return names;
}

// Merges j into i when nothing they both set disagrees.
Error mergeSameCriteria(ConnectionPolicy& i, const ConnectionPolicy& j) {
  if (nonEmpty(i.alpn) && nonEmpty(j.alpn) && *i.alpn != *j.alpn) {
    return Errorf("two policies with same match criteria have conflicting ALPN: {} vs. {}", listText(i.alpn),
                  listText(j.alpn));
  }
  if (nonEmpty(i.cipher_suites) && nonEmpty(j.cipher_suites) && *i.cipher_suites != *j.cipher_suites) {
    return Errorf("two policies with same match criteria have conflicting cipher suites: {} vs. {}",
                  listText(i.cipher_suites), listText(j.cipher_suites));
  }
  if (i.client_authentication && j.client_authentication && *i.client_authentication != *j.client_authentication) {
    return Errorf("two policies with same match criteria have conflicting client auth configuration: {} vs. {}",
                  i.client_authentication->String(), j.client_authentication->String());
  }
  if (nonEmpty(i.curves) && nonEmpty(j.curves) && *i.curves != *j.curves) {
    return Errorf("two policies with same match criteria have conflicting curves: {} vs. {}", listText(i.curves),
                  listText(j.curves));
  }
  if (!i.default_sni.empty() && !j.default_sni.empty() && i.default_sni != j.default_sni) {
    return Errorf("two policies with same match criteria have conflicting default SNI: {} vs. {}", i.default_sni,
                  j.default_sni);
  }
  if (!i.fallback_sni.empty() && !j.fallback_sni.empty() && i.fallback_sni != j.fallback_sni) {
    return Errorf("two policies with same match criteria have conflicting fallback SNI: {} vs. {}", i.fallback_sni,
                  j.fallback_sni);
  }
  if (!i.protocol_min.empty() && !j.protocol_min.empty() && i.protocol_min != j.protocol_min) {
    return Errorf("two policies with same match criteria have conflicting min protocol: {} vs. {}", i.protocol_min,
                  j.protocol_min);
  }
  if (!i.protocol_max.empty() && !j.protocol_max.empty() && i.protocol_max != j.protocol_max) {
    return Errorf("two policies with same match criteria have conflicting max protocol: {} vs. {}", i.protocol_max,
                  j.protocol_max);
  }
  if (i.certificate_selection && j.certificate_selection) {
    const auto& a = *i.certificate_selection;
    const auto& b = *j.certificate_selection;
    // any_tag is the one filter that merges: either tag may pick a certificate.
    if (a.serial_number != b.serial_number || a.subject_organization != b.subject_organization ||
        a.public_key_algorithm != b.public_key_algorithm || a.all_tags != b.all_tags) {
      return Errorf("two policies with same match criteria have conflicting cert selections: {} vs. {}", a.String(),
                    b.String());
    }
  }

  if (i.alpn.empty() && !j.alpn.empty()) i.alpn = j.alpn;
  if (i.cipher_suites.empty() && !j.cipher_suites.empty()) i.cipher_suites = j.cipher_suites;
  if (i.curves.empty() && !j.curves.empty()) i.curves = j.curves;
  if (!i.client_authentication) i.client_authentication = j.client_authentication;
  if (i.default_sni.empty()) i.default_sni = j.default_sni;
  if (i.fallback_sni.empty()) i.fallback_sni = j.fallback_sni;
  if (i.protocol_min.empty()) i.protocol_min = j.protocol_min;
  if (i.protocol_max.empty()) i.protocol_max = j.protocol_max;
  if (!i.certificate_selection) {
    i.certificate_selection = j.certificate_selection;
  } else if (j.certificate_selection) {
    auto& tags = i.certificate_selection->any_tag;
    for (const std::string& tag : j.certificate_selection->any_tag) {
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
  }
  return {};
}

}  // namespace

Result<ConnPolicies> consolidateConnPolicies(ConnPolicies cps) {
  // Policies without matchers would shadow every one after them.
  std::stable_partition(cps.begin(), cps.end(), [](const auto& cp) { return cp->match.has_value(); });

  for (ptrdiff_t i = 0; i < static_cast<ptrdiff_t>(cps.size()); ++i) {
    for (ptrdiff_t j = 0; j < static_cast<ptrdiff_t>(cps.size()); ++j) {
      if (j == i) continue;
      ConnectionPolicy& a = *cps[i];
      const ConnectionPolicy& b = *cps[j];
      bool removeJ = false;

      if (a == b) {
        removeJ = true;
      } else if (j == i + 1) {
        std::optional<std::vector<std::string>> namesA = onlySNINames(a);
        std::optional<std::vector<std::string>> namesB = namesA ? onlySNINames(b) : std::nullopt;
        if (namesA && namesB && a.SettingsEqual(b)) {
          namesA->insert(namesA->end(), namesB->begin(), namesB->end());
          Result<std::string> enc = json::Marshal(*namesA);
          if (!enc) return Fail(Wrapf(enc.error(), "recombining SNI matchers: {}", enc.error()));
          (*a.match)["sni"] = json::RawMessage{std::move(*enc)};
          removeJ = true;
        }
      }
      if (!removeJ && a.match == b.match) {
        if (Error err = mergeSameCriteria(a, b)) return Fail(err);
        removeJ = true;
      }

      if (removeJ) {
        cps.erase(cps.begin() + j);
        --i;  // the same i again, with the list as it is now
        break;
      }
    }
  }
  return cps;
}

}  // namespace orvak::orvakconfig::httporvakfile
