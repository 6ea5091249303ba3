// HTTP servers from the pairings of listeners and site blocks: listeners,
// site routes, error and named routes, automatic HTTPS hints, TLS
// connection policies, access-log settings and listener wrappers, and the
// check that no server has to speak HTTP and HTTPS on one socket.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/listen.h"
#include "core/logging.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/subroute.h"
#include "modules/orvaktls/connpolicy.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/net/addr.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

namespace orvaktls = ::orvak::modules::orvaktls;

Logger adapterLog() { return Log().Named("orvakfile"); }

std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

std::string keyTokensText(const std::vector<Token>& keys) {
  std::vector<std::string> parts;
  for (const Token& t : keys) parts.push_back(fmt::format("{{{} {} {}}}", t.File, t.Line, t.Text));
  return listText(parts);
}

std::string portText(const Options& options, const char* name, int fallback) {
  auto it = options.find(name);
  if (it != options.end()) {
    if (const int* v = std::any_cast<int>(&it->second)) return std::to_string(*v);
    if (const int64_t* v = std::any_cast<int64_t>(&it->second)) return std::to_string(*v);
  }
  return std::to_string(fallback);
}

std::string textOption(const Options& options, const char* name, std::vector<Warning>* warnings) {
  auto it = options.find(name);
  if (it == options.end()) return "";
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  if (warnings) warnings->push_back(Warning{.Message = "not a string type"});
  return "";
}

const std::vector<ConfigValue>* pileOf(const serverBlock& sb, std::string_view cls) {
  auto it = sb.pile.find(cls);
  return it == sb.pile.end() ? nullptr : &it->second;
}

// What the block order looks at.
struct blockRank {
  bool wildcard = false;
  int hostSpecificity = 0;
  size_t pathLength = 0;
};

blockRank rankOf(const serverBlock& sb) {
  blockRank r;
  std::string path;
  int pathSpecificity = 0;
  for (const Address& a : sb.parsedKeys) {
    if (a.Host.empty() || a.Host.find('*') != std::string::npos) r.wildcard = true;
    if (const int s = specificity(a.Host); s > r.hostSpecificity) r.hostSpecificity = s;
    if (const int s = specificity(a.Path); s > pathSpecificity) {
      pathSpecificity = s;
      path = a.Path;
    }
  }
  r.pathLength = path.size();
  return r;
}

// Not a strict weak ordering (catch-alls compare as neither before nor
// after anything), hence the insertion sort below.
bool blockBefore(const blockRank& a, const blockRank& b) {
  if (a.hostSpecificity == 0) return false;
  if (b.hostSpecificity == 0) return true;
  if (a.wildcard != b.wildcard) return !a.wildcard;
  if (a.hostSpecificity == b.hostSpecificity) return a.pathLength > b.pathLength;
  return a.hostSpecificity > b.hostSpecificity;
}

void sortBlocks(std::vector<std::shared_ptr<serverBlock>>& blocks) {
  std::vector<blockRank> ranks;
  for (const auto& sb : blocks) ranks.push_back(rankOf(*sb));
  for (size_t i = 1; i < blocks.size(); ++i) {
    for (size_t j = i; j > 0 && blockBefore(ranks[j], ranks[j - 1]); --j) {
      std::swap(blocks[j], blocks[j - 1]);
      std::swap(ranks[j], ranks[j - 1]);
    }
  }
}

Error detectConflictingSchemes(const orvakhttp::Server& srv, bool hasPolicies,
                               const std::vector<std::shared_ptr<serverBlock>>& blocks, const Options& options) {
  enum class Mode { None, HTTP, HTTPS };
  Mode mode = Mode::None;
  const std::string httpPort = portText(options, "http_port", 80);
  const std::string httpsPort = portText(options, "https_port", 443);

  for (const auto& sb : blocks) {
    for (const Address& addr : sb->parsedKeys) {
      const bool asksHTTP = addr.Scheme == "http" || addr.Port == httpPort;
      const bool asksHTTPS = !asksHTTP && (addr.Scheme == "https" || addr.Port == httpsPort || hasPolicies);
      if (asksHTTP || (!asksHTTPS && addr.Host.empty())) {
        if (mode == Mode::HTTPS) {
          std::string msg = fmt::format(
              "server listening on {} is configured for HTTPS and cannot natively multiplex HTTP and HTTPS: {}",
              listText(srv.listen), addr.Original);
          if (addr.Scheme.empty() && addr.Host.empty()) msg += " (try specifying https:// in the address)";
          return Error::New(std::move(msg));
        }
        if (hasPolicies) {
          return Errorf("server listening on {} is HTTP, but attempts to configure TLS connection policies",
                        listText(srv.listen));
        }
        mode = Mode::HTTP;
      } else if (asksHTTPS) {
        if (mode == Mode::HTTP) {
          return Errorf(
              "server listening on {} is configured for HTTP and cannot natively multiplex HTTP and HTTPS: {}",
              listText(srv.listen), addr.Original);
        }
        mode = Mode::HTTPS;
      }
    }
  }
  return {};
}

orvakhttp::AutoHTTPSConfig& autoHTTPS(orvakhttp::Server& srv) {
  if (!srv.automatic_https) srv.automatic_https = std::make_shared<orvakhttp::AutoHTTPSConfig>();
  return *srv.automatic_https;
}

// The routes of a block's `handle_errors`: those that select by status
// code before the catch-alls, each group in written order, as one subroute.
std::shared_ptr<orvakhttp::Subroute> joinErrorRoutes(const std::vector<ConfigValue>& values) {
  std::vector<std::shared_ptr<orvakhttp::Subroute>> matched;
  std::vector<std::shared_ptr<orvakhttp::Subroute>> unmatched;
  for (const ConfigValue& v : values) {
    const auto* sr = std::any_cast<std::shared_ptr<orvakhttp::Subroute>>(&v.Value);
    if (!sr || !*sr) continue;
    const bool hasMatchers = (*sr)->routes && !(*sr)->routes->empty() && !(*sr)->routes->front().match.empty();
    (hasMatchers ? matched : unmatched).push_back(*sr);
  }
  auto joined = std::make_shared<orvakhttp::Subroute>();
  joined->routes.emplace();
  for (const auto* group : {&matched, &unmatched}) {
    for (const auto& sr : *group) {
      if (sr->routes) joined->routes->insert(joined->routes->end(), sr->routes->begin(), sr->routes->end());
    }
  }
  return joined;
}

// The host of a logger-mode host entry: its port, if it has one, cut off.
std::string withoutPort(const std::string& host) {
  auto hp = net::SplitHostPort(host);
  return hp ? hp->host : host;
}

}  // namespace

int specificity(std::string_view s) {
  int n = static_cast<int>(s.size()) - static_cast<int>(std::count(s.begin(), s.end(), '*'));
  for (size_t pos = 0;;) {
    const size_t open = s.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = s.find('}', open);
    if (close == std::string_view::npos) break;
    n -= static_cast<int>(close - open + 1);
    pos = close + 1;
  }
  return n;
}

bool listenersUseAnyPortOtherThan(const std::vector<std::string>& addresses, std::string_view port) {
  Result<int> p = orvakhttp::Atoi(port);
  if (!p) return false;
  for (const std::string& a : addresses) {
    Result<NetworkAddress> na = ParseNetworkAddress(a);
    if (!na) continue;
    if (*p < static_cast<int>(na->StartPort) || *p > static_cast<int>(na->EndPort)) return true;
  }
  return false;
}

Result<std::map<std::string, std::shared_ptr<orvakhttp::Server>>> serversFromPairings(
    std::vector<sbAddrAssociation>& pairings, Options& options, std::vector<Warning>* warnings, counter groupCounter) {
  std::map<std::string, std::shared_ptr<orvakhttp::Server>> servers;

  const std::string defaultSNI = textOption(options, "default_sni", warnings);
  const std::string fallbackSNI = textOption(options, "fallback_sni", warnings);
  const std::string httpPort = portText(options, "http_port", 80);
  const std::string httpsPort = portText(options, "https_port", 443);
  std::vector<std::string> autoHTTPSValues;
  if (auto it = options.find("auto_https"); it != options.end()) {
    if (const auto* v = std::any_cast<std::vector<std::string>>(&it->second)) autoHTTPSValues = *v;
  }
  const std::map<std::string, std::shared_ptr<orvakhttp::Route>>* namedRoutes = nullptr;
  if (auto it = options.find("named_routes"); it != options.end()) {
    namedRoutes = std::any_cast<std::map<std::string, std::shared_ptr<orvakhttp::Route>>>(&it->second);
  }

  for (size_t i = 0; i < pairings.size(); ++i) {
    sbAddrAssociation& p = pairings[i];

    for (size_t a = 0; a < p.serverBlocks.size(); ++a) {
      for (const Token& key : p.serverBlocks[a]->block.Keys) {
        for (size_t b = 0; b < p.serverBlocks.size(); ++b) {
          if (b == a) continue;
          for (const Token& other : p.serverBlocks[b]->block.Keys) {
            if (other.Text == key.Text) return Fail(Errorf("ambiguous site definition: {}", key.Text));
          }
        }
      }
    }

    auto srv = std::make_shared<orvakhttp::Server>();
    std::vector<std::optional<std::vector<std::string>>> listenProtocols;
    bool anyProtocols = false;
    for (const addressWithProtocols& awp : p.addressesWithProtocols) {
      srv->listen.push_back(awp.address);
      const bool allEmpty = std::all_of(awp.protocols.begin(), awp.protocols.end(),
                                        [](const std::string& s) { return s.empty(); });
      if (allEmpty) {
        listenProtocols.emplace_back();
      } else {
        listenProtocols.emplace_back(awp.protocols);
        anyProtocols = true;
      }
    }
    if (anyProtocols) srv->listen_protocols = std::move(listenProtocols);

    for (const std::string& v : autoHTTPSValues) {
      if (v == "off") {
        autoHTTPS(*srv).disable = true;
      } else if (v == "disable_redirects") {
        autoHTTPS(*srv).disable_redirects = true;
      } else if (v == "disable_certs") {
        autoHTTPS(*srv).disable_certificates = true;
      } else if (v == "ignore_loaded_certs") {
        autoHTTPS(*srv).ignore_loaded_certificates = true;
      }
    }

    for (const auto& sb : p.serverBlocks) {
      for (const Address& addr : sb->parsedKeys) {
        if (addr.Path.empty()) continue;
        adapterLog().Warn("Using a path in a site address is deprecated; please use the 'handle' directive instead",
                          {String("address", addr.String())});
      }
    }

    sortBlocks(p.serverBlocks);

    bool tlsFlag = false;
    bool catchAllFlag = false;
    bool autoPolicyFlag = !(srv->automatic_https && srv->automatic_https->disable);
    ConnPolicies policies;

    for (const auto& sb : p.serverBlocks) {
      if (sb->hasClass(kClassCustomLog)) {
        srv->logs = std::make_shared<orvakhttp::ServerLogConfig>();
        break;
      }
    }

    for (const auto& sb : p.serverBlocks) {
      const std::vector<ConfigValue>* names = pileOf(*sb, kClassNamedRoute);
      if (!names) continue;
      for (const ConfigValue& v : *names) {
        const auto* name = std::any_cast<std::string>(&v.Value);
        if (!name) continue;
        std::shared_ptr<orvakhttp::Route> route;
        if (namedRoutes) {
          if (auto it = namedRoutes->find(*name); it != namedRoutes->end()) route = it->second;
        }
        if (!route) return Fail(Errorf("cannot invoke named route '{}', which was not defined", *name));
        srv->named_routes[*name] = route;
      }
    }

    for (const auto& sb : p.serverBlocks) {
      Result<std::vector<json::ModuleMap>> matcherSets = compileEncodedMatcherSets(*sb);
      if (!matcherSets) {
        return Fail(Wrapf(matcherSets.error(), "server block {}: compiling matcher sets: {}",
                          keyTokensText(sb->block.Keys), matcherSets.error()));
      }

      std::vector<std::string> hosts = sb->hostsFromKeys(false);
      for (const std::string& h : hosts) {
        if (h == "0.0.0.0" || h == "::") {
          adapterLog().Warn(
              "Site block has an unspecified IP address which only matches requests having that Host header; you "
              "probably want the 'bind' directive to configure the socket",
              {String("address", h)});
        }
      }

      // With forced automation every host of the block counts.
      const bool forcedNames = sb->hasClass(kClassTLSForceAutomate) && !hosts.empty();

      const std::vector<ConfigValue>* cpValues = pileOf(*sb, kClassTLSConnPolicy);
      bool blockHasPolicies = false;
      if (cpValues) {
        for (const ConfigValue& v : *cpValues) {
          const auto* cpp = std::any_cast<std::shared_ptr<orvaktls::ConnectionPolicy>>(&v.Value);
          if (!cpp || !*cpp) continue;
          blockHasPolicies = true;
          orvaktls::ConnectionPolicy& cp = **cpp;

          for (const std::string& h : hosts) {
            if (h == defaultSNI || h == fallbackSNI) {
              const bool isDefault = h == defaultSNI;
              // An empty name matches handshakes that send none.
              hosts.emplace_back();
              if (isDefault) {
                cp.default_sni = defaultSNI;
              } else {
                cp.fallback_sni = fallbackSNI;
              }
              break;
            }
          }

          if (!hosts.empty()) {
            std::sort(hosts.begin(), hosts.end());
            cp.match.emplace();
            (*cp.match)["sni"] = orvakconfig::JSON(hosts, warnings);
          } else {
            cp.default_sni = defaultSNI;
            cp.fallback_sni = fallbackSNI;
          }

          if (!cp.SettingsEmpty() || forcedNames) {
            policies.push_back(*cpp);
            catchAllFlag = hosts.empty();
          }
        }
      }

      for (const Address& addr : sb->parsedKeys) {
        if (listenersUseAnyPortOtherThan(srv->listen, httpPort) && addr.Scheme == "http" && !addr.Host.empty()) {
          auto& skip = autoHTTPS(*srv).skip;
          if (std::find(skip.begin(), skip.end(), addr.Host) == skip.end()) skip.push_back(addr.Host);
        }
        bool tlsOn = blockHasPolicies;
        if (!tlsOn && !addr.Host.empty()) {
          tlsOn = !srv->automatic_https || std::find(srv->automatic_https->skip.begin(),
                                                     srv->automatic_https->skip.end(),
                                                     addr.Host) == srv->automatic_https->skip.end();
        }
        if (addr.Scheme == "https" || (addr.Scheme != "http" && addr.Port != httpPort && tlsOn)) tlsFlag = true;
        autoPolicyFlag =
            autoPolicyFlag && (addr.Port == httpsPort || (addr.Port != httpPort && !addr.Host.empty()));
      }

      for (const auto& [cls, what, iface] :
           {std::tuple{kClassListenerWrapper, &srv->listener_wrappers, "listener wrapper"},
            std::tuple{kClassPacketConnWrapper, &srv->packet_conn_wrappers, "packet conn wrapper"}}) {
        const std::vector<ConfigValue>* values = pileOf(*sb, cls);
        if (!values) continue;
        for (const ConfigValue& v : *values) {
          const auto* mod = std::any_cast<std::shared_ptr<Module>>(&v.Value);
          // Nothing implements the packet-connection interface yet, so no
          // module can pass for one.
          const bool implements = mod && *mod && cls == kClassListenerWrapper &&
                                  dynamic_cast<const orvakhttp::ListenerWrapper*>(mod->get()) != nullptr;
          if (!implements) {
            return Fail(Errorf("config for a {} did not provide a value that implements {}", iface,
                               cls == kClassListenerWrapper ? "orvak.ListenerWrapper" : "orvak.PacketConnWrapper"));
          }
          what->push_back(ModuleObject(**mod, "wrapper", warnings));
        }
      }

      std::vector<ConfigValue> routeValues;
      if (const std::vector<ConfigValue>* rv = pileOf(*sb, kClassRoute)) routeValues = *rv;
      Result<std::shared_ptr<orvakhttp::Subroute>> siteSubroute = buildSubroute(routeValues, groupCounter, true);
      if (!siteSubroute) return Fail(siteSubroute.error());
      srv->routes = appendSubrouteToRouteList(std::move(srv->routes), *siteSubroute, *matcherSets, p, warnings);

      if (const std::vector<ConfigValue>* ev = pileOf(*sb, kClassErrorRoute); ev && !ev->empty()) {
        if (!srv->errors) srv->errors = std::make_shared<orvakhttp::HTTPErrorConfig>();
        srv->errors->routes =
            appendSubrouteToRouteList(std::move(srv->errors->routes), joinErrorRoutes(*ev), *matcherSets, p, warnings);
      }

      const std::vector<std::string> loggerHosts = sb->hostsFromKeys(true);
      const std::vector<ConfigValue>* logs = pileOf(*sb, kClassCustomLog);
      if (logs && !logs->empty()) {
        const bool hasHostlessKey = std::any_of(sb->parsedKeys.begin(), sb->parsedKeys.end(),
                                                [](const Address& a) { return a.Host.empty(); });
        for (const ConfigValue& v : *logs) {
          const auto* nclp = std::any_cast<std::shared_ptr<namedCustomLog>>(&v.Value);
          if (!nclp || !*nclp || !srv->logs) continue;
          const namedCustomLog& ncl = **nclp;
          if (ncl.noHostname) continue;
          if (hasHostlessKey && ncl.hostnames.empty()) {
            srv->logs->default_logger_name = ncl.name;
          } else if (!ncl.hostnames.empty()) {
            for (const std::string& h : ncl.hostnames) srv->logs->logger_names[h].push_back(ncl.name);
          } else {
            for (const std::string& h : loggerHosts) srv->logs->logger_names[withoutPort(h)].push_back(ncl.name);
          }
        }
      } else if (srv->logs) {
        if (hosts.empty()) srv->logs->skip_unmapped_hosts = true;
        srv->logs->skip_hosts.insert(srv->logs->skip_hosts.end(), loggerHosts.begin(), loggerHosts.end());
      }
    }

    if (srv->logs) std::sort(srv->logs->skip_hosts.begin(), srv->logs->skip_hosts.end());

    if (Error err = detectConflictingSchemes(*srv, !policies.empty(), p.serverBlocks, options)) return Fail(err);

    // HTTPS needs a policy that every handshake can fall back on, unless
    // automatic HTTPS is going to add one.
    if (tlsFlag && !catchAllFlag &&
        (!policies.empty() || !autoPolicyFlag || !defaultSNI.empty() || !fallbackSNI.empty())) {
      auto catchAll = std::make_shared<orvaktls::ConnectionPolicy>();
      catchAll->default_sni = defaultSNI;
      catchAll->fallback_sni = fallbackSNI;
      policies.push_back(std::move(catchAll));
    }

    Result<ConnPolicies> consolidated = consolidateConnPolicies(std::move(policies));
    if (!consolidated) {
      return Fail(Wrapf(consolidated.error(), "consolidating TLS connection policies for server {}: {}", i,
                        consolidated.error()));
    }
    if (!consolidated->empty()) srv->tls_connection_policies = orvakconfig::JSON(*consolidated, warnings);

    srv->routes = consolidateRoutes(std::move(srv->routes));
    servers[fmt::format("srv{}", i)] = std::move(srv);
  }

  if (Error err = applyServerOptions(servers, options, warnings)) {
    return Fail(Wrapf(err, "applying global server options: {}", err));
  }
  return servers;
}

}  // namespace orvak::orvakconfig::httporvakfile
