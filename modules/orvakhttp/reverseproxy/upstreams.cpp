#include "modules/orvakhttp/reverseproxy/upstreams.h"

#include <boost/asio/this_coro.hpp>

#include "modules/orvakhttp/reverseproxy/lookupcache.h"
#include "modules/orvakhttp/reverseproxy/upstreamlookup.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using orvakconfig::orvakfile::Dispenser;

namespace {

constexpr std::chrono::minutes kDefaultRefresh{1};

// Fresh upstreams of the cached dial addresses, the caller's to change.
UpstreamPool allNew(const std::vector<std::string>& dials) {
  UpstreamPool out;
  out.reserve(dials.size());
  for (const std::string& d : dials) {
    auto u = std::make_shared<Upstream>();
    u->Dial = d;
    out.push_back(std::move(u));
  }
  return out;
}

std::shared_ptr<Replacer> replacerOf(const http::Request& r) {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  return repl ? repl : NewReplacer();
}

// host:port, an IPv6 host (or any with a colon) in brackets.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// What an SRV refresh needs of its source, copied: the refresh may outlive
// the configuration that started it.
struct srvRefresh {
  std::string service, proto, name;
  std::chrono::nanoseconds refresh{0}, gracePeriod{0};
  std::string dialNetwork;
};

async::Task<refreshOutcome> refreshSRV(srvRefresh s, std::shared_ptr<upstreamLookup> lookup, Logger logger,
                                       async::Clock* clock, std::optional<cachedLookup> previous) {
  logger.Debug("refreshing SRV upstreams",
               {String("service", s.service), String("proto", s.proto), String("name", s.name)});
  SRVAnswer answer = co_await lookup->LookupSRV(s.service, s.proto, s.name);
  const auto now = clock->Now();
  refreshOutcome out;
  if (answer.err && answer.records.empty()) {
    if (s.gracePeriod.count() <= 0) {
      out.dials = Fail(answer.err);
      co_return out;
    }
    logger.Error("SRV lookup failed; using previously cached", {ErrorField(answer.err)});
    cachedLookup kept = previous.value_or(cachedLookup{});
    kept.mark = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(s.gracePeriod - s.refresh);
    out.dials = kept.dials;
    out.store = std::move(kept);
    out.evict = false;
    co_return out;
  }
  if (answer.err) logger.Warn("SRV records filtered", {ErrorField(answer.err)});
  cachedLookup fresh{now, s.refresh, {}};
  for (const SRVRecord& rec : answer.records) {
    logger.Debug("discovered SRV record", {String("target", rec.Target), Uint("port", rec.Port),
                                           Uint("priority", rec.Priority), Uint("weight", rec.Weight)});
    std::string dial = joinHostPort(rec.Target, std::to_string(rec.Port));
    if (!s.dialNetwork.empty()) dial = s.dialNetwork + "/" + dial;
    fresh.dials.push_back(std::move(dial));
  }
  out.dials = fresh.dials;
  out.store = std::move(fresh);
  co_return out;
}

struct aRefresh {
  std::string name, port, network;
  std::chrono::nanoseconds refresh{0};
};

async::Task<refreshOutcome> refreshA(aRefresh a, std::shared_ptr<upstreamLookup> lookup, Logger logger,
                                     async::Clock* clock, std::optional<cachedLookup>) {
  logger.Debug("refreshing A upstreams", {String("version", a.network), String("name", a.name), String("port", a.port)});
  auto ips = co_await lookup->LookupIPAddr(a.network, a.name);
  refreshOutcome out;
  if (!ips) {
    out.dials = Fail(ips.error());
    co_return out;
  }
  cachedLookup fresh{clock->Now(), a.refresh, {}};
  for (const std::string& ip : *ips) {
    logger.Debug("discovered A record", {String("ip", ip)});
    fresh.dials.push_back(joinHostPort(ip, a.port));
  }
  out.dials = fresh.dials;
  out.store = std::move(fresh);
  co_return out;
}

// A duration value of the subdirective `d` stands on.
orvak::Error durationInto(Dispenser& d, Duration& out, std::string_view what) {
  if (!d.NextArg()) return d.ArgErr();
  Result<std::chrono::nanoseconds> ns = ParseDuration(d.Val());
  if (!ns) {
    if (what.empty()) return d.Errf("parsing refresh interval duration: {}", ns.error());
    return d.Errf("bad {} value '{}': {}", what, d.Val(), ns.error());
  }
  out = Duration(*ns);
  return {};
}

orvak::Error resolversInto(Dispenser& d, std::shared_ptr<UpstreamResolver>& out) {
  std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.Err("must specify at least one resolver address");
  if (!out) out = std::make_shared<UpstreamResolver>();
  out->Addresses = std::move(args);
  return {};
}

// Sets `field` once from the next value; `taken` is the message when it is
// already set.
orvak::Error onceInto(Dispenser& d, std::string& field, std::string_view taken) {
  if (!d.NextArg()) return d.ArgErr();
  if (!field.empty()) return d.Err(std::string(taken));
  field = d.Val();
  return {};
}

}  // namespace

const json::Record<IPVersions>& IPVersions::JsonFields() {
  static const json::Record<IPVersions> r{
      json::Field("ipv4", &IPVersions::IPv4, json::kOmitEmpty),
      json::Field("ipv6", &IPVersions::IPv6, json::kOmitEmpty),
  };
  return r;
}

const json::Record<SRVUpstreams>& SRVUpstreams::JsonFields() {
  static const json::Record<SRVUpstreams> r{
      json::Field("service", &SRVUpstreams::Service, json::kOmitEmpty),
      json::Field("proto", &SRVUpstreams::Proto, json::kOmitEmpty),
      json::Field("name", &SRVUpstreams::Name, json::kOmitEmpty),
      json::Field("refresh", &SRVUpstreams::Refresh, json::kOmitEmpty),
      json::Field("resolver", &SRVUpstreams::Resolver, json::kOmitEmpty),
      json::Field("dial_timeout", &SRVUpstreams::DialTimeout, json::kOmitEmpty),
      json::Field("dial_fallback_delay", &SRVUpstreams::FallbackDelay, json::kOmitEmpty),
      json::Field("grace_period", &SRVUpstreams::GracePeriod, json::kOmitEmpty),
      json::Field("dial_network", &SRVUpstreams::DialNetwork, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo SRVUpstreams::OrvakModule() const {
  return {"http.reverse_proxy.upstreams.srv", [] { return std::make_unique<SRVUpstreams>(); }};
}

orvak::Error dnsSource::provisionLookup(const std::shared_ptr<UpstreamResolver>& resolver,
                                        const Duration& dialTimeout) {
  if (!clock_) clock_ = &async::SystemClock();
  std::shared_ptr<upstreamLookup> lookup;
  if (resolver) {
    auto addrs = ParseAddresses(*resolver);
    if (!addrs) return addrs.error();
    auto l = serverUpstreamLookup(std::move(*addrs), dialTimeout.ToChrono());
    if (!l) return l.error();
    lookup = std::move(*l);
  } else {
    lookup = systemUpstreamLookup();
  }
  if (!lookup_) lookup_ = std::move(lookup);
  return {};
}

orvak::Error SRVUpstreams::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (Refresh.Nanoseconds() == 0) Refresh = Duration(kDefaultRefresh);
  if (!cache_) cache_ = &srvCache();
  return provisionLookup(Resolver, DialTimeout);
}

std::string SRVUpstreams::String() const {
  if (Service.empty() && Proto.empty()) return Name;
  return fmt::format("_{}._{}.{}", Service, Proto, Name);
}

Task<Result<UpstreamPool>> SRVUpstreams::GetUpstreams(const http::Request& r) {
  std::shared_ptr<Replacer> repl = replacerOf(r);
  srvRefresh s{"", "", repl->ReplaceAll(Name, ""), Refresh.ToChrono(), GracePeriod.ToChrono(), DialNetwork};
  std::string lookupName = s.name;
  if (!Service.empty() || !Proto.empty()) {
    s.service = repl->ReplaceAll(Service, "");
    s.proto = repl->ReplaceAll(Proto, "");
    lookupName = fmt::format("_{}._{}.{}", s.service, s.proto, s.name);
  }
  // Built outside the co_await: GCC 12 frees temporaries of a co_await
  // expression twice.
  lookupCache::refreshFunc refresh = [s = std::move(s), lookup = lookup_, logger = logger_,
                                      clock = clock_](std::optional<cachedLookup> previous) {
    return refreshSRV(s, lookup, logger, clock, std::move(previous));
  };
  auto dials = co_await cache_->get(std::move(lookupName), *clock_, std::move(refresh));
  if (!dials) co_return Fail(dials.error());
  co_return allNew(*dials);
}

orvak::Error SRVUpstreams::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the source name
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 1) return d.ArgErr();
  if (!args.empty()) Name = args[0];
  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    orvak::Error err;
    if (sub == "name") {
      err = onceInto(d, Name, "srv name has already been specified");
    } else if (sub == "proto") {
      err = onceInto(d, Proto, "srv proto has already been specified");
    } else if (sub == "service") {
      err = onceInto(d, Service, "srv service has already been specified");
    } else if (sub == "refresh") {
      err = durationInto(d, Refresh, "");
    } else if (sub == "resolvers") {
      err = resolversInto(d, Resolver);
    } else if (sub == "dial_timeout") {
      err = durationInto(d, DialTimeout, "timeout");
    } else if (sub == "grace_period") {
      err = durationInto(d, GracePeriod, "grace period");
    } else if (sub == "dial_fallback_delay") {
      err = durationInto(d, FallbackDelay, "delay");
    } else {
      return d.Errf("unrecognized srv option '{}'", sub);
    }
    if (err) return err;
  }
  return {};
}

const json::Record<AUpstreams>& AUpstreams::JsonFields() {
  static const json::Record<AUpstreams> r{
      json::Field("name", &AUpstreams::Name, json::kOmitEmpty),
      json::Field("port", &AUpstreams::Port, json::kOmitEmpty),
      json::Field("refresh", &AUpstreams::Refresh, json::kOmitEmpty),
      json::Field("resolver", &AUpstreams::Resolver, json::kOmitEmpty),
      json::Field("dial_timeout", &AUpstreams::DialTimeout, json::kOmitEmpty),
      json::Field("dial_fallback_delay", &AUpstreams::FallbackDelay, json::kOmitEmpty),
      json::Field("versions", &AUpstreams::Versions, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo AUpstreams::OrvakModule() const {
  return {"http.reverse_proxy.upstreams.a", [] { return std::make_unique<AUpstreams>(); }};
}

orvak::Error AUpstreams::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (Refresh.Nanoseconds() == 0) Refresh = Duration(kDefaultRefresh);
  if (Port.empty()) Port = "80";
  if (!cache_) cache_ = &addressCache();
  return provisionLookup(Resolver, DialTimeout);
}

std::string AUpstreams::String() const { return joinHostPort(Name, Port); }

Task<Result<UpstreamPool>> AUpstreams::GetUpstreams(const http::Request& r) {
  std::shared_ptr<Replacer> repl = replacerOf(r);
  // A family is resolved unless only the other one is asked for.
  const bool neither = !Versions || (!Versions->IPv4 && !Versions->IPv6);
  const bool v4 = neither || Versions->IPv4.value_or(false);
  const bool v6 = neither || Versions->IPv6.value_or(false);
  const std::string network = v4 && !v6 ? "ip4" : v6 && !v4 ? "ip6" : "ip";
  aRefresh a{repl->ReplaceAll(Name, ""), repl->ReplaceAll(Port, ""), network, Refresh.ToChrono()};
  std::string key = repl->ReplaceAll(String() + network, "");
  lookupCache::refreshFunc refresh = [a = std::move(a), lookup = lookup_, logger = logger_,
                                      clock = clock_](std::optional<cachedLookup> previous) {
    return refreshA(a, lookup, logger, clock, std::move(previous));
  };
  auto dials = co_await cache_->get(std::move(key), *clock_, std::move(refresh));
  if (!dials) co_return Fail(dials.error());
  co_return allNew(*dials);
}

orvak::Error AUpstreams::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the source name
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 2) return d.ArgErr();
  if (!args.empty()) Name = args[0];
  if (args.size() > 1) Port = args[1];
  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    orvak::Error err;
    if (sub == "name") {
      err = onceInto(d, Name, "a name has already been specified");
    } else if (sub == "port") {
      err = onceInto(d, Port, "a port has already been specified");
    } else if (sub == "refresh") {
      err = durationInto(d, Refresh, "");
    } else if (sub == "versions") {
      const std::vector<std::string> versions = d.RemainingArgs();
      if (versions.empty()) return d.Err("must specify at least one version");
      if (!Versions) Versions = std::make_shared<IPVersions>();
      for (const std::string& v : versions) {
        if (v == "ipv4") {
          Versions->IPv4 = true;
        } else if (v == "ipv6") {
          Versions->IPv6 = true;
        } else {
          return d.Errf("unsupported version: '{}'", v);
        }
      }
    } else if (sub == "resolvers") {
      err = resolversInto(d, Resolver);
    } else if (sub == "dial_timeout") {
      err = durationInto(d, DialTimeout, "timeout");
    } else if (sub == "dial_fallback_delay") {
      err = durationInto(d, FallbackDelay, "delay");
    } else {
      return d.Errf("unrecognized a option '{}'", sub);
    }
    if (err) return err;
  }
  return {};
}

const json::Record<MultiUpstreams>& MultiUpstreams::JsonFields() {
  static const json::Record<MultiUpstreams> r{
      json::Field("sources", &MultiUpstreams::SourcesRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.upstreams inline_key=source"),
  };
  return r;
}

ModuleInfo MultiUpstreams::OrvakModule() const {
  return {"http.reverse_proxy.upstreams.multi", [] { return std::make_unique<MultiUpstreams>(); }};
}

orvak::Error MultiUpstreams::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (SourcesRaw.empty()) return {};
  auto loaded = ctx.LoadModuleAs<UpstreamSource>(*this, &MultiUpstreams::SourcesRaw);
  if (!loaded) return Wrapf(loaded.error(), "loading upstream source modules: {}", loaded.error());
  sources_ = std::move(*loaded);
  return {};
}

Task<Result<UpstreamPool>> MultiUpstreams::GetUpstreams(const http::Request& r) {
  UpstreamPool out;
  for (size_t i = 0; i < sources_.size(); ++i) {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      co_return Fail(orvak::Error::New("context canceled", &kCanceled));
    }
    auto ups = co_await sources_[i]->GetUpstreams(r);
    const int64_t idx = static_cast<int64_t>(i);
    if (!ups) {
      logger_.Error("upstream source returned error", {Int("source_idx", idx), ErrorField(ups.error())});
      continue;
    }
    if (ups->empty()) {
      logger_.Warn("upstream source returned 0 upstreams", {Int("source_idx", idx)});
      continue;
    }
    out.insert(out.end(), ups->begin(), ups->end());
  }
  co_return out;
}

orvak::Error MultiUpstreams::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the source name
  if (d.NextArg()) return d.ArgErr();
  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string id = "http.reverse_proxy.upstreams." + d.Val();
    auto mod = hc::UnmarshalModuleValue(d, id);
    if (!mod) return mod.error();
    if (!dynamic_cast<UpstreamSource*>(mod->get())) {
      return d.Errf("module {} ({}) is not an UpstreamSource", id, hc::ModuleTypeName(**mod));
    }
    SourcesRaw.push_back(hc::ModuleObject(**mod, "source", nullptr));
  }
  return {};
}

Task<std::optional<UpstreamPool>> Handler::dynamicUpstreams(const http::Request& out) {
  auto ups = co_await DynamicUpstreams->GetUpstreams(out);
  if (!ups) {
    logger.Error("failed getting dynamic upstreams; falling back to static upstreams", {ErrorField(ups.error())});
    co_return std::nullopt;
  }
  for (const auto& u : *ups) provisionUpstream(*u, true);
  logger.Debug("provisioned dynamic upstreams", {Int("count", static_cast<int64_t>(ups->size()))});
  co_return std::move(*ups);
}

void Handler::provisionUpstream(Upstream& upstream, bool dynamic) const {
  if (dynamic) {
    upstream.fillDynamicHost();
  } else {
    upstream.fillHost();
  }
  upstream.cb = CB;
  if (HealthChecks && HealthChecks->Passive) usePassiveHealthChecks(upstream);
}

void registerUpstreamSources() {
  RegisterModule<SRVUpstreams>();
  RegisterModule<AUpstreams>();
  RegisterModule<MultiUpstreams>();
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
