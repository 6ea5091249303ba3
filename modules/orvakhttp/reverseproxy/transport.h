// The HTTP transport of the reverse proxy (`http.reverse_proxy.transport.http`)
// and the optional interfaces through which the handler asks a transport
// what it can do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::reverseproxy {

// Interim (1xx) responses of one round trip, as they arrive.
using InformationalFunc = std::function<void(int status, const http::Header& header)>;
// The request context key of the round trip's `const InformationalFunc*`.
inline constexpr std::string_view kInformationalCtxKey = "reverse_proxy.informational";

// Sends one prepared request to the upstream in its DialInfo variable.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Task<Result<http::ClientResponse>> RoundTrip(http::Request& req) = 0;
};

// DNS servers for upstream names.
struct UpstreamResolver {
  std::vector<std::string> Addresses;
  static const json::Record<UpstreamResolver>& JsonFields();
};

// TLS toward upstreams. Only carried in configurations for now: the
// transport refuses to load with it rather than send plaintext.
struct TLSConfig {
  json::RawMessage CARaw;
  std::vector<std::string> RootCAPool;
  std::vector<std::string> RootCAPEMFiles;
  std::string ClientCertificateFile;
  std::string ClientCertificateKeyFile;
  std::string ClientCertificateAutomate;
  bool InsecureSkipVerify = false;
  Duration HandshakeTimeout;
  std::string ServerName;
  std::string Renegotiation;
  std::vector<std::string> ExceptPorts;
  std::vector<std::string> Curves;
  static const json::Record<TLSConfig>& JsonFields();
};

// A transport that can talk TLS to upstreams.
class TLSTransport {
 public:
  virtual ~TLSTransport() = default;
  virtual bool TLSEnabled() const = 0;
  virtual orvak::Error EnableTLS(const TLSConfig& base) = 0;
};

// A transport that can talk cleartext HTTP/2 to upstreams.
class H2CTransport {
 public:
  virtual ~H2CTransport() = default;
  virtual orvak::Error EnableH2C() = 0;
};

struct KeepAlive {
  std::optional<bool> Enabled;
  Duration ProbeInterval;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  Duration IdleTimeout;
  static const json::Record<KeepAlive>& JsonFields();
};

// Module `http.reverse_proxy.transport.http`: HTTP/1.1 over TCP or Unix
// sockets through the pooled client, on the request's worker.
class HTTPTransport final : public Module,
                            public JSONModule<HTTPTransport>,
                            public Provisioner,
                            public CleanerUpper,
                            public RoundTripper,
                            public TLSTransport,
                            public H2CTransport,
                            public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::shared_ptr<UpstreamResolver> Resolver;
  std::shared_ptr<TLSConfig> TLS;
  std::shared_ptr<reverseproxy::KeepAlive> KeepAlive;
  // Accepted for its settings' sake: the client never asks for compressed
  // responses, so there is nothing to turn off.
  std::optional<bool> Compression;
  int64_t MaxConnsPerHost = 0;
  std::string ProxyProtocol;
  std::string ForwardProxyURL;
  Duration DialTimeout;
  Duration DialFallbackDelay;
  Duration ResponseHeaderTimeout;
  Duration ExpectContinueTimeout;
  int64_t MaxResponseHeaderSize = 0;
  // Accepted; the client's connection buffers are of a fixed size.
  int64_t WriteBufferSize = 0;
  int64_t ReadBufferSize = 0;
  Duration ReadTimeout;
  Duration WriteTimeout;
  std::vector<std::string> Versions;
  std::string LocalAddress;
  json::RawMessage NetworkProxyRaw;
  static const json::Record<HTTPTransport>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Cleanup() override;
  Task<Result<http::ClientResponse>> RoundTrip(http::Request& req) override;
  bool TLSEnabled() const override { return TLS != nullptr; }
  orvak::Error EnableTLS(const TLSConfig& base) override;
  orvak::Error EnableH2C() override;
  // In orvakfile.cpp.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // The client options the settings give (defaults filled in).
  Result<http::TransportOptions> NewTransport();

 private:
  std::unique_ptr<http::Transport> transport_;
  Logger logger_;
};

}  // namespace orvak::modules::orvakhttp::reverseproxy
