#include "modules/orvakhttp/reverseproxy/transport.h"

#include <algorithm>

#include "core/log_encoder.h"
#include "modules/orvakhttp/reverseproxy/hosts.h"
#include "platform/http/body.h"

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

Task<Result<std::unique_ptr<net::Conn>>> dialWithRWTimeouts(std::shared_ptr<net::Dialer> dialer, std::string network,
                                                            std::string address, Deadline deadline,
                                                            std::chrono::nanoseconds readTimeout,
                                                            std::chrono::nanoseconds writeTimeout, Logger logger) {
  auto conn = co_await dialer->Dial(network, address, deadline);
  if (!conn || !network.starts_with("tcp")) co_return conn;
  co_return std::unique_ptr<net::Conn>(
      std::make_unique<tcpRWTimeoutConn>(std::move(*conn), readTimeout, writeTimeout, std::move(logger)));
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
  o.expect_continue_timeout = ms(ExpectContinueTimeout);
  if (MaxConnsPerHost > 0) o.max_conns_per_host = static_cast<size_t>(MaxConnsPerHost);
  if (MaxResponseHeaderSize > 0) o.max_response_header_bytes = static_cast<size_t>(MaxResponseHeaderSize);
  if (KeepAlive->Enabled == false) o.disable_keep_alives = true;
  o.max_idle_conns = KeepAlive->MaxIdleConns > 0 ? static_cast<size_t>(KeepAlive->MaxIdleConns) : 0;
  // A negative count keeps no idle connection.
  o.max_idle_conns_per_host =
      KeepAlive->MaxIdleConnsPerHost > 0 ? static_cast<size_t>(KeepAlive->MaxIdleConnsPerHost) : 0;
  o.idle_conn_timeout = ms(KeepAlive->IdleTimeout);
  if (ReadTimeout.Nanoseconds() > 0 || WriteTimeout.Nanoseconds() > 0) {
    o.dial_func = [dialer = std::make_shared<net::Dialer>(o.dial), rt = ReadTimeout.ToChrono(),
                   wt = WriteTimeout.ToChrono(), logger = logger_](std::string network, std::string address,
                                                                   Deadline deadline) {
      return dialWithRWTimeouts(dialer, std::move(network), std::move(address), deadline, rt, wt, logger);
    };
  }
  return o;
}

orvak::Error HTTPTransport::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  // Settings the client cannot honour yet fail the load: quietly sending
  // plaintext where TLS was asked for, or skipping a PROXY header, would
  // be worse than refusing.
  std::vector<std::string_view> unsupported;
  if (TLS) unsupported.push_back("tls");
  if (Resolver) unsupported.push_back("resolver");
  if (!ProxyProtocol.empty()) unsupported.push_back("proxy_protocol");
  if (!ForwardProxyURL.empty()) unsupported.push_back("forward_proxy_url");
  if (!NetworkProxyRaw.empty()) unsupported.push_back("network_proxy");
  if (!LocalAddress.empty()) unsupported.push_back("local_address");
  if (!Versions.empty() && std::find(Versions.begin(), Versions.end(), "1.1") == Versions.end()) {
    unsupported.push_back("versions without 1.1");
  }
  if (!unsupported.empty()) {
    return Errorf("the HTTP transport does not support these settings yet: {}", fmt::join(unsupported, ", "));
  }
  auto o = NewTransport();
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
  if (auto* f = req.ctx.Get<const InformationalFunc*>(kInformationalCtxKey); f && *f) cr.on_informational = **f;
  co_return co_await transport_->RoundTrip(cr);
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
