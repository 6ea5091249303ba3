// The `servers` global option: settings of the HTTP servers the adapter
// builds, for the server on one listener address or for all of them.
#include <algorithm>
#include <map>
#include <set>

#include "core/logging.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/ip_sources.h"
#include "modules/orvakhttp/metrics.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

// One duration argument, with the subdirective's own parse message.
Result<Duration> durationArg(Dispenser& d, std::string_view what) {
  if (!d.NextArg()) return Fail(d.ArgErr());
  Result<std::chrono::nanoseconds> dur = ParseDuration(d.Val());
  if (!dur) return Fail(d.Errf("parsing {}: {}", what, dur.error()));
  return Duration(*dur);
}

// A flag subdirective takes nothing after its name.
Error flagArg(Dispenser& d, bool& flag) {
  if (d.NextArg()) return d.ArgErr();
  flag = true;
  return {};
}

}  // namespace

Result<std::any> parseServerOptions(Dispenser& d, const std::any&) {
  Result<std::shared_ptr<serverOptions>> so = unmarshalOrvakfileServerOptions(d);
  if (!so) return Fail(so.error());
  return std::any(std::move(*so));
}

Result<std::shared_ptr<serverOptions>> unmarshalOrvakfileServerOptions(Dispenser& d) {
  auto so = std::make_shared<serverOptions>();
  d.Next();  // "servers"
  if (d.NextArg()) {
    so->ListenerAddress = d.Val();
    if (d.NextArg()) return Fail(d.ArgErr());
  }

  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "name") {
      if (so->ListenerAddress.empty()) return Fail(d.Errf("cannot set a name for a server without a listener address"));
      if (!d.NextArg()) return Fail(d.ArgErr());
      so->Name = d.Val();

    } else if (sub == "listener_wrappers" || sub == "packet_conn_wrappers") {
      const bool listeners = sub == "listener_wrappers";
      for (int64_t inner = d.Nesting(); d.NextBlock(inner);) {
        const std::string id = (listeners ? "orvak.listeners." : "orvak.packetconns.") + d.Val();
        Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(d, id);
        if (!mod) return Fail(mod.error());
        if (listeners) {
          // The TLS placeholder marks where TLS goes among the wrappers.
          if (!dynamic_cast<orvakhttp::ListenerWrapper*>(mod->get()) &&
              !dynamic_cast<orvakhttp::TLSPlaceholder*>(mod->get())) {
            return Fail(Errorf("module {} ({}) is not a listener wrapper", id, ModuleTypeName(**mod)));
          }
          so->ListenerWrappersRaw.push_back(ModuleObject(**mod, "wrapper", nullptr));
        } else {
          // The servers take no packet-connection wrappers yet, so no module
          // can be one.
          return Fail(Errorf("module {} ({}) is not a packet conn wrapper", id, ModuleTypeName(**mod)));
        }
      }

    } else if (sub == "timeouts") {
      for (int64_t inner = d.Nesting(); d.NextBlock(inner);) {
        const std::string field = d.Val();
        Duration* target = nullptr;
        if (field == "read_body") {
          target = &so->ReadTimeout;
        } else if (field == "read_header") {
          target = &so->ReadHeaderTimeout;
        } else if (field == "write") {
          target = &so->WriteTimeout;
        } else if (field == "idle") {
          target = &so->IdleTimeout;
        } else {
          return Fail(d.Errf("unrecognized timeouts option '{}'", field));
        }
        Result<Duration> dur = durationArg(d, field + " timeout duration");
        if (!dur) return Fail(dur.error());
        *target = *dur;
      }

    } else if (sub == "keepalive_interval" || sub == "keepalive_idle") {
      const bool interval = sub == "keepalive_interval";
      Result<Duration> dur = durationArg(d, interval ? "keepalive interval duration" : "keepalive idle duration");
      if (!dur) return Fail(dur.error());
      (interval ? so->KeepAliveInterval : so->KeepAliveIdle) = *dur;

    } else if (sub == "keepalive_count") {
      if (!d.NextArg()) return Fail(d.ArgErr());
      Result<int64_t> count = ParseDecimalInt(d.Val(), 32);
      if (!count) return Fail(d.Errf("parsing keepalive count int: {}", count.error()));
      so->KeepAliveCount = static_cast<int>(*count);

    } else if (sub == "max_header_size") {
      std::string size;
      if (!d.AllArgs({&size})) return Fail(d.ArgErr());
      Result<int64_t> bytes = ParseByteSize(size);
      if (!bytes) return Fail(d.Errf("parsing max_header_size: {}", bytes.error()));
      so->MaxHeaderBytes = *bytes;

    } else if (sub == "enable_full_duplex") {
      if (Error err = flagArg(d, so->EnableFullDuplex)) return Fail(err);
    } else if (sub == "log_credentials") {
      if (Error err = flagArg(d, so->ShouldLogCredentials)) return Fail(err);
    } else if (sub == "trace") {
      if (Error err = flagArg(d, so->Trace)) return Fail(err);
    } else if (sub == "trusted_proxies_unix") {
      if (Error err = flagArg(d, so->TrustedProxiesUnix)) return Fail(err);
    } else if (sub == "trusted_proxies_strict") {
      if (d.NextArg()) return Fail(d.ArgErr());
      so->TrustedProxiesStrict = 1;

    } else if (sub == "protocols") {
      for (const std::string& proto : d.RemainingArgs()) {
        if (proto != "h1" && proto != "h2" && proto != "h2c" && proto != "h3") {
          return Fail(d.Errf("unknown protocol '{}': expected h1, h2, h2c, or h3", proto));
        }
        if (std::find(so->Protocols.begin(), so->Protocols.end(), proto) != so->Protocols.end()) {
          return Fail(d.Errf("protocol {} specified more than once", proto));
        }
        so->Protocols.push_back(proto);
      }
      if (d.NextBlock(d.Nesting())) return Fail(d.ArgErr());

    } else if (sub == "strict_sni_host") {
      bool strict = true;
      if (d.NextArg()) {
        if (d.Val() == "insecure_off") {
          strict = false;
        } else if (d.Val() != "on") {
          return Fail(d.Errf("strict_sni_host only supports 'on' or 'insecure_off', got '{}'", d.Val()));
        }
      }
      so->StrictSNIHost = strict;

    } else if (sub == "trusted_proxies") {
      if (!d.NextArg()) {
        return Fail(d.Errf("trusted_proxies expects an IP range source module name as its first argument"));
      }
      const std::string id = "http.ip_sources." + d.Val();
      Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(d, id);
      if (!mod) return Fail(mod.error());
      if (!dynamic_cast<orvakhttp::IPRangeSource*>(mod->get())) {
        return Fail(Errorf("module {} ({}) is not an IP range source", id, ModuleTypeName(**mod)));
      }
      so->TrustedProxiesRaw = ModuleObject(**mod, "source", nullptr);

    } else if (sub == "client_ip_headers") {
      for (const std::string& header : d.RemainingArgs()) {
        if (!so->ClientIPHeaders) so->ClientIPHeaders.emplace();
        auto& headers = *so->ClientIPHeaders;
        if (std::find(headers.begin(), headers.end(), header) != headers.end()) {
          return Fail(d.Errf("client IP header {} specified more than once", header));
        }
        headers.push_back(header);
      }
      if (d.NextBlock(d.Nesting())) return Fail(d.ArgErr());

    } else if (sub == "metrics") {
      Log().Warn(
          "The nested 'metrics' option inside `servers` is deprecated and will be removed in the next major "
          "version. Use the global 'metrics' option instead.");
      auto metrics = std::make_shared<orvakhttp::Metrics>();
      for (int64_t inner = d.Nesting(); d.NextBlock(inner);) {
        if (d.Val() != "per_host") return Fail(d.Errf("unrecognized metrics option '{}'", d.Val()));
        metrics->per_host = true;
      }
      so->Metrics = std::move(metrics);

    } else if (sub == "0rtt") {
      if (!d.NextArg()) return Fail(d.ArgErr());
      if (d.Val() != "off") return Fail(d.Errf("unsupported 0rtt argument '{}' (only 'off' is supported)", d.Val()));
      so->Allow0RTT = false;

    } else {
      return Fail(d.Errf("unrecognized servers option '{}'", sub));
    }
  }
  return so;
}

Error applyServerOptions(std::map<std::string, std::shared_ptr<orvakhttp::Server>>& servers, Options& options,
                         std::vector<Warning>*) {
  auto it = options.find("servers");
  if (it == options.end()) return {};
  const auto* list = std::any_cast<std::vector<std::shared_ptr<serverOptions>>>(&it->second);
  if (!list) return {};

  std::set<std::string> names;
  for (const auto& so : *list) {
    if (!so->Name.empty() && !names.insert(so->Name).second) {
      return Errorf("cannot use duplicate server name '{}'", so->Name);
    }
  }

  // Matching uses the generated keys; renames wait until every server is done.
  std::map<std::string, std::string> renames;
  for (auto& [key, srv] : servers) {
    const serverOptions* opts = nullptr;
    for (const auto& so : *list) {
      if (so->ListenerAddress.empty() ||
          std::find(srv->listen.begin(), srv->listen.end(), so->ListenerAddress) != srv->listen.end()) {
        opts = so.get();
        break;
      }
    }
    if (!opts) continue;

    srv->listener_wrappers = opts->ListenerWrappersRaw;
    srv->packet_conn_wrappers = opts->PacketConnWrappersRaw;
    srv->read_timeout = opts->ReadTimeout;
    srv->read_header_timeout = opts->ReadHeaderTimeout;
    srv->write_timeout = opts->WriteTimeout;
    srv->idle_timeout = opts->IdleTimeout;
    srv->keepalive_interval = opts->KeepAliveInterval;
    srv->keepalive_idle = opts->KeepAliveIdle;
    srv->keepalive_count = opts->KeepAliveCount;
    srv->max_header_bytes = opts->MaxHeaderBytes;
    srv->enable_full_duplex = opts->EnableFullDuplex;
    srv->protocols = opts->Protocols;
    srv->strict_sni_host = opts->StrictSNIHost;
    srv->trusted_proxies = opts->TrustedProxiesRaw;
    srv->trusted_proxies_strict = opts->TrustedProxiesStrict;
    srv->trusted_proxies_unix = opts->TrustedProxiesUnix;
    srv->client_ip_headers = opts->ClientIPHeaders;
    srv->metrics = opts->Metrics;
    srv->allow_0rtt = opts->Allow0RTT;
    if (opts->ShouldLogCredentials || opts->Trace) {
      if (!srv->logs) srv->logs = std::make_shared<orvakhttp::ServerLogConfig>();
      if (opts->ShouldLogCredentials) srv->logs->should_log_credentials = true;
      if (opts->Trace) srv->logs->trace = true;
    }
    if (!opts->Name.empty()) renames[key] = opts->Name;
  }

  // A name must not take the key of a server that keeps it: that server
  // would silently disappear from the configuration.
  for (const auto& [from, to] : renames) {
    if (servers.contains(to) && !renames.contains(to)) {
      return Errorf("cannot use server name '{}': another server already has that name", to);
    }
  }
  std::map<std::string, std::shared_ptr<orvakhttp::Server>> renamed;
  for (const auto& [from, to] : renames) {
    if (renamed.contains(to)) return Errorf("cannot use server name '{}': another server already has that name", to);
    renamed[to] = std::move(servers[from]);
    servers.erase(from);
  }
  for (auto& [name, srv] : renamed) servers[name] = std::move(srv);
  return {};
}

}  // namespace orvak::orvakconfig::httporvakfile
