// The global options.
//
// Kinds of the values stored in the options table (readers any_cast them):
//   debug, skip_install_trust, local_certs     bool (true; false for "off")
//   http_port, https_port                      int
//   grace_period, shutdown_delay, renew_interval, ocsp_interval,
//   cert_lifetime                              Duration
//   default_sni, fallback_sni, acme_ca, acme_ca_root, email, key_type,
//   storage_check, persist_config              std::string
//   default_bind                               std::vector<ConfigValue> (addressesWithProtocols)
//   log                                        std::vector<ConfigValue> (std::shared_ptr<namedCustomLog>)
//   order                                      std::vector<std::string>
//   auto_https, tls_resolvers                  std::vector<std::string>
//   storage                                    std::shared_ptr<Module> (an orvak::StorageConverter)
//   storage_clean_interval                     bool false, or Duration
//   admin                                      std::shared_ptr<AdminConfig>
//   metrics                                    std::shared_ptr<orvakhttp::Metrics>
//   servers                                    std::shared_ptr<serverOptions> per option
//   renewal_window_ratio                       double
//   events                                     App
//   filesystem                                 std::shared_ptr<Module> (modules::orvakfs::Filesystems)
//   the TLS options                            see tlsoptions.h

#include "core/orvak.h"
#include "modules/orvakhttp/metrics.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"
#include "orvakconfig/httporvakfile/tlsoptions.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

using GlobalResult = Result<std::any>;

// A flag is set by its name alone. "off" turns it off rather than on: a
// flag that reads nothing after its name would take `debug off` as on.
GlobalResult parseOptTrue(Dispenser& d, const std::any&) {
  d.Next();
  if (d.NextArg() && d.Val() == "off") return std::any(false);
  return std::any(true);
}

GlobalResult parseOptPort(Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return Fail(d.ArgErr());
  std::string text = d.Val();
  if (d.NextArg()) return Fail(d.ArgErr());
  Result<int64_t> port = ParseDecimalInt(text, 32);
  if (!port) return Fail(d.Errf("converting port '{}' to integer value: {}", text, port.error()));
  return std::any(static_cast<int>(*port));
}

GlobalResult parseOptHTTPPort(Dispenser& d, const std::any&) { return parseOptPort(d); }
GlobalResult parseOptHTTPSPort(Dispenser& d, const std::any&) { return parseOptPort(d); }

GlobalResult parseOptDuration(Dispenser& d, const std::any&) {
  d.Next();
  if (!d.Next()) return Fail(d.ArgErr());
  Result<std::chrono::nanoseconds> dur = ParseDuration(d.Val());
  if (!dur) return Fail(dur.error());
  return std::any(Duration(*dur));
}

GlobalResult parseOptSingleString(Dispenser& d, const std::any&) {
  Result<std::string> val = ExactlyOneToken(d);
  if (!val) return Fail(val.error());
  return std::any(std::move(*val));
}

GlobalResult parseOptDefaultBind(Dispenser& d, const std::any&) {
  d.Next();
  addressesWithProtocols bind;
  bind.addresses = d.RemainingArgs();
  // No address: all interfaces.
  if (bind.addresses.empty()) bind.addresses.emplace_back();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "protocols") return Fail(d.Errf("unknown subdirective: {}", d.Val()));
    std::vector<std::string> protocols = d.RemainingArgs();
    if (protocols.empty()) return Fail(d.Errf("protocols requires one or more arguments"));
    bind.protocols = std::move(protocols);
  }
  return std::any(std::vector<ConfigValue>{
      ConfigValue{.Class = std::string(kClassBind), .Value = std::move(bind), .directive = {}}});
}

GlobalResult parseOptOrder(Dispenser& d, const std::any&) {
  d.Next();
  if (!d.NextArg()) return Fail(d.ArgErr());
  const std::string name = d.Val();
  if (!IsRegisteredDirective(name)) return Fail(d.Errf("{} is not a registered directive", name));
  if (!d.NextArg()) return Fail(d.ArgErr());
  const std::string position = d.Val();

  OrderPosition pos;
  std::string anchor;
  if (position == "first" || position == "last") {
    if (d.NextArg()) return Fail(d.ArgErr());
    pos = position == "first" ? OrderPosition::First : OrderPosition::Last;
  } else if (position == "before" || position == "after") {
    if (!d.NextArg()) return Fail(d.ArgErr());
    anchor = d.Val();
    if (d.NextArg()) return Fail(d.ArgErr());
    pos = position == "before" ? OrderPosition::Before : OrderPosition::After;
  } else {
    return Fail(d.Errf("unknown positional '{}'", position));
  }

  Result<std::vector<std::string>> order = ChangeDirectiveOrder(name, pos, anchor);
  if (!order) return Fail(d.WrapErr(order.error()));
  return std::any(std::move(*order));
}

GlobalResult parseOptStorage(Dispenser& d, const std::any&) {
  d.Next();
  if (!d.Next()) return Fail(d.ArgErr());
  const std::string id = "orvak.storage." + d.Val();
  Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(d, id);
  if (!mod) return Fail(mod.error());
  if (!dynamic_cast<StorageConverter*>(mod->get())) {
    return Fail(d.Errf("module {} is not a orvak.StorageConverter", id));
  }
  return std::any(std::move(*mod));
}

GlobalResult parseStorageCheck(Dispenser& d, const std::any&) {
  Result<std::string> val = ExactlyOneToken(d);
  if (!val) return Fail(val.error());
  if (*val != "off") return Fail(d.Errf("storage_check must be 'off'"));
  return std::any(std::string("off"));
}

GlobalResult parseStorageCleanInterval(Dispenser& d, const std::any&) {
  Result<std::string> val = ExactlyOneToken(d);
  if (!val) return Fail(val.error());
  if (*val == "off") return std::any(false);
  Result<std::chrono::nanoseconds> dur = ParseDuration(*val);
  if (!dur) {
    return Fail(d.Errf("failed to parse storage_clean_interval, must be a duration or 'off' {}", dur.error()));
  }
  return std::any(Duration(*dur));
}

GlobalResult parseOptAdmin(Dispenser& d, const std::any&) {
  d.Next();
  auto cfg = std::make_shared<AdminConfig>();
  if (d.NextArg()) {
    if (d.Val() == "off") {
      cfg->disabled = true;
      if (d.Next()) return Fail(d.Errf("No more option is allowed after turning off admin config"));
    } else {
      cfg->listen = d.Val();
      if (d.NextArg()) return Fail(d.ArgErr());
    }
  }
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string& word = d.Val();
    if (word == "enforce_origin") {
      cfg->enforce_origin = true;
    } else if (word == "origins") {
      std::vector<std::string> origins = d.RemainingArgs();
      cfg->origins = origins.empty() ? std::nullopt : std::optional(std::move(origins));
    } else {
      return Fail(d.Errf("unrecognized parameter '{}'", word));
    }
  }
  if (cfg->listen.empty() && !cfg->disabled) cfg->listen = "localhost:2019";
  return std::any(std::move(cfg));
}

GlobalResult parseOptAutoHTTPS(Dispenser& d, const std::any&) {
  d.Next();
  std::vector<std::string> vals = d.RemainingArgs();
  if (vals.empty()) return Fail(d.ArgErr());
  for (const std::string& v : vals) {
    if (v != "off" && v != "disable_redirects" && v != "disable_certs" && v != "ignore_loaded_certs") {
      return Fail(
          d.Errf("auto_https must be one of 'off', 'disable_redirects', 'disable_certs', or 'ignore_loaded_certs'"));
    }
  }
  return std::any(std::move(vals));
}

GlobalResult parseMetricsOptions(Dispenser& d, const std::any&) {
  d.Next();
  auto metrics = std::make_shared<orvakhttp::Metrics>();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() == "per_host") {
      metrics->per_host = true;
    } else if (d.Val() == "observe_catchall_hosts") {
      metrics->observe_catchall_hosts = true;
    } else {
      return Fail(d.Errf("unrecognized metrics option '{}'", d.Val()));
    }
  }
  return std::any(std::move(metrics));
}

GlobalResult parseOptPersistConfig(Dispenser& d, const std::any&) {
  Result<std::string> val = ExactlyOneToken(d);
  if (!val) return Fail(val.error());
  if (*val != "off") return Fail(d.Errf("persist_config must be 'off'"));
  return std::any(std::string("off"));
}

GlobalResult parseOptTLSResolvers(Dispenser& d, const std::any&) {
  d.Next();
  std::vector<std::string> resolvers = d.RemainingArgs();
  if (resolvers.empty()) return Fail(d.ArgErr());
  return std::any(std::move(resolvers));
}

GlobalResult parseOptRenewalWindowRatio(Dispenser& d, const std::any&) {
  d.Next();
  if (!d.NextArg()) return Fail(d.ArgErr());
  Result<double> parsed = ParseFloat64(d.Val());
  if (!parsed) return Fail(d.Errf("parsing renewal_window_ratio: {}", parsed.error()));
  const double ratio = *parsed;
  if (ratio <= 0 || ratio >= 1) return Fail(d.Errf("renewal_window_ratio must be between 0 and 1 (exclusive)"));
  if (d.NextArg()) return Fail(d.ArgErr());
  return std::any(ratio);
}

}  // namespace

void RegisterGlobalOptions() {
  RegisterGlobalOption("debug", parseOptTrue);
  RegisterGlobalOption("http_port", parseOptHTTPPort);
  RegisterGlobalOption("https_port", parseOptHTTPSPort);
  RegisterGlobalOption("default_bind", parseOptDefaultBind);
  RegisterGlobalOption("grace_period", parseOptDuration);
  RegisterGlobalOption("shutdown_delay", parseOptDuration);
  RegisterGlobalOption("default_sni", parseOptSingleString);
  RegisterGlobalOption("fallback_sni", parseOptSingleString);
  RegisterGlobalOption("order", parseOptOrder);
  RegisterGlobalOption("storage", parseOptStorage);
  RegisterGlobalOption("storage_check", parseStorageCheck);
  RegisterGlobalOption("storage_clean_interval", parseStorageCleanInterval);
  RegisterGlobalOption("renew_interval", parseOptDuration);
  RegisterGlobalOption("ocsp_interval", parseOptDuration);
  RegisterGlobalOption("acme_ca", parseOptSingleString);
  RegisterGlobalOption("acme_ca_root", parseOptSingleString);
  RegisterGlobalOption("acme_dns", parseOptDNS);
  RegisterGlobalOption("acme_eab", parseOptACMEEAB);
  RegisterGlobalOption("cert_issuer", parseOptCertIssuer);
  RegisterGlobalOption("skip_install_trust", parseOptTrue);
  RegisterGlobalOption("email", parseOptSingleString);
  RegisterGlobalOption("admin", parseOptAdmin);
  RegisterGlobalOption("on_demand_tls", parseOptOnDemand);
  RegisterGlobalOption("local_certs", parseOptTrue);
  RegisterGlobalOption("key_type", parseOptSingleString);
  RegisterGlobalOption("auto_https", parseOptAutoHTTPS);
  RegisterGlobalOption("metrics", parseMetricsOptions);
  RegisterGlobalOption("servers", parseServerOptions);
  RegisterGlobalOption("ocsp_stapling", parseOCSPStaplingOptions);
  RegisterGlobalOption("cert_lifetime", parseOptDuration);
  RegisterGlobalOption("log", parseLogOptions);
  RegisterGlobalOption("preferred_chains", parseOptPreferredChains);
  RegisterGlobalOption("persist_config", parseOptPersistConfig);
  RegisterGlobalOption("dns", parseOptDNS);
  RegisterGlobalOption("tls_resolvers", parseOptTLSResolvers);
  RegisterGlobalOption("ech", parseOptECH);
  RegisterGlobalOption("renewal_window_ratio", parseOptRenewalWindowRatio);

  RegisterGlobalOption("pki", parsePKIApp);
  RegisterGlobalOption("events", parseApp);
  RegisterGlobalOption("filesystem", parseFilesystems);

  // The `log` option's site directives.
  RegisterLogDirectives();
}

}  // namespace orvak::orvakconfig::httporvakfile
