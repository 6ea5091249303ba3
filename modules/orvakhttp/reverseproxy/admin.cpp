#include "modules/orvakhttp/reverseproxy/admin.h"

#include <set>

#include "core/orvak.h"
#include "modules/orvakhttp/reverseproxy/hosts.h"

namespace orvak::modules::orvakhttp::reverseproxy {

const json::Record<upstreamStatus>& upstreamStatus::JsonFields() {
  static const json::Record<upstreamStatus> r{
      json::Field("address", &upstreamStatus::Address),
      json::Field("num_requests", &upstreamStatus::NumRequests),
      json::Field("fails", &upstreamStatus::Fails),
  };
  return r;
}

ModuleInfo adminUpstreams::OrvakModule() const {
  return {"admin.api.reverse_proxy", [] { return std::make_unique<adminUpstreams>(); }};
}

std::vector<AdminRoute> adminUpstreams::Routes() {
  return {{"/reverse_proxy/upstreams",
           std::make_shared<AdminHandlerFunc>(
               [this](http::ResponseWriter& w, http::Request& r) { return handleUpstreams(w, r); })}};
}

http::Task<orvak::Error> adminUpstreams::handleUpstreams(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") co_return NewAPIError(405, orvak::Error::New("method not allowed"));
  w.Header().Set("Content-Type", "application/json");

  std::vector<upstreamStatus> results;
  std::set<std::string, std::less<>> seen;
  orvak::Error rangeErr;
  hosts().Range([&](const std::string& key, const std::shared_ptr<PoolValue>& value) {
    auto host = std::dynamic_pointer_cast<Host>(value);
    if (!host) {
      rangeErr = NewAPIError(500, orvak::Error::New("could not type assert upstream struct"));
      return false;
    }
    seen.insert(key);
    results.push_back({key, host->NumRequests(), host->Fails()});
    return true;
  });
  // Addresses no configuration names any more, still busy.
  for (const auto& [address, count] : getInFlightRequests()) {
    if (count > 0 && !seen.contains(address)) results.push_back({address, count, 0});
  }
  if (rangeErr) co_return rangeErr;
  // Dynamic upstreams are listed apart, even when an address came above.
  dynamicHosts().Range([&](const std::string& dial, const Host& host) {
    results.push_back({dial, host.NumRequests(), host.Fails()});
  });

  auto body = json::Marshal(results);
  if (!body) co_return NewAPIError(500, body.error());
  *body += '\n';
  w.WriteHeader(200);
  co_return co_await w.Write(*body);
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
