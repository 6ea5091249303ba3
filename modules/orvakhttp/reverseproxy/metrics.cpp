#include "modules/orvakhttp/reverseproxy/metrics.h"

#include <map>
#include <mutex>
#include <string>


namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

// The series made, by label, so that all of them can be removed: the
// family itself only removes one it is handed.
struct series {
  std::mutex mu;
  std::map<std::string, prometheus::Gauge*, std::less<>> byUpstream;
};

series& gaugeSeries() {
  static series* s = new series();
  return *s;
}

}  // namespace

const std::shared_ptr<FamilyCollector<prometheus::Gauge>>& upstreamsHealthy() {
  static const auto* g = new std::shared_ptr<FamilyCollector<prometheus::Gauge>>(
      std::make_shared<FamilyCollector<prometheus::Gauge>>("orvak_reverse_proxy_upstreams_healthy",
                                                            "Health status of reverse proxy upstreams.",
                                                            std::vector<std::string>{"upstream"}));
  return *g;
}

void initReverseProxyMetrics(MetricsRegistry& registry) {
  if (Error err = registry.Register(upstreamsHealthy())) {
    // Each proxy handler of a configuration comes here with its registry.
    if (err.message().find("is already registered") != std::string::npos) return;
    Fatal(err.message());
  }
}

void resetUpstreamsHealthy() {
  series& s = gaugeSeries();
  std::lock_guard lock(s.mu);
  for (auto& [label, gauge] : s.byUpstream) upstreamsHealthy()->family().Remove(gauge);
  s.byUpstream.clear();
}

void updateUpstreamsHealthy(const UpstreamPool& upstreams) {
  series& s = gaugeSeries();
  std::lock_guard lock(s.mu);
  for (const auto& u : upstreams) {
    auto it = s.byUpstream.find(u->Dial);
    if (it == s.byUpstream.end()) {
      it = s.byUpstream.emplace(u->Dial, &upstreamsHealthy()->family().Add({{"upstream", u->Dial}})).first;
    }
    it->second->Set(u->Healthy() ? 1 : 0);
  }
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
