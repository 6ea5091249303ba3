// The Orvakfile side of the reverse proxy: the reverse_proxy directive and
// its block, and the http transport's block.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/listen.h"
#include "core/logging.h"
#include "modules/orvakhttp/ip_sources.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/reverseproxy/addresses.h"
#include "modules/orvakhttp/reverseproxy/copyresponse.h"
#include "modules/orvakhttp/reverseproxy/orvakfile.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "modules/orvakhttp/reverseproxy/upstreams.h"
#include "modules/orvakhttp/subroute.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"
#include "platform/base/strings.h"
#include "platform/json/writer.h"
#include "platform/net/addr.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace hc = ::orvak::orvakconfig::httporvakfile;
using orvakconfig::orvakfile::Dispenser;

namespace {

// Moves onto the one value of the subdirective `d` stands on.
orvak::Error oneValue(Dispenser& d, std::string& out) {
  if (!d.NextArg()) return d.ArgErr();
  out = d.Val();
  return {};
}

Result<Duration> durationValue(std::string_view text) {
  Result<std::chrono::nanoseconds> ns = ParseDuration(text);
  if (!ns) return Fail(ns.error());
  return Duration(*ns);
}

// A duration, or an integer taken as nanoseconds (so -1 stays -1).
Result<Duration> durationOrNanos(std::string_view text) {
  if (Result<int64_t> n = hc::ParseDecimalInt(text, 64)) return Duration(*n);
  return durationValue(text);
}

// "5xx" is the class 5; anything else must read as an integer.
Result<int64_t> statusValue(std::string text) {
  if (text.size() == 3 && text.substr(1) == "xx") text.resize(1);
  return hc::ParseDecimalInt(text, 64);
}

// "unlimited" or a byte size.
Result<int64_t> bufferSize(std::string_view text) {
  if (text == "unlimited") return int64_t{-1};
  return hc::ParseByteSize(text);
}

std::string goList(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, " ")) + "]"; }

// header_up lines that restate what the proxy does anyway.
void warnUnnecessaryHeaderUp(const std::string& field, const std::string& value) {
  struct rule {
    std::string_view field;
    std::vector<std::string_view> values;
    std::string_view name;
  };
  static const std::vector<rule> kRules = {
      {"host", {"{hostport}", "{http.request.hostport}"}, "Host"},
      {"x-forwarded-for",
       {"{remote}", "{http.request.remote}", "{remote_host}", "{http.request.remote.host}"},
       "X-Forwarded-For"},
      {"x-forwarded-proto", {"{scheme}", "{http.request.scheme}"}, "X-Forwarded-Proto"},
      {"x-forwarded-host",
       {"{host}", "{http.request.host}", "{hostport}", "{http.request.hostport}"},
       "X-Forwarded-Host"},
  };
  for (const rule& r : kRules) {
    if (!EqualFoldASCII(field, r.field)) continue;
    if (std::find(r.values.begin(), r.values.end(), value) == r.values.end()) return;
    Log().Named("orvakfile").Warn(fmt::format(
        "Unnecessary header_up {}: the reverse proxy's default behavior is to pass headers to the upstream", r.name));
    return;
  }
}

// Whether the transport is an HTTP transport with nothing set.
bool isEmptyHTTPTransport(const Module& m) {
  if (!dynamic_cast<const HTTPTransport*>(&m)) return false;
  Result<std::string> enc = hc::MarshalModule(m);
  return enc && *enc == "{}";
}

// The one value of the subdirective as a duration or an integer; `format`
// words the error from the value and the parser's message.
orvak::Error durationArg(Dispenser& d, Duration& out, Result<Duration> (*parse)(std::string_view),
                         std::string_view format) {
  std::string text;
  if (orvak::Error err = oneValue(d, text)) return err;
  Result<Duration> v = parse(text);
  if (!v) return d.Err(fmt::format(fmt::runtime(format), text, v.error().message()));
  out = *v;
  return {};
}

orvak::Error intArg(Dispenser& d, int64_t& out, std::string_view format) {
  std::string text;
  if (orvak::Error err = oneValue(d, text)) return err;
  Result<int64_t> v = hc::ParseDecimalInt(text, 64);
  if (!v) return d.Err(fmt::format(fmt::runtime(format), text, v.error().message()));
  out = *v;
  return {};
}

}  // namespace

orvak::Error Handler::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the directive name
  responseMatchers.clear();

  std::string commonScheme;
  std::shared_ptr<Module> transport;

  auto appendUpstream = [&](const std::string& address) -> orvak::Error {
    auto fail = [&](const orvak::Error& inner) {
      return Wrapf(inner, "parsing upstream '{}': {}", address, inner);
    };
    Result<parsedAddr> pa = parseUpstreamDialAddress(address);
    if (!pa) return fail(d.WrapErr(pa.error()));
    const std::string& scheme = pa->scheme;
    if (scheme == "ws") return fail(d.Err("the scheme ws:// is only supported in browsers; use http:// instead"));
    if (scheme == "wss") return fail(d.Err("the scheme wss:// is only supported in browsers; use https:// instead"));
    if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "h2c") {
      return fail(d.Errf("unsupported URL scheme {}://", scheme));
    }
    if (!commonScheme.empty() && commonScheme != scheme) {
      return fail(d.Errf(
          "for now, all proxy upstreams must use the same scheme (transport protocol); expecting '{}://' but got "
          "'{}://'",
          commonScheme, scheme));
    }
    commonScheme = scheme;
    const std::string dial = pa->dialAddr();
    auto add = [this](std::string dialAddr) {
      auto up = std::make_shared<Upstream>();
      up->Dial = std::move(dialAddr);
      Upstreams.push_back(std::move(up));
    };
    if (pa->replaceablePort()) {
      add(dial);
      return {};
    }
    Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(dial, "tcp", 0);
    if (!na) return fail(d.WrapErr(na.error()));
    if (na->Network.starts_with("unix") || pa->port.find('-') == std::string::npos) {
      add(dial);
      return {};
    }
    for (unsigned port = na->StartPort; port <= na->EndPort; ++port) {
      add(JoinNetworkAddress("", na->Host, std::to_string(port)));
      if (port == na->EndPort) break;  // no wrap at the top of the range
    }
    return {};
  };

  for (const std::string& address : d.RemainingArgs()) {
    if (orvak::Error err = appendUpstream(address)) return err;
  }

  auto lb = [this]() -> reverseproxy::LoadBalancing& {
    if (!LoadBalancing) LoadBalancing = std::make_shared<reverseproxy::LoadBalancing>();
    return *LoadBalancing;
  };
  auto active = [this]() -> ActiveHealthChecks& {
    if (!HealthChecks) HealthChecks = std::make_shared<reverseproxy::HealthChecks>();
    if (!HealthChecks->Active) HealthChecks->Active = std::make_shared<ActiveHealthChecks>();
    return *HealthChecks->Active;
  };
  auto passive = [this]() -> PassiveHealthChecks& {
    if (!HealthChecks) HealthChecks = std::make_shared<reverseproxy::HealthChecks>();
    if (!HealthChecks->Passive) HealthChecks->Passive = std::make_shared<PassiveHealthChecks>();
    return *HealthChecks->Passive;
  };
  auto headers = [this]() -> headers::Handler& {
    if (!Headers) Headers = std::make_shared<headers::Handler>();
    return *Headers;
  };
  auto rewriteConfig = [this]() -> rewrite::Rewrite& {
    if (!Rewrite) Rewrite = std::make_shared<rewrite::Rewrite>();
    return *Rewrite;
  };
  // A duration setting; `msg` is the failure's format with the value and
  // the error.
  auto durationInto = [&d](Duration& out, bool orNanos, std::string_view format) {
    return durationArg(d, out, orNanos ? durationOrNanos : durationValue, format);
  };
  auto intInto = [&d](int64_t& out, std::string_view format) { return intArg(d, out, format); };
  auto bufferInto = [&d](int64_t& out) -> orvak::Error {
    std::string text;
    if (orvak::Error err = oneValue(d, text)) return err;
    if (d.NextArg()) return d.ArgErr();
    Result<int64_t> v = bufferSize(text);
    if (!v) return d.Errf("invalid byte size '{}': {}", text, v.error());
    out = *v;
    return {};
  };
  auto headerOp = [&](bool up) -> orvak::Error {
    const std::vector<std::string> args = d.RemainingArgs();
    if (args.empty() || args.size() > 3) return d.ArgErr();
    const std::string& field = args[0];
    const std::string value = args.size() > 1 ? args[1] : std::string();
    std::optional<std::string> replacement;
    if (args.size() == 3) replacement = args[2];
    headers::Handler& hh = headers();
    headers::HeaderOps* ops = nullptr;
    if (up) {
      if (args.size() == 2) warnUnnecessaryHeaderUp(field, value);
      if (!hh.Request) hh.Request = std::make_shared<headers::HeaderOps>();
      ops = hh.Request.get();
    } else {
      if (!hh.Response) hh.Response = std::make_shared<headers::RespHeaderOps>();
      ops = hh.Response.get();
    }
    if (orvak::Error err = headers::OrvakfileHeaderOp(*ops, field, value, replacement)) return d.Err(err.message());
    return {};
  };

  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub.starts_with('@')) {
      Dispenser seg = d.NewFromNextSegment();
      if (orvak::Error err = ParseNamedResponseMatcher(seg, responseMatchers)) return err;
      continue;
    }

    orvak::Error err;
    if (sub == "to") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      for (const std::string& address : args) {
        if ((err = appendUpstream(address))) return err;
      }
    } else if (sub == "dynamic") {
      if (!d.NextArg()) return d.ArgErr();
      if (!DynamicUpstreamsRaw.empty()) return d.Err("dynamic upstreams already specified");
      const std::string name = d.Val();
      const std::string id = "http.reverse_proxy.upstreams." + name;
      auto mod = hc::UnmarshalModuleValue(d, id);
      if (!mod) return mod.error();
      if (!dynamic_cast<UpstreamSource*>(mod->get())) {
        return d.Errf("module {} ({}) is not an UpstreamSource", id, hc::ModuleTypeName(**mod));
      }
      DynamicUpstreamsRaw = hc::ModuleObject(**mod, "source", nullptr);
    } else if (sub == "transport") {
      if (!d.NextArg()) return d.ArgErr();
      if (!TransportRaw.empty()) return d.Err("transport already specified");
      const std::string name = d.Val();
      const std::string id = "http.reverse_proxy.transport." + name;
      auto mod = hc::UnmarshalModuleValue(d, id);
      if (!mod) return mod.error();
      if (!dynamic_cast<RoundTripper*>(mod->get())) {
        return d.Errf("module {} ({}) is not a RoundTripper (an HTTP transport)", id, hc::ModuleTypeName(**mod));
      }
      transport = std::move(*mod);
    } else if (sub == "lb_policy") {
      if (!d.NextArg()) return d.ArgErr();
      if (LoadBalancing && !LoadBalancing->SelectionPolicyRaw.empty()) {
        return d.Err("load balancing selection policy already specified");
      }
      const std::string name = d.Val();
      const std::string id = "http.reverse_proxy.selection_policies." + name;
      auto mod = hc::UnmarshalModuleValue(d, id);
      if (!mod) return mod.error();
      if (!dynamic_cast<Selector*>(mod->get())) {
        return d.Errf("module {} ({}) is not a reverseproxy.Selector", id, hc::ModuleTypeName(**mod));
      }
      lb().SelectionPolicyRaw = hc::ModuleObject(**mod, "policy", nullptr);
    } else if (sub == "lb_retries") {
      err = intInto(lb().Retries, "bad lb_retries number '{}': {}");
    } else if (sub == "lb_try_duration") {
      err = durationInto(lb().TryDuration, false, "bad duration value {}: {}");
    } else if (sub == "lb_try_interval") {
      err = durationInto(lb().TryInterval, false, "bad interval value '{}': {}");
    } else if (sub == "lb_retry_match") {
      Result<json::ModuleMap> set = ParseOrvakfileNestedMatcherSet(d);
      if (!set) return d.Errf("failed to parse lb_retry_match: {}", set.error());
      lb().RetryMatchRaw.push_back(std::move(*set));
    } else if (sub == "health_uri") {
      err = oneValue(d, active().URI);
    } else if (sub == "health_path") {
      if ((err = oneValue(d, active().Path))) return err;
      Log().Named("config.adapter.orvakfile")
          .Warn("the 'health_path' subdirective is deprecated, please use 'health_uri' instead!");
    } else if (sub == "health_upstream") {
      std::string text;
      if ((err = oneValue(d, text))) return err;
      Result<net::HostPort> hp = net::SplitHostPort(text);
      if (!hp) return d.Errf("health_upstream is malformed '{}': {}", text, hp.error());
      if (Result<int64_t> port = hc::ParseDecimalInt(hp->port, 64); !port) {
        return d.Errf("bad port number '{}': {}", hp->port, port.error());
      }
      active().Upstream = text;
    } else if (sub == "health_port") {
      std::string text;
      if ((err = oneValue(d, text))) return err;
      if (!active().Upstream.empty()) return d.Err("the 'health_port' subdirective is ignored if 'health_upstream' is used!");
      Result<int64_t> port = hc::ParseDecimalInt(text, 64);
      if (!port) return d.Errf("bad port number '{}': {}", text, port.error());
      active().Port = *port;
    } else if (sub == "health_headers") {
      std::map<std::string, std::vector<std::string>> hdrs;
      for (const int64_t inner = d.Nesting(); d.NextBlock(inner);) {
        const std::string field = d.Val();
        std::vector<std::string> values = d.RemainingArgs();
        if (values.empty()) values.emplace_back();
        auto& dst = hdrs[field];
        dst.insert(dst.end(), values.begin(), values.end());
      }
      active().Headers = std::move(hdrs);
    } else if (sub == "health_method") {
      err = oneValue(d, active().Method);
    } else if (sub == "health_request_body") {
      err = oneValue(d, active().Body);
    } else if (sub == "health_interval") {
      err = durationInto(active().Interval, false, "bad interval value {}: {}");
    } else if (sub == "health_timeout") {
      err = durationInto(active().Timeout, false, "bad timeout value {}: {}");
    } else if (sub == "health_passes") {
      err = intInto(active().Passes, "invalid passes count '{}': {}");
    } else if (sub == "health_fails") {
      err = intInto(active().Fails, "invalid fails count '{}': {}");
    } else if (sub == "health_status") {
      std::string text;
      if ((err = oneValue(d, text))) return err;
      Result<int64_t> v = statusValue(text);
      if (!v) return d.Errf("bad status value '{}': {}", text, v.error());
      active().ExpectStatus = *v;
    } else if (sub == "health_body") {
      err = oneValue(d, active().ExpectBody);
    } else if (sub == "health_follow_redirects") {
      if (d.NextArg()) return d.ArgErr();
      active().FollowRedirects = true;
    } else if (sub == "fail_duration") {
      err = durationInto(passive().FailDuration, false, "bad duration value '{}': {}");
    } else if (sub == "max_fails") {
      err = intInto(passive().MaxFails, "invalid maximum fail count '{}': {}");
    } else if (sub == "unhealthy_request_count") {
      err = intInto(passive().UnhealthyRequestCount, "invalid maximum connection count '{}': {}");
    } else if (sub == "unhealthy_status") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      for (const std::string& text : args) {
        Result<int64_t> v = statusValue(text);
        if (!v) return d.Errf("bad status value '{}': {}", text, v.error());
        passive().UnhealthyStatus.push_back(*v);
      }
    } else if (sub == "unhealthy_latency") {
      err = durationInto(passive().UnhealthyLatency, false, "bad duration value '{}': {}");
    } else if (sub == "flush_interval") {
      err = durationInto(FlushInterval, true, "bad duration value '{}': {}");
    } else if (sub == "stream_timeout") {
      err = durationInto(StreamTimeout, true, "bad duration value '{}': {}");
    } else if (sub == "stream_close_delay") {
      err = durationInto(StreamCloseDelay, true, "bad duration value '{}': {}");
    } else if (sub == "request_buffers") {
      err = bufferInto(RequestBuffers);
    } else if (sub == "response_buffers") {
      err = bufferInto(ResponseBuffers);
    } else if (sub == "trusted_proxies") {
      for (const std::string& range : d.RemainingArgs()) {
        if (range == "private_ranges") {
          TrustedProxies.insert(TrustedProxies.end(), PrivateRangesCIDR().begin(), PrivateRangesCIDR().end());
        } else {
          TrustedProxies.push_back(range);
        }
      }
    } else if (sub == "header_up") {
      err = headerOp(true);
    } else if (sub == "header_down") {
      err = headerOp(false);
    } else if (sub == "method" || sub == "rewrite") {
      std::string text;
      if ((err = oneValue(d, text))) return err;
      if (d.NextArg()) return d.ArgErr();
      (sub == "method" ? rewriteConfig().Method : rewriteConfig().URI) = text;
    } else if (sub == "replace_status") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.empty() || args.size() > 2) {
        return d.Err("must have one or two arguments: an optional response matcher, and a status code");
      }
      ResponseHandler rh;
      if (args.size() == 2) {
        if (!args[0].starts_with('@')) return d.Err("must use a named response matcher, starting with '@'");
        auto it = responseMatchers.find(args[0]);
        if (it == responseMatchers.end()) {
          return d.Errf("no named response matcher defined with name '{}'", args[0].substr(1));
        }
        rh.match = it->second;
      }
      rh.status_code = WeakString(args.back());
      if (d.NextBlock(d.Nesting())) {
        return d.Err("cannot define routes for 'replace_status', use 'handle_response' instead.");
      }
      HandleResponse.push_back(std::move(rh));
    } else if (sub == "handle_response") {
      handleResponseSegments.push_back(d.NewFromNextSegment());
    } else if (sub == "verbose_logs") {
      if (VerboseLogs) return d.Err("verbose_logs already specified");
      VerboseLogs = true;
    } else {
      return d.Errf("unrecognized subdirective {}", sub);
    }
    if (err) return err;
  }

  // The upstreams' scheme decides the transport's protocol.
  if ((commonScheme == "https" || commonScheme == "h2c") && !transport) transport = std::make_shared<HTTPTransport>();
  if (!transport) return {};
  if (auto* tt = dynamic_cast<TLSTransport*>(transport.get())) {
    if (commonScheme == "https" && !tt->TLSEnabled()) {
      if (orvak::Error err = tt->EnableTLS(TLSConfig{})) return err;
    }
    if (commonScheme == "http" && tt->TLSEnabled()) {
      return d.Err("upstream address scheme is HTTP but transport is configured for HTTP+TLS (HTTPS)");
    }
    if (auto* h2c = dynamic_cast<H2CTransport*>(transport.get()); h2c && commonScheme == "h2c") {
      if (orvak::Error err = h2c->EnableH2C()) return err;
    }
  } else if (commonScheme == "https") {
    return d.Errf("upstreams are configured for HTTPS but transport module does not support TLS: {}",
                  hc::ModuleTypeName(*transport));
  }
  if (isEmptyHTTPTransport(*transport)) return {};
  TransportRaw = hc::ModuleObject(*transport, "protocol", nullptr);
  return {};
}

orvak::Error Handler::FinalizeUnmarshalOrvakfile(const hc::Helper& h) {
  for (Dispenser& seg : handleResponseSegments) {
    seg.Next();  // handle_response
    const std::vector<std::string> args = seg.RemainingArgs();
    if (args.size() == 2) {
      return seg.Err(
          "configuring 'handle_response' for status code replacement is no longer supported. Use "
          "'replace_status' instead.");
    }
    if (args.size() > 2) return seg.Errf("too many arguments for 'handle_response': {}", goList(args));
    ResponseHandler rh;
    if (args.size() == 1) {
      if (!args[0].starts_with('@')) return seg.Err("must use a named response matcher, starting with '@'");
      auto it = responseMatchers.find(args[0]);
      if (it == responseMatchers.end()) {
        return seg.Errf("no named response matcher defined with name '{}'", args[0].substr(1));
      }
      rh.match = it->second;
    }
    Result<std::shared_ptr<Subroute>> sr = hc::ParseSegmentAsSubroute(h.WithDispenser(seg.NewFromNextSegment()));
    if (!sr) return sr.error();
    rh.routes = (*sr)->routes;
    HandleResponse.push_back(std::move(rh));
  }
  // Entries with a matcher are tried first; each group keeps its order.
  std::stable_partition(HandleResponse.begin(), HandleResponse.end(),
                        [](const ResponseHandler& rh) { return rh.match.has_value(); });
  responseMatchers.clear();
  handleResponseSegments.clear();
  return {};
}

Result<std::shared_ptr<Module>> parseOrvakfile(hc::Helper h) {
  auto rp = std::make_shared<Handler>();
  if (orvak::Error err = rp->UnmarshalOrvakfile(h.D())) return Fail(err);
  if (orvak::Error err = rp->FinalizeUnmarshalOrvakfile(h)) return Fail(err);
  return std::shared_ptr<Module>(std::move(rp));
}

void registerOrvakfile() {
  hc::RegisterHandlerDirective("reverse_proxy", parseOrvakfile);
  hc::RegisterHandlerModule<CopyResponseHandler>("copy_response");
  hc::RegisterHandlerModule<CopyResponseHeadersHandler>("copy_response_headers");
  hc::RegisterDirective("forward_auth", parseForwardAuthOrvakfile);
}

// ---- the http transport's block

orvak::Error HTTPTransport::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the module name
  auto tls = [this]() -> TLSConfig& {
    if (!TLS) TLS = std::make_shared<TLSConfig>();
    return *TLS;
  };
  auto keepAlive = [this]() -> reverseproxy::KeepAlive& {
    if (!KeepAlive) KeepAlive = std::make_shared<reverseproxy::KeepAlive>();
    return *KeepAlive;
  };
  auto durationInto = [&d](Duration& out, std::string_view format) {
    return durationArg(d, out, durationValue, format);
  };
  auto intInto = [&d](int64_t& out, std::string_view format) { return intArg(d, out, format); };
  auto sizeInto = [&d](int64_t& out, auto format) -> orvak::Error {
    std::string text;
    if (orvak::Error err = oneValue(d, text)) return err;
    Result<int64_t> v = hc::ParseByteSize(text);
    if (!v) return d.Err(fmt::format(fmt::runtime(format), text, v.error().message()));
    out = *v;
    return {};
  };
  auto listInto = [&d](std::vector<std::string>& out) -> orvak::Error {
    std::vector<std::string> args = d.RemainingArgs();
    if (args.empty()) return d.ArgErr();
    out = std::move(args);
    return {};
  };

  for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    orvak::Error err;
    if (sub == "read_buffer") {
      err = sizeInto(ReadBufferSize, "invalid read buffer size '{}': {}");
    } else if (sub == "write_buffer") {
      err = sizeInto(WriteBufferSize, "invalid write buffer size '{}': {}");
    } else if (sub == "max_response_header") {
      err = sizeInto(MaxResponseHeaderSize, "invalid max response header size '{}': {}");
    } else if (sub == "proxy_protocol") {
      std::string text;
      if ((err = oneValue(d, text))) return err;
      if (text != "v1" && text != "v2") return d.Errf("invalid proxy protocol version '{}'", text);
      ProxyProtocol = text;
    } else if (sub == "dial_timeout") {
      err = durationInto(DialTimeout, "bad timeout value '{}': {}");
    } else if (sub == "dial_fallback_delay") {
      err = durationInto(DialFallbackDelay, "bad fallback delay value '{}': {}");
    } else if (sub == "response_header_timeout") {
      err = durationInto(ResponseHeaderTimeout, "bad timeout value '{}': {}");
    } else if (sub == "expect_continue_timeout") {
      err = durationInto(ExpectContinueTimeout, "bad timeout value '{}': {}");
    } else if (sub == "read_timeout") {
      err = durationInto(ReadTimeout, "invalid read timeout duration '{}': {}");
    } else if (sub == "write_timeout") {
      err = durationInto(WriteTimeout, "invalid write timeout duration '{}': {}");
    } else if (sub == "resolvers") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.Err("must specify at least one resolver address");
      if (!Resolver) Resolver = std::make_shared<UpstreamResolver>();
      Resolver->Addresses = std::move(args);
    } else if (sub == "versions") {
      err = listInto(Versions);
    } else if (sub == "compression") {
      if (d.NextArg() && d.Val() == "off") Compression = false;
    } else if (sub == "max_conns_per_host") {
      err = intInto(MaxConnsPerHost, "bad integer value '{}': {}");
    } else if (sub == "local_address") {
      err = oneValue(d, LocalAddress);
    } else if (sub == "network_proxy") {
      if (!d.NextArg()) return d.ArgErr();
      const std::string name = d.Val();
      auto mod = hc::UnmarshalModuleValue(d, "orvak.network_proxy." + name);
      if (!mod) return mod.error();
      NetworkProxyRaw = hc::ModuleObject(**mod, "from", nullptr);
    } else if (sub == "forward_proxy_url") {
      Log().Warn("The 'forward_proxy_url' field is deprecated. Use 'network_proxy <url>' instead.");
      std::string url;
      if ((err = oneValue(d, url))) return err;
      NetworkProxyRaw = json::RawMessage{fmt::format(R"({{"from":"url","url":{}}})", json::Quote(url))};
    } else if (sub == "keepalive") {
      std::string text;
      if ((err = oneValue(d, text))) return err;
      if (text == "off") {
        keepAlive().Enabled = false;
      } else {
        Result<Duration> v = durationValue(text);
        if (!v) return d.Errf("bad duration value '{}': {}", text, v.error());
        keepAlive().IdleTimeout = *v;
      }
    } else if (sub == "keepalive_interval") {
      err = durationInto(keepAlive().ProbeInterval, "bad interval value '{}': {}");
    } else if (sub == "keepalive_idle_conns") {
      err = intInto(keepAlive().MaxIdleConns, "bad integer value '{}': {}");
    } else if (sub == "keepalive_idle_conns_per_host") {
      err = intInto(keepAlive().MaxIdleConnsPerHost, "bad integer value '{}': {}");
    } else if (sub == "tls") {
      tls();
    } else if (sub == "tls_client_auth") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.size() == 1) {
        tls().ClientCertificateAutomate = args[0];
      } else if (args.size() == 2) {
        tls().ClientCertificateFile = args[0];
        tls().ClientCertificateKeyFile = args[1];
      } else {
        return d.ArgErr();
      }
    } else if (sub == "tls_insecure_skip_verify") {
      if (d.NextArg()) return d.ArgErr();
      tls().InsecureSkipVerify = true;
    } else if (sub == "tls_curves") {
      err = listInto(tls().Curves);
    } else if (sub == "tls_timeout") {
      err = durationInto(tls().HandshakeTimeout, "bad timeout value '{}': {}");
    } else if (sub == "tls_server_name") {
      err = oneValue(d, tls().ServerName);
    } else if (sub == "tls_renegotiation") {
      std::string text;
      if (!d.NextArg()) return d.ArgErr();
      text = d.Val();
      if (text != "never" && text != "once" && text != "freely") return d.ArgErr();
      tls().Renegotiation = text;
    } else if (sub == "tls_except_ports") {
      err = listInto(tls().ExceptPorts);
    } else if (sub == "tls_trust_pool") {
      if (!d.NextArg()) return d.ArgErr();
      const std::string name = d.Val();
      const std::string id = "tls.ca_pool.source." + name;
      auto mod = hc::UnmarshalModuleValue(d, id);
      if (!mod) return mod.error();
      if (!tls().RootCAPEMFiles.empty()) return d.Err("cannot specify both 'tls_trust_pool' and 'tls_trusted_ca_certs'");
      if (!tls().CARaw.empty()) return d.Err("cannot specify \"tls_trust_pool\" twice in orvakfile");
      tls().CARaw = hc::ModuleObject(**mod, "provider", nullptr);
    } else if (sub == "tls_trusted_ca_certs") {
      Log().Warn("The 'tls_trusted_ca_certs' field is deprecated. Use the 'tls_trust_pool' field instead.");
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      if (!tls().CARaw.empty()) return d.Err("cannot specify both 'tls_trust_pool' and 'tls_trusted_ca_certs");
      tls().RootCAPEMFiles = std::move(args);
    } else {
      return d.Errf("unrecognized subdirective {}", sub);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
