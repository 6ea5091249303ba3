// The forward proxy the process environment names for a URL: HTTP_PROXY
// for http://, HTTPS_PROXY for https:// (either spelled in lower case too),
// minus the hosts NO_PROXY lists and loopback destinations.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak::http {

// The variables' values, for tests and for callers that read them once.
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  static ProxyEnv FromProcess();
};

// The proxy URL for `url`, "http://" prefixed when the variable has no
// scheme; empty for a direct connection. An unparsable variable is an error.
Result<std::string> ProxyForURL(const ProxyEnv& env, std::string_view url);

}  // namespace orvak::http
