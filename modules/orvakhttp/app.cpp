/*
 * Carries the HTTP app from configuration to shutdown. Provision fetches the tls and events apps,
 * then turns the JSON settings of each server into TLS policies, listener wrappers and compiled
 * handler chains; Validate checks the resulting addresses, and Start binds them. Start groups
 * stream listeners onto platform servers by protocol set and gives QUIC listeners one HTTP/3
 * server per configured server, with the configured server as the handler of both kinds. What
 * Start records on a server, Stop later takes away and drains against a common deadline. Cleanup
 * runs Stop if that has not happened yet, then drops the contexts that keep the app alive.
 */
#include "modules/orvakhttp/app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/logging.h"
#include "core/orvak.h"
#include "core/replacer.h"
#include "modules/orvakhttp/ip_sources.h"
#include "modules/orvakhttp/metrics.h"
#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/tls.h"
#include "platform/async/io_pool.h"
#include "platform/http/listener.h"
#include "platform/http/url.h"
#include "platform/async/runtime.h"
#include "platform/net/addr.h"

namespace orvak::modules::orvakhttp {

// The table is a function-local static: it is built on the first call, once even if several
// threads arrive together, and the returned reference stays valid for later callers.
const json::Record<AutoHTTPSConfig>& AutoHTTPSConfig::JsonFields() {
  static const json::Record<AutoHTTPSConfig> r{
      json::Field("disable", &AutoHTTPSConfig::disable, json::kOmitEmpty),
      json::Field("disable_redirects", &AutoHTTPSConfig::disable_redirects, json::kOmitEmpty),
      json::Field("disable_certificates", &AutoHTTPSConfig::disable_certificates, json::kOmitEmpty),
      json::Field("skip", &AutoHTTPSConfig::skip, json::kOmitEmpty),
      json::Field("skip_certificates", &AutoHTTPSConfig::skip_certificates, json::kOmitEmpty),
      json::Field("ignore_loaded_certificates", &AutoHTTPSConfig::ignore_loaded_certificates, json::kOmitEmpty),
  };
  return r;
}

// Fields with a namespace and an inline key hold raw module configuration, which provisionServer
// loads by passing the same member pointer to the context. tls_connection_policies is also kept as
// raw JSON and decoded there, so a malformed policy is reported with the server's name.
const json::Record<Server>& Server::JsonFields() {
  static const json::Record<Server> r{
      json::Field("listen", &Server::listen, json::kOmitEmpty),
      json::Field("listener_wrappers", &Server::listener_wrappers, json::kOmitEmpty,
                  "namespace=orvak.listeners inline_key=wrapper"),
      json::Field("packet_conn_wrappers", &Server::packet_conn_wrappers, json::kOmitEmpty,
                  "namespace=orvak.packetconns inline_key=wrapper"),
      json::Field("read_timeout", &Server::read_timeout, json::kOmitEmpty),
      json::Field("read_header_timeout", &Server::read_header_timeout, json::kOmitEmpty),
      json::Field("write_timeout", &Server::write_timeout, json::kOmitEmpty),
      json::Field("idle_timeout", &Server::idle_timeout, json::kOmitEmpty),
      json::Field("keepalive_interval", &Server::keepalive_interval, json::kOmitEmpty),
      json::Field("keepalive_idle", &Server::keepalive_idle, json::kOmitEmpty),
      json::Field("keepalive_count", &Server::keepalive_count, json::kOmitEmpty),
      json::Field("max_header_bytes", &Server::max_header_bytes, json::kOmitEmpty),
      json::Field("enable_full_duplex", &Server::enable_full_duplex, json::kOmitEmpty),
      json::Field("routes", &Server::routes, json::kOmitEmpty),
      json::Field("errors", &Server::errors, json::kOmitEmpty),
      json::Field("named_routes", &Server::named_routes, json::kOmitEmpty),
      json::Field("tls_connection_policies", &Server::tls_connection_policies, json::kOmitEmpty),
      json::Field("automatic_https", &Server::automatic_https, json::kOmitEmpty),
      json::Field("strict_sni_host", &Server::strict_sni_host, json::kOmitEmpty),
      json::Field("trusted_proxies", &Server::trusted_proxies, json::kOmitEmpty,
                  "namespace=http.ip_sources inline_key=source"),
      json::Field("client_ip_headers", &Server::client_ip_headers, json::kOmitEmpty),
      json::Field("trusted_proxies_strict", &Server::trusted_proxies_strict, json::kOmitEmpty),
      json::Field("trusted_proxies_unix", &Server::trusted_proxies_unix, json::kOmitEmpty),
      json::Field("logs", &Server::logs, json::kOmitEmpty),
      json::Field("protocols", &Server::protocols, json::kOmitEmpty),
      json::Field("listen_protocols", &Server::listen_protocols, json::kOmitEmpty),
      json::Field("allow_0rtt", &Server::allow_0rtt, json::kOmitEmpty),
      json::Field("metrics", &Server::metrics, json::kOmitEmpty),
  };
  return r;
}

const json::Record<App>& App::JsonFields() {
  static const json::Record<App> r{
      json::Field("http_port", &App::http_port, json::kOmitEmpty),
      json::Field("https_port", &App::https_port, json::kOmitEmpty),
      json::Field("grace_period", &App::grace_period, json::kOmitEmpty),
      json::Field("shutdown_delay", &App::shutdown_delay, json::kOmitEmpty),
      json::Field("servers", &App::servers, json::kOmitEmpty),
      json::Field("metrics", &App::metrics, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo App::OrvakModule() const {
  // The factory builds a new App on each call, so two configurations loaded in one process do not
  // share server state through it.
  return {"http", [] { return std::make_unique<App>(); }};
}

// provisionServer stores a plain Server pointer under this key, and the type in the cast must
// match it exactly. The pointer form of any_cast yields null on a mismatch instead of throwing, so
// a caller gets null both outside server provisioning and for a value of another type. The pointer
// is borrowed.
Server* ProvisioningServer(const Context& ctx) {
  const std::any* v = ctx.Value(ServerCtxKey);
  Server* const* srv = v ? std::any_cast<Server*>(v) : nullptr;
  return srv ? *srv : nullptr;
}

std::shared_ptr<async::IoPool> HTTPWorkers() {
  // One pool serves all platform servers built by startServer, also across reloads, because the
  // static holds a reference of its own until the process ends.
  static std::shared_ptr<async::IoPool> pool = std::make_shared<async::IoPool>();
  return pool;
}

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A literal JSON null counts as not configured, so "trusted_proxies": null loads no module.
bool Present(const json::RawMessage& raw) { return !raw.empty() && raw.bytes != "null"; }

// Not yet part of this build: refuse them rather than run without them.
orvak::Error Unsupported(std::string_view what, std::string_view where) {
  return Errorf("{}: {} are not supported by this build yet", where, what);
}

}  // namespace

// Without per-listener lists, the server-wide list decides. Otherwise one listener that names the
// protocol is enough, and an empty string in a listener's list stands for the server-wide
// protocols: with protocols h1 and h2 and an entry of h3 plus an empty string, h1, h2 and h3 all
// give true. provisionServer expands those empty strings, so that branch matters for calls made
// before it.
bool Server::protocol(std::string_view proto) const {
  if (!listen_protocols) return Contains(protocols, proto);
  for (const auto& entry : *listen_protocols) {
    if (!entry) continue;
    for (const auto& p : *entry) {
      if (p == proto || (p.empty() && Contains(protocols, proto))) return true;
    }
  }
  return false;
}

// A listener counts when its whole port range misses the given port. For port 443, an address
// covering 8000-8010 gives true, while one covering 443-445 does not. Addresses that fail to parse
// are skipped here, since Validate reports them; an empty listen list gives false.
bool Server::listenersUseAnyPortOtherThan(unsigned port) const {
  for (const auto& l : listen) {
    auto addr = ParseNetworkAddressWithDefaults(l, "tcp", 0);
    if (!addr) continue;
    if (port < addr->StartPort || port > addr->EndPort) return true;
  }
  return false;
}

// The wanted address must be a single port, but it may fall inside a listener's range: 8005
// matches a listener on 8000-8010. Network and host must be equal as stored; no name is resolved,
// so a host name does not match the IP address behind it.
bool Server::hasListenerAddress(const NetworkAddress& want) const {
  if (want.PortRangeSize() != 1) return false;
  for (const auto& l : listen) {
    auto addr = ParseNetworkAddressWithDefaults(l, "tcp", 0);
    if (!addr) continue;
    if (addr->Network == want.Network && addr->Host == want.Host && want.StartPort >= addr->StartPort &&
        want.StartPort <= addr->EndPort) {
      return true;
    }
  }
  return false;
}

Task<orvak::Error> Server::ServeVirtual(http::ResponseWriter& w, http::Request& r) const {
  // Serving reads the provisioned server and changes only per-request state.
  co_return co_await const_cast<Server*>(this)->ServeHTTP(w, r);
}

// A missing name and a name whose route is null both give null, so callers need one check. The
// route stays owned by named_routes.
const Route* Server::NamedRoute(std::string_view name) const {
  auto it = named_routes.find(std::string(name));
  return it == named_routes.end() || !it->second ? nullptr : it->second.get();
}

// ---- provisioning ----

orvak::Error App::Provision(Context& ctx) {
  ctx_ = ctx;
  logger_ = ctx.Logger(this);

  // Rejecting null entries first lets the later loops, here and in Validate and Start, dereference
  // each server without a check.
  for (const auto& [name, srv] : servers) {
    if (!srv) return Errorf("server {}: no configuration", name);
  }
  // The TLS app has to be resolved before the servers, because provisionServer copies this pointer
  // into each of them.
  auto tls = ctx.App("tls");
  if (!tls) return Wrapf(tls.error(), "getting tls app: {}", tls.error());
  tlsApp = std::dynamic_pointer_cast<orvaktls::TLS>(*tls);
  if (!tlsApp) return Errorf("getting tls app: module tls is not the TLS app");
  // Only the error matters: the events app has to load, but its pointer is not kept here.
  if (auto events = ctx.App("events"); !events) {
    return Wrapf(events.error(), "getting events app: {}", events.error());
  }
  auto repl = NewReplacer();
  // Anything this phase puts into a server's configuration has to be there before provisionServer
  // decodes the policies and compiles the routes.
  if (orvak::Error err = automaticHTTPSPhase1(ctx, *repl)) return err;
  // Metrics are set up ahead of the server loop because provisionServer passes this object on to
  // the route handlers.
  if (metrics) {
    metrics->resetState();
    metrics->scanConfigForHosts(*this);
    if (orvak::Error err = metrics->init(ctx)) return Wrapf(err, "setting up HTTP metrics: {}", err);
  }
  for (auto& [name, srv] : servers) {
    if (orvak::Error err = provisionServer(name, *srv)) return err;
  }
  return {};
}

orvak::Error App::provisionServer(const std::string& name, Server& srv) {
  // Modules loaded through this derived context can find their server with ProvisioningServer. The
  // context carries a plain pointer, so it relies on the servers map to keep the server alive.
  Context ctx = ctx_.WithValue(std::string(ServerCtxKey), &srv);
  srv.name_ = name;
  srv.tlsApp = tlsApp;
  srv.ctx_ = ctx;
  srv.logger = logger_.Named("log");
  srv.errorLogger = logger_.Named("log.error");

  if (srv.metrics) {
    srv.logger.Warn("per-server 'metrics' is deprecated; use 'metrics' in the root 'http' app instead");
    if (!metrics) {
      metrics = std::make_shared<Metrics>();
      if (orvak::Error err = metrics->init(ctx_)) return Wrapf(err, "setting up HTTP metrics: {}", err);
    }
    // The metrics object belongs to the whole app, so one server asking for per-host metrics turns
    // them on for the shared object, and a later server without the setting does not turn them
    // off.
    metrics->per_host = metrics->per_host || srv.metrics->per_host;
  }
  if (srv.logs) {
    srv.accessLogger = logger_.Named("log.access");
    if (srv.logs->trace) srv.traceLogger = logger_.Named("log.trace");
  }

  // The default must be in place before the per-listener lists are expanded, because an empty
  // string in those lists pulls its values from here.
  if (srv.protocols.empty()) srv.protocols = {"h1", "h2", "h3"};
  if (srv.listen_protocols) {
    // The two lists are matched by index: startServer reads listen_protocols at the position of
    // the listen address, so a shorter list would be read past its end.
    if (srv.listen_protocols->size() != srv.listen.size()) {
      return Errorf("server {}: listener protocols count does not match address count: {} != {}", name,
                    srv.listen_protocols->size(), srv.listen.size());
    }
    // Expands empty strings into the server-wide protocols that are not listed yet, keeping
    // explicit ones first. With protocols h1, h2, h3, an entry of an empty string and h3 first
    // collects h3 and then appends h1 and h2, giving h3, h1, h2.
    for (auto& entry : *srv.listen_protocols) {
      if (!entry) continue;
      std::vector<std::string> out;
      bool add_rest = false;
      for (const auto& p : *entry) {
        if (p.empty()) {
          add_rest = true;
        } else {
          out.push_back(p);
        }
      }
      if (add_rest) {
        for (const auto& p : srv.protocols) {
          if (!Contains(out, p)) out.push_back(p);
        }
      }
      // An entry that lists nothing becomes unset, which makes startServer fall back to the
      // server-wide list for that address rather than serve no protocol on it.
      if (out.empty()) {
        entry.reset();
      } else {
        *entry = std::move(out);
      }
    }
  }

  // Decoded early because the client authentication check below needs to see the policies before
  // they are provisioned. They are moved into ConnectionPolicies further down, so this vector must
  // not be read after that.
  std::vector<orvaktls::ConnectionPolicy> policies;
  if (srv.hasConnectionPolicyList()) {
    if (orvak::Error err = StrictUnmarshalJSON(srv.tls_connection_policies.bytes, policies)) {
      return Wrapf(err, "server {}: decoding TLS connection policies: {}", name, err);
    }
  }
  // Without it, a client could name a site without client authentication
  // in SNI and reach one that requires it through Host.
  if (!srv.strict_sni_host) {
    // One policy with active client authentication is enough to switch enforcement on for the
    // whole server.
    const bool client_auth = std::any_of(policies.begin(), policies.end(), [](const orvaktls::ConnectionPolicy& p) {
      return p.client_authentication && p.client_authentication->Active();
    });
    if (client_auth) {
      logger_.Warn("enabling strict SNI-Host enforcement because TLS client auth is configured",
                   {String("server_id", name)});
      srv.strict_sni_host = true;
    }
  }

  if (Present(srv.trusted_proxies)) {
    auto source = ctx.LoadModuleAs<const IPRangeSource>(srv, &Server::trusted_proxies);
    if (!source) return Wrapf(source.error(), "loading trusted proxies modules: {}", source.error());
    srv.trustedProxies = std::move(*source);
  }
  // The default applies only when the setting is absent; an explicitly empty list stays empty.
  if (!srv.client_ip_headers) srv.client_ip_headers = std::vector<std::string>{"X-Forwarded-For"};

  auto repl = NewReplacer();
  // Placeholders are resolved in place, so Validate and startServer later parse the final text of
  // each address.
  for (size_t i = 0; i < srv.listen.size(); i++) {
    auto replaced = repl->ReplaceOrErr(srv.listen[i], true, true);
    if (!replaced) return Wrapf(replaced.error(), "server {}, listener {}: {}", name, i, replaced.error());
    srv.listen[i] = std::move(*replaced);
  }

  // This has to follow the expansion of the protocol lists, because the ALPN trimming asks
  // protocol() what the server speaks. With protocols h1 and h3, for example, h2 is taken out of
  // the offer.
  if (srv.hasConnectionPolicyList()) {
    auto cp = std::make_shared<orvaktls::ConnectionPolicies>();
    if (orvak::Error err = cp->Provision(ctx, std::move(policies))) {
      return Wrapf(err, "server {}: setting up TLS connection policies: {}", name, err);
    }
    // Offer by ALPN only what the server speaks.
    if (!srv.protocol("h2")) cp->RemoveALPN("h2");
    if (!srv.protocol("h1")) cp->RemoveALPN("http/1.1");
    // A non-null tlsPolicies is what startServer takes as the sign that this server uses TLS,
    // apart from the HTTP port.
    srv.tlsPolicies = std::move(cp);
  }

  if (!srv.listener_wrappers.empty()) {
    auto mods = ctx.LoadModule(srv, &Server::listener_wrappers);
    if (!mods) return Wrapf(mods.error(), "loading listener wrapper modules: {}", mods.error());
    // The list order is kept, and the placeholder's index marks where TLS sits among the wrappers.
    // A list of A, TLS, B is stored as it stands; A, B becomes null, A, B, with the null in the
    // TLS position; TLS, A is refused, since leaving the placeholder out means the same.
    bool has_tls = false;
    for (size_t i = 0; i < mods->size(); i++) {
      auto& mod = (*mods)[i];
      if (dynamic_cast<TLSPlaceholder*>(mod.get())) {
        if (i == 0) {
          return Errorf("it is unnecessary to specify the TLS listener wrapper in the first position because that "
                        "is the default");
        }
        if (has_tls) return Errorf("TLS listener wrapper can only be specified once");
        has_tls = true;
      } else if (!dynamic_cast<ListenerWrapper*>(mod.get())) {
        // The TLS placeholder is no wrapper, so this list is checked here.
        Error err = NotAModule(mod.get(), kInterfaceName<ListenerWrapper>);
        return Wrapf(err, "loading listener wrapper modules: {}", err);
      }
      srv.listenerWrappers.push_back(mod);
    }
    // No place given: every listed wrapper sees the decrypted stream.
    if (!has_tls) srv.listenerWrappers.insert(srv.listenerWrappers.begin(), nullptr);
  }
  if (!srv.packet_conn_wrappers.empty()) {
    // A non-empty list ends in an error either way; loading it first lets a broken module report
    // its own error before the general refusal.
    auto mods = ctx.LoadModule(srv, &Server::packet_conn_wrappers);
    if (!mods) return Wrapf(mods.error(), "loading packet conn wrapper modules: {}", mods.error());
    return Unsupported("packet connection wrappers", fmt::format("server {}", name));
  }

  std::shared_ptr<Handler> routes_chain;
  // Compile chains the routes in front of the terminal handler. Without routes the terminal
  // handler is the whole chain, held by a shared_ptr whose deleter does nothing, because the
  // object behind that reference is not owned here.
  if (!srv.routes.empty()) {
    if (orvak::Error err = srv.routes.ProvisionHandlers(ctx, metrics)) {
      return Wrapf(err, "server {}: setting up route handlers: {}", name, err);
    }
    routes_chain = srv.routes.Compile(unhandledHandler());
  }
  // The strict SNI check runs in front of it (Server::serveHTTP).
  srv.primaryHandlerChain = routes_chain ? routes_chain : std::shared_ptr<Handler>(&unhandledHandler(), [](Handler*) {});

  if (srv.errors) {
    if (orvak::Error err = srv.errors->routes.Provision(ctx)) {
      return Wrapf(err, "server {}: setting up error handling routes: {}", name, err);
    }
    // This chain ends in the handler for error statuses instead of the one for unhandled requests,
    // and it stays unset when no error routes are configured.
    srv.errorHandlerChain = srv.errors->routes.Compile(errorStatusHandler());
  }
  // Named routes are provisioned but not linked into the primary chain here; they are looked up
  // through NamedRoute, which reports the null entries skipped here as absent.
  for (auto& [route_name, route] : srv.named_routes) {
    if (!route) continue;
    if (orvak::Error err = route->Provision(ctx, metrics)) {
      return Wrapf(err, "server {}: setting up named route '{}' handlers: {}", name, route_name, err);
    }
  }

  // Zero is read as unset, so it cannot be used to ask for no limit; a negative value is left as
  // it is. startServer copies the results into the platform options, so the defaults must be in
  // place before Start.
  if (srv.idle_timeout.Nanoseconds() == 0) srv.idle_timeout = Duration(std::chrono::minutes(5));
  if (srv.read_header_timeout.Nanoseconds() == 0) srv.read_header_timeout = Duration(std::chrono::minutes(1));
  return {};
}

orvak::Error App::Validate() {
  // Maps each single address to the server that claimed it. Ranges are expanded port by port: if
  // one server listens on 8080-8082, it claims three keys, and another server on 8081 fails with
  // the first one's name in the message. A repeat within one server is caught the same way.
  std::map<std::string, std::string> claimed;
  for (const auto& [name, srv] : servers) {
    for (const auto& l : srv->listen) {
      auto addr = ParseNetworkAddressWithDefaults(l, "tcp", 0);
      if (!addr) return Wrapf(addr.error(), "invalid listener address '{}': {}", l, addr.error());
      // Unix sockets and file descriptors are told apart by path or number, not by port, so their
      // key is built without one.
      const bool portless = addr->IsUnixNetwork() || addr->IsFdNetwork();
      for (unsigned port = addr->StartPort; port <= addr->EndPort; port++) {
        std::string key = JoinNetworkAddress(addr->Network, addr->Host, portless ? "" : std::to_string(port));
        if (auto it = claimed.find(key); it != claimed.end()) {
          return Errorf("server {}: listener address repeated: {} (already claimed by server '{}')", name, key,
                        it->second);
        }
        claimed[key] = name;
      }
    }
    if (srv->logs) {
      for (const auto& [host, _] : srv->logs->logger_names) {
        // A successful split means that the name carries a port: "example.com:443" is refused,
        // while "example.com" passes.
        if (net::SplitHostPort(host)) return Errorf("server {}: logger name must not have a port: {}", name, host);
      }
    }
  }
  return {};
}

// ---- start and stop ----

orvak::Error App::Start() {
  for (auto& [name, srv] : servers) {
    if (orvak::Error err = startServer(*srv)) return err;
  }
  // Runs after the loop, so the servers have their listeners open by the time this phase begins.
  if (orvak::Error err = automaticHTTPSPhase2()) return Wrapf(err, "finalizing automatic HTTPS: {}", err);
  return {};
}

orvak::Error App::startServer(Server& srv) {
  // One platform server per distinct protocol set: listeners that speak
  // different protocols cannot share one.
  std::map<std::tuple<bool, bool, bool>, std::shared_ptr<http::Server>> platform;
  // The platform servers need shared ownership of their handler, but this method gets a plain
  // reference. The owning pointer is therefore found by address in the servers map, from which
  // Start took the reference.
  std::shared_ptr<Server> self;
  for (auto& [n, s] : servers) {
    if (s.get() == &srv) self = s;
  }
  Logger stdlib = logger_.Named("stdlib");
  // Creates a platform server on first use and returns the stored one afterwards. Two TLS
  // addresses that both speak h1 and h2 share one; a plain address gets another, because use_tls
  // is part of the key. The map slot starts out null, which marks a combination not built yet, and
  // the reference to it stays valid as others are added.
  auto platform_for = [&](bool h1, bool h2, bool use_tls) -> std::shared_ptr<http::Server> {
    auto& p = platform[{h1, h2, use_tls}];
    if (p) return p;
    http::ServerOptions o;
    o.handler = self;
    o.io = HTTPWorkers();
    o.read_timeout = srv.read_timeout.ToChrono();
    o.read_header_timeout = srv.read_header_timeout.ToChrono();
    o.write_timeout = srv.write_timeout.ToChrono();
    o.idle_timeout = srv.idle_timeout.ToChrono();
    o.max_header_bytes = srv.max_header_bytes;
    o.protocols.h1 = h1;
    // The one h2 argument means HTTP/2 over TLS or cleartext HTTP/2 depending on use_tls, so a
    // platform server has at most one of the two enabled.
    o.protocols.h2 = h2 && use_tls;
    o.protocols.h2c = h2 && !use_tls;
    // A negative interval switches keepalive off, while zero leaves it on.
    o.tcp_keepalive = srv.keepalive_interval.Nanoseconds() >= 0;
    // The cast to whole seconds truncates: 1500 ms becomes 1 second and 500 ms becomes 0. The same
    // holds for the interval below.
    o.tcp_keepalive_idle = std::chrono::duration_cast<std::chrono::seconds>(srv.keepalive_idle.ToChrono());
    o.tcp_keepalive_interval = std::chrono::duration_cast<std::chrono::seconds>(srv.keepalive_interval.ToChrono());
    o.tcp_keepalive_count = srv.keepalive_count;
    o.error_log = [stdlib](std::string_view line) { stdlib.Debug(line); };
    o.protocol_refused = [lg = logger_](const http::ConnInfo&, http::ConnProtocol p) {
      lg.Debug(p == http::ConnProtocol::kHTTP1 ? "h1 connection detected, but h1 is not enabled"
                                               : "h2/h2c connection detected, but h2/h2c is not enabled");
    };
    o.out_of_descriptors = [log = logger_](const http::DescriptorShortage& s) {
      log.Error("accepting connections: out of file descriptors",
                {String("address", s.address), String("error", s.error), Uint("suppressed", s.suppressed)});
    };
    // The hook is installed only if there is a wrapper or TLS to apply. It can hold a plain
    // pointer because the handler set above already keeps the server alive as long as the platform
    // server holds it.
    if (!srv.listenerWrappers.empty() || use_tls) {
      Server* s = &srv;
      o.wrap_conn = [s, use_tls](std::unique_ptr<net::Conn> c) { return s->WrapConn(std::move(c), use_tls); };
    }
    if (!srv.connStateFuncs.empty()) {
      // The hooks are copied into the closure, so functions added to the server after this point
      // do not reach this platform server.
      o.conn_state = [hooks = srv.connStateFuncs](const http::ConnInfo& c, http::ConnState state) {
        for (const auto& f : hooks) f(c, state);
      };
    }
    if (!srv.connContextFuncs.empty()) {
      o.conn_context = [hooks = srv.connContextFuncs](http::RequestContext ctx, const http::ConnInfo& c) {
        // Each hook receives the context returned by the one before it, so registration order
        // matters.
        for (const auto& f : hooks) ctx = f(std::move(ctx), c);
        return ctx;
      };
    }
    p = std::make_shared<http::Server>(std::move(o));
    // Registration is repeated for each platform server, so with two protocol sets the same
    // function is registered twice.
    for (const auto& f : srv.onShutdownFuncs) p->RegisterOnShutdown(f);
    return p;
  };

  for (size_t i = 0; i < srv.listen.size(); i++) {
    auto addr = ParseNetworkAddressWithDefaults(srv.listen[i], "tcp", 0);
    if (!addr) return Wrapf(addr.error(), "{}: parsing listen address '{}': {}", srv.name_, srv.listen[i], addr.error());
    // Stop walks this list to find out which addresses are also held by someone else.
    srv.addresses.push_back(*addr);
    const std::vector<std::string>& protos =
        srv.listen_protocols && (*srv.listen_protocols)[i] ? *(*srv.listen_protocols)[i] : srv.protocols;
    const bool h1 = Contains(protos, "h1"), h2 = Contains(protos, "h2"), h2c = Contains(protos, "h2c"),
               h3 = Contains(protos, "h3");
    for (unsigned k = 0; k < addr->PortRangeSize(); k++) {
      const std::string hostport = addr->JoinHostPort(k);
      // The HTTP port stays plain even on a server with policies.
      const bool use_tls = srv.tlsPolicies && addr->StartPort + k != HTTPPort();
      // HTTP/2 alone on a plain address opens no stream listener: h1 and h2c are false and use_tls
      // fails the middle test, which leaves just the warning below.
      if (h1 || (h2 && use_tls) || h2c) {
        std::shared_ptr<Closer> pooled;
        auto hl = ListenForHTTP(ctx_, *addr, k, ListenConfig{}, pooled);
        if (!hl) {
          if (hl.error().Is(kNotStreamListener)) {
            return Errorf("network '{}' cannot handle HTTP/1 or HTTP/2 connections", addr->Network);
          }
          return Wrapf(hl.error(), "listening on {}: {}", addr->At(k).String(), hl.error());
        }
        // Kept so that Stop can close the handle once the platform servers have drained.
        srv.listeners.push_back(pooled);
        // With port 0 the operating system picks the port, so the log is where the real address
        // can be found.
        if (!addr->IsUnixNetwork() && !addr->IsFdNetwork() && addr->StartPort == 0 && addr->EndPort == 0) {
          logger_.Info("port 0 listener",
                       {String("input_address", srv.listen[i]), String("actual_address", (*hl)->Addr())});
        }
        logger_.Debug("starting server loop",
                      {String("address", (*hl)->Addr()), Bool("tls", use_tls), Bool("http3", srv.h3server != nullptr)});
        auto p = platform_for(h1, use_tls ? h2 : (h2 || h2c), use_tls);
        if (orvak::Error err = p->Serve(*hl)) return Wrapf(err, "listening on {}: {}", addr->At(k).String(), err);
      }
      if (h2 && !use_tls) {
        logger_.Warn("HTTP/2 skipped because it requires TLS",
                     {String("network", addr->Network), String("addr", hostport)});
      }
      if (h3) {
        if (addr->IsUnixNetwork()) {
          logger_.Warn("HTTP/3 disabled because Unix can't multiplex STREAM and DGRAM on same socket",
                       {String("file", hostport)});
        } else if (use_tls) {
          logger_.Info("enabling HTTP/3 listener", {String("addr", hostport)});
          // The address is narrowed to one port first, which is why serveHTTP3 listens at offset
          // 0.
          if (orvak::Error err = serveHTTP3(srv, self, addr->At(k))) return err;
        } else {
          logger_.Warn("HTTP/3 skipped because it requires TLS",
                       {String("network", addr->Network), String("addr", hostport)});
        }
      }
    }
  }
  for (auto& [key, p] : platform) srv.platform_.push_back(p);
  srv.logger.Info("server running", {String("name", srv.name_), Strings("protocols", srv.protocols)});
  return {};
}

// The QUIC network of a listen address's network.
Result<std::string> getHTTP3Network(std::string_view network) {
  // Stream networks map to the datagram network of the same address family, so HTTP/3 shares the
  // port number with HTTP/1 and HTTP/2: "TCP4" is lowered to "tcp4" and gives "udp4". Datagram
  // socket names pass through, and names such as "unix" fail.
  std::string n(network);
  // The cast to unsigned char is required, because tolower is undefined for negative values other
  // than EOF.
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "tcp" || n == "udp") return std::string("udp");
  if (n == "tcp4" || n == "udp4") return std::string("udp4");
  if (n == "tcp6" || n == "udp6") return std::string("udp6");
  if (n == "unixgram" || n == "fdgram") return n;
  return Fail(Errorf("network '{}' cannot handle HTTP/3 connections", network));
}

// Opens one QUIC listener and attaches it to the server's single HTTP/3 server, which the first
// call creates. The caller must have established that the server has TLS policies, because they
// are dereferenced here.
orvak::Error App::serveHTTP3(Server& srv, const std::shared_ptr<Server>& self, const NetworkAddress& addr) {
  auto network = getHTTP3Network(addr.Network);
  if (!network) return Wrapf(network.error(), "starting HTTP/3 QUIC listener: {}", network.error());
  NetworkAddress qaddr = addr;
  qaddr.Network = *network;
  // Built once and reused for the server's further HTTP/3 addresses.
  if (!srv.quicTls) srv.quicTls = srv.tlsPolicies->QUICConfig();
  auto ql = qaddr.ListenQUIC(ctx_, 0, ListenConfig{}, srv.quicTls, srv.allow_0rtt);
  if (!ql) return Wrapf(ql.error(), "starting HTTP/3 QUIC listener: {}", ql.error());
  if (!srv.h3server) {
    http::Http3Options o;
    o.handler = self;
    o.idle_timeout = srv.idle_timeout.ToChrono();
    o.write_timeout = srv.write_timeout.ToChrono();
    o.max_header_bytes = srv.max_header_bytes;
    o.error_log = [stdlib = logger_.Named("stdlib")](std::string_view line) { stdlib.Debug(line); };
    srv.h3server = std::make_shared<http::Http3Server>(std::move(o));
    // Published after construction with release order, so a thread that loads the pointer with
    // acquire order sees a finished object. Stop clears it again before giving up its reference.
    srv.h3ptr_.store(srv.h3server.get(), std::memory_order_release);
  }
  srv.quicListeners.push_back(*ql);
  // Nothing joins this thread, so its captured shared pointers keep the HTTP/3 server and the
  // listener alive until Serve returns. It is Stop that closes the listener and shuts the server
  // down.
  std::thread([h3 = srv.h3server, l = *ql] { (void)h3->Serve(l); }).detach();
  return {};
}

orvak::Error App::Stop() {
  // Taken once before the loop, so all affected servers announce the same shutdown time.
  const auto scheduled = Now().wall + shutdown_delay.ToChrono();
  if (shutdown_delay.Nanoseconds() > 0) {
    bool any_closing = false;
    for (auto& [name, srv] : servers) {
      for (const auto& addr : srv->addresses) {
        for (unsigned k = 0; k < addr.PortRangeSize(); k++) {
          const std::string a = addr.JoinHostPort(k);
          // A count above one means that the address has another user, such as the new
          // configuration during a reload. Clients then see no closing, so this address gives no
          // reason to wait.
          if (ListenerUsage(addr.Network, a) > 1) {
            logger_.Debug("shutdown delay configured but listener will remain open", {String("address", a)});
          } else {
            logger_.Debug("listener closing and shutdown delay is configured", {String("address", a)});
            // The server is still handling requests at this point, so the time is written under
            // its lock.
            std::unique_lock lock(srv->shutdownAtMu);
            srv->shutdownAt = scheduled;
            any_closing = true;
          }
        }
      }
    }
    if (any_closing) {
      logger_.Info("shutdown scheduled",
                   {DurationField("delay_duration", shutdown_delay.ToChrono()), TimeField("time", scheduled)});
      // Stop blocks for the full delay while the listeners keep accepting; they are stopped
      // further down.
      std::this_thread::sleep_for(shutdown_delay.ToChrono());
    }
  }

  // A zero or negative grace period leaves both values at their defaults. An empty cause doubles
  // as the sign that there is no deadline, and the watcher below is then not started.
  http::Deadline deadline{};
  std::string cause;
  if (grace_period.Nanoseconds() <= 0) {
    logger_.Info("servers shutting down with eternal grace period");
  } else {
    // The steady clock keeps the grace period unaffected by changes to the wall clock. The message
    // shows whole seconds, so 1500 ms reads as 1s.
    deadline = std::chrono::steady_clock::now() + grace_period.ToChrono();
    cause = fmt::format("server graceful shutdown {}s timeout",
                        std::chrono::duration_cast<std::chrono::seconds>(grace_period.ToChrono()).count());
    logger_.Info("servers shutting down; grace period initiated",
                 {DurationField("duration", grace_period.ToChrono())});
  }

  struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    size_t finished = 0;
  };
  // Nothing accepted once Stop has returned may reach these servers: a
  // reload answers after Stop, and from then on the new configuration's
  // servers take every connection. So accepting ends here, before the
  // drain that may run on in the background; the first close of a QUIC
  // listener ends its new connections the same way.
  for (auto& [name, srv] : servers) {
    for (auto& p : srv->platform_) p->StopAccepting();
    for (auto& l : srv->quicListeners) {
      // Close errors are logged and not returned, so one failing listener does not keep the
      // remaining servers from stopping.
      if (orvak::Error err = l->Close()) logger_.Error("http3 listener close", {ErrorField(err)});
    }
  }

  // Shared, because on a reload Stop can return while drains still have to report to it.
  auto counter = std::make_shared<Counter>();
  size_t total = 0;
  for (auto& [name, srv] : servers) {
    // Moving the handles out makes the drain their owner and leaves the server without them, so a
    // second Stop finds nothing left to shut down.
    auto platform = std::move(srv->platform_);
    auto listeners = std::move(srv->listeners);
    Logger log = logger_;
    std::vector<std::string> addresses = srv->listen;
    total++;
    // Keeps the server (its handler chains) alive while its requests drain.
    std::shared_ptr<Server> keep = srv;
    // The HTTP/3 server holds the server as its handler: the drain takes
    // it, which ends that cycle.
    auto h3 = std::move(srv->h3server);
    auto quic = std::move(srv->quicListeners);
    // Captures by value, since the drain may outlive this call. It is mutable so that it can
    // release the captured pointers in a chosen order at its end.
    auto drain = [=, platform = std::move(platform), listeners = std::move(listeners)]() mutable {
      // HTTP/3 drains beside HTTP/1 and HTTP/2: its listeners stopped
      // accepting above; the second close gives the socket back once the
      // connections are done.
      std::thread h3_drain([&] {
        if (!h3) return;
        if (orvak::Error err = h3->Shutdown(deadline)) {
          // A bare timeout is replaced by the message that names the grace period; without a
          // deadline the original error is kept.
          if (err.Is(http::kShutdownTimeout) && !cause.empty()) err = Error::New(cause);
          log.Error("HTTP/3 server shutdown", {ErrorField(err), Strings("addresses", addresses)});
        }
        for (auto& l : quic) {
          if (orvak::Error err = l->Close()) log.Error("http3 listener close socket", {ErrorField(err)});
        }
      });
      for (auto& p : platform) {
        if (orvak::Error err = p->Shutdown(deadline)) {
          if (err.Is(http::kShutdownTimeout) && !cause.empty()) err = Error::New(cause);
          log.Error("server shutdown", {ErrorField(err), Strings("addresses", addresses)});
        }
      }
      for (auto& l : listeners) l->Close();
      // The thread works on this lambda's captures by reference, so it has to finish before they
      // are released below. Running both drains side by side also lets them use the same deadline
      // in full.
      h3_drain.join();
      quic.clear();
      // Cleared before the reference goes, so that the published pointer does not outlast the
      // object it names.
      keep->h3ptr_.store(nullptr, std::memory_order_release);
      h3.reset();
      platform.clear();
      // Let go before the counter goes up: once the waiting Stop sees all drains finished, none of
      // them still holds a server.
      keep.reset();
      std::lock_guard lock(counter->mu);
      counter->finished++;
      counter->cv.notify_all();
    };
    // A member of the process's background work, so the exit waits for it
    // even when a reload started it; once the exit has closed that, it runs
    // here.
    auto shared = std::make_shared<decltype(drain)>(std::move(drain));
    // Go returns false when it does not take the task, so the drain runs once either way. The
    // shared pointer lets the task and the direct call refer to the same drain.
    if (!async::Go(async::ProcessTasks(), [shared] { (*shared)(); })) (*shared)();
  }
  // On a reload the old servers drain in the background; at exit the
  // process waits for them.
  if (Exiting()) {
    std::unique_lock lock(counter->mu);
    // The predicate covers drains that finished before the wait began, and with no servers it
    // holds at once.
    counter->cv.wait(lock, [&] { return counter->finished == total; });
  }

  // The stop hooks get a context that ends with the grace period, with its
  // cause, or when Stop returns.
  auto [grace, end_grace] = NewContextWithCause(Context());
  struct GraceTimer {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
  };
  auto timer = std::make_shared<GraceTimer>();
  std::thread watcher;
  if (!cause.empty()) {
    watcher = std::thread([timer, deadline, cause, end = end_grace] {
      std::unique_lock lock(timer->mu);
      // wait_until gives false only if the deadline passes while over is still unset; just then
      // does the watcher end the context with the timeout cause.
      if (!timer->cv.wait_until(lock, deadline, [&] { return timer->over; })) end(Error::New(cause));
    });
  }
  // Hooks run one after another on this thread, on a reload possibly while requests still drain.
  // The deadline reaches them only through the context, so a hook that ignores it delays Stop.
  for (auto& [name, srv] : servers) {
    for (const auto& hook : srv->onStopFuncs) {
      if (orvak::Error err = hook(grace)) logger_.Error("server stop hook", {String("server", name), ErrorField(err)});
    }
  }
  {
    // The flag is set under the mutex so that the watcher cannot miss the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(timer->mu);
    timer->over = true;
  }
  timer->cv.notify_all();
  // A std::thread destroyed while still joinable terminates the process, so the watcher is joined
  // before it goes out of scope.
  if (watcher.joinable()) watcher.join();
  // Tells Cleanup that the shutdown has been done, so it is not run a second time.
  stopped_ = true;
  end_grace(Error());
  return {};
}

// Also covers an app that is discarded without having been stopped: Stop then runs here first,
// while the contexts it logs and shuts down with are still in place.
orvak::Error App::Cleanup() {
  if (!stopped_) Stop();
  // The Contexts hold the modules loaded through them, this app included:
  // let go of them so the configuration can be freed.
  ctx_ = Context();
  tlsApp.reset();
  for (auto& [name, srv] : servers) {
    // Each server has its own context derived from the app's, so clearing the app's copy alone
    // would leave those references behind.
    if (srv) srv->ctx_ = Context();
  }
  return {};
}

void RegisterApp() { RegisterModule<App>(); }

}  // namespace orvak::modules::orvakhttp
