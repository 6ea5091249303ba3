/*
 * Turns the configured timeout, CIDR ranges and fallback into the options of the platform's PROXY
 * protocol reader, and passes each accepted connection to that reader. Settings arrive from JSON
 * or from the config file's block, and Provision then parses the ranges and builds the policy
 * function. WrapConn needs those options, so it fails when Provision has not succeeded first.
 */
#include "modules/orvakhttp/proxyprotocol/module.h"

#include <algorithm>
#include <utility>

#include "platform/base/quote.h"
#include "platform/net/addr.h"

namespace orvak::modules::orvakhttp::proxyprotocol {

// The order here is also the order of the encoded members, and members at their empty value are
// left out.
const json::Record<ListenerWrapper>& ListenerWrapper::JsonFields() {
  static const json::Record<ListenerWrapper> r{
      json::Field("timeout", &ListenerWrapper::timeout, json::kOmitEmpty),
      json::Field("allow", &ListenerWrapper::allow, json::kOmitEmpty),
      json::Field("deny", &ListenerWrapper::deny, json::kOmitEmpty),
      json::Field("fallback_policy", &ListenerWrapper::fallback_policy, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo ListenerWrapper::OrvakModule() const {
  return {"orvak.listeners.proxy_protocol", [] { return std::make_unique<ListenerWrapper>(); }};
}

orvak::Error ListenerWrapper::Provision(Context&) {
  // Provision may run again on the same object; without clearing, the earlier ranges would stay in
  // force beside the new ones.
  allow_.clear();
  deny_.clear();
  for (const std::string& cidr : allow) {
    auto p = net::ParsePrefix(cidr);
    // A bad range returns before options_ is replaced, so options from an earlier successful run
    // remain.
    if (!p) return p.error();
    allow_.push_back(std::move(*p));
  }
  for (const std::string& cidr : deny) {
    auto p = net::ParsePrefix(cidr);
    if (!p) return p.error();
    deny_.push_back(std::move(*p));
  }

  auto options = std::make_shared<proxyproto::Options>();
  options->header_timeout = timeout.ToChrono();
  // Runs for every accepted connection, on its worker: it holds its own
  // copy of the ranges and reads nothing else.
  options->policy = [allow = allow_, deny = deny_, fallback = fallback_policy](
                        std::string_view network, std::string_view remote) -> Result<proxyproto::Policy> {
    // Local sockets have no address to check: whoever can reach them is
    // trusted as a proxy.
    if (network.starts_with("unix") || network.starts_with("fd")) return proxyproto::Policy::kUse;
    // An address without a port is an error even if its IP is in a listed range; it does not drop
    // to the fallback.
    auto hostport = net::SplitHostPort(remote);
    if (!hostport) return Fail(hostport.error());
    auto ip = net::ParseIP(hostport->host);
    if (!ip) return Fail(Errorf("invalid IP address {}", QuoteText(hostport->host)));
    // Sockets show IPv4 peers of dual-stack listeners as IPv4 already; do
    // the same for a mapped address from anywhere else.
    if (!ip->is4 && ip->Is4In6()) {
      net::IPAddr v4;
      v4.is4 = true;
      std::copy(ip->bytes.begin() + 12, ip->bytes.end(), v4.bytes.begin());
      ip = v4;
    }
    for (const net::IPPrefix& p : deny) {
      if (p.Contains(*ip)) return proxyproto::Policy::kReject;
    }
    for (const net::IPPrefix& p : allow) {
      if (p.Contains(*ip)) return proxyproto::Policy::kUse;
    }
    return fallback.ToReader();
  };
  options_ = std::move(options);
  return {};
}

Task<Result<std::unique_ptr<net::Conn>>> ListenerWrapper::WrapConn(std::unique_ptr<net::Conn> conn) {
  if (!options_) co_return Fail(Errorf("proxy_protocol listener wrapper used before provisioning"));
  co_return co_await proxyproto::Wrap(std::move(conn), options_);
}

orvak::Error ListenerWrapper::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the wrapper's name
  if (d.NextArg()) return d.ArgErr();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string option = d.Val();
    if (option == "timeout") {
      if (!d.NextArg()) return d.ArgErr();
      auto dur = ParseDuration(d.Val());
      if (!dur) return d.Errf("parsing proxy_protocol timeout duration: {}", dur.error());
      timeout = Duration(*dur);
      if (d.NextArg()) return d.ArgErr();
    } else if (option == "allow") {
      // Repeated lines add up, and the text is kept as written: a malformed range is reported by
      // Provision, not here.
      for (std::string& a : d.RemainingArgs()) allow.push_back(std::move(a));
    } else if (option == "deny") {
      for (std::string& a : d.RemainingArgs()) deny.push_back(std::move(a));
    } else if (option == "fallback_policy") {
      std::string name;
      if (!d.AllArgs({&name})) return d.ArgErr();
      if (orvak::Error err = fallback_policy.UnmarshalText(name)) return d.WrapErr(err);
    } else {
      // An unknown option gets the same error as a wrong argument count.
      return d.ArgErr();
    }
  }
  return {};
}

void Register() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterModule<ListenerWrapper>();
}

}  // namespace orvak::modules::orvakhttp::proxyprotocol
