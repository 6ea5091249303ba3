// Upstream addresses as operators write them: a URL with a scheme, or a
// network address, split into what the proxy dials and how it talks.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak::modules::orvakhttp::reverseproxy {

struct parsedAddr {
  std::string network;
  std::string scheme;
  std::string host;
  // A number, a range "start-end", a placeholder, or empty.
  std::string port;
  bool valid = false;

  // The `dial` value of an upstream; empty for the zero value.
  std::string dialAddr() const;
  // Whether the port is a placeholder, kept as written.
  bool replaceablePort() const;
};

Result<parsedAddr> parseUpstreamDialAddress(std::string_view upstreamAddr);

}  // namespace orvak::modules::orvakhttp::reverseproxy
