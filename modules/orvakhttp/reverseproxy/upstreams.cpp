#include "modules/orvakhttp/reverseproxy/upstreams.h"

#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using orvakconfig::orvakfile::Dispenser;

namespace {

Result<std::vector<std::shared_ptr<Upstream>>> notAvailable(std::string_view source) {
  return Fail(Errorf("{} upstream lookups are not available yet", source));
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

Result<std::vector<std::shared_ptr<Upstream>>> SRVUpstreams::GetUpstreams(const http::Request&) {
  return notAvailable("SRV");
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

Result<std::vector<std::shared_ptr<Upstream>>> AUpstreams::GetUpstreams(const http::Request&) {
  return notAvailable("A/AAAA");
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

Result<std::vector<std::shared_ptr<Upstream>>> MultiUpstreams::GetUpstreams(const http::Request&) {
  return notAvailable("multi-source");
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

void registerUpstreamSources() {
  RegisterModule<SRVUpstreams>();
  RegisterModule<AUpstreams>();
  RegisterModule<MultiUpstreams>();
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
