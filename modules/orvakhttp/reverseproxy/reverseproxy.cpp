#include "modules/orvakhttp/reverseproxy/reverseproxy.h"

#include "modules/orvakhttp/reverseproxy/admin.h"
#include "modules/orvakhttp/reverseproxy/selectionpolicies.h"
#include "modules/orvakhttp/vars.h"
#include "platform/base/strings.h"
#include "platform/http/body.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

const orvak::Error& noUpstreamsAvailable() {
  static const orvak::Error e = orvak::Error::New("no upstreams available");
  return e;
}

// Calls f for every comma-separated, trimmed, non-empty token of the
// field's values.
template <class F>
void forEachToken(const http::Header& h, std::string_view name, F f) {
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      const size_t comma = v.find(',');
      std::string_view tok = TrimBlanks(v.substr(0, comma));
      if (!tok.empty()) f(tok);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

std::string joined(const http::Header& h, std::string_view name) {
  std::string out;
  for (std::string_view v : h.Values(name)) {
    if (!out.empty()) out += ", ";
    out.append(v);
  }
  return out;
}

std::string lastValue(const http::Header& h, std::string_view name) {
  auto vs = h.Values(name);
  return vs.empty() ? std::string() : std::string(vs.back());
}

// The status an attempt's error answers with.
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

std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

const std::vector<std::string_view>& hopByHopHeaders() {
  static const std::vector<std::string_view> names{
      "Alt-Svc", "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",      "Trailer",    "Transfer-Encoding", "Upgrade"};
  return names;
}

void removeConnectionHeaders(http::Header& h) {
  std::vector<std::string> named;
  forEachToken(h, "Connection", [&](std::string_view t) { named.emplace_back(t); });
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

// ---- HTTP transport

const json::Record<KeepAlive>& KeepAlive::JsonFields() {
  static const json::Record<KeepAlive> r{
      json::Field("enabled", &KeepAlive::Enabled, json::kOmitEmpty),
      json::Field("probe_interval", &KeepAlive::ProbeInterval, json::kOmitEmpty),
      json::Field("max_idle_conns", &KeepAlive::MaxIdleConns, json::kOmitEmpty),
      json::Field("max_idle_conns_per_host", &KeepAlive::MaxIdleConnsPerHost, json::kOmitEmpty),
      json::Field("idle_timeout", &KeepAlive::IdleTimeout, json::kOmitEmpty),
  };
  return r;
}

const json::Record<HTTPTransport>& HTTPTransport::JsonFields() {
  static const json::Record<HTTPTransport> r{
      json::Field("keep_alive", &HTTPTransport::KeepAlive, json::kOmitEmpty),
      json::Field("dial_timeout", &HTTPTransport::DialTimeout, json::kOmitEmpty),
      json::Field("dial_fallback_delay", &HTTPTransport::DialFallbackDelay, json::kOmitEmpty),
      json::Field("response_header_timeout", &HTTPTransport::ResponseHeaderTimeout, json::kOmitEmpty),
      json::Field("max_response_header_size", &HTTPTransport::MaxResponseHeaderSize, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo HTTPTransport::OrvakModule() const {
  return {"http.reverse_proxy.transport.http", [] { return std::make_unique<HTTPTransport>(); }};
}

Result<http::TransportOptions> HTTPTransport::NewTransport() {
  using namespace std::chrono_literals;
  if (!KeepAlive) KeepAlive = std::make_shared<reverseproxy::KeepAlive>();
  if (KeepAlive->ProbeInterval.Nanoseconds() == 0) KeepAlive->ProbeInterval = 30s;
  if (KeepAlive->IdleTimeout.Nanoseconds() == 0) KeepAlive->IdleTimeout = 2min;
  if (KeepAlive->MaxIdleConnsPerHost == 0) KeepAlive->MaxIdleConnsPerHost = 32;
  if (DialTimeout.Nanoseconds() == 0) DialTimeout = 3s;

  http::TransportOptions o;
  o.dial.timeout = ms(DialTimeout);
  o.dial.fallback_delay = ms(DialFallbackDelay);
  // A probe interval of zero or less turns the probes off.
  o.dial.keep_alive = KeepAlive->ProbeInterval.Nanoseconds() > 0 ? ms(KeepAlive->ProbeInterval) : -1ms;
  o.response_header_timeout = ms(ResponseHeaderTimeout);
  if (MaxResponseHeaderSize > 0) o.max_response_header_bytes = static_cast<size_t>(MaxResponseHeaderSize);
  if (KeepAlive->Enabled == false) o.disable_keep_alives = true;
  o.max_idle_conns = KeepAlive->MaxIdleConns > 0 ? static_cast<size_t>(KeepAlive->MaxIdleConns) : 0;
  // A negative count keeps no idle connection.
  o.max_idle_conns_per_host =
      KeepAlive->MaxIdleConnsPerHost > 0 ? static_cast<size_t>(KeepAlive->MaxIdleConnsPerHost) : 0;
  o.idle_conn_timeout = ms(KeepAlive->IdleTimeout);
  return o;
}

orvak::Error HTTPTransport::Provision(Context&) {
  auto o = NewTransport();
  if (!o) return o.error();
  transport_ = std::make_unique<http::Transport>(std::move(*o));
  return {};
}

orvak::Error HTTPTransport::Cleanup() {
  if (transport_) transport_->CloseIdleConnections();
  return {};
}

Task<Result<http::ClientResponse>> HTTPTransport::RoundTrip(http::Request& req) {
  if (!transport_) co_return Fail(orvak::Error::New("transport not provisioned"));
  const DialInfo* di = GetDialInfo(req.ctx);
  http::ClientRequest cr;
  cr.method = req.method;
  if (req.url.scheme.empty()) req.url.scheme = "http";
  // A socket path is no URL host: the dial target says where to go.
  std::string_view url_host = req.url.host;
  if (di && (di->Network.starts_with("unix") || di->Network == "fd")) url_host = "localhost";
  cr.url = req.url.scheme + "://" + std::string(url_host) + req.url.RequestURI();
  cr.header = req.header;
  cr.header.Set("Host", req.host);
  if (di) {
    cr.dial_network = di->Network;
    cr.dial_address = di->Address;
  }
  if (req.body && req.body != http::NoBody()) {
    cr.body_source = req.body;
    cr.content_length = req.content_length;
  } else {
    cr.content_length = 0;
  }
  co_return co_await transport_->RoundTrip(cr);
}

// ---- handler

const json::Record<LoadBalancing>& LoadBalancing::JsonFields() {
  static const json::Record<LoadBalancing> r{
      json::Field("selection_policy", &LoadBalancing::SelectionPolicyRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.selection_policies inline_key=policy"),
  };
  return r;
}

const json::Record<Handler>& Handler::JsonFields() {
  static const json::Record<Handler> r{
      json::Field("transport", &Handler::TransportRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.transport inline_key=protocol"),
      json::Field("load_balancing", &Handler::LoadBalancing, json::kOmitEmpty),
      json::Field("health_checks", &Handler::HealthChecks, json::kOmitEmpty),
      json::Field("upstreams", &Handler::Upstreams, json::kOmitEmpty),
      json::Field("trusted_proxies", &Handler::TrustedProxies, json::kOmitEmpty),
      json::Field("headers", &Handler::Headers, json::kOmitEmpty),
      json::Field("verbose_logs", &Handler::VerboseLogs, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Handler::OrvakModule() const {
  return {"http.handlers.reverse_proxy", [] { return std::make_unique<Handler>(); }};
}

orvak::Error Handler::Provision(Context& ctx) {
  logger = ctx.Logger(this);
  if (!TransportRaw.empty()) {
    auto mod = ctx.LoadModule(*this, &Handler::TransportRaw);
    if (!mod) return Wrapf(mod.error(), "loading transport: {}", mod.error());
    Transport = dynamic_cast<RoundTripper*>(mod->get());
    if (!Transport) return orvak::Error::New("loading transport: module is not a reverse proxy transport");
    transportModule_ = std::move(*mod);
  }
  if (LoadBalancing && !LoadBalancing->SelectionPolicyRaw.empty()) {
    auto mod = ctx.LoadModule(*LoadBalancing, &LoadBalancing::SelectionPolicyRaw);
    if (!mod) return Wrapf(mod.error(), "loading load balancing selection policy: {}", mod.error());
    selectionPolicy_ = dynamic_cast<Selector*>(mod->get());
    if (!selectionPolicy_) {
      return orvak::Error::New("loading load balancing selection policy: module is not a selection policy");
    }
    selectorModule_ = std::move(*mod);
  }
  for (const std::string& s : TrustedProxies) {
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
  if (!Transport) {
    auto t = std::make_shared<HTTPTransport>();
    if (orvak::Error err = t->Provision(ctx)) return Wrapf(err, "provisioning default transport: {}", err);
    Transport = t.get();
    transportModule_ = std::move(t);
  }
  if (!LoadBalancing) LoadBalancing = std::make_shared<reverseproxy::LoadBalancing>();
  if (!selectionPolicy_) {
    auto s = std::make_shared<RandomSelection>();
    selectionPolicy_ = s.get();
    selectorModule_ = std::move(s);
  }
  for (auto& u : Upstreams) {
    if (!u) u = std::make_shared<Upstream>();
    u->fillHost();
  }
  return provisionHealthChecks(ctx);
}

orvak::Error Handler::Cleanup() {
  stopHealthChecks();
  for (auto& u : Upstreams) {
    if (u && u->host) hosts().Delete(u->String());
  }
  // A default transport is ours to clean up; a loaded one the core's.
  if (transportModule_ && TransportRaw.empty()) {
    if (auto* c = dynamic_cast<CleanerUpper*>(transportModule_.get())) (void)c->Cleanup();
  }
  return {};
}

http::Request Handler::prepareRequest(const http::Request& r) const {
  http::Request out = r;
  out.url.scheme.clear();
  out.url.host.clear();
  if (out.content_length == 0) out.body = http::NoBody();
  out.close = false;

  removeConnectionHeaders(out.header);
  for (std::string_view name : hopByHopHeaders()) {
    if (name == "Te" && http::HeaderValuesContainToken(out.header, "Te", "trailers")) {
      out.header.Set("Te", "trailers");
      continue;
    }
    out.header.Del(name);
  }
  addForwardedHeaders(out);
  out.header.Add("Via", fmt::format("{}.{} Orvak", out.proto_major, out.proto_minor));
  return out;
}

void Handler::addForwardedHeaders(http::Request& out) const {
  const ReplacerValue tv = GetVar(out.ctx, "trusted_proxy");
  bool trusted = tv.Get<bool>() && *tv.Get<bool>();
  auto dropAll = [&] {
    out.header.Del("X-Forwarded-For");
    out.header.Del("X-Forwarded-Proto");
    out.header.Del("X-Forwarded-Host");
  };
  std::string clientIP;
  if (out.remote_addr == "@") {
    if (!trusted) return dropAll();
  } else {
    auto hp = net::SplitHostPort(out.remote_addr);
    if (!hp) return dropAll();
    clientIP = hp->host;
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

  const std::string xff = joined(out.header, "X-Forwarded-For");
  if (trusted && !xff.empty()) {
    out.header.Set("X-Forwarded-For", clientIP.empty() ? xff : xff + ", " + clientIP);
  } else if (!clientIP.empty()) {
    out.header.Set("X-Forwarded-For", clientIP);
  } else {
    out.header.Del("X-Forwarded-For");
  }

  std::string proto = out.tls ? "https" : "http";
  if (std::string in = lastValue(out.header, "X-Forwarded-Proto"); trusted && !in.empty()) proto = std::move(in);
  out.header.Set("X-Forwarded-Proto", proto);

  std::string host = out.host;
  if (std::string in = lastValue(out.header, "X-Forwarded-Host"); trusted && !in.empty()) host = std::move(in);
  out.header.Set("X-Forwarded-Host", host);
}

Task<orvak::Error> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler&) {
  http::Request out = prepareRequest(r);
  if (Headers && Headers->Request) Headers->Request->ApplyToRequest(out);

  std::shared_ptr<Upstream> upstream = selectionPolicy_->Select(Upstreams, out, w);
  if (!upstream) co_return orvak::Error(StatusError(503, noUpstreamsAvailable()));

  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) repl = NewReplacer();
  auto di = upstream->fillDialInfo(*repl);
  if (!di) co_return orvak::Error(StatusError(502, Wrapf(di.error(), "making dial info: {}", di.error())));
  auto info = std::make_shared<const DialInfo>(std::move(*di));
  SetDialInfo(out.ctx, info);
  repl->Set("http.reverse_proxy.upstream.address", info->String());
  repl->Set("http.reverse_proxy.upstream.hostport", info->Address);
  repl->Set("http.reverse_proxy.upstream.host", info->Host);
  repl->Set("http.reverse_proxy.upstream.port", info->Port);

  if (orvak::Error err = co_await reverseProxy(w, out, *info)) co_return statusError(std::move(err));
  co_return orvak::Error();
}

Task<orvak::Error> Handler::reverseProxy(http::ResponseWriter& w, http::Request& out, const DialInfo& di) {
  const Upstream& up = *di.upstream;
  if (up.host) (void)up.host->countRequest(1);
  incInFlightRequest(di.Address);
  struct Uncount {
    const Upstream& up;
    const std::string& address;
    ~Uncount() {
      if (up.host) (void)up.host->countRequest(-1);
      decInFlightRequest(address);
    }
  } uncount{up, di.Address};

  // The URL's host is the dial address; the transport fills in the scheme.
  out.url.host = di.Address;
  const auto start = std::chrono::steady_clock::now();
  auto res = co_await Transport->RoundTrip(out);
  if (!res) {
    logger.Debug("upstream roundtrip", {String("upstream", up.String()), ErrorField(res.error())});
    if (!isCanceled(res.error())) countFailure(up);
    co_return res.error();
  }
  countResponseFailures(up, res->status_code, std::chrono::steady_clock::now() - start);
  co_return co_await finalizeResponse(w, out, *res);
}

Task<orvak::Error> Handler::finalizeResponse(http::ResponseWriter& w, const http::Request& out,
                                             http::ClientResponse& res) {
  removeConnectionHeaders(res.header);
  for (std::string_view name : hopByHopHeaders()) res.header.Del(name);

  http::Header& h = w.Header();
  h.Del("Server");
  std::string prefix;
  std::string upper = res.proto;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!upper.starts_with("HTTP/")) {
    if (size_t slash = res.proto.find('/'); slash != std::string::npos) prefix = res.proto.substr(0, slash + 1);
  }
  auto version = http::ParseHTTPVersion(res.proto);
  h.Add("Via", fmt::format("{}{}.{} Orvak", prefix, version ? version->major : 1, version ? version->minor : 1));

  if (Headers && Headers->Response) {
    const auto& ops = *Headers->Response;
    if (!ops.Require || ops.Require->Match(res.status_code, res.header)) {
      std::shared_ptr<Replacer> repl = ReplacerOf(out);
      if (!repl) repl = NewReplacer();
      ops.ApplyTo(res.header, *repl);
    }
  }
  for (const auto& f : res.header) h.Add(f.name, f.value);
  w.WriteHeader(res.status_code);
  if (VerboseLogs) logger.Debug("wrote header");

  // A fixed buffer: the body streams through, never held whole.
  std::string buf(32 * 1024, '\0');
  orvak::Error copyErr;
  for (;;) {
    auto n = co_await res.body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!n.error().Is(http::kEOF)) copyErr = n.error();
      break;
    }
    if (orvak::Error err = co_await w.Write(std::string_view(buf.data(), *n))) {
      copyErr = err;
      break;
    }
  }
  orvak::Error closeErr = res.body->Close();
  if (VerboseLogs || closeErr) {
    std::vector<LogField> fields;
    if (closeErr) fields.push_back(ErrorField(closeErr));
    logger.Debug("closed response body from upstream", std::move(fields));
  }
  if (copyErr) {
    logger.Warn("aborting with incomplete response", {ErrorField(copyErr)});
    (void)w.Abort();
  }
  co_return orvak::Error();
}

void Register() {
  RegisterModule<Handler>();
  RegisterModule<HTTPTransport>();
  RegisterModule<RandomSelection>();
  registerSelectionPolicies();
  RegisterModule<adminUpstreams>();
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
