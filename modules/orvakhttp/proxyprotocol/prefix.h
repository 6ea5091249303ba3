// IP address ranges in CIDR form ("10.0.0.0/8", "2001:db8::/32"), for the
// allow and deny lists.
#pragma once

#include <string>
#include <string_view>

#include "internal/sockets/sockets.h"
#include "platform/base/error.h"

namespace orvak::modules::orvakhttp::proxyprotocol {

struct Prefix {
  internal::sockets::IPAddr addr;  // as written; bits past `bits` are ignored
  int bits = 0;

  // An IPv4 range holds IPv4 addresses only and an IPv6 range IPv6 ones;
  // an address with a zone is in no range.
  bool Contains(const internal::sockets::IPAddr& ip) const;
};

// Parses "<address>/<bits>"; the error quotes the text and says what is wrong.
Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace orvak::modules::orvakhttp::proxyprotocol
