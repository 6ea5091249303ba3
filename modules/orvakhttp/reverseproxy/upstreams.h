// Upstream sources looked up per request (`dynamic`). Their configuration
// is read and written; the lookups themselves are not available yet, and
// the handler refuses to load with a source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/modules.h"
#include "modules/orvakhttp/reverseproxy/hosts.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::reverseproxy {

// Gives the upstreams of one request.
class UpstreamSource {
 public:
  virtual ~UpstreamSource() = default;
  virtual Result<std::vector<std::shared_ptr<Upstream>>> GetUpstreams(const http::Request& r) = 0;
};

struct IPVersions {
  std::optional<bool> IPv4;
  std::optional<bool> IPv6;
  static const json::Record<IPVersions>& JsonFields();
};

// Module `http.reverse_proxy.upstreams.srv`.
class SRVUpstreams final : public Module,
                           public JSONModule<SRVUpstreams>,
                           public UpstreamSource,
                           public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string Service;
  std::string Proto;
  std::string Name;
  Duration Refresh;
  std::shared_ptr<UpstreamResolver> Resolver;
  Duration DialTimeout;
  Duration FallbackDelay;
  Duration GracePeriod;
  std::string DialNetwork;
  static const json::Record<SRVUpstreams>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Result<std::vector<std::shared_ptr<Upstream>>> GetUpstreams(const http::Request& r) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Module `http.reverse_proxy.upstreams.a`.
class AUpstreams final : public Module,
                         public JSONModule<AUpstreams>,
                         public UpstreamSource,
                         public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string Name;
  std::string Port;
  Duration Refresh;
  std::shared_ptr<UpstreamResolver> Resolver;
  Duration DialTimeout;
  Duration FallbackDelay;
  std::shared_ptr<IPVersions> Versions;
  static const json::Record<AUpstreams>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Result<std::vector<std::shared_ptr<Upstream>>> GetUpstreams(const http::Request& r) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Module `http.reverse_proxy.upstreams.multi`.
class MultiUpstreams final : public Module,
                             public JSONModule<MultiUpstreams>,
                             public UpstreamSource,
                             public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<json::RawMessage> SourcesRaw;
  static const json::Record<MultiUpstreams>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Result<std::vector<std::shared_ptr<Upstream>>> GetUpstreams(const http::Request& r) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

void registerUpstreamSources();

}  // namespace orvak::modules::orvakhttp::reverseproxy
