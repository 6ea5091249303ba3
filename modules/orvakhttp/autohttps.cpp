/*
 * Turns the host names in route matchers into managed certificates, TLS connection policies and
 * redirects from plain HTTP to HTTPS. Phase 1 walks the servers in name order and gathers the
 * names that need a certificate and, for each name to redirect, its listener addresses. It then
 * picks an issuer per name, lets createAutomationPolicies reshape the tls app's policies, and puts
 * the redirect routes on a server that has the HTTP address or on an added one. Phase 2 hands the
 * names kept in allCertDomains to the tls app, so it does nothing unless phase 1 left some there.
 */
#include "modules/orvakhttp/autohttps.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/listen.h"
#include "core/logger.h"
#include "core/replacer.h"
#include "internal/logbuffer/logbuffer.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/staticresp.h"
#include "modules/orvaktls/acmeissuer.h"
#include "modules/orvaktls/tls.h"
#include "platform/base/strings.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "tolvane/certificate.h"

namespace orvak::modules::orvakhttp {

namespace {

// Compares byte for byte: "*.test" in a list matches the name "*.test", not "a.test".
bool Listed(const std::vector<std::string>& list, std::string_view s) { return std::ranges::find(list, s) != list.end(); }

// How many connection policies the server's raw list holds.
size_t PolicyCount(const Server& srv) {
  if (!srv.hasConnectionPolicyList()) return 0;
  // An absent list, "[]" and text that does not parse all count as 0, while "[{}]" counts as 1.
  // Code that must tell absent from empty asks hasConnectionPolicyList instead.
  auto v = json::ParseAll(srv.tls_connection_policies.bytes);
  return v && v->is_array() ? v->array().size() : 0;
}

// Null for an entry of another kind. The pointer is borrowed from the matcher set, so callers must
// not keep it beyond the route.
const MatchHost* HostMatcherOf(const MatcherSet::Entry& e) {
  return e.with_error ? dynamic_cast<const MatchHost*>(e.with_error) : nullptr;
}

// The first name of the first host matcher with a name, for ordering
// redirect routes.
std::optional<std::string_view> FirstHost(const Route& r) {
  // The returned view points into the route's own matcher and is good only while that route stays
  // unchanged.
  for (const MatcherSet& set : r.MatcherSets) {
    for (const auto& e : set.matchers()) {
      const MatchHost* hm = HostMatcherOf(e);
      if (hm && !hm->empty()) return std::string_view(hm->front());
    }
  }
  return std::nullopt;
}

// Specific hosts first: exact before wildcard, longer before shorter, so a
// wildcard never shadows a name it covers; routes without a host last.
bool RedirRouteLess(const Route& a, const Route& b) {
  const std::optional<std::string_view> ha = FirstHost(a), hb = FirstHost(b);
  // Two routes without a host compare as equal, which a strict ordering needs; the stable sort
  // then keeps them in the order they came.
  if (!ha || !hb) return ha && !hb;
  const bool wa = ha->find('*') != std::string_view::npos, wb = hb->find('*') != std::string_view::npos;
  if (wa != wb) return !wa;
  if (ha->size() != hb->size()) return ha->size() > hb->size();
  // Byte order settles ties of equal length, so the result does not depend on the order of the
  // addresses.
  return *ha < *hb;
}

Result<std::shared_ptr<tolvane::Issuer>> NewInternalIssuer(Context& ctx) {
  auto mod = ctx.LoadModuleByID("tls.issuance.internal", "{}");
  if (!mod) return Fail(mod.error());
  // The cast yields null when the loaded module is of another kind; that becomes an error here, so
  // callers can use the issuer without a null check.
  auto iss = std::dynamic_pointer_cast<tolvane::Issuer>(*mod);
  if (!iss) return Fail(Errorf("module tls.issuance.internal is not an issuer"));
  return iss;
}

// A certificate manager that asks the VPN service's local daemon.
Result<std::shared_ptr<tolvane::Manager>> NewVPNManager(Context& ctx) {
  auto mod = ctx.LoadModuleByID("tls.get_certificate.tailscale", "{}");
  if (!mod) return Fail(mod.error());
  auto mgr = std::dynamic_pointer_cast<tolvane::Manager>(*mod);
  if (!mgr) return Fail(Errorf("module tls.get_certificate.tailscale is not a certificate manager"));
  return mgr;
}

}  // namespace

bool isTailscaleDomain(std::string_view name) {
  // Case is folded, so "Box.Tail1.TS.NET" matches. The suffix starts with a dot, so "ts.net" and
  // "nots.net" do not.
  return name.size() >= kVPNDomainSuffix.size() && ToLowerASCII(name).ends_with(kVPNDomainSuffix);
}

// Gives an insert position, not an index: one past the last route with a host matcher, or 0 when
// there is none. Routes [host, path, host, fallback] give 3. Routes nested in handlers are not
// looked at, and the matchers must already be provisioned.
size_t Server::findLastRouteWithHostMatcher() const {
  size_t pos = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    for (const MatcherSet& set : routes[i].MatcherSets) {
      for (const auto& e : set.matchers()) {
        if (HostMatcherOf(e)) pos = i + 1;
      }
    }
  }
  return pos;
}

// The port is that of the HTTPS listener the client is sent to, not the one the request came in
// on. The placeholders in the location are left as text here and filled in for each request.
Route App::makeRedirRoute(unsigned port, MatcherSet set) const {
  std::string location = "https://{http.request.host}";
  if (port != HTTPPort() && port != HTTPSPort() && port != 80 && port != 443) {
    location += ":" + std::to_string(port);
  }
  location += "{http.request.uri}";
  auto redirect = std::make_shared<StaticResponse>();
  // A 308 makes clients repeat the request with the same method and body; a 301 lets them turn a
  // POST into a GET.
  redirect->status_code = "308";
  redirect->headers["Location"] = {std::move(location)};
  // Ends the plain connection after the answer, so the client cannot go on using it for further
  // requests.
  redirect->close = true;
  Route r;
  r.MatcherSets.push_back(std::move(set));
  r.Handlers.push_back(std::move(redirect));
  return r;
}

// Needs tlsApp to be set. The first error ends the phase, and edits made to the servers up to then
// are not rolled back.
orvak::Error App::automaticHTTPSPhase1(Context& ctx, const Replacer& repl) {
  Logger log = logger_.Named("auto_https");
  // Server names in byte order: it decides which server receives redirects
  // and whose log settings the redirect server copies.
  std::vector<std::string> names;
  for (const auto& [name, srv] : servers) names.push_back(name);
  std::sort(names.begin(), names.end());

  // A set, so a name used by several servers is managed once.
  std::set<std::string> uniqueDomainsForCerts;
  // Name -> the listener addresses its plain-HTTP requests come to; the
  // empty name stands for every host of a server without names.
  std::map<std::string, std::vector<NetworkAddress>> redirDomains;
  std::shared_ptr<ServerLogConfig> logCfg;

  for (const std::string& name : names) {
    Server& srv = *servers[name];
    // Comes before the disable checks because a disabled server can still be chosen to carry
    // redirects, and findLastRouteWithHostMatcher then reads its matchers.
    if (!srv.routes.empty()) {
      if (orvak::Error err = srv.routes.ProvisionMatchers(ctx)) {
        return Wrapf(err, "server {}: setting up route matchers: {}", name, err);
      }
    }
    // Must happen before any `continue`: the all_disabled check after this loop dereferences
    // automatic_https of each server.
    if (!srv.automatic_https) srv.automatic_https = std::make_shared<AutoHTTPSConfig>();
    AutoHTTPSConfig& ah = *srv.automatic_https;
    if (ah.disable) {
      log.Info("automatic HTTPS is completely disabled for server", {String("server_name", name)});
      continue;
    }
    if (!srv.listenersUseAnyPortOtherThan(HTTPPort())) {
      log.Warn("server is listening only on the HTTP port, so no automatic HTTPS will be applied to this server",
               {String("server_name", name), Int("http_port", HTTPPort())});
      // Stored in the config, not just skipped, because the all_disabled check reads this flag.
      ah.disable = true;
      continue;
    }
    if (!srv.hasConnectionPolicyList() && !srv.listenersUseAnyPortOtherThan(HTTPSPort())) {
      log.Info("server is listening only on the HTTPS port but has no TLS connection policies; adding one to "
               "enable TLS",
               {String("server_name", name), Int("https_port", HTTPSPort())});
      // Set before the names are collected, so that PolicyCount is 1 below. That lets a server on
      // the HTTPS port without any host names through, and its address gets a redirect for all
      // hosts.
      srv.tls_connection_policies.bytes = "[{}]";
    }

    std::set<std::string> serverDomainSet;
    for (size_t ri = 0; ri < srv.routes.size(); ++ri) {
      const MatcherSets& sets = srv.routes[ri].MatcherSets;
      for (size_t si = 0; si < sets.size(); ++si) {
        const auto& matchers = sets[si].matchers();
        for (size_t mi = 0; mi < matchers.size(); ++mi) {
          const MatchHost* hm = HostMatcherOf(matchers[mi]);
          if (!hm) continue;
          for (size_t hi = 0; hi < hm->size(); ++hi) {
            // A placeholder without a value, such as an unset environment variable, fails the
            // load. An unknown one stays as written, so "{unknown.thing}.internal" goes on as a
            // name.
            Result<std::string> d = repl.ReplaceOrErr((*hm)[hi], true, false);
            if (!d) {
              return Wrapf(d.error(), "{}: route {}, matcher set {}, matcher {}, host matcher {}: {}", name, ri, si, mi,
                           hi, d.error());
            }
            // The skip list is compared with the name after its placeholders are replaced. A
            // skipped name gets neither a certificate nor a redirect route of its own.
            if (!Listed(ah.skip, *d)) serverDomainSet.insert(std::move(*d));
          }
        }
      }
    }
    // Only `skip` has been applied at this point, so these names include ones that get no
    // certificate below.
    tlsApp->RegisterServerNames(std::vector<std::string>(serverDomainSet.begin(), serverDomainSet.end()));

    // Without names or a connection policy there is nothing to redirect to. An empty list "[]"
    // counts as no policy here.
    if (serverDomainSet.empty() && PolicyCount(srv) == 0) continue;
    // Overwritten by each later server that gets this far with logs, so the last one in name order
    // wins.
    if (srv.logs) logCfg = srv.logs->clone();
    if (ah.disable_certificates) {
      log.Warn("skipping automated certificate management for server because it is disabled",
               {String("server_name", name)});
    } else {
      for (const std::string& d : serverDomainSet) {
        // skip_certificates leaves out the certificate alone: the name stays in serverDomainSet
        // and is still redirected.
        if (!tolvane::SubjectQualifiesForCert(d) || Listed(ah.skip_certificates, d)) continue;
        if (!ah.ignore_loaded_certificates && tlsApp->HasCertificateForSubject(d)) {
          log.Info("skipping automatic certificate management because one or more matching certificates are "
                   "already loaded",
                   {String("domain", d), String("server_name", name)});
          continue;
        }
        if (d.find('*') != std::string::npos) {
          // Outer dots are trimmed before counting, so "*.test." has one dot like "*.test" and
          // gets the warning, while "*.a.test" has two and does not. The name is managed either
          // way.
          std::string_view trimmed = d;
          while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
          while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
          if (std::count(trimmed.begin(), trimmed.end(), '.') == 1) {
            log.Warn("most clients do not trust second-level wildcard certificates (*.tld)", {String("domain", d)});
          }
        }
        uniqueDomainsForCerts.insert(d);
      }
    }
    // An empty list counts as configured.
    if (!srv.hasConnectionPolicyList()) srv.tls_connection_policies.bytes = "[{}]";

    // Checked after the certificates and the TLS policy are settled, so turning redirects off
    // affects nothing but redirects.
    if (ah.disable_redirects) {
      log.Info("automatic HTTP->HTTPS redirects are disabled", {String("server_name", name)});
      continue;
    }
    log.Info("enabling automatic HTTP->HTTPS redirects", {String("server_name", name)});
    for (const std::string& l : srv.listen) {
      Result<NetworkAddress> addr = ParseNetworkAddressWithDefaults(l, "tcp", 0);
      if (!addr) {
        // The hint needs at least two colons: "a]:b:c" gets it, "localhost:notaport" does not.
        const bool colons = std::count(l.begin(), l.end(), ':') > 1;
        return Wrapf(addr.error(), "{}: invalid listener address: {}{}", name, l,
                     colons ? ", there are too many colons, so the port is ambiguous. Did you mean to wrap the IPv6 "
                              "address with [] brackets?"
                            : "");
      }
      if (serverDomainSet.empty()) {
        redirDomains[""].push_back(*addr);
        continue;
      }
      for (const std::string& d : serverDomainSet) {
        std::vector<NetworkAddress>& addrs = redirDomains[d];
        // The first address of a name is kept whatever its port; later ones are added only when
        // they start at the HTTPS port. A name seen on :443 and then on :9000 keeps just :443.
        if (addrs.empty() || addr->StartPort == HTTPSPort()) addrs.push_back(*addr);
      }
    }
  }

  bool all_disabled = true;
  for (const auto& [name, srv] : servers) all_disabled = all_disabled && srv->automatic_https->disable;
  // Returning early keeps createAutomationPolicies from adding a base policy that nobody needs. No
  // redirect is lost, since a disabled server never gets as far as filling redirDomains.
  if (all_disabled && uniqueDomainsForCerts.empty()) {
    log.Debug("all servers have automatic HTTPS disabled and no domains need certificates, skipping TLS automation "
              "setup");
    return {};
  }

  // Which issuer each name needs.
  std::vector<std::string> internal, tailscale;
  // A static empty list lets `policies` be a plain reference in both cases without pointing at a
  // temporary.
  static const std::vector<std::shared_ptr<orvaktls::AutomationPolicy>> kNoPolicies;
  const auto& policies = tlsApp->automation ? tlsApp->automation->policies : kNoPolicies;
  for (auto it = uniqueDomainsForCerts.begin(); it != uniqueDomainsForCerts.end();) {
    const std::string& d = *it;
    std::shared_ptr<orvaktls::AutomationPolicy> listed;
    for (const auto& ap : policies) {
      // A name that a configured policy lists stays with that policy. It skips the tests below,
      // even if it is in the VPN's domain or an IP address.
      if (Listed(ap->Subjects(), d)) {
        listed = ap;
        break;
      }
    }
    if (listed) {
      if (listed->Issuers.empty() && listed->AllInternalSubjects()) {
        auto iss = NewInternalIssuer(ctx);
        if (!iss) return iss.error();
        // Changes the configured policy in place. It has to happen before
        // createAutomationPolicies, which would give a policy without issuers the default ones.
        listed->Issuers = {*iss};
      }
      ++it;
      continue;
    }
    if (isTailscaleDomain(d)) {
      // Copied before the erase, because `d` refers to the element that the erase destroys. Once
      // erased, the name is not handed to phase 2.
      tailscale.push_back(d);
      it = uniqueDomainsForCerts.erase(it);
      continue;
    }
    if (!tolvane::SubjectQualifiesForPublicCert(d) || (tolvane::SubjectIsIP(d) && policies.empty())) {
      internal.push_back(d);
    }
    ++it;
  }
  // Called even when both lists are empty, since it also fills in challenge ports and makes sure
  // there is a base policy.
  if (orvak::Error err = createAutomationPolicies(ctx, internal, tailscale)) return err;

  // The redirect routes of each address, with the names sent to it.
  std::map<std::string, std::pair<NetworkAddress, std::vector<std::string>>> byAddress;
  // Turns the map around, from name to addresses into address to names. The names of an address
  // come out in byte order because redirDomains is sorted.
  for (const auto& [d, addrs] : redirDomains) {
    for (const NetworkAddress& a : addrs) {
      auto& entry = byAddress[a.String()];
      entry.first = a;
      entry.second.push_back(d);
    }
  }
  // Keyed by the plain-HTTP address the routes serve, in byte order.
  std::map<std::string, std::pair<NetworkAddress, std::vector<Route>>> redirServers;
  for (auto& [text, entry] : byAddress) {
    auto& [addr, hosts] = entry;
    MatcherSet set;
    set.Add(std::make_shared<MatchProtocol>("http"));
    // When the empty name is the sole entry, no host matcher is added and the route takes plain
    // HTTP for any host.
    if (!(hosts.size() == 1 && hosts.front().empty())) {
      auto hm = std::make_shared<MatchHost>(hosts.begin(), hosts.end());
      if (hm->size() > MatchHost::kLargeList) {
        // Ordered as a loaded matcher orders a large list, for its lookup.
        for (std::string& h : *hm) h = ToLowerASCII(h);
        if (orvak::Error err = hm->Provision(ctx)) return err;
      }
      set.Add(std::move(hm));
    }
    NetworkAddress redir = addr;
    redir.StartPort = redir.EndPort = HTTPPort();
    auto& slot = redirServers[redir.String()];
    slot.first = redir;
    // For a listener with a port range, clients are sent to the first port of the range.
    slot.second.push_back(makeRedirRoute(addr.StartPort, std::move(set)));
  }

  auto catchAll = [&] {
    MatcherSet set;
    set.Add(std::make_shared<MatchProtocol>("http"));
    return makeRedirRoute(HTTPSPort(), std::move(set));
  };
  // Where each server takes redirect routes, fixed before the first goes
  // in: redirect routes inserted earlier do not move it.
  std::map<const Server*, size_t> insertAt;
  std::vector<std::string> remaining;
  std::vector<Route> redirRoutes;
  for (auto& [text, slot] : redirServers) {
    auto& [addr, routes] = slot;
    std::stable_sort(routes.begin(), routes.end(), RedirRouteLess);
    Server* target = nullptr;
    for (const std::string& name : names) {
      // The first match in name order takes the routes, and it may be a server whose own automatic
      // HTTPS is disabled.
      if (servers[name]->hasListenerAddress(addr)) {
        target = servers[name].get();
        break;
      }
    }
    if (!target) {
      remaining.push_back(addr.String());
      for (Route& r : routes) redirRoutes.push_back(std::move(r));
      continue;
    }
    if (!uniqueDomainsForCerts.empty()) {
      auto [at, fresh] = insertAt.try_emplace(target, 0);
      // Computed once per server. With position 1, the routes of a second address also go in at 1,
      // ahead of those of the first.
      if (fresh) at->second = target->findLastRouteWithHostMatcher();
      target->routes.insert(target->routes.begin() + static_cast<std::ptrdiff_t>(at->second),
                            std::make_move_iterator(routes.begin()), std::make_move_iterator(routes.end()));
    }
    // Appended behind the server's own routes, so a fallback route of its own is tried before this
    // redirect.
    target->routes.push_back(catchAll());
  }
  if (!remaining.empty()) {
    // Goes last because it matches any plain HTTP request and would otherwise hide the routes
    // behind it.
    redirRoutes.push_back(catchAll());
    auto srv = std::make_shared<Server>();
    srv->listen = std::move(remaining);
    srv->routes = RouteList(std::make_move_iterator(redirRoutes.begin()), std::make_move_iterator(redirRoutes.end()));
    srv->logs = logCfg;
    // Added after the loops that rely on automatic_https, which is not set for this server.
    servers[std::string(kRedirectServerName)] = std::move(srv);
  }

  // Moved only now, because the redirect loop above still asks whether the set is empty.
  allCertDomains = std::move(uniqueDomainsForCerts);
  // Both apps are serialized only when the entry will be written. A failure to serialize logs null
  // and does not fail the load.
  if (log.Enabled(Level::kDebug)) {
    auto tlsJSON = json::Marshal(*tlsApp);
    auto httpJSON = json::Marshal(*this);
    log.Debug("adjusted config", {RawJSON("tls", tlsJSON ? *tlsJSON : "null"),
                                  RawJSON("http", httpJSON ? *httpJSON : "null")});
  }
  return {};
}

// Works in a fixed order: issuers and ports first, then provisioning, then the base policy, and
// last the policies copied from it. A copy made earlier would miss those settings.
orvak::Error App::createAutomationPolicies(Context& ctx, const std::vector<std::string>& internalNames,
                                          const std::vector<std::string>& tailscaleNames) {
  if (!tlsApp->automation) tlsApp->automation = std::make_shared<orvaktls::AutomationConfig>();
  // A reference into the tls app. The loops over it end before AddAutomationPolicy is called,
  // which adds to the policies.
  auto& policies = tlsApp->automation->policies;

  // On-demand policies without managers of their own may be asked for a
  // name of the VPN's domain: its daemon has those certificates.
  for (const auto& ap : policies) {
    if (!ap->on_demand || !ap->Managers.empty()) continue;
    auto vpn = NewVPNManager(ctx);
    if (!vpn) return Wrapf(vpn.error(), "re-provisioning automation policy: {}", vpn.error());
    ap->Managers.push_back(std::move(*vpn));
    if (orvak::Error err = ap->Provision(*tlsApp)) return Wrapf(err, "re-provisioning automation policy: {}", err);
  }

  // Default issuers where a policy names none, so that their challenge
  // ports can be filled in.
  auto giveDefaultIssuers = [&](orvaktls::AutomationPolicy& ap) -> orvak::Error {
    // Issuers that phase 1 has already set, such as the internal one, are left as they are.
    if (ap.Issuers.empty()) {
      auto defaults = orvaktls::DefaultIssuersProvisioned(ctx);
      if (!defaults) return defaults.error();
      ap.Issuers = std::move(*defaults);
    }
    for (const auto& iss : ap.Issuers) {
      // Issuers without ACME, such as the internal one, have no challenge ports and are passed
      // over.
      if (auto* acme = dynamic_cast<orvaktls::acmeCapable*>(iss.get())) {
        if (orvak::Error err = fillInACMEIssuer(*acme->GetACMEIssuer())) return err;
      }
    }
    return {};
  };
  std::shared_ptr<orvaktls::AutomationPolicy> basePolicy;
  for (const auto& ap : policies) {
    if (orvak::Error err = giveDefaultIssuers(*ap)) return err;
    // A policy without subjects applies to any name, so the first such policy serves as the base.
    if (!basePolicy && ap->subjects.empty()) basePolicy = ap;
  }
  for (size_t i = 0; i < policies.size(); ++i) {
    orvaktls::AutomationPolicy& ap = *policies[i];
    if (ap.IsProvisioned()) {
      // A provisioned policy already holds a certificate configuration built from the old issuer
      // settings; without the rebuild the ports just filled in would not reach it.
      if (orvak::Error err = ap.RebuildTolvane(*tlsApp)) {
        return Wrapf(err, "rebuilding tolvane config for automation policy {}: {}", i, err);
      }
    } else if (orvak::Error err = ap.Provision(*tlsApp)) {
      return Wrapf(err, "provisioning automation policy {} after auto-HTTPS defaults: {}", i, err);
    }
  }

  if (basePolicy) {
    if (orvak::Error err = basePolicy->Provision(*tlsApp)) return err;
  } else {
    // Left without subjects, so it covers the names that no other policy lists.
    basePolicy = std::make_shared<orvaktls::AutomationPolicy>();
    if (orvak::Error err = giveDefaultIssuers(*basePolicy)) return err;
    if (orvak::Error err = tlsApp->AddAutomationPolicy(basePolicy)) return err;
  }

  if (!internalNames.empty()) {
    // Everything of the base policy but its subjects and issuers.
    auto internal = std::make_shared<orvaktls::AutomationPolicy>(*basePolicy);
    internal->subjects = internalNames;
    // Both the configured `issuers` and the loaded `Issuers` are replaced, so that nothing of the
    // base policy's issuers comes along.
    internal->issuers.clear();
    internal->get_certificate.reset();
    auto iss = NewInternalIssuer(ctx);
    if (!iss) return iss.error();
    internal->Issuers = {std::move(*iss)};
    if (orvak::Error err = tlsApp->AddAutomationPolicy(std::move(internal))) return err;
  }
  if (!tailscaleNames.empty()) {
    // Their certificates come from the VPN's daemon during handshakes; the
    // policy only says where to ask.
    auto vpnPolicy = std::make_shared<orvaktls::AutomationPolicy>(*basePolicy);
    vpnPolicy->subjects = tailscaleNames;
    vpnPolicy->issuers.clear();
    // With no issuers left, the manager is the source of these certificates.
    vpnPolicy->Issuers.clear();
    vpnPolicy->get_certificate.reset();
    auto vpn = NewVPNManager(ctx);
    if (!vpn) return vpn.error();
    vpnPolicy->Managers.push_back(std::move(*vpn));
    if (orvak::Error err = tlsApp->AddAutomationPolicy(std::move(vpnPolicy))) return err;
  }
  // Runs last, so that it sees the complete set of policies.
  return tlsApp->Validate();
}

orvak::Error App::fillInACMEIssuer(orvaktls::ACMEIssuer& iss) {
  // Makes sure `challenges` exists for both blocks below. With neither port configured it stays
  // null and the issuer keeps its defaults.
  if ((http_port > 0 || https_port > 0) && !iss.challenges) {
    iss.challenges = std::make_shared<orvaktls::ChallengesConfig>();
  }
  if (http_port > 0) {
    if (!iss.challenges->http) iss.challenges->http = std::make_shared<orvaktls::HTTPChallengeConfig>();
    // Zero means not configured: a port of 8088 set by the user stays, even when http_port is
    // 8080.
    if (iss.challenges->http->alternate_port == 0) iss.challenges->http->alternate_port = http_port;
  }
  if (https_port > 0) {
    if (!iss.challenges->tls_alpn) iss.challenges->tls_alpn = std::make_shared<orvaktls::TLSALPNChallengeConfig>();
    if (iss.challenges->tls_alpn->alternate_port == 0) iss.challenges->tls_alpn->alternate_port = https_port;
  }
  // Provisions the issuer again after the ports are set, so that they take effect.
  return iss.Provision(ctx_);
}

// If Manage fails, the names stay in allCertDomains. After success the list is cleared, so a
// second call returns at once.
orvak::Error App::automaticHTTPSPhase2() {
  if (allCertDomains.empty()) return {};
  logger_.Named("auto_https")
      .Info("enabling automatic TLS certificate management", {Strings("domains", internal::logbuffer::MaxSizeSubjectsListForLog(allCertDomains, 1000))});
  if (orvak::Error err = tlsApp->Manage(allCertDomains)) {
    return Wrapf(err, "managing certificates for {} domains: {}", allCertDomains.size(), err);
  }
  allCertDomains.clear();
  return {};
}

}  // namespace orvak::modules::orvakhttp
