/*
 * Forwards a request to one of several upstreams and carries the answer back to the client.
 * Provision turns the configuration into live objects, ServeHTTP prepares one outgoing request and
 * then runs attempts until one is done, and Cleanup gives back what Provision took. Each attempt
 * picks an upstream, applies the header operations to a fresh copy of the header, makes the round
 * trip and either finishes the response or reports an error for LoadBalancing::tryAgain to judge.
 * The outgoing request, the replacer and the last error are carried from one attempt to the next,
 * while hosts, connections and in-flight counts are shared between requests. ServeHTTP relies on
 * defaults that Provision fills in, so Provision has to succeed first.
 */
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "core/log_encoder.h"
#include "modules/orvakhttp/reverseproxy/admin.h"
#include "modules/orvakhttp/reverseproxy/selectionpolicies.h"
#include "modules/orvakhttp/reverseproxy/streaming.h"
#include "modules/orvakhttp/reverseproxy/upgrade.h"
#include "modules/orvakhttp/reverseproxy/upstreams.h"
#include "modules/orvakhttp/reverseproxy/orvakfile.h"
#include "modules/orvakhttp/vars.h"
#include "platform/async/runtime.h"
#include "platform/http/status.h"
#include "platform/base/strings.h"
#include "platform/http/body.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

// One static instance serves both sides: proxyLoopIteration wraps it in a 503, and tryAgain
// compares the wrapped error with it to recognise that no upstream was picked.
const orvak::Error& noUpstreamsAvailable() {
  static const orvak::Error e = orvak::Error::New("no upstreams available");
  return e;
}

// Calls f for every comma-separated, trimmed, non-empty token of the
// field's values.
template <class F>
void forEachToken(const http::Header& h, std::string_view name, F f) {
  // The tokens passed to f are views into the header's values, so f must copy what it keeps and
  // must not change the header while the loop runs.
  for (const http::HeaderField& field : h) {
    if (!http::EqualFold(field.name, name)) continue;
    std::string_view v = field.value;
    while (!v.empty()) {
      // For "a, ,b" this gives "a", then a blank token that is skipped, then "b", where the
      // missing comma ends the loop.
      const size_t comma = v.find(',');
      std::string_view tok = TrimBlanks(v.substr(0, comma));
      if (!tok.empty()) f(tok);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

// Folds repeated field lines into one: lines "a" and "b" give "a, b". An absent field gives an
// empty string, which callers read as not present.
std::string joined(const http::Header& h, std::string_view name) {
  std::string out;
  for (std::string_view v : h.Values(name)) {
    if (!out.empty()) out += ", ";
    out.append(v);
  }
  return out;
}

// Takes the last field line whole and does not split it at commas: lines "a" and "b, c" give "b,
// c". Absent and empty both come back as an empty string.
std::string lastValue(const http::Header& h, std::string_view name) {
  auto vs = h.Values(name);
  return vs.empty() ? std::string() : std::string(vs.back());
}

}  // namespace

// Used for requests and responses alike. prepareRequest compares an entry with "Te" exactly, so
// changing that spelling here would switch off its exception for trailers.
const std::vector<std::string_view>& hopByHopHeaders() {
  static const std::vector<std::string_view> names{
      "Alt-Svc", "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",      "Trailer",    "Transfer-Encoding", "Upgrade"};
  return names;
}

// Must run before the hop-by-hop fields are deleted: once Connection itself is gone, the fields it
// names can no longer be found and would be passed on.
void removeConnectionHeaders(http::Header& h) {
  if (!h.Has("Connection")) return;
  // Only the named fields present are collected ("keep-alive" mostly names
  // none), before any deletion moves the values the tokens point into.
  std::vector<std::string> named;
  forEachToken(h, "Connection", [&](std::string_view t) {
    if (h.Has(t)) named.emplace_back(t);
  });
  for (const std::string& n : named) h.Del(n);
}

// ---- random selection

const json::Record<RandomSelection>& RandomSelection::JsonFields() {
  static const json::Record<RandomSelection> r{};
  return r;
}

ModuleInfo RandomSelection::OrvakModule() const {
  return {"http.reverse_proxy.selection_policies.random", [] { return std::make_unique<RandomSelection>(); }};
}

std::shared_ptr<Upstream> RandomSelection::Select(const UpstreamPool& pool, const http::Request&,
                                                  http::ResponseWriter&) {
  return selectRandomHost(pool);
}


// ---- handler

const json::Record<LoadBalancing>& LoadBalancing::JsonFields() {
  static const json::Record<LoadBalancing> r{
      json::Field("selection_policy", &LoadBalancing::SelectionPolicyRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.selection_policies inline_key=policy"),
      json::Field("retries", &LoadBalancing::Retries, json::kOmitEmpty),
      json::Field("try_duration", &LoadBalancing::TryDuration, json::kOmitEmpty),
      json::Field("try_interval", &LoadBalancing::TryInterval, json::kOmitEmpty),
      json::Field("retry_match", &LoadBalancing::RetryMatchRaw, json::kOmitEmpty, "namespace=http.matchers"),
  };
  return r;
}

const json::Record<Handler>& Handler::JsonFields() {
  static const json::Record<Handler> r{
      json::Field("transport", &Handler::TransportRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.transport inline_key=protocol"),
      json::Field("circuit_breaker", &Handler::CBRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.circuit_breakers inline_key=type"),
      json::Field("load_balancing", &Handler::LoadBalancing, json::kOmitEmpty),
      json::Field("health_checks", &Handler::HealthChecks, json::kOmitEmpty),
      json::Field("upstreams", &Handler::Upstreams, json::kOmitEmpty),
      json::Field("dynamic_upstreams", &Handler::DynamicUpstreamsRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.upstreams inline_key=source"),
      json::Field("flush_interval", &Handler::FlushInterval, json::kOmitEmpty),
      json::Field("trusted_proxies", &Handler::TrustedProxies, json::kOmitEmpty),
      json::Field("headers", &Handler::Headers, json::kOmitEmpty),
      json::Field("request_buffers", &Handler::RequestBuffers, json::kOmitEmpty),
      json::Field("response_buffers", &Handler::ResponseBuffers, json::kOmitEmpty),
      json::Field("stream_timeout", &Handler::StreamTimeout, json::kOmitEmpty),
      json::Field("stream_close_delay", &Handler::StreamCloseDelay, json::kOmitEmpty),
      json::Field("rewrite", &Handler::Rewrite, json::kOmitEmpty),
      json::Field("handle_response", &Handler::HandleResponse, json::kOmitEmpty),
      json::Field("verbose_logs", &Handler::VerboseLogs, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Handler::OrvakModule() const {
  return {"http.handlers.reverse_proxy", [] { return std::make_unique<Handler>(); }};
}

// The order matters: the circuit breaker is loaded before the upstreams that receive it, and
// defaults are filled in only after the configured modules had their chance. An error returns at
// once and leaves the later steps undone.
orvak::Error Handler::Provision(Context& ctx) {
  ctx_ = ctx;
  logger = ctx.Logger(this);
  connections = std::make_shared<connectionRegistry>(logger);
  if (RequestBuffers == -1 || ResponseBuffers == -1) {
    logger.Warn(
        "UNLIMITED BUFFERING: buffering is enabled without any cap on buffer size, which can result in OOM "
        "crashes");
  }
  if (Rewrite) {
    if (orvak::Error err = Rewrite->Provision(ctx)) return Wrapf(err, "provisioning rewrite: {}", err);
  }
  if (!TransportRaw.empty()) {
    auto mod = ctx.LoadModule(*this, &Handler::TransportRaw);
    if (!mod) return Wrapf(mod.error(), "loading transport: {}", mod.error());
    // Transport only borrows the object; transportModule_ owns it. The two have to be set
    // together, or Transport would point at a destroyed module.
    Transport = dynamic_cast<RoundTripper*>(mod->get());
    if (!Transport) return orvak::Error::New("loading transport: module is not a reverse proxy transport");
    if (const auto* bt = dynamic_cast<const BufferedTransport*>(mod->get())) {
      const auto [requestBuffers, responseBuffers] = bt->DefaultBufferSizes();
      // Zero means not configured, so only then does the transport's own size apply. An explicit
      // size, -1 included, is kept.
      if (RequestBuffers == 0) RequestBuffers = requestBuffers;
      if (ResponseBuffers == 0) ResponseBuffers = responseBuffers;
    }
    transportModule_ = std::move(*mod);
  }
  if (LoadBalancing && !LoadBalancing->SelectionPolicyRaw.empty()) {
    auto mod = ctx.LoadModule(*LoadBalancing, &LoadBalancing::SelectionPolicyRaw);
    if (!mod) return Wrapf(mod.error(), "loading load balancing selection policy: {}", mod.error());
    // A borrowed pointer again, with selectorModule_ as the owner that keeps the policy alive.
    selectionPolicy_ = dynamic_cast<Selector*>(mod->get());
    if (!selectionPolicy_) {
      return orvak::Error::New("loading load balancing selection policy: module is not a selection policy");
    }
    selectorModule_ = std::move(*mod);
  }
  if (!CBRaw.empty()) {
    auto mod = ctx.LoadModule(*this, &Handler::CBRaw);
    if (!mod) return Wrapf(mod.error(), "loading circuit breaker: {}", mod.error());
    auto* cb = dynamic_cast<CircuitBreaker*>(mod->get());
    if (!cb) return orvak::Error::New("loading circuit breaker: module is not a circuit breaker");
    // The aliasing constructor makes CB point at the CircuitBreaker part while sharing ownership
    // of the whole module, so each upstream holding a copy keeps the module alive.
    CB = std::shared_ptr<CircuitBreaker>(std::shared_ptr<Module>(std::move(*mod)), cb);
  }
  if (!DynamicUpstreamsRaw.empty()) {
    auto mod = ctx.LoadModuleAs<UpstreamSource>(*this, &Handler::DynamicUpstreamsRaw);
    if (!mod) return Wrapf(mod.error(), "loading upstream source module: {}", mod.error());
    DynamicUpstreams = std::move(*mod);
  }
  for (const std::string& s : TrustedProxies) {
    // An entry without a slash must be a plain IP address and becomes a prefix made from it; one
    // with a slash is parsed as a CIDR range. Either kind fails provisioning when it does not
    // parse.
    if (s.find('/') == std::string::npos) {
      auto ip = net::ParseIP(s);
      if (!ip) return Errorf("invalid IP address: '{}': not an IP address", s);
      trustedProxies_.push_back(net::PrefixFrom(*ip));
    } else {
      auto p = net::ParsePrefix(s);
      if (!p) return Wrapf(p.error(), "parsing CIDR expression: '{}': {}", s, p.error());
      trustedProxies_.push_back(*p);
    }
  }
  if (Headers) {
    if (orvak::Error err = Headers->Provision(ctx)) {
      return Wrapf(err, "provisioning embedded headers handler: {}", err);
    }
  }
  // Reached only when no transport was configured. Cleanup tells the two cases apart by
  // TransportRaw being empty, so that field must stay as configured.
  if (!Transport) {
    auto t = std::make_shared<HTTPTransport>();
    if (orvak::Error err = t->Provision(ctx)) return Wrapf(err, "provisioning default transport: {}", err);
    Transport = t.get();
    transportModule_ = std::move(t);
  }
  // Done after the default transport is in place, so that loaded and default transports are asked
  // for their header operations in the same way.
  if (auto* t = dynamic_cast<RequestHeaderOpsTransport*>(transportModule_.get())) {
    transportHeaderOps = t->RequestHeaderOps();
    if (transportHeaderOps) {
      if (orvak::Error err = transportHeaderOps->Provision(ctx)) {
        return Wrapf(err, "provisioning transport header ops: {}", err);
      }
    }
  }
  // From here on LoadBalancing is non-null, which ServeHTTP, proxyLoopIteration and tryAgain's
  // callers depend on without checking.
  if (!LoadBalancing) LoadBalancing = std::make_shared<reverseproxy::LoadBalancing>();
  if (!selectionPolicy_) {
    auto s = std::make_shared<RandomSelection>();
    selectionPolicy_ = s.get();
    selectorModule_ = std::move(s);
  }
  using namespace std::chrono_literals;
  // Without a pause, an upstream that refuses at once would be tried in a tight loop for the whole
  // duration. With a duration of 1s and instant failures, attempts start at about 0, 250, 500, 750
  // and 1000ms. When only a retry count is set, the interval stays zero and retries follow
  // immediately.
  if (LoadBalancing->TryDuration.Nanoseconds() > 0 && LoadBalancing->TryInterval.Nanoseconds() == 0) {
    LoadBalancing->TryInterval = 250ms;
  }
  {
    auto loaded = ctx.LoadModule(*LoadBalancing, &LoadBalancing::RetryMatchRaw);
    if (!loaded) return loaded.error();
    MatcherSets sets;
    if (orvak::Error err = sets.FromInterface(*loaded)) return err;
    // An empty result leaves RetryMatch unset, because tryAgain falls back to its GET rule only
    // when there is no matcher at all.
    if (!sets.empty()) LoadBalancing->RetryMatch = std::move(sets);
  }
  for (auto& u : Upstreams) {
    // A null entry in the list becomes a default upstream, so the code that walks the pool later
    // can dereference each element.
    if (!u) u = std::make_shared<Upstream>();
    u->fillHost();
    u->cb = CB;
  }
  for (size_t i = 0; i < HandleResponse.size(); ++i) {
    if (orvak::Error err = HandleResponse[i].Provision(ctx)) {
      return Wrapf(err, "provisioning response handler {}: {}", i, err);
    }
  }
  // Comes last, when the configured upstreams have their hosts and circuit breakers.
  return provisionHealthChecks(ctx);
}

// The null checks let this run on a handler whose Provision stopped early. Only the error from
// closing the connections is returned; the remaining steps run whatever that error is.
orvak::Error Handler::Cleanup() {
  orvak::Error err;
  if (connections) err = connections->cleanupConnections(StreamCloseDelay.ToChrono());
  stopHealthChecks();
  for (auto& u : Upstreams) {
    // The counterpart of fillHost in Provision. The host is looked up by the upstream's text, so
    // that text must still be the one it was taken under.
    if (u && u->host) hosts().Delete(u->String());
  }
  // A default transport is ours to clean up; a loaded one the core's.
  if (transportModule_ && TransportRaw.empty()) {
    if (auto* c = dynamic_cast<CleanerUpper*>(transportModule_.get())) (void)c->Cleanup();
  }
  return err;
}

// Fields the proxy may add to the outgoing request (the forwarding ones,
// Via, Early-Data, upgrade), room for which is made at once.
constexpr size_t kAddedRequestFields = 6;

// Works on a copy and runs once, before the attempts, so what it adds is part of the header that
// ServeHTTP saves and restores. The rewrite comes first; hop-by-hop fields are then removed before
// the proxy adds its own, or its upgrade fields would be deleted too.
http::Request Handler::prepareRequest(const http::Request& r) const {
  http::Request out = r;
  out.header.Reserve(out.header.Len() + kAddedRequestFields);
  out.url.scheme.clear();
  out.url.host.clear();
  if (Rewrite) {
    std::shared_ptr<Replacer> repl = ReplacerOf(r);
    if (!repl) repl = NewReplacer();
    // A GET or HEAD made from another method sends no body.
    if (Rewrite->rewrite(out, *repl) && (Rewrite->Method == "GET" || Rewrite->Method == "HEAD")) {
      out.content_length = 0;
      out.body = http::NoBody();
    }
  }
  if (out.content_length == 0) out.body = http::NoBody();
  // The client's wish to close concerns its own connection, not the one to the upstream.
  out.close = false;
  // Early data may be a replay: the upstream is told, and may answer 425.
  if (r.tls && !r.tls->handshake_complete) out.header.Set("Early-Data", "1");

  // Read before the deletions below, which remove both Connection and Upgrade; setUpgradeHeaders
  // puts the upgrade back afterwards.
  const std::string upgrade = upgradeType(out.header);
  removeConnectionHeaders(out.header);
  for (std::string_view name : hopByHopHeaders()) {
    // Te is hop-by-hop, but the upstream needs to know that trailers are accepted. "gzip,
    // trailers" is therefore reduced to "trailers", and a value without that token is dropped.
    if (name == "Te" && http::HeaderValuesContainToken(out.header, "Te", "trailers")) {
      out.header.Set("Te", "trailers");
      continue;
    }
    out.header.Del(name);
  }
  if (!upgrade.empty()) setUpgradeHeaders(out.header, upgrade);
  // Checked once the upgrade fields are back in the header, since the test looks at the header as
  // it will be sent.
  if (isWebsocket(out.header)) SetVar(out.ctx, "reverse_proxy.tls_h1_only", true);
  addForwardedHeaders(out);
  // The client a PROXY header toward the upstream names.
  auto ppi = std::make_shared<ProxyProtocolInfo>();
  const ReplacerValue clientIP = GetVar(out.ctx, "client_ip");
  // The variable may hold an IP with a port or an IP alone. A port that is not a number, or does
  // not fit 16 bits, leaves port at 0; text that does not split into an IP and a port is parsed as
  // an address whole.
  if (const auto* ip = clientIP.Get<std::string>()) {
    if (auto hp = net::SplitHostPortView(*ip); hp && net::ParseIP(hp->host)) {
      uint16_t port = 0;
      std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
      ppi->Addr = net::ParseIP(hp->host);
      ppi->Port = port;
    } else {
      ppi->Addr = net::ParseIP(*ip);
    }
  }
  SetProxyProtocolInfo(out.ctx, std::move(ppi));
  // Add keeps the entries of earlier proxies. The version is the one the client used: HTTP/1.1
  // takes the constant, which is the text the general form would build, and HTTP/2 gives "2.0
  // Orvak".
  if (out.proto_major == 1 && out.proto_minor == 1) {
    out.header.Add("Via", "1.1 Orvak");
  } else {
    out.header.Add("Via", fmt::format("{}.{} Orvak", out.proto_major, out.proto_minor));
  }
  return out;
}

// Incoming X-Forwarded values count only when the peer is trusted, either through the
// "trusted_proxy" variable or because its address lies in one of trustedProxies_. Otherwise they
// are replaced by what this proxy sees itself, or dropped when it has no usable peer address.
void Handler::addForwardedHeaders(http::Request& out) const {
  const ReplacerValue tv = GetVar(out.ctx, "trusted_proxy");
  bool trusted = tv.Get<bool>() && *tv.Get<bool>();
  auto dropAll = [&] {
    out.header.Del("X-Forwarded-For");
    out.header.Del("X-Forwarded-Proto");
    out.header.Del("X-Forwarded-Host");
  };
  std::string clientIP;
  // A peer of "@" has no IP. If it is trusted, clientIP stays empty and the incoming
  // X-Forwarded-For is passed on with nothing appended.
  if (out.remote_addr == "@") {
    if (!trusted) return dropAll();
  } else {
    auto hp = net::SplitHostPort(out.remote_addr);
    // A peer address that does not split drops the three fields even when "trusted_proxy" is set.
    if (!hp) return dropAll();
    clientIP = hp->host;
    // Cuts an IPv6 zone such as "%eth0", which has a meaning only on this machine and should
    // neither reach the header nor disturb the prefix check.
    if (size_t pct = clientIP.find('%'); pct != std::string::npos) clientIP.resize(pct);
    if (auto ip = net::ParseIP(clientIP)) {
      for (const auto& p : trustedProxies_) {
        if (p.Contains(*ip)) {
          trusted = true;
          break;
        }
      }
    }
  }

  // With incoming lines "a" and "b" and the peer "c", a trusted peer gives the single field "a, b,
  // c", an untrusted one just "c".
  const std::string xff = joined(out.header, "X-Forwarded-For");
  if (trusted && !xff.empty()) {
    out.header.Set("X-Forwarded-For", clientIP.empty() ? xff : xff + ", " + clientIP);
  } else if (!clientIP.empty()) {
    out.header.Set("X-Forwarded-For", clientIP);
  } else {
    out.header.Del("X-Forwarded-For");
  }

  std::string proto = out.tls ? "https" : "http";
  // Unlike X-Forwarded-For this is replaced and not extended: a trusted peer's last value wins
  // over the scheme of the connection to this proxy.
  if (std::string in = lastValue(out.header, "X-Forwarded-Proto"); trusted && !in.empty()) proto = std::move(in);
  out.header.Set("X-Forwarded-Proto", proto);

  // Taken before the per-attempt header operations, so a Host they change later does not alter
  // X-Forwarded-Host.
  std::string host = out.host;
  if (std::string in = lastValue(out.header, "X-Forwarded-Host"); trusted && !in.empty()) host = std::move(in);
  out.header.Set("X-Forwarded-Host", host);
}

// A request without a client_gone signal counts as still connected.
bool clientGone(const http::Request& r) { return r.client_gone && r.client_gone->Fired(); }

// An error that already carries a status passes unchanged, such as the 503 for no upstream. For
// the others the order decides: the dial test precedes the timeout test because a dial that timed
// out can match both. What matches no case stays 502.
orvak::Error statusError(orvak::Error err) {
  if (AsHandlerError(err)) return err;
  int status = 502;
  if (err.Is(net::kDialError)) {
    status = 502;  // a dial that timed out is still a failure to reach it
  } else if (err.Is(net::kTimeout)) {
    status = 504;
  } else if (isCanceled(err)) {
    status = 499;
  }
  return orvak::Error(StatusError(status, std::move(err)));
}

// Both decides on a retry and waits out the interval, so true means the next attempt may start
// now. `tries` is the number of retries already made: with Retries at 2 it is 0, then 1, then 2 on
// successive failures, which makes three attempts in all.
Task<bool> LoadBalancing::tryAgain(const Context& ctx, std::chrono::steady_clock::time_point start, int64_t tries,
                                   const orvak::Error& err, const http::Request& req, const Logger& logger) const {
  // With neither limit set there is a single attempt. With one set, the other imposes nothing.
  if (TryDuration.Nanoseconds() == 0 && Retries == 0) co_return false;
  // Looked at only between attempts and before the wait: a running attempt is not cut short, and
  // the last one may begin up to an interval after the duration has passed.
  if (TryDuration.Nanoseconds() > 0 && std::chrono::steady_clock::now() - start >= TryDuration.ToChrono()) {
    co_return false;
  }
  if (Retries > 0 && tries >= Retries) co_return false;
  const HandlerError* he = AsHandlerError(err);
  // When nothing could be picked or the dial failed, no upstream received the request, so the
  // method and the matchers do not matter.
  const bool noUpstream = he && he->Err == noUpstreamsAvailable();
  if (!err.Is(net::kDialError) && !noUpstream) {
    // The request may have reached the upstream: only what is safe to
    // send again is.
    if (!RetryMatch && req.method != "GET") co_return false;
    // Configured matchers replace the GET rule entirely: a GET they do not match is not retried,
    // and a POST they match is. A matcher that fails counts as no match.
    if (RetryMatch) {
      auto m = RetryMatch->AnyMatchWithError(req);
      if (!m) {
        logger.Error("error matching request for retry", {ErrorField(m.error())});
        co_return false;
      }
      if (!*m) co_return false;
    }
  }
  if (TryInterval.Nanoseconds() == 0) co_return true;
  // In slices, so that an unloading configuration ends the wait soon; the
  // client going away does not.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + TryInterval.ToChrono();
  for (;;) {
    if (ctx.Done()) co_return false;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return true;
    // The last slice is cut to what remains, so 120ms is waited as about 50, 50 and 20ms, with the
    // context checked before each. A sleep that reports false ends the retries as well.
    const bool slept = co_await async::Sleep(std::min<std::chrono::nanoseconds>(left, kSlice));
    if (!slept) co_return false;
  }
}

std::shared_ptr<Upstream> Handler::selectUpstream(const UpstreamPool& upstreams, const http::Request& out,
                                                  http::ResponseWriter& w) const {
  return selectionPolicy_->Select(upstreams, out, w);
}

// Everything ahead of the loop happens once per request. The loop then repeats proxyLoopIteration
// until it reports done, and any error left over is given a status on the way out.
Task<orvak::Error> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) repl = NewReplacer();
  http::Request out = prepareRequest(r);
  convertExtendedConnect(r, out);
  if (RequestBuffers != 0 && out.body != http::NoBody()) {
    BufferedBody b = co_await bufferedBody(out.body, RequestBuffers);
    out.body = std::move(b.body);
    // Only a body read to its end has a known length, which then replaces the declared one. If the
    // body turned out to be empty, it becomes NoBody like a request that never had one.
    if (b.whole) {
      out.content_length = b.read;
      out.header.Set("Content-Length", std::to_string(b.read));
      if (b.read == 0) out.body = http::NoBody();
    }
  }

  // With header operations each attempt starts from these.
  const bool perAttemptOps = transportHeaderOps || (Headers && Headers->Request);
  std::optional<http::Header> savedHeader;
  // Without this copy, an operation that adds a field would add it again on each retry. It is
  // taken after buffering so that the Content-Length set there is kept; when there are no
  // operations the copy is saved.
  if (perAttemptOps) savedHeader = out.header;
  const std::string savedHost = out.host;

  // A body held whole in memory is sent again from its start on each try;
  // any other goes on from where the previous try stopped reading it.
  std::shared_ptr<const std::string> replay;
  if (out.body != http::NoBody() && (LoadBalancing->Retries > 0 || LoadBalancing->TryDuration.Nanoseconds() > 0)) {
    // A null inner body means that nothing was left unread beyond the buffer, so the buffer alone
    // is the whole body.
    if (auto* b = dynamic_cast<bodyReadCloser*>(out.body.get()); b && !b->body) replay = b->buf;
  }

  const auto start = std::chrono::steady_clock::now();
  // The destructor sets the placeholders on whichever path leaves ServeHTTP. The object is
  // declared after repl and so is destroyed before it, which keeps its reference valid.
  struct setDuration {
    Replacer& repl;
    std::chrono::steady_clock::time_point start;
    ~setDuration() {
      const auto d = std::chrono::steady_clock::now() - start;
      repl.Set("http.reverse_proxy.duration", FormatDurationString(d));
      repl.Set("http.reverse_proxy.duration_ms", std::chrono::duration<double>(d).count() * 1000);
    }
  } duration{*repl, start};

  orvak::Error proxyErr;
  int64_t tries = 0;
  for (;;) {
    // A new reader over the shared buffer starts at the first byte; the previous attempt may have
    // used up the old one.
    if (replay) out.body = std::make_shared<bodyReadCloser>(replay, nullptr);
    const http::Header* attemptHeader = savedHeader ? &*savedHeader : nullptr;
    attemptResult a =
        co_await proxyLoopIteration(out, r, w, proxyErr, start, tries, *repl, attemptHeader, savedHost, next);
    // The error is handed to the next attempt too, so that a later lack of upstreams does not hide
    // why an earlier one failed.
    proxyErr = std::move(a.err);
    if (a.done) break;
    if (VerboseLogs) logger.Debug("retrying", {ErrorField(proxyErr), DurationField("after", LoadBalancing->TryInterval)});
    ++tries;
  }
  // Counts retries, not attempts: success at the first attempt gives 0, one failure followed by
  // success gives 1.
  repl->Set("http.reverse_proxy.retries", tries);
  if (proxyErr) co_return statusError(std::move(proxyErr));
  co_return orvak::Error();
}

// One turn of the loop. `done` ends it, with an empty error for success; otherwise tryAgain has
// already waited and the caller may go round again.
Task<Handler::attemptResult> Handler::proxyLoopIteration(http::Request& out, http::Request& r,
                                                         http::ResponseWriter& w, orvak::Error proxyErr,
                                                         std::chrono::steady_clock::time_point start, int64_t tries,
                                                         Replacer& repl, const http::Header* savedHeader,
                                                         const std::string& savedHost, orvakhttp::Handler& next) {
  std::optional<UpstreamPool> dynamic;
  // Asked anew on each attempt, so a retry can see a changed list. An empty optional falls back to
  // the configured upstreams.
  if (DynamicUpstreams) dynamic = co_await dynamicUpstreams(out);
  const UpstreamPool& upstreams = dynamic ? *dynamic : Upstreams;
  std::shared_ptr<Upstream> upstream = selectUpstream(upstreams, out, w);
  if (!upstream) {
    // An earlier attempt's error is kept: if a dial failed and no upstream is left on the retry,
    // the client gets the dial error's 502 and not a 503.
    if (!proxyErr) proxyErr = orvak::Error(StatusError(503, noUpstreamsAvailable()));
    const bool again = co_await LoadBalancing->tryAgain(ctx_, start, tries, proxyErr, out, logger);
    co_return attemptResult{!again, std::move(proxyErr)};
  }
  // A dial text without placeholders was parsed once, at provisioning.
  std::shared_ptr<const DialInfo> info;
  if (const Upstream::FixedDial* fixed = upstream->fixedDial()) {
    info = fixed->info;
    SetDialInfoVar(out.ctx, fixed->var);
    repl.Set("http.reverse_proxy.upstream.address", fixed->address);
  } else {
    auto di = upstream->fillDialInfo(repl);
    // Dial info that cannot be made ends the loop without a retry, even where retries are
    // configured.
    if (!di) co_return attemptResult{true, Wrapf(di.error(), "making dial info: {}", di.error())};
    info = std::make_shared<const DialInfo>(std::move(*di));
    SetDialInfo(out.ctx, info);
    repl.Set("http.reverse_proxy.upstream.address", info->String());
  }
  if (logger.Enabled(Level::kDebug)) {
    logger.Debug("selected upstream",
                 {String("dial", info->Address), Int("total_upstreams", static_cast<int64_t>(upstreams.size()))});
  }

  repl.Set("http.reverse_proxy.upstream.hostport", info->Address);
  repl.Set("http.reverse_proxy.upstream.host", info->Host);
  repl.Set("http.reverse_proxy.upstream.port", info->Port);
  // Read before attemptCount adds this attempt, so the figure leaves the current request out.
  repl.Set("http.reverse_proxy.upstream.requests", upstream->host ? upstream->host->NumRequests() : int64_t{0});
  repl.Set("http.reverse_proxy.upstream.max_requests", upstream->MaxRequests);
  repl.Set("http.reverse_proxy.upstream.fails", upstream->host ? upstream->host->Fails() : int64_t{0});

  if (savedHeader) {
    // Undoes what the previous attempt's operations changed. The transport's operations run first,
    // so the configured ones act on their result and can override it.
    out.header = *savedHeader;
    out.host = savedHost;
    if (transportHeaderOps) transportHeaderOps->ApplyToRequest(out);
    if (Headers && Headers->Request) Headers->Request->ApplyToRequest(out);
  }

  bool succeeded = false;
  orvak::Error err = co_await reverseProxy(w, out, r, repl, *info, next, succeeded);
  // A client that went away ends the loop with its error, which answers
  // (and is logged) as 499.
  if (err && clientGone(r)) co_return attemptResult{true, std::move(err)};
  // A cancellation that did not come from the client leaving ends the loop without an error.
  if (!err || err.Is(kCanceled)) co_return attemptResult{true, {}};
  // The upstream answered and the response routes failed. They may already have written to the
  // client, so another attempt must not follow.
  if (succeeded) co_return attemptResult{true, std::move(err)};
  const bool again = co_await LoadBalancing->tryAgain(ctx_, start, tries, err, out, logger);
  co_return attemptResult{!again, std::move(err)};
}

namespace {

// One attempt's count on its upstream and its address, held while the
// attempt lasts.
class attemptCount {
 public:
  explicit attemptCount(const DialInfo& di) : di_(di) {
    if (di_.upstream->host) (void)di_.upstream->host->countRequest(1);
    // A fixed dial counts its address without the table's lookup.
    const Upstream::FixedDial* f = di_.upstream->fixedDial();
    // Pinned counting applies only when di is the very object made for the fixed dial, which the
    // pointer comparison checks. The choice is stored so that the destructor lowers the same
    // counter the constructor raised.
    pinned_ = f && f->info.get() == &di_ ? f->inFlight.get() : nullptr;
    if (pinned_) {
      pinned_->inc();
    } else {
      incInFlightRequest(di_.Address);
    }
  }
  ~attemptCount() {
    if (di_.upstream->host) (void)di_.upstream->host->countRequest(-1);
    if (pinned_) {
      pinned_->dec();
    } else {
      decInFlightRequest(di_.Address);
    }
  }
  // A copy would lower the counts a second time when destroyed.
  attemptCount(const attemptCount&) = delete;
  attemptCount& operator=(const attemptCount&) = delete;

 private:
  // Held by reference, so the dial info must outlive the attempt; proxyLoopIteration keeps it in a
  // shared pointer until reverseProxy returns.
  const DialInfo& di_;
  const pinnedInFlight* pinned_;
};

// `name` and `nameMs`: the placeholders of the text and the milliseconds.
void setLatency(Replacer& repl, std::string_view name, std::string_view nameMs,
                std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  repl.Set(name, FormatDurationString(d));
  // Goes through seconds as a double, so fractions survive: 1500 microseconds become 1.5.
  repl.Set(nameMs, std::chrono::duration<double>(d).count() * 1000);
}

}  // namespace

// Makes one attempt on the chosen upstream. `succeeded` is set only when the upstream answered and
// the routes of a response handler then failed; it tells the caller not to retry.
Task<orvak::Error> Handler::reverseProxy(http::ResponseWriter& w, http::Request& out, http::Request& r,
                                         Replacer& repl, const DialInfo& di, orvakhttp::Handler& next,
                                         bool& succeeded) {
  const Upstream& up = *di.upstream;
  const attemptCount counted(di);

  // The URL's host is the dial address; the transport fills in the scheme.
  out.url.host = di.Address;

  // Interim responses go to the client as they come, each with its own
  // fields only; none once the round trip returned.
  bool roundTripDone = false;
  const InformationalFunc on1xx = [&w, &roundTripDone](int status, const http::Header& h) {
    if (roundTripDone) return;
    http::Header& dst = w.Header();
    for (const auto& f : h) dst.Add(f.name, f.value);
    w.WriteHeader(status);
    dst = http::Header();
  };
  // The context holds a pointer to a local object, so it is reset once the round trip is over:
  // `out` and its context live on into later attempts, where the pointer would dangle.
  out.ctx.SetStatic(kInformationalCtxKey, &on1xx);
  const auto start = std::chrono::steady_clock::now();
  auto res = co_await Transport->RoundTrip(out);
  roundTripDone = true;
  out.ctx.SetStatic(kInformationalCtxKey, static_cast<const InformationalFunc*>(nullptr));
  const auto duration = std::chrono::steady_clock::now() - start;
  // Only debug entries use it: made only when they are written.
  std::optional<Logger> attemptLog;
  if (logger.Enabled(Level::kDebug)) {
    attemptLog.emplace(logger.With({String("upstream", up.String()), DurationField("duration", duration)}));
  }
  if (!res) {
    orvak::Error err = std::move(res.error());
    // Marked as cancelled, so that a client that left is not counted as a failure of the upstream.
    if (clientGone(r)) err = orvak::Error::Wrap(err, err.message(), &kCanceled);
    if (attemptLog) attemptLog->Debug("upstream roundtrip", {ErrorField(err)});
    if (!isCanceled(err)) countFailure(up);
    co_return err;
  }
  // A status outside 100-599 answers nothing: none of the response goes
  // on to the client.
  if (res->status_code < 100 || res->status_code > 599) {
    (void)res->body->Close();
    orvak::Error err = Errorf("upstream responded with invalid status code {}", res->status_code);
    if (attemptLog) attemptLog->Debug("upstream roundtrip", {ErrorField(err)});
    countFailure(up);
    co_return orvak::Error(StatusError(502, std::move(err)));
  }
  if (attemptLog) attemptLog->Debug("upstream roundtrip", {Int("status", res->status_code)});
  // Measured when the response header is in; the separate duration placeholder is set by
  // finalizeResponse after the body was copied.
  setLatency(repl, "http.reverse_proxy.upstream.latency", "http.reverse_proxy.upstream.latency_ms", start);
  if (up.cb) up.cb->RecordMetric(res->status_code, duration);
  countResponseFailures(up, res->status_code, duration);

  // A 101's body is the upgraded connection: buffering it would wait on
  // the new protocol's traffic and leave nothing to tunnel.
  if (ResponseBuffers != 0 && res->status_code != 101) {
    BufferedBody b = co_await bufferedBody(res->body, ResponseBuffers);
    res->body = std::move(b.body);
  }

  // The first handler that matches decides, and one without a matcher takes any response. A
  // handler with a status code only changes the status and leaves the loop for finalizeResponse;
  // any other runs its routes and returns from here.
  for (size_t i = 0; i < HandleResponse.size(); ++i) {
    const ResponseHandler& rh = HandleResponse[i];
    if (rh.match && !rh.match->Match(res->status_code, res->header)) continue;
    if (!rh.status_code.String().empty()) {
      const std::string text = repl.ReplaceAll(rh.status_code.String(), "");
      int64_t code = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
      // The whole text has to be a number: "404" passes, while "404x" and an empty result are
      // refused with a 500. A code of 0 is accepted and leaves the upstream's status as it is.
      if (ec != std::errc() || end != text.data() + text.size()) {
        (void)res->body->Close();
        co_return orvak::Error(StatusError(500, Errorf("parsing status code {:?}: not a decimal integer", text)));
      }
      if (code != 0 && (code < 100 || code > 999)) {
        (void)res->body->Close();
        co_return orvak::Error(StatusError(500, Errorf("invalid status code {}", code)));
      }
      if (code != 0) {
        res->status_code = static_cast<int>(code);
        res->status = fmt::format("{} {}", code, http::StatusText(static_cast<int>(code)));
      }
      break;
    }

    // Repeated lines are joined with a bare comma, so "a" and "b" give "a,b". A name that occurs
    // twice is simply set twice to the same text.
    for (const auto& f : res->header) {
      std::string joinedValues;
      for (std::string_view v : res->header.Values(f.name)) {
        if (!joinedValues.empty()) joinedValues.push_back(',');
        joinedValues.append(v);
      }
      repl.Set("http.reverse_proxy.header." + f.name, std::move(joinedValues));
    }
    repl.Set("http.reverse_proxy.status_code", res->status_code);
    repl.Set("http.reverse_proxy.status_text", res->status);
    if (attemptLog) attemptLog->Debug("handling response", {Int("handler", static_cast<int64_t>(i))});

    auto hrc = std::make_shared<handleResponseContext>();
    hrc->handler = this;
    // Points into this coroutine's frame. The context entry is cleared as soon as the routes
    // return, and a route must not keep the pointer beyond that.
    hrc->response = &*res;
    hrc->start = start;
    r.ctx.Set(kHandleResponseCtxKey, hrc);
    std::span<const Route> routes;
    if (rh.routes) routes = *rh.routes;
    RouteChain chain(routes, next);
    orvak::Error err = co_await chain.ServeHTTP(w, r);
    r.ctx.Set(kHandleResponseCtxKey, std::shared_ptr<handleResponseContext>());
    // If the routes did not finalize the response, nobody else closes its body.
    if (!hrc->isFinalized) (void)res->body->Close();
    if (err) {
      succeeded = true;
      co_return err;
    }
    co_return orvak::Error();
  }
  co_return co_await finalizeResponse(w, out, *res, repl, start);
}

// Order is essential: the upgrade is handled while Connection and Upgrade are still present,
// trailer names are read before their field is stripped, and the header must be complete before
// WriteHeader. Trailers can follow only after the body.
Task<orvak::Error> Handler::finalizeResponse(http::ResponseWriter& w, const http::Request& out,
                                             http::ClientResponse& res, Replacer& repl,
                                             std::chrono::steady_clock::time_point start) {
  if (res.status_code == 101) {
    co_await handleUpgradeResponse(logger, connections, StreamTimeout.ToChrono(), w, out, res);
    co_return orvak::Error();
  }
  // The names the upstream announces as trailers, before the field goes
  // with the other hop-by-hop ones.
  std::vector<std::string> announced;
  // Copied into strings, since the tokens point into a field that is deleted just below.
  forEachToken(res.header, "Trailer", [&](std::string_view t) { announced.emplace_back(t); });

  removeConnectionHeaders(res.header);
  for (std::string_view name : hopByHopHeaders()) res.header.Del(name);
  // A 204 carries no length (RFC 9110, 8.6), whatever the upstream said.
  if (res.status_code == 204) res.header.Del("Content-Length");

  http::Header& h = w.Header();
  // The upstream's Server field, if it sent one, takes the place of the one set here, where the
  // Add loop below would otherwise leave both.
  h.Del("Server");
  if (res.proto.empty() || res.proto == "HTTP/1.1") {
    // What the general form below gives for these (a FastCGI response has
    // no protocol), without a parse that fails on the empty one.
    h.Add("Via", "1.1 Orvak");
  } else {
    std::string prefix;
    std::string upper = res.proto;
    // Upper-cased so that "http/2.0" is recognised as HTTP and gets no prefix: the result is "2.0
    // Orvak". Another protocol keeps its name up to the slash, and a version that does not parse
    // counts as 1.1.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!upper.starts_with("HTTP/")) {
      if (size_t slash = res.proto.find('/'); slash != std::string::npos) prefix = res.proto.substr(0, slash + 1);
    }
    auto version = http::ParseHTTPVersion(res.proto);
    h.Add("Via", fmt::format("{}{}.{} Orvak", prefix, version ? version->major : 1, version ? version->minor : 1));
  }

  if (Headers && Headers->Response) {
    const auto& ops = *Headers->Response;
    // Runs on the upstream's fields before they are merged, so the operations do not touch Via or
    // anything already set on the writer. Require is tested against the status as a response
    // handler may have changed it.
    if (!ops.Require || ops.Require->Match(res.status_code, res.header)) ops.ApplyTo(res.header, repl);
  }
  h.Reserve(h.Len() + res.header.Len() + 1);
  for (const auto& f : res.header) h.Add(f.name, f.value);
  // The announcement was stripped with the hop-by-hop fields and is made again for the client,
  // which has to see it before the body.
  if (!announced.empty()) h.Add("Trailer", fmt::format("{}", fmt::join(announced, ", ")));
  w.WriteHeader(res.status_code);
  if (VerboseLogs) logger.Debug("wrote header");

  const auto interval = flushInterval(FlushInterval.ToChrono(), out, res);
  orvak::Error copyErr = co_await copyResponse(w, *res.body, interval, logger, VerboseLogs);
  orvak::Error closeErr = res.body->Close();
  if (VerboseLogs || closeErr) {
    std::vector<LogField> fields;
    if (closeErr) fields.push_back(ErrorField(closeErr));
    logger.Debug("closed response body from upstream", std::move(fields));
  }
  if (copyErr) {
    // The status has already gone out, so an error can no longer be turned into a response. The
    // connection is aborted to show the client that the body is incomplete, and returning no error
    // keeps the loop from retrying.
    logger.Warn("aborting with incomplete response", {ErrorField(copyErr)});
    (void)w.Abort();
    co_return orvak::Error();
  }
  static const http::Header kNoTrailer;
  // Read only now, because trailers arrive after the body.
  const http::Header& trailer = res.trailer ? *res.trailer : kNoTrailer;
  // Trailers need chunked framing: a flush before the end sends it so.
  if (!announced.empty() || !trailer.Empty()) (void)co_await w.Flush();
  setLatency(repl, "http.reverse_proxy.upstream.duration", "http.reverse_proxy.upstream.duration_ms", start);

  // One unannounced name switches all of them to the prefixed form. With "A" announced and
  // trailers A and B, the writer gets "Trailer:A" and "Trailer:B"; the prefix marks fields added
  // after the header was written as trailers.
  bool allAnnounced = true;
  for (const auto& f : trailer) {
    if (std::none_of(announced.begin(), announced.end(),
                     [&](const std::string& a) { return EqualFoldASCII(a, f.name); })) {
      allAnnounced = false;
      break;
    }
  }
  for (const auto& f : trailer) h.Add(allAnnounced ? f.name : "Trailer:" + f.name, f.value);
  if (!allAnnounced && VerboseLogs) logger.Debug("response finalized");
  co_return orvak::Error();
}

// Has to run before a configuration is loaded, as modules are found by their registered names.
// Provision creates its default HTTPTransport and RandomSelection directly; registering them lets
// a configuration name them.
void Register() {
  RegisterModule<Handler>();
  registerOrvakfile();
  RegisterModule<HTTPTransport>();
  RegisterModule<RandomSelection>();
  registerSelectionPolicies();
  registerUpstreamSources();
  RegisterModule<adminUpstreams>();
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
