// What a network proxy module gives outbound HTTP clients.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak {

// The proxy URL for a request to the given URL; empty for a direct
// connection.
using ProxyFunc = std::function<Result<std::string>(std::string_view url)>;

// Modules of namespace `orvak.network_proxy`.
class ProxyFuncProducer {
 public:
  virtual ~ProxyFuncProducer() = default;
  virtual ::orvak::ProxyFunc ProxyFunc() const = 0;
};

}  // namespace orvak
