// Upstream sources looked up per request (`dynamic`): SRV records, address
// records, or several sources in turn. Their lookups go through the
// process-wide caches of lookupcache.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/reverseproxy/hosts.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/async/clock.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::reverseproxy {

class lookupCache;
class upstreamLookup;

// Gives the upstreams of one request: fresh objects, the caller's own.
class UpstreamSource {
 public:
  static constexpr std::string_view kInterfaceName = "an UpstreamSource";
  virtual ~UpstreamSource() = default;
  virtual Task<Result<UpstreamPool>> GetUpstreams(const http::Request& r) = 0;
};

// What the DNS-backed sources share: the lookups in use, the clock of the
// freshness marks and the cache, all replaceable by tests.
class dnsSource {
 public:
  // After Provision.
  void useForTests(std::shared_ptr<upstreamLookup> lookup, async::Clock* clock, lookupCache* cache, Logger logger) {
    lookup_ = std::move(lookup);
    clock_ = clock;
    cache_ = cache;
    logger_ = std::move(logger);
  }

 protected:
  // The resolver setting's lookups, or the system's.
  orvak::Error provisionLookup(const std::shared_ptr<UpstreamResolver>& resolver, const Duration& dialTimeout);

  std::shared_ptr<upstreamLookup> lookup_;
  async::Clock* clock_ = nullptr;
  lookupCache* cache_ = nullptr;
  orvak::Logger logger_;
};

struct IPVersions {
  std::optional<bool> IPv4;
  std::optional<bool> IPv6;
  static const json::Record<IPVersions>& JsonFields();
};

// Module `http.reverse_proxy.upstreams.srv`.
class SRVUpstreams final : public Module,
                           public JSONModule<SRVUpstreams>,
                           public Provisioner,
                           public UpstreamSource,
                           public dnsSource,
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
  orvak::Error Provision(Context& ctx) override;
  Task<Result<UpstreamPool>> GetUpstreams(const http::Request& r) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  // The SRV name as configured: `name` alone without service and proto.
  std::string String() const;
};

// Module `http.reverse_proxy.upstreams.a`.
class AUpstreams final : public Module,
                         public JSONModule<AUpstreams>,
                         public Provisioner,
                         public UpstreamSource,
                         public dnsSource,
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
  orvak::Error Provision(Context& ctx) override;
  Task<Result<UpstreamPool>> GetUpstreams(const http::Request& r) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  // name:port, a name with a colon in brackets.
  std::string String() const;
};

// Module `http.reverse_proxy.upstreams.multi`.
class MultiUpstreams final : public Module,
                             public JSONModule<MultiUpstreams>,
                             public Provisioner,
                             public UpstreamSource,
                             public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<json::RawMessage> SourcesRaw;
  static const json::Record<MultiUpstreams>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<Result<UpstreamPool>> GetUpstreams(const http::Request& r) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  void useForTests(Logger logger) { logger_ = std::move(logger); }

 private:
  std::vector<std::shared_ptr<UpstreamSource>> sources_;
  orvak::Logger logger_;
};

void registerUpstreamSources();

}  // namespace orvak::modules::orvakhttp::reverseproxy
