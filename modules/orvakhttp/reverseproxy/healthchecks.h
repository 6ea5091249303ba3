// Health checks of the reverse proxy's upstreams: active probes in the
// background, and passive counting of failed requests for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/logger.h"
#include "platform/base/error.h"
#include "platform/http/url.h"
#include "platform/json/fields.h"

namespace re2 {
class RE2;
}

namespace orvak {
class Context;
}

namespace orvak::modules::orvakhttp::reverseproxy {

class Handler;

struct PassiveHealthChecks {
  Duration FailDuration;
  int64_t MaxFails = 0;
  int64_t UnhealthyRequestCount = 0;
  std::vector<int64_t> UnhealthyStatus;
  Duration UnhealthyLatency;
  static const json::Record<PassiveHealthChecks>& JsonFields();

  Logger logger;
};

struct ActiveHealthChecks {
  std::string Path;
  std::string URI;
  std::string Upstream;
  int64_t Port = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Method;
  std::string Body;
  bool FollowRedirects = false;
  Duration Interval;
  Duration Timeout;
  int64_t Passes = 0;
  int64_t Fails = 0;
  int64_t MaxSize = 0;
  int64_t ExpectStatus = 0;
  std::string ExpectBody;
  static const json::Record<ActiveHealthChecks>& JsonFields();

  // Probing runs when a path, a URI or a port says where to.
  bool IsEnabled() const;
  orvak::Error Provision(Context& ctx, Handler& h);

  http::URL uri;
  std::shared_ptr<const re2::RE2> bodyRegexp;
  Logger logger;
  // The bound on one probe's whole exchange.
  std::chrono::nanoseconds clientTimeout{0};
};

struct HealthChecks {
  std::shared_ptr<ActiveHealthChecks> Active;
  std::shared_ptr<PassiveHealthChecks> Passive;
  static const json::Record<HealthChecks>& JsonFields();
};

// Whether `status` is `expect`, or in its class when below 100 (5: 5xx).
bool statusMatches(int status, int64_t expect);

// Whether the error is the cancellation of the request (by the client, or
// by the end of the configuration), which says nothing of the upstream.
bool isCanceled(const orvak::Error& err);

}  // namespace orvak::modules::orvakhttp::reverseproxy
