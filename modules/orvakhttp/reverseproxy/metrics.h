// The gauge orvak_reverse_proxy_upstreams_healthy{upstream}: 1 for each
// static upstream of a proxy handler that is healthy, 0 otherwise.
#pragma once

#include <memory>

#include "core/metrics.h"
#include "modules/orvakhttp/reverseproxy/hosts.h"

namespace orvak::modules::orvakhttp::reverseproxy {

// The one gauge of the process.
const std::shared_ptr<FamilyCollector<prometheus::Gauge>>& upstreamsHealthy();
// Registers the gauge in a configuration's registry (once per registry).
void initReverseProxyMetrics(MetricsRegistry& registry);
// Removes every series, those of other handlers too.
void resetUpstreamsHealthy();
// Sets the series of each upstream, labelled with its dial text.
void updateUpstreamsHealthy(const UpstreamPool& upstreams);

}  // namespace orvak::modules::orvakhttp::reverseproxy
