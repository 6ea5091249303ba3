// Extended CONNECT (a WebSocket over one HTTP/2 or HTTP/3 stream), as the
// engines hand it to handlers.
#pragma once

#include <string_view>

#include "platform/http/request.h"

namespace orvak::http {

// The engines keep the protocol that an extended CONNECT asks for in the
// header under this name.
inline constexpr std::string_view kProtocolPseudoHeader = ":protocol";

// The protocol of an extended CONNECT; empty for any other request.
inline std::string_view ExtendedConnectProtocol(const Request& r) {
  return r.method == "CONNECT" ? r.header.Get(kProtocolPseudoHeader) : std::string_view();
}

// A CONNECT that asks for a tunnel to its authority; an extended CONNECT
// names a path as other requests do.
inline bool IsTunnelConnect(const Request& r) {
  return r.method == "CONNECT" && !r.header.Has(kProtocolPseudoHeader);
}

}  // namespace orvak::http
