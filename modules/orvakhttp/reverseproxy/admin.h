// The admin module `admin.api.reverse_proxy`: GET /reverse_proxy/upstreams
// lists every upstream address the process knows, with its requests in
// flight and its passive failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/admin.h"
#include "core/modules.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::reverseproxy {

struct upstreamStatus {
  std::string Address;
  int64_t NumRequests = 0;
  int64_t Fails = 0;
  static const json::Record<upstreamStatus>& JsonFields();
};

class adminUpstreams final : public Module, public AdminRouter {
 public:
  ModuleInfo OrvakModule() const override;
  std::vector<AdminRoute> Routes() override;

  http::Task<orvak::Error> handleUpstreams(http::ResponseWriter& w, http::Request& r);
};

}  // namespace orvak::modules::orvakhttp::reverseproxy
