// What a network proxy module gives outbound HTTP clients.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak {

class Replacer;

// The outbound request a proxy is chosen for.
struct ProxyRequest {
  std::string_view url;
  // The replacer of the server request this one serves; null outside one.
  const Replacer* replacer = nullptr;
};

// The proxy URL for a request; empty for a direct connection.
using ProxyFunc = std::function<Result<std::string>(const ProxyRequest& req)>;

// Modules of namespace `orvak.network_proxy`. A null function means no
// proxy.
class ProxyFuncProducer {
 public:
  virtual ~ProxyFuncProducer() = default;
  virtual ::orvak::ProxyFunc ProxyFunc() const = 0;
};

}  // namespace orvak
