#include "modules/orvakhttp/reverseproxy/transport.h"
#include "modules/orvakhttp/reverseproxy/upstreamlookup.h"

#include <algorithm>

#include <netdb.h>
#include <sys/socket.h>

#include <random>

#include "core/listen.h"
#include "core/log_encoder.h"
#include "modules/orvakhttp/reverseproxy/hosts.h"
#include "modules/orvakhttp/vars.h"
#include "platform/dns/client.h"
#include "platform/http/body.h"
#include "platform/http/proxy_env.h"
#include "platform/json/writer.h"
#include "platform/proxyproto/header.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// A TCP upstream connection whose every read and write must make progress
// within its timeout; the client's own deadlines still apply.
using http::Deadline;

class tcpRWTimeoutConn final : public net::ForwardingConn {
 public:
  tcpRWTimeoutConn(std::unique_ptr<net::Conn> inner, std::chrono::nanoseconds readTimeout,
                   std::chrono::nanoseconds writeTimeout, Logger logger)
      : ForwardingConn(std::move(inner)),
        readTimeout_(readTimeout),
        writeTimeout_(writeTimeout),
        logger_(std::move(logger)) {}

  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (readTimeout_.count() > 0) {
      if (orvak::Error err = inner_->SetReadDeadline(earliest(read_, readTimeout_))) {
        logger_.Error("failed to set read deadline", {ErrorField(err)});
      }
    }
    return inner_->ReadSome(buf);
  }
  Task<orvak::Error> Write(std::string_view data) override {
    armWrite();
    return inner_->Write(data);
  }
  Task<orvak::Error> Writev(std::span<const std::string_view> parts) override {
    armWrite();
    return inner_->Writev(parts);
  }
  orvak::Error SetReadDeadline(Deadline d) override {
    read_ = d;
    return inner_->SetReadDeadline(d);
  }
  orvak::Error SetWriteDeadline(Deadline d) override {
    write_ = d;
    return inner_->SetWriteDeadline(d);
  }

 private:
  static Deadline earliest(Deadline outer, std::chrono::nanoseconds timeout) {
    const Deadline own = std::chrono::steady_clock::now() + timeout;
    return outer == Deadline{} ? own : std::min(outer, own);
  }
  void armWrite() {
    if (writeTimeout_.count() <= 0) return;
    if (orvak::Error err = inner_->SetWriteDeadline(earliest(write_, writeTimeout_))) {
      logger_.Error("failed to set write deadline", {ErrorField(err)});
    }
  }

  std::chrono::nanoseconds readTimeout_, writeTimeout_;
  Logger logger_;
  Deadline read_{}, write_{};
};

}  // namespace

// What the transport's dialer needs of one request.
struct dialSetup {
  std::shared_ptr<net::Dialer> dialer;
  std::chrono::nanoseconds readTimeout{0}, writeTimeout{0};
  Logger logger;
  // Set with `proxy_protocol`: the header for the request's client, or why
  // there is none.
  std::optional<Result<std::string>> proxyHeader;
  std::string proxyVersion;
};

namespace {

Task<Result<std::unique_ptr<net::Conn>>> dialUpstream(std::shared_ptr<const dialSetup> setup, std::string network,
                                                      std::string address, Deadline deadline) {
  auto conn = co_await setup->dialer->Dial(network, address, deadline);
  if (!conn) {
    if (conn.error().Is(net::kDialError)) co_return conn;
    co_return Fail(orvak::Error::Wrap(conn.error(), conn.error().message(), &net::kDialError));
  }
  if (setup->proxyHeader) {
    const Result<std::string>& header = *setup->proxyHeader;
    if (!header) {
      (*conn)->Close();
      co_return Fail(header.error());
    }
    setup->logger.Debug("sending proxy protocol header " + setup->proxyVersion, {String("header", *header)});
    if (orvak::Error err = co_await (*conn)->Write(*header)) {
      (*conn)->Close();
      co_return Fail(orvak::Error::Wrap(err, err.message(), &net::kDialError));
    }
  }
  if (!network.starts_with("tcp") || (setup->readTimeout.count() <= 0 && setup->writeTimeout.count() <= 0)) {
    co_return conn;
  }
  co_return std::unique_ptr<net::Conn>(std::make_unique<tcpRWTimeoutConn>(std::move(*conn), setup->readTimeout,
                                                                          setup->writeTimeout, setup->logger));
}


// The dialer's local address for `local_address`.
Result<std::string> localDialAddress(const std::string& text) {
  auto na = ParseNetworkAddressWithDefaults(text, "tcp", 0);
  if (!na) return Fail(na.error());
  if (na->PortRangeSize() > 1) return Fail(orvak::Error::New("local_address must be a single address, not a port range"));
  const std::string& n = na->Network;
  if (n == "tcp" || n == "tcp4" || n == "tcp6") {
    if (na->Host.empty() || net::ParseIP(na->Host)) return na->JoinHostPort(0);
    // A name is looked up once, here, as the address to bind.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = n == "tcp4" ? AF_INET : n == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(na->Host.c_str(), nullptr, &hints, &res); rc != 0 || !res) {
      return Fail(Errorf("lookup {}: {}", na->Host, gai_strerror(rc)));
    }
    std::string host = net::SockaddrString(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    auto hp = net::SplitHostPortView(host);
    return net::JoinHostPort(hp ? hp->host : std::string_view(host), std::to_string(na->StartPort));
  }
  if (n == "udp" || n == "udp4" || n == "udp6") {
    return Fail(orvak::Error::New("local_address must be a TCP address, not a UDP address"));
  }
  if (n == "unix" || n == "unixgram" || n == "unixpacket") return na->JoinHostPort(0);
  return Fail(orvak::Error::New("unsupported network"));
}

// Looks a host's addresses up with the chosen DNS servers, starting with one
// picked at random (the next ones if it fails).
Task<Result<std::vector<std::string>>> lookupWith(std::vector<std::string> servers, std::string host) {
  if (servers.empty()) co_return Fail(Errorf("lookup {}: the resolver has no addresses", host));
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::rotate(servers.begin(), servers.begin() + std::uniform_int_distribution<size_t>(0, servers.size() - 1)(rng),
              servers.end());
  dns::Resolver r(std::move(servers));
  auto ips = co_await r.LookupIP(host);
  if (!ips) co_return Fail(Wrapf(ips.error(), "lookup {}: {}", host, ips.error()));
  co_return std::move(*ips);
}

// The TLS client handshake over a dialed upstream connection.
Task<Result<std::unique_ptr<net::Conn>>> upgradeTLS(std::unique_ptr<net::Conn> conn, std::string serverName,
                                                    std::vector<std::string> alpn, net::SslCtx ctx, bool insecure,
                                                    std::chrono::nanoseconds timeout) {
  net::TlsClientOptions o;
  o.ctx = std::move(ctx);
  o.server_name = std::move(serverName);
  o.alpn = alpn.empty() ? std::vector<std::string>{"http/1.1"} : std::move(alpn);
  o.insecure_skip_verify = insecure;
  o.handshake_timeout = timeout;
  auto tls = co_await net::TlsConn::Connect(std::move(conn), o);
  if (!tls) {
    if (timeout.count() > 0 && tls.error().Is(net::kTimeout)) {
      co_return Fail(orvak::Error::Wrap(
          tls.error(),
          fmt::format("HTTP transport TLS handshake {}s timeout",
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
          &net::kTimeout));
    }
    co_return Fail(tls.error());
  }
  co_return std::unique_ptr<net::Conn>(std::move(*tls));
}

}  // namespace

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

const json::Record<UpstreamResolver>& UpstreamResolver::JsonFields() {
  static const json::Record<UpstreamResolver> r{
      json::Field("addresses", &UpstreamResolver::Addresses, json::kOmitEmpty),
  };
  return r;
}

const json::Record<TLSConfig>& TLSConfig::JsonFields() {
  static const json::Record<TLSConfig> r{
      json::Field("ca", &TLSConfig::CARaw, json::kOmitEmpty, "namespace=tls.ca_pool.source inline_key=provider"),
      json::Field("root_ca_pool", &TLSConfig::RootCAPool, json::kOmitEmpty),
      json::Field("root_ca_pem_files", &TLSConfig::RootCAPEMFiles, json::kOmitEmpty),
      json::Field("client_certificate_file", &TLSConfig::ClientCertificateFile, json::kOmitEmpty),
      json::Field("client_certificate_key_file", &TLSConfig::ClientCertificateKeyFile, json::kOmitEmpty),
      json::Field("client_certificate_automate", &TLSConfig::ClientCertificateAutomate, json::kOmitEmpty),
      json::Field("insecure_skip_verify", &TLSConfig::InsecureSkipVerify, json::kOmitEmpty),
      json::Field("handshake_timeout", &TLSConfig::HandshakeTimeout, json::kOmitEmpty),
      json::Field("server_name", &TLSConfig::ServerName, json::kOmitEmpty),
      json::Field("renegotiation", &TLSConfig::Renegotiation, json::kOmitEmpty),
      json::Field("except_ports", &TLSConfig::ExceptPorts, json::kOmitEmpty),
      json::Field("curves", &TLSConfig::Curves, json::kOmitEmpty),
  };
  return r;
}

const json::Record<HTTPTransport>& HTTPTransport::JsonFields() {
  static const json::Record<HTTPTransport> r{
      json::Field("resolver", &HTTPTransport::Resolver, json::kOmitEmpty),
      json::Field("tls", &HTTPTransport::TLS, json::kOmitEmpty),
      json::Field("keep_alive", &HTTPTransport::KeepAlive, json::kOmitEmpty),
      json::Field("compression", &HTTPTransport::Compression, json::kOmitEmpty),
      json::Field("max_conns_per_host", &HTTPTransport::MaxConnsPerHost, json::kOmitEmpty),
      json::Field("proxy_protocol", &HTTPTransport::ProxyProtocol, json::kOmitEmpty),
      json::Field("forward_proxy_url", &HTTPTransport::ForwardProxyURL, json::kOmitEmpty),
      json::Field("dial_timeout", &HTTPTransport::DialTimeout, json::kOmitEmpty),
      json::Field("dial_fallback_delay", &HTTPTransport::DialFallbackDelay, json::kOmitEmpty),
      json::Field("response_header_timeout", &HTTPTransport::ResponseHeaderTimeout, json::kOmitEmpty),
      json::Field("expect_continue_timeout", &HTTPTransport::ExpectContinueTimeout, json::kOmitEmpty),
      json::Field("max_response_header_size", &HTTPTransport::MaxResponseHeaderSize, json::kOmitEmpty),
      json::Field("write_buffer_size", &HTTPTransport::WriteBufferSize, json::kOmitEmpty),
      json::Field("read_buffer_size", &HTTPTransport::ReadBufferSize, json::kOmitEmpty),
      json::Field("read_timeout", &HTTPTransport::ReadTimeout, json::kOmitEmpty),
      json::Field("write_timeout", &HTTPTransport::WriteTimeout, json::kOmitEmpty),
      json::Field("versions", &HTTPTransport::Versions, json::kOmitEmpty),
      json::Field("local_address", &HTTPTransport::LocalAddress, json::kOmitEmpty),
      json::Field("network_proxy", &HTTPTransport::NetworkProxyRaw, json::kOmitEmpty,
                  "namespace=orvak.network_proxy inline_key=from"),
  };
  return r;
}

ModuleInfo HTTPTransport::OrvakModule() const {
  return {"http.reverse_proxy.transport.http", [] { return std::make_unique<HTTPTransport>(); }};
}

Result<http::TransportOptions> HTTPTransport::NewTransport(Context& ctx) {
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

  if (!LocalAddress.empty()) {
    auto local = localDialAddress(LocalAddress);
    if (!local) return Fail(local.error());
    o.dial.local_address = std::move(*local);
  }

  if (Resolver) {
    if (orvak::Error err = Resolver->ParseAddresses()) return Fail(err);
    std::vector<std::string> servers;
    for (const NetworkAddress& na : Resolver->netAddrs) servers.push_back(na.JoinHostPort(0));
    o.dial.lookup = [servers](std::string host) { return lookupWith(servers, std::move(host)); };
  }

  if (!ForwardProxyURL.empty()) {
    logger_.Warn("forward_proxy_url is deprecated; use network_proxy instead");
    json::Writer w;
    w.BeginObject();
    w.Key("from");
    w.String("url");
    w.Key("url");
    w.String(ForwardProxyURL);
    w.EndObject();
    NetworkProxyRaw = json::RawMessage(w.Take());
  }
  proxyFunc_ = nullptr;
  proxyFromEnv_ = NetworkProxyRaw.empty();
  if (proxyFromEnv_) proxyEnv_ = http::ProxyEnv::FromProcess();
  if (!NetworkProxyRaw.empty()) {
    auto mod = ctx.LoadModule(*this, &HTTPTransport::NetworkProxyRaw);
    if (!mod) return Fail(Wrapf(mod.error(), "failed to load network_proxy module: {}", mod.error()));
    auto* producer = dynamic_cast<ProxyFuncProducer*>(mod->get());
    if (!producer) return Fail(Errorf("network_proxy module '{}' is not a proxy function", GetModuleID(**mod)));
    proxyFunc_ = producer->ProxyFunc();
    networkProxyModule_ = std::move(*mod);
  }

  o.response_header_timeout = ms(ResponseHeaderTimeout);
  o.expect_continue_timeout = ms(ExpectContinueTimeout);
  if (MaxConnsPerHost > 0) o.max_conns_per_host = static_cast<size_t>(MaxConnsPerHost);
  if (MaxResponseHeaderSize > 0) o.max_response_header_bytes = static_cast<size_t>(MaxResponseHeaderSize);
  if (ReadBufferSize > 0) o.read_buffer_size = static_cast<size_t>(ReadBufferSize);
  if (WriteBufferSize > 0) o.write_buffer_size = static_cast<size_t>(WriteBufferSize);

  const auto warnIfInsecure = [this] {
    if (tlsSettings_ && tlsSettings_->InsecureSkipVerify) {
      logger_.Warn("TLS certificates of upstreams are not verified (insecure_skip_verify): connections to them can be "
                   "intercepted");
    }
  };
  // HTTP/3 alone: every request goes through the HTTP/3 client, whose TLS
  // settings are made below (once: loading the `ca` module uses it up).
  const bool h3Only = Versions.size() == 1 && Versions[0] == "3";
  if (TLS && !h3Only) {
    auto settings = TLS->MakeTLSClientConfig(ctx);
    if (!settings) return Fail(Wrapf(settings.error(), "making TLS client config: {}", settings.error()));
    tlsSettings_ = std::move(*settings);
    auto sslctx = NewClientSslCtx(tlsSettings_ ? *tlsSettings_ : TLSClientSettings{});
    if (!sslctx) return Fail(Wrapf(sslctx.error(), "making TLS client config: {}", sslctx.error()));
    tlsCtx_ = std::move(*sslctx);
    warnIfInsecure();
    serverNameHasPlaceholder_ = TLS->ServerName.find('{') != std::string::npos;
    if (tlsSettings_ && !serverNameHasPlaceholder_) o.tls.server_name = tlsSettings_->ServerName;
    o.tls.insecure_skip_verify = tlsSettings_ && tlsSettings_->InsecureSkipVerify;
    o.tls_upgrade = [ctx = tlsCtx_, timeout = TLS->HandshakeTimeout.ToChrono(),
                     insecure = o.tls.insecure_skip_verify](std::unique_ptr<net::Conn> conn, std::string server_name,
                                                            const http::ClientTlsSettings& settings) {
      return upgradeTLS(std::move(conn), std::move(server_name), settings.alpn, ctx, insecure, timeout);
    };
  }

  if (KeepAlive->Enabled == false) o.disable_keep_alives = true;
  o.max_idle_conns = KeepAlive->MaxIdleConns > 0 ? static_cast<size_t>(KeepAlive->MaxIdleConns) : 0;
  // A negative count keeps no idle connection.
  o.max_idle_conns_per_host =
      KeepAlive->MaxIdleConnsPerHost > 0 ? static_cast<size_t>(KeepAlive->MaxIdleConnsPerHost) : 0;
  o.idle_conn_timeout = ms(KeepAlive->IdleTimeout);

  if (h3Only) {
    // QUIC is TLS always: without `tls` there would be no trust to verify
    // the upstream with, and requests would go out as http://.
    if (!TLS) return Fail(orvak::Error::New("HTTP/3 to the upstream requires tls"));
    auto settings = TLS->MakeTLSClientConfig(ctx);
    if (!settings) {
      return Fail(Wrapf(settings.error(), "making TLS client config for HTTP/3 transport: {}", settings.error()));
    }
    tlsSettings_ = std::move(*settings);
    auto h3tls = NewH3TLSSettings(tlsSettings_ ? *tlsSettings_ : TLSClientSettings{});
    if (!h3tls) return Fail(Wrapf(h3tls.error(), "making TLS client config for HTTP/3 transport: {}", h3tls.error()));
    warnIfInsecure();
    // Placeholders are resolved per request.
    serverNameHasPlaceholder_ = TLS->ServerName.find('{') != std::string::npos;
    if (serverNameHasPlaceholder_) h3tls->server_name.clear();
    http::H3ClientOptions h3o;
    h3o.tls = std::move(*h3tls);
    auto h3 = http::H3Transport::New(std::move(h3o));
    if (!h3) return Fail(Wrapf(h3.error(), "making TLS client config for HTTP/3 transport: {}", h3.error()));
    h3Transport_ = std::move(*h3);
  } else if (std::find(Versions.begin(), Versions.end(), "3") != Versions.end()) {
    return Fail(orvak::Error::New("if HTTP/3 is enabled to the upstream, no other HTTP versions are supported"));
  }
  const auto has = [&](std::string_view v) { return std::find(Versions.begin(), Versions.end(), v) != Versions.end(); };
  o.http2 = has("2") || has("h2c");
  o.h2c = has("h2c");

  auto setup = std::make_shared<dialSetup>();
  setup->dialer = std::make_shared<net::Dialer>(o.dial);
  setup->readTimeout = ReadTimeout.ToChrono();
  setup->writeTimeout = WriteTimeout.ToChrono();
  setup->logger = logger_;
  dialSetup_ = setup;
  if (ReadTimeout.Nanoseconds() > 0 || WriteTimeout.Nanoseconds() > 0) {
    o.dial_func = [setup](std::string network, std::string address, Deadline deadline) {
      return dialUpstream(setup, std::move(network), std::move(address), deadline);
    };
  }
  return o;
}

orvak::Error HTTPTransport::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (Versions.empty()) Versions = {"1.1", "2"};
  for (const std::string& v : Versions) {
    if (v != "1.1" && v != "2" && v != "h2c" && v != "3") {
      return Errorf("unsupported HTTP version: {}, supported version: 1.1, 2, h2c, 3", v);
    }
  }
  auto o = NewTransport(ctx);
  if (!o) return o.error();
  transport_ = std::make_unique<http::Transport>(std::move(*o));
  return {};
}

orvak::Error HTTPTransport::EnableTLS(const TLSConfig& base) {
  TLS = std::make_shared<TLSConfig>(base);
  return {};
}

orvak::Error HTTPTransport::EnableH2C() {
  Versions = {"h2c", "2"};
  return {};
}

orvak::Error HTTPTransport::Cleanup() {
  if (transport_) transport_->CloseIdleConnections();
  return {};
}

orvak::Error UpstreamResolver::ParseAddresses() {
  auto parsed = reverseproxy::ParseAddresses(*this);
  if (!parsed) return parsed.error();
  netAddrs = std::move(*parsed);
  return {};
}

std::shared_ptr<headers::HeaderOps> HTTPTransport::RequestHeaderOps() const {
  if (!TLS) return nullptr;
  auto ops = std::make_shared<headers::HeaderOps>();
  ops->Set["Host"] = {"{http.reverse_proxy.upstream.hostport}"};
  return ops;
}

void HTTPTransport::OverrideHealthCheckScheme(http::URL& base, std::string_view port) const {
  if (!TLS) return;
  if (std::find(TLS->ExceptPorts.begin(), TLS->ExceptPorts.end(), port) != TLS->ExceptPorts.end()) return;
  base.scheme = "https";
}

bool HTTPTransport::shouldUseTLS(const http::Request& req) const {
  if (!TLS) return false;
  std::string port;
  if (auto hp = net::SplitHostPortView(req.url.host)) port = std::string(hp->port);
  return std::find(TLS->ExceptPorts.begin(), TLS->ExceptPorts.end(), port) == TLS->ExceptPorts.end();
}

void HTTPTransport::SetScheme(http::Request& req) const {
  if (!req.url.scheme.empty()) return;
  req.url.scheme = shouldUseTLS(req) ? "https" : "http";
}

Result<std::optional<std::string>> HTTPTransport::chooseProxy(http::Request& req, std::string_view url) const {
  Result<std::string> proxy = std::string();
  if (proxyFunc_) {
    std::shared_ptr<Replacer> repl = ReplacerOf(req);
    proxy = proxyFunc_(ProxyRequest{url, repl.get()});
  } else if (proxyFromEnv_ && (!proxyEnv_.http_proxy.empty() || !proxyEnv_.https_proxy.empty())) {
    proxy = http::ProxyForURL(proxyEnv_, url);
  }
  if (!proxy) return Fail(proxy.error());
  if (!proxy->empty()) SetVar(req.ctx, "reverse_proxy.proxy", *proxy);
  return std::optional<std::string>(std::move(*proxy));
}

Task<Result<http::ClientResponse>> HTTPTransport::RoundTrip(http::Request& req) {
  if (!transport_) co_return Fail(orvak::Error::New("transport not provisioned"));
  const DialInfo* di = GetDialInfo(req.ctx);
  http::ClientRequest cr;
  cr.method = req.method;
  SetScheme(req);
  // A socket path is no URL host: the dial target says where to go.
  std::string_view url_host = req.url.host;
  if (di && (di->Network.starts_with("unix") || di->Network == "fd")) url_host = "localhost";
  {
    const std::string uri = req.url.RequestURI();
    cr.url.reserve(req.url.scheme.size() + 3 + url_host.size() + uri.size());
    cr.url.append(req.url.scheme).append("://").append(url_host).append(uri);
  }
  // The fields go out without a copy: lent to the exchange, given back
  // (without the Host added here) once it returns.
  struct lentHeader {
    http::Header& from;
    http::Header& to;
    bool lent;
    ~lentHeader() {
      if (!lent) return;
      std::swap(from, to);
      from.Del("Host");
    }
  } lend{req.header, cr.header, !req.header.Has("Host")};
  if (lend.lent) {
    std::swap(cr.header, req.header);
  } else {
    cr.header = req.header;
  }
  cr.header.Set("Host", req.host);
  if (serverNameHasPlaceholder_ && tlsSettings_) {
    std::shared_ptr<Replacer> repl = ReplacerOf(req);
    if (repl) cr.tls_server_name = repl->ReplaceAll(tlsSettings_->ServerName, "");
  }
  if (req.body && req.body != http::NoBody()) {
    cr.body_source = req.body;
    cr.content_length = req.content_length;
  } else {
    cr.content_length = 0;
  }
  if (auto* f = req.ctx.Get<const InformationalFunc*>(kInformationalCtxKey); f && *f) cr.on_informational = **f;
  // A client that goes away ends the exchange.
  cr.cancel = req.client_gone;
  // HTTP/3 goes to the URL's host and port, where the handler put the dial
  // address; dialer, proxy and PROXY header are the TCP client's alone.
  if (h3Transport_) co_return co_await h3Transport_->RoundTrip(cr);

  auto proxy = chooseProxy(req, cr.url);
  if (!proxy) co_return Fail(proxy.error());
  const bool viaProxy = *proxy && !(*proxy)->empty();
  cr.proxy = std::move(*proxy);
  // Through a proxy the proxy is dialed; a Unix socket upstream never is.
  if (di && (!viaProxy || di->Network.starts_with("unix"))) {
    cr.dial_network = di->Network;
    cr.dial_address = di->Address;
  }
  if (const ReplacerValue h1 = GetVar(req.ctx, "reverse_proxy.tls_h1_only"); h1.Get<bool>() && *h1.Get<bool>()) {
    cr.http1_only = true;
  }
  if (!ProxyProtocol.empty()) {
    // Each client's connections carry its own header: they are pooled apart.
    auto setup = std::make_shared<dialSetup>(*dialSetup_);
    const ProxyProtocolInfo* info = GetProxyProtocolInfo(req.ctx);
    setup->proxyHeader = proxyProtocolHeader(ProxyProtocol, info);
    setup->proxyVersion = ProxyProtocol;
    cr.pool_key = info ? "proxy-protocol:" + info->String() : "proxy-protocol:";
    cr.dial_func = [setup = std::shared_ptr<const dialSetup>(std::move(setup))](
                       std::string network, std::string address, Deadline deadline) {
      return dialUpstream(setup, std::move(network), std::move(address), deadline);
    };
  }
  co_return co_await transport_->RoundTrip(cr);
}

// ---- PROXY protocol

std::string ProxyProtocolInfo::String() const {
  if (!Addr) return "invalid AddrPort";
  return net::JoinHostPort(net::AddrString(*Addr), std::to_string(Port));
}

namespace {
struct proxyProtocolInfoValue final : Stringer {
  std::shared_ptr<const ProxyProtocolInfo> info;
  std::string String() const override { return info->String(); }
};
}  // namespace

void SetProxyProtocolInfo(const http::RequestContext& ctx, std::shared_ptr<const ProxyProtocolInfo> info) {
  auto v = std::make_shared<proxyProtocolInfoValue>();
  v->info = std::move(info);
  SetVar(ctx, kProxyProtocolInfoVar, std::shared_ptr<const Stringer>(std::move(v)));
}

const ProxyProtocolInfo* GetProxyProtocolInfo(const http::RequestContext& ctx) {
  ReplacerValue v = GetVar(ctx, kProxyProtocolInfoVar);
  const auto* s = v.Get<std::shared_ptr<const Stringer>>();
  if (!s || !*s) return nullptr;
  const auto* p = dynamic_cast<const proxyProtocolInfoValue*>(s->get());
  return p ? p->info.get() : nullptr;
}

Result<std::string> proxyProtocolHeader(std::string_view version, const ProxyProtocolInfo* info) {
  if (!info) return Fail(orvak::Error::New("failed to get proxy protocol info from context"));
  proxyproto::Header h;
  if (version == "v1") {
    h.version = 1;
  } else if (version == "v2") {
    h.version = 2;
  } else {
    return Fail(orvak::Error::New("unexpected proxy protocol version"));
  }
  if (!info->Addr) return Fail(orvak::Error::New("unexpected remote addr type in proxy protocol info"));
  const net::IPAddr& ip = *info->Addr;
  h.command = proxyproto::Command::kProxy;
  h.transport = proxyproto::Transport::kStream;
  if (ip.is4 || ip.Is4In6()) {
    h.family = proxyproto::Family::kInet;
    net::IPAddr v4;
    v4.is4 = true;
    const size_t off = ip.is4 ? 0 : 12;
    std::copy(ip.bytes.begin() + off, ip.bytes.begin() + off + 4, v4.bytes.begin());
    h.source = {net::AddrString(v4), info->Port};
    h.destination = {"0.0.0.0", 0};
  } else {
    h.family = proxyproto::Family::kInet6;
    net::IPAddr noZone = ip;
    noZone.zone.clear();
    h.source = {net::AddrString(noZone), info->Port};
    h.destination = {"::", 0};
  }
  return proxyproto::Format(h);
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
